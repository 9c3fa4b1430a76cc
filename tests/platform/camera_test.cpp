// Cameras: the synthetic camera driving the capture session end to end, the device
// controls, the orientation source, and the V4L2 camera through a fake device.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/CaptureSession.h>
#include <zorva/platform/Clock.h>
#include <zorva/platform/ImageOps.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/OrientationSource.h>
#include <zorva/platform/SyntheticCamera.h>

#include "capture/v4l2_camera.h"
#include "support/Wait.h"

using namespace zorva::platform;
using namespace std::chrono_literals;

namespace {

// Guards against a hang only; no test asserts on how long anything took.
constexpr auto kPatience = zorva::testsupport::kPatience;

// Collects delivered samples in arrival order. The delivery callback runs on the output's queue
// and, after storing a sample, blocks there while the gate is closed. This lets a test keep one
// frame inside the delegate and watch what the output does with the frames that follow.
class FrameCollector final : public CaptureVideoDataOutputDelegate {
 public:
  void captureOutputDidOutputSampleBuffer(CaptureVideoDataOutput&, const MediaSampleRef& sample,
                                          const CaptureConnectionRef&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    samples_.push_back(sample);
    cv_.notify_all();
    // The notify comes before the wait so that waitForCount sees the new sample even while this
    // call stays blocked. Waiting releases the mutex, which lets openGate take it.
    cv_.wait(lock, [&] { return !gated_; });
  }
  // While closed, the delegate holds on to the frame it was given (a late consumer).
  void closeGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gated_ = true;
  }
  void openGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gated_ = false;
    cv_.notify_all();
  }
  // Returns false if fewer than n samples have arrived within kPatience. Callers assert on the
  // result, so a stall fails the test instead of hanging it.
  bool waitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return samples_.size() >= n; });
  }
  // Returns a copy taken under the lock, so the test can look at it while deliveries go on.
  std::vector<MediaSampleRef> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<MediaSampleRef> samples_;
  bool gated_ = false;
};

