// Disconnecting the broadcast manager from application threads while the
// encoders' threads keep sending: one callback, one close, no race.

#include <gtest/gtest.h>
#include <zorv/testserver/TestServer.h>
#include <zorva/platform/Queue.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/CastrelBroadcastManager.h"
#include "support/ServerConfig.h"

using namespace std::chrono_literals;
using namespace zorva;

namespace {

TEST(BroadcastManagerThreads, DisconnectWhileSendingReportsOnce) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  // A fresh manager for the whole test; the same instance is reconnected in each of the three
  // rounds below.
  auto manager = CastrelBroadcastManager::make();
  auto callbackQueue = platform::SerialQueue::make("test.broadcast.threads");
  std::mutex mutex;
  std::vector<int> codes;
  // The callback runs on callbackQueue rather than the test thread, so each append to codes is
  // made under the mutex that the checks at the end of a round also take.
  manager->setCallback(
      [&](int code, const std::string&, const ZORVStatusData&) {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
      },
      callbackQueue);
  auto config = testsupport::serverConfig(server.host(), server.port());

  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    // A new stream name each round, so every round is a fresh connect rather than a repeat of the
    // last one.
    config->setStreamName("cam" + std::to_string(round));
    manager->connect(config);
    ASSERT_TRUE(manager->broadcasting());

    // Written by the test thread and polled by both sender threads, so it has to be atomic.
    std::atomic<bool> stop{false};
    // The encoder's output thread and the audio thread.
    std::thread videoThread([&] {
      uint64_t ms = 1000;
      while (!stop.load()) {
        auto packet = std::make_shared<AVPacket>();
        packet->data = {0, 0, 0, 4, 0x41, 1, 2, 3};
        packet->size = static_cast<uint32_t>(packet->data.size());
        packet->type = AVPacket::kTypeVideo;
        // ms is scaled by 1,000,000: the first packet is stamped 1,000,000,000 and each later one
        // 33,000,000 more.
        packet->time = packet->sample_time = ms * 1000000;
        manager->sendAV(packet);
        (void)manager->broadcastedVideoFrameCount();
        ms += 33;
        std::this_thread::sleep_for(2ms);
      }
    });
    std::thread audioThread([&] {
      uint64_t ms = 1000;
      const uint8_t frame[4] = {0x21, 0x10, 0x04, 0x60};
      while (!stop.load()) {
        manager->completedAudioFrameData(frame, sizeof frame, ms * 1000000, 44100);
        ms += 23;
        std::this_thread::sleep_for(1ms);
      }
    });
    // Lets both sender threads run for about 100 ms before anyone stops the broadcast.
    std::this_thread::sleep_for(100ms);

    // Two application threads stop the broadcast at once.
    std::atomic<int> succeeded{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 2; i++) {
      stoppers.emplace_back([&] {
        // An empty result counts as success; with two racing callers, exactly one is expected to
        // win.
        if (!manager->disconnect().has_value()) succeeded++;
        (void)manager->lastSentSampleTime();
      });
    }
    for (auto& t : stoppers) t.join();
    // The senders keep calling into the manager for another 20 ms after it was disconnected.
    std::this_thread::sleep_for(20ms);
    stop = true;
    videoThread.join();
    audioThread.join();
    // The sender queue is drained before the callback queue, so anything it still posts to the
    // callback queue is delivered before codes are read.
    manager->senderQueue()->drain();
    callbackQueue->drain();

    EXPECT_EQ(succeeded.load(), 1);
    EXPECT_FALSE(manager->broadcasting());
    EXPECT_EQ(manager->zorvClient(), nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(codes.size(), 2u);  // "Started", then one "Stopped"
    EXPECT_EQ(codes[0], 5);
    EXPECT_EQ(codes[1], 6);
    // The lock is still held here; clearing codes lets the next round expect exactly two codes
    // again.
    codes.clear();
  }
  // The manager is released while the server is still alive.
  manager.reset();
}

}  // namespace
