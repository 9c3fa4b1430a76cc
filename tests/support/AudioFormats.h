#pragma once

// Audio descriptions the tests open devices and converters with. The full 16-bit
// interleaved PCM record is the platform's own (interleavedPCM16Format in
// AudioTypes.h).

#include <zorva/platform/AudioTypes.h>

#include <cstdint>

namespace zorva::testsupport {

// Linear PCM of the given rate and channels, every other field left for the
// device or converter to fill in (as a caller that only knows those two would ask).
inline platform::AudioStreamBasicDescription linearPCM(double rate, uint32_t channels) {
  platform::AudioStreamBasicDescription d;
  d.sampleRate = rate;
  d.formatID = platform::kAudioFormatLinearPCM;
  d.channelsPerFrame = channels;
  return d;
}

}  // namespace zorva::testsupport