// Records the session notices of one session.
class NoticeRecorder {
 public:
  // Registers on the default center for the five session notices. Every session in the process
  // posts to that same center, so each observer keeps only the notices whose session key points at
  // this session.
  explicit NoticeRecorder(const CaptureSessionRef& session) : session_(session.get()) {
    for (const char* name : {kCaptureSessionWasInterruptedNotification, kCaptureSessionInterruptionEndedNotification,
                             kCaptureSessionRuntimeErrorNotification, kCaptureSessionDidStartRunningNotification,
                             kCaptureSessionDidStopRunningNotification}) {
      tokens_.push_back(NotificationCenter::defaultCenter().addObserver(name, nullptr, [this](const Notification& n) {
        auto s = n.value<CaptureSessionRef>(kCaptureSessionNotificationSessionKey);
        // Compares raw pointers. session_ is a bare pointer, so the recorder does not keep the
        // session alive through it.
        if (!s || s->get() != session_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        notes_.push_back(n);
        cv_.notify_all();
      }));
    }
  }
  // The first notice of that name not yet taken.
  std::optional<Notification> waitFor(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Notification> found;
    // The predicate reruns on every notify and scans from the oldest notice. Erasing the match
    // means a second waitFor for the same name needs a second notice. If kPatience runs out, found
    // stays empty.
    cv_.wait_for(lock, kPatience, [&] {
      for (auto it = notes_.begin(); it != notes_.end(); ++it) {
        if (it->name == name) {
          found = *it;
          notes_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Names of the notices not yet taken by waitFor, oldest first.
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& n : notes_) out.push_back(n.name);
    return out;
  }

 private:
  const CaptureSession* session_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Notification> notes_;
  // The tokens returned by addObserver live as long as the recorder does.
  std::vector<ObserverToken> tokens_;
};

// With manual pacing, frames exist only when the test calls emitFrames, so every count below is
// exact.
SyntheticCameraOptions manualCamera() {
  auto o = SyntheticCameraOptions::back();
  o.manualPacing = true;
  return o;
}

// Sets both the min and the max frame duration to 1/rate, which fixes the rate; for example, 15
// gives 1/15 s. The lock comes first because the device setters refuse without it, and it is
// released even when a setter fails.
bool setFrameRate(const CaptureDeviceRef& device, int32_t rate) {
  if (!device->lockForConfiguration()) return false;
  const auto d = MediaTime::make(1, rate);
  // The && stops early: if the min duration is refused, the max is never tried and ok is false.
  const bool ok = device->setActiveVideoMinFrameDuration(d) && device->setActiveVideoMaxFrameDuration(d);
  device->unlockForConfiguration();
  return ok;
}

// A session with one camera input and one output delivering to a collector.
struct Rig {
  std::shared_ptr<SyntheticCamera> camera;
  CaptureSessionRef session = CaptureSession::make();
  CaptureVideoDataOutputRef output = CaptureVideoDataOutput::make();
  std::shared_ptr<FrameCollector> collector = std::make_shared<FrameCollector>();
  std::shared_ptr<SerialQueue> queue = SerialQueue::make("camera-test.frames");

  // Builds the input, then the preset, then the output. The EXPECTs report a refused input or
  // preset without aborting the constructor, so the test goes on and fails later where it relies
  // on them.
  explicit Rig(SyntheticCameraOptions options = manualCamera(), const char* preset = kCaptureSessionPreset640x480)
      : camera(SyntheticCamera::make(std::move(options))) {
    auto input = CaptureDeviceInput::make(camera->device());
    EXPECT_TRUE(input && session->canAddInput(input));
    session->addInput(input);
    EXPECT_TRUE(session->setSessionPreset(preset));
    // The delegate and its queue are set before the output joins the session, so the first frame
    // already has somewhere to go.
    output->setSampleBufferDelegate(collector, queue);
    session->addOutput(output);
  }
  // Emits one frame and waits until the delegate has had it.
  void emitAndDrain(size_t n = 1) {
    // Draining after each single frame means at most one frame is ever waiting for the delegate.
    // No frame should be late, so none should be dropped.
    for (size_t i = 0; i < n; ++i) {
      camera->emitFrames(1);
      queue->drain();
    }
  }
};

}  // namespace

// --- the registry ------------------------------------------------------------------------

TEST(CameraRegistry, DeviceNamesChooseTheCameras) {
  // The "test:" scheme installs two synthetic cameras, the back one first and then the front one.
  ASSERT_TRUE(CaptureDevice::useDevices("test:"));
  auto devices = CaptureDevice::devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->uniqueID(), "test:back");
  EXPECT_EQ(devices[0]->position(), kCaptureDevicePositionBack);
  EXPECT_EQ(devices[1]->position(), kCaptureDevicePositionFront);
  EXPECT_EQ(CaptureDevice::defaultDevice(), devices[0]);
  // A second call hands back the same device objects, so pointer equality holds across calls.
  EXPECT_EQ(CaptureDevice::devices()[1], devices[1]);  // identity is kept
  EXPECT_EQ(CaptureDevice::deviceWithUniqueID("test:front"), devices[1]);
  EXPECT_TRUE(CaptureDevice::devicesWithMediaType("soun").empty());
  EXPECT_TRUE(devices[0]->hasTorch());
  EXPECT_FALSE(devices[1]->hasTorch());

  // An unrecognised scheme returns false and leaves the two test devices registered, as the size
  // check below shows.
  EXPECT_FALSE(CaptureDevice::useDevices("webcam:0"));  // not understood: nothing changes
  EXPECT_EQ(CaptureDevice::devices().size(), 2u);
  // "null:" empties the registry, and with no devices there is no default.
  ASSERT_TRUE(CaptureDevice::useDevices("null:"));
  EXPECT_TRUE(CaptureDevice::devices().empty());
  EXPECT_EQ(CaptureDevice::defaultDevice(), nullptr);

  // Without a back camera the first one is the default.
  auto front = SyntheticCamera::make(SyntheticCameraOptions::front());
  CaptureDevice::setDevices({front->device()});
  EXPECT_EQ(CaptureDevice::defaultDevice(), front->device());
  // Empties the registry again so that later tests start with no devices.
  CaptureDevice::setDevices({});
}

// --- the test pattern -------------------------------------------------------------------

TEST(SyntheticCamera, FrameIndexReadsBackFromThePattern) {
  struct Case {
    size_t w, h;
    uint64_t index;
  };
  // The cases span 352x288 to 1920x1080, a ten-digit index and a narrow 130x20 frame. Each must
  // give back the index it was drawn with.
  for (const Case& c :
       {Case{352, 288, 0}, Case{640, 480, 7}, Case{1280, 720, 1234567890}, Case{1920, 1080, 42}, Case{130, 20, 99}}) {
    auto buffer = PixelBuffer::allocate(c.w, c.h);
    SyntheticCamera::drawTestPattern(*buffer, c.index);
    EXPECT_EQ(SyntheticCamera::readFrameIndex(*buffer), c.index) << c.w << "x" << c.h;
  }
  // The bars move from one frame to the next.
  auto a = PixelBuffer::allocate(640, 480), b = PixelBuffer::allocate(640, 480);
  SyntheticCamera::drawTestPattern(*a, 1);
  SyntheticCamera::drawTestPattern(*b, 2);
  // Byte offset of row 479, the last row. Comparing its 640 pixels of 4 bytes between frames 1 and
  // 2 shows that the bars moved.
  const size_t lastRow = 479 * a->bytesPerRow();
  EXPECT_NE(std::memcmp(a->baseAddress() + lastRow, b->baseAddress() + lastRow, 640 * 4), 0);
  // Too small for the box, or a blank picture: nothing to read.
  auto tiny = PixelBuffer::allocate(40, 8);
  // At 40x8 the pattern cannot hold the index box, so reading gives nullopt. The next line shows
  // that a freshly allocated buffer with no pattern drawn also reads as nullopt.
  SyntheticCamera::drawTestPattern(*tiny, 3);
  EXPECT_EQ(SyntheticCamera::readFrameIndex(*tiny), std::nullopt);
  EXPECT_EQ(SyntheticCamera::readFrameIndex(*PixelBuffer::allocate(640, 480)), std::nullopt);
}

// --- the session end to end ------------------------------------------------------------

TEST(CaptureSessionSynthetic, FramesCarryIndexTimesAndDurationAtTheSetRate) {
  // The clock is created before the rig, and the test expects the session to stamp frames from it.
  // The clock moves only when advanceNanos is called.
  ManualClock clock;
  Rig rig;
  ASSERT_TRUE(setFrameRate(rig.camera->device(), 15));
  NoticeRecorder notes(rig.session);
  rig.session->startRunning();
  ASSERT_TRUE(rig.session->isRunning());
  EXPECT_TRUE(notes.waitFor(kCaptureSessionDidStartRunningNotification));
  EXPECT_EQ(rig.camera->frameDuration(), MediaTime::make(1, 15));
  EXPECT_EQ(rig.camera->streamingFormat().width, 640);

  // 1/15 s rescaled to a nanosecond timescale, roughly 66.7 million ns. The checks below compare
  // durations and steps against this exact value.
  const MediaTime duration = MediaTime::make(1, 15).convertScale(1'000'000'000);
  for (int i = 0; i < 5; ++i) {
    rig.emitAndDrain();
    // The clock advances one period after each frame. Frame i is therefore stamped at start + i *
    // duration, and after five frames the clock stands five periods past frame 0.
    clock.advanceNanos(duration.value);
  }
  auto samples = rig.collector->samples();
  ASSERT_EQ(samples.size(), 5u);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto& image = samples[i]->imageBuffer();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelFormat(), kPixelFormat32BGRA);
    EXPECT_EQ(image->width(), 640u);
    EXPECT_EQ(image->height(), 480u);
    EXPECT_EQ(SyntheticCamera::readFrameIndex(*image), i);
    EXPECT_EQ(samples[i]->presentationTimeStamp().timescale, 1'000'000'000);
    EXPECT_EQ(samples[i]->duration().timescale, 1'000'000'000);
    EXPECT_EQ(samples[i]->duration(), duration);
    if (i > 0) {
      EXPECT_EQ((samples[i]->presentationTimeStamp() - samples[i - 1]->presentationTimeStamp()).value, duration.value);
    }
  }
  // Stamped with the session's clock.
  EXPECT_EQ(samples[0]->presentationTimeStamp().value, clock.nanos() - 5 * duration.value);
  // The session's master clock reads the same ManualClock value.
  EXPECT_EQ(rig.session->masterClock()->time().value, clock.nanos());

  rig.session->stopRunning();
  EXPECT_FALSE(rig.camera->isStreaming());
  // Once the session has stopped, the camera produces nothing, and emitFrames reports 0.
  EXPECT_EQ(rig.camera->emitFrames(1), 0u);
  EXPECT_TRUE(notes.waitFor(kCaptureSessionDidStopRunningNotification));
}

// A consumer that lets each frame go once it has noted where its pixels are: the
// camera then draws the next frames into the buffers that came back (a few, not
// one a frame), and each shows its own frame whole.
TEST(CaptureSessionSynthetic, FramesGoRoundAFewBuffers) {
  // Records each frame's pixel address and read-back index but keeps no reference to the sample,
  // so each buffer is free to go back to the camera.
  class Noter final : public CaptureVideoDataOutputDelegate {
   public:
    void captureOutputDidOutputSampleBuffer(CaptureVideoDataOutput&, const MediaSampleRef& sample,
                                            const CaptureConnectionRef&) override {
      std::lock_guard<std::mutex> lock(mutex);
      const auto& image = sample->imageBuffer();
      pixels.insert(image->baseAddress());
      indexes.push_back(SyntheticCamera::readFrameIndex(*image));
    }
    std::mutex mutex;
    std::set<const uint8_t*> pixels;
    std::vector<std::optional<uint64_t>> indexes;
  };
  Rig rig;
  auto noter = std::make_shared<Noter>();
  rig.output->setSampleBufferDelegate(noter, rig.queue);
  rig.session->startRunning();
  rig.emitAndDrain(12);
  rig.session->stopRunning();
  std::lock_guard<std::mutex> lock(noter->mutex);
  ASSERT_EQ(noter->indexes.size(), 12u);
  for (uint64_t i = 0; i < 12; ++i) EXPECT_EQ(noter->indexes[i], i);
  // Twelve frames land in at most two distinct pixel addresses, so the buffers are reused. Every
  // index from 0 to 11 still reads back, which shows each reused buffer was redrawn whole.
  EXPECT_LE(noter->pixels.size(), 2u);
}

TEST(CaptureSessionSynthetic, TimerPacedFramesKeepComingInOrder) {
  // Default back options rather than manualCamera, so the camera's own timer paces the frames at
  // 352x288.
  Rig rig(SyntheticCameraOptions::back(), kCaptureSessionPreset352x288);
  ASSERT_TRUE(setFrameRate(rig.camera->device(), 30));
  rig.session->startRunning();
  EXPECT_EQ(rig.camera->frameDuration(), MediaTime::make(1, 30));
  // Waits for six frames; failing after kPatience guards against a hang, not against slowness.
  ASSERT_TRUE(rig.collector->waitForCount(6));
  rig.session->stopRunning();
  // Draining after the stop delivers whatever was already queued, so the counts read below are
  // final.
  rig.queue->drain();
  const auto samples = rig.collector->samples();
  const uint64_t produced = rig.camera->framesProduced();
  // Each delivered or dropped frame was produced. Produced frames that were neither delivered nor
  // dropped are allowed, hence LE rather than EQ.
  EXPECT_LE(samples.size() + rig.output->droppedFrameCount(), produced);
  std::optional<uint64_t> lastIndex;
  for (size_t i = 0; i < samples.size(); ++i) {
    auto index = SyntheticCamera::readFrameIndex(*samples[i]->imageBuffer());
    ASSERT_TRUE(index);
    if (lastIndex) EXPECT_GT(*index, *lastIndex);
    lastIndex = index;
    if (i > 0) {
      // On the camera's frame clock: a whole number of periods apart, however
      // late the timer fired (never two frames within a millisecond).
      const int64_t step = (samples[i]->presentationTimeStamp() - samples[i - 1]->presentationTimeStamp()).value;
      // 1/30 s in nanoseconds, about 33.3 million. Each step must be a positive whole multiple of
      // it, so a late timer shows up as a skipped period, not as an odd gap.
      const int64_t period = MediaTime::make(1, 30).convertScale(1'000'000'000).value;
      EXPECT_GE(step, period);
      EXPECT_EQ(step % period, 0) << "frame " << i;
    }
  }
  // Nothing arrives once the session has stopped.
  EXPECT_EQ(rig.camera->framesProduced(), produced);
}

TEST(CaptureSessionSynthetic, LateConsumerMakesFramesDropNotQueue) {
  // Runs the whole scenario once with late frames discarded and once with a few allowed to wait.
  for (bool discard : {true, false}) {
    SCOPED_TRACE(discard ? "discarding late frames" : "keeping a few late frames");
    Rig rig;
    rig.output->setAlwaysDiscardsLateVideoFrames(discard);
    rig.session->startRunning();
    // The gate closes before the first frame, so the delegate blocks holding frame 0 and cannot
    // take the next ten.
    rig.collector->closeGate();
    rig.camera->emitFrames(1);
    ASSERT_TRUE(rig.collector->waitForCount(1));  // the delegate now sits on frame 0
    EXPECT_EQ(rig.camera->emitFrames(10), 10u);
    // Frame 0 is already in flight. With discarding, all 10 later frames drop; without it,
    // kMaxFramesInFlight - 1 of them wait and the rest drop. For example, a limit of 3 would leave
    // 2 waiting and 8 dropped.
    const size_t waiting = discard ? 0 : CaptureVideoDataOutput::kMaxFramesInFlight - 1;
    EXPECT_EQ(rig.output->droppedFrameCount(), 10 - waiting);
    rig.collector->openGate();
    // Opening the gate lets frame 0 go, and draining then delivers the frames that waited behind
    // it.
    rig.queue->drain();
    auto samples = rig.collector->samples();
    ASSERT_EQ(samples.size(), 1 + waiting);
    // The frames that waited are the oldest ones, in order.
    for (size_t i = 0; i < samples.size(); ++i)
      EXPECT_EQ(SyntheticCamera::readFrameIndex(*samples[i]->imageBuffer()), i);
    // Once the consumer keeps up, frames flow again.
    rig.emitAndDrain();
    // After the drain the consumer is idle, so the next frame is delivered, bringing the total to
    // 2 + waiting.
    EXPECT_EQ(rig.collector->samples().size(), 2 + waiting);
  }
}

TEST(CaptureSessionSynthetic, InterruptionsArePostedAndStopFrames) {
  Rig rig;
  NoticeRecorder notes(rig.session);
  rig.session->startRunning();
  // Starting an interruption with a reason is expected to post WasInterrupted carrying that reason
  // as an int64.
  rig.camera->beginInterruption(kCaptureInterruptionReasonVideoDeviceNotAvailableInBackground);
  auto began = notes.waitFor(kCaptureSessionWasInterruptedNotification);
  ASSERT_TRUE(began);
  ASSERT_TRUE(began->value<int64_t>(kCaptureSessionInterruptionReasonKey));
  EXPECT_EQ(*began->value<int64_t>(kCaptureSessionInterruptionReasonKey),
            kCaptureInterruptionReasonVideoDeviceNotAvailableInBackground);
  EXPECT_TRUE(rig.session->isInterrupted());
  // An interrupted camera produces no frames; emitFrames reports 0 of 3.
  EXPECT_EQ(rig.camera->emitFrames(3), 0u);
  // A second begin while already interrupted posts nothing. The loop at the end checks that no
  // second WasInterrupted notice is left, since the first one was taken by waitFor.
  rig.camera->beginInterruption(2);  // already interrupted: no second notice

  // Ending the interruption posts InterruptionEnded, and frames flow again.
  rig.camera->endInterruption();
  EXPECT_TRUE(notes.waitFor(kCaptureSessionInterruptionEndedNotification));
  EXPECT_FALSE(rig.session->isInterrupted());
  rig.emitAndDrain();
  EXPECT_EQ(rig.collector->samples().size(), 1u);
  rig.session->stopRunning();
  EXPECT_TRUE(notes.waitFor(kCaptureSessionDidStopRunningNotification));
  // Only untaken notices remain in the recorder here, so finding a WasInterrupted name would mean
  // a duplicate notice was posted.
  for (const auto& name : notes.names()) EXPECT_NE(name, kCaptureSessionWasInterruptedNotification);
}

TEST(CaptureSessionSynthetic, CameraFailuresBecomeRuntimeErrors) {
  // The camera will not start.
  {
    Rig rig;
    NoticeRecorder notes(rig.session);
    // Makes the camera's next start fail with DeviceInUseByAnotherApplication.
    rig.camera->setStartFailure(CaptureError{kCaptureErrorDeviceInUseByAnotherApplication, "busy"});
    rig.session->startRunning();
    // startRunning returns without running. The failure shows up only as a runtime-error notice
    // carrying the error.
    EXPECT_FALSE(rig.session->isRunning());
    auto note = notes.waitFor(kCaptureSessionRuntimeErrorNotification);
    ASSERT_TRUE(note);
    ASSERT_TRUE(note->value<CaptureError>(kCaptureSessionErrorKey));
    EXPECT_EQ(note->value<CaptureError>(kCaptureSessionErrorKey)->code, kCaptureErrorDeviceInUseByAnotherApplication);
    // It may start once the cause is gone.
    rig.camera->setStartFailure(std::nullopt);
    rig.session->startRunning();
    EXPECT_TRUE(rig.session->isRunning());
  }
  // The camera dies while running: the session stops.
  {
    Rig rig;
    NoticeRecorder notes(rig.session);
    rig.session->startRunning();
    // A failure while streaming is expected to post a runtime error and then a stop notice,
    // leaving the camera no longer streaming.
    rig.camera->failStreaming(CaptureError{kCaptureErrorDeviceNotConnected, "unplugged"});
    EXPECT_TRUE(notes.waitFor(kCaptureSessionRuntimeErrorNotification));
    EXPECT_TRUE(notes.waitFor(kCaptureSessionDidStopRunningNotification));
    EXPECT_FALSE(rig.session->isRunning());
    EXPECT_FALSE(rig.camera->isStreaming());
  }
  // No input can be made of a camera that is not available.
  auto camera = SyntheticCamera::make(manualCamera());
  // An input failure makes CaptureDeviceInput::make return nullptr and report the error through
  // the out-parameter.
  camera->setInputFailure(CaptureError{kCaptureErrorNotAuthorized, "denied"});
  CaptureError error;
  EXPECT_EQ(CaptureDeviceInput::make(camera->device(), &error), nullptr);
  EXPECT_EQ(error.code, kCaptureErrorNotAuthorized);
  // A null device also yields nullptr, reported as DeviceNotConnected.
  EXPECT_EQ(CaptureDeviceInput::make(nullptr, &error), nullptr);
  EXPECT_EQ(error.code, kCaptureErrorDeviceNotConnected);
}

TEST(CaptureSessionSynthetic, ConnectionTurnsAndMirrorsFrames) {
  Rig rig;
  auto connection = rig.output->connectionWithMediaType(kMediaTypeVideo);
  ASSERT_TRUE(connection);
  // A new connection starts in landscape-right orientation.
  EXPECT_EQ(connection->videoOrientation(), kCaptureVideoOrientationLandscapeRight);
  rig.session->startRunning();

  connection->setVideoOrientation(kCaptureVideoOrientationPortrait);
  // 9 is not an orientation value, so the setter leaves portrait in place.
  connection->setVideoOrientation(9);  // ignored
  EXPECT_EQ(connection->videoOrientation(), kCaptureVideoOrientationPortrait);
  // Each emitAndDrain takes one frame under the settings made just before it, so samples 0, 1 and
  // 2 carry portrait, mirrored landscape-right and landscape-left.
  rig.emitAndDrain();
  connection->setVideoOrientation(kCaptureVideoOrientationLandscapeRight);
  connection->setVideoMirrored(true);
  rig.emitAndDrain();
  connection->setVideoOrientation(kCaptureVideoOrientationLandscapeLeft);
  connection->setVideoMirrored(false);
  rig.emitAndDrain();

  auto samples = rig.collector->samples();
  ASSERT_EQ(samples.size(), 3u);
  // Portrait: a quarter turn clockwise; a quarter turn back reads the index.
  const auto& portrait = samples[0]->imageBuffer();
  ASSERT_EQ(portrait->width(), 480u);
  ASSERT_EQ(portrait->height(), 640u);
  auto back = PixelBuffer::allocate(640, 480);
  // One quarter turn takes the 480x640 portrait frame back to 640x480, where frame 0's index reads
  // again.
  ASSERT_EQ(imageRotate90(imageBufferOf(*portrait), imageBufferOf(*back), 1), kImageNoError);
  EXPECT_EQ(SyntheticCamera::readFrameIndex(*back), 0u);
  // Mirrored: unreadable until mirrored back.
  const auto& mirrored = samples[1]->imageBuffer();
  // Mirroring scrambles the pattern, so the index cannot be read until imageMirror flips it back.
  EXPECT_EQ(SyntheticCamera::readFrameIndex(*mirrored), std::nullopt);
  ASSERT_EQ(imageMirror(imageBufferOf(*mirrored), imageBufferOf(*back)), kImageNoError);
  EXPECT_EQ(SyntheticCamera::readFrameIndex(*back), 1u);
  // Landscape left: a half turn.
  const auto& upsideDown = samples[2]->imageBuffer();
  ASSERT_EQ(upsideDown->width(), 640u);
  // Two quarter turns undo the half turn of landscape left, so frame 2's index reads back.
  ASSERT_EQ(imageRotate90(imageBufferOf(*upsideDown), imageBufferOf(*back), 2), kImageNoError);
  EXPECT_EQ(SyntheticCamera::readFrameIndex(*back), 2u);

  // The connection goes with the input, and a new input brings a fresh one.
  auto input = rig.session->inputs().at(0);
  // The input is removed and re-added inside one configuration block.
  rig.session->beginConfiguration();
  rig.session->removeInput(input);
  // The output's connections vanish as soon as the input is removed, even before the commit.
  EXPECT_TRUE(rig.output->connections().empty());
  rig.session->addInput(input);
  rig.session->commitConfiguration();
  ASSERT_TRUE(rig.output->connectionWithMediaType(kMediaTypeVideo));
  // After the commit there is a video connection again, but it is a new object, not the old one.
  EXPECT_NE(rig.output->connectionWithMediaType(kMediaTypeVideo), connection);
  // There is no audio input, so asking for an audio connection gives nullptr.
  EXPECT_EQ(rig.output->connectionWithMediaType("soun"), nullptr);
}

TEST(CaptureSessionSynthetic, PresetFormatAndRateChangesRestartTheCamera) {
  Rig rig;
  const auto& device = rig.camera->device();
  EXPECT_EQ(device->activeFormat().width, 640);
  // The camera has no 3840x2160 format, so that preset is refused.
  EXPECT_FALSE(rig.session->canSetSessionPreset(kCaptureSessionPreset3840x2160));  // no such format
  // An unknown preset name is refused as well.
  EXPECT_FALSE(rig.session->canSetSessionPreset("AVCaptureSessionPreset123x45"));
  EXPECT_FALSE(rig.session->setSessionPreset(kCaptureSessionPreset3840x2160));
  // A refused setSessionPreset leaves the previous preset in place.
  EXPECT_EQ(rig.session->sessionPreset(), kCaptureSessionPreset640x480);
  rig.session->startRunning();

  ASSERT_TRUE(rig.session->setSessionPreset(kCaptureSessionPreset1280x720));
  EXPECT_EQ(rig.camera->streamingFormat().width, 1280);
  // Switching the preset while running restarts the camera in the new format at that format's
  // fastest rate.
  EXPECT_EQ(rig.camera->frameDuration(), MediaTime::make(1, 30));  // the format's fastest rate

  // Changes inside a configuration block land together at the commit.
  rig.session->beginConfiguration();
  // Inside a configuration block the rate change is held back: the camera keeps 1/30 until
  // commitConfiguration, then runs at 1/10.
  ASSERT_TRUE(setFrameRate(device, 10));
  EXPECT_EQ(rig.camera->frameDuration(), MediaTime::make(1, 30));
  rig.session->commitConfiguration();
  EXPECT_EQ(rig.camera->frameDuration(), MediaTime::make(1, 10));

  // Choosing a device format directly hands the choice to the device.
  ASSERT_TRUE(device->lockForConfiguration());
  // formats().front() is the 352x288 format. Choosing it on the device switches the session preset
  // to InputPriority and restarts the camera at that format's default rate.
  ASSERT_TRUE(device->setActiveFormat(device->formats().front()));
  device->unlockForConfiguration();
  EXPECT_EQ(rig.session->sessionPreset(), kCaptureSessionPresetInputPriority);
  EXPECT_EQ(rig.camera->streamingFormat().width, 352);
  EXPECT_EQ(rig.camera->frameDuration(), MediaTime::make(1, 30));  // the new format's default

  // The named presets pick formats for this camera: High gives 1920 wide, Medium 640 and Low 352.
  ASSERT_TRUE(rig.session->setSessionPreset(kCaptureSessionPresetHigh));
  EXPECT_EQ(rig.camera->streamingFormat().width, 1920);
  ASSERT_TRUE(rig.session->setSessionPreset(kCaptureSessionPresetMedium));
  EXPECT_EQ(rig.camera->streamingFormat().width, 640);
  ASSERT_TRUE(rig.session->setSessionPreset(kCaptureSessionPresetLow));
  EXPECT_EQ(rig.camera->streamingFormat().width, 352);

  // A second input is refused; the audio-session flags are only kept.
  auto other = CaptureDeviceInput::make(SyntheticCamera::make(manualCamera())->device());
  // The session already has an input, so a second one is refused.
  EXPECT_FALSE(rig.session->canAddInput(other));
  // The flag reads back as set; nothing else is checked about it.
  rig.session->setUsesApplicationAudioSession(false);
  EXPECT_FALSE(rig.session->usesApplicationAudioSession());
}

// --- device controls -------------------------------------------------------------------

TEST(CaptureDeviceControls, SettersNeedTheLockAndSupport) {
  auto back = SyntheticCamera::make(manualCamera());
  const auto& d = back->device();
  // Every setter returns false until the device is locked for configuration.
  EXPECT_FALSE(d->setTorchMode(kCaptureTorchModeOn));  // not locked
  ASSERT_TRUE(d->lockForConfiguration());
  // Locks nest: it takes two unlocks, further down, before isLockedForConfiguration turns false.
  ASSERT_TRUE(d->lockForConfiguration());  // nests
  EXPECT_TRUE(d->setTorchMode(kCaptureTorchModeOn));
  EXPECT_EQ(d->torchMode(), kCaptureTorchModeOn);
  EXPECT_EQ(back->appliedTorchMode(), kCaptureTorchModeOn);
  // 7 is not a torch mode, so the setter returns false.
  EXPECT_FALSE(d->setTorchMode(7));
  EXPECT_TRUE(d->setFocusMode(kCaptureFocusModeContinuousAutoFocus));
  EXPECT_TRUE(d->setExposureMode(kCaptureExposureModeAutoExpose));
  // Custom exposure is refused, and the mode stays AutoExpose.
  EXPECT_FALSE(d->setExposureMode(kCaptureExposureModeCustom));
  EXPECT_EQ(d->exposureMode(), kCaptureExposureModeAutoExpose);
  // A point of interest is clamped into the unit square: (1.5, -0.2) is accepted and stored as
  // (1.0, 0.0).
  EXPECT_TRUE(d->setFocusPointOfInterest({1.5, -0.2}));
  EXPECT_EQ(d->focusPointOfInterest(), (CapturePoint{1.0, 0.0}));
  // A NaN coordinate cannot be clamped, so the call is refused outright.
  EXPECT_FALSE(d->setExposurePointOfInterest({std::nan(""), 0.5}));

  // Frame durations must lie in the active format's ranges (1 to 30 frames a second).
  EXPECT_FALSE(d->setActiveVideoMinFrameDuration(MediaTime::make(1, 60)));
  EXPECT_TRUE(d->setActiveVideoMinFrameDuration(MediaTime::make(1, 24)));
  EXPECT_EQ(d->effectiveFrameDuration(), MediaTime::make(1, 24));
  // An invalid MediaTime clears the setting, and the effective duration returns to the format's
  // default of 1/30.
  EXPECT_TRUE(d->setActiveVideoMinFrameDuration(MediaTime::invalid()));  // back to the default
  EXPECT_EQ(d->effectiveFrameDuration(), MediaTime::make(1, 30));

  // Zoom is limited to 1..videoMaxZoomFactor (16 here).
  EXPECT_TRUE(d->rampToVideoZoomFactor(0.8, 3.0f));
  EXPECT_EQ(d->videoZoomFactor(), 1.0);
  EXPECT_TRUE(d->rampToVideoZoomFactor(40, 3.0f));
  EXPECT_EQ(d->videoZoomFactor(), 16.0);
  EXPECT_EQ(back->appliedZoomFactor(), 16.0);
  EXPECT_FALSE(d->rampToVideoZoomFactor(2, 0.0f));

  // A camera that refuses a change keeps the old value.
  back->setControlsFail(true);
  EXPECT_FALSE(d->setTorchMode(kCaptureTorchModeOff));
  EXPECT_EQ(d->torchMode(), kCaptureTorchModeOn);
  back->setControlsFail(false);
  d->unlockForConfiguration();
  // One unlock after two locks leaves the device still locked.
  EXPECT_TRUE(d->isLockedForConfiguration());
  d->unlockForConfiguration();
  EXPECT_FALSE(d->isLockedForConfiguration());
  d->unlockForConfiguration();  // unbalanced: harmless

  // The injected lock failure makes lockForConfiguration return false and fill in the error code.
  back->setLockFailure(CaptureError{kCaptureErrorDeviceLockedForConfiguration, "held"});
  CaptureError error;
  EXPECT_FALSE(d->lockForConfiguration(&error));
  EXPECT_EQ(error.code, kCaptureErrorDeviceLockedForConfiguration);
  // Only the focus flag is set, so exposure still reads as not adjusting.
  back->setAdjustingFocus(true);
  EXPECT_TRUE(d->isAdjustingFocus());
  EXPECT_FALSE(d->isAdjustingExposure());

  // The front camera: no torch, no focus.
  auto front = SyntheticCamera::make(SyntheticCameraOptions::front())->device();
  ASSERT_TRUE(front->lockForConfiguration());
  // The front camera reports no torch support even for Off, and refuses focus modes.
  EXPECT_FALSE(front->isTorchModeSupported(kCaptureTorchModeOff));
  EXPECT_FALSE(front->setFocusMode(kCaptureFocusModeLocked));
  EXPECT_FALSE(front->isFocusPointOfInterestSupported());
  // Presets are judged by the device's formats: 1920x1080 and High are supported on the front
  // camera, 3840x2160 is not.
  EXPECT_TRUE(front->supportsAVCaptureSessionPreset(kCaptureSessionPreset1920x1080));
  EXPECT_FALSE(front->supportsAVCaptureSessionPreset(kCaptureSessionPreset3840x2160));
  EXPECT_TRUE(front->supportsAVCaptureSessionPreset(kCaptureSessionPresetHigh));
  front->unlockForConfiguration();
}

// --- orientation source ----------------------------------------------------------------

TEST(OrientationSource, HostSetsItAndChangesArePosted) {
  NotificationCenter center;
  OrientationSource source(center);
  std::vector<int64_t> posted;
  // Records each posted orientation, or -1 if a notice arrives without the orientation key.
  auto token = center.addObserver(kDeviceOrientationDidChangeNotification, nullptr, [&](const Notification& n) {
    posted.push_back(n.value<int64_t>(kDeviceOrientationKey) ? *n.value<int64_t>(kDeviceOrientationKey) : -1);
  });
  // Both orientations start at landscape left.
  EXPECT_EQ(source.deviceOrientation(), kDeviceOrientationLandscapeLeft);
  EXPECT_EQ(source.interfaceOrientation(), kDeviceOrientationLandscapeLeft);

  EXPECT_TRUE(source.setDeviceOrientation(kDeviceOrientationPortrait));
  // Setting the current value again returns true but posts nothing. Only the two real changes
  // appear in posted.
  EXPECT_TRUE(source.setDeviceOrientation(kDeviceOrientationPortrait));  // no change, no notice
  // Face-up changes the device orientation only; the interface orientation keeps its last value,
  // portrait.
  EXPECT_TRUE(source.setDeviceOrientation(kDeviceOrientationFaceUp));    // the interface stays portrait
  // 7 and -1 lie outside the orientation values, so both calls return false and change nothing.
  EXPECT_FALSE(source.setDeviceOrientation(7));
  EXPECT_FALSE(source.setDeviceOrientation(-1));
  EXPECT_EQ(posted, (std::vector<int64_t>{kDeviceOrientationPortrait, kDeviceOrientationFaceUp}));
  EXPECT_EQ(source.deviceOrientation(), kDeviceOrientationFaceUp);
  EXPECT_EQ(source.interfaceOrientation(), kDeviceOrientationPortrait);

  // Face-down is refused as an interface orientation, while landscape right is accepted.
  EXPECT_FALSE(source.setInterfaceOrientation(kDeviceOrientationFaceDown));
  EXPECT_TRUE(source.setInterfaceOrientation(kDeviceOrientationLandscapeRight));
  EXPECT_EQ(source.interfaceOrientation(), kDeviceOrientationLandscapeRight);
  // Changing the interface orientation posts no device-orientation notice, so posted still holds
  // two entries.
  EXPECT_EQ(posted.size(), 2u);
  // shared() returns the same instance on every call.
  EXPECT_EQ(&OrientationSource::shared(), &OrientationSource::shared());
}

// --- V4L2 through a fake device ----------------------------------------------------------

namespace {

using capture_detail::V4l2Io;

// A V4L2 device in memory: formats, sizes and intervals to enumerate, controls, and
// mmap streaming fed with frames the test queues.
class FakeV4l2 final : public V4l2Io {
 public:
  // One pixel format of a node, as answered by ENUM_FMT, ENUM_FRAMESIZES and ENUM_FRAMEINTERVALS.
  struct Format {
    uint32_t fourcc;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;  // discrete sizes
    bool stepwise = false;                             // else: one stepwise range 320x240 .. 1920x1080, step 8
    std::vector<v4l2_fract> intervals;                 // discrete intervals
  };
  // One control: query answers QUERYCTRL, menu lists the indices QUERYMENU accepts, and value is
  // read by G_CTRL and replaced by S_CTRL.
  struct Ctrl {
    v4l2_queryctrl query{};
    std::set<int32_t> menu;
    int32_t value = 0;
  };
  // One device node. caps goes into QUERYCAP, and a node without VIDEO_CAPTURE, such as the
  // metadata node, is expected to be left out of the devices.
  struct Node {
    uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::string card = "Fake Cam";
    std::vector<Format> formats;
    std::map<uint32_t, Ctrl> controls;
    bool adjustsFormat = false;  // S_FMT answers with another size
  };
  struct Pending {
    std::vector<uint8_t> bytes;
    int error = 0;  // DQBUF fails with this errno
  };

  // Keyed by node path. Tests fill or edit nodes before making devices, and the key doubles as the
  // path that open accepts.
  std::map<std::string, Node> nodes;
  // Each S_CTRL is logged here in call order, so a test can compare the exact sequence of writes.
  std::vector<std::pair<uint32_t, int32_t>> writes;  // S_CTRL calls

  // Only paths present in nodes can be opened; any other path fails with ENOENT.
  int open(const std::string& path, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!nodes.count(path)) {
      errno = ENOENT;
      return -1;
    }
    // Descriptors count up from 100 and are never reused, so a stale descriptor hits EBADF in
    // ioctl.
    const int fd = nextFd_++;
    fds_[fd] = path;
    return fd;
  }
  // Returns -1 for a descriptor that is not open. openDescriptors counts the ones still open.
  int close(int fd) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return fds_.erase(fd) ? 0 : -1;
  }
  // Nodes are listed in map order, which sorts them by path: /dev/video0, /dev/video1,
  // /dev/video2.
  std::vector<std::string> listDeviceNodes() override {
    std::vector<std::string> out;
    for (const auto& [path, node] : nodes) out.push_back(path);
    return out;
  }
  void* mmap(size_t length, int, int, int, off_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The offset picks the buffer, matching QUERYBUF's offset = index * kBufferSize. A wrong
    // length or index gives MAP_FAILED. The pointer returned is the buffer's own storage, so bytes
    // copied in by DQBUF are what the caller sees.
    const size_t index = size_t(offset) / kBufferSize;
    if (index >= buffers_.size() || length != kBufferSize) return MAP_FAILED;
    ++mapped_;
    return buffers_[index].data();
  }
  // Only counts unmaps, so mappedBuffers reaching 0 shows that every mapping was released.
  int munmap(void*, size_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    --mapped_;
    return 0;
  }
  int poll(struct pollfd* fds, nfds_t, int timeoutMs) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits up to timeoutMs for a queued frame or error and reports it on fds[0] alone. A timeout
    // returns 0 with no events.
    const bool ready = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !pending_.empty(); });
    fds[0].revents = ready ? POLLIN : 0;
    return ready ? 1 : 0;
  }

