#pragma once

// The time of a buffer of audio, as capture and render callbacks receive it.

#include <cstdint>

namespace zorva::platform {

inline constexpr uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr uint32_t kAudioTimeStampHostTimeValid = 1u << 1;
inline constexpr uint32_t kAudioTimeStampRateScalarValid = 1u << 2;

// AudioTimeStamp. The host time is in nanoseconds on the monotonic clock
// (monotonicNanos() of <zorva/platform/Clock.h>), so the host timebase is 1/1.
// The sample time counts the frames of the stream since its start.
struct AudioTimeStamp {
  double sampleTime = 0;
  uint64_t hostTime = 0;
  double rateScalar = 0;
  uint64_t wordClockTime = 0;
  uint32_t flags = 0;
};

}  // namespace zorva::platform
