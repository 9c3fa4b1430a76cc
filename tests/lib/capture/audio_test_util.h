#pragma once

// Helpers of the audio capture tests: tones, a decoder for what the encoders
// produce, and measurements of decoded audio.

#include <zorva/platform/AudioConverter.h>
#include <zorva/platform/AudioTypes.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "support/PlaybackMedia.h"

namespace zorva::audiotest {

namespace zp = platform;

inline zp::AudioStreamBasicDescription pcmFormat(double rate, uint32_t channels) {
  return zp::interleavedPCM16Format(rate, channels);
}

// `frames` frames of a sine at `hz`, starting at frame `first`, on every channel.
inline std::vector<int16_t> tone(double rate, uint32_t channels, size_t frames, double hz, size_t first = 0,
                                 double level = 0.4) {
  std::vector<int16_t> s(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    const double v = level * 32767.0 * std::sin(2 * std::numbers::pi * hz * double(first + i) / rate);
    for (uint32_t c = 0; c < channels; ++c) s[i * channels + c] = int16_t(std::lround(v));
  }
  return s;
}

// Frequency of the first channel from its rising zero crossings.
using testsupport::toneFrequency;

inline double rms(const int16_t* s, size_t n) {
  double energy = 0;
  for (size_t i = 0; i < n; ++i) energy += double(s[i]) * s[i];
  return n ? std::sqrt(energy / double(n)) : 0;
}

// Decodes raw AAC access units in order with the platform's decoder; each unit
// gives 1024 frames (the result holds units.size() x 1024 frames).
class AACDecoder {
 public:
  AACDecoder(double rate, uint32_t channels) : AACDecoder(lcFormat(rate, channels)) {}
  // A decoder for the stream `aac` describes (its flags give the object type).
  explicit AACDecoder(const zp::AudioStreamBasicDescription& aac) : channels_(aac.channelsPerFrame) {
    EXPECT_EQ(zp::AudioConverter::create(aac, pcmFormat(aac.sampleRate, channels_), &decoder_), zp::kAudioNoErr);
  }

  // The decoded frames of one unit (empty when the decoder failed).
  std::vector<int16_t> decode(const std::vector<uint8_t>& unit) {
    struct Feed {
      const std::vector<uint8_t>* unit;
      bool given = false;
      zp::AudioStreamPacketDescription desc{};
      static zp::OSStatus proc(zp::AudioConverter*, uint32_t* n, zp::AudioBufferList* io,
                               zp::AudioStreamPacketDescription** d, void* user) {
        auto* f = static_cast<Feed*>(user);
        if (f->given) {
          *n = 0;
          return 1;
        }
        f->given = true;
        io->buffers[0].data = const_cast<uint8_t*>(f->unit->data());
        io->buffers[0].dataByteSize = uint32_t(f->unit->size());
        f->desc = {0, 0, uint32_t(f->unit->size())};
        if (d) *d = &f->desc;
        *n = 1;
        return zp::kAudioNoErr;
      }
    } feed{&unit};
    std::vector<int16_t> pcm(2048 * channels_);
    zp::AudioBufferList list;
    list.buffers = {{channels_, uint32_t(pcm.size() * 2), pcm.data()}};
    uint32_t frames = 2048;
    zp::AudioStreamPacketDescription unused;
    if (!decoder_) return {};
    // The status may be the feed's "no more input now"; the frame count says what came out.
    (void)decoder_->fillComplexBuffer(Feed::proc, &feed, &frames, &list, &unused);
    pcm.resize(size_t(frames) * channels_);
    return pcm;
  }

  std::vector<int16_t> decodeAll(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<int16_t> all;
    for (const auto& u : units) {
      const auto pcm = decode(u);
      all.insert(all.end(), pcm.begin(), pcm.end());
    }
    return all;
  }

 private:
  static zp::AudioStreamBasicDescription lcFormat(double rate, uint32_t channels) {
    zp::AudioStreamBasicDescription aac;
    aac.sampleRate = rate;
    aac.formatID = zp::kAudioFormatMPEG4AAC;
    aac.formatFlags = zp::kMPEG4ObjectAACLC;
    aac.channelsPerFrame = channels;
    EXPECT_EQ(zp::audioFormatFillInfo(aac), zp::kAudioNoErr);
    return aac;
  }

  uint32_t channels_;
  zp::AudioConverterRef decoder_;
};

}  // namespace zorva::audiotest
