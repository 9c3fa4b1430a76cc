// The microphone capture engine on the "test:" microphone: PCM and AAC buffers
// with their times, mute, the level reports, failed starts and restarts, a stop
// from inside a delivery, the buffer sizes and the format query that needs no
// sound device.

#include <gtest/gtest.h>

#include <zorva/platform/AudioInputQueue.h>
#include <zorva/platform/AudioSession.h>
#include <zorva/platform/Queue.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ZCTLogger.h"
#include "lib/capture/audio_test_util.h"
#include "playback/AudioUnitPlayer.h"
#include "playback/ZORVAudioDataPrerollBuffer.h"
#include "support/Wait.h"
#include "zorva/capture/AACEncoder.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZORVMediaConfig.h"

namespace zorva {
namespace {

namespace zp = platform;

class EngineRecorder : public AACEncoderDelegate {
 public:
  struct Buffer {
    std::vector<uint8_t> bytes;
    uint32_t packets;
    uint64_t nanos;
    double rate;
    bool pcm;
    zp::AudioStreamBasicDescription format;
  };

  void completedFrameData(AACEncoder&, const void* data, uint32_t size, uint32_t packets, uint64_t nanos,
                          double rate) override {
    add({bytesOf(data, size), packets, nanos, rate, false, {}});
  }
  void completedPCMFrameData(AACEncoder&, const zp::AudioStreamBasicDescription& format, const void* data,
                             uint32_t size, uint32_t packets, uint64_t nanos, double rate) override {
    add({bytesOf(data, size), packets, nanos, rate, true, format});
  }
  void level(AACEncoder&, float value) override {
    std::lock_guard lock(mutex);
    levels.push_back(value);
    changed.notify_all();
  }

  // A generous guard, not a measurement.
  bool waitFor(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, zorva::testsupport::kPatience, [&] { return buffers.size() >= n; });
  }
  bool waitForLevel(std::function<bool(float)> pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, zorva::testsupport::kPatience, [&] {
      for (float l : levels) {
        if (pred(l)) return true;
      }
      return false;
    });
  }
  std::vector<Buffer> take() {
    std::lock_guard lock(mutex);
    return std::move(buffers);
  }

  std::function<void()> onBuffer;  // called on the capture thread, outside the lock
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Buffer> buffers;
  std::vector<float> levels;

 private:
  static std::vector<uint8_t> bytesOf(const void* data, uint32_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(p, p + size);
  }
  void add(Buffer b) {
    {
      std::lock_guard lock(mutex);
      buffers.push_back(std::move(b));
      changed.notify_all();
    }
    if (onBuffer) onBuffer();
  }
};

std::vector<int16_t> samplesOf(const std::vector<EngineRecorder::Buffer>& buffers, size_t from, size_t to) {
  std::vector<int16_t> s;
  for (size_t i = from; i < to && i < buffers.size(); ++i) {
    const auto* p = reinterpret_cast<const int16_t*>(buffers[i].bytes.data());
    s.insert(s.end(), p, p + buffers[i].bytes.size() / 2);
  }
  return s;
}

// Table-driven byte sizes from computeRecordBufferSize(format, maxPacket, seconds). Each case
// gives the format, the largest packet size, the requested seconds and the expected byte count.
TEST(AACEncoderTest, RecordBufferSizes) {
  zp::AudioStreamBasicDescription aac;
  aac.sampleRate = 44100;
  aac.formatID = zp::kAudioFormatMPEG4AAC;
  aac.framesPerPacket = 1024;
  aac.channelsPerFrame = 1;
  struct Case {
    zp::AudioStreamBasicDescription format;
    int maxPacket;
    float seconds;
    int bytes;
  };
  auto unknownFramesPerPacket = aac;
  unknownFramesPerPacket.framesPerPacket = 0;
  // Worked numbers for these cases. AAC at 0.5 s is 22050 frames; 22050 / 1024 = 21.5, so 21 whole
  // packets of 768 bytes. With framesPerPacket 0, 0.01 s × 44100 = 441 frames, each counted as a
  // 10-byte packet, giving 4410. 48 kHz mono PCM at 0.5 s is 24000 frames × 2 bytes = 48000.
  // Stereo at -1 falls back to 0.03 s: 1323 frames × 4 bytes.
  for (const Case& c :
       {Case{aac, 768, 0, 768},                         // 0.03 s: one packet
        Case{aac, 768, 0.5f, 21 * 768},                 // 22050 frames: 21 whole packets
        Case{aac, 768, std::nanf(""), 768},             // not a number: 0.03 s
        Case{unknownFramesPerPacket, 10, 0.01f, 4410},  // frames taken as packets
        Case{audiotest::pcmFormat(48000, 1), 0, 0.5f, 48000}, Case{audiotest::pcmFormat(44100, 2), 0, -1, 1323 * 4}}) {
    // The message names the format ID and the seconds, so a failing row can be told apart.
    EXPECT_EQ(AACEncoder::computeRecordBufferSize(c.format, c.maxPacket, c.seconds), c.bytes)
        << c.format.formatID << " " << c.seconds;
  }
}

