// The player facade without a network: its transition table, the delayed relay
// to the application on the main queue, the HLS switch, data-event fan-out and
// the settings it filters.

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <zorva/platform/MediaPlayer.h>
#include <zorva/platform/Queue.h>

#include "foundation/ZCTLogger.h"
#include "foundation/ZORVAppLifecycle.h"
#include "playback/ZORVPlayerInternals.h"
#include "support/PlayerHarness.h"
#include "support/Ports.h"
#include "support/Wait.h"
#include "zorva/foundation/ZORVDataEvent.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/playback/ZORVPlayer.h"

namespace zorva {
namespace {

using namespace std::chrono;
using testsupport::kPatience;
using testsupport::PlayerReport;
using testsupport::RecordingDataSink;
using testsupport::RecordingPlayerCallback;

// Waits until a task put on the main queue now, due after `delay`, has run: a
// relay made before it with no longer a delay has run by then.
bool mainQueuePassed(milliseconds delay) {
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  platform::mainQueue()->asyncAfter(delay, [ran] { ran->set_value(); });
  return done.wait_for(kPatience) == std::future_status::ready;
}

// Moves a facade from idle to `state` along allowed changes.
void reach(ZORVPlayer& p, uint64_t state) {
  const std::vector<uint64_t> path = [&]() -> std::vector<uint64_t> {
    switch (state) {
      case 0:
        return {};
      case 1:
        return {1};
      case 2:
        return {1, 4, 2};
      case 3:
        return {1, 3};
      case 4:
        return {1, 4};
      default:
        return {1, 5};
    }
  }();
  for (uint64_t s : path) ASSERT_TRUE(p.setPlayerState(s));
}

TEST(PlayerFacade, TransitionTable) {
  // allowed[from][to]
  const bool allowed[6][8] = {
      /* idle       */ {0, 1, 0, 0, 0, 0, 0, 0},
      /* connecting */ {0, 0, 0, 1, 1, 1, 0, 0},
      /* playing    */ {0, 0, 0, 1, 1, 1, 0, 0},
      /* stopping   */ {1, 0, 0, 0, 0, 0, 0, 0},
      /* buffering  */ {0, 0, 1, 1, 0, 1, 0, 0},
      /* paused     */ {0, 0, 1, 1, 1, 0, 0, 0},
  };
  for (uint64_t from = 0; from < 6; ++from) {
    for (uint64_t to = 0; to < 8; ++to) {
      auto p = ZORVPlayer::make();
      reach(*p, from);
      EXPECT_EQ(p->canChangeState(to), allowed[from][to]) << from << " -> " << to;
      EXPECT_EQ(p->setPlayerState(to), allowed[from][to]) << from << " -> " << to;
      EXPECT_EQ(p->currentPlayState(), allowed[from][to] ? to : from);
    }
  }
}

TEST(PlayerFacade, RelaysOnTheMainQueueAfterTheTransitionCheck) {
  auto p = ZORVPlayer::make();
  auto cb = std::make_shared<RecordingPlayerCallback>();
  // A play that cannot connect still stores the callback; take the state by hand.
  p->play(*testsupport::playConfig("127.0.0.1", 1), cb);
  p->stop();
  ASSERT_TRUE(cb->waitForState(ZORVPlayerStateIdle, kPatience));
  const auto begun = steady_clock::now();
  p->onZORVStatus(ZORVPlayerStatus::statusWithState(ZORVPlayerStateBuffering));  // idle -> buffering: refused
  p->onZORVStatus(ZORVPlayerStatus::statusWithState(ZORVPlayerStateConnecting));
  p->onZORVStatus(ZORVPlayerStatus::statusWithState(ZORVPlayerStatePlaying));  // refused: not through buffering
  p->onZORVError(ZORVPlayerStatus::statusWithStateAndError(ZORVPlayerStateConnecting, Error{"d", 9, "x"}));
  p->onZORVStatus(ZORVPlayerStatus::statusWithState(ZORVPlayerStateStopping));
  p->onZORVStatus(ZORVPlayerStatus::statusWithState(ZORVPlayerStateStopping));  // same state: dropped
  p->onZORVEvent(ZORVPlayerStatus::statusWithState(ZORVPlayerStateStopping, ZORVBroadcastEventLowBandwidth));
  const size_t before = cb->reports().size();
  std::this_thread::sleep_for(milliseconds(50));
  platform::drainMainQueue();
  // Nothing is relayed before 100 ms; only checkable when this thread was not
  // itself held up past that point.
  if (steady_clock::now() - begun < milliseconds(90)) EXPECT_EQ(cb->reports().size(), before);
  // The relays arrive once their delay (100 ms) has passed, all before a task
  // put on the main queue after them with a longer delay; nothing follows.
  ASSERT_TRUE(mainQueuePassed(milliseconds(150)));
  auto reports = cb->reports();
  reports.erase(reports.begin(), reports.begin() + long(before));
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].state, ZORVPlayerStateConnecting);
  EXPECT_EQ(reports[1].kind, PlayerReport::Error);  // delivered although its state change was refused
  EXPECT_EQ(reports[1].errorCode, 9);
  EXPECT_EQ(reports[2].state, ZORVPlayerStateStopping);
  EXPECT_EQ(reports[3].kind, PlayerReport::Event);
  for (const auto& r : reports) EXPECT_TRUE(r.onMainQueue);
  EXPECT_GE(steady_clock::now() - begun, milliseconds(100));
  EXPECT_GE(p->currentPlaybackErrorCount(), 1);
}

