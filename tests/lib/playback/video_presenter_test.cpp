// The stream player's picture side on its own: samples in, decoder, display
// ticks driven from here (display-link time, not the machine's), pictures out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <zorva/platform/CompressionSession.h>
#include <zorva/platform/FrameTrace.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/SyntheticCamera.h>

#include "playback/VideoPresenter.h"
#include "support/Wait.h"

namespace zorva {
namespace {

using namespace std::chrono;
using namespace platform;

constexpr double kTick = 1.0 / 30;

// The play around the presenter: on, playing, and counting what it is told.
struct PlayStub : VideoPresenterDelegate {
  std::atomic<bool> playing{true};
  std::atomic<int> failures{0};
  bool presenterIsPlaying() const override { return playing.load(); }
  bool presenterIsBackgrounded() const override { return false; }
  ZORVPlayerState presenterPlayState() const override { return ZORVPlayerStatePlaying; }
  void presenterReportsState(ZORVPlayerState) override {}
  void presenterFailed() override {
    playing.store(false);
    failures.fetch_add(1);
  }
  uint64_t presenterBytesReceived() const override { return 0; }
  void presenterDidPoll() override {}
  void presenterDidShowPicture() override {}
};

// `count` frames of the test pattern at 30 fps, encoded as one group (a key
// frame, then frames that depend on it), each sample with its format.
std::vector<MediaSampleRef> encodeGroup(int width, int height, int count) {
  std::vector<MediaSampleRef> samples;
  auto encoder = CompressionSession::create(width, height, [&](int32_t, uint32_t, const MediaSampleRef& sample) {
    if (sample) samples.push_back(sample);
  });
  if (!encoder) return {};
  (void)encoder->setMaxKeyFrameInterval(0);
  for (int i = 0; i < count; ++i) {
    auto frame = PixelBuffer::allocate(width, height);
    SyntheticCamera::drawTestPattern(*frame, uint64_t(i));
    if (encoder->encodeFrame(frame, MediaTime::make(1000 + i, 30), MediaTime::make(1, 30)) != 0) return {};
  }
  encoder->completeFrames();
  return samples;
}

struct PresenterRig {
  std::shared_ptr<PlayStub> play = std::make_shared<PlayStub>();
  std::shared_ptr<VideoPresenter> presenter = VideoPresenter::make(play);
  double now = 1.0;

  PresenterRig() { presenter->setCaptureLastRenderedFrame(true); }
  ~PresenterRig() { presenter->stop(); }

