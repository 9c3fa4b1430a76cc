// The HLS player and the facade's HLS fallback against a loopback HTTP server
// serving HLS made by ffmpeg.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <zorv/testserver/TestServer.h>
#include <zorva/platform/AudioSession.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/View.h>

#include "playback/HLSPlayer.h"
#include "playback/ZORVPlayerInternals.h"
#include "support/HlsFixture.h"
#include "support/HlsTestServer.h"
#include "support/PacedFeeder.h"
#include "support/PlayerHarness.h"
#include "support/Wait.h"
#include "zorva/foundation/ZORVNotifications.h"
#include "zorva/playback/ZORVPlayer.h"

namespace zorva {
namespace {

using namespace std::chrono;
using testsupport::HlsTestServer;
using testsupport::kPatience;
using testsupport::PlayerReport;
using testsupport::RecordingPlayerCallback;

struct NotificationCount {
  std::atomic<int> started{0}, stopped{0};
  platform::ObserverToken a, b;
  NotificationCount() {
    auto& nc = platform::NotificationCenter::defaultCenter();
    a = nc.addObserver(HLSPlaybackStartedNotification, nullptr, [this](const platform::Notification&) { ++started; });
    b = nc.addObserver(HLSPlaybackStoppedNotification, nullptr, [this](const platform::Notification&) { ++stopped; });
  }
  ~NotificationCount() {
    platform::NotificationCenter::defaultCenter().removeObserver(a);
    platform::NotificationCenter::defaultCenter().removeObserver(b);
  }
};

class HlsPlayerTest : public testsupport::HlsServedTest {
 protected:
  std::shared_ptr<ZorvaConfig> config(const std::string& url) {
    auto c = testsupport::playConfig("127.0.0.1", 1);
    c->setAllowHLSPlayback(true);
    c->setHlsURL(url);
    return c;
  }

