// The stream player against the test server, with a manual display link and a
// manual audio output so that presentation is driven tick by tick from the
// test, and the stream pushed by the test too: each display period pushes a
// tick's worth of it and waits until the decoder has given back every picture
// pushed, so a period sees the same stream, decoded as far, on any machine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <zorv/testserver/TestServer.h>
#include <zorva/platform/AudioOutput.h>
#include <zorva/platform/DisplayLink.h>
#include <zorva/platform/FrameTrace.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/SyntheticCamera.h>
#include <zorva/platform/View.h>

#include "playback/QVEPlayer.h"
#include "support/PacedFeeder.h"
#include "support/PlayerHarness.h"
#include "support/Wait.h"

namespace zorva {
namespace {

using namespace std::chrono;
using namespace platform;
using testsupport::PacedFeeder;
using testsupport::RecordingPlayerCallback;

constexpr double kTick = 1.0 / 30;
constexpr uint32_t kFramesPerTick = 1470;  // 44100 / 30
// How far the stream pushed runs ahead of the periods played: a little, as a
// network delivers it, and less than the sound the audio output keeps before
// it lets the oldest go.
constexpr double kLead = 0.2;

// The pictures the decoder gave back, as the player's frame trace marks them.
std::atomic<uint64_t> decodedPictures{0};
void countDecoded(FramePoint point, int64_t, int64_t, int64_t) {
  if (point == FramePoint::Decoded) decodedPictures.fetch_add(1);
}

struct Rig {
  testserver::TestServer server;
  std::shared_ptr<RecordingPlayerCallback> callback = std::make_shared<RecordingPlayerCallback>();
  std::shared_ptr<QVEPlayer> player;
  std::unique_ptr<PacedFeeder> feeder;
  ViewRef view;
  // Media indexes of pictures the decoder fails on: they never come out of it.
  std::set<size_t> undecodable;
  double pushed = 0;          // media time pushed so far, without the lead
  bool decoderStuck = false;  // a wait for the decoder failed: the play goes on without waiting

