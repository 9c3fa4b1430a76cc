// The player facade end to end against the test server: the states the
// application sees, the errors of a failed play, a stall of the server, data
// events and the bitrate report.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <zorv/testserver/TestServer.h>
#include <zorva/platform/Clock.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/Queue.h>

#include "client/ZORVClient.h"
#include "client_server_util.h"
#include "playback/QVEPlayer.h"
#include "playback/ZORVPlayerInternals.h"
#include "support/PacedFeeder.h"
#include "support/PlayerHarness.h"
#include "support/Ports.h"
#include "support/Wait.h"
#include "zorva/foundation/ZORVNotifications.h"
#include "zorva/playback/ZORVPlayer.h"

namespace zorva {
namespace {

using namespace std::chrono;
using testsupport::kPatience;
using testsupport::PacedFeeder;
using testsupport::PlayerReport;
using testsupport::RecordingDataSink;
using testsupport::RecordingPlayerCallback;
using testsupport::waitUntil;

struct FacadeRig {
  testserver::TestServer server;
  std::unique_ptr<PacedFeeder> feeder;
  std::shared_ptr<ZORVPlayer> player = ZORVPlayer::make();
  std::shared_ptr<RecordingPlayerCallback> callback = std::make_shared<RecordingPlayerCallback>();

  explicit FacadeRig(bool manualDevices = true) {
    if (manualDevices) {
      player->setDisplayLinkDevice("test:");
      player->setAudioOutputDevice("test:");
    } else {
      player->setAudioOutputDevice("null:");
    }
  }
  bool startServer(bool feed = true) {
    if (!server.start()) return false;
    if (feed) {
      // A live stream that lasts as long as the test, however slow the machine.
      feeder = std::make_unique<PacedFeeder>(server, "cam", testsupport::liveTestMedia(), true);
      feeder->start();
    }
    return true;
  }
  void play() { player->play(*testsupport::playConfig(server.host(), server.port()), callback); }
  // Error reports, after the relay's delay.
  std::vector<PlayerReport> errors() const {
    std::vector<PlayerReport> out;
    for (const auto& r : callback->reports()) {
      if (r.kind == PlayerReport::Error) out.push_back(r);
    }
    return out;
  }
};

TEST(Player, StatesReachTheApplicationOnTheMainQueue) {
  FacadeRig rig;
  ASSERT_TRUE(rig.startServer());
  rig.play();
  // No display tick: decoded frames gather until the player counts six.
  ASSERT_TRUE(rig.callback->waitForState(ZORVPlayerStatePlaying, kPatience));
  EXPECT_EQ(ZORVPlayerInternals::streamPlayer(*rig.player)->framesRendered(), 0u);
  rig.player->stop();
  ASSERT_TRUE(rig.callback->waitForState(ZORVPlayerStateIdle, kPatience));
  EXPECT_EQ(rig.callback->states(),
            (std::vector<ZORVPlayerState>{ZORVPlayerStateConnecting, ZORVPlayerStateBuffering, ZORVPlayerStatePlaying,
                                          ZORVPlayerStateStopping, ZORVPlayerStateIdle}));
  for (const auto& r : rig.callback->reports()) EXPECT_TRUE(r.onMainQueue);
  EXPECT_TRUE(rig.errors().empty());
}

TEST(Player, FailedPlaysReportTheirErrorThenStop) {
  struct Case {
    const char* name;
    int64_t code;
    const char* text;
    const char* reason;  // found in the error's reason
  };
  const Case cases[] = {
      {"server closes mid-play", 6, "ZorvPlayback: Error.", "connection closed by the server"},
      {"refused port", 6, "Could not connect to host. Check credentials.", "connection refused"},
      {"unknown host", 6, "Could not connect to host. Check credentials.", "name not found"},
      // Bytes that are not the protocol (an HTTP server's answer, say).
      {"not a zorv server", 6, "Could not connect to host. Check credentials.", "connection closed by the server"},
      // The server refuses the play: the connect ends, and the first read reports it.
      {"stream not found", 6, "ZorvPlayback: PLAY FAILED - no stream found.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FacadeRig rig;
    const std::string name = c.name;
    ASSERT_TRUE(rig.startServer(name == "server closes mid-play"));
    if (name == "stream not found") rig.server.setPlayStatus("NetStream.Play.StreamNotFound");
    testsupport::ByteServer http;
    if (name == "refused port") {
      const int port = rig.server.port();
      rig.server.stop();
      rig.player->play(*testsupport::playConfig("127.0.0.1", port), rig.callback);
    } else if (name == "unknown host") {
      rig.player->play(*testsupport::playConfig("no-such-host.invalid", rig.server.port()), rig.callback);
    } else if (name == "not a zorv server") {
      ASSERT_NE(http.start("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"), 0);
      rig.player->play(*testsupport::playConfig("127.0.0.1", http.port()), rig.callback);
    } else {
      rig.play();
    }
    if (name == "server closes mid-play") {
      ASSERT_TRUE(rig.callback->waitForState(ZORVPlayerStatePlaying, kPatience));
      rig.server.closeConnections();
    }
    ASSERT_TRUE(rig.callback->waitForState(ZORVPlayerStateIdle, kPatience));
    const auto errors = rig.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].state, ZORVPlayerStateStopping);
    EXPECT_EQ(errors[0].errorCode, c.code);
    EXPECT_EQ(errors[0].errorText, c.text);
    EXPECT_NE(errors[0].errorReason.find(c.reason), std::string::npos) << errors[0].errorReason;
    EXPECT_EQ(rig.player->currentPlaybackErrorCount(), 1);
    EXPECT_EQ(rig.callback->states().back(), ZORVPlayerStateIdle);
  }
}

TEST(Player, ALoginByChallengePlaysWithTheRightPasswordOnly) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    bool plays;
  };
  const Case cases[] = {
      {"right password", "alice", "pw", true},
      {"wrong password", "alice", "nope", false},
      {"no password", "alice", "", false},
      {"no user", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FacadeRig rig;
    rig.server.setCredentials("alice", "pw");
    ASSERT_TRUE(rig.startServer());
    auto config = testsupport::playConfig(rig.server.host(), rig.server.port());
    config->setUsername(c.user);
    config->setPassword(c.password);
    rig.player->play(*config, rig.callback);
    if (c.plays) {
      ASSERT_TRUE(rig.callback->waitForState(ZORVPlayerStatePlaying));
      EXPECT_TRUE(rig.errors().empty());
      // The challenge, then the connect that answers it.
      EXPECT_EQ(rig.server.connectionCount(), 2u);
      rig.player->stop();
    }
    ASSERT_TRUE(rig.callback->waitForState(ZORVPlayerStateIdle));
    const auto errors = rig.errors();
    if (c.plays) {
      EXPECT_TRUE(errors.empty());
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].errorCode, 6);
    EXPECT_EQ(errors[0].errorText, "Could not connect to host. Check credentials.");
    const auto states = rig.callback->states();
    EXPECT_EQ(std::count(states.begin(), states.end(), ZORVPlayerStatePlaying), 0);
  }
}

