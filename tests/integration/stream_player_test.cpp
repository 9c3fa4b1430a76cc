// The stream player against the test server, with a manual display link and a
// manual audio output so that presentation is driven tick by tick from the
// test, and the stream pushed by the test too: each display period pushes a
// tick's worth of it and waits until the decoder has given back every picture
// pushed, so a period sees the same stream, decoded as far, on any machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <zorv/testserver/TestServer.h>
#include <zorva/platform/AudioOutput.h>
#include <zorva/platform/Clock.h>
#include <zorva/platform/DisplayLink.h>
#include <zorva/platform/FrameTrace.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/SyntheticCamera.h>
#include <zorva/platform/View.h>

#include "playback/QVEPlayer.h"
#include "support/PacedFeeder.h"
#include "support/PlaybackMedia.h"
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

// What the player's frame trace marks: the pictures it took in, and by their
// time stamp (milliseconds) those it handed to the decoder and those the
// decoder gave back.
struct PictureTrace {
  std::mutex mutex;
  uint64_t received = 0;
  std::set<int64_t> handed, decoded;
};
PictureTrace pictureTrace;
void tracePictures(FramePoint point, int64_t key, int64_t, int64_t) {
  if (point != FramePoint::Prerolled && point != FramePoint::Decoding && point != FramePoint::Decoded) return;
  std::lock_guard guard(pictureTrace.mutex);
  if (point == FramePoint::Prerolled) ++pictureTrace.received;
  if (point == FramePoint::Decoding) pictureTrace.handed.insert(key);
  if (point == FramePoint::Decoded) pictureTrace.decoded.insert(key);
}

struct Rig {
  // The player's own clock (the bound on a play without media) moves with the
  // periods played, not with the time a loaded machine takes over them.
  ManualClock clock;
  testserver::TestServer server;
  std::shared_ptr<RecordingPlayerCallback> callback = std::make_shared<RecordingPlayerCallback>();
  std::shared_ptr<QVEPlayer> player;
  std::unique_ptr<PacedFeeder> feeder;
  std::shared_ptr<const testsupport::TestMedia> clip;
  ViewRef view;
  // Media indexes of pictures the decoder fails on: they never come out of it.
  std::set<size_t> undecodable;
  std::set<int64_t> undecodableKeys;  // their time stamps (ms), as the frame trace names them
  double pushed = 0;                  // media time pushed so far, without the lead
  bool decoderStuck = false;          // a wait for the decoder failed: the play goes on without waiting

