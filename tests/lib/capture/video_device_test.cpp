// The video device: orientation handling, configuration changes, camera choice,
// preview and encoding states, and the fan-out to sinks.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/OrientationSource.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/SyntheticCamera.h>

#include "support/SyntheticCameras.h"
#include "zorva/capture/VideoDevice.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {
namespace {

using platform::MediaTime;
using platform::PixelBuffer;
using platform::PixelBufferRef;

using testsupport::makeConfig;

// Back and front synthetic cameras as the devices, and an orientation source.
class VideoDeviceTest : public testsupport::SyntheticCamerasTest {
 protected:
  platform::NotificationCenter center;
  platform::OrientationSource orientation{center};
};

TEST_F(VideoDeviceTest, HandleOrientation) {
  struct Case {
    int64_t device, interface;
    bool frontCamera;
    int64_t used, angle, captureOrientation;  // capture orientation after the call
  };
  const Case cases[] = {
      {1, 1, false, 1, 0, 1},   {2, 2, false, 2, 180, 2}, {3, 3, false, 3, 90, 3},  {4, 4, false, 4, 270, 4},
      {3, 3, true, 3, 270, 3},  {4, 4, true, 4, 90, 4},   {5, 2, false, 2, 180, 2},  // face up: the status bar's
      {6, 4, false, 4, 270, 4},                                                      // face down
      {0, 2, false, 0, 0, 3},  // unknown: angle 0, capture orientation left as it was
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "device " << c.device << " interface " << c.interface << " front "
                                    << c.frontCamera);
    auto device = VideoDevice::make(&orientation);
    device->setConfig(makeConfig());
    device->setCaptureDeviceWithDevice(c.frontCamera ? front->device() : back->device());
    device->ensureDevice();
    device->setVideoOrientation(3);
    orientation.setInterfaceOrientation(c.interface);
    orientation.setDeviceOrientation(c.device);
    EXPECT_EQ(device->handleOrientation(), c.used);
    EXPECT_EQ(device->deviceRotationAngle(), c.angle);
    EXPECT_EQ(device->videoOrientation(), c.captureOrientation);
    // The connection turns frames itself, so no extra turn is needed.
    EXPECT_EQ(device->captureManager()->frameRotationAngle(), 0);
  }
  // Against another capture orientation the quarter turns run the other way for
  // an unmirrored front camera.
  EXPECT_EQ(VideoDevice::frameRotationAngleForOrientation(1, 3, false), 270);
  EXPECT_EQ(VideoDevice::frameRotationAngleForOrientation(1, 3, true), 90);
  EXPECT_EQ(VideoDevice::frameRotationAngleForOrientation(3, 4, false), 180);
  EXPECT_EQ(VideoDevice::frameRotationAngleForOrientation(0, 1, false), 0);
}

TEST_F(VideoDeviceTest, ConfigChangesRebuildOnlyForVideoSettings) {
  auto device = VideoDevice::make(&orientation);
  auto config = makeConfig();
  device->setConfig(config);
  device->startCapture();
  auto first = device->captureManager();
  ASSERT_TRUE(first && first->captureRunning());

  auto audioOnly = makeConfig();
  audioOnly->setAudioEnabled(false);
  audioOnly->setAudioChannels(1);
  device->setConfig(audioOnly);
  EXPECT_EQ(device->captureManager(), first);

  auto scale = makeConfig();
  scale->setBroadcastScaleMode(ZORVBroadcastScaleModeAspectFill);
  device->setConfig(scale);
  auto second = device->captureManager();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->broadcastConfig()->broadcastScaleMode(), ZORVBroadcastScaleModeAspectFill);
  EXPECT_FALSE(second->captureRunning());  // no preview was shown
  device->stopCapture();
}

TEST_F(VideoDeviceTest, EncodingKeepsCaptureThroughStopPreview) {
  auto device = VideoDevice::make(&orientation);
  ASSERT_TRUE(device->startEncoding(makeConfig()));
  device->captureManager()->captureQueue()->drain();
  EXPECT_TRUE(device->isEncoding());
  device->stopPreview();
  ASSERT_TRUE(device->captureManager());
  EXPECT_TRUE(device->captureManager()->captureRunning());
  device->stopEncoding();
  device->captureManager()->captureQueue()->drain();
  EXPECT_FALSE(device->isEncoding());
  device->stopPreview();
  EXPECT_EQ(device->captureManager(), nullptr);

  device->stopCapture();
}

// A configuration change during encoding (a broadcast's setConfig) carries the
// encoding over: a new bitrate is the encoder's and leaves capture as it is; a
// new size rebuilds capture, which encodes on, also after the preview is stopped
// (the broadcast test sees the video keep reaching the server).
TEST_F(VideoDeviceTest, EncodingCarriesOverAConfigurationChange) {
  auto device = VideoDevice::make(&orientation);
  ASSERT_TRUE(device->startEncoding(makeConfig()));
  device->captureManager()->captureQueue()->drain();
  const auto manager = device->captureManager();

  auto bitrate = makeConfig();
  bitrate->setVideoBitrate(bitrate->videoBitrate() / 2);
  device->setConfig(bitrate);
  EXPECT_EQ(device->captureManager(), manager);
  EXPECT_TRUE(device->isEncoding());
  EXPECT_EQ(device->config()->videoBitrate(), bitrate->videoBitrate());

  device->setConfig(makeConfig(1280, 720));
  const auto rebuilt = device->captureManager();
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt, manager);
  rebuilt->captureQueue()->drain();
  EXPECT_TRUE(device->isEncoding());
  EXPECT_TRUE(rebuilt->captureRunning());
  device->stopPreview();  // encoding keeps capture running
  EXPECT_TRUE(rebuilt->captureRunning());
  device->stopEncoding();
  rebuilt->captureQueue()->drain();
  device->stopCapture();
}

