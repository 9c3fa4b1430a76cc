#pragma once

// Tick clocks: the wall clock, read through the platform clock so that tests
// can inject time.

#include <cstdint>

#include <zorva/platform/Export.h>

namespace zorva {

// Wall-clock time in milliseconds since 1970.
ZORVA_EXPORT int64_t getTickMs();

// The same in microseconds, at microsecond resolution (a clock installed for
// tests gives its milliseconds x 1000).
ZORVA_EXPORT uint64_t getTickUs();

}  // namespace zorva