  Rig() {
    decodedPictures.store(0);
    setFrameTraceSink(&countDecoded);
  }
  ~Rig() { setFrameTraceSink(nullptr); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  void start(float syncOffset, double preroll = 0.0,
             const std::shared_ptr<const testsupport::TestMedia>& media = testsupport::liveTestMedia()) {
    ASSERT_TRUE(server.start());
    ASSERT_FALSE(media->video.empty());
    ASSERT_FALSE(media->audio.empty());
    feeder = std::make_unique<PacedFeeder>(server, "cam", media);
    feeder->pushUntil(-1);  // the configurations
    player = QVEPlayer::make(*testsupport::playConfig(server.host(), server.port()), callback, {});
    player->setDisplayLinkDevice("test:");
    player->setAudioOutputDevice("test:");
    player->setCaptureLastRenderedFrame(true);
    std::string error;
    view = View::makeHeadless(media->width, media->height, &error);
    ASSERT_TRUE(view) << error;
    player->setPlayerView(view);
    player->setPrerollDuration(preroll);
    player->play();
    ASSERT_TRUE(callback->waitForState(ZORVPlayerStateBuffering, testsupport::kPatience));
    // The stream begins (with its first key frame) once the server plays it to the player.
    ASSERT_TRUE(server.waitUntil(
        [&] {
          for (const auto& c : server.connections()) {
            if (!c.playing.empty()) return true;
          }
          return false;
        },
        testsupport::kPatience));
    // And the player reads it: its read loop runs (it starts the display link).
    ASSERT_TRUE(testsupport::waitUntil([&] { return link() && !link()->isPaused(); }));
    player->setSyncOffset(syncOffset);  // the connect's reset clears it
  }

  ManualDisplayLink* link() { return dynamic_cast<ManualDisplayLink*>(player->displayLink().get()); }
  ManualAudioOutput* audio() {
    auto a = player->audioPlayer();
    return a ? dynamic_cast<ManualAudioOutput*>(a->output()) : nullptr;
  }

  // A tick's worth more of the stream, then a wait until the decoder has given
  // back every picture pushed (the player reads and decodes on threads of its
  // own): the audio before the newest picture has then been read too.
  void feed() {
    pushed += kTick;
    feeder->pushUntil(pushed + kLead);
    const size_t sent = feeder->videoFramesSent();
    const auto failing = size_t(std::distance(undecodable.begin(), undecodable.lower_bound(sent)));
    const uint64_t expected = sent - failing;
    if (decoderStuck) return;
    decoderStuck = !testsupport::waitUntil([&] { return decodedPictures.load() >= expected; });
    EXPECT_FALSE(decoderStuck) << decodedPictures.load() << " of " << expected
                               << " pictures pushed came out of the decoder; " << whereItStands();
  }

  // What the player and the server say, for a play that got stuck.
  std::string whereItStands() const {
    std::ostringstream o;
    o << "player state " << int(player->playState()) << ", rendered " << player->framesRendered() << ", dropped "
      << player->framesDropped() << ", buffered " << player->bufferedSeconds() << " s, bytes received "
      << player->bytesReceived();
    for (const auto& c : server.connections()) {
      o << "; server connection " << c.id << " sent video " << c.sent.video << " (key " << c.sent.videoKeyFrames
        << ", held back " << c.sent.videoHeldBack << "), audio " << c.sent.audio << ", bytes " << c.sent.bytesSent
        << " of " << c.sent.bytesQueued;
    }
    return o.str();
  }

  // One display period: the stream goes on, the audio output plays a tick's
  // worth, the clock reaches the player, then the link ticks.
  void period() {
    feed();
    if (auto* out = audio()) out->render(kFramesPerTick);
    drainMainQueue();
    if (auto* l = link()) l->tick();
  }
};

TEST(StreamPlayer, PlaysInOrderInStepWithTheAudioClock) {
  for (float offset : {0.0f, 0.2f, -0.1f}) {
    SCOPED_TRACE(offset);
    Rig rig;
    // Half a second of preroll: the audio path then runs that far behind the
    // network, so frames are at hand also for a negative offset.
    constexpr double kPreroll = 0.5;
    rig.start(offset, kPreroll);
    int ranTicks = 0;
    std::optional<uint64_t> lastIndex;
    uint64_t droppedAtLast = 0;
    int shown = 0, steady = 0, snapshots = 0;
    double worst = 0;
    const double bound = 1.0 / 15 + kTick + 1024.0 / 44100;
    for (int i = 0; i < 105; ++i) {  // 3.5 s of stream
      rig.feed();
      const uint64_t renderedBefore = rig.player->framesRendered();
      const double lastBefore = rig.player->lastRenderedVideoSeconds();
      if (rig.audio()) rig.audio()->render(kFramesPerTick);
      drainMainQueue();
      const double clock = rig.player->audioClockSeconds();
      if (rig.link() && rig.link()->tick()) ++ranTicks;
      if (ranTicks * kTick <= kPreroll) {
        // The preroll holds the first picture and the first audio.
        EXPECT_EQ(rig.player->framesRendered(), 0u);
        if (auto a = rig.player->audioPlayer()) EXPECT_EQ(a->ringFillCount(), 0u);
      }
      if (rig.player->lastRenderedVideoSeconds() != lastBefore && clock > 0) {
        // A frame left the display buffer only with the clock past the last one by the offset.
        EXPECT_GE(clock - lastBefore, offset - 1e-6);
      }
      if (rig.player->framesRendered() > renderedBefore) {
        ++shown;
        auto kept = rig.player->getLastRenderedImage();
        ASSERT_TRUE(kept);
        auto index = SyntheticCamera::readFrameIndex(*kept);
        ASSERT_TRUE(index.has_value());
        if (shown % 4 == 1) {
          // What the view shows is that very picture.
          auto snapshot = rig.view->snapshot();
          ++snapshots;
          ASSERT_TRUE(snapshot);
          EXPECT_EQ(SyntheticCamera::readFrameIndex(*snapshot->pixelBuffer()), index);
        }
        // In order, each once; a frame let go (the clock jumps when the output
        // lets the oldest of a pile of audio go) is accounted for.
        const uint64_t dropped = rig.player->framesDropped();
        if (lastIndex) EXPECT_EQ(*index, *lastIndex + 1 + (dropped - droppedAtLast));
        lastIndex = index;
        droppedAtLast = dropped;
        if (i > 60 && clock > 0) {  // steady state
          ++steady;
          worst = std::max(worst, std::abs(clock - rig.player->lastRenderedVideoSeconds() - offset));
        }
      }
    }
    EXPECT_GT(shown, 20);
    EXPECT_GT(steady, 5);
    EXPECT_LE(worst, bound);
    // The off-screen view drew for the snapshots, not for each picture (a few
    // more: the renderer's layer going in and taking the view's size).
    rig.view->renderQueue()->drain();
    EXPECT_LE(rig.view->compositionCount(), uint64_t(snapshots) + 3) << shown << " pictures shown";
    const auto states = rig.callback->states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], ZORVPlayerStateBuffering);
    EXPECT_EQ(states[1], ZORVPlayerStatePlaying);
    rig.player->stop();
    const auto after = rig.callback->states();
    EXPECT_EQ(after[after.size() - 2], ZORVPlayerStateStopping);
    EXPECT_EQ(after.back(), ZORVPlayerStateIdle);
  }
}

// The view set again during a play (the same view, as an application does
// after rebuilding its screen): the old renderer's picture leaves it, and what
// the view shows is the stream as it goes on, not the picture of that moment.
TEST(StreamPlayer, SettingTheViewAgainShowsTheAdvancingStream) {
  Rig rig;
  rig.start(0.0f);
  for (int i = 0; i < 600 && rig.player->framesRendered() < 5; ++i) rig.period();
  ASSERT_GE(rig.player->framesRendered(), 5u);
  rig.player->setPlayerView(rig.view);
  const uint64_t shownBefore = rig.player->framesRendered();
  for (int i = 0; i < 600 && rig.player->framesRendered() < shownBefore + 10; ++i) rig.period();
  ASSERT_GE(rig.player->framesRendered(), shownBefore + 10);
  drainMainQueue();
  auto kept = rig.player->getLastRenderedImage();
  ASSERT_TRUE(kept);
  const auto index = SyntheticCamera::readFrameIndex(*kept);
  ASSERT_TRUE(index.has_value());
  auto snapshot = rig.view->snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(SyntheticCamera::readFrameIndex(*snapshot->pixelBuffer()), index);
  EXPECT_EQ(rig.view->layers().size(), 1u);
  rig.player->stop();
}

// Display ticks that never came (a busy queue, a slow display) are not made up
// one frame per tick: the frames the sound has left behind are let go unshown,
// so the picture is back in step at the next tick and stays in order.
TEST(StreamPlayer, MissedTicksSkipLateFramesBackIntoStep) {
  Rig rig;
  constexpr double kPreroll = 0.5;
  constexpr double kFrame = 1.0 / 15;
  constexpr double kInStep = kFrame + kTick + 1024.0 / 44100;  // a frame, a tick, an audio block
  rig.start(0.0f, kPreroll);
  // Past the preroll and playing in step with the sound.
  const auto inStep = [&] {
    return rig.player->audioClockSeconds() - rig.player->lastRenderedVideoSeconds() <= kInStep;
  };
  for (int i = 0; i < 200 && !(i >= 60 && rig.player->framesRendered() > 5 && inStep()); ++i) rig.period();
  ASSERT_GT(rig.player->framesRendered(), 5u);
  ASSERT_TRUE(inStep());
  const uint64_t droppedBefore = rig.player->framesDropped();
  auto kept = rig.player->getLastRenderedImage();
  ASSERT_TRUE(kept);
  const auto before = SyntheticCamera::readFrameIndex(*kept);
  ASSERT_TRUE(before.has_value());

  // A third of a second of sound with no tick: five frames of 1/15 s fall behind.
  for (int i = 0; i < 10; ++i) {
    rig.feed();
    if (auto* out = rig.audio()) out->render(kFramesPerTick);
  }
  drainMainQueue();
  const double clock = rig.player->audioClockSeconds();
  ASSERT_TRUE(rig.link() && rig.link()->tick());
  // Without the skip the tick would show the very next frame (one index on).
  const uint64_t skipped = rig.player->framesDropped() - droppedBefore;
  EXPECT_GE(skipped, 2u);
  EXPECT_LE(clock - rig.player->lastRenderedVideoSeconds(), kInStep);
  kept = rig.player->getLastRenderedImage();
  const auto after = SyntheticCamera::readFrameIndex(*kept);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *before + 1 + skipped);  // every frame between let go, none shown twice

