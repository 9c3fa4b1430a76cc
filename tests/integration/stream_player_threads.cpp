// The stream player's own threads against a stop from another thread: the read
// queue starts the play (connect, first reads, the display link's start) while
// the stop tears down on the caller's thread and the present queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <zorv/testserver/TestServer.h>
#include <zorva/platform/AudioOutput.h>
#include <zorva/platform/DisplayLink.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/View.h>

#include "playback/QVEPlayer.h"
#include "support/PacedFeeder.h"
#include "support/PlayerHarness.h"
#include "support/Wait.h"

namespace zorva {
namespace {

using namespace std::chrono;
using namespace platform;

// Where the stop comes, counted from play().
enum class StopAt {
  Play,          // at once: it races the connect
  Buffering,     // connected: it races the first reads
  DisplayStart,  // the read loop has started the display link
};

TEST(StreamPlayerThreads, PlayAndStopRaceTheStart) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  testsupport::PacedFeeder feeder(server, "cam", testsupport::liveTestMedia(), true);
  feeder.start();
  for (int round = 0; round < 3; ++round) {
    for (StopAt at : {StopAt::Play, StopAt::Buffering, StopAt::DisplayStart}) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", stop at " << int(at));
      auto callback = std::make_shared<testsupport::RecordingPlayerCallback>();
      auto player = QVEPlayer::make(*testsupport::playConfig(server.host(), server.port()), callback, {});
      player->setDisplayLinkDevice("test:");
      player->setAudioOutputDevice("test:");
      // play() and stop() from two threads of their own, the figures read from
      // this one meanwhile.
      std::thread starter([&] { player->play(); });
      if (at != StopAt::Play) {
        ASSERT_TRUE(callback->waitForState(ZORVPlayerStateBuffering));
      }
      if (at == StopAt::DisplayStart) {
        // The link ticks once the read loop has unpaused it.
        const auto deadline = steady_clock::now() + testsupport::kPatience;
        bool ticked = false;
        while (!ticked && steady_clock::now() < deadline) {
          auto* link = dynamic_cast<ManualDisplayLink*>(player->displayLink().get());
          ticked = link != nullptr && link->tick();
          if (!ticked) std::this_thread::sleep_for(milliseconds(5));
        }
        ASSERT_TRUE(ticked);
      }
      std::thread stopper([&] { player->stop(); });
      (void)player->framesRendered();
      (void)player->bufferedSeconds();
      starter.join();
      stopper.join();
      EXPECT_TRUE(callback->waitForState(ZORVPlayerStateIdle));
      EXPECT_EQ(player->playState(), ZORVPlayerStateIdle);
      EXPECT_FALSE(player->isPlaying());
    }
  }
  drainMainQueue();
}

// A view's GL and the sound output come up on threads of their own while the
// player connects and reads: a stop that comes while they do (at play, once
// connected, once the sound is up) ends the play, leaves no sound player
// behind, and the view comes up whole, snapshots taken meanwhile included.
TEST(StreamPlayerThreads, PlayAndStopWhileTheViewAndTheSoundComeUp) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  testsupport::PacedFeeder feeder(server, "cam", testsupport::liveTestMedia(), true);
  feeder.start();
  enum class Stop { AtPlay, Connected, SoundUp };
  for (int round = 0; round < 2; ++round) {
    for (Stop at : {Stop::AtPlay, Stop::Connected, Stop::SoundUp}) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", stop " << int(at));
      std::string error;
      auto view = View::makeHeadless(64, 36, &error);  // its GL comes up with the first snapshot
      ASSERT_TRUE(view) << error;
      auto callback = std::make_shared<testsupport::RecordingPlayerCallback>();
      auto player = QVEPlayer::make(*testsupport::playConfig(server.host(), server.port()), callback, {});
      player->setDisplayLinkDevice("test:");
      player->setAudioOutputDevice("test:");
      player->setPlayerView(view);
      std::atomic<bool> done{false};
      std::thread snapshots([&] {
        while (!done.load()) (void)view->snapshot();
      });
      std::thread starter([&] { player->play(); });
      if (at != Stop::AtPlay) ASSERT_TRUE(callback->waitForState(ZORVPlayerStateBuffering));
      if (at == Stop::SoundUp) ASSERT_TRUE(testsupport::waitUntil([&] { return player->audioPlayer() != nullptr; }));
      std::thread stopper([&] { player->stop(); });
      (void)player->audioPlayer();
      starter.join();
      stopper.join();
      EXPECT_TRUE(callback->waitForState(ZORVPlayerStateIdle));
      EXPECT_FALSE(player->isPlaying());
      // A sound output that came up after the stop is let go, not handed out.
      EXPECT_EQ(player->audioPlayer(), nullptr);
      done.store(true);
      snapshots.join();
      EXPECT_TRUE(view->waitForContext(&error)) << error;
      EXPECT_TRUE(view->snapshot());
    }
  }
  drainMainQueue();
}

// The read queue makes the audio player when the stream's audio format comes;
// another thread reading the stream player's audio player meanwhile finds it
// prepared (its output made), and the output stays readable while that thread
// holds the player, across the play's stop.
TEST(StreamPlayerThreads, TheAudioPlayerIsHandedOutPrepared) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  testsupport::PacedFeeder feeder(server, "cam", testsupport::liveTestMedia(), true);
  feeder.start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    auto callback = std::make_shared<testsupport::RecordingPlayerCallback>();
    auto player = QVEPlayer::make(*testsupport::playConfig(server.host(), server.port()), callback, {});
    player->setDisplayLinkDevice("test:");
    player->setAudioOutputDevice("test:");
    std::atomic<bool> stopLooking{false};
    std::atomic<bool> found{false};
    bool withoutOutput = false;
    std::shared_ptr<AudioUnitPlayer> held;
    std::thread reader([&] {
      while (!stopLooking.load()) {
        if (auto audio = player->audioPlayer()) {
          AudioOutput* output = audio->output();
          if (output == nullptr) {
            withoutOutput = true;
          } else {
            (void)output->format();
            held = std::move(audio);
            found.store(true);
            return;
          }
        }
        std::this_thread::yield();
      }
    });
    player->play();
    EXPECT_TRUE(testsupport::waitUntil([&] { return found.load(); }));
    stopLooking.store(true);
    reader.join();
    EXPECT_FALSE(withoutOutput) << "an audio player was handed out before its output was made";
    player->stop();
    ASSERT_TRUE(held);
    ASSERT_NE(held->output(), nullptr);
    EXPECT_EQ(held->output()->format().sampleRate, held->inputFormat().sampleRate);
  }
  drainMainQueue();
}

}  // namespace
}  // namespace zorva
