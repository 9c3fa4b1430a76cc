// The audio device component: sample-rate snapping, sink order, preparation and
// start with their failures, mute across a start, and the PCM negotiation with
// the sinks. Capture runs on the "test:" microphone.

#include <gtest/gtest.h>

#include <zorva/platform/AudioInputQueue.h>
#include <zorva/platform/AudioSession.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ZORVErrorUtilities.h"
#include "lib/capture/audio_test_util.h"
#include "support/Wait.h"
#include "zorva/capture/ZORVAudioDevice.h"
#include "zorva/foundation/ZORVStreamConfig.h"

namespace zorva {
namespace {

namespace zp = platform;

// Records what reaches it, in one log shared by several sinks to show order.
class Log {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
    changed.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, zorva::testsupport::kPatience, [&] { return entries.size() >= n; });
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::move(entries);
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;
};

// Records each delivery's bytes, time and rate and logs "<name> aac|pcm|asked" to a shared Log.
// The answer to the convert question is fixed at construction.
class RecordingSink : public ZORVAudioSink,
                      public ZORVAudioSink::AudioFrameWasCaptured,
                      public ZORVAudioSink::AudioPCMFrameWasCaptured,
                      public ZORVAudioSink::CanConvertStreamWithDescription {
 public:
  RecordingSink(std::string name, Log& log, bool canConvert = true) : name_(std::move(name)), log_(log) {
    canConvert_ = canConvert;
  }
  void audioFrameWasCaptured(const void* data, uint32_t size, zp::MediaTime time, double rate) override {
    {
      std::lock_guard lock(mutex);
      const auto* p = static_cast<const uint8_t*>(data);
      units.push_back(std::vector<uint8_t>(p, p + size));
      times.push_back(time);
      rates.push_back(rate);
    }
    log_.add(name_ + " aac");
  }
  void audioPCMFrameWasCaptured(const zp::AudioStreamBasicDescription& format, const zp::AudioBufferList& list,
                                zp::MediaTime time, double rate) override {
    {
      std::lock_guard lock(mutex);
      pcmFormat = format;
      // Only the first buffer of the list is counted.
      pcmBytes += list.buffers.at(0).dataByteSize;
      times.push_back(time);
      rates.push_back(rate);
    }
    log_.add(name_ + " pcm");
  }
  bool canConvertStreamWithDescription(const zp::AudioStreamBasicDescription& format) override {
    // Keeps the format asked about, so a test can check what was offered.
    asked = format;
    log_.add(name_ + " asked");
    return canConvert_;
  }

  std::mutex mutex;
  std::vector<std::vector<uint8_t>> units;
  std::vector<zp::MediaTime> times;
  std::vector<double> rates;
  zp::AudioStreamBasicDescription pcmFormat;
  zp::AudioStreamBasicDescription asked;
  size_t pcmBytes = 0;

 private:
  std::string name_;
  Log& log_;
  bool canConvert_;
};

// Stands for the broadcast coordinator: the broadcast's own sink.
class CoordinatorSink : public ZORVAudioSinkInternal, public RecordingSink {
 public:
  using RecordingSink::RecordingSink;
  void startSink(const std::shared_ptr<const ZorvaConfig>&) override {}
  void stopSink() override {}
  bool captureAACOnly() const override { return true; }
};

class AudioDeviceTest : public ::testing::Test {
 protected:
  // Every device in these tests records a 440 Hz tone from a fresh session. TearDown restores the
  // previous default device.
  void SetUp() override {
    zp::AudioSession::shared().reset();
    previousDevice_ = zp::AudioInputQueue::defaultDevice();
    zp::AudioInputQueue::setDefaultDevice("test:hz=440");
  }
  void TearDown() override {
    zp::AudioSession::shared().reset();
    zp::AudioInputQueue::setDefaultDevice(previousDevice_);
  }

  static std::shared_ptr<ZORVStreamConfig> audioConfig(uint64_t rate, uint64_t channels = 1, uint64_t bitrate = 64000) {
    auto config = std::make_shared<ZORVStreamConfig>();
    config->setAudioEnabled(true);
    config->setAudioSampleRate(rate);
    config->setAudioChannels(channels);
    config->setAudioBitrate(bitrate);
    return config;
  }