  void receive(const std::vector<MediaSampleRef>& samples) {
    for (const auto& s : samples) presenter->receiveSample(s, s->isKeyFrame() ? 1 : 0);
  }
  // Display ticks until `done`, each a frame apart in display-link time; the
  // decoder works in real time meanwhile, so the bound is generous.
  template <class Done>
  bool tickUntil(Done done) {
    const auto deadline = steady_clock::now() + seconds(20);
    while (!done()) {
      if (steady_clock::now() > deadline) return false;
      presenter->queue()->sync([&] { presenter->displayRefreshTimestamp(now); });
      now += kTick;
      std::this_thread::sleep_for(milliseconds(2));  // lets the poll and the decoder run
    }
    return true;
  }
  std::optional<uint64_t> shownIndex() const {
    auto image = presenter->lastRenderedImage();
    return image ? SyntheticCamera::readFrameIndex(*image) : std::nullopt;
  }
};

TEST(VideoPresenter, AKeyFrameDecodedBeforeTheFormatIsHandledIsShown) {
  // The order in which a play lost its first group: the poll takes the key
  // frame out and decodes it before anything else the format's arrival may
  // have queued on the present queue runs. One decoder serves the format, so
  // every picture of the group is shown.
  constexpr int kFrames = 8;
  const auto group = encodeGroup(320, 240, kFrames);
  ASSERT_EQ(group.size(), size_t(kFrames));
  ASSERT_TRUE(group[0]->isKeyFrame());
  PresenterRig rig;
  auto presentQueue = std::make_shared<testsupport::CallGate>();
  rig.presenter->queue()->async([presentQueue] { presentQueue->hold(); });  // holds the present queue
  rig.presenter->startPolling();                                            // the poll waits first in line
  rig.presenter->setFormat(group[0]->videoFormatDescription());
  rig.receive(group);
  presentQueue->letGo();
  ASSERT_TRUE(rig.tickUntil([&] {
    return rig.presenter->framesRendered() + rig.presenter->framesDropped() >= uint64_t(kFrames);
  })) << rig.presenter->framesRendered()
      << " shown, " << rig.presenter->framesDropped() << " dropped";
  EXPECT_EQ(rig.presenter->framesRendered(), uint64_t(kFrames));
  EXPECT_EQ(rig.presenter->framesDropped(), 0u);
  EXPECT_EQ(rig.shownIndex(), std::optional<uint64_t>(kFrames - 1));
  EXPECT_EQ(rig.play->failures.load(), 0);
}

TEST(VideoPresenter, TwoHundredShortPlaysEachShowTheirFirstPicture) {
  // Plays of a two-picture clip, each as the player starts one: the poll
  // runs, then the format and the samples arrive from the read queue. The
  // first picture shown is the key frame's.
  const auto clip = encodeGroup(96, 64, 2);
  ASSERT_EQ(clip.size(), 2u);
  const double keyTime = clip[0]->presentationTimeStamp().seconds();
  for (int play = 0; play < 200; ++play) {
    SCOPED_TRACE(testing::Message() << "play " << play);
    PresenterRig rig;
    rig.presenter->startPolling();
    rig.presenter->setFormat(clip[0]->videoFormatDescription());
    rig.receive(clip);
    const bool shown = rig.tickUntil(
        [&] { return rig.presenter->framesRendered() > 0 || rig.presenter->framesDropped() >= clip.size(); });
    ASSERT_TRUE(shown);
    ASSERT_GT(rig.presenter->framesRendered(), 0u);
    ASSERT_NEAR(rig.presenter->lastRenderedVideoSeconds(), keyTime, 1e-6);
  }
}

// The decoder's thread held at its first picture, as on a busy machine: what it
// gives back when let go comes to the present queue as one run.
struct DecoderGate {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool open = true;
  static inline int decoding = 0;  // samples handed to the decoder
  static void sink(FramePoint point, int64_t, int64_t, int64_t) {
    std::unique_lock lock(mutex);
    if (point == FramePoint::Decoding) ++decoding;
    changed.notify_all();
    if (point == FramePoint::Decoded) changed.wait(lock, [] { return open; });
  }
  static void close() {
    std::lock_guard lock(mutex);
    open = false;
    decoding = 0;
  }
  static void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  static bool waitForDecoding(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testsupport::kPatience, [&] { return decoding >= count; });
  }
};

// A play that is buffering, with no display tick to show a picture (a preroll,
// or a test's manual link): each sample goes to the decoder as it comes, one
// waiting at a time, and the decoder, behind, gives them all back at once. More
// than kMostDecodedPicturesWaiting wait decoded, so the poll decodes no more
// of the samples that keep coming; what waits must still make the play report
// playing.
TEST(VideoPresenter, PicturesTheDecoderGivesBackAtOnceEndTheBuffering) {
  struct BufferingPlay : PlayStub {
    std::atomic<ZORVPlayerState> state{ZORVPlayerStateBuffering};
    ZORVPlayerState presenterPlayState() const override { return state.load(); }
    void presenterReportsState(ZORVPlayerState s) override { state.store(s); }
  };
  constexpr int kHeldBack = 12;
  constexpr int kFrames = kHeldBack + 4;
  const auto group = encodeGroup(320, 240, kFrames);
  ASSERT_EQ(group.size(), size_t(kFrames));
  auto play = std::make_shared<BufferingPlay>();
  auto presenter = VideoPresenter::make(play);
  DecoderGate::close();
  setFrameTraceSink(&DecoderGate::sink);
  presenter->startPolling();
  presenter->setFormat(group[0]->videoFormatDescription());
  for (int i = 0; i < kHeldBack; ++i) {
    presenter->receiveSample(group[size_t(i)], i == 0 ? 1 : 0);
    ASSERT_TRUE(DecoderGate::waitForDecoding(i + 1)) << "sample " << i << " never went to the decoder";
  }
  EXPECT_EQ(play->state.load(), ZORVPlayerStateBuffering);  // nothing waited at any pop
  DecoderGate::release();
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return presenter->decodedPicturesWaiting() >= VideoPresenter::kMostDecodedPicturesWaiting; }));
  for (int i = kHeldBack; i < kFrames; ++i) presenter->receiveSample(group[size_t(i)], 0);
  EXPECT_TRUE(testsupport::waitUntil([&] { return play->state.load() == ZORVPlayerStatePlaying; }))
      << presenter->decodedPicturesWaiting() << " pictures wait decoded, still buffering";
  setFrameTraceSink(nullptr);
  presenter->stop();
}

