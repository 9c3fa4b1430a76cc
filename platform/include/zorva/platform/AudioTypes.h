#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zorva/platform/Export.h>
#include <zorva/platform/PixelBuffer.h>  // fourCC

namespace zorva::platform {

// Audio format identifiers.
inline constexpr uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
inline constexpr uint32_t kAudioFormatMPEG4AAC = fourCC("aac ");

// Format flags (linear PCM).
inline constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;
// For AAC the flags hold the MPEG-4 audio object type (2 = AAC LC).
inline constexpr uint32_t kMPEG4ObjectAACMain = 1;
inline constexpr uint32_t kMPEG4ObjectAACLC = 2;

// Description of a stream of audio: the CoreAudio record, 40 bytes of fields.
struct AudioStreamBasicDescription {
  double sampleRate = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
  uint32_t reserved = 0;

  friend bool operator==(const AudioStreamBasicDescription&, const AudioStreamBasicDescription&) = default;
};

// Signed 16-bit interleaved linear PCM: one frame a packet, two bytes for every
// channel in a frame.
inline AudioStreamBasicDescription interleavedPCM16Format(double sampleRate, uint32_t channels) {
  AudioStreamBasicDescription d;
  d.sampleRate = sampleRate;
  d.formatID = kAudioFormatLinearPCM;
  d.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  d.bytesPerPacket = 2 * channels;
  d.framesPerPacket = 1;
  d.bytesPerFrame = 2 * channels;
  d.channelsPerFrame = channels;
  d.bitsPerChannel = 16;
  return d;
}

// Where one packet lies in a buffer of packets (variable-size formats such as AAC).
struct AudioStreamPacketDescription {
  int64_t startOffset = 0;
  uint32_t variableFramesInPacket = 0;  // 0 when the format's framesPerPacket holds
  uint32_t dataByteSize = 0;

  friend bool operator==(const AudioStreamPacketDescription&, const AudioStreamPacketDescription&) = default;
};

// One buffer of audio; the memory is not owned.
struct AudioBuffer {
  uint32_t numberChannels = 0;
  uint32_t dataByteSize = 0;
  void* data = nullptr;
};

// Buffers of one render or capture call: one for interleaved audio, one per
// channel for non-interleaved audio.
struct AudioBufferList {
  std::vector<AudioBuffer> buffers;

  uint32_t numberBuffers() const { return static_cast<uint32_t>(buffers.size()); }
};

// The four characters of a format identifier, most significant first ("aac ").
ZORVA_EXPORT std::string formatIDToString(uint32_t formatID);

}  // namespace zorva::platform
