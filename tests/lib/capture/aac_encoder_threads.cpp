// Capture engines across threads: two engines running at once, each with its
// own queue and tone, mute and level reads racing the capture thread, and both
// disposed cleanly.

#include <gtest/gtest.h>

#include <zorva/platform/Queue.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/capture/audio_test_util.h"
#include "support/Wait.h"
#include "zorva/capture/AACEncoder.h"

namespace zorva {
namespace {

namespace zp = platform;

// Accumulates PCM samples and counts AAC units under one mutex. Level reports are only counted,
// atomically, without the lock.
class ToneRecorder : public AACEncoderDelegate {
 public:
  void completedFrameData(AACEncoder&, const void*, uint32_t, uint32_t, uint64_t, double) override {
    std::lock_guard lock(mutex);
    ++aacUnits;
    changed.notify_all();
  }
  void completedPCMFrameData(AACEncoder&, const zp::AudioStreamBasicDescription& format, const void* data,
                             uint32_t size, uint32_t, uint64_t, double) override {
    const auto* p = static_cast<const int16_t*>(data);
    std::lock_guard lock(mutex);
    // size / 2 int16 samples per delivery; stereo stays interleaved.
    samples.insert(samples.end(), p, p + size / 2);
    channels = format.channelsPerFrame;
    changed.notify_all();
  }
  // Counted outside the mutex, hence the atomic.
  void level(AACEncoder&, float) override { levels.fetch_add(1); }

  bool waitForSamples(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, zorva::testsupport::kPatience, [&] { return samples.size() >= n; });
  }
  bool waitForUnits(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, zorva::testsupport::kPatience, [&] { return aacUnits >= n; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int16_t> samples;
  uint32_t channels = 1;
  int aacUnits = 0;
  std::atomic<int> levels{0};
};

// One engine captures 440 Hz PCM mono at 44100 Hz; the other captures 880 Hz AAC stereo at 48000
// Hz. They are started from different threads.
TEST(AACEncoderThreads, TwoEnginesCaptureAtOnceAndStopCleanly) {
  auto first = std::make_shared<ToneRecorder>();
  auto second = std::make_shared<ToneRecorder>();
  auto a = AACEncoder::make();
  auto b = AACEncoder::make();
  a->setInputDevice("test:hz=440");
  b->setInputDevice("test:hz=880");
  a->setDelegate(first);
  b->setDelegate(second);
  b->setCapturePCMFormat(false);

  // In a helper thread a failed ASSERT only returns from the lambda, so the join below still runs.
  std::thread starter([&] { ASSERT_EQ(b->startWithBitrate(64000, 48000, 2), zp::kAudioNoErr); });
  ASSERT_EQ(a->startWithBitrate(64000, 44100, 1), zp::kAudioNoErr);
  starter.join();

  // Mute flips, volume and level reads race the capture threads.
  std::atomic<bool> done{false};
  // Roughly every millisecond, flips b's mute and touches a's volume and levels while both capture
  // threads deliver.
  std::thread poker([&] {
    bool m = false;
    while (!done.load()) {
      b->mute(m = !m);
      a->setVolume(1.0);
      a->getLevels();
      (void)b->packetCount();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Sixteen 1024-sample buffers from a and sixteen AAC units from b.
  ASSERT_TRUE(first->waitForSamples(16 * 1024));
  ASSERT_TRUE(second->waitForUnits(16));
  done.store(true);
  poker.join();

  // Both stopped at once from two threads, then disposed.
  std::thread stopper([&] { b->stop(); });
  a->stop();
  stopper.join();
  zp::mainQueue()->drain();
  {
    std::lock_guard lock(first->mutex);
    // a's samples still show 440 Hz with b's 880 Hz tone running, so the engines' captures stay
    // separate.
    EXPECT_NEAR(audiotest::toneFrequency(first->samples, 1, 44100), 440, 4);
  }
  a.reset();
  b.reset();
}

TEST(AACEncoderThreads, StartAndStopRaceTheCaptureThread) {
  auto recorder = std::make_shared<ToneRecorder>();
  auto engine = AACEncoder::make();
  engine->setInputDevice("test:");
  engine->setDelegate(recorder);
  for (int round = 0; round < 5; ++round) {
    // Two starts at different rates race. Whichever wins, the engine ends up running, and two
    // racing stops leave it stopped.
    std::thread other([&] { (void)engine->startWithBitrate(64000, 44100, 1); });
    (void)engine->startWithBitrate(64000, 22050, 1);
    other.join();
    EXPECT_TRUE(engine->isRunning());
    std::thread stopper([&] { engine->stop(); });
    engine->stop();
    stopper.join();
    EXPECT_FALSE(engine->isRunning());
  }
}

}  // namespace
}  // namespace zorva
