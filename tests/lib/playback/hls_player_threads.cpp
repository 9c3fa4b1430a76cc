// The HLS player and its media player under concurrent calls: stop, volume,
// mute, pause and layout from several threads while a stream plays; the
// facade's new plays while earlier players report (run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <zorva/platform/MediaPlayer.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/Queue.h>

#include "playback/HLSPlayer.h"
#include "playback/ZORVPlayerInternals.h"
#include "support/HlsFixture.h"
#include "support/PlayerHarness.h"
#include "support/Wait.h"
#include "zorva/foundation/ZORVNotifications.h"
#include "zorva/playback/ZORVPlayer.h"

namespace zorva {
namespace {

using namespace std::chrono;
using testsupport::kPatience;
using testsupport::RecordingPlayerCallback;

using HlsPlayerThreads = testsupport::HlsServedTest;

// Threads that change the volume and mute and read them back until told to end.
struct Knobs {
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;

  template <typename Player>
  void start(Player& player, int count) {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([this, &player, i] {
        for (int n = 0; !done.load(); ++n) {
          player.setVolume(float((n + i) % 11) / 10.0f);
          player.setMuted((n + i) % 2 == 0);
          (void)player.volume();
          std::this_thread::sleep_for(microseconds(200));
        }
      });
    }
  }
  void finish() {
    done = true;
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

TEST_F(HlsPlayerThreads, StopVolumeAndMuteFromSeveralThreadsWhilePlaying) {
  std::atomic<int> stoppedNotes{0};
  auto& nc = platform::NotificationCenter::defaultCenter();
  auto token =
      nc.addObserver(HLSPlaybackStoppedNotification, nullptr, [&](const platform::Notification&) { ++stoppedNotes; });
  auto cfg = testsupport::playConfig("127.0.0.1", 1);
  cfg->setAllowHLSPlayback(true);
  cfg->setHlsURL(server_->url());
  auto cb = std::make_shared<RecordingPlayerCallback>();
  auto player = HLSPlayer::make(*cfg, cb, {});
  player->setAudioOutputDevice("null:");
  auto view = platform::View::makeHeadless(160, 120);
  player->setPlayerView(view);
  player->play();
  ASSERT_TRUE(cb->waitForState(ZORVPlayerStatePlaying, kPatience));

  Knobs knobs;
  knobs.start(*player, 3);
  std::thread layout([&] {
    while (!knobs.done.load()) {
      player->updateViewLayouts();
      player->pause();
      player->unpause();
      (void)player->framesRendered();
      std::this_thread::sleep_for(microseconds(500));
    }
  });
  std::this_thread::sleep_for(milliseconds(300));
  // Two stops at once, while the knobs keep turning.
  std::thread stopA([&] { player->stop(); });
  std::thread stopB([&] { player->stop(); });
  stopA.join();
  stopB.join();
  std::this_thread::sleep_for(milliseconds(50));
  knobs.finish();
  layout.join();

  EXPECT_TRUE(cb->waitForState(ZORVPlayerStateIdle, kPatience));
  EXPECT_EQ(player->playState(), ZORVPlayerStateIdle);
  EXPECT_GT(player->framesRendered(), 0u);  // the stopped play's count
  EXPECT_FALSE(cb->waitForError(milliseconds(1)));
  platform::drainMainQueue();
  EXPECT_EQ(stoppedNotes.load(), 1);
  nc.removeObserver(token);
}

TEST_F(HlsPlayerThreads, MediaPlayerStopsFromSeveralThreadsAtOnce) {
  platform::MediaPlayerOptions options;
  options.audioDevice = "null:";
  auto player = platform::MediaPlayer::make(server_->url(), options);
  ASSERT_TRUE(player);
  std::atomic<bool> ready{false};
  player->setEventHandler([&](platform::MediaPlayerEvent e, const std::string&) {
    if (e == platform::MediaPlayerEvent::ReadyToPlay) ready = true;
  });
  player->play();
  auto end = steady_clock::now() + seconds(30);
  while (!ready && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(ready.load());

  Knobs knobs;
  knobs.start(*player, 3);
  std::this_thread::sleep_for(milliseconds(200));
  std::vector<std::thread> stops;
  for (int i = 0; i < 3; ++i)
    stops.emplace_back([&] {
      player->stop();
      player->play();  // refused once stopping
    });
  for (auto& t : stops) t.join();
  knobs.finish();
  const uint64_t frames = player->framesRendered();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(player->framesRendered(), frames);
  EXPECT_FALSE(player->layer()->superview());
}

// New plays on one thread while the HLS players of this and earlier plays
// report from others (a refused address reports its error and idle from
// within play): each report is taken or dropped whole, and the facade ends
// idle, ready for the next play.
TEST(PlayerFacadeThreads, NewPlaysWhilePlayersOfEarlierPlaysReport) {
  auto p = ZORVPlayer::make();
  auto cb = std::make_shared<RecordingPlayerCallback>();
  auto cfg = testsupport::playConfig("127.0.0.1", 1);
  cfg->setAllowHLSPlayback(true);
  cfg->setHlsURL("ftp://127.0.0.1/index.m3u8");
  p->setPlaybackErrorCount(3);
  p->play(*cfg, cb);
  std::atomic<bool> done{false};
  std::vector<std::thread> reporters;
  for (int i = 0; i < 3; ++i) {
    reporters.emplace_back([&] {
      while (!done.load()) {
        if (auto hls = ZORVPlayerInternals::playerHLS(*p)) hls->play();
      }
    });
  }
  for (int n = 0; n < 200; ++n) {
    p->setPlaybackErrorCount(3);
    p->play(*cfg, cb);
  }
  done = true;
  for (auto& t : reporters) t.join();
  EXPECT_EQ(p->currentPlayState(), ZORVPlayerStateIdle);
  EXPECT_TRUE(p->canChangeState(ZORVPlayerStateConnecting));
}

}  // namespace
}  // namespace zorva