TEST(Player, StartStateHeldPast15SecondsFails) {
  platform::ManualClock clock;
  FacadeRig rig;
  ASSERT_TRUE(rig.startServer(false));
  testserver::ConnectRule rule;
  rule.answer = testserver::ConnectRule::Answer::NoAnswer;
  rig.server.setConnectRule(rule);
  rig.play();
  ASSERT_TRUE(rig.server.waitUntil([&] { return !rig.server.messagesNamed("connect").empty(); }, kPatience));
  clock.advanceMillis(15'500);
  ASSERT_TRUE(rig.callback->waitForState(ZORVPlayerStateIdle, kPatience));
  const auto errors = rig.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].errorCode, 6);
  EXPECT_EQ(errors[0].errorText, "Could not connect to host. Check credentials.");
  EXPECT_EQ(errors[0].errorReason, "no answer in 15 s");
}

// The publisher ends the stream: not a failure of the play, but error 13 (the
// broadcast side ended it) saying so; a play the server cuts stays error 6.
TEST(Player, TheEndOfTheBroadcastIsError13) {
  FacadeRig rig;
  ASSERT_TRUE(rig.startServer(false));
  // A publisher of the stream the feeder fills, whose leaving ends it.
  auto publisher = clientserver::publishCam(rig.server);
  ASSERT_TRUE(publisher);
  // The feeder after the publish, which starts the stream afresh.
  rig.feeder = std::make_unique<PacedFeeder>(rig.server, "cam", testsupport::liveTestMedia(), true);
  rig.feeder->start();
  rig.play();
  ASSERT_TRUE(rig.callback->waitForState(ZORVPlayerStatePlaying));
  publisher->closeConnection();
  ASSERT_TRUE(rig.callback->waitForState(ZORVPlayerStateIdle));
  const auto errors = rig.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].state, ZORVPlayerStateStopping);
  EXPECT_EQ(errors[0].errorCode, 13);
  EXPECT_EQ(errors[0].errorText, "ZorvPlayback EngineLevel: Connection Rejected or Terminated on Broadcast Side.");
  EXPECT_EQ(errors[0].errorReason, ZORVErrorReasonBroadcastEnded);
}