 private:
  std::string previousDevice_;
};

TEST_F(AudioDeviceTest, SessionIsSetUpForRecordingAndAnEngineMade) {
  auto device = ZORVAudioDevice::make();
  auto& session = zp::AudioSession::shared();
  EXPECT_TRUE(device->audioActive());
  EXPECT_TRUE(session.isActive());
  EXPECT_EQ(session.category(), zp::kAudioSessionCategoryPlayAndRecord);
  EXPECT_EQ(session.categoryOptions(), 0x2du);
  EXPECT_EQ(session.preferredSampleRate(), 48000);
  ASSERT_NE(device->aacEncoder(), nullptr);
  EXPECT_TRUE(device->aacEncoder()->capturePCMFormat());
  EXPECT_TRUE(device->getStatus()->isIdle());
  // getStatus hands out the same object each time, not a copy.
  EXPECT_EQ(device->getStatus(), device->getStatus());  // the device's own object

  session.reset();
  // If the session cannot be activated, the device reports inactive and makes no engine.
  session.setFailure(zp::AudioSessionOperation::Activate, zp::AudioSessionError{-50, "no"});
  auto inactive = ZORVAudioDevice::make();
  EXPECT_FALSE(inactive->audioActive());
  EXPECT_EQ(inactive->aacEncoder(), nullptr);
}

TEST_F(AudioDeviceTest, SnapsTheSampleRateToAnAACRate) {
  auto device = ZORVAudioDevice::make();
  struct Case {
    uint64_t configured, snapped;
  };
  // The table shows each rate rounded up to the next rate in the set, with anything above 48000
  // taken down to 48000. Rates already in the set stay as they are.
  for (const Case& c :
       {Case{44100, 44100}, Case{44101, 48000}, Case{96000, 48000}, Case{48001, 48000}, Case{48000, 48000},
        Case{5000, 7350}, Case{7351, 8000}, Case{11025, 11025}, Case{32001, 44100}, Case{22050, 22050}}) {
    device->setConfig(*audioConfig(c.configured));
    EXPECT_EQ(device->config()->audioSampleRate(), c.snapped) << c.configured;
  }
  // 0 takes the session's current rate, snapped.
  auto& session = zp::AudioSession::shared();
  // The session is made inactive while its rates are changed. A hardware rate of 22000 then snaps
  // up to 22050.
  session.setActive(false);
  session.setPreferredSampleRate(0);
  session.setHardwareSampleRate(22000);
  session.setActive(true);
  device->setConfig(*audioConfig(0));
  EXPECT_EQ(device->config()->audioSampleRate(), 22050u);
  // The device's copy is its own.
  auto config = audioConfig(44101);
  // The device keeps its own snapped copy; the caller's config keeps 44101.
  device->prepareForBroadcast(config);
  EXPECT_EQ(config->audioSampleRate(), 44101u);
  EXPECT_EQ(device->config()->audioSampleRate(), 48000u);
}

TEST_F(AudioDeviceTest, ApplicationSinksComeBeforeTheCoordinator) {
  Log log;
  auto device = ZORVAudioDevice::make();
  auto coordinator = std::make_shared<CoordinatorSink>("coordinator", log);
  auto first = std::make_shared<RecordingSink>("first", log);
  auto second = std::make_shared<RecordingSink>("second", log);
  device->registerSink(coordinator);
  device->registerSink(first);
  device->registerSink(second);
  // The second registration of first changes nothing. The log shows it delivered once and still
  // after second.
  device->registerSink(first);  // once only
  const uint8_t unit[4] = {1, 2, 3, 4};
  // Delivered straight to the device's delegate method. 5000 ns becomes a MediaTime of 5000 on a
  // 1e9 timescale.
  device->completedFrameData(*device->aacEncoder(), unit, sizeof unit, 1, 5000, 44100);
  // Application sinks run newest first, and the coordinator runs after them.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"second aac", "first aac", "coordinator aac"}));
  EXPECT_EQ(first->times.at(0), zp::MediaTime::make(5000, 1000000000));

  device->unregisterSink(second);
  auto late = std::make_shared<CoordinatorSink>("late coordinator", log);
  // A later coordinator runs after the earlier one, still behind every application sink.
  device->registerSink(late);
  device->completedFrameData(*device->aacEncoder(), unit, sizeof unit, 1, 6000, 44100);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"first aac", "coordinator aac", "late coordinator aac"}));
}

TEST_F(AudioDeviceTest, PreparesStartsAndStopsCapture) {
  Log log;
  auto device = ZORVAudioDevice::make();
  auto sink = std::make_shared<RecordingSink>("sink", log);
  device->registerSink(sink);

  // Not prepared: nothing starts.
  EXPECT_TRUE(device->startBroadcasting()->isIdle());
  EXPECT_FALSE(device->encoding());

  auto status = device->prepareForBroadcast(audioConfig(44101));
  EXPECT_TRUE(status->isReady());
  // Preparing switches the engine to AAC capture.
  EXPECT_FALSE(device->aacEncoder()->capturePCMFormat());
  status = device->startBroadcasting();
  EXPECT_TRUE(status->isBroadcasting());
  EXPECT_FALSE(status->hasError());
  EXPECT_TRUE(device->encoding());
  ASSERT_TRUE(log.waitFor(5));
  {
    std::lock_guard lock(sink->mutex);
    // The rate announced is the one the engine records at: the snapped one.
    EXPECT_EQ(sink->rates.at(0), 48000);
  }
  EXPECT_TRUE(device->stopBroadcasting()->isIdle());
  EXPECT_FALSE(device->encoding());
  EXPECT_FALSE(device->aacEncoder()->isRunning());

  // A preparation while capture runs stops that capture first.
  device->prepareForBroadcast(audioConfig(44100));
  device->startBroadcasting();
  auto running = device->aacEncoder();
  ASSERT_TRUE(running->isRunning());
  // Re-preparing stops the running engine and replaces it, and leaves the device not encoding
  // until the next start.
  device->prepareForBroadcast(audioConfig(22050));
  EXPECT_FALSE(running->isRunning());
  EXPECT_NE(device->aacEncoder(), running);
  EXPECT_FALSE(device->encoding());
}

