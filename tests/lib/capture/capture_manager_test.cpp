// The capture manager on synthetic cameras: presets, frame rate, camera
// switching, the black first frame of a background-capable broadcast, and
// interruptions (black frames, session filtering, no notices after a stop).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/CaptureSession.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/SyntheticCamera.h>

#include "support/Wait.h"
#include "zorva/capture/CastrelCaptureManager.h"
#include "zorva/foundation/VideoFrameDelegate.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {
namespace {

using platform::CaptureDevice;
using platform::CaptureDeviceFormat;
using platform::FrameRateRange;
using platform::MediaTime;
using platform::PixelBufferRef;
using platform::SyntheticCamera;
using platform::SyntheticCameraOptions;

// Only the video size is set; every other setting keeps the config's default.
std::shared_ptr<ZorvaConfig> makeConfig(uint64_t w, uint64_t h) {
  auto c = std::make_shared<ZorvaConfig>();
  c->setVideoWidth(w);
  c->setVideoHeight(h);
  return c;
}

// A 32-bit BGRA format of the given size with one frame-rate range of 1 to 30 per second, for
// cameras built case by case in the preset test.
CaptureDeviceFormat format(int w, int h) {
  CaptureDeviceFormat f;
  f.mediaSubType = platform::kPixelFormat32BGRA;
  f.width = w;
  f.height = h;
  f.videoSupportedFrameRateRanges = {FrameRateRange::fromRates(1, 30)};
  return f;
}

// Records what the manager delivers, on the capture queue.
class Recorder : public VideoFrameDelegate {
 public:
  // Each delivered buffer adds a frame, its duration and an event, "black" when every byte is
  // zero, all under the lock, so that waitForEvent on another thread sees a consistent list.
  void didOutputImageBuffer(const PixelBufferRef& b, MediaTime, MediaTime duration) override {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(b);
    durations.push_back(duration);
    events.push_back(isBlack(*b) ? "black" : "frame");
    cv.notify_all();
  }
  void videoCaptureInterruptionStarted() override { note("started"); }
  // The manager's generatingBlackFrames is read at the moment the end is told; if the weak owner
  // is already gone, the plain "ended" is noted.
  void videoCaptureInterruptionEnded() override {
    const auto manager = owner.lock();
    note(manager && manager->generatingBlackFrames() ? "ended while generating" : "ended");
  }
  // The queue the manager reports is stored so a test can compare it with captureQueue().
  void videoCaptureUsingQueue(const std::shared_ptr<platform::SerialQueue>& q) override {
    std::lock_guard<std::mutex> lock(mutex);
    queue = q;
  }
  void note(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
    cv.notify_all();
  }
  // Matches the event anywhere in the list, not only the last one, and returns false after
  // kPatience so a missing event fails the assertion instead of hanging.
  bool waitForEvent(const std::string& e) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, zorva::testsupport::kPatience,
                       [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  // A buffer is black only if every byte is zero; a buffer with no data therefore counts as black.
  static bool isBlack(const platform::PixelBuffer& b) {
    for (size_t i = 0; i < b.dataSize(); ++i) {
      if (b.baseAddress()[i] != 0) return false;
    }
    return true;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<PixelBufferRef> frames;
  std::vector<MediaTime> durations;
  std::vector<std::string> events;
  std::shared_ptr<platform::SerialQueue> queue;
  // Weak, so the recorder does not keep the manager alive.
  std::weak_ptr<CastrelCaptureManager> owner;
};

class CaptureManagerTest : public testing::Test {
 protected:
  // With manual pacing the tests decide when frames arrive: Running::emit asks for one frame and
  // drains the capture queue.
  void SetUp() override {
    auto backOptions = SyntheticCameraOptions::back();
    backOptions.manualPacing = true;
    auto frontOptions = SyntheticCameraOptions::front();
    frontOptions.manualPacing = true;
    back = SyntheticCamera::make(backOptions);
    front = SyntheticCamera::make(frontOptions);
    // Both cameras become the devices the manager can find; TearDown empties the list so the next
    // test starts without them.
    CaptureDevice::setDevices({back->device(), front->device()});
  }
  void TearDown() override { CaptureDevice::setDevices({}); }

  std::shared_ptr<SyntheticCamera> back, front;
};

TEST_F(CaptureManagerTest, PresetForTheConfiguredSize) {
  struct Case {
    uint64_t w, h;
    std::vector<CaptureDeviceFormat> formats;
    std::string preset;
  };
  const auto standard = SyntheticCameraOptions::defaultFormats();
  // With the standard formats the preset follows the width: 1300 is over 1280 and so gets
  // 1920x1080, and 4000 is over 3840 and gets High. The cases with their own formats show the
  // choice also depends on the sizes the camera offers.
  const Case cases[] = {
      {1280, 720, standard, platform::kCaptureSessionPreset1280x720},
      {640, 480, standard, platform::kCaptureSessionPreset640x480},  // exactly 640 wide
      {640, 360, standard, platform::kCaptureSessionPreset640x480},
      {1300, 700, standard, platform::kCaptureSessionPreset1920x1080},
      {4000, 3000, standard, platform::kCaptureSessionPresetHigh},
      {320, 240, {format(640, 480), format(1280, 720)}, platform::kCaptureSessionPreset640x480},
      {3000, 3000, {format(1280, 720), format(3840, 2160)}, platform::kCaptureSessionPreset3840x2160},
      {300, 200, {format(800, 600)}, platform::kCaptureSessionPresetLow},  // no preset size at all
      {600, 400, {format(800, 600)}, platform::kCaptureSessionPresetMedium},
      {300, 200, {format(1920, 1080)}, platform::kCaptureSessionPreset1920x1080},  // falls through
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto options = SyntheticCameraOptions::back();
    options.manualPacing = true;
    options.formats = c.formats;
    auto camera = SyntheticCamera::make(options);
    // Each case replaces the device list with its own camera, so the manager sees only that
    // camera's formats.
    CaptureDevice::setDevices({camera->device()});
    auto manager = CastrelCaptureManager::make(makeConfig(c.w, c.h));
    EXPECT_EQ(manager->captureSession()->sessionPreset(), c.preset);
  }

  // Each pair sits on or just past a threshold, and each threshold is inclusive: 352 gives 352x288
  // but 353 moves up to 640x480. Past 3840 the result is an empty string, not a preset.
  const std::pair<uint64_t, std::string> widths[] = {
      {352, platform::kCaptureSessionPreset352x288},
      {353, platform::kCaptureSessionPreset640x480},
      {640, platform::kCaptureSessionPreset640x480},
      {641, platform::kCaptureSessionPreset1280x720},
      {1280, platform::kCaptureSessionPreset1280x720},
      {1281, platform::kCaptureSessionPreset1920x1080},
      {1920, platform::kCaptureSessionPreset1920x1080},
      {3840, platform::kCaptureSessionPreset3840x2160},
      {3841, ""},
  };
  for (const auto& [width, preset] : widths) EXPECT_EQ(CastrelCaptureManager::presetForBroadcastWidth(width), preset);
  // The front camera's default formats give four frame sizes.
  EXPECT_EQ(CastrelCaptureManager::supportedFrameSizesForDevice(front->device()).size(), 4u);
}

TEST_F(CaptureManagerTest, FrameRateOnlyWhenARangeHoldsIt) {
  auto manager = CastrelCaptureManager::make(makeConfig(640, 480));
  ASSERT_TRUE(manager->setCamera(back->device()));
  // An accepted rate sets both the minimum and the maximum frame duration to 1/15, fixing the
  // rate.
  manager->setFrameRate(15);
  EXPECT_EQ(back->device()->activeVideoMinFrameDuration(), MediaTime::make(1, 15));
  EXPECT_EQ(back->device()->activeVideoMaxFrameDuration(), MediaTime::make(1, 15));
  manager->setFrameRate(60);  // no range holds 1/60
  EXPECT_EQ(back->device()->activeVideoMinFrameDuration(), MediaTime::make(1, 15));
  // The manager records 0, but the device keeps its earlier 1/15 durations.
  manager->setFrameRate(0);  // nothing to divide
  EXPECT_EQ(manager->frameRate(), 0u);
  EXPECT_EQ(back->device()->activeVideoMinFrameDuration(), MediaTime::make(1, 15));
}

TEST_F(CaptureManagerTest, CameraSwitchMirrorsTheFrontAndKeepsTheOldOneWhenRefused) {
  auto config = makeConfig(640, 480);
  config->setMirrorFrontCamera(true);
  auto manager = CastrelCaptureManager::make(config);
  ASSERT_TRUE(manager->setCamera(back->device()));
  // The orientation is set on the first output's video connection before any switch, so the later
  // checks can show that it survives each camera change.
  auto connection = manager->captureSession()->outputs().at(0)->connectionWithMediaType(platform::kMediaTypeVideo);
  ASSERT_TRUE(connection);
  connection->setVideoOrientation(platform::kCaptureVideoOrientationLandscapeLeft);

  ASSERT_TRUE(manager->setCamera(front->device()));
  EXPECT_EQ(manager->videoCaptureDevice(), front->device());
  EXPECT_TRUE(manager->videoMirrored());
  EXPECT_EQ(manager->videoConnectionOrientation(), platform::kCaptureVideoOrientationLandscapeLeft);

  ASSERT_TRUE(manager->setCamera(back->device()));
  EXPECT_FALSE(manager->videoMirrored());
  EXPECT_EQ(manager->videoConnectionOrientation(), platform::kCaptureVideoOrientationLandscapeLeft);

  // Once the front camera's input fails, the switch returns false and the back camera stays
  // current and unmirrored.
  front->setInputFailure(platform::CaptureError{platform::kCaptureErrorDeviceInUseByAnotherApplication, "busy"});
  EXPECT_FALSE(manager->setCamera(front->device()));
  EXPECT_EQ(manager->videoCaptureDevice(), back->device());
  EXPECT_EQ(manager->currentCamera(), back->device());
  EXPECT_FALSE(manager->videoMirrored());
}

// A running manager on the back camera with a recorder as its delegate.
struct Running {
  // The owner is set before capture starts so that interruption ends can query the manager. The
  // delegate is installed before startCapture, and the rate of 30 gives the 1/30 s duration that a
  // later test checks.
  explicit Running(const std::shared_ptr<ZorvaConfig>& config, const std::shared_ptr<SyntheticCamera>& camera)
      : camera(camera), manager(CastrelCaptureManager::make(config)), recorder(std::make_shared<Recorder>()) {
    recorder->owner = manager;
    manager->setCamera(camera->device());
    manager->setVideoFrameDelegate(recorder);
    manager->setFrameRate(30);
    manager->startCapture();
  }
  // Stopping here also covers tests that stopped and restarted capture themselves.
  ~Running() { manager->stopCapture(); }
  // Draining the capture queue means the delegate has seen the frame before emit returns.
  void emit() {
    camera->emitFrames(1);
    manager->captureQueue()->drain();
  }
  std::shared_ptr<SyntheticCamera> camera;
  std::shared_ptr<CastrelCaptureManager> manager;
  std::shared_ptr<Recorder> recorder;
};

// The frame emitted before encoding arrives as is. The first one after startEncoding is black at
// the configured 640x480, and the one after it is a real frame again.
TEST_F(CaptureManagerTest, FirstFrameAfterStartEncodingIsBlackWithBackgroundBroadcasting) {
  auto config = makeConfig(640, 480);
  config->setBackgroundBroadcastEnabled(true);
  config->setBroadcastVideoOrientation(ZORVBroadcastOrientationAlwaysLandscape);
  Running r(config, back);
  r.emit();
  r.manager->startEncoding();
  // The drain lets the encoding start take effect on the capture queue before encode() is checked.
  r.manager->captureQueue()->drain();
  EXPECT_TRUE(r.manager->encode());
  r.emit();
  r.emit();
  std::lock_guard<std::mutex> lock(r.recorder->mutex);
  EXPECT_EQ(r.recorder->queue, r.manager->captureQueue());
  ASSERT_EQ(r.recorder->events, (std::vector<std::string>{"frame", "black", "frame"}));
  EXPECT_EQ(r.recorder->frames[1]->width(), 640u);
  EXPECT_EQ(r.recorder->frames[1]->height(), 480u);
}

TEST_F(CaptureManagerTest, InterruptionWhileEncodingFeedsBlackFramesOnTheCaptureQueue) {
  auto config = makeConfig(640, 480);
  config->setBackgroundBroadcastEnabled(true);
  Running r(config, back);
  r.manager->startEncoding();
  r.manager->captureQueue()->drain();

  // With background broadcasting on and encoding running, this interruption reason makes the
  // manager tell the start and then feed black frames.
  back->beginInterruption(platform::kCaptureInterruptionReasonVideoDeviceNotAvailableInBackground);
  ASSERT_TRUE(r.recorder->waitForEvent("started"));
  ASSERT_TRUE(r.recorder->waitForEvent("black"));
  EXPECT_TRUE(r.manager->generatingBlackFrames());
  back->endInterruption();
  ASSERT_TRUE(r.recorder->waitForEvent("ended"));
  r.manager->captureQueue()->drain();
  EXPECT_FALSE(r.manager->generatingBlackFrames());
  std::lock_guard<std::mutex> lock(r.recorder->mutex);
  // The generator is stopped before the end is told.
  EXPECT_EQ(std::count(r.recorder->events.begin(), r.recorder->events.end(), "ended while generating"), 0);
  // The generated frames carry the 1/30 s duration of the rate Running set, at a nanosecond scale.
  EXPECT_EQ(r.recorder->durations.back(), MediaTime::fromSeconds(1.0 / 30, 1000000000));
}

TEST_F(CaptureManagerTest, InterruptionNoticesOfOtherSessionsOrAfterStopAreIgnored) {
  auto config = makeConfig(640, 480);
  Running r(config, back);
  auto& center = platform::NotificationCenter::defaultCenter();
  // Each post drains the capture queue, so any handling of the notice has finished before the
  // count is read.
  auto post = [&](const platform::CaptureSessionRef& session) {
    center.post(platform::kCaptureSessionWasInterruptedNotification,
                {{platform::kCaptureSessionNotificationSessionKey, session}});
    r.manager->captureQueue()->drain();
  };
  auto started = [&] {
    std::lock_guard<std::mutex> lock(r.recorder->mutex);
    return std::count(r.recorder->events.begin(), r.recorder->events.end(), "started");
  };
  // A notice about a session other than the manager's own is not counted.
  auto other = platform::CaptureSession::make();
  post(other);
  EXPECT_EQ(started(), 0);
  post(r.manager->captureSession());
  EXPECT_EQ(started(), 1);

  // After a stop the notice is ignored. After two starts in a row, a single notice is counted only
  // once.
  r.manager->stopCapture();
  post(r.manager->captureSession());
  EXPECT_EQ(started(), 1);
  r.manager->startCapture();
  r.manager->startCapture();
  post(r.manager->captureSession());
  EXPECT_EQ(started(), 2);  // one registration however often capture starts
}

}  // namespace
}  // namespace zorva