TEST(PlayerFacade, StatusesCarryThePlayerDescription) {
  auto p = ZORVPlayer::make();
  struct Keeper : ZORVPlayerStatusCallback {
    std::shared_ptr<ZORVPlayerStatus> last;
    void onZORVStatus(const std::shared_ptr<ZORVPlayerStatus>& s) override { last = s; }
    void onZORVError(const std::shared_ptr<ZORVPlayerStatus>&) override {}
  };
  auto keeper = std::make_shared<Keeper>();
  p->play(*testsupport::playConfig("127.0.0.1", 1), keeper);
  p->stop();
  // The relay sets it on the main queue.
  std::shared_ptr<ZORVPlayerStatus> last;
  ASSERT_TRUE(testsupport::waitUntil([&] {
    platform::mainQueue()->sync([&] { last = keeper->last; });
    return last != nullptr;
  }));
  const auto data = last->data();
  auto it = data.find("player_desc");
  ASSERT_NE(it, data.end());
  EXPECT_NE(std::any_cast<std::string>(it->second).find("ZORVPlayer"), std::string::npos);
}

TEST(PlayerFacade, ThreeErrorsWithHlsAllowedReportTheMissingAddressAndEndIdle) {
  auto p = ZORVPlayer::make();
  auto cb = std::make_shared<RecordingPlayerCallback>();
  auto config = testsupport::playConfig("127.0.0.1", 1);
  config->setAllowHLSPlayback(true);
  p->setPlaybackErrorCount(3);
  p->play(*config, cb);
  EXPECT_EQ(p->currentPlaybackErrorCount(), 1);  // reset, then this error counted
  EXPECT_EQ(p->currentPlayState(), ZORVPlayerStateIdle);
  ASSERT_TRUE(cb->waitForError(kPatience));
  const auto reports = cb->reports();  // what came before the error too
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].kind, PlayerReport::Error);
  EXPECT_EQ(reports[0].errorCode, 6);
  EXPECT_EQ(reports[0].errorText, "No HLS URL configured. Check credentials.");
  EXPECT_TRUE(p->canChangeState(ZORVPlayerStateConnecting));  // a later play is not refused
}

// Plays that fail to connect, with HLS allowed: the first three go to the
// stream, the fourth, after three errors, to HLS (whose missing address is
// its error) and the count starts again.
TEST(PlayerFacade, HlsFallbackComesAfterTheThirdFailedPlay) {
  auto p = ZORVPlayer::make();
  auto cb = std::make_shared<RecordingPlayerCallback>();
  auto config = testsupport::playConfig("127.0.0.1", testsupport::closedPort());
  config->setAllowHLSPlayback(true);
  for (int64_t play = 1; play <= 3; ++play) {
    p->play(*config, cb);
    EXPECT_TRUE(ZORVPlayerInternals::streamPlayer(*p)) << "play " << play;
    ASSERT_TRUE(testsupport::waitUntil([&] {
      return p->currentPlayState() == ZORVPlayerStateIdle && p->currentPlaybackErrorCount() >= play;
    })) << "play "
        << play << ": state " << p->currentPlayState() << ", " << p->currentPlaybackErrorCount() << " errors";
    EXPECT_EQ(p->currentPlaybackErrorCount(), play);
  }
  ASSERT_TRUE(cb->waitForError(testsupport::kPatience));
  for (const auto& r : cb->reports()) {
    if (r.kind == PlayerReport::Error) EXPECT_NE(r.errorText, "No HLS URL configured. Check credentials.");
  }
  p->play(*config, cb);
  EXPECT_FALSE(ZORVPlayerInternals::streamPlayer(*p));
  EXPECT_EQ(p->currentPlaybackErrorCount(), 1);  // reset, then the missing address counted
  EXPECT_EQ(p->currentPlayState(), ZORVPlayerStateIdle);
}

struct Named : ZORVDataEvent {
  explicit Named(std::string n) : ZORVDataEvent(std::move(n), nullptr) {}
};

