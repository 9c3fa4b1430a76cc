// Audio output where threads meet: a stop from the render callback, a manual
// output stopped from another thread while it renders, and volume changes
// while the null output's thread renders.

#include <gtest/gtest.h>
#include <zorva/platform/AudioOutput.h>

#include "support/AudioFormats.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zp = zorva::platform;
using zp::AudioOutput;
using zp::AudioStreamBasicDescription;
using zp::AudioTimeStamp;

namespace {

using zorva::testsupport::linearPCM;

// On the null output, a stop from inside the render callback succeeds and holds, a start from that
// same callback is refused with CannotDoInCurrentContext, and a later start from the test thread
// runs again from sample 0.
TEST(AudioOutputThreads, StopFromTheRenderCallbackThenStartAgain) {
  std::mutex mutex;
  std::vector<double> times;
  std::atomic<int> calls{0};
  std::atomic<zp::OSStatus> startInside{1};
  std::unique_ptr<AudioOutput> out;
  // out is captured by reference and filled in by make before start, so the callback can reach it
  // once calls begin.
  auto callback = [&](const AudioTimeStamp& t, uint32_t, zp::AudioBufferList&) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      times.push_back(t.sampleTime);
    }
    if (++calls == 3) {
      EXPECT_EQ(out->stop(), zp::kAudioNoErr);
      EXPECT_FALSE(out->isRunning());
      startInside = out->start();
    }
    return zp::kAudioNoErr;
  };
  ASSERT_EQ(AudioOutput::make(linearPCM(44100, 2), callback, &out, "null:"), zp::kAudioNoErr);
  ASSERT_EQ(out->start(), zp::kAudioNoErr);
  while (calls.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // 60 ms is more than two slices of 1024 frames at 44100 Hz (about 23 ms each), so a fourth call
  // would have arrived if the stop had not held.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(calls.load(), 3);  // the stop held
  EXPECT_EQ(startInside.load(), zp::kAudioUnitErr_CannotDoInCurrentContext);
  ASSERT_EQ(out->start(), zp::kAudioNoErr);
  while (calls.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  out.reset();
  std::lock_guard<std::mutex> lock(mutex);
  // times[3] is the first call of the second run, its sample time reset to 0.
  EXPECT_EQ(times[3], 0.0);
}

TEST(AudioOutputThreads, ManualOutputStoppedFromAnotherThreadRendersNoMore) {
  std::atomic<int> calls{0};
  std::unique_ptr<AudioOutput> made;
  ASSERT_EQ(AudioOutput::make(
                linearPCM(48000, 1),
                [&](const AudioTimeStamp&, uint32_t, zp::AudioBufferList&) {
                  ++calls;
                  return zp::kAudioNoErr;
                },
                &made, "test:"),
            zp::kAudioNoErr);
  // Only the manual output pulls from the caller's thread, which is what lets the puller race
  // stop.
  auto* out = dynamic_cast<zp::ManualAudioOutput*>(made.get());
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->start(), zp::kAudioNoErr);
  std::atomic<bool> stopped{false};
  std::atomic<int> afterStop{0};
  // The puller renders until told to stop, then makes 100 more renders, each of which must be
  // empty and add no callback.
  std::thread puller([&] {
    while (!stopped) {
      out->render(128);
    }
    const int at = calls.load();
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(out->render(128).empty());
    afterStop = calls.load() - at;
  });
  while (calls.load() < 50) std::this_thread::yield();
  // stop is called while the puller may be inside render; once it returns, no later render may
  // reach the callback.
  ASSERT_EQ(out->stop(), zp::kAudioNoErr);
  stopped = true;
  puller.join();
  EXPECT_EQ(afterStop.load(), 0);
}

// The test thread changes volume while the null output's thread renders and applies it; every
// value from 0 to 1 in steps of 0.25 is accepted.
TEST(AudioOutputThreads, VolumeChangesWhileTheNullOutputRenders) {
  std::atomic<int> calls{0};
  std::unique_ptr<AudioOutput> out;
  ASSERT_EQ(AudioOutput::make(
                linearPCM(96000, 2),
                [&](const AudioTimeStamp&, uint32_t frames, zp::AudioBufferList& io) {
                  auto* s = static_cast<int16_t*>(io.buffers[0].data);
                  // frames * 2 samples, because the format has two channels.
                  for (uint32_t i = 0; i < frames * 2; ++i) s[i] = 1000;
                  ++calls;
                  return zp::kAudioNoErr;
                },
                &out, "null:"),
            zp::kAudioNoErr);
  ASSERT_EQ(out->start(), zp::kAudioNoErr);
  float v = 0;
  while (calls.load() < 5) {
    ASSERT_EQ(out->setVolume(v), zp::kAudioNoErr);
    v = v >= 1.0f ? 0.0f : v + 0.25f;
    (void)out->isRunning();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(out->stop(), zp::kAudioNoErr);
}

}  // namespace
