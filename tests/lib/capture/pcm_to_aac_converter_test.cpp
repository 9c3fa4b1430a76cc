// The PCM to AAC converter: a tone encoded and decoded back, one access unit per
// delivery with its own time, the bitrate rules and retry, the fallbacks from
// the default encoder to the software one, and the format texts.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/ZORVErrorUtilities.h"
#include "lib/capture/audio_test_util.h"
#include "zorva/capture/PCMToAACConverter.h"
#include "zorva/foundation/ZORVStreamConfig.h"

namespace zorva {
namespace {

namespace zp = platform;
using audiotest::pcmFormat;
using audiotest::tone;

// Drives PCMToAACConverter with synthetic tones from audiotest and a Collector delegate that
// records each delivered access unit with its rate and time. The normal order is canConvert to
// prepare, setDelegate, startConverting, then convertPCMSample calls. The tests also check what
// happens when steps come out of that order, when zp::AudioConverterFaults makes encoder creation,
// bitrate setting or conversion fail, and when a receiver stops the converter during a delivery.
// Delivered units are decoded back and their pitch measured. The static bitrate and format-text
// helpers are checked on their own, and TearDown clears the fault switches after every test.
struct Unit {
  std::vector<uint8_t> bytes;
  double rate;
  zp::MediaTime time;
};

// Copies each unit's bytes into its own vector rather than keeping the callback's pointer; onUnit,
// when set, runs after the unit is recorded so a test can act from inside a delivery.
class Collector : public AACConverterDelegate {
 public:
  void didConvertFrames(const void* data, uint32_t size, double sampleRate, zp::MediaTime time) override {
    const auto* p = static_cast<const uint8_t*>(data);
    units.push_back({std::vector<uint8_t>(p, p + size), sampleRate, time});
    if (onUnit) onUnit();
  }
  // Payloads alone, in delivery order, in the form the AAC decoder takes.
  std::vector<std::vector<uint8_t>> bytes() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& u : units) out.push_back(u.bytes);
    return out;
  }
  std::vector<Unit> units;
  std::function<void()> onUnit;
};

class ConverterTest : public ::testing::Test {
 protected:
  // Fault switches are global, so clearing them after every test keeps one test's injected failure
  // out of the next.
  void TearDown() override { zp::AudioConverterFaults::reset(); }

  // Feeds `blocks` blocks of `frames` frames of a tone, block k at time k x frames / rate.
  static void feedTone(PCMToAACConverter& c, double rate, uint32_t channels, int blocks, size_t frames = 1024,
                       double hz = 440, int firstBlock = 0) {
    const auto format = pcmFormat(rate, channels);
    for (int k = firstBlock; k < firstBlock + blocks; ++k) {
      const auto pcm = tone(rate, channels, frames, hz, size_t(k) * frames);
      // Time in nanoseconds, rounded: at 44100 Hz with 1024 frames, block 1 starts at round(1024 ×
      // 1e9 / 44100) = 23219955 ns.
      const auto time = zp::MediaTime::make(std::llround(double(k) * double(frames) * 1e9 / rate), 1000000000);
      // The byte count is the element count times two, one int16 sample per element.
      c.convertPCMSample(&format, pcm.data(), uint32_t(pcm.size() * 2), time);
    }
  }
};

