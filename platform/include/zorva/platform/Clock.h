#pragma once

#include <cstdint>
#include <functional>

#include <zorva/platform/Export.h>

namespace zorva::platform {

// Monotonic time in nanoseconds (CLOCK_MONOTONIC unless replaced).
ZORVA_EXPORT int64_t monotonicNanos();

// Wall-clock time in milliseconds since 1970 (CLOCK_REALTIME unless replaced).
ZORVA_EXPORT int64_t wallClockMillis();
// The same in microseconds; a replaced wall clock gives its milliseconds x 1000.
ZORVA_EXPORT int64_t wallClockMicros();

// Replace a clock, for tests. An empty function restores the system clock.
// Replacing is meant to happen while no other thread reads the clock.
ZORVA_EXPORT void setMonotonicClock(std::function<int64_t()> clock);
ZORVA_EXPORT void setWallClock(std::function<int64_t()> clock);

// A settable clock for tests: install() routes both clocks to it, and the
// destructor restores the system clocks.
class ZORVA_EXPORT ManualClock {
 public:
  explicit ManualClock(int64_t startNanos = 1'000'000'000, int64_t startWallMillis = 1'700'000'000'000);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void advanceNanos(int64_t ns);
  void advanceMillis(int64_t ms) { advanceNanos(ms * 1'000'000); }
  int64_t nanos() const;
  int64_t wallMillis() const;

 private:
  struct State;
  State* state_;
};

}  // namespace zorva::platform
