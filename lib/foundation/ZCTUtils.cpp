/*
 * Reads the platform wall clock as tick values, clamping negative microseconds to zero.
 */
#include "foundation/ZCTUtils.h"

#include <zorva/platform/Clock.h>

namespace zorva {

int64_t getTickMs() { return platform::wallClockMillis(); }

uint64_t getTickUs() {
  const int64_t us = platform::wallClockMicros();
  return us > 0 ? static_cast<uint64_t>(us) : 0;
}

}  // namespace zorva