// Every configuration feeds 48 × 1024 frames in all, then checks unit count, spacing, size,
// decoded length and pitch, and the bitrate the output config chooses.
TEST_F(ConverterTest, EncodesAToneOneAccessUnitAtATime) {
  struct Case {
    double rate;
    uint32_t channels;
    size_t blockFrames;
    uint32_t expectedBitrate;
  };
  // 1024-frame blocks give one unit per conversion; 2048-frame blocks give two
  // units per conversion, each delivered on its own with its own time.
  for (const Case& tc : {Case{44100, 1, 1024, 64000}, Case{48000, 2, 1024, 128000}, Case{22050, 1, 2048, 32000}}) {
    SCOPED_TRACE(tc.rate);
    auto collector = std::make_shared<Collector>();
    PCMToAACConverter c(tc.rate, 0);
    ASSERT_TRUE(c.canConvert(pcmFormat(tc.rate, tc.channels)));
    EXPECT_EQ(c.state(), ZORVBroadcastStateReady);
    EXPECT_FALSE(c.usingSoftwareConverter());
    EXPECT_EQ(c.bitRate(), 0u);
    EXPECT_GT(c.aacBufferSize(), 0u);
    c.setDelegate(collector);
    // Not running yet: nothing is converted.
    feedTone(c, tc.rate, tc.channels, 1, tc.blockFrames);
    // Before startConverting, the fill callback is never entered.
    EXPECT_EQ(c.fillProcCount(), 0u);
    c.startConverting();
    EXPECT_TRUE(c.isRunning());
    feedTone(c, tc.rate, tc.channels, 1, tc.blockFrames);
    // The sample goes in on the first call; the second says "no more for now".
    EXPECT_EQ(c.fillProcCount(), 2u);
    // Continues from block 1 up to 48 × 1024 frames in total: with 2048-frame blocks that is 23
    // more blocks after the first, with 1024-frame blocks 47 more.
    feedTone(c, tc.rate, tc.channels, int(48 * 1024 / tc.blockFrames) - 1, tc.blockFrames, 440, 1);
    EXPECT_FALSE(c.hasError());

    // At least 44 units from 48 × 1024 frames leaves room for the units held back while the
    // encoder primes.
    ASSERT_GE(collector->units.size(), 44u);
    // Each unit covers 1024 frames, so at 48000 Hz consecutive units sit 21333333.3 ns apart,
    // checked within 1 ns.
    const double step = 1024 * 1e9 / tc.rate;
    for (size_t i = 0; i < collector->units.size(); ++i) {
      const Unit& u = collector->units[i];
      EXPECT_EQ(u.rate, tc.rate);
      EXPECT_GT(u.bytes.size(), 0u);
      EXPECT_LE(u.bytes.size(), 768u * tc.channels);
      // From the second unit on (the first conversion of a stream gives one unit
      // fewer while the encoder primes).
      if (i > 1) {
        EXPECT_NEAR(double((u.time - collector->units[i - 1].time).convertScale(1000000000).value), step, 1.0) << i;
      }
    }
    audiotest::AACDecoder decoder(tc.rate, tc.channels);
    const auto decoded = decoder.decodeAll(collector->bytes());
    // Each unit decodes to 1024 frames per channel, so a stereo stream of 44 units must give 44 ×
    // 1024 × 2 samples.
    ASSERT_EQ(decoded.size(), collector->units.size() * 1024 * tc.channels);
    // The first three units' worth of samples is dropped so start-up output does not skew the
    // pitch, which must land within 3 Hz of 440.
    const std::vector<int16_t> middle(decoded.begin() + 3 * 1024 * tc.channels, decoded.end());
    EXPECT_NEAR(audiotest::toneFrequency(middle, tc.channels, tc.rate), 440, 3);

    ZORVStreamConfig config;
    config.setAudioSampleRate(uint64_t(tc.rate));
    config.setAudioChannels(tc.channels);
    const auto out = PCMToAACConverter::generateAACOutputConfig(config);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->audioBitrate(), tc.expectedBitrate);

    // Once stopped, the state is Idle and later samples yield no units.
    c.stopConverting();
    EXPECT_EQ(c.state(), ZORVBroadcastStateIdle);
    const size_t before = collector->units.size();
    feedTone(c, tc.rate, tc.channels, 4, tc.blockFrames);
    EXPECT_EQ(collector->units.size(), before);
  }
}