  // Then one frame at a time again, each once, in order; a frame let go is
  // accounted for: the next frame shown is the one after the last shown and
  // those let go.
  std::optional<uint64_t> last = after;
  uint64_t unshownDrops = 0;
  for (int i = 0; i < 30; ++i) {
    const uint64_t rendered = rig.player->framesRendered();
    const uint64_t dropped = rig.player->framesDropped();
    rig.period();
    const uint64_t droppedNow = rig.player->framesDropped() - dropped;
    if (rig.player->framesRendered() > rendered) {
      SCOPED_TRACE(i);
      const auto index = SyntheticCamera::readFrameIndex(*rig.player->getLastRenderedImage());
      ASSERT_TRUE(index.has_value());
      EXPECT_EQ(*index, *last + 1 + droppedNow + unshownDrops);
      last = index;
      unshownDrops = 0;
    } else {
      unshownDrops += droppedNow;
    }
  }
  rig.player->stop();
}

// A frame the decoder fails on is never shown: it counts as dropped, so the
// pictures missing between those shown are all accounted for.
// The first key frame at or after `seconds` into the media.
size_t keyFrameAfter(const testsupport::TestMedia& media, double seconds) {
  size_t key = size_t(seconds * media.framesPerSecond);
  while (key < media.video.size() && !media.video[key].key) ++key;
  return key;
}