TEST(PlayerFacade, DataEventsReachSinksOfRegisteredNamesOnly) {
  auto p = ZORVPlayer::make();
  auto a = std::make_shared<RecordingDataSink>();
  auto b = std::make_shared<RecordingDataSink>();
  p->onData(std::make_shared<Named>("cue"));  // no sink yet
  p->registerDataSink(a, "cue");
  p->registerDataSink(b, "score");
  p->registerDataSink(a, "cue");  // once only
  p->onData(std::make_shared<Named>("cue"));
  p->onData(std::make_shared<Named>("other"));
  p->onData(nullptr);
  platform::drainMainQueue();
  EXPECT_EQ(a->names(), (std::vector<std::string>{"cue"}));
  EXPECT_EQ(b->names(), (std::vector<std::string>{"cue"}));  // the names are one filter for all sinks
  EXPECT_EQ(p->dataSinks().count(), 2u);
  p->unregisterDataSink(b, "cue");  // removes the name for every sink
  p->onData(std::make_shared<Named>("cue"));
  platform::drainMainQueue();
  EXPECT_EQ(a->names().size(), 1u);
  EXPECT_EQ(p->dataEventNames(), (std::vector<std::string>{"score"}));
  EXPECT_EQ(p->dataSinks().count(), 1u);
}

// Console lines come from any thread: the test's, and the main queue's tasks of
// earlier plays still finishing (their "weak self is nil").
std::mutex gConsoleMutex;
std::vector<std::string> gConsoleLines;
void keepConsoleLine(const char* text) {
  std::lock_guard lock(gConsoleMutex);
  gConsoleLines.emplace_back(text);
}
std::vector<std::string> consoleLines() {
  std::lock_guard lock(gConsoleMutex);
  return gConsoleLines;
}

TEST(PlayerFacade, DataEventsGoToTheLogNotToStandardOutput) {
  {
    std::lock_guard lock(gConsoleMutex);
    gConsoleLines.clear();
  }
  ZCTLogger::setConsoleSink(&keepConsoleLine);
  auto p = ZORVPlayer::make();
  p->registerDataSink(std::make_shared<RecordingDataSink>(), "cue");
  for (uint64_t level : {ZORVLogLevelError, ZORVLogLevelVerbose}) {
    ZORVLogger::setLogLevel(level);
    testing::internal::CaptureStdout();
    p->onData(std::make_shared<Named>("cue"));
    p->onData(std::make_shared<Named>("other"));
    platform::drainMainQueue();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "level " << level;
  }
  ZORVLogger::setLogLevel(ZORVLogLevelError);
  ZCTLogger::setConsoleSink(nullptr);
  // The description line of each event (registered name or not), at the verbose level only.
  size_t described = 0;
  for (const auto& line : consoleLines()) described += line.find("ZORVDataEvent: name = ") != std::string::npos;
  EXPECT_EQ(described, 2u);
}

TEST(PlayerFacade, SettingsAndBackground) {
  auto p = ZORVPlayer::make();
  p->setPrerollDuration(75);
  EXPECT_EQ(p->prerollDuration(), 60.0);
  p->setVolume(0.5f);
  p->setVolume(1.5f);
  p->setVolume(-0.1f);
  EXPECT_EQ(p->volume(), 0.5f);
  EXPECT_EQ(p->currentInjestBitrate(), 0.0f);
  EXPECT_EQ(p->metaData(), nullptr);
  EXPECT_EQ(p->getLastRenderedImage(), nullptr);
  // Plain properties: kept as given, never filled by a play.
  EXPECT_EQ(p->hlsPlayer(), nullptr);
  EXPECT_EQ(p->hlsVideoPlayerLayer(), nullptr);
  std::shared_ptr<platform::MediaPlayer> media = platform::MediaPlayer::make("http://127.0.0.1:1/a.m3u8");
  p->setHlsPlayer(media);
  p->setHlsVideoPlayerLayer(media->layer());
  EXPECT_EQ(p->hlsPlayer(), media);
  EXPECT_EQ(p->hlsVideoPlayerLayer(), media->layer());

  for (bool handle : {true, false}) {
    auto q = ZORVPlayer::make();
    auto cb = std::make_shared<RecordingPlayerCallback>();
    q->setShouldHandleBackgroundNotificationAndStopPlayer(handle);
    q->play(*testsupport::playConfig("127.0.0.1", 1), cb);
    ZORVAppLifecycle::postDidEnterBackground();
    EXPECT_TRUE(q->backgroundState());
    EXPECT_EQ(ZORVPlayerInternals::streamPlayer(*q) == nullptr, handle);
    ZORVAppLifecycle::postWillEnterForeground();
    EXPECT_FALSE(q->backgroundState());
    q->stop();
  }
}

}  // namespace
}  // namespace zorva