  // A play of `url` on the null sound output; `prepare` sets the player up
  // further before the play starts.
  struct Play {
    std::shared_ptr<RecordingPlayerCallback> cb;
    std::shared_ptr<HLSPlayer> player;
  };
  Play startPlay(const std::string& url, const std::function<void(HLSPlayer&)>& prepare = {}) {
    auto cb = std::make_shared<RecordingPlayerCallback>();
    auto player = HLSPlayer::make(*config(url), cb, {});
    player->setAudioOutputDevice("null:");
    if (prepare) prepare(*player);
    player->play();
    return {cb, player};
  }
};

// A play holds the playback audio session from its start to its stop.
TEST_F(HlsPlayerTest, PlaysThenStopsToIdleWithBothNotifications) {
  auto& session = platform::AudioSession::shared();
  session.reset();
  NotificationCount notes;
  auto [cb, player] = startPlay(server_->url(), [](HLSPlayer& p) {
    p.setVolume(0.5f);
    p.setVolume(1.5f);  // ignored
    EXPECT_EQ(p.volume(), 0.5f);
  });
  EXPECT_TRUE(session.isActive());
  EXPECT_EQ(session.category(), platform::kAudioSessionCategoryPlayback);
  EXPECT_EQ(session.mode(), platform::kAudioSessionModeMoviePlayback);
  EXPECT_EQ(session.categoryOptions(), platform::kAudioSessionCategoryOptionMixWithOthers);
  ASSERT_TRUE(cb->waitForState(ZORVPlayerStatePlaying, kPatience));
  platform::drainMainQueue();  // the notification follows the state
  EXPECT_EQ(notes.started.load(), 1);
  auto end = steady_clock::now() + seconds(10);
  while (player->framesRendered() < 10 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GE(player->framesRendered(), 10u);
  player->stop();
  EXPECT_EQ(player->playState(), ZORVPlayerStateIdle);
  EXPECT_FALSE(session.isActive());
  EXPECT_EQ(notes.stopped.load(), 1);
  EXPECT_EQ(cb->states(), (std::vector<ZORVPlayerState>{ZORVPlayerStateBuffering, ZORVPlayerStatePlaying,
                                                        ZORVPlayerStateStopping, ZORVPlayerStateIdle}));
  player->stop();  // nothing more
  EXPECT_EQ(notes.stopped.load(), 1);
}

// A finished playlist plays to its end, then the play stops by itself: stopping
// and idle without an error.
TEST_F(HlsPlayerTest, FinishedStreamEndsThePlayWithoutAnError) {
  NotificationCount notes;
  auto [cb, player] = startPlay(server_->url());
  ASSERT_TRUE(cb->waitForState(ZORVPlayerStateIdle, kPatience));
  EXPECT_EQ(player->playState(), ZORVPlayerStateIdle);
  EXPECT_EQ(cb->states(), (std::vector<ZORVPlayerState>{ZORVPlayerStateBuffering, ZORVPlayerStatePlaying,
                                                        ZORVPlayerStateStopping, ZORVPlayerStateIdle}));
  EXPECT_FALSE(cb->waitForError(milliseconds(1)));
  platform::drainMainQueue();
  EXPECT_EQ(notes.stopped.load(), 1);
  EXPECT_GT(player->framesRendered(), 0u);  // what the ended play showed stays readable
}

// A view set while the play runs (a host that brings its window up after play)
// shows the play's picture from then on.
TEST_F(HlsPlayerTest, AViewSetDuringThePlayShowsItsPicture) {
  server_->stallAfterSegments = 2;  // the play stays on its last picture
  auto [cb, player] = startPlay(server_->url());
  ASSERT_TRUE(cb->waitForState(ZORVPlayerStatePlaying, kPatience));
  std::string error;
  auto view = platform::View::makeHeadless(160, 120, &error);
  ASSERT_TRUE(view) << error;
  player->setPlayerView(view);
  ASSERT_EQ(view->layers().size(), 1u);
  // The stream is gray; the view without the picture is black.
  const auto centre = [&view] {
    auto snapshot = view->snapshot();
    if (!snapshot) return 0;
    const auto& px = snapshot->pixelBuffer();
    return int(px->baseAddress()[60 * px->bytesPerRow() + 80 * 4 + 1]);
  };
  EXPECT_TRUE(testsupport::waitUntil([&] { return centre() > 100; })) << centre();
  player->setPlayerView(nullptr);
  EXPECT_TRUE(view->layers().empty());
  player->stop();
}

// A live playlist taken away while it plays: the play ends with the HLS error
// and the server's answer, then idle.
TEST_F(HlsPlayerTest, LivePlaylistTakenAwayEndsWithTheError) {
  server_->stallAfterSegments = 2;
  auto [cb, player] = startPlay(server_->url());
  ASSERT_TRUE(cb->waitForState(ZORVPlayerStatePlaying, kPatience));
  server_->playlistNotFound = true;
  ASSERT_TRUE(cb->waitForState(ZORVPlayerStateIdle, kPatience));
  const auto reports = cb->reports();
  const auto error =
      std::find_if(reports.begin(), reports.end(), [](const PlayerReport& r) { return r.kind == PlayerReport::Error; });
  ASSERT_NE(error, reports.end());
  EXPECT_EQ(error->errorCode, 1);
  EXPECT_EQ(error->state, ZORVPlayerStateStopping);
  EXPECT_NE(error->errorReason.find("404"), std::string::npos) << error->errorReason;
}

TEST_F(HlsPlayerTest, RefusedAddressesReportAnErrorAndEndIdle) {
  struct Case {
    const char* address;
    int64_t code;
  } cases[] = {{"", 6}, {"file:///etc/passwd", 1}, {"garbage", 1}, {"ftp://127.0.0.1/a.m3u8", 1}};
  for (const auto& c : cases) {
    NotificationCount notes;
    auto [cb, player] = startPlay(c.address);
    EXPECT_EQ(player->playState(), ZORVPlayerStateIdle) << c.address;
    auto reports = cb->reports();
    ASSERT_EQ(reports.size(), 2u) << c.address;
    EXPECT_EQ(reports[0].kind, PlayerReport::Error);
    EXPECT_EQ(reports[0].state, ZORVPlayerStateStopping);
    EXPECT_EQ(reports[0].errorCode, c.code) << c.address;
    EXPECT_EQ(reports[1].state, ZORVPlayerStateIdle);
    EXPECT_EQ(server_->requests.load(), 0);
    EXPECT_EQ(notes.stopped.load(), 0);
  }
}

TEST_F(HlsPlayerTest, MissingPlaylistFailsThenIdle) {
  server_->playlistNotFound = true;
  NotificationCount notes;
  auto [cb, player] = startPlay(server_->url());
  ASSERT_TRUE(cb->waitForState(ZORVPlayerStateIdle, kPatience));
  auto reports = cb->reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[1].kind, PlayerReport::Error);
  EXPECT_EQ(reports[1].errorCode, 1);
  // The system's text, and why beside it: the server's answer.
  EXPECT_EQ(reports[1].errorText, "HLSPlayback: Check your settings and potentially host IP.");
  EXPECT_NE(reports[1].errorReason.find("404"), std::string::npos) << reports[1].errorReason;
  EXPECT_EQ(notes.started.load(), 0);
  EXPECT_EQ(notes.stopped.load(), 1);
}

TEST_F(HlsPlayerTest, FacadeGoesToHlsAfterThreeErrorsAndStopsIdle) {
  auto p = ZORVPlayer::make();
  p->setAudioOutputDevice("null:");
  auto cb = std::make_shared<RecordingPlayerCallback>();
  p->setPlaybackErrorCount(3);
  p->play(*config(server_->url()), cb);
  ASSERT_TRUE(ZORVPlayerInternals::playerHLS(*p));
  ASSERT_TRUE(cb->waitForState(ZORVPlayerStatePlaying, kPatience));
  p->stop();
  EXPECT_EQ(p->currentPlayState(), ZORVPlayerStateIdle);
  EXPECT_TRUE(cb->waitForState(ZORVPlayerStateIdle, kPatience));
}

// After a fallback the facade's figures are the HLS player's; its pictures
// still count once the stream ended by itself; 0 once stopped.
TEST_F(HlsPlayerTest, FacadeStatisticsFollowTheFallback) {
  auto p = ZORVPlayer::make();
  p->setAudioOutputDevice("null:");
  auto cb = std::make_shared<RecordingPlayerCallback>();
  p->play(*config(server_->url()), cb);  // the stream path, to a port nobody listens on
  ASSERT_TRUE(cb->waitForState(ZORVPlayerStateIdle, kPatience));
  ASSERT_TRUE(ZORVPlayerInternals::streamPlayer(*p));
  p->setPlaybackErrorCount(3);
  p->play(*config(server_->url()), cb);
  const auto hls = ZORVPlayerInternals::playerHLS(*p);
  ASSERT_TRUE(hls);
  EXPECT_FALSE(ZORVPlayerInternals::streamPlayer(*p));
  EXPECT_TRUE(testsupport::waitUntil([&] { return p->statistics().framesRendered > 0; }));
  const ZORVPlayerStatistics s = p->statistics();
  EXPECT_LE(s.framesRendered, hls->framesRendered());
  // Figures the HLS path does not have.
  EXPECT_EQ(s.framesDropped, 0u);
  EXPECT_EQ(s.bytesReceived, 0u);
  EXPECT_EQ(s.audioClockSeconds, 0.0);
  EXPECT_EQ(s.bufferedSeconds, 0.0);
  // The 3 s stream ends by itself: the pictures it showed still count.
  EXPECT_TRUE(testsupport::waitUntil([&] {
    const auto states = cb->states();
    return std::count(states.begin(), states.end(), ZORVPlayerStateIdle) >= 2;
  }));
  EXPECT_GE(p->statistics().framesRendered, s.framesRendered);
  p->stop();
  EXPECT_EQ(p->statistics().framesRendered, 0u);
}

// A play lets go of the player an earlier play of the other kind left: what
// the facade answers is the current play's. A stream play that showed its
// pictures and metadata, then ended (the server closed it), then an HLS play:
// no metadata and no last picture (the HLS path has neither); that play
// finished, then a stream play again: no HLS player left for the HLS controls.
// The earlier play's player, stopped already, is not stopped again: no bitrate
// report of the ended stream play comes at the HLS play's start.
TEST_F(HlsPlayerTest, FacadeAnswersFromThePlayThatFollowsOneOfTheOtherKind) {
  testserver::TestServer zorv;
  ASSERT_TRUE(zorv.start());
  zorv.pushData("cam", 0,
                {testserver::AmfValue::makeString("onMetaData"),
                 testserver::AmfValue::makeEcmaArray({{"width", testserver::AmfValue::makeNumber(640)}})});
  testsupport::PacedFeeder feeder(zorv, "cam", testsupport::liveTestMedia(), true);
  feeder.start();
  auto streamConfig = config(server_->url());
  streamConfig->setHostAddress(zorv.host());
  streamConfig->setPortNumber(uint64_t(zorv.port()));

  auto p = ZORVPlayer::make();
  p->setAudioOutputDevice("null:");  // and the 30 Hz display link: pictures are shown
  p->setCaptureLastRenderedFrame(true);
  auto cb = std::make_shared<RecordingPlayerCallback>();
  const auto idleCount = [&] {
    const auto states = cb->states();
    return std::count(states.begin(), states.end(), ZORVPlayerStateIdle);
  };
  p->play(*streamConfig, cb);
  ASSERT_TRUE(testsupport::waitUntil([&] { return p->metaData() && p->getLastRenderedImage(); }))
      << "the stream play showed no picture or metadata";
  zorv.closeConnections();
  ASSERT_TRUE(testsupport::waitUntil([&] { return idleCount() == 1; }));
  platform::drainMainQueue();  // a bitrate report the ended play had already sent

  // Shared with the observer, which a post under way may still reach after it is removed.
  auto bitrateNotes = std::make_shared<std::atomic<int>>(0);
  platform::ObserverToken token = platform::NotificationCenter::defaultCenter().addObserver(
      ZORVBitrateUpdateNotification, nullptr, [bitrateNotes](const platform::Notification&) { ++*bitrateNotes; });
  p->setPlaybackErrorCount(3);
  p->play(*streamConfig, cb);
  platform::drainMainQueue();
  token.reset();
  EXPECT_EQ(bitrateNotes->load(), 0);
  ASSERT_TRUE(ZORVPlayerInternals::playerHLS(*p));
  EXPECT_FALSE(ZORVPlayerInternals::streamPlayer(*p));
  EXPECT_FALSE(p->metaData());
  EXPECT_FALSE(p->getLastRenderedImage());
  EXPECT_EQ(p->currentInjestBitrate(), 0.0f);
  EXPECT_EQ(p->statistics().bytesReceived, 0u);
  // The 3 s stream ends by itself.
  ASSERT_TRUE(testsupport::waitUntil([&] { return idleCount() == 2; }));

  p->play(*streamConfig, cb);  // fewer than three errors since the fallback: the stream again
  ASSERT_TRUE(ZORVPlayerInternals::streamPlayer(*p));
  EXPECT_FALSE(ZORVPlayerInternals::playerHLS(*p));
  EXPECT_TRUE(testsupport::waitUntil([&] { return p->statistics().bytesReceived > 0; }));
  p->stop();
}

// The HLS player of an earlier play reports after a new play has begun: what
// it reports is not the new play's and changes nothing there.
TEST_F(HlsPlayerTest, FacadeIgnoresAnEarlierHlsPlayerAfterANewPlay) {
  auto p = ZORVPlayer::make();
  p->setAudioOutputDevice("null:");
  auto cb = std::make_shared<RecordingPlayerCallback>();
  // The first play's address is refused: its HLS player reports its error and
  // idle from within play.
  p->setPlaybackErrorCount(3);
  p->play(*config("ftp://127.0.0.1/index.m3u8"), cb);
  const auto earlier = ZORVPlayerInternals::playerHLS(*p);
  ASSERT_TRUE(earlier);
  ASSERT_EQ(p->currentPlayState(), ZORVPlayerStateIdle);

  // A live stream that stays playing (until the stall timeout, 10 s after its last segment).
  server_->stallAfterSegments = 2;
  p->setPlaybackErrorCount(3);
  p->play(*config(server_->url()), cb);
  ASSERT_NE(ZORVPlayerInternals::playerHLS(*p), earlier);
  ASSERT_TRUE(cb->waitForState(ZORVPlayerStatePlaying, kPatience));
  const int64_t errors = p->currentPlaybackErrorCount();
  // The earlier player plays again: an error with stopping, then idle, reported
  // before play returns, to the relay of its own play.
  earlier->play();
  ASSERT_EQ(earlier->playState(), ZORVPlayerStateIdle);
  EXPECT_EQ(p->currentPlayState(), ZORVPlayerStatePlaying);
  EXPECT_EQ(p->currentPlaybackErrorCount(), errors);
  p->stop();
  EXPECT_EQ(p->currentPlayState(), ZORVPlayerStateIdle);
}

TEST_F(HlsPlayerTest, FacadeWithAFailingHlsAddressEndsIdle) {
  server_->playlistNotFound = true;
  auto p = ZORVPlayer::make();
  p->setAudioOutputDevice("null:");
  auto cb = std::make_shared<RecordingPlayerCallback>();
  p->setPlaybackErrorCount(3);
  p->play(*config(server_->url()), cb);
  ASSERT_TRUE(cb->waitForError(kPatience));
  ASSERT_TRUE(cb->waitForState(ZORVPlayerStateIdle, kPatience));
  EXPECT_EQ(p->currentPlayState(), ZORVPlayerStateIdle);
  EXPECT_TRUE(p->canChangeState(ZORVPlayerStateConnecting));
}

TEST_F(HlsPlayerTest, HttpsWithAnUnknownCaFailsThenIdle) {
  const auto certs = folder_ / "certs";
  ASSERT_TRUE(testsupport::makeTestCertificates(certs.string()));
  HlsTestServer https(folder_.string());
  ASSERT_TRUE(https.useTls((certs / "server.pem").string(), (certs / "server.key").string()));
  ASSERT_TRUE(https.start());
  NotificationCount notes;
  auto [cb, player] = startPlay(https.url(), [&](HLSPlayer& p) {
    platform::MediaPlayerOptions options;
    options.caFile = (certs / "other-ca.pem").string();
    p.setMediaPlayerOptions(options);
  });
  ASSERT_TRUE(cb->waitForError(kPatience));
  ASSERT_TRUE(cb->waitForState(ZORVPlayerStateIdle, kPatience));
  EXPECT_EQ(player->playState(), ZORVPlayerStateIdle);
  EXPECT_EQ(notes.started.load(), 0);
  EXPECT_EQ(https.requests.load(), 0);
}

}  // namespace
}  // namespace zorva