// The default device is pointed at a name the test does not expect to open. The PCM output config
// must therefore come from the config and the session alone.
TEST(AACEncoderTest, PCMOutputConfigNeedsNoSoundDevice) {
  const std::string previous = zp::AudioInputQueue::defaultDevice();
  zp::AudioInputQueue::setDefaultDevice("alsa:zorva-no-such-pcm");
  zp::AudioSession::shared().reset();
  // A known hardware rate, so the zero-rate case below has a definite answer.
  zp::AudioSession::shared().setHardwareSampleRate(32000);

  ZORVMediaConfig config;
  config.setAudioChannels(2);
  config.setAudioSampleRate(44100);
  config.setVideoWidth(1280);
  // The result is a separate config. The later checks show the video fields are carried over and
  // the source config keeps its own rate.
  auto out = AACEncoder::generatePCMOutputConfig(config);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->audioSampleRate(), 44100u);
  EXPECT_EQ(out->audioChannels(), 2u);
  EXPECT_EQ(out->videoWidth(), 1280u);
  EXPECT_EQ(config.audioSampleRate(), 44100u);

  config.setAudioSampleRate(0);  // the session's rate
  out = AACEncoder::generatePCMOutputConfig(config);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->audioSampleRate(), 32000u);

  // Zero channels give no config at all.
  config.setAudioChannels(0);
  EXPECT_EQ(AACEncoder::generatePCMOutputConfig(config), nullptr);

  // The session and default device are shared by every test, so they are put back.
  zp::AudioSession::shared().reset();
  zp::AudioInputQueue::setDefaultDevice(previous);
}

TEST(AACEncoderTest, CapturesPCMWithTimesAndMutesToZeros) {
  auto recorder = std::make_shared<EngineRecorder>();
  auto engine = AACEncoder::make();
  // A fresh engine captures PCM until told otherwise.
  EXPECT_TRUE(engine->capturePCMFormat());
  engine->setInputDevice("test:hz=500,level=0.5");
  engine->setDelegate(recorder);
  ASSERT_EQ(engine->startWithBitrate(64000, 44100, 2), zp::kAudioNoErr);
  EXPECT_TRUE(engine->isRunning());
  // Stereo: two bytes for every channel of a frame.
  const auto format = engine->audioQueueRecordFormat();
  EXPECT_EQ(format.bytesPerFrame, 4u);
  EXPECT_EQ(format.bytesPerPacket, 4u);
  // Six deliveries of tone before muting.
  ASSERT_TRUE(recorder->waitFor(6));
  engine->mute(true);
  // The count is read under the recorder's lock just after the mute. The buffer being filled at
  // that moment may hold both tone and zeros. So the checks below stop one buffer before switchAt
  // and start one after it.
  size_t switchAt = 0;
  {
    std::lock_guard lock(recorder->mutex);
    switchAt = recorder->buffers.size();
  }
  ASSERT_TRUE(recorder->waitFor(switchAt + 6));
  engine->stop();
  EXPECT_FALSE(engine->isRunning());
  const auto buffers = recorder->take();
  // One PCM buffer is 1024 frames. At 44100 Hz that is 1024 × 1e9 / 44100 ≈ 23,219,954.6 ns. Times
  // must step by this within 2 ns, so they follow the frame count rather than the wall clock.
  const double step = 1024 * 1e9 / 44100;
  for (size_t i = 0; i < buffers.size(); ++i) {
    const auto& b = buffers[i];
    ASSERT_TRUE(b.pcm);
    EXPECT_EQ(b.packets, 1024u);
    EXPECT_EQ(b.bytes.size(), 1024u * 4);
    EXPECT_EQ(b.rate, 44100);
    EXPECT_EQ(b.format, format);
    if (i > 0) EXPECT_NEAR(double(b.nanos - buffers[i - 1].nanos), step, 2.0) << i;
  }
  // Interleaved stereo, hence the channel count of 2 given to toneFrequency.
  const auto tone = samplesOf(buffers, 0, switchAt - 1);
  EXPECT_NEAR(audiotest::toneFrequency(tone, 2, 44100), 500, 5);
  const auto silent = samplesOf(buffers, switchAt + 1, buffers.size());
  ASSERT_FALSE(silent.empty());
  EXPECT_EQ(audiotest::rms(silent.data(), silent.size()), 0);
  // After stop there is no queue left to count packets from.
  EXPECT_EQ(engine->packetCount(), 0u);  // stopped: nothing installed
}