  // A nonzero error makes the DQBUF that takes this entry fail with that errno.
  void queueFrame(std::vector<uint8_t> bytes, int error = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back({std::move(bytes), error});
    cv_.notify_all();
  }
  bool streaming() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streaming_;
  }
  int openDescriptors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(fds_.size());
  }
  int mappedBuffers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mapped_;
  }
  v4l2_pix_format lastFormat() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastFormat_;
  }
  v4l2_fract lastTimePerFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timePerFrame_;
  }

  // One mutex covers every request, so queueFrame, poll and ioctl never interleave. An unknown
  // descriptor fails with EBADF.
  int ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return fail(EBADF);
    // The node is found through the path the descriptor was opened with.
    Node& node = nodes[it->second];
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        *c = {};
        // The card field holds 32 bytes. The 41-byte name of /dev/video2 fills it with no NUL, and
        // the test expects a 32-character name back.
        std::memcpy(c->card, node.card.data(), std::min(node.card.size(), sizeof(c->card)));  // may lack a NUL
        // Adds V4L2_CAP_DEVICE_CAPS so that device_caps counts as filled in, the way V4L2 defines
        // it.
        c->capabilities = node.caps | V4L2_CAP_DEVICE_CAPS;
        c->device_caps = node.caps;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        // Enumeration ends with EINVAL at the first index past the end, as V4L2 enumeration does.
        if (d->index >= node.formats.size()) return fail(EINVAL);
        d->pixelformat = node.formats[d->index].fourcc;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* e = static_cast<v4l2_frmsizeenum*>(arg);
        const Format* f = find(node, e->pixel_format);
        if (!f) return fail(EINVAL);
        // A stepwise format answers only index 0: width 320 to 1920 and height 240 to 1080, both
        // in steps of 8.
        if (f->stepwise) {
          if (e->index > 0) return fail(EINVAL);
          e->type = V4L2_FRMSIZE_TYPE_STEPWISE;
          e->stepwise = {320, 1920, 8, 240, 1080, 8};
          return 0;
        }
        if (e->index >= f->sizes.size()) return fail(EINVAL);
        e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        e->discrete = {f->sizes[e->index].first, f->sizes[e->index].second};
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* e = static_cast<v4l2_frmivalenum*>(arg);
        const Format* f = find(node, e->pixel_format);
        // A format with no intervals fails at index 0. /dev/video2 takes this path, and the test
        // still expects a 30 fps range for it.
        if (!f || e->index >= f->intervals.size()) return fail(EINVAL);
        e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        e->discrete = f->intervals[e->index];
        return 0;
      }
      case VIDIOC_QUERYCTRL: {
        auto* q = static_cast<v4l2_queryctrl*>(arg);
        auto c = node.controls.find(q->id);
        if (c == node.controls.end()) return fail(EINVAL);
        *q = c->second.query;
        return 0;
      }
      case VIDIOC_QUERYMENU: {
        auto* m = static_cast<v4l2_querymenu*>(arg);
        auto c = node.controls.find(m->id);
        // Succeeds only for menu indices in the set, and fills in no name.
        if (c == node.controls.end() || !c->second.menu.count(int32_t(m->index))) return fail(EINVAL);
        return 0;
      }
      case VIDIOC_G_CTRL:
      case VIDIOC_S_CTRL: {
        auto* v = static_cast<v4l2_control*>(arg);
        auto c = node.controls.find(v->id);
        if (c == node.controls.end()) return fail(EINVAL);
        if (request == VIDIOC_G_CTRL) {
          v->value = c->second.value;
        } else {
          c->second.value = v->value;
          writes.emplace_back(v->id, v->value);
        }
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        // With adjustsFormat the answer comes back 320 wide whatever was asked. The size fields
        // follow YUYV's 2 bytes a pixel, so 64x48 gives bytesperline 128 and sizeimage 6144.
        if (node.adjustsFormat) f->fmt.pix.width = 320;
        f->fmt.pix.bytesperline = f->fmt.pix.width * 2;
        f->fmt.pix.sizeimage = f->fmt.pix.bytesperline * f->fmt.pix.height;
        lastFormat_ = f->fmt.pix;
        return 0;
      }
      case VIDIOC_G_PARM:
      case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        // S_PARM stores the interval and both requests report it back with TIMEPERFRAME set, so
        // the test can read the denominator, 15, through lastTimePerFrame.
        if (request == VIDIOC_S_PARM) timePerFrame_ = p->parm.capture.timeperframe;
        p->parm.capture.timeperframe = timePerFrame_;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        // Grants exactly the count asked for, each buffer kBufferSize bytes, and forgets any
        // queued indices.
        buffers_.assign(r->count, std::vector<uint8_t>(kBufferSize));
        queued_.clear();
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= buffers_.size()) return fail(EINVAL);
        b->length = kBufferSize;
        // Gives each buffer a distinct offset, which mmap divides back into the index.
        b->m.offset = b->index * kBufferSize;
        return 0;
      }
      case VIDIOC_QBUF:
        // DQBUF fills the queued indices in the order they were queued.
        queued_.push_back(static_cast<v4l2_buffer*>(arg)->index);
        return 0;
      case VIDIOC_DQBUF: {
        // EAGAIN unless there is both a pending entry and a queued buffer.
        if (pending_.empty() || queued_.empty()) return fail(EAGAIN);
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        // An error entry is used up by this call and returns no buffer. The ENODEV entry in the
        // streaming test takes this path.
        if (p.error) return fail(p.error);
        auto* b = static_cast<v4l2_buffer*>(arg);
        b->index = queued_.front();
        queued_.pop_front();
        // At most kBufferSize bytes are copied, but bytesused reports the frame's full length; the
        // 100-byte frame reports 100.
        std::memcpy(buffers_[b->index].data(), p.bytes.data(), std::min(p.bytes.size(), kBufferSize));
        b->bytesused = uint32_t(p.bytes.size());
        b->flags = 0;
        return 0;
      }
      case VIDIOC_STREAMON:
      case VIDIOC_STREAMOFF:
        // STREAMON sets the flag and STREAMOFF clears it; streaming() reads it.
        streaming_ = request == VIDIOC_STREAMON;
        return 0;
      default:
        // Any other request fails with ENOTTY.
        return fail(ENOTTY);
    }
  }

  // 64 * 48 * 2 = 6144 bytes, one 64x48 YUYV frame.
  static constexpr size_t kBufferSize = 64 * 48 * 2;

 private:
  static int fail(int err) {
    errno = err;
    return -1;
  }
  // First format with this fourcc, or nullptr, which the enumeration cases turn into EINVAL.
  static const Format* find(const Node& node, uint32_t fourcc) {
    for (const auto& f : node.formats) {
      if (f.fourcc == fourcc) return &f;
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, std::string> fds_;
  int nextFd_ = 100;
  std::vector<std::vector<uint8_t>> buffers_;
  std::deque<uint32_t> queued_;
  std::deque<Pending> pending_;
  bool streaming_ = false;
  int mapped_ = 0;
  v4l2_pix_format lastFormat_{};
  // Until S_PARM is called, G_PARM reports 1/30.
  v4l2_fract timePerFrame_{1, 30};
};

// Builds a control with step 1 and no flags, holding the given range, current value and menu
// indices.
FakeV4l2::Ctrl control(uint32_t id, uint32_t type, int32_t min, int32_t max, int32_t value,
                       std::set<int32_t> menu = {}) {
  FakeV4l2::Ctrl c;
  c.query.id = id;
  c.query.type = type;
  c.query.minimum = min;
  c.query.maximum = max;
  c.query.step = 1;
  c.value = value;
  c.menu = std::move(menu);
  return c;
}

// A webcam: YUYV at 64x48 (30 and 15 fps) and 640x480 (30 fps), MJPEG stepwise, an
// H.264 stream to be skipped, auto focus, aperture-priority exposure, zoom 100..500
// and a torch; plus its metadata node, which is not a camera.
std::shared_ptr<FakeV4l2> makeWebcam() {
  auto io = std::make_shared<FakeV4l2>();
  FakeV4l2::Node cam;
  // H.264 comes first among the formats. The test expects it to be skipped and the remaining
  // formats sorted smallest first.
  cam.formats = {{V4L2_PIX_FMT_H264, {{64, 48}}, false, {{1, 30}}},
                 {V4L2_PIX_FMT_YUYV, {{640, 480}, {64, 48}}, false, {{1, 15}, {1, 30}}},
                 {V4L2_PIX_FMT_MJPEG, {}, true, {{1, 30}}}};
  cam.controls[V4L2_CID_FOCUS_AUTO] = control(V4L2_CID_FOCUS_AUTO, V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1);
  cam.controls[V4L2_CID_FOCUS_ABSOLUTE] = control(V4L2_CID_FOCUS_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, 0, 250, 40);
  // Menu indices 1 and 3 are V4L2's manual and aperture-priority exposure, and the current value 3
  // is aperture priority.
  cam.controls[V4L2_CID_EXPOSURE_AUTO] = control(V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, 0, 3, 3, {1, 3});
  cam.controls[V4L2_CID_EXPOSURE_ABSOLUTE] = control(V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, 3, 2047, 157);
  // A range of 100 to 500 is expected to read as a max zoom factor of 5.0, that is 500 / 100.
  cam.controls[V4L2_CID_ZOOM_ABSOLUTE] = control(V4L2_CID_ZOOM_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, 100, 500, 100);
  // Menu indices 0, 1 and 2 are V4L2's none, flash and torch LED modes, and the LED starts at
  // none.
  cam.controls[V4L2_CID_FLASH_LED_MODE] = control(V4L2_CID_FLASH_LED_MODE, V4L2_CTRL_TYPE_MENU, 0, 2, 0, {0, 1, 2});
  FakeV4l2::Ctrl disabled = control(V4L2_CID_AUTO_FOCUS_START, V4L2_CTRL_TYPE_BUTTON, 0, 0, 0);
  // The auto-focus start button is present but disabled, so one-shot auto focus is expected to be
  // unsupported.
  disabled.query.flags = V4L2_CTRL_FLAG_DISABLED;
  cam.controls[V4L2_CID_AUTO_FOCUS_START] = disabled;
  io->nodes["/dev/video0"] = cam;
  FakeV4l2::Node meta;
  // Metadata capture only, with no VIDEO_CAPTURE bit.
  meta.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  io->nodes["/dev/video1"] = meta;
  FakeV4l2::Node second;
  // 41 bytes, more than the 32-byte card field.
  second.card = "A card name of exactly thirty-two bytes!!";
  // A discrete format with no intervals, so ENUM_FRAMEINTERVALS fails at once.
  second.formats = {{V4L2_PIX_FMT_YUYV, {{64, 48}}, false, {}}};  // no intervals listed
  io->nodes["/dev/video2"] = second;
  return io;
}

// A YUYV picture of one colour.
std::vector<uint8_t> yuyvFrame(size_t w, size_t h, uint8_t y, uint8_t u, uint8_t v) {
  std::vector<uint8_t> bytes(w * h * 2);
  // YUYV packs two pixels into 4 bytes, Y0 U Y1 V, so each pair shares u and v; here both Y values
  // are the same.
  for (size_t i = 0; i < bytes.size(); i += 4) {
    bytes[i] = y;
    bytes[i + 1] = u;
    bytes[i + 2] = y;
    bytes[i + 3] = v;
  }
  return bytes;
}

}  // namespace