TEST_F(ConverterTest, BitrateRulesAndTheOneRetry) {
  struct Rule {
    uint64_t rate, channels;
    uint32_t bitrate;
  };
  // At or above 44100 Hz the rule gives 64000 per channel, below it 32000 per channel: 44099 mono
  // gives 32000, 22050 stereo gives 2 × 32000 = 64000.
  for (const Rule& r : {Rule{48000, 1, 64000}, Rule{22050, 2, 64000}, Rule{44099, 1, 32000}, Rule{44100, 1, 64000},
                        Rule{44100, 2, 128000}}) {
    EXPECT_EQ(PCMToAACConverter::calculateBitrateWithSampleRateAndChannels(r.rate, r.channels), r.bitrate)
        << r.rate << " x " << r.channels;
  }

  struct Case {
    double rate;
    uint32_t channels;
    uint32_t configured;
    uint32_t applied;  // 0: preparation fails
  };
  for (const Case& tc : {
           Case{48000, 1, 0, 64000},
           Case{22050, 2, 0, 64000},
           // Exactly 44.1 kHz takes the higher tier's rate per channel.
           Case{44100, 1, 0, 64000},
           Case{44100, 2, 0, 128000},
           Case{44100, 1, 96000, 96000},
           // Refused (above what 44100 Hz mono carries): retried at 64000.
           Case{44100, 1, 1000000, 64000},
           // At 8000 Hz the encoder cannot apply 64000: the retry takes the
           // applicable rate nearest to it.
           Case{8000, 1, 1000000, 48000},
       }) {
    SCOPED_TRACE(testing::Message() << tc.rate << " " << tc.channels << " " << tc.configured);
    // A configured rate of 0 takes the rule above; encodeBitRate reports what the encoder actually
    // applied after preparation.
    PCMToAACConverter c(tc.rate, tc.configured);
    ASSERT_TRUE(c.canConvert(pcmFormat(tc.rate, tc.channels)));
    EXPECT_EQ(c.encodeBitRate(), tc.applied);
  }

  // Both attempts refused: torn down, idle, with the error.
  zp::AudioConverterFaults::setEncodeBitRateFailure(zp::kAudioConverterErr_PropertyNotSupported);
  PCMToAACConverter c(44100, 0);
  EXPECT_FALSE(c.canConvert(pcmFormat(44100, 1)));
  EXPECT_EQ(c.state(), ZORVBroadcastStateIdle);
  // The stored error is the injected status passed through OSStatusToNSError, and the buffer size
  // falls back to 0.
  EXPECT_EQ(c.error(), ZORVErrorUtilities::OSStatusToNSError(zp::kAudioConverterErr_PropertyNotSupported));
  EXPECT_EQ(c.aacBufferSize(), 0u);
  // Cleared before preparing again, otherwise the same injected fault would refuse this
  // preparation too.
  zp::AudioConverterFaults::reset();
  // The next preparation starts afresh.
  EXPECT_TRUE(c.canConvert(pcmFormat(44100, 1)));
}

TEST_F(ConverterTest, SupportedBitrateQueries) {
  // The list for 44100 Hz mono comes back sorted ascending, starting at 8000 and containing 64000,
  // while 44000 Hz gives an empty list.
  const auto rates = PCMToAACConverter::supportedBitratesForSampleRateAndChannels(44100, 1);
  ASSERT_FALSE(rates.empty());
  EXPECT_TRUE(std::is_sorted(rates.begin(), rates.end()));
  EXPECT_EQ(rates.front(), 8000u);
  EXPECT_NE(std::find(rates.begin(), rates.end(), 64000u), rates.end());
  EXPECT_TRUE(PCMToAACConverter::supportedBitratesForSampleRateAndChannels(44000, 1).empty());

  ZORVStreamConfig config;
  config.setAudioSampleRate(44100);
  config.setAudioChannels(1);
  const auto converter = PCMToAACConverter::createAACConverterWithConfig(config);
  ASSERT_NE(converter, nullptr);
  // 60000 is not in the list, so the closest supported value, 64000, is returned; anything above
  // the largest supported rate gives 0.
  EXPECT_EQ(PCMToAACConverter::closestBitrateSupportedByAACConverter(converter.get(), 60000), 64000u);
  EXPECT_EQ(PCMToAACConverter::closestBitrateSupportedByAACConverter(converter.get(), uint32_t(rates.back()) + 1), 0u);
  EXPECT_TRUE(PCMToAACConverter::isBitrateSupportedByAACConverter(converter.get(), 64000));
  EXPECT_FALSE(PCMToAACConverter::isBitrateSupportedByAACConverter(converter.get(), 64001));
  // A null converter gives an empty list rather than failing.
  EXPECT_TRUE(PCMToAACConverter::getSupportedBitratesForConverter(nullptr).empty());

  // A bitrate of 1 makes output-config generation return null, and a sample rate of 44000 makes
  // converter creation return null.
  config.setAudioBitrate(1);
  EXPECT_EQ(PCMToAACConverter::generateAACOutputConfig(config), nullptr);
  config.setAudioSampleRate(44000);
  EXPECT_EQ(PCMToAACConverter::createAACConverterWithConfig(config), nullptr);
}

