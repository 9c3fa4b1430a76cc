#pragma once

// The receiver of what the microphone capture engine (AACEncoder) records.

#include <cstdint>

#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Export.h>

namespace zorva {

class AACEncoder;

class ZORVA_EXPORT AACEncoderDelegate {
 public:
  virtual ~AACEncoderDelegate();

  // One raw AAC access unit (no ADTS header) recorded by the queue, with the host
  // time of its first frame in nanoseconds (monotonic clock) and the rate the
  // engine records at. The bytes are valid for the call only. Called on the
  // engine's capture thread.
  virtual void completedFrameData(AACEncoder& encoder, const void* data, uint32_t size, uint32_t packetCount,
                                  uint64_t timeNanos, double sampleRate) = 0;

  // One buffer of 16-bit interleaved PCM in `format`, as completedFrameData.
  virtual void completedPCMFrameData(AACEncoder& encoder, const platform::AudioStreamBasicDescription& format,
                                     const void* data, uint32_t size, uint32_t packetCount, uint64_t timeNanos,
                                     double sampleRate) = 0;

  // The input level changed (0 to 1). Called on the queue that started capture
  // (the main queue when it was started elsewhere).
  virtual void level(AACEncoder& encoder, float level) = 0;
};

}  // namespace zorva
