// The AAC-to-PCM decoder: one delivery per access unit in the stream's PCM
// format, the software fallback, and formats from the network it must refuse.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <zorva/platform/AudioConverter.h>

#include "playback/AACToPCMConverter.h"
#include "support/PlaybackMedia.h"

namespace zorva {
namespace {

using namespace platform;

// Keeps a byte copy of each delivered PCM block together with its presentation time; the third
// argument is not used.
struct PcmRecorder : PCMConverterDelegate {
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<MediaTime> times;
  void didConvertFrames(const uint8_t* pcm, uint32_t size, double, MediaTime time) override {
    blocks.emplace_back(pcm, pcm + size);
    times.push_back(time);
  }
};

class AACToPCMTest : public ::testing::Test {
 protected:
  // Fault injection is process wide, so it is cleared after each test to keep one test's forced
  // failure out of the next.
  void TearDown() override { AudioConverterFaults::reset(); }
};

TEST_F(AACToPCMTest, EachAccessUnitIsDeliveredOnceAsWholePcm) {
  struct Case {
    double rate;
    uint32_t channels;
    bool software;
  };
  // Stereo at 44.1 kHz and mono at 48 kHz on the normal path, then mono at 44.1 kHz with a create
  // failure injected, after which usingSoftwareConverter() is expected to be true.
  for (const Case c : {Case{44100, 2, false}, Case{48000, 1, false}, Case{44100, 1, true}}) {
    SCOPED_TRACE(c.channels);
    const auto units = testsupport::encodeToneAAC(c.rate, c.channels, 20);
    ASSERT_EQ(units.size(), 20u);
    if (c.software) AudioConverterFaults::setCreateFailure(false, kAudioConverterErr_FormatNotSupported);
    AACToPCMConverter converter(c.rate);
    auto rec = std::make_shared<PcmRecorder>();
    converter.setDelegate(rec);
    const auto aac = testsupport::aacDescription(c.rate, c.channels);
    ASSERT_TRUE(converter.canConvert(aac));
    EXPECT_EQ(converter.usingSoftwareConverter(), c.software);
    const AudioStreamBasicDescription& pcm = *converter.outputDescription();
    // Interleaved 16-bit output: 2 bytes per channel per frame, for example 4 bytes for stereo.
    EXPECT_EQ(pcm.bytesPerFrame, c.channels * 2);
    EXPECT_EQ(pcm.bytesPerPacket, c.channels * 2);
    EXPECT_EQ(pcm.bitsPerChannel, 16u);

    std::vector<int16_t> all;
    for (size_t i = 0; i < units.size(); ++i) {
      converter.convertAACSample(aac, units[i].data(), uint32_t(units[i].size()), MediaTime::make(int64_t(i), 10));
    }
    ASSERT_EQ(rec->blocks.size(), units.size());
    for (size_t i = 0; i < rec->blocks.size(); ++i) {
      // Each unit must come out as 1024 frames in one delivery: 1024 × 2 channels × 2 bytes = 4096
      // bytes for stereo.
      EXPECT_EQ(rec->blocks[i].size(), 1024u * c.channels * 2);  // gathered from 256-byte chunks
      EXPECT_EQ(rec->times[i], MediaTime::make(int64_t(i), 10));
      const auto* s = reinterpret_cast<const int16_t*>(rec->blocks[i].data());
      all.insert(all.end(), s, s + rec->blocks[i].size() / 2);
    }
    // The pitch estimate starts 4096 frames into the joined output and must land within 3 Hz of
    // the 440 Hz tone that was encoded.
    EXPECT_NEAR(
        testsupport::toneFrequency(all.data() + 4096 * c.channels, all.size() / c.channels - 4096, c.channels, c.rate),
        440.0, 3.0);
    // Cleared per case so that an injected failure affects only the case that set it.
    AudioConverterFaults::reset();
  }
}

// Each unit decoded in one call into room for all of it: what the converter
// must deliver, byte for byte, however small its own buffer.
std::vector<std::vector<uint8_t>> decodeWhole(const AudioStreamBasicDescription& aac,
                                              const std::vector<testsupport::AccessUnit>& units) {
  AudioConverterRef decoder;
  const auto pcmFormat = interleavedPCM16Format(aac.sampleRate, aac.channelsPerFrame);
  EXPECT_EQ(AudioConverter::create(aac, pcmFormat, &decoder), kAudioNoErr);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& unit : units) {
    // Feed hands its unit to the input callback once and keeps the packet description alive for
    // the decoder to read.
    struct Feed {
      const testsupport::AccessUnit* unit;
      bool given = false;
      AudioStreamPacketDescription description{};
    } feed{&unit};
    auto proc = [](AudioConverter*, uint32_t* n, AudioBufferList* io, AudioStreamPacketDescription** d,
                   void* user) -> OSStatus {
      auto* f = static_cast<Feed*>(user);
      // On a second request the callback reports zero packets and the nonzero status 1, which ends
      // fillComplexBuffer after that unit.
      if (f->given) {
        *n = 0;
        return 1;
      }
      f->given = true;
      io->buffers.assign(1, AudioBuffer{1, uint32_t(f->unit->size()), const_cast<uint8_t*>(f->unit->data())});
      f->description = {0, 0, uint32_t(f->unit->size())};
      if (d) *d = &f->description;
      return 0;
    };
    // Room for 4096 frames, four times a 1024-frame unit, so one call can decode the whole unit.
    std::vector<uint8_t> pcm(4096 * pcmFormat.bytesPerFrame);
    AudioBufferList list;
    list.buffers.assign(1, AudioBuffer{aac.channelsPerFrame, uint32_t(pcm.size()), pcm.data()});
    uint32_t packets = 4096;
    (void)decoder->fillComplexBuffer(proc, &feed, &packets, &list, nullptr);  // status 1: the unit is used up
    // Trimmed to the bytes the decoder actually wrote.
    pcm.resize(list.buffers[0].dataByteSize);
    out.push_back(std::move(pcm));
  }
  return out;
}

// The converter asks for 128 frames a call into a 256-byte buffer: for more than
// one channel that buffer is smaller than what it asks for. What does not fit
// comes in the next call, so each unit is still delivered whole and in order.
TEST_F(AACToPCMTest, OutputBufferSmallerThanTheChunkAskedForLosesNothing) {
  for (uint32_t channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    const auto aac = testsupport::aacDescription(48000, channels);
    const auto units = testsupport::encodeToneAAC(48000, channels, 6);
    const auto expected = decodeWhole(aac, units);
    AACToPCMConverter converter(48000);
    auto rec = std::make_shared<PcmRecorder>();
    converter.setDelegate(rec);
    for (const auto& unit : units) {
      converter.convertAACSample(aac, unit.data(), uint32_t(unit.size()), MediaTime::zero());
    }
    ASSERT_EQ(rec->blocks.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      // The reference decode itself must be one whole 1024-frame unit, or the byte comparison
      // below would prove nothing.
      EXPECT_EQ(expected[i].size(), 1024u * channels * 2) << i;
      EXPECT_TRUE(rec->blocks[i] == expected[i]) << "unit " << i << " differs from its whole decode";
    }
  }
}

TEST_F(AACToPCMTest, RefusesWhatItCannotDecodeAndSkipsNullData) {
  AACToPCMConverter converter(44100);
  auto rec = std::make_shared<PcmRecorder>();
  converter.setDelegate(rec);
  const auto aac = testsupport::aacDescription(44100, 2);
  // Null data with a nonzero size is skipped before any converter is prepared.
  converter.convertAACSample(aac, nullptr, 10, MediaTime::zero());
  EXPECT_FALSE(converter.converterPrepared());  // no preparation for null data

  // Channel counts of 0, 9 and 255 must all be refused by canConvert.
  for (uint32_t channels : {0u, 9u, 255u}) {
    AudioStreamBasicDescription bad = aac;
    bad.channelsPerFrame = channels;
    EXPECT_FALSE(AACToPCMConverter(44100).canConvert(bad)) << channels;
  }
  // Sample rates of 0, -1 and 1e12 are refused, with the converter built at that same rate.
  for (double rate : {0.0, -1.0, 1e12}) {
    AudioStreamBasicDescription bad = aac;
    bad.sampleRate = rate;
    EXPECT_FALSE(AACToPCMConverter(rate).canConvert(bad)) << rate;
  }
  // Neither converter can be made: no output, no crash.
  AudioConverterFaults::setCreateFailure(false, kAudioConverterErr_FormatNotSupported);
  // With both create variants failing, canConvert is false and conversion delivers nothing.
  AudioConverterFaults::setCreateFailure(true, kAudioConverterErr_FormatNotSupported);
  EXPECT_FALSE(converter.canConvert(aac));
  const uint8_t junk[] = {1, 2, 3};
  converter.convertAACSample(aac, junk, 3, MediaTime::zero());
  EXPECT_TRUE(rec->blocks.empty());
}

TEST_F(AACToPCMTest, ABrokenUnitDeliversNothingAndTheNextOneDecodes) {
  AACToPCMConverter converter(44100);
  auto rec = std::make_shared<PcmRecorder>();
  converter.setDelegate(rec);
  const auto aac = testsupport::aacDescription(44100, 2);
  const auto units = testsupport::encodeToneAAC(44100, 2, 3);
  // A unit that cannot be decoded, placed between two good ones.
  const std::vector<uint8_t> junk(40, 0xff);
  converter.convertAACSample(aac, units[0].data(), uint32_t(units[0].size()), MediaTime::zero());
  converter.convertAACSample(aac, junk.data(), uint32_t(junk.size()), MediaTime::zero());
  converter.convertAACSample(aac, units[1].data(), uint32_t(units[1].size()), MediaTime::zero());
  // The broken unit delivers nothing, while both good units on either side of it still decode.
  EXPECT_EQ(rec->blocks.size(), 2u);
  // Stop, then convert again: prepares anew.
  converter.stopConverting();
  // stopConverting drops the prepared converter, and the next sample prepares a new one before
  // decoding.
  EXPECT_FALSE(converter.converterPrepared());
  converter.convertAACSample(aac, units[2].data(), uint32_t(units[2].size()), MediaTime::zero());
  EXPECT_EQ(rec->blocks.size(), 3u);
}

}  // namespace
}  // namespace zorva