// The facade's figures are those of the play's stream player: 0 before a play;
// while it plays, each lies between the stream player's own read just before
// and just after; its counts stay once the end of the broadcast stopped it; 0
// again once the facade dropped it.
TEST(Player, TheStatisticsAreThoseOfThePlaysStreamPlayer) {
  FacadeRig rig(false);  // the 30 Hz link and the null audio output: pictures are drawn
  ASSERT_TRUE(rig.startServer(false));
  const auto zero = [](const ZORVPlayerStatistics& s) {
    return s.framesRendered == 0 && s.framesDropped == 0 && s.bytesReceived == 0 && s.audioClockSeconds == 0 &&
           s.avOffsetSeconds == 0 && s.bufferedSeconds == 0;
  };
  EXPECT_TRUE(zero(rig.player->statistics()));
  auto publisher = clientserver::publishCam(rig.server);
  ASSERT_TRUE(publisher);
  rig.feeder = std::make_unique<PacedFeeder>(rig.server, "cam", testsupport::liveTestMedia(), true);
  rig.feeder->start();
  rig.play();
  const auto stream = ZORVPlayerInternals::streamPlayer(*rig.player);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(waitUntil([&] { return stream->framesRendered() >= 5 && stream->audioClockSeconds() > 0; }))
      << "no pictures and sound";

  struct Own {
    uint64_t rendered, dropped, bytes;
    double clock, shown;
  };
  const auto own = [&] {
    return Own{stream->framesRendered(), stream->framesDropped(), stream->bytesReceived(), stream->audioClockSeconds(),
               stream->lastRenderedVideoSeconds()};
  };
  const Own before = own();
  const ZORVPlayerStatistics s = rig.player->statistics();
  const Own after = own();
  EXPECT_TRUE(before.rendered <= s.framesRendered && s.framesRendered <= after.rendered) << s.framesRendered;
  EXPECT_TRUE(before.dropped <= s.framesDropped && s.framesDropped <= after.dropped) << s.framesDropped;
  EXPECT_TRUE(before.bytes <= s.bytesReceived && s.bytesReceived <= after.bytes) << s.bytesReceived;
  EXPECT_TRUE(before.clock <= s.audioClockSeconds && s.audioClockSeconds <= after.clock) << s.audioClockSeconds;
  // The audio clock minus the time of the picture shown.
  EXPECT_TRUE(before.clock - after.shown <= s.avOffsetSeconds && s.avOffsetSeconds <= after.clock - before.shown)
      << s.avOffsetSeconds << " against " << before.clock - before.shown;

  publisher->closeConnection();
  ASSERT_TRUE(rig.callback->waitForState(ZORVPlayerStateIdle));
  const ZORVPlayerStatistics ended = rig.player->statistics();
  EXPECT_EQ(ended.framesRendered, stream->framesRendered());
  EXPECT_GE(ended.framesRendered, s.framesRendered);
  EXPECT_EQ(ended.framesDropped, stream->framesDropped());
  EXPECT_EQ(ended.bytesReceived, stream->bytesReceived());
  rig.player->stop();
  EXPECT_TRUE(zero(rig.player->statistics()));
}

// A play that receives no media for 15 s ends with an error of its own: a
// server that stops sending mid-play, and a stream nobody publishes. The 15 s
// are the player's clock (a manual one here), moved on a second at a time;
// the end must not come before 15 s without media.
TEST(Player, NoMediaFor15SecondsEndsThePlayWithAnError) {
  for (const bool publishing : {true, false}) {
    SCOPED_TRACE(publishing ? "server stops sending" : "nobody publishes");
    platform::ManualClock clock;
    FacadeRig rig;
    ASSERT_TRUE(rig.startServer(publishing));
    rig.play();
    ASSERT_TRUE(rig.callback->waitForState(publishing ? ZORVPlayerStatePlaying : ZORVPlayerStateBuffering));
    if (publishing) rig.server.setStalled(true);
    int advanced = 0;
    for (; advanced < 14; ++advanced) {
      clock.advanceMillis(1000);
      EXPECT_FALSE(rig.callback->waitForState(ZORVPlayerStateIdle, milliseconds(50))) << advanced + 1 << " s";
    }
    // Media already on its way when the stall began may come in after the first
    // step: a few seconds more at most.
    bool ended = false;
    while (!ended && advanced < 20) {
      clock.advanceMillis(1000);
      ++advanced;
      ended = rig.callback->waitForState(ZORVPlayerStateIdle, seconds(advanced >= 16 ? 5 : 1));
    }
    ASSERT_TRUE(ended) << "still playing " << advanced << " s without media";
    EXPECT_GE(advanced, 15);
    const auto errors = rig.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].state, ZORVPlayerStateStopping);
    EXPECT_EQ(errors[0].errorCode, 6);
    EXPECT_EQ(errors[0].errorText, "ZorvPlayback: No media received for 15 seconds.");
    rig.server.setStalled(false);
  }
}