TEST(V4l2Camera, EnumeratesFormatsSizesIntervalsAndPositions) {
  auto io = makeWebcam();
  auto devices = capture_detail::makeV4l2Devices(io, {});
  // Of the three nodes, /dev/video1 lacks the capture capability and is left out.
  ASSERT_EQ(devices.size(), 2u);  // the metadata node is left out
  const auto& cam = devices[0];
  EXPECT_EQ(cam->uniqueID(), "v4l2:/dev/video0");
  EXPECT_EQ(cam->localizedName(), "Fake Cam");
  // Position goes by order among the devices made: the first is back and the next front.
  // /dev/video2 is front here but back when it is the only one named.
  EXPECT_EQ(cam->position(), kCaptureDevicePositionBack);
  EXPECT_EQ(devices[1]->position(), kCaptureDevicePositionFront);
  // The name is cut to the 32 bytes of the card field, with no stray bytes past it.
  EXPECT_EQ(devices[1]->localizedName().size(), 32u);  // an unterminated card name is cut at its field

  std::vector<std::tuple<uint32_t, int32_t, int32_t>> seen;
  for (const auto& f : cam->formats()) seen.emplace_back(f.mediaSubType, f.width, f.height);
  // Smallest first; H.264 skipped; the MJPEG range gives the preset sizes it holds and its largest size.
  const std::vector<std::tuple<uint32_t, int32_t, int32_t>> expected = {
      {fourCC("YUYV"), 64, 48},   {fourCC("MJPG"), 352, 288},  {fourCC("YUYV"), 640, 480},
      {fourCC("MJPG"), 640, 480}, {fourCC("MJPG"), 1280, 720}, {fourCC("MJPG"), 1920, 1080}};
  // 352x288 fits the stepwise range because 352-320 and 288-240 are multiples of 8. 3840x2160 lies
  // past the maximum, so there is no 4K format. At 640x480 the YUYV format comes before MJPG.
  EXPECT_EQ(seen, expected);
  const auto small = cam->formats()[0];
  // The two YUYV intervals, 1/15 and 1/30, give two ranges.
  ASSERT_EQ(small.videoSupportedFrameRateRanges.size(), 2u);
  EXPECT_EQ(small.videoSupportedFrameRateRanges[0].maxFrameRate, 30);  // fastest first
  EXPECT_EQ(small.videoSupportedFrameRateRanges[1].minFrameDuration, MediaTime::make(1, 15));
  // Zoom 100..500 scales to 5.0.
  EXPECT_EQ(small.videoMaxZoomFactor, 5.0);
  // With no intervals listed, /dev/video2 still gets a range topping out at 30 fps.
  EXPECT_EQ(devices[1]->formats().at(0).videoSupportedFrameRateRanges.at(0).maxFrameRate, 30);
  EXPECT_TRUE(cam->supportsAVCaptureSessionPreset(kCaptureSessionPreset1280x720));
  EXPECT_FALSE(cam->supportsAVCaptureSessionPreset(kCaptureSessionPreset3840x2160));

  // Only the nodes named, in their order.
  auto named = capture_detail::makeV4l2Devices(io, {"/dev/video2", "/dev/video9", "/dev/video1"});
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0]->uniqueID(), "v4l2:/dev/video2");
  EXPECT_EQ(named[0]->position(), kCaptureDevicePositionBack);
  // No descriptor stays open after enumeration.
  EXPECT_EQ(io->openDescriptors(), 0);
}