  Rig() {
    {
      std::lock_guard guard(pictureTrace.mutex);
      pictureTrace.received = 0;
      pictureTrace.handed.clear();
      pictureTrace.decoded.clear();
    }
    setFrameTraceSink(&tracePictures);
  }
  ~Rig() { setFrameTraceSink(nullptr); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // How the stream reaches the server: a tick more each period (looping or
  // not), or all of it before the play, sent to the player at once when it
  // joins (the test server's join burst).
  enum class Feed { Paced, Looping, AtJoin };

  void start(float syncOffset, double preroll = 0.0,
             const std::shared_ptr<const testsupport::TestMedia>& media = testsupport::liveTestMedia(),
             Feed feed = Feed::Paced) {
    ASSERT_TRUE(server.start());
    ASSERT_FALSE(media->audio.empty());
    clip = media;
    for (const size_t i : undecodable) {
      undecodableKeys.insert(int64_t(PacedFeeder::kTimecodeBase) +
                             std::llround(double(i) * 1000.0 / media->framesPerSecond));
    }
    if (feed == Feed::AtJoin) {
      server.setJoinBurst(true);
      testsupport::pushAllAtOnce(server, "cam", *media);
    } else {
      feeder = std::make_unique<PacedFeeder>(server, "cam", media, feed == Feed::Looping);
      feeder->pushUntil(-1);  // the configurations
    }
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

  // A tick's worth more of the stream, then a wait until the player has done
  // with it what it would do given time (the player reads, polls and decodes
  // on threads of its own, the poll on a real-time timer): it has taken in
  // every picture pushed (the audio before the newest picture has then been
  // read too), its poll has nothing left to hand on (the preroll is empty, or
  // VideoPresenter::kMostDecodedPicturesWaiting pictures wait decoded), and
  // the decoder has given back every picture handed to it, but those it fails
  // on. Pictures let go without a decode (far behind the clock) have left the
  // preroll too. Each picture is accounted for once, so the audio clock never
  // runs ahead of a poll that has yet to run.
  void feed() {
    pushed += kTick;
    if (feeder) feeder->pushUntil(pushed + kLead);
    const size_t sent = feeder ? feeder->videoFramesSent() : clip->video.size();
    if (decoderStuck) return;
    std::string stuckAt;
    decoderStuck = !testsupport::waitUntil([&] {
      {
        std::lock_guard guard(pictureTrace.mutex);
        if (pictureTrace.received < sent) {
          stuckAt = std::to_string(pictureTrace.received) + " of " + std::to_string(sent) + " pictures pushed arrived";
          return false;
        }
      }
      // Asked on the present queue, where the poll hands a sample on in one go.
      auto pollDone = std::make_shared<std::atomic<int>>(-1);
      if (auto* l = link()) {
        l->queue()->async([pollDone, p = player] {
          pollDone->store(p->compressedPicturesWaiting() == 0 ||
                          p->decodedPicturesWaiting() >= VideoPresenter::kMostDecodedPicturesWaiting);
        });
      }
      if (!testsupport::waitUntil([&] { return pollDone->load() >= 0; })) {
        stuckAt = "the present queue did not run";
        return false;
      }
      if (pollDone->load() == 0) {
        stuckAt = std::to_string(player->compressedPicturesWaiting()) + " pictures wait compressed";
        return false;
      }
      // Nothing is handed to the decoder now until the next tick.
      std::lock_guard guard(pictureTrace.mutex);
      for (const int64_t key : pictureTrace.handed) {
        if (!pictureTrace.decoded.contains(key) && !undecodableKeys.contains(key)) {
          stuckAt = "the picture at " + std::to_string(key) + " ms did not come out of the decoder";
          return false;
        }
      }
      return true;
    });
    EXPECT_FALSE(decoderStuck) << stuckAt << "; " << whereItStands();
  }

  // What the player and the server say, for a play that got stuck.
  std::string whereItStands() const {
    std::ostringstream o;
    o << "player state " << int(player->playState()) << ", rendered " << player->framesRendered() << ", dropped "
      << player->framesDropped() << ", buffered " << player->bufferedSeconds() << " s (decoded "
      << player->decodedPicturesWaiting() << ", compressed " << player->compressedPicturesWaiting()
      << "), bytes received " << player->bytesReceived();
    for (const auto& c : server.connections()) {
      o << "; server connection " << c.id << " sent video " << c.sent.video << " (key " << c.sent.videoKeyFrames
        << ", held back " << c.sent.videoHeldBack << "), audio " << c.sent.audio << ", bytes " << c.sent.bytesSent
        << " of " << c.sent.bytesQueued;
    }
    return o.str();
  }

  // One display period: the stream goes on, the audio output plays a tick's
  // worth, the clock reaches the player, then the link ticks. Returns what the
  // output played.
  std::vector<int16_t> period() {
    feed();
    return play();
  }
  // A tick's worth of time: the audio output plays it.
  std::vector<int16_t> render() {
    clock.advanceNanos(int64_t(kTick * 1e9));
    auto* out = audio();
    return out ? out->render(kFramesPerTick) : std::vector<int16_t>{};
  }
  // The same with no more of the stream (it stalls).
  std::vector<int16_t> play() {
    std::vector<int16_t> played = render();
    drainMainQueue();
    if (auto* l = link()) l->tick();
    return played;
  }
  // The audio clock minus the time of the picture shown, less the offset.
  double avOffset() const {
    return player->audioClockSeconds() - player->lastRenderedVideoSeconds() - double(player->syncOffset());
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
      rig.render();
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
    rig.render();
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

// Seconds of a 440 Hz tone in stereo PCM at 44100 Hz: the 0.1 s blocks that
// hold it.
double toneSeconds(const std::vector<int16_t>& samples) {
  constexpr size_t kBlock = 4410;
  double seconds = 0;
  for (size_t at = 0; (at + kBlock) * 2 <= samples.size(); at += kBlock) {
    if (std::abs(testsupport::toneFrequency(samples.data() + at * 2, kBlock, 2, 44100) - 440.0) < 10) seconds += 0.1;
  }
  return seconds;
}

// A server that sends a whole short clip at once when the play joins (its cached
// group of pictures): the sound that arrived before the preroll ended is heard,
// in order, and the pictures follow it at the clip's own rate: 3 s into the
// sound the view shows the clip's picture at 3 s.
TEST(StreamPlayer, AClipThatArrivesAtOncePlaysItsSoundAndPicturesInStep) {
  testsupport::TestMediaShape shape;
  shape.width = 320;
  shape.height = 240;
  shape.framesPerSecond = 30;
  shape.keyFrameInterval = 1000;  // one group of pictures
  shape.seconds = 6.0;
  const auto media = testsupport::makeTestMedia(shape);
  ASSERT_EQ(std::count_if(media->video.begin(), media->video.end(), [](const auto& f) { return f.key; }), 1);
  Rig rig;
  rig.start(0.0f, 0.0, media, Rig::Feed::AtJoin);
  std::vector<int16_t> heard;
  double worst = 0;
  const double bound = 1.0 / 30 + kTick + 1024.0 / 44100;
  // The clip's time: its first time stamp is the feeder's base.
  const double clipStart = double(PacedFeeder::kTimecodeBase) / 1000.0;
  std::optional<double> snapshotAt;
  // The clip's 6 s and a second more.
  for (int i = 0; i < 210; ++i) {
    const uint64_t shown = rig.player->framesRendered();
    const auto played = rig.period();
    heard.insert(heard.end(), played.begin(), played.end());
    if (rig.player->framesRendered() > shown && shown > 15 && rig.player->audioClockSeconds() > 0) {
      worst = std::max(worst, std::abs(rig.avOffset()));
    }
    // 3 s into the clip by the sound heard, the view shows the clip's picture of then.
    const double heardUpTo = rig.player->audioClockSeconds() - clipStart;
    if (!snapshotAt && rig.player->audioClockSeconds() > 0 && heardUpTo >= 3.0) {
      snapshotAt = heardUpTo;
      auto snapshot = rig.view->snapshot();
      ASSERT_TRUE(snapshot);
      const auto index = SyntheticCamera::readFrameIndex(*snapshot->pixelBuffer());
      ASSERT_TRUE(index.has_value());
      EXPECT_NEAR(double(*index) / shape.framesPerSecond, heardUpTo, 0.2) << "picture " << *index;
    }
  }
  EXPECT_TRUE(snapshotAt.has_value()) << "the sound never reached 3 s";
  EXPECT_GE(toneSeconds(heard), 5.5);
  EXPECT_GE(rig.player->framesRendered(), 171u);  // 95 % of the clip's 180 pictures
  EXPECT_LE(worst, bound);
  rig.player->stop();
}

// After a stall the server sends what it held back at once. The picture does
// not trail the sound: within 3 s of the data flowing again the pictures are in
// step with the audio clock.
TEST(StreamPlayer, AfterAStallThePictureIsBackInStepWithinThreeSeconds) {
  Rig rig;
  rig.start(0.0f, 0.0, testsupport::liveTestMedia(), Rig::Feed::Looping);
  const double inStep = 1.0 / 15 + kTick + 1024.0 / 44100;
  for (int i = 0; i < 200 && !(i >= 60 && rig.player->framesRendered() > 5 && std::abs(rig.avOffset()) <= inStep); ++i)
    rig.period();
  ASSERT_LE(std::abs(rig.avOffset()), inStep);
  const uint64_t id = rig.server.connections().back().id;
  rig.server.setStalled(id, true);
  // Ten seconds of the stream wait in the server while the sound runs dry.
  rig.pushed += 10.0;
  rig.feeder->pushUntil(rig.pushed + kLead);
  for (int i = 0; i < 30; ++i) rig.play();
  rig.server.setStalled(id, false);
  // Three seconds of the player's clock (90 periods), then in step for good:
  // within a frame, a tick and an audio block, as in steady play.
  for (int i = 0; i < 90; ++i) rig.period();
  int shownInStep = 0;
  for (int i = 0; i < 30; ++i) {
    const uint64_t shown = rig.player->framesRendered();
    rig.period();
    if (rig.player->framesRendered() == shown) continue;
    ++shownInStep;
    EXPECT_LE(std::abs(rig.avOffset()), inStep) << i;
  }
  EXPECT_GE(shownInStep, 10);
  rig.player->stop();
}

// A stream with sound only that stalls: the player says it is buffering, as it
// does for pictures, and playing again once the sound comes back.
TEST(StreamPlayer, AStallOfASoundOnlyStreamIsReportedAsBuffering) {
  auto media = std::make_shared<testsupport::TestMedia>(*testsupport::liveTestMedia());
  media->video.clear();
  Rig rig;
  rig.start(0.0f, 0.0, media, Rig::Feed::Looping);
  const auto countOf = [&](ZORVPlayerState state) {
    const auto states = rig.callback->states();
    return std::count(states.begin(), states.end(), state);
  };
  // The sound comes through the network on the player's own threads: periods
  // go on until it plays.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    rig.period();
    return countOf(ZORVPlayerStatePlaying) > 0;
  }));
  ASSERT_EQ(countOf(ZORVPlayerStatePlaying), 1);
  const auto buffering = countOf(ZORVPlayerStateBuffering);
  const uint64_t id = rig.server.connections().back().id;
  rig.server.setStalled(id, true);
  // The sound runs dry as the output plays on.
  for (int i = 0; i < 300 && countOf(ZORVPlayerStateBuffering) == buffering; ++i) rig.play();
  EXPECT_EQ(countOf(ZORVPlayerStateBuffering), buffering + 1) << "the stall was not reported";
  rig.server.setStalled(id, false);
  EXPECT_TRUE(testsupport::waitUntil([&] {
    rig.period();
    return countOf(ZORVPlayerStatePlaying) > 1;
  }));
  EXPECT_EQ(countOf(ZORVPlayerStatePlaying), 2);
  rig.player->stop();
}

// A publisher that restarts behind a server that keeps the play open: the
// time stamps jump back 20 s in both tracks. The picture keeps moving in step
// with the sound, and nothing piles up waiting for the old time to come round.
TEST(StreamPlayer, TimeStampsThatJumpBackKeepThePictureMoving) {
  Rig rig;
  rig.server.setTimecodeShift(1, 30'000);  // the player's connection is the server's first
  rig.start(0.0f, 0.0, testsupport::liveTestMedia(), Rig::Feed::Looping);
  const double inStep = 1.0 / 15 + kTick + 1024.0 / 44100;
  for (int i = 0; i < 200 && !(i >= 60 && rig.player->framesRendered() > 5 && std::abs(rig.avOffset()) <= inStep); ++i)
    rig.period();
  ASSERT_LE(std::abs(rig.avOffset()), inStep);
  ASSERT_EQ(rig.server.connections().front().id, 1u);
  rig.server.setTimecodeShift(1, 10'000);
  const uint64_t droppedBefore = rig.player->framesDropped();
  uint64_t shown = 0;
  double mostBuffered = 0;
  std::optional<uint64_t> last;
  for (int i = 0; i < 60; ++i) {  // two seconds
    const uint64_t before = rig.player->framesRendered();
    rig.period();
    mostBuffered = std::max(mostBuffered, rig.player->bufferedSeconds());
    if (rig.player->framesRendered() == before) continue;
    ++shown;
    const auto index = SyntheticCamera::readFrameIndex(*rig.player->getLastRenderedImage());
    ASSERT_TRUE(index.has_value());
    if (last && *index < *last) EXPECT_EQ(*index, 0u) << "only the looping media starts its indexes again";
    last = index;
  }
  EXPECT_GE(shown, 25u);  // of 30
  EXPECT_LE(rig.player->framesDropped() - droppedBefore, 5u);
  EXPECT_LE(mostBuffered, 1.0);
  EXPECT_LE(std::abs(rig.avOffset()), inStep);
  rig.player->stop();
}

// A preroll holds the stream as it came, compressed: what waits decoded stays a
// few pictures however long the preroll, and the play starts after it.
TEST(StreamPlayer, APrerollHoldsTheStreamCompressed) {
  Rig rig;
  constexpr double kPreroll = 3.0;
  rig.start(0.0f, kPreroll);
  uint32_t mostDecoded = 0;
  for (int i = 0; i < 89; ++i) {  // the preroll's three seconds
    rig.period();
    mostDecoded = std::max(mostDecoded, rig.player->decodedPicturesWaiting());
  }
  EXPECT_EQ(rig.player->framesRendered(), 0u);
  EXPECT_GE(rig.player->bufferedSeconds(), 2.5);  // what arrived meanwhile waits
  EXPECT_LE(mostDecoded, VideoPresenter::kMostDecodedPicturesWaiting);
  for (int i = 0; i < 60 && rig.player->framesRendered() < 10; ++i) rig.period();
  EXPECT_GE(rig.player->framesRendered(), 10u);
  rig.player->stop();
}

// The volume and mute set while the sound output comes up (off the read
// queue) are those the audio player plays with, whichever comes first: the
// settings or the player.
TEST(StreamPlayer, TheVolumeAndMuteSetWhileTheSoundComesUpAreItsOwn) {
  Rig rig;
  rig.start(0.0f);
  rig.player->setVolume(0.25f);
  rig.player->setMuted(true);
  // The sound output comes up with the stream's first sound.
  for (int i = 0; i < 30 && !rig.player->audioPlayer(); ++i) rig.period();
  ASSERT_TRUE(testsupport::waitUntil([&] { return rig.player->audioPlayer() != nullptr; }));
  const auto audio = rig.player->audioPlayer();
  EXPECT_EQ(audio->volume(), 0.25f);
  EXPECT_TRUE(audio->muted());
  rig.player->stop();
}

// The received rate the player reports (kbit/s, every 3 s of display time) is
// the bytes it has read over the display link's time since the play began:
// judged by the manual link's own times and the player's byte count, so a slow
// machine gives the same verdict.
TEST(StreamPlayer, TheReceivedRateIsTheBytesReadOverTheDisplayTime) {
  Rig rig;
  rig.start(0.0f);
  rig.period();
  const double firstTick = rig.link()->timestamp();
  bool reported = false;
  for (int i = 0; i < 200 && !reported; ++i) {
    rig.feed();
    const uint64_t before = rig.player->bytesReceived();
    rig.play();
    const uint32_t rate = rig.player->currentBPS();
    if (rate == 0) continue;
    reported = true;
    const uint64_t after = rig.player->bytesReceived();
    const double seconds = rig.link()->timestamp() - firstTick;
    EXPECT_GT(seconds, 3.0) << "reported before 3 s of display time";
    EXPECT_LT(seconds, 3.0 + 1.5 * kTick) << "reported late";
    // Whole kbit/s, rounded down, of the bytes read by the time of the tick.
    EXPECT_GE(double(rate) + 1.0, double(before) * 8.0 / seconds / 1000.0);
    EXPECT_LE(double(rate), double(after) * 8.0 / seconds / 1000.0);
  }
  EXPECT_TRUE(reported) << "no rate reported in 200 display periods";
  rig.player->stop();
}

}  // namespace
}  // namespace zorva