TEST(AACEncoderTest, CapturesAACOneAccessUnitPerCallAndMutesToSilence) {
  auto recorder = std::make_shared<EngineRecorder>();
  auto engine = AACEncoder::make();
  engine->setCapturePCMFormat(false);
  engine->setInputDevice("test:hz=440,level=0.5");
  engine->setDelegate(recorder);
  ASSERT_EQ(engine->startWithBitrate(64000, 44100, 1), zp::kAudioNoErr);
  // With PCM capture off, the queue records in AAC.
  EXPECT_EQ(engine->audioQueueRecordFormat().formatID, zp::kAudioFormatMPEG4AAC);
  ASSERT_TRUE(recorder->waitFor(20));
  // The engine's packet count includes at least every unit the delegate has seen.
  EXPECT_GE(engine->packetCount(), 20u);
  engine->mute(true);
  // A unique_lock is used so it can be released before waitFor. waitFor takes the same
  // non-recursive mutex itself, and would deadlock otherwise.
  std::unique_lock lock(recorder->mutex);
  const size_t switchAt = recorder->buffers.size();
  lock.unlock();
  ASSERT_TRUE(recorder->waitFor(switchAt + 12));
  engine->stop();
  const auto units = recorder->take();

  // Each AAC unit also stands for 1024 frames, so its times step like the PCM buffers'.
  const double step = 1024 * 1e9 / 44100;
  std::vector<std::vector<uint8_t>> bytes;
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_FALSE(units[i].pcm);
    EXPECT_EQ(units[i].packets, 1u);
    EXPECT_EQ(units[i].rate, 44100);
    EXPECT_GT(units[i].bytes.size(), 0u);
    if (i > 0) EXPECT_NEAR(double(units[i].nanos - units[i - 1].nanos), step, 2.0) << i;
    bytes.push_back(units[i].bytes);
  }
  // Each unit must decode to exactly 1024 mono samples; the size check proves no unit was lost or
  // merged.
  audiotest::AACDecoder decoder(44100, 1);
  const auto decoded = decoder.decodeAll(bytes);
  ASSERT_EQ(decoded.size(), units.size() * 1024);
  // The first three units' output is left out as decoder start-up. The tone runs up to the unit
  // before the mute snapshot.
  const std::vector<int16_t> tone(decoded.begin() + 3 * 1024, decoded.begin() + std::ptrdiff_t(switchAt - 1) * 1024);
  EXPECT_NEAR(audiotest::toneFrequency(tone, 1, 44100), 440, 3);
  // After the overlap of the last recorded unit, silence.
  const std::vector<int16_t> muted(decoded.begin() + std::ptrdiff_t(switchAt + 2) * 1024, decoded.end());
  ASSERT_FALSE(muted.empty());
  // AAC is lossy, so muted input is checked as a near-silent RMS on the int16 scale rather than
  // exact zeros.
  EXPECT_LT(audiotest::rms(muted.data(), muted.size()), 2.0);
}

