// The AAC encoder component: its states, captured AAC passed through unchanged,
// the shared sample with its format and start trim, PCM through the converter,
// and converter errors in the status.

#include <gtest/gtest.h>

#include <zorva/platform/AudioConverter.h>

#include <memory>
#include <vector>

#include "foundation/ZORVErrorUtilities.h"
#include "lib/capture/audio_test_util.h"
#include "zorva/capture/ZORVAACEncoder.h"

namespace zorva {
namespace {

namespace zp = platform;

// Copies each encoded unit's bytes along with its time and rate, so the checks can read them after
// the encoder's buffer is gone.
class BytesSink : public ZORVMediaSink, public ZORVMediaSink::AudioFrameWasEncoded {
 public:
  void audioFrameWasEncoded(const void* data, uint32_t size, zp::MediaTime time, double rate) override {
    const auto* p = static_cast<const uint8_t*>(data);
    units.push_back(std::vector<uint8_t>(p, p + size));
    times.push_back(time);
    rates.push_back(rate);
  }
  std::vector<std::vector<uint8_t>> units;
  std::vector<zp::MediaTime> times;
  std::vector<double> rates;
};

// Keeps a deep copy of each sample for later checks, plus the raw pointer it was given, so two
// sinks can be compared for receiving the very same sample object.
class SampleSink : public ZORVMediaSink, public ZORVMediaSink::AudioSampleWasEncoded {
 public:
  void audioSampleWasEncoded(const zp::MediaSampleRef& sample) override {
    samples.push_back(sample ? sample->deepCopy() : nullptr);
    seen.push_back(sample.get());
  }
  std::vector<zp::MediaSampleRef> samples;
  std::vector<const zp::MediaSample*> seen;
};

std::shared_ptr<ZORVStreamConfig> audioConfig(uint64_t rate, uint64_t channels) {
  auto config = std::make_shared<ZORVStreamConfig>();
  config->setAudioEnabled(true);
  config->setAudioSampleRate(rate);
  config->setAudioChannels(channels);
  return config;
}

// Each getStatus returns a fresh object, so statuses are compared by state here. The objects
// returned by prepare and start are compared by identity.
TEST(AACComponentTest, StatesAndTheirRefusals) {
  auto aac = ZORVAACEncoder::make();
  EXPECT_TRUE(aac->getStatus()->isIdle());
  EXPECT_NE(aac->getStatus(), aac->getStatus());  // copies

  // Not prepared: no converter, nothing starts, PCM is dropped.
  EXPECT_TRUE(aac->startBroadcasting()->isIdle());
  // Before preparation there is no converter, so every format is refused. That refusal leaves the
  // status without an error.
  EXPECT_FALSE(aac->canConvertStreamWithDescription(audiotest::pcmFormat(44100, 1)));
  EXPECT_FALSE(aac->getStatus()->hasError());

  auto status = aac->prepareForBroadcast(audioConfig(44100, 1));
  EXPECT_TRUE(status->isReady());
  auto converter = aac->audioConverter();
  ASSERT_NE(converter, nullptr);
  // Prepared again while ready: nothing changes.
  EXPECT_EQ(aac->prepareForBroadcast(audioConfig(48000, 2)), status);
  EXPECT_EQ(aac->audioConverter(), converter);
  EXPECT_EQ(aac->config()->audioSampleRate(), 44100u);

  // Start returns that same status object, now broadcasting, and arms firstAudioBuffer for the
  // next sample.
  EXPECT_EQ(aac->startBroadcasting(), status);
  EXPECT_TRUE(status->isBroadcasting());
  EXPECT_TRUE(aac->firstAudioBuffer());
  EXPECT_TRUE(aac->stopBroadcasting()->isIdle());
  EXPECT_EQ(aac->audioConverter(), converter);  // kept until the next preparation
  aac->prepareForBroadcast(audioConfig(44100, 1));
  EXPECT_NE(aac->audioConverter(), converter);
}

TEST(AACComponentTest, PassesCapturedUnitsThroughWithASharedTrimmedSample) {
  auto aac = ZORVAACEncoder::make();
  auto bytes = std::make_shared<BytesSink>();
  auto samples = std::make_shared<SampleSink>();
  auto samples2 = std::make_shared<SampleSink>();
  aac->registerSink(bytes);
  aac->prepareForBroadcast(audioConfig(44100, 2));
  const uint8_t unit[] = {0x21, 0x10, 0x05, 0x00, 0xA0};
  const auto t0 = zp::MediaTime::make(7000000000, 1000000000);

  // Ready but not started: dropped.
  aac->audioFrameWasCaptured(unit, sizeof unit, t0, 44100);
  EXPECT_TRUE(bytes->units.empty());

  aac->startBroadcasting();
  // No sink takes samples: none is made, the trim waits.
  aac->audioFrameWasCaptured(unit, sizeof unit, t0, 44100);
  ASSERT_EQ(bytes->units.size(), 1u);
  EXPECT_EQ(bytes->units[0], std::vector<uint8_t>(unit, unit + sizeof unit));
  EXPECT_EQ(bytes->times[0], t0);
  EXPECT_EQ(bytes->rates[0], 44100);
  // No sample was built, so the first-buffer flag is still set and the start trim carries over to
  // the first sample.
  EXPECT_TRUE(aac->firstAudioBuffer());

  aac->registerSink(samples);
  aac->registerSink(samples2);
  // t1 is 7.023219955 s. The next unit is set one AAC packet later, at t1 + 1024/44100 s.
  const auto t1 = zp::MediaTime::make(7023219955, 1000000000);
  aac->audioFrameWasCaptured(unit, sizeof unit, t1, 44100);
  aac->audioFrameWasCaptured(unit, sizeof unit, t1 + zp::MediaTime::make(1024, 44100), 44100);
  ASSERT_EQ(samples->samples.size(), 2u);
  // One sample per unit, shared by the sinks.
  EXPECT_EQ(samples->seen, samples2->seen);
  const auto& first = samples->samples[0];
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(first->data(), first->data() + first->size()),
            std::vector<uint8_t>(unit, unit + sizeof unit));
  EXPECT_EQ(first->presentationTimeStamp(), t1);
  EXPECT_EQ(first->duration(), zp::MediaTime::make(1024, 44100));
  EXPECT_EQ(first->numSamples(), 1);
  EXPECT_EQ(first->packetDescriptions(),
            (std::vector<zp::AudioStreamPacketDescription>{{0, 0, uint32_t(sizeof unit)}}));
  const auto format = first->audioFormatDescription();
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format->streamBasicDescription().formatID, zp::kAudioFormatMPEG4AAC);
  EXPECT_EQ(format->streamBasicDescription().formatFlags, zp::kMPEG4ObjectAACLC);
  EXPECT_EQ(format->streamBasicDescription().sampleRate, 44100);
  EXPECT_EQ(format->streamBasicDescription().framesPerPacket, 1024u);
  EXPECT_EQ(format->streamBasicDescription().channelsPerFrame, 2u);
  ASSERT_NE(first->attachments(), nullptr);
  // The first sample after a start carries a start trim of 0.1 s (100000000/1000000000).
  EXPECT_EQ(first->attachments()->trimDurationAtStart, zp::MediaTime::make(100000000, 1000000000));
  // Only the first of a start is trimmed.
  const auto* second = samples->samples[1]->attachments();
  EXPECT_TRUE(second == nullptr || !second->trimDurationAtStart.isValid());

