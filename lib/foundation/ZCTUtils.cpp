#include "foundation/ZCTUtils.h"

#include <zorva/platform/Clock.h>

namespace zorva {

int64_t getTickMs() { return platform::wallClockMillis(); }

uint64_t getTickUs() { return static_cast<uint64_t>(platform::wallClockMillis()) * 1000u; }

}  // namespace zorva
