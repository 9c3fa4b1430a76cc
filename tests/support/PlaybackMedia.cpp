/*
 * Makes AAC LC audio for tests and measures a tone's pitch in decoded PCM. encodeToneAAC completes
 * a PCM description, makes an encoder from it to the record aacDescription completes, then builds
 * 1024-frame sine blocks one at a time and hands each to the encoder through PcmFeed's callback,
 * keeping the packets that come out. toneFrequency is separate and works on PCM the caller has
 * already decoded.
 */
#include "support/PlaybackMedia.h"

#include <cmath>
#include <numbers>

#include <zorva/platform/AudioConverter.h>

namespace zorva::testsupport {

using namespace platform;

namespace {

struct PcmFeed {
  const int16_t* data = nullptr;
  uint32_t bytes = 0;
  uint32_t bytesPerFrame = 2;
  bool given = false;

  // Gives the block on the first request of a fill, then reports no packets with status 100, so
  // the encoder stops asking and returns what it has; each block therefore needs a new feed.
  static OSStatus proc(AudioConverter*, uint32_t* n, AudioBufferList* io, AudioStreamPacketDescription**, void* user) {
    auto* f = static_cast<PcmFeed*>(user);
    if (f->given) {
      *n = 0;
      return 100;  // no more input now
    }
    f->given = true;
    io->buffers[0].data = const_cast<int16_t*>(f->data);
    io->buffers[0].dataByteSize = f->bytes;
    *n = f->bytes / f->bytesPerFrame;
    return kAudioNoErr;
  }
};

}  // namespace

AudioStreamBasicDescription aacDescription(double rate, uint32_t channels) {
  AudioStreamBasicDescription d;
  d.sampleRate = rate;
  d.formatID = kAudioFormatMPEG4AAC;
  d.formatFlags = kMPEG4ObjectAACLC;
  d.channelsPerFrame = channels;
  // A rate or channel count AAC lacks leaves the record incomplete: the encoder made from it refuses it.
  (void)audioFormatFillInfo(d);
  return d;
}

std::vector<AccessUnit> encodeToneAAC(double rate, uint32_t channels, size_t units, double hz) {
  AudioStreamBasicDescription pcm;
  pcm.sampleRate = rate;
  pcm.formatID = kAudioFormatLinearPCM;
  pcm.channelsPerFrame = channels;
  if (audioFormatFillInfo(pcm) != kAudioNoErr) return {};
  AudioConverterRef encoder;
  if (AudioConverter::create(pcm, aacDescription(rate, channels), &encoder) != kAudioNoErr) return {};
  std::vector<AccessUnit> out;
  size_t frame = 0;
  std::vector<int16_t> block(1024 * channels);
  std::vector<uint8_t> room(8192);
  // The encoder primes: feed until enough units came out.
  for (int guard = 0; out.size() < units && guard < int(units) + 16; ++guard) {
    for (size_t i = 0; i < 1024; ++i, ++frame) {
      // `frame` runs on across blocks, so the phase is continuous from one block to the next.
      const auto v = int16_t(std::lround(11000.0 * std::sin(2 * std::numbers::pi * hz * double(frame) / rate)));
      for (uint32_t c = 0; c < channels; ++c) block[i * channels + c] = v;
    }
    // The size is in bytes: with stereo, 1024 × 2 samples × 2 bytes = 4096 bytes, and
    // bytesPerFrame 4 gives 1024 frames.
    PcmFeed feed{block.data(), uint32_t(block.size() * 2), channels * 2, false};
    AudioBufferList list;
    list.buffers = {{channels, uint32_t(room.size()), room.data()}};
    AudioStreamPacketDescription descs[4];
    uint32_t packets = 4;
    // The status may be the feed's "no more input now"; the packet count says what came out.
    (void)encoder->fillComplexBuffer(PcmFeed::proc, &feed, &packets, &list, descs);
    // A fill can emit up to 4 packets into `room`, each found by its description's offset and
    // size.
    for (uint32_t p = 0; p < packets && out.size() < units; ++p) {
      const uint8_t* at = room.data() + descs[p].startOffset;
      out.emplace_back(at, at + descs[p].dataByteSize);
    }
  }
  return out;
}

double toneFrequency(const int16_t* s, size_t frames, uint32_t channels, double rate) {
  int crossings = 0;
  size_t first = 0, last = 0;
  for (size_t i = 1; i < frames; ++i) {
    if (s[(i - 1) * channels] < 0 && s[i * channels] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  // The span from the first to the last rising crossing holds crossings − 1 periods; at 44100 Hz,
  // with 11 crossings at frames 50 and 1052, this gives 10 × 44100 / 1002 ≈ 440.1 Hz.
  return double(crossings - 1) * rate / double(last - first);
}

}  // namespace zorva::testsupport