TEST_F(ConverterTest, FallsBackToTheSoftwareEncoder) {
  const auto fault = zp::kAudioConverterErr_UnspecifiedError;
  const auto faultError = ZORVErrorUtilities::OSStatusToNSError(fault);

  {
    SCOPED_TRACE("default encoder cannot be made");
    // The first argument picks the encoder: false for the default, true for the software one, as
    // the scope labels show.
    zp::AudioConverterFaults::setCreateFailure(false, zp::kAudioConverterErr_FormatNotSupported);
    auto collector = std::make_shared<Collector>();
    PCMToAACConverter c(44100, 0);
    ASSERT_TRUE(c.canConvert(pcmFormat(44100, 1)));
    EXPECT_TRUE(c.usingSoftwareConverter());
    EXPECT_FALSE(c.hasError());
    c.setDelegate(collector);
    c.startConverting();
    feedTone(c, 44100, 1, 8);
    // Eight blocks must give at least six units through the software encoder, allowing for
    // priming.
    EXPECT_GE(collector->units.size(), 6u);
    zp::AudioConverterFaults::reset();
  }
  {
    SCOPED_TRACE("neither encoder can be made");
    zp::AudioConverterFaults::setCreateFailure(false, zp::kAudioConverterErr_FormatNotSupported);
    zp::AudioConverterFaults::setCreateFailure(true, fault);
    PCMToAACConverter c(44100, 0);
    EXPECT_FALSE(c.canConvert(pcmFormat(44100, 1)));
    EXPECT_EQ(c.state(), ZORVBroadcastStateIdle);
    // The error kept is the software encoder's status, not the default encoder's
    // FormatNotSupported.
    EXPECT_EQ(c.error(), faultError);
    zp::AudioConverterFaults::reset();
  }
  {
    SCOPED_TRACE("default encoder fails while converting, then the software one too");
    auto collector = std::make_shared<Collector>();
    PCMToAACConverter c(44100, 0);
    ASSERT_TRUE(c.canConvert(pcmFormat(44100, 1)));
    c.setDelegate(collector);
    c.startConverting();
    feedTone(c, 44100, 1, 4);
    const size_t before = collector->units.size();
    EXPECT_GT(before, 0u);

    // Only the default encoder now fails to convert; from eight more blocks, more than four new
    // units must still arrive.
    zp::AudioConverterFaults::setConvertFailure(false, fault);
    feedTone(c, 44100, 1, 8, 1024, 440, 4);
    // The failing sample was converted again by the software encoder, which
    // keeps running and producing.
    EXPECT_TRUE(c.usingSoftwareConverter());
    EXPECT_TRUE(c.isRunning());
    EXPECT_FALSE(c.hasError());
    EXPECT_GT(collector->units.size(), before + 4);

    // With the software encoder failing too, the converter goes Idle, clears its software flag and
    // keeps the status as its error.
    zp::AudioConverterFaults::setConvertFailure(true, fault);
    feedTone(c, 44100, 1, 1, 1024, 440, 12);
    EXPECT_EQ(c.state(), ZORVBroadcastStateIdle);
    EXPECT_FALSE(c.usingSoftwareConverter());
    EXPECT_EQ(c.error(), faultError);
    // Idle: later samples are ignored until it is prepared and started again.
    zp::AudioConverterFaults::reset();
    const size_t after = collector->units.size();
    feedTone(c, 44100, 1, 4, 1024, 440, 13);
    EXPECT_EQ(collector->units.size(), after);
    // After the failure, canConvert prepares afresh and startConverting resumes output.
    ASSERT_TRUE(c.canConvert(pcmFormat(44100, 1)));
    c.startConverting();
    feedTone(c, 44100, 1, 4, 1024, 440, 17);
    EXPECT_GT(collector->units.size(), after);
  }
}