TEST(Player, AStalledServerMeansBufferingThenPlayingAgainAndTheRateIsReported) {
  FacadeRig rig(false);  // the 30 Hz link and the null audio output, in real time
  ASSERT_TRUE(rig.startServer());
  // Shared with the observer, which the player's stop may still reach after an
  // assertion left the test early.
  auto bitrateNotesShared = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& bitrateNotes = *bitrateNotesShared;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      ZORVBitrateUpdateNotification, nullptr,
      [bitrateNotesShared](const platform::Notification&) { (*bitrateNotesShared)++; });
  auto sink = std::make_shared<RecordingDataSink>();
  auto other = std::make_shared<RecordingDataSink>();
  rig.player->registerDataSink(sink, "onCue");
  rig.player->setCaptureLastRenderedFrame(true);  // asked for before the stream player exists
  rig.play();
  ASSERT_TRUE(rig.callback->waitForState(ZORVPlayerStatePlaying, kPatience));
  rig.server.pushData("cam", 2000,
                      {testserver::AmfValue::makeString("onCue"),
                       testserver::AmfValue::makeObject({{"n", testserver::AmfValue::makeNumber(1)}})});
  rig.server.pushData("cam", 2000,
                      {testserver::AmfValue::makeString("onOther"),
                       testserver::AmfValue::makeObject({{"n", testserver::AmfValue::makeNumber(2)}})});
  // The first bitrate report comes after 3 s of display ticks.
  EXPECT_TRUE(waitUntil([&] { return bitrateNotes.load() >= 1; })) << "no bitrate report";
  const auto stateCount = [&](ZORVPlayerState s) {
    const auto st = rig.callback->states();
    return std::count(st.begin(), st.end(), s);
  };
  // The server holds the stream back until the player has shown what it had:
  // with a decoder running late on a loaded machine, frames still come out of it
  // for a while, so the stall lasts until the player reports buffering rather
  // than for a fixed time. Each wait ends as soon as what it waits for happened.
  const auto bufferingBefore = stateCount(ZORVPlayerStateBuffering);  // 1: after connecting
  const auto playingBefore = stateCount(ZORVPlayerStatePlaying);
  rig.server.setStalled(true);
  EXPECT_TRUE(waitUntil([&] { return stateCount(ZORVPlayerStateBuffering) > bufferingBefore; }))
      << "no buffering while the server sent nothing";
  rig.server.setStalled(false);
  const auto stream = ZORVPlayerInternals::streamPlayer(*rig.player);
  const uint64_t shownBeforeResume = stream->framesRendered();
  // What the server held back arrives, and the stream goes on.
  EXPECT_TRUE(waitUntil([&] { return stateCount(ZORVPlayerStatePlaying) > playingBefore; }));
  // On a loaded machine some frames come late against the sound and are let go
  // unshown, so the play goes on until enough were shown, not for a fixed time.
  EXPECT_TRUE(waitUntil([&] { return stream->framesRendered() >= shownBeforeResume + 15; }))
      << stream->framesRendered() << " shown, " << shownBeforeResume << " before the stall ended";
  // The facade hands on the stream player's rate, an average over the play's
  // display time: reported, and not zero. Its worth is judged against the bytes
  // read and the manual link's time (StreamPlayer.TheReceivedRateIs...), not
  // against this real-time play's clock.
  // (The notification also comes at every stop, an earlier test's player's
  // included: the rate itself is waited for.)
  EXPECT_TRUE(waitUntil([&] { return rig.player->currentInjestBitrate() > 0.0f; })) << "no rate reported";
  EXPECT_TRUE(rig.player->getLastRenderedImage());
  platform::drainMainQueue();
  EXPECT_EQ(sink->names(), (std::vector<std::string>{"onCue"}));
  EXPECT_TRUE(other->names().empty());
  rig.player->stop();
  platform::NotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
}  // namespace zorva
