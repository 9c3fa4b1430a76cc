// Decodes hostile bytes as AAC access units through the platform's AAC decoder.
//
// Input: one mode byte, then (mode bit 0 set) a 2-byte AudioSpecificConfig that
// describes the stream, then access units, each a 2-byte big-endian length and
// the raw bytes. Without bit 0 the stream is AAC LC, 44100 Hz, stereo (the
// configuration 12 10). Mode bit 1 asks for 48000 Hz mono output (resampled and
// down-mixed) in place of the stream's own rate and channels.
#include <zorva/platform/AudioConverter.h>
#include <zorva/platform/AudioTypes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

using namespace zorva::platform;

namespace {

// The decoder's complaints about hostile bytes would cost more than decoding them.
const bool kQuiet = (av_log_set_level(AV_LOG_QUIET), true);

constexpr double kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
constexpr uint32_t kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
constexpr OSStatus kNoMoreInputNow = 1;
constexpr size_t kDecodersKept = 16;

struct Packet {
  std::span<const uint8_t> bytes;
  bool given = false;
  AudioStreamPacketDescription description;
};

OSStatus supply(AudioConverter*, uint32_t* ioPackets, AudioBufferList* ioData,
                AudioStreamPacketDescription** outDescription, void* user) {
  auto* packet = static_cast<Packet*>(user);
  if (packet->given) {
    *ioPackets = 0;
    return kNoMoreInputNow;
  }
  packet->given = true;
  *ioPackets = 1;
  ioData->buffers[0].data = const_cast<uint8_t*>(packet->bytes.data());
  ioData->buffers[0].dataByteSize = uint32_t(packet->bytes.size());
  packet->description = {0, 0, uint32_t(packet->bytes.size())};
  if (outDescription != nullptr) *outDescription = &packet->description;
  return kAudioNoErr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  data++, size--;

  // The stream's description, as an AudioSpecificConfig gives it.
  uint32_t objectType = kMPEG4ObjectAACLC, rateIndex = 4, channelConfig = 2;
  if (mode & 1) {
    if (size < 2) return 0;
    objectType = data[0] >> 3;
    rateIndex = uint32_t(data[0] & 7) << 1 | data[1] >> 7;
    channelConfig = (data[1] >> 3) & 0x0F;
    data += 2, size -= 2;
    if (rateIndex >= 13 || channelConfig == 0 || channelConfig >= 8) return 0;
  }
  AudioStreamBasicDescription aac;
  aac.sampleRate = kRates[rateIndex];
  aac.formatID = kAudioFormatMPEG4AAC;
  aac.formatFlags = objectType;
  aac.channelsPerFrame = kChannels[channelConfig];
  if (audioFormatFillInfo(aac) != kAudioNoErr) return 0;

  AudioStreamBasicDescription pcm;
  pcm.formatID = kAudioFormatLinearPCM;
  pcm.sampleRate = (mode & 2) ? 48000 : aac.sampleRate;
  pcm.channelsPerFrame = (mode & 2) ? 1 : aac.channelsPerFrame;
  if (audioFormatFillInfo(pcm) != kAudioNoErr) __builtin_trap();

  // Decoders are kept across inputs, one per stream and output description,
  // and reset before each input, which then decodes as in a new decoder.
  static auto* decoders = new std::map<std::array<uint32_t, 4>, AudioConverterRef>;
  const std::array<uint32_t, 4> key = {objectType, rateIndex, channelConfig, mode & 2u};
  if (decoders->size() >= kDecodersKept && decoders->count(key) == 0) decoders->clear();
  AudioConverterRef& decoder = (*decoders)[key];
  if (decoder) {
    if (decoder->reset() != kAudioNoErr) __builtin_trap();
  } else if (AudioConverter::create(aac, pcm, &decoder) != kAudioNoErr) {
    return 0;
  }

  constexpr uint32_t kRoomFrames = 4096;
  std::vector<uint8_t> out(kRoomFrames * pcm.bytesPerFrame);
  for (int i = 0; i < 16 && size >= 2; ++i) {
    const size_t n = (size_t(data[0]) << 8) | data[1];
    if (n > size - 2) break;
    Packet packet{{data + 2, n}, false, {}};
    data += 2 + n, size -= 2 + n;

    // Everything the packet decodes to, over as many calls as it takes.
    for (int call = 0; call < 8; ++call) {
      AudioBufferList list;
      list.buffers.push_back(AudioBuffer{pcm.channelsPerFrame, uint32_t(out.size()), out.data()});
      uint32_t frames = kRoomFrames;
      const OSStatus s = decoder->fillComplexBuffer(supply, &packet, &frames, &list, nullptr);
      if (frames > kRoomFrames || list.buffers[0].dataByteSize != frames * pcm.bytesPerFrame) __builtin_trap();
      if (s != kAudioNoErr || frames == 0) break;
    }
  }
  return 0;
}