// Replaces a frame by a slice of its own kind (IDR or not) whose header cannot
// be read: the decoder fails on it.
void makeUnreadable(testsupport::TestMedia::Frame& frame) {
  frame.body.resize(5);  // the FLV video header
  const uint8_t nalHeader = frame.key ? 0x65 : 0x41;
  frame.body.insert(frame.body.end(),
                    {0x00, 0x00, 0x00, 0x09, nalHeader, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80});
}

// The indexes of the pictures shown, period by period, until one at or past
// `untilIndex` was shown or `maxPeriods` passed. Every picture shown must carry
// a readable index.
struct ShownPictures {
  std::optional<uint64_t> first, last;
  uint64_t count = 0;
};
void watchPictures(Rig& rig, int maxPeriods, uint64_t untilIndex, ShownPictures& shown) {
  for (int i = 0; i < maxPeriods && (!shown.last || *shown.last < untilIndex); ++i) {
    const uint64_t rendered = rig.player->framesRendered();
    rig.period();
    if (rig.player->framesRendered() == rendered) continue;
    const auto index = SyntheticCamera::readFrameIndex(*rig.player->getLastRenderedImage());
    ASSERT_TRUE(index.has_value());
    if (!shown.first) shown.first = index;
    shown.last = index;
    ++shown.count;
  }
}

TEST(StreamPlayer, FramesTheDecoderFailsOnCountAsDropped) {
  // The three frames before the key frame at 4 s become a slice whose header
  // cannot be read (the play starts at the stream's first key frame); the key
  // frame after them starts afresh, so no later picture depends on them.
  auto media = std::make_shared<testsupport::TestMedia>(*testsupport::liveTestMedia());
  const size_t key = keyFrameAfter(*media, 4.0);
  ASSERT_LT(key, media->video.size());
  ASSERT_GE(key, 4u);
  Rig rig;
  for (size_t i = key - 3; i < key; ++i) {
    makeUnreadable(media->video[i]);
    rig.undecodable.insert(i);
  }
  rig.start(0.0f, 0.0, media);
  ShownPictures shown;
  ASSERT_NO_FATAL_FAILURE(watchPictures(rig, 210, key + 5, shown));  // up to 7 s
  ASSERT_TRUE(shown.last.has_value());
  ASSERT_GE(*shown.last, key + 5) << "the play did not get past the failed frames";
  ASSERT_LT(*shown.first, key - 3);
  const uint64_t missing = *shown.last - *shown.first + 1 - shown.count;
  EXPECT_GE(missing, 3u);  // the failed frames were not shown
  EXPECT_LE(missing, rig.player->framesDropped());
  rig.player->stop();
}