TEST(V4l2Camera, ControlsMapOntoV4l2Controls) {
  auto io = makeWebcam();
  auto cam = capture_detail::makeV4l2Devices(io, {"/dev/video0"}).at(0);
  // Focus: auto focus present, the one-shot start button disabled.
  EXPECT_TRUE(cam->isFocusModeSupported(kCaptureFocusModeLocked));
  EXPECT_TRUE(cam->isFocusModeSupported(kCaptureFocusModeContinuousAutoFocus));
  EXPECT_FALSE(cam->isFocusModeSupported(kCaptureFocusModeAutoFocus));
  EXPECT_EQ(cam->focusMode(), kCaptureFocusModeContinuousAutoFocus);
  // Exposure: manual and aperture priority (the camera's "auto").
  EXPECT_TRUE(cam->isExposureModeSupported(kCaptureExposureModeLocked));
  EXPECT_TRUE(cam->isExposureModeSupported(kCaptureExposureModeContinuousAutoExposure));
  EXPECT_FALSE(cam->isExposureModeSupported(kCaptureExposureModeAutoExpose));
  EXPECT_EQ(cam->exposureMode(), kCaptureExposureModeContinuousAutoExposure);
  EXPECT_FALSE(cam->isFocusPointOfInterestSupported());
  EXPECT_TRUE(cam->hasTorch());
  // The flash menu holds none, flash and torch but nothing for auto, so auto torch mode is
  // unsupported.
  EXPECT_FALSE(cam->isTorchModeSupported(kCaptureTorchModeAuto));

  ASSERT_TRUE(cam->lockForConfiguration());
  // Each accepted setter turns into S_CTRL writes, listed in expected below in call order.
  EXPECT_TRUE(cam->setFocusMode(kCaptureFocusModeLocked));
  EXPECT_TRUE(cam->setExposureMode(kCaptureExposureModeLocked));
  EXPECT_TRUE(cam->setExposureMode(kCaptureExposureModeContinuousAutoExposure));
  EXPECT_TRUE(cam->setTorchMode(kCaptureTorchModeOn));
  // Zoom scales onto the 100..500 control: 2.5 writes 250, and 9 is clamped to 5x, so it writes
  // 500.
  EXPECT_TRUE(cam->setVideoZoomFactor(2.5));
  EXPECT_TRUE(cam->setVideoZoomFactor(9));  // limited to 5x
  cam->unlockForConfiguration();
  // Locking exposure writes manual mode and then the absolute exposure read back from the control.
  // Returning to continuous auto writes aperture priority.
  const std::vector<std::pair<uint32_t, int32_t>> expected = {{V4L2_CID_FOCUS_AUTO, 0},
                                                              {V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL},
                                                              {V4L2_CID_EXPOSURE_ABSOLUTE, 157},  // locked where it was
                                                              {V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY},
                                                              {V4L2_CID_FLASH_LED_MODE, V4L2_FLASH_LED_MODE_TORCH},
                                                              {V4L2_CID_ZOOM_ABSOLUTE, 250},
                                                              {V4L2_CID_ZOOM_ABSOLUTE, 500}};
  EXPECT_EQ(io->writes, expected);
  // No descriptor stays open once the controls are set.
  EXPECT_EQ(io->openDescriptors(), 0);

  // A camera without controls: nothing to set.
  auto plain = capture_detail::makeV4l2Devices(io, {"/dev/video2"}).at(0);
  EXPECT_FALSE(plain->hasTorch());
  EXPECT_FALSE(plain->isFocusModeSupported(kCaptureFocusModeLocked));
  EXPECT_FALSE(plain->isExposureModeSupported(kCaptureExposureModeContinuousAutoExposure));
  // With no zoom control, the max zoom factor is 1.0.
  EXPECT_EQ(plain->formats().at(0).videoMaxZoomFactor, 1.0);
}