  // A restart trims again.
  aac->stopBroadcasting();
  aac->prepareForBroadcast(audioConfig(44100, 2));
  aac->startBroadcasting();
  aac->audioFrameWasCaptured(unit, sizeof unit, t1, 44100);
  ASSERT_EQ(samples->samples.size(), 3u);
  EXPECT_TRUE(samples->samples[2]->attachments()->trimDurationAtStart.isValid());
}

TEST(AACComponentTest, EncodesCapturedPCMAndReportsConverterErrors) {
  auto aac = ZORVAACEncoder::make();
  auto bytes = std::make_shared<BytesSink>();
  aac->registerSink(bytes);
  aac->prepareForBroadcast(audioConfig(44100, 1));
  const auto format = audiotest::pcmFormat(44100, 1);
  ASSERT_TRUE(aac->canConvertStreamWithDescription(format));
  aac->startBroadcasting();
  // Twenty-four mono buffers of 1024 frames of a 440 Hz tone. The tone offset k*1024 keeps the
  // phase continuous, and times step by 23219955 ns, about 1024/44100 s.
  for (int k = 0; k < 24; ++k) {
    auto pcm = audiotest::tone(44100, 1, 1024, 440, size_t(k) * 1024);
    zp::AudioBufferList list;
    // The byte size is pcm.size() * 2, two bytes per sample value.
    list.buffers = {{1, uint32_t(pcm.size() * 2), pcm.data()}};
    aac->audioPCMFrameWasCaptured(format, list, zp::MediaTime::make(int64_t(k) * 23219955, 1000000000), 44100);
  }
  // At least 22 units are required rather than 24, which allows the converter to emit fewer units
  // than buffers fed.
  ASSERT_GE(bytes->units.size(), 22u);
  audiotest::AACDecoder decoder(44100, 1);
  const auto decoded = decoder.decodeAll(bytes->units);
  // The first 3*1024 decoded samples are skipped before the frequency is measured; it must land
  // within 3 Hz of 440.
  const std::vector<int16_t> middle(decoded.begin() + 3 * 1024, decoded.end());
  EXPECT_NEAR(audiotest::toneFrequency(middle, 1, 44100), 440, 3);

  // Both encoders fail: the converter's error reaches the status; the state stays.
  zp::AudioConverterFaults::setConvertFailure(false, zp::kAudioConverterErr_UnspecifiedError);
  zp::AudioConverterFaults::setConvertFailure(true, zp::kAudioConverterErr_UnspecifiedError);
  auto pcm = audiotest::tone(44100, 1, 1024, 440);
  zp::AudioBufferList list;
  list.buffers = {{1, uint32_t(pcm.size() * 2), pcm.data()}};
  aac->audioPCMFrameWasCaptured(format, list, zp::MediaTime::make(0, 1000000000), 44100);
  zp::AudioConverterFaults::reset();
  auto status = aac->getStatus();
  EXPECT_TRUE(status->isBroadcasting());
  EXPECT_EQ(status->error(), ZORVErrorUtilities::OSStatusToNSError(zp::kAudioConverterErr_UnspecifiedError));
  // Stopping returns a status with no error, so the recorded error does not survive the stop.
  EXPECT_FALSE(aac->stopBroadcasting()->hasError());

  // A format the converter refuses: its error too.
  aac->prepareForBroadcast(audioConfig(44100, 1));
  auto packetless = format;
  // A bytesPerPacket of 0 is refused. The refusal records the converter's error while the state
  // stays ready.
  packetless.bytesPerPacket = 0;
  EXPECT_FALSE(aac->canConvertStreamWithDescription(packetless));
  EXPECT_TRUE(aac->getStatus()->hasError());
  EXPECT_TRUE(aac->getStatus()->isReady());
}

}  // namespace
}  // namespace zorva