TEST(AACEncoderTest, FailedStartsLeaveNothingAndRestartsReplaceTheQueue) {
  auto recorder = std::make_shared<EngineRecorder>();
  auto engine = AACEncoder::make();
  engine->setDelegate(recorder);
  engine->setInputDevice("nope:");
  // An unknown device scheme fails the start with the queue's invalid-device status and leaves
  // nothing running.
  EXPECT_EQ(engine->startWithBitrate(64000, 44100, 1), zp::kAudioQueueErr_InvalidDevice);
  EXPECT_FALSE(engine->isRunning());
  engine->setInputDevice("test:");
  engine->setCapturePCMFormat(false);
  // 44000 Hz is refused for AAC capture. The PCM starts below accept 22050 and 48000.
  EXPECT_EQ(engine->startWithBitrate(64000, 44000, 1), zp::kAudioFormatUnsupportedDataFormatError);
  EXPECT_FALSE(engine->isRunning());

  // A start while running replaces the queue; the new one counts from zero.
  engine->setCapturePCMFormat(true);
  ASSERT_EQ(engine->startWithBitrate(64000, 22050, 1), zp::kAudioNoErr);
  ASSERT_TRUE(recorder->waitFor(3));
  // The second start returns while the first queue has been delivering at 22050 Hz.
  ASSERT_EQ(engine->startWithBitrate(64000, 48000, 1), zp::kAudioNoErr);
  // This take drops whatever the old queue delivered. front() being 48000 then shows nothing from
  // it arrives once the restart has returned.
  recorder->take();
  ASSERT_TRUE(recorder->waitFor(3));
  const auto after = recorder->take();
  EXPECT_EQ(after.front().rate, 48000);
  EXPECT_EQ(engine->audioQueueRecordFormat().sampleRate, 48000);
  engine->stop();
  engine->stop();  // twice: nothing
}

// A delegate that stops the engine or lets go of the last reference to it from
// inside a delivery gets no delivery after that one, in PCM and in AAC. The
// first delivery waits until the test has dropped its own reference, so that
// the delegate's is the last; once the engine is gone no buffer can reach the
// delegate any more, which is when the count is taken.
TEST(AACEncoderTest, ADelegateMayStopOrReleaseTheEngineDuringADelivery) {
  for (bool pcm : {true, false}) {
    for (bool release : {false, true}) {
      SCOPED_TRACE(testing::Message() << (pcm ? "PCM" : "AAC") << (release ? ", release" : ", stop"));
      auto recorder = std::make_shared<EngineRecorder>();
      auto engine = AACEncoder::make();
      engine->setInputDevice("test:");
      engine->setCapturePCMFormat(pcm);
      engine->setDelegate(recorder);
      // Observes the engine without owning it, to see when it is destroyed.
      const std::weak_ptr<AACEncoder> gone = engine;
      std::promise<void> dropped;
      std::shared_future<void> testDropped = dropped.get_future().share();
      std::shared_ptr<AACEncoder> held = engine;  // the capture thread's alone once started
      // held is captured by reference; after it is reset, every later delivery returns at once.
      // Even a later delivery would still be recorded by add before this runs. So a count of one
      // proves no second delivery reached the delegate.
      recorder->onBuffer = [&held, release, testDropped] {
        if (!held) return;
        testDropped.wait();
        if (!release) held->stop();
        held.reset();
      };
      ASSERT_EQ(engine->startWithBitrate(64000, 44100, 1), zp::kAudioNoErr);
      // The test's own reference goes first, then the waiting delivery is released. The reset
      // inside the callback then drops the last reference from within the engine's own delivery.
      engine.reset();
      dropped.set_value();
      ASSERT_TRUE(zorva::testsupport::waitUntil([&] { return gone.expired(); }, zorva::testsupport::kPatience));
      // Exactly the one delivery that stopped or released the engine.
      EXPECT_EQ(recorder->take().size(), 1u);
    }
  }
}

