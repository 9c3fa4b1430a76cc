// The input queue where threads meet: a stop from its own callback, control
// calls from other threads while the queue's thread delivers, and disposal
// while a callback is under way.

#include <gtest/gtest.h>
#include <zorva/platform/AudioInputQueue.h>

#include "support/AudioFormats.h"
#include "support/Wait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zp = zorva::platform;
using zp::AudioInputQueue;
using zp::AudioQueueBuffer;
using zp::AudioStreamBasicDescription;
using zp::AudioStreamPacketDescription;
using zp::AudioTimeStamp;

namespace {

using zorva::testsupport::linearPCM;

struct Log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<double, uint32_t>> calls;  // sample time, packets

  void add(double sampleTime, uint32_t packets) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.emplace_back(sampleTime, packets);
    }
    changed.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, zorva::testsupport::kPatience, [&] { return calls.size() >= n; });
  }
  std::vector<std::pair<double, uint32_t>> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(calls);
  }
};

TEST(AudioInputQueueThreads, StopFromTheCallbackThenStartFromAnotherThread) {
  Log log;
  std::atomic<int> delivered{0};
  std::atomic<zp::OSStatus> startInside{1};
  auto callback = [&](AudioInputQueue& q, AudioQueueBuffer* b, const AudioTimeStamp& t, uint32_t packets,
                      const AudioStreamPacketDescription*) {
    log.add(t.sampleTime, packets);
    if (packets == 0) return;
    (void)q.enqueueBuffer(b);  // refused once the queue stops, which this test races on purpose
    if (++delivered == 3) {
      EXPECT_EQ(q.stop(), zp::kAudioNoErr);
      EXPECT_FALSE(q.isRunning());
      startInside = q.start();  // cannot restart from the thread that is ending
    }
  };
  std::unique_ptr<AudioInputQueue> q;
  ASSERT_EQ(AudioInputQueue::newInput(linearPCM(44100, 1), callback, &q, "test:"), zp::kAudioNoErr);
  for (int i = 0; i < 3; ++i) {
    AudioQueueBuffer* b = nullptr;
    ASSERT_EQ(q->allocateBuffer(2048, &b), zp::kAudioNoErr);
    ASSERT_EQ(q->enqueueBuffer(b), zp::kAudioNoErr);
  }
  ASSERT_EQ(q->start(), zp::kAudioNoErr);
  // Three delivered, then the three buffers handed back by the stop.
  ASSERT_TRUE(log.waitFor(6));
  EXPECT_EQ(startInside.load(), zp::kAudioQueueErr_InvalidRunState);
  auto calls = log.take();
  ASSERT_EQ(calls.size(), 6u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i], std::make_pair(double(i) * 1024, 1024u));
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(calls[i].second, 0u);

  // The buffers came back unqueued; enqueue them again and restart from here.
  delivered = -100;
  std::vector<AudioQueueBuffer*> more(3);
  for (auto& b : more) {
    ASSERT_EQ(q->allocateBuffer(2048, &b), zp::kAudioNoErr);
    ASSERT_EQ(q->enqueueBuffer(b), zp::kAudioNoErr);
  }
  ASSERT_EQ(q->start(), zp::kAudioNoErr);
  ASSERT_TRUE(log.waitFor(2));
  ASSERT_EQ(q->stop(), zp::kAudioNoErr);
  calls = log.take();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front(), std::make_pair(0.0, 1024u));
}

TEST(AudioInputQueueThreads, ControlCallsFromOtherThreadsWhileDelivering) {
  std::atomic<int> callbacks{0};
  auto callback = [&](AudioInputQueue& q, AudioQueueBuffer* b, const AudioTimeStamp&, uint32_t packets,
                      const AudioStreamPacketDescription*) {
    ++callbacks;
    if (packets > 0) (void)q.enqueueBuffer(b);  // refused once the queue stops
  };
  std::unique_ptr<AudioInputQueue> q;
  // AAC, so the encoder's lock is exercised too.
  AudioStreamBasicDescription aac;
  aac.sampleRate = 44100;
  aac.formatID = zp::kAudioFormatMPEG4AAC;
  aac.channelsPerFrame = 1;
  ASSERT_EQ(AudioInputQueue::newInput(aac, callback, &q, "test:"), zp::kAudioNoErr);
  ASSERT_EQ(q->setLevelMeteringEnabled(true), zp::kAudioNoErr);
  for (int i = 0; i < 3; ++i) {
    AudioQueueBuffer* b = nullptr;
    ASSERT_EQ(q->allocateBuffer(q->maximumOutputPacketSize(), &b), zp::kAudioNoErr);
    ASSERT_EQ(q->enqueueBuffer(b), zp::kAudioNoErr);
  }
  std::atomic<bool> done{false};
  std::thread fiddler([&] {
    zp::AudioQueueLevelMeterState levels[1];
    float v = 0;
    while (!done) {
      q->setVolume(v);
      v = v >= 1.0f ? 0.0f : v + 0.125f;
      // Calls racing a start and stop: any status will do, what is checked is that none races.
      (void)q->getCurrentLevelMeter(levels);
      (void)q->setEncodeBitRate(64000);
      (void)q->isRunning();
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 6; ++round) {
    const int before = callbacks.load();
    ASSERT_EQ(q->start(), zp::kAudioNoErr);
    while (callbacks.load() < before + 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (round % 2) {
      ASSERT_EQ(q->pause(), zp::kAudioNoErr);
    } else {
      ASSERT_EQ(q->stop(), zp::kAudioNoErr);
      // Handed back, not re-enqueued: give them to the queue again.
    }
    const int after = callbacks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(callbacks.load(), after);  // nothing once stop or pause returned
    if (round % 2 == 0) {
      // Buffers that came back empty are the caller's again.
      for (int i = 0; i < 3; ++i) {
        AudioQueueBuffer* b = nullptr;
        ASSERT_EQ(q->allocateBuffer(q->maximumOutputPacketSize(), &b), zp::kAudioNoErr);
        ASSERT_EQ(q->enqueueBuffer(b), zp::kAudioNoErr);
      }
    }
  }
  done = true;
  fiddler.join();
  q.reset();
}

TEST(AudioInputQueueThreads, DisposalWaitsForACallbackUnderWay) {
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  auto callback = [&](AudioInputQueue& q, AudioQueueBuffer* b, const AudioTimeStamp&, uint32_t packets,
                      const AudioStreamPacketDescription*) {
    if (packets == 0) return;
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)q.enqueueBuffer(b);  // refused when the stop came meanwhile
    finished = true;
  };
  std::unique_ptr<AudioInputQueue> q;
  ASSERT_EQ(AudioInputQueue::newInput(linearPCM(22050, 2), callback, &q, "test:"), zp::kAudioNoErr);
  AudioQueueBuffer* b = nullptr;
  ASSERT_EQ(q->allocateBuffer(4096, &b), zp::kAudioNoErr);
  ASSERT_EQ(q->enqueueBuffer(b), zp::kAudioNoErr);
  ASSERT_EQ(q->start(), zp::kAudioNoErr);
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  q.reset();
  EXPECT_TRUE(finished);
}

}  // namespace
