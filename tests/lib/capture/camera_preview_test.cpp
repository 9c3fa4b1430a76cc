// The camera and camera preview objects on synthetic cameras: controls as the
// cameras take them, camera choice, and the preview in a headless view
// (gravity, restore after a configuration change).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/OrientationSource.h>
#include <zorva/platform/SyntheticCamera.h>
#include <zorva/platform/View.h>

#include "support/SyntheticCameras.h"
#include "zorva/capture/VideoDevice.h"
#include "zorva/capture/ZORVCamera.h"
#include "zorva/capture/ZORVCameraPreview.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {
namespace {

using platform::CaptureDevice;
using platform::SyntheticCamera;
using platform::SyntheticCameraOptions;

using testsupport::makeConfig;

// Back and front synthetic cameras as the devices.
class CameraTest : public testsupport::SyntheticCamerasTest {};

TEST_F(CameraTest, ZoomIsATenthOfTheRangeWithinOneAndTheMaximum) {
  auto camera = ZORVCamera::make(back->device());  // maximum zoom 16
  struct Step {
    float zoom;
    double factor;
  };
  for (const Step& s : {Step{0.5f, 1.0}, Step{1.0f, 1.6}, Step{0.8f, 1.28}, Step{20.0f, 1.6}}) {
    camera->setZoom(s.zoom);
    EXPECT_NEAR(back->appliedZoomFactor(), s.factor, 1e-6) << s.zoom;
    EXPECT_EQ(camera->zoom(), s.zoom);
  }
  // A camera whose range is too short for a tenth of it to reach 1.
  auto options = SyntheticCameraOptions::back();
  options.uniqueID = "test:short-zoom";
  options.formats = SyntheticCameraOptions::defaultFormats(4.0);
  auto shortZoom = SyntheticCamera::make(options);
  auto limited = ZORVCamera::make(shortZoom->device());
  limited->setZoom(1.0f);
  EXPECT_EQ(shortZoom->appliedZoomFactor(), 1.0);

  back->setAdjustingFocus(true);
  camera->setZoom(0.9f);
  EXPECT_EQ(camera->zoom(), 20.0f);  // refused while focusing
}

TEST_F(CameraTest, ControlsAsTheCameraTakesThem) {
  auto b = ZORVCamera::make(back->device());
  auto f = ZORVCamera::make(front->device());
  EXPECT_EQ(b->direction(), ZORVCameraDirectionBack);
  EXPECT_EQ(f->direction(), ZORVCameraDirectionFront);
  EXPECT_EQ(f->cameraId(), 1u);

  // Torch: twice on; the second only records.
  b->setTorchOn(true);
  b->setTorchOn(true);
  EXPECT_TRUE(b->isTorchOn());
  EXPECT_EQ(back->appliedTorchMode(), platform::kCaptureTorchModeOn);
  // A camera that cannot be locked, or refuses, keeps its torch and the record.
  back->setLockFailure(platform::CaptureError{platform::kCaptureErrorDeviceLockedForConfiguration, "locked"});
  b->setTorchOn(false);
  EXPECT_TRUE(b->isTorchOn());
  back->setLockFailure(std::nullopt);
  back->setControlsFail(true);
  b->setTorchOn(false);
  EXPECT_TRUE(b->isTorchOn());
  back->setControlsFail(false);
  // No torch at the front.
  f->setTorchOn(true);
  EXPECT_FALSE(f->isTorchOn());

  // Focus: an unknown mode becomes locked on the camera and is recorded as asked.
  b->setFocusMode(5);
  EXPECT_EQ(back->device()->focusMode(), platform::kCaptureFocusModeLocked);
  EXPECT_EQ(b->focusMode(), 5u);
  b->setFocusMode(0, platform::CapturePoint{0.2, 0.2});  // not a point mode
  EXPECT_EQ(b->focusMode(), 5u);
  b->setFocusMode(1, platform::CapturePoint{0.2, 0.3});
  EXPECT_EQ(back->device()->focusPointOfInterest(), (platform::CapturePoint{0.2, 0.3}));
  EXPECT_EQ(b->focusMode(), 1u);
  f->setFocusMode(2);  // no focus at the front
  EXPECT_EQ(f->focusMode(), 0u);
  // Exposure: an unknown mode becomes continuous.
  f->setExposureMode(5);
  EXPECT_EQ(front->device()->exposureMode(), platform::kCaptureExposureModeContinuousAutoExposure);
  EXPECT_EQ(f->exposureMode(), 5u);

  EXPECT_TRUE(b->supportsWidth(1280));
  EXPECT_FALSE(b->supportsWidth(3840));
  EXPECT_EQ(b->supportedPresetConfigs().size(), 4u);
  EXPECT_EQ(b->frameSizes().size(), 4u);
}

class PreviewTest : public CameraTest {
 protected:
  void SetUp() override {
    CameraTest::SetUp();
    std::string error;
    view = platform::View::makeHeadless(320, 240, &error);
    if (!view) GTEST_SKIP() << "no headless view: " << error;
    device = VideoDevice::make(&orientation);
  }
  void TearDown() override {
    if (device) device->stopCapture();
    CameraTest::TearDown();
  }
  platform::NotificationCenter center;
  platform::OrientationSource orientation{center};
  platform::ViewRef view;
  std::shared_ptr<VideoDevice> device;
};

TEST_F(PreviewTest, CamerasAndSwitching) {
  auto preview = ZORVCameraPreview::make(view, makeConfig(), device);
  ASSERT_EQ(preview->cameras().size(), 2u);
  EXPECT_EQ(ZORVCameraPreview::numberOfDeviceCameras(), 2u);
  ASSERT_TRUE(preview->camera());
  EXPECT_EQ(preview->camera()->iOSCaptureDevice(), back->device());
  EXPECT_EQ(preview->otherCamera()->iOSCaptureDevice(), front->device());
  device->ensureDevice();

  preview->setCameraWithDirection(ZORVCameraDirectionBack);  // already: nothing
  EXPECT_EQ(device->captureDevice(), back->device());
  EXPECT_EQ(preview->switchCamera()->iOSCaptureDevice(), front->device());
  EXPECT_EQ(device->captureDevice(), front->device());

  back->setInputFailure(platform::CaptureError{platform::kCaptureErrorDeviceInUseByAnotherApplication, "busy"});
  EXPECT_EQ(preview->switchCamera()->iOSCaptureDevice(), front->device());  // refused: kept
  EXPECT_EQ(device->captureDevice(), front->device());
  EXPECT_FALSE(preview->setCamera(preview->cameras()[0]));
}

TEST_F(PreviewTest, GravityAndPreviewStates) {
  auto preview = ZORVCameraPreview::make(view, makeConfig(), device);
  preview->setPreviewGravity(ZORVCameraPreviewGravityResizeAspectFill);
  EXPECT_EQ(preview->previewGravity(), 1u);
  EXPECT_EQ(preview->previewLayer(), nullptr);
  preview->startPreview();
  ASSERT_TRUE(preview->isPreviewActive());
  auto layer = preview->previewLayer();
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->videoGravity(), platform::kLayerVideoGravityResizeAspectFill);
  EXPECT_EQ(layer->frame(), view->bounds());
  ASSERT_EQ(view->layers().size(), 1u);
  EXPECT_EQ(view->layers()[0], layer);
  EXPECT_TRUE(device->captureManager()->captureRunning());