TEST_F(AudioDeviceTest, FailuresLeaveTheDeviceIdleWithTheError) {
  auto device = ZORVAudioDevice::make();
  auto& session = zp::AudioSession::shared();

  // The session cannot be activated: idle with its error, and no start.
  session.setActive(false);
  session.setFailure(zp::AudioSessionOperation::Activate, zp::AudioSessionError{0x21707269, "busy"});
  auto status = device->prepareForBroadcast(audioConfig(44100));
  EXPECT_TRUE(status->isIdle());
  // The session's failure becomes the status error in the OSStatus domain, with its code and
  // message.
  EXPECT_EQ(status->error(), (Error{ZORVOSStatusErrorDomain, 0x21707269, "busy"}));
  status = device->startBroadcasting();
  EXPECT_TRUE(status->isIdle());
  EXPECT_FALSE(device->aacEncoder()->isRunning());
  session.setFailure(zp::AudioSessionOperation::Activate, std::nullopt);

  // The engine cannot start: idle with the platform status.
  device->setInputDevice("nope:");
  // Preparation succeeds; the bad device only shows at the start.
  EXPECT_TRUE(device->prepareForBroadcast(audioConfig(44100))->isReady());
  status = device->startBroadcasting();
  EXPECT_TRUE(status->isIdle());
  EXPECT_EQ(status->error(), ZORVErrorUtilities::OSStatusToNSError(zp::kAudioQueueErr_InvalidDevice));
  // A new preparation clears it.
  device->setInputDevice("");
  status = device->prepareForBroadcast(audioConfig(44100));
  EXPECT_TRUE(status->isReady());
  EXPECT_FALSE(status->hasError());
}

TEST_F(AudioDeviceTest, MuteSetBeforeTheStartSilencesFromTheFirstUnit) {
  Log log;
  auto device = ZORVAudioDevice::make();
  auto sink = std::make_shared<RecordingSink>("sink", log);
  device->registerSink(sink);
  // A pause set before any capture mutes the engine created at the start.
  device->setPaused(true);
  EXPECT_TRUE(device->muted());
  device->prepareForBroadcast(audioConfig(44100));
  device->startBroadcasting();
  EXPECT_TRUE(device->aacEncoder()->isMuted());
  ASSERT_TRUE(log.waitFor(8));
  device->stopBroadcasting();
  std::lock_guard lock(sink->mutex);
  audiotest::AACDecoder decoder(44100, 1);
  const auto decoded = decoder.decodeAll(sink->units);
  ASSERT_FALSE(decoded.empty());
  // Decoded AAC from a muted start stays near silent from the first unit on.
  EXPECT_LT(audiotest::rms(decoded.data(), decoded.size()), 2.0);
}

TEST_F(AudioDeviceTest, PCMCaptureIsKeptOnlyWhenEverySinkCanConvertIt) {
  for (bool allCan : {true, false}) {
    SCOPED_TRACE(allCan);
    Log log;
    auto device = ZORVAudioDevice::make();
    auto coordinator = std::make_shared<CoordinatorSink>("coordinator", log);
    auto refusing = std::make_shared<RecordingSink>("app", log, allCan);
    device->registerSink(coordinator);
    device->registerSink(refusing);
    device->prepareForBroadcast(audioConfig(44100, 2));
    // Turned back on after the preparation, which had switched it to AAC.
    device->aacEncoder()->setCapturePCMFormat(true);
    EXPECT_TRUE(device->startBroadcasting()->isBroadcasting());
    // Four entries when every sink accepts: two asks, then two PCM deliveries. Three when one
    // refuses.
    ASSERT_TRUE(log.waitFor(allCan ? 4 : 3));
    device->stopBroadcasting();
    const auto entries = log.take();
    if (allCan) {
      // Both asked in order, then PCM to both.
      EXPECT_EQ(entries.at(0), "app asked");
      EXPECT_EQ(entries.at(1), "coordinator asked");
      EXPECT_EQ(entries.at(2), "app pcm");
      EXPECT_EQ(entries.at(3), "coordinator pcm");
      EXPECT_EQ(refusing->asked.bytesPerFrame, 4u);
      std::lock_guard lock(coordinator->mutex);
      EXPECT_EQ(coordinator->pcmFormat.channelsPerFrame, 2u);
      // Stereo int16 is 4 bytes a frame, so whole 1024-frame buffers add up in multiples of 4096
      // bytes.
      EXPECT_EQ(coordinator->pcmBytes % 4096, 0u);
    } else {
      // The first refusal ends the asking; capture switches to AAC.
      EXPECT_EQ(entries.at(0), "app asked");
      EXPECT_EQ(entries.at(1), "app aac");
      EXPECT_FALSE(device->aacEncoder()->capturePCMFormat());
    }
  }
}

}  // namespace
}  // namespace zorva
