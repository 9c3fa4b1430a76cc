// The whole audio path on the "test:" microphone: capture engine -> audio device
// -> (a stand-in for the coordinator) -> AAC encoder component -> sink, for AAC
// recorded by the queue and for PCM encoded by the converter. A 440 Hz tone must
// come out as access units in order, 1024 / rate apart on the monotonic clock,
// that the platform decoder turns back into 440 Hz.

#include <gtest/gtest.h>

#include <zorva/platform/AudioSession.h>
#include <zorva/platform/Clock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/capture/audio_test_util.h"
#include "support/Wait.h"
#include "zorva/capture/ZORVAACEncoder.h"
#include "zorva/capture/ZORVAudioDevice.h"

namespace zorva {
namespace {

namespace zp = platform;

// What the coordinator does with captured audio: hands it to the AAC component.
class CoordinatorStandIn : public ZORVAudioSinkInternal,
                           public ZORVAudioSink::AudioFrameWasCaptured,
                           public ZORVAudioSink::AudioPCMFrameWasCaptured,
                           public ZORVAudioSink::CanConvertStreamWithDescription {
 public:
  explicit CoordinatorStandIn(std::shared_ptr<ZORVAACEncoder> aac) : aac_(std::move(aac)) {}
  void startSink(const std::shared_ptr<const ZorvaConfig>&) override {}
  void stopSink() override {}
  bool captureAACOnly() const override { return true; }
  void audioFrameWasCaptured(const void* data, uint32_t size, zp::MediaTime time, double rate) override {
    aac_->audioFrameWasCaptured(data, size, time, rate);
  }
  void audioPCMFrameWasCaptured(const zp::AudioStreamBasicDescription& format, const zp::AudioBufferList& list,
                                zp::MediaTime time, double rate) override {
    aac_->audioPCMFrameWasCaptured(format, list, time, rate);
  }
  bool canConvertStreamWithDescription(const zp::AudioStreamBasicDescription& format) override {
    return aac_->canConvertStreamWithDescription(format);
  }

 private:
  std::shared_ptr<ZORVAACEncoder> aac_;
};

class EncodedSink : public ZORVMediaSink,
                    public ZORVMediaSink::AudioFrameWasEncoded,
                    public ZORVMediaSink::AudioSampleWasEncoded {
 public:
  void audioFrameWasEncoded(const void* data, uint32_t size, zp::MediaTime time, double rate) override {
    const auto* p = static_cast<const uint8_t*>(data);
    std::lock_guard lock(mutex);
    units.push_back(std::vector<uint8_t>(p, p + size));
    times.push_back(time);
    rates.push_back(rate);
    changed.notify_all();
  }
  void audioSampleWasEncoded(const zp::MediaSampleRef& sample) override {
    std::lock_guard lock(mutex);
    if (sample && !format) format = sample->audioFormatDescription();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, zorva::testsupport::kPatience, [&] { return units.size() >= n; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> units;
  std::vector<zp::MediaTime> times;
  std::vector<double> rates;
  zp::AudioFormatDescriptionRef format;
};

class AudioPipelineTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { zp::AudioSession::shared().reset(); }
  void TearDown() override { zp::AudioSession::shared().reset(); }
};

TEST_P(AudioPipelineTest, AToneComesOutAsTimedAccessUnitsOfTheSameTone) {
  const bool pcmCapture = GetParam();
  constexpr double kRate = 44100;
  constexpr size_t kUnits = 50;  // a little more than a second

  auto device = ZORVAudioDevice::make();
  device->setInputDevice("test:hz=440,level=0.5");
  auto aac = ZORVAACEncoder::make();
  auto coordinator = std::make_shared<CoordinatorStandIn>(aac);
  auto sink = std::make_shared<EncodedSink>();
  device->registerSink(coordinator);
  aac->registerSink(sink);

  auto config = std::make_shared<ZORVStreamConfig>();
  config->setAudioEnabled(true);
  config->setAudioSampleRate(uint64_t(kRate));
  config->setAudioChannels(1);
  config->setAudioBitrate(64000);
  ASSERT_TRUE(device->prepareForBroadcast(config)->isReady());
  ASSERT_TRUE(aac->prepareForBroadcast(config)->isReady());
  if (pcmCapture) device->aacEncoder()->setCapturePCMFormat(true);
  ASSERT_TRUE(aac->startBroadcasting()->isBroadcasting());
  const int64_t started = zp::monotonicNanos();
  ASSERT_TRUE(device->startBroadcasting()->isBroadcasting());
  EXPECT_EQ(device->aacEncoder()->capturePCMFormat(), pcmCapture);
  ASSERT_TRUE(sink->waitFor(kUnits));
  // The component first, while capture still delivers (and converts) on its thread.
  aac->stopBroadcasting();
  device->stopBroadcasting();
  const int64_t stopped = zp::monotonicNanos();

  std::lock_guard lock(sink->mutex);
  const size_t n = sink->units.size();
  ASSERT_GE(n, kUnits);
  // On the monotonic clock, within the capture, in order, 1024 / rate apart:
  // 43.07 units a second.
  const double step = 1024 * 1e9 / kRate;
  // PCM: the converter's first conversion gives no unit while it primes.
  for (size_t i = 0; i < n; ++i) {
    const zp::MediaTime t = sink->times[i].convertScale(1000000000);
    EXPECT_EQ(sink->rates[i], kRate);
    EXPECT_GE(t.value, started - int64_t(step)) << i;
    EXPECT_LE(t.value, stopped) << i;
    if (i > 0) {
      EXPECT_NEAR(double((sink->times[i] - sink->times[i - 1]).convertScale(1000000000).value), step, 1.0) << i;
    }
  }
  EXPECT_NEAR(double(n - 1) * 1e9 / double((sink->times[n - 1] - sink->times[0]).convertScale(1000000000).value), 43.07,
              0.01);

  // Decoded with the platform decoder made from the samples' own description.
  ASSERT_NE(sink->format, nullptr);
  const auto asbd = sink->format->streamBasicDescription();
  EXPECT_EQ(asbd.sampleRate, kRate);
  EXPECT_EQ(asbd.channelsPerFrame, 1u);
  audiotest::AACDecoder decoder(asbd);
  const auto decoded = decoder.decodeAll(sink->units);
  ASSERT_EQ(decoded.size(), n * 1024);
  // Each unit after the encoder's priming and settling holds the tone.
  for (size_t i = 3; i < n; ++i) {
    const std::vector<int16_t> block(decoded.begin() + std::ptrdiff_t(i * 1024),
                                     decoded.begin() + std::ptrdiff_t((i + 1) * 1024));
    EXPECT_NEAR(audiotest::toneFrequency(block, 1, kRate), 440, 15) << i;
    EXPECT_NEAR(audiotest::rms(block.data(), block.size()), 0.5 * 32767 / std::sqrt(2.0), 1500) << i;
  }
}

// Application sinks come and go, and mute flips, on another thread while the
// device fans captured audio out on the capture thread.
TEST(AudioDeviceThreads, SinksComeAndGoWhileCaptureDelivers) {
  zp::AudioSession::shared().reset();
  auto device = ZORVAudioDevice::make();
  device->setInputDevice("test:");
  auto aac = ZORVAACEncoder::make();
  auto coordinator = std::make_shared<CoordinatorStandIn>(aac);
  auto sink = std::make_shared<EncodedSink>();
  device->registerSink(coordinator);
  aac->registerSink(sink);
  auto config = std::make_shared<ZORVStreamConfig>();
  config->setAudioEnabled(true);
  config->setAudioSampleRate(48000);
  config->setAudioChannels(2);
  config->setAudioBitrate(128000);
  device->prepareForBroadcast(config);
  aac->prepareForBroadcast(config);
  aac->startBroadcasting();
  ASSERT_TRUE(device->startBroadcasting()->isBroadcasting());

  std::atomic<bool> done{false};
  std::thread churn([&] {
    bool muted = false;
    while (!done.load()) {
      auto passer = std::make_shared<CoordinatorStandIn>(aac);
      device->registerSink(passer);
      device->setMuted(muted = !muted);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      device->unregisterSink(passer);
    }
  });
  ASSERT_TRUE(sink->waitFor(60));
  done.store(true);
  churn.join();
  device->stopBroadcasting();
  aac->stopBroadcasting();
  zp::AudioSession::shared().reset();
}

INSTANTIATE_TEST_SUITE_P(CaptureFormats, AudioPipelineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PCMThroughTheConverter" : "AACFromTheQueue"; });

}  // namespace
}  // namespace zorva
