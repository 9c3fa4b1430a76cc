// Stopping the player while it connects or while a read waits (and the
// application reads the play's figures): the stop wins at once, nothing is
// reported after it, and no thread or descriptor is left.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <zorv/testserver/TestServer.h>
#include <zorva/platform/Queue.h>

#include "support/PacedFeeder.h"
#include "support/PlayerHarness.h"
#include "support/ProcessEntries.h"
#include "support/Wait.h"
#include "zorva/playback/ZORVPlayer.h"

namespace zorva {
namespace {

using namespace std::chrono;
using testsupport::countEntries;
using testsupport::kPatience;
using testsupport::RecordingPlayerCallback;
using testsupport::threadNames;

// Plays, lets `before` happen, stops from another thread, and checks what the
// application saw and what is left.
void playAndStop(testserver::TestServer& server, bool waitForPlaying) {
  auto player = ZORVPlayer::make();
  player->setDisplayLinkDevice("test:");
  player->setAudioOutputDevice("test:");
  auto callback = std::make_shared<RecordingPlayerCallback>();
  player->play(*testsupport::playConfig(server.host(), server.port()), callback);
  if (waitForPlaying) {
    ASSERT_TRUE(callback->waitForState(ZORVPlayerStatePlaying, kPatience));
  } else {
    ASSERT_TRUE(server.waitUntil([&] { return !server.messagesNamed("connect").empty(); }, kPatience));
  }
  // The application reads the play's figures from a thread of its own all along.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      (void)player->statistics();
      std::this_thread::yield();
    }
  });
  std::thread stopper([&] { player->stop(); });
  stopper.join();
  const bool idle = callback->waitForState(ZORVPlayerStateIdle, kPatience);
  reading.store(false);
  reader.join();
  ASSERT_TRUE(idle);
  std::this_thread::sleep_for(milliseconds(1500));  // anything late would come now
  platform::drainMainQueue();
  const auto states = callback->states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[states.size() - 2], ZORVPlayerStateStopping);
  EXPECT_EQ(states.back(), ZORVPlayerStateIdle);
  if (!waitForPlaying) {
    EXPECT_EQ(std::count(states.begin(), states.end(), ZORVPlayerStateBuffering), 0);
  }
  for (const auto& r : callback->reports()) EXPECT_NE(r.kind, testsupport::PlayerReport::Error);
}

TEST(PlayerThreads, StopDuringTheConnectAndDuringAReadLeavesNothing) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  // Plays one after the other, the first two waiting for playing: the stream
  // must outlast them however slow the machine.
  testsupport::PacedFeeder feeder(server, "cam", testsupport::liveTestMedia(), true);
  feeder.start();
  playAndStop(server, true);  // warms up what the process keeps (worker pool, main queue)
  std::this_thread::sleep_for(milliseconds(300));
  const size_t threads = countEntries("/proc/self/task");
  const std::string namesBefore = threadNames();
  const size_t fds = countEntries("/proc/self/fd");

  playAndStop(server, true);  // a read waits when the stop comes
  testserver::ConnectRule rule;
  rule.answer = testserver::ConnectRule::Answer::NoAnswer;
  server.setConnectRule(rule);
  server.clearMessages();
  playAndStop(server, false);  // the connect waits for its answer

  // Queues end their threads once their last task returned.
  testsupport::waitUntil([&] { return countEntries("/proc/self/task") <= threads; });
  EXPECT_LE(countEntries("/proc/self/task"), threads) << namesBefore << "---\n" << threadNames();
  EXPECT_LE(countEntries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace zorva