// Encoding changes on the capture queue, which may still be busy with frames
// when the next call comes. A stop right after a start, and a preview stopped
// right after the encoding, act on what was asked for: the broadcast ends and
// the camera stops.
TEST_F(VideoDeviceTest, StopsActOnWhatWasAskedWhileTheCaptureQueueIsBusy) {
  // Keeps the queue busy until released (at most 10 s, so a mistake cannot hang).
  struct Hold {
    std::promise<void> go;
    explicit Hold(platform::SerialQueue& queue) {
      queue.async([done = go.get_future().share()] { done.wait_for(std::chrono::seconds(10)); });
    }
    ~Hold() { go.set_value(); }
  };
  auto device = VideoDevice::make(&orientation);
  device->setConfig(makeConfig());
  device->startCapture();
  auto manager = device->captureManager();
  ASSERT_TRUE(manager);
  {
    Hold hold(*manager->captureQueue());
    ASSERT_TRUE(device->startEncoding(makeConfig()));
    device->stopEncoding();
    EXPECT_FALSE(device->isEncoding());
  }
  manager->captureQueue()->drain();
  EXPECT_FALSE(manager->encode());

  ASSERT_TRUE(device->startEncoding(makeConfig()));
  manager->captureQueue()->drain();
  ASSERT_TRUE(manager->encode());
  {
    Hold hold(*manager->captureQueue());
    device->stopEncoding();
    device->stopPreview();
    EXPECT_FALSE(device->captureManager()) << "capture kept after the encoding was stopped";
  }
  manager->captureQueue()->drain();
  EXPECT_FALSE(manager->encode());
  EXPECT_FALSE(manager->captureRunning());
}

TEST_F(VideoDeviceTest, CameraChoice) {
  auto device = VideoDevice::make(&orientation);
  device->setConfig(makeConfig());
  // No camera at an unspecified position: refused, nothing chosen.
  EXPECT_FALSE(device->setCaptureDeviceWithPosition(platform::kCaptureDevicePositionUnspecified));
  EXPECT_EQ(device->internalDevice(), nullptr);
  EXPECT_TRUE(device->setCaptureDeviceWithPosition(platform::kCaptureDevicePositionFront));
  device->ensureDevice();
  EXPECT_EQ(device->captureDevice(), front->device());
  EXPECT_EQ(device->position(), platform::kCaptureDevicePositionFront);

  back->setInputFailure(platform::CaptureError{platform::kCaptureErrorDeviceNotConnected, "gone"});
  EXPECT_FALSE(device->setCaptureDeviceWithDevice(back->device()));
  EXPECT_EQ(device->internalDevice(), front->device());
  EXPECT_EQ(device->captureDevice(), front->device());

  // Exposure at a point: the point, then continuous auto exposure.
  device->setContinuousExposureAtPoint({0.25, 0.75});
  EXPECT_EQ(device->exposurePoint(), (platform::CapturePoint{0.25, 0.75}));
  EXPECT_EQ(front->device()->exposureMode(), platform::kCaptureExposureModeContinuousAutoExposure);
}

// Records the frames and notices it gets.
class RecordingSink : public ZORVVideoSink {
 public:
  explicit RecordingSink(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void videoFrameWasCaptured(const PixelBufferRef&, MediaTime pts, MediaTime) override {
    log_->push_back(name_ + " " + std::to_string(pts.value));
  }

 protected:
  std::string name_;
  std::vector<std::string>* log_;
};

class InterruptibleSink : public RecordingSink, public ZORVVideoSink::VideoCaptureInterruptionStarted {
 public:
  using RecordingSink::RecordingSink;
  void videoCaptureInterruptionStarted() override { log_->push_back(name_ + " interrupted"); }
};

TEST_F(VideoDeviceTest, FanOutInRegistrationOrder) {
  auto device = VideoDevice::make(&orientation);
  std::vector<std::string> log;
  auto encoder = std::make_shared<InterruptibleSink>("encoder", &log);
  auto coordinator = std::make_shared<RecordingSink>("coordinator", &log);
  device->registerSink(encoder);
  device->registerSink(coordinator);
  device->registerSink(encoder);  // once only
  auto frame = PixelBuffer::allocate(4, 4);
  device->didOutputImageBuffer(frame, MediaTime::make(1, 30), MediaTime::make(1, 30));
  device->didOutputImageBuffer(nullptr, MediaTime::make(2, 30), MediaTime::make(1, 30));  // not passed on
  device->videoCaptureInterruptionStarted();
  device->videoCaptureInterruptionEnded();
  device->unregisterSink(encoder);
  device->didOutputImageBuffer(frame, MediaTime::make(3, 30), MediaTime::make(1, 30));
  EXPECT_EQ(log, (std::vector<std::string>{"encoder 1", "coordinator 1", "encoder interrupted", "coordinator 3"}));
}

}  // namespace
}  // namespace zorva