TEST(AACEncoderTest, ReportsChangedLevelsOnly) {
  auto recorder = std::make_shared<EngineRecorder>();
  auto engine = AACEncoder::make();
  // Before any capture the level reads -1.
  EXPECT_EQ(engine->audioLevel(), -1.0f);
  engine->setInputDevice("test:level=0.5");
  engine->setDelegate(recorder);
  ASSERT_EQ(engine->startWithBitrate(64000, 44100, 1), zp::kAudioNoErr);
  // A sine of peak 0.5 has an RMS level of 0.354.
  EXPECT_TRUE(recorder->waitForLevel([](float l) { return std::abs(l - 0.354f) < 0.01f; }));
  engine->stop();
  // Draining the main queue first lets anything the capture posted there run before the list is
  // cleared. The cleared list then only sees the two calls below.
  zp::mainQueue()->drain();
  {
    std::lock_guard lock(recorder->mutex);
    recorder->levels.clear();
  }
  // No meter any more: 0, reported once.
  engine->getLevels();
  engine->getLevels();
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->levels, std::vector<float>{0.0f});
  EXPECT_EQ(engine->audioLevel(), 0.0f);
}

TEST(AACEncoderTest, LevelMeterHasOneEntryPerChannel) {
  AACLevelUtils::LevelMeter meter;
  AACLevelUtils::setupLevelMeter(meter, 3);
  ASSERT_EQ(meter.size(), 3u);
  for (const auto& channel : meter) {
    EXPECT_EQ(channel.averagePower, 0.0f);
    EXPECT_EQ(channel.peakPower, 0.0f);
  }
  meter[1].averagePower = 0.5f;
  // Setting up again resizes to the new channel count and zeroes every entry.
  AACLevelUtils::setupLevelMeter(meter, 2);  // a new capture starts from zero
  ASSERT_EQ(meter.size(), 2u);
  EXPECT_EQ(meter[1].averagePower, 0.0f);
  AACLevelUtils::teardownLevelMeter(meter);
  EXPECT_TRUE(meter.empty());
  // Teardown releases the storage as well as the entries.
  EXPECT_EQ(meter.capacity(), 0u);
}

TEST(AACEncoderTest, CHelpersReadTheQueueAndTheSession) {
  zp::AudioSession::shared().reset();
  zp::AudioSession::shared().setHardwareSampleRate(22050);
  zp::AudioSession::shared().setInputNumberOfChannels(2);
  EXPECT_EQ(GetAudioSampleRate(), 22050.0);
  EXPECT_EQ(GetAudioChannelCount(), 2);
  zp::AudioSession::shared().reset();
  // With the session reset, the C helpers agree with the engine's static queries.
  EXPECT_EQ(GetAudioSampleRate(), AACEncoder::getSampleRate());
  EXPECT_EQ(GetAudioChannelCount(), AACEncoder::getChannelCount());

  auto engine = AACEncoder::make();
  engine->setInputDevice("test:");
  // Without a queue the volume reads 0, and the 0.5 below is not kept.
  EXPECT_EQ(GetAudioVolume(*engine), 0.0f);  // no queue yet
  SetAudioVolume(*engine, 0.5f);             // nothing to set
  ASSERT_EQ(engine->startWithBitrate(64000, 44100, 1), zp::kAudioNoErr);
  // Reading 1.0 here rather than 0.5 confirms the earlier set was dropped.
  EXPECT_EQ(GetAudioVolume(*engine), 1.0f);  // a new queue's gain
  SetAudioVolume(*engine, 0.25f);
  EXPECT_EQ(GetAudioVolume(*engine), 0.25f);
  EXPECT_EQ(engine->volume(), 0.25);
  SetAudioVolume(*engine, 2.0f);  // outside 0..1: refused by the queue
  EXPECT_EQ(GetAudioVolume(*engine), 0.25f);
  engine->stop();
  // Stopping removes the queue, so the volume reads 0 again.
  EXPECT_EQ(GetAudioVolume(*engine), 0.0f);
}