  preview->setPreviewGravity(ZORVCameraPreviewGravityResize);
  EXPECT_EQ(layer->videoGravity(), platform::kLayerVideoGravityResize);
  preview->stopPreview();
  EXPECT_TRUE(view->layers().empty());
  EXPECT_EQ(device->captureManager(), nullptr);  // not encoding: capture stops
}

TEST_F(PreviewTest, ConfigChangeRestoresThePreview) {
  // The preview follows the interface's orientation (each capture start brings it in line).
  orientation.setDeviceOrientation(platform::kDeviceOrientationLandscapeRight);
  device->setConfig(makeConfig());
  auto below = platform::Layer::make();
  view->addLayer(below);
  device->startPreviewInView(view, 1, platform::kCaptureVideoOrientationLandscapeLeft,
                             platform::kLayerVideoGravityResizeAspectFill);
  auto first = device->previewLayer();
  ASSERT_TRUE(first);

  auto changed = makeConfig();
  changed->setBroadcastScaleMode(ZORVBroadcastScaleModeAspectFill);
  device->setConfig(changed);
  auto second = device->previewLayer();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->containingView(), view);
  EXPECT_EQ(second->layerIndex(), 1u);
  EXPECT_EQ(second->videoOrientation(), platform::kCaptureVideoOrientationLandscapeLeft);
  EXPECT_EQ(second->videoGravity(), platform::kLayerVideoGravityResizeAspectFill);
  EXPECT_EQ(second->previewLayer()->session(), device->captureSession());
  EXPECT_EQ(view->layers().size(), 2u);
  EXPECT_TRUE(device->captureManager()->captureRunning());
}

}  // namespace
}  // namespace zorva
