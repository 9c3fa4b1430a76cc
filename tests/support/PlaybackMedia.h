#pragma once

// Media for playback tests: AAC access units of a tone, and a way to measure a
// tone's frequency in decoded PCM.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <zorva/platform/AudioTypes.h>

namespace zorva::testsupport {

using AccessUnit = std::vector<uint8_t>;

// The AAC LC description of a stream (completed).
platform::AudioStreamBasicDescription aacDescription(double rate, uint32_t channels);

// Raw AAC LC access units (1024 frames each) of a sine tone at `hz`, amplitude
// about a third of full scale, `units` of them.
std::vector<AccessUnit> encodeToneAAC(double rate, uint32_t channels, size_t units, double hz = 440.0);

// Frequency of the first channel of interleaved 16-bit PCM, by rising zero
// crossings; 0 with fewer than two crossings.
double toneFrequency(const int16_t* samples, size_t frames, uint32_t channels, double rate);
inline double toneFrequency(const std::vector<int16_t>& samples, uint32_t channels, double rate) {
  return toneFrequency(samples.data(), samples.size() / channels, channels, rate);
}

}  // namespace zorva::testsupport