TEST(VideoPresenter, APictureIsLateOnlyWhenMoreThanAFrameBehindTheClock) {
  constexpr int64_t kMs = 1'000'000;
  constexpr int64_t kFrame = 66'666'667;  // 15 fps
  constexpr int64_t kClock = 10'000 * kMs;
  struct Case {
    int64_t offsetMs;   // show pictures this much later than the sound
    int64_t pictureNs;  // its presentation time
    bool late;
  };
  const Case cases[] = {
      // No offset: late from more than a frame behind the clock.
      {0, 10'500 * kMs, false},  // ahead
      {0, kClock, false},
      {0, 9'950 * kMs, false},      // behind by less than a frame
      {0, kClock - kFrame, false},  // exactly a frame behind
      {0, kClock - kFrame - 1, true},
      {0, 9'900 * kMs, true},
      {0, 2'000 * kMs, true},
      // Shown 0.2 s later than the sound: late from 0.2 s and a frame behind.
      {200, 10'100 * kMs, false},
      {200, 9'800 * kMs, false},
      {200, 9'750 * kMs, false},
      {200, 9'700 * kMs, true},
      // Shown 0.1 s earlier: a picture at the clock is already late.
      {-100, 10'200 * kMs, false},
      {-100, 10'050 * kMs, false},
      {-100, kClock, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VideoPresenter::isLate(c.pictureNs, kClock, c.offsetMs * kMs, kFrame), c.late)
        << "picture " << c.pictureNs << " ns, offset " << c.offsetMs << " ms";
  }
}

// The BGRA copy handed out for the last picture: a caller that converted a
// picture a newer one replaced meanwhile does not keep its copy over the newer
// picture's (which a quicker caller made), and a copy is only ever handed out
// for the picture it was made from.
TEST(VideoPresenter, TheLastPicturesCopyIsKeptOnlyWhileItsPictureIsShown) {
  const auto picture = [] { return PixelBuffer::allocate(4, 4); };
  const PixelBufferRef first = picture(), second = picture(), third = picture();
  const PixelBufferRef firstCopy = picture(), secondCopy = picture(), thirdCopy = picture();
  VideoPresenter::LastPicture last;
  EXPECT_FALSE(last.copy());
  last.setShown(first);
  EXPECT_FALSE(last.copy());
  // One caller converts the first picture; the second is shown meanwhile, and
  // another caller converts it and keeps its copy before the first is done.
  last.setShown(second);
  last.keepCopy(second, secondCopy);
  last.keepCopy(first, firstCopy);
  EXPECT_EQ(last.copy(), secondCopy);
  EXPECT_EQ(last.shown(), second);
  // A newer picture has no copy until one is made of it.
  last.setShown(third);
  EXPECT_FALSE(last.copy());
  last.keepCopy(third, thirdCopy);
  EXPECT_EQ(last.copy(), thirdCopy);
  // A picture a newer one replaced is let go of with its copy (a decoder's
  // picture goes back to be decoded into), not kept until the next copy.
  std::weak_ptr<PixelBuffer> replaced, replacedCopy;
  {
    const PixelBufferRef fourth = picture(), fourthCopy = picture();
    replaced = fourth;
    replacedCopy = fourthCopy;
    last.setShown(fourth);
    last.keepCopy(fourth, fourthCopy);
  }
  last.setShown(first);
  EXPECT_TRUE(replaced.expired());
  EXPECT_TRUE(replacedCopy.expired());
  EXPECT_FALSE(last.copy());
}

}  // namespace
}  // namespace zorva