// The optional preroll buffer gets every PCM buffer the delegate gets (zeros
// while muted), with time zero; an AAC capture appends nothing.
TEST(AACEncoderTest, PrerollBufferGetsThePCMBuffers) {
  auto recorder = std::make_shared<EngineRecorder>();
  auto preroll = std::make_shared<ZORVAudioDataPrerollBuffer>();
  auto engine = AACEncoder::make();
  engine->setInputDevice("test:hz=500,level=0.5");
  engine->setDelegate(recorder);
  EXPECT_EQ(engine->prerollBuffer(), nullptr);
  engine->setPrerollBuffer(preroll);
  EXPECT_EQ(engine->prerollBuffer(), preroll);
  // Muting before the start makes every delivered PCM buffer zeros, including the first.
  engine->mute(true);
  ASSERT_EQ(engine->startWithBitrate(64000, 44100, 1), zp::kAudioNoErr);
  ASSERT_TRUE(recorder->waitFor(4));
  engine->stop();
  const auto delivered = recorder->take();
  // One preroll entry per delivered buffer, each stamped with time zero.
  ASSERT_EQ(preroll->sampleCount(), delivered.size());
  for (size_t i = 0; i < delivered.size(); ++i) {
    EXPECT_EQ(preroll->sampleTimeAtIndex(i), zp::MediaTime::zero()) << i;
  }
  std::vector<std::vector<uint8_t>> popped;
  // Collects each popped buffer in pop order, for comparison with the delivered buffers.
  class Taker : public ZORVAudioDataPrerollBufferDelegate {
   public:
    explicit Taker(std::vector<std::vector<uint8_t>>& out) : out_(out) {}
    void prerollBuffer(ZORVAudioDataPrerollBuffer&, const uint8_t* data, uint32_t length, zp::MediaTime) override {
      out_.emplace_back(data, data + length);
    }

   private:
    std::vector<std::vector<uint8_t>>& out_;
  };
  auto taker = std::make_shared<Taker>(popped);
  preroll->setDelegate(taker);
  while (preroll->sampleCount() > 0) preroll->popBuffer();
  ASSERT_EQ(popped.size(), delivered.size());
  for (size_t i = 0; i < delivered.size(); ++i) {
    EXPECT_EQ(popped[i], delivered[i].bytes) << i;
    EXPECT_EQ(popped[i], std::vector<uint8_t>(delivered[i].bytes.size(), 0)) << i;  // muted: zeros
  }

  // The reset empties the preroll, so the AAC run below can be shown to add nothing.
  preroll->reset();
  engine->setCapturePCMFormat(false);
  ASSERT_EQ(engine->startWithBitrate(64000, 44100, 1), zp::kAudioNoErr);
  ASSERT_TRUE(recorder->waitFor(3));
  engine->stop();
  EXPECT_EQ(preroll->sampleCount(), 0u);
}

// The optional audio-unit player is started after a stop that ended a capture,
// and only then.
TEST(AACEncoderTest, AuPlayerStartsAfterACaptureStops) {
  // Statics, so the capture-less sink and counter lambdas can reach them across threads.
  static std::mutex linesMutex;
  static std::vector<std::string> lines;
  // Counts logged lines carrying the player's start message.
  const auto started = [] {
    std::lock_guard lock(linesMutex);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("AudioUnitPlayer start w/o aac encoder") != std::string::npos;
    });
  };
  ZCTLogger::setConsoleSink([](const char* text) {
    std::lock_guard lock(linesMutex);
    lines.emplace_back(text);
  });
  // Verbose, so the start message is actually logged.
  ZORVLogger::setLogLevel(ZORVLogLevelVerbose);

  auto player = std::make_shared<AudioUnitPlayer>();
  auto engine = AACEncoder::make();
  engine->setInputDevice("test:");
  engine->setAuPlayer(player);
  EXPECT_EQ(engine->auPlayer(), player);
  // A stop with no capture behind it does not start the player.
  engine->stop();  // nothing captured: nothing to start
  EXPECT_EQ(started(), 0);
  ASSERT_EQ(engine->startWithBitrate(64000, 44100, 1), zp::kAudioNoErr);
  // Starting capture does not start the player either.
  EXPECT_EQ(started(), 0);
  engine->stop();
  EXPECT_EQ(started(), 1);

  ZORVLogger::setLogLevel(ZORVLogLevelError);  // the default
  ZCTLogger::setConsoleSink(nullptr);
}

}  // namespace
}  // namespace zorva