TEST(V4l2Camera, StreamsYuyvFramesAsBgraThroughMmap) {
  auto io = makeWebcam();
  auto cam = capture_detail::makeV4l2Devices(io, {"/dev/video0"}).at(0);
  auto session = CaptureSession::make();
  NoticeRecorder notes(session);
  auto input = CaptureDeviceInput::make(cam);
  ASSERT_TRUE(input);
  session->addInput(input);
  ASSERT_TRUE(cam->lockForConfiguration());
  ASSERT_TRUE(cam->setActiveFormat(cam->formats().front()));  // YUYV 64x48
  // A minimum duration of 1/15 reaches the fake as an S_PARM whose denominator is 15.
  ASSERT_TRUE(cam->setActiveVideoMinFrameDuration(MediaTime::make(1, 15)));
  cam->unlockForConfiguration();
  auto output = CaptureVideoDataOutput::make();
  auto collector = std::make_shared<FrameCollector>();
  auto queue = SerialQueue::make("v4l2-frames");
  output->setAlwaysDiscardsLateVideoFrames(false);  // the frames come in a burst
  output->setSampleBufferDelegate(collector, queue);
  session->addOutput(output);
  session->startRunning();
  ASSERT_TRUE(session->isRunning());
  EXPECT_TRUE(io->streaming());
  EXPECT_EQ(io->lastFormat().pixelformat, uint32_t(V4L2_PIX_FMT_YUYV));
  EXPECT_EQ(io->lastFormat().width, 64u);
  // Starting the session set the format and interval through the fake, as the three checks above
  // confirm.
  EXPECT_EQ(io->lastTimePerFrame().denominator, 15u);

  io->queueFrame(yuyvFrame(64, 48, 235, 128, 128));  // white
  // 100 bytes fall far short of the 6144 a 64x48 YUYV frame needs.
  io->queueFrame(std::vector<uint8_t>(100));         // too short: dropped, not delivered
  io->queueFrame(yuyvFrame(64, 48, 16, 128, 128));   // black
  // Only two frames are expected, because the short one is never delivered.
  ASSERT_TRUE(collector->waitForCount(2));
  queue->drain();
  auto samples = collector->samples();
  ASSERT_EQ(samples.size(), 2u);
  const uint8_t* white = samples[0]->imageBuffer()->baseAddress();
  const uint8_t* black = samples[1]->imageBuffer()->baseAddress();
  // The samples are BGRA. Y 235 comes out near-white in blue and red with alpha 255, and Y 16
  // comes out near-black in green.
  EXPECT_GE(white[0], 250);
  EXPECT_GE(white[2], 250);
  EXPECT_EQ(white[3], 255);
  EXPECT_LE(black[1], 5);
  // Each sample lasts one frame period, 1/15 s, on a nanosecond timescale.
  EXPECT_EQ(samples[0]->duration(), MediaTime::make(1, 15).convertScale(1'000'000'000));
  EXPECT_LE(samples[0]->presentationTimeStamp(), samples[1]->presentationTimeStamp());

  // The camera is unplugged: a runtime error, and everything is released.
  io->queueFrame({}, ENODEV);
  // The ENODEV queued just above makes the next dequeue fail. The session posts a runtime error,
  // then stops.
  EXPECT_TRUE(notes.waitFor(kCaptureSessionRuntimeErrorNotification));
  EXPECT_TRUE(notes.waitFor(kCaptureSessionDidStopRunningNotification));
  EXPECT_FALSE(session->isRunning());
  // After the ENODEV the camera reports itself disconnected, and streaming, mappings and
  // descriptors are all released.
  EXPECT_FALSE(cam->isConnected());
  EXPECT_FALSE(io->streaming());
  EXPECT_EQ(io->mappedBuffers(), 0);
  EXPECT_EQ(io->openDescriptors(), 0);
}

TEST(V4l2Camera, RefusedFormatFailsTheStart) {
  auto io = makeWebcam();
  // S_FMT will answer 320 wide. No format of this webcam is 320 wide, so the answer never matches
  // what was asked.
  io->nodes["/dev/video0"].adjustsFormat = true;
  auto cam = capture_detail::makeV4l2Devices(io, {"/dev/video0"}).at(0);
  auto session = CaptureSession::make();
  NoticeRecorder notes(session);
  session->addInput(CaptureDeviceInput::make(cam));
  session->startRunning();
  EXPECT_FALSE(session->isRunning());
  auto note = notes.waitFor(kCaptureSessionRuntimeErrorNotification);
  ASSERT_TRUE(note);
  // The mismatched answer is reported as FormatUnsupported.
  EXPECT_EQ(note->value<CaptureError>(kCaptureSessionErrorKey)->code, kCaptureErrorFormatUnsupported);
  // The descriptor opened for the failed start is closed again.
  EXPECT_EQ(io->openDescriptors(), 0);
}

TEST(V4l2Camera, ConvertRejectsShortOrUndecodableFrames) {
  // A 4x2 YUYV frame is 16 bytes with 8-byte rows. Sixteen bytes convert; 15 bytes are too short.
  EXPECT_TRUE(capture_detail::convertV4l2Frame(V4L2_PIX_FMT_YUYV, yuyvFrame(4, 2, 100, 128, 128).data(), 16, 4, 2, 8));
  EXPECT_FALSE(capture_detail::convertV4l2Frame(V4L2_PIX_FMT_YUYV, yuyvFrame(4, 2, 100, 128, 128).data(), 15, 4, 2, 8));
  // A stride of 6 is shorter than the 8 bytes of one 4-pixel YUYV row, so the frame is refused.
  EXPECT_FALSE(capture_detail::convertV4l2Frame(V4L2_PIX_FMT_YUYV, yuyvFrame(4, 2, 100, 128, 128).data(), 16, 4, 2, 6));
  const std::vector<uint8_t> junk(512, 0x5a);
  // Bytes that are not a valid JPEG fail to decode, so the conversion returns false.
  EXPECT_FALSE(capture_detail::convertV4l2Frame(V4L2_PIX_FMT_MJPEG, junk.data(), junk.size(), 16, 16, 0));
  // H.264 frames are not converted, so the result is false.
  EXPECT_FALSE(capture_detail::convertV4l2Frame(V4L2_PIX_FMT_H264, junk.data(), junk.size(), 16, 16, 32));
}