TEST_F(ConverterTest, RefusesPacketlessInputAndSkipsPartialSamples) {
  auto noPackets = pcmFormat(44100, 1);
  noPackets.bytesPerPacket = 0;
  PCMToAACConverter refused(44100, 0);
  // A format with zero bytes per packet is refused at preparation, with an error and the state
  // left Idle.
  EXPECT_FALSE(refused.canConvert(noPackets));
  EXPECT_TRUE(refused.hasError());
  EXPECT_EQ(refused.state(), ZORVBroadcastStateIdle);

  // A sample without one whole frame leaves the stream going.
  auto collector = std::make_shared<Collector>();
  PCMToAACConverter c(44100, 0);
  ASSERT_TRUE(c.canConvert(pcmFormat(44100, 2)));
  c.setDelegate(collector);
  c.startConverting();
  feedTone(c, 44100, 2, 4);
  // One int16 is less than one stereo frame of four bytes.
  const int16_t odd[1] = {7};
  const auto format = pcmFormat(44100, 2);
  c.convertPCMSample(&format, odd, sizeof odd, zp::MediaTime::make(5, 1000000000));
  // Null data with a nonzero size is also handed in; neither call may end the stream.
  c.convertPCMSample(&format, nullptr, 4096, zp::MediaTime::make(6, 1000000000));
  const size_t before = collector->units.size();
  feedTone(c, 44100, 2, 8, 1024, 440, 4);
  // Eight more blocks giving at least eight more units shows the skipped samples did not stall the
  // converter.
  EXPECT_GE(collector->units.size(), before + 8);
  EXPECT_FALSE(c.hasError());
}

TEST_F(ConverterTest, AConverterStartedBeforeItIsPreparedConvertsOnceItIs) {
  auto collector = std::make_shared<Collector>();
  PCMToAACConverter c(44100, 0);
  c.setDelegate(collector);
  // Starting before preparation sets the running flag, and canConvert keeps it, so output begins
  // as soon as an encoder exists.
  c.startConverting();
  feedTone(c, 44100, 1, 2);  // no encoder yet: nothing
  ASSERT_TRUE(c.canConvert(pcmFormat(44100, 1)));
  EXPECT_TRUE(c.isRunning());
  feedTone(c, 44100, 1, 8, 1024, 440, 2);
  EXPECT_GE(collector->units.size(), 6u);
}

TEST_F(ConverterTest, AReceiverMayStopTheConverterDuringADelivery) {
  auto collector = std::make_shared<Collector>();
  PCMToAACConverter c(44100, 0);
  ASSERT_TRUE(c.canConvert(pcmFormat(44100, 1)));
  c.setDelegate(collector);
  c.startConverting();
  // Stopping from inside didConvertFrames ends delivery at once: six blocks are fed, yet exactly
  // one unit arrives and the state is Idle.
  collector->onUnit = [&c] { c.stopConverting(); };
  feedTone(c, 44100, 1, 6);
  EXPECT_EQ(collector->units.size(), 1u);
  EXPECT_EQ(c.state(), ZORVBroadcastStateIdle);
}

TEST_F(ConverterTest, FormatTexts) {
  // Each value is right-aligned in a fixed-width column after its label, each line ends in a space
  // and newline, and flag names follow the numeric fields.
  EXPECT_EQ(PCMToAACConverter::audioFormatToString(pcmFormat(44100, 2)),
            "Sample Rate:              44100 \n"
            "Format ID:                 lpcm \n"
            "Format Flags:                 C \n"
            "Bytes per Packet:             4 \n"
            "Frames per Packet:            1 \n"
            "Bytes per Frame:              4 \n"
            "Channels per Frame:           2 \n"
            "Bits per Channel:            16 \n"
            "kAudioFormatFlagIsSignedInteger \n"
            "kAudioFormatFlagIsPacked \n"
            "kLinearPCMFormatFlagIsSignedInteger \n"
            "kLinearPCMFormatFlagIsPacked \n"
            "kLinearPCMFormatFlagsSampleFractionShift \n"
            "kAppleLosslessFormatFlag_32BitSourceData \n");
  // No flags gives an empty string rather than a line of its own.
  EXPECT_EQ(PCMToAACConverter::descriptionForStandardFlags(0), "");
  EXPECT_EQ(PCMToAACConverter::descriptionForStandardFlags(0x80000000u),
            "kAudioFormatFlagsAreAllClear \nkLinearPCMFormatFlagsAreAllClear \n");
}

}  // namespace
}  // namespace zorva