TEST(StreamPlayer, AKeyFrameTheDecoderFailsOnLeavesThePictureToTheNextOne) {
  // Every key frame in the first four seconds becomes a slice whose header
  // cannot be read, so the first key frame the play gets (the stream's first)
  // never reaches the display; the pictures start at the key frame at 4 s, and
  // nothing that depended on a failed key frame is shown.
  auto media = std::make_shared<testsupport::TestMedia>(*testsupport::liveTestMedia());
  const size_t good = keyFrameAfter(*media, 4.0);
  ASSERT_LT(good + 15, media->video.size());
  Rig rig;
  for (size_t i = 0; i < good; ++i) {
    if (media->video[i].key) makeUnreadable(media->video[i]);
    rig.undecodable.insert(i);  // and the frames that refer to it
  }
  rig.start(0.0f, 0.0, media);
  ShownPictures shown;
  ASSERT_NO_FATAL_FAILURE(watchPictures(rig, 240, good + 10, shown));  // up to 8 s
  ASSERT_TRUE(shown.first.has_value()) << "no picture shown";
  EXPECT_EQ(*shown.first, media->video[good].index);
  EXPECT_GE(*shown.last, good + 10);
  rig.player->stop();
}

// A live stream whose sound stops while its pictures go on (a broadcaster's
// microphone fails): the audio clock stands still, so after a short while the
// pictures are paced by their own duration, as for a stream without sound.
// Decoded pictures do not pile up waiting for a clock that never moves, and
// the picture keeps moving in order.
TEST(StreamPlayer, PicturesGoOnWhenTheSoundStops) {
  auto media = std::make_shared<testsupport::TestMedia>(*testsupport::liveTestMedia());
  media->audio.resize(size_t(2.5 * media->sampleRate / 1024));  // 2.5 s of sound, 8 s of pictures
  Rig rig;
  rig.start(0.0f, 0.0, media);
  // Playing on the audio clock.
  for (int i = 0; i < 90 && (rig.player->framesRendered() <= 5 || rig.player->audioClockSeconds() == 0); ++i)
    rig.period();
  ASSERT_GT(rig.player->framesRendered(), 5u);
  ASSERT_GT(rig.player->audioClockSeconds(), 0.0);
  // The sound runs dry: the clock stands still for a third of a second.
  int still = 0;
  for (int i = 0; i < 90 && still < 10; ++i) {
    const double clock = rig.player->audioClockSeconds();
    rig.period();
    still = rig.player->audioClockSeconds() == clock ? still + 1 : 0;
  }
  ASSERT_EQ(still, 10) << "the sound did not stop";
  const double clockStopped = rig.player->audioClockSeconds();
  for (int i = 0; i < 30; ++i) rig.period();  // past the wait for the clock

  // 1.5 s in which 22 frames of 1/15 s arrive: they are shown at about that
  // rate, in order, and what waits does not grow (without the switch nothing
  // is shown and all of them pile up on what had gathered: 1.5 s more).
  uint64_t rendered = 0;
  const double bufferedBefore = rig.player->bufferedSeconds();
  double mostBuffered = bufferedBefore;
  std::optional<uint64_t> last;
  for (int i = 0; i < 45; ++i) {
    const uint64_t before = rig.player->framesRendered();
    rig.period();
    mostBuffered = std::max(mostBuffered, rig.player->bufferedSeconds());
    if (rig.player->framesRendered() == before) continue;
    ++rendered;
    const auto index = SyntheticCamera::readFrameIndex(*rig.player->getLastRenderedImage());
    ASSERT_TRUE(index.has_value());
    if (last) EXPECT_GT(*index, *last);
    last = index;
  }
  EXPECT_EQ(rig.player->audioClockSeconds(), clockStopped);
  EXPECT_GE(rendered, 15u);
  EXPECT_LE(mostBuffered - bufferedBefore, 0.4);
  EXPECT_EQ(rig.player->playState(), ZORVPlayerStatePlaying);
  rig.player->stop();
}

}  // namespace
}  // namespace zorva
