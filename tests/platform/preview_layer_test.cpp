#include <zorva/platform/CaptureVideoPreviewLayer.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <zorva/platform/ImageOps.h>
#include <zorva/platform/SyntheticCamera.h>

namespace zorva::platform {
namespace {

// A session on a synthetic camera that makes frames only when asked.
struct Rig {
  std::shared_ptr<SyntheticCamera> camera;
  CaptureSessionRef session = CaptureSession::make();
  CaptureDeviceInputRef input;

  explicit Rig(const char* preset = kCaptureSessionPreset352x288,
               SyntheticCameraOptions options = SyntheticCameraOptions::back()) {
    camera = makeCamera(std::move(options));
    input = CaptureDeviceInput::make(camera->device());
    EXPECT_TRUE(input && session->canAddInput(input));
    session->addInput(input);
    EXPECT_TRUE(session->setSessionPreset(preset));
  }
  static std::shared_ptr<SyntheticCamera> makeCamera(SyntheticCameraOptions options) {
    options.manualPacing = true;
    return SyntheticCamera::make(std::move(options));
  }
  // Replaces the session's camera input by another camera.
  void switchTo(const std::shared_ptr<SyntheticCamera>& other) {
    session->beginConfiguration();
    session->removeInput(input);
    camera = other;
    input = CaptureDeviceInput::make(camera->device());
    session->addInput(input);
    session->commitConfiguration();
  }
  // The pattern of the last frame made, as the camera drew it.
  PixelBufferRef lastPattern() const {
    const auto format = camera->streamingFormat();
    auto buffer = PixelBuffer::allocate(size_t(format.width), size_t(format.height));
    SyntheticCamera::drawTestPattern(*buffer, camera->framesProduced() - 1);
    return buffer;
  }
};

ViewRef headless(double width, double height) {
  std::string error;
  auto view = View::makeHeadless(width, height, &error);
  EXPECT_TRUE(view) << error;
  return view;
}

const uint8_t* at(const PixelBuffer& b, size_t x, size_t y) { return b.baseAddress() + y * b.bytesPerRow() + x * 4; }

// Pixels of `shown` in the rectangle (x, y, w, h) that differ from the picture's
// pixels starting at (px, py).
size_t mismatches(const PixelBuffer& shown, size_t x, size_t y, size_t w, size_t h, const PixelBuffer& picture,
                  size_t px, size_t py) {
  size_t bad = 0;
  for (size_t row = 0; row < h; ++row) {
    for (size_t col = 0; col < w; ++col) {
      const uint8_t* a = at(shown, x + col, y + row);
      const uint8_t* b = at(picture, px + col, py + row);
      for (int c = 0; c < 3; ++c) bad += std::abs(int(a[c]) - int(b[c])) > 2 ? 1 : 0;
    }
  }
  return bad;
}

// Every pixel of the rectangle has this colour (B, G, R).
bool uniform(const PixelBuffer& shown, size_t x, size_t y, size_t w, size_t h, int b, int g, int r) {
  for (size_t row = y; row < y + h; ++row) {
    for (size_t col = x; col < x + w; ++col) {
      const uint8_t* p = at(shown, col, row);
      if (std::abs(p[0] - b) > 2 || std::abs(p[1] - g) > 2 || std::abs(p[2] - r) > 2) return false;
    }
  }
  return true;
}

// A preview that fills the view shows each new frame: its index reads back from
// the snapshot and the picture is the camera's, pixel for pixel.
TEST(CaptureVideoPreviewLayer, ShowsTheMovingPattern) {
  Rig rig;
  auto view = headless(352, 288);
  ASSERT_TRUE(view);
  auto preview = CaptureVideoPreviewLayer::make(rig.session);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->videoGravity(), kLayerVideoGravityResizeAspect);
  preview->setFrame(view->bounds());
  view->insertLayer(preview, 0);
  rig.session->startRunning();
  ASSERT_TRUE(rig.session->isRunning());

  std::optional<uint64_t> previous;
  for (size_t step : {1u, 1u, 3u}) {
    ASSERT_EQ(rig.camera->emitFrames(step), step);
    // The frame reached the render thread before the snapshot's composition.
    auto image = view->snapshot();
    ASSERT_TRUE(image);
    const auto index = SyntheticCamera::readFrameIndex(*image->pixelBuffer());
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, rig.camera->framesProduced() - 1);
    if (previous) EXPECT_EQ(*index, *previous + step);
    previous = index;
    EXPECT_EQ(mismatches(*image->pixelBuffer(), 0, 0, 352, 288, *rig.lastPattern(), 0, 0), 0u);
  }
  EXPECT_GE(preview->frameCount(), 3u);
  rig.session->stopRunning();
}

// Aspect letterboxes (what lies below shows in the bars), aspect fill crops,
// resize stretches.
TEST(CaptureVideoPreviewLayer, HonoursVideoGravity) {
  Rig rig;
  rig.session->startRunning();
  struct Case {
    const char* gravity;
    double width, height;
  };
  const Case cases[] = {
      {kLayerVideoGravityResizeAspect, 352, 388},      // bars of 50 above and below
      {kLayerVideoGravityResizeAspect, 452, 288},      // bars of 50 left and right
      {kLayerVideoGravityResizeAspectFill, 252, 288},  // 50 cut on each side
      {kLayerVideoGravityResizeAspectFill, 352, 188},  // 50 cut above and below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.gravity << " " << c.width << "x" << c.height);
    auto view = headless(c.width, c.height);
    ASSERT_TRUE(view);
    auto below = Layer::make();
    below->setBackgroundColor(Color{1, 0, 0, 1});
    below->setFrame(view->bounds());
    auto preview = CaptureVideoPreviewLayer::make(rig.session);
    preview->setFrame(view->bounds());
    ASSERT_TRUE(preview->setVideoGravity(c.gravity));
    view->addLayer(below);
    view->addLayer(preview);
    ASSERT_EQ(rig.camera->emitFrames(1), 1u);
    auto image = view->snapshot();
    ASSERT_TRUE(image);
    const PixelBuffer& shown = *image->pixelBuffer();
    const auto pattern = rig.lastPattern();
    const size_t w = size_t(c.width), h = size_t(c.height);
    if (c.gravity == std::string(kLayerVideoGravityResizeAspect)) {
      const size_t barX = (w - 352) / 2, barY = (h - 288) / 2;
      EXPECT_EQ(mismatches(shown, barX, barY, 352, 288, *pattern, 0, 0), 0u);
      if (barY > 0) {
        EXPECT_TRUE(uniform(shown, 0, 0, w, barY, 0, 0, 255));
        EXPECT_TRUE(uniform(shown, 0, h - barY, w, barY, 0, 0, 255));
      } else {
        EXPECT_TRUE(uniform(shown, 0, 0, barX, h, 0, 0, 255));
        EXPECT_TRUE(uniform(shown, w - barX, 0, barX, h, 0, 0, 255));
      }
    } else {
      const size_t cutX = (352 - w) / 2, cutY = (288 - h) / 2;
      EXPECT_EQ(mismatches(shown, 0, 0, w, h, *pattern, cutX, cutY), 0u);
    }
  }
  rig.session->stopRunning();
}

// The connection turns the picture; a new camera input keeps the orientation
// and no frame shows unturned.
TEST(CaptureVideoPreviewLayer, FollowsTheConnectionOrientationAcrossInputs) {
  Rig rig;
  auto view = headless(288, 352);
  ASSERT_TRUE(view);
  auto preview = CaptureVideoPreviewLayer::make(rig.session);
  ASSERT_TRUE(preview->setVideoGravity(kLayerVideoGravityResize));
  preview->setFrame(view->bounds());
  view->addLayer(preview);
  auto connection = preview->connection();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->isVideoOrientationSupported());
  connection->setVideoOrientation(kCaptureVideoOrientationPortrait);
  rig.session->startRunning();

  auto expectPortrait = [&] {
    auto image = view->snapshot();
    ASSERT_TRUE(image);
    auto pattern = rig.lastPattern();
    auto turned = PixelBuffer::allocate(288, 352);
    ASSERT_EQ(imageRotate90(imageBufferOf(*pattern), imageBufferOf(*turned), 3), kImageNoError);
    EXPECT_EQ(mismatches(*image->pixelBuffer(), 0, 0, 288, 352, *turned, 0, 0), 0u);
  };
  ASSERT_EQ(rig.camera->emitFrames(1), 1u);
  expectPortrait();

  // The camera input is replaced: the session makes a new connection.
  rig.session->beginConfiguration();
  rig.session->removeInput(rig.input);
  EXPECT_EQ(preview->connection(), nullptr);
  rig.input = CaptureDeviceInput::make(rig.camera->device());
  rig.session->addInput(rig.input);
  rig.session->commitConfiguration();
  ASSERT_EQ(rig.camera->emitFrames(2), 2u);
  EXPECT_EQ(preview->connection(), connection);
  EXPECT_EQ(connection->videoOrientation(), kCaptureVideoOrientationPortrait);
  expectPortrait();
  rig.session->stopRunning();
}

// A front camera's picture is mirrored unless the host takes mirroring over.
TEST(CaptureVideoPreviewLayer, MirrorsAFrontCameraAutomatically) {
  Rig rig(kCaptureSessionPreset352x288, SyntheticCameraOptions::front());
  auto view = headless(352, 288);
  ASSERT_TRUE(view);
  auto preview = CaptureVideoPreviewLayer::make(rig.session);
  EXPECT_TRUE(preview->automaticallyAdjustsVideoMirroring());
  preview->setFrame(view->bounds());
  view->addLayer(preview);
  rig.session->startRunning();

  auto shows = [&](bool mirrored) {
    auto image = view->snapshot();
    if (!image) return false;
    auto pattern = rig.lastPattern();
    auto expected = PixelBuffer::allocate(352, 288);
    if (mirrored) {
      EXPECT_EQ(imageMirror(imageBufferOf(*pattern), imageBufferOf(*expected)), kImageNoError);
    } else {
      expected = pattern;
    }
    return mismatches(*image->pixelBuffer(), 0, 0, 352, 288, *expected, 0, 0) == 0;
  };
  ASSERT_EQ(rig.camera->emitFrames(1), 1u);
  EXPECT_TRUE(shows(true));
  EXPECT_TRUE(preview->connection()->isVideoMirrored());

  // A back camera is not mirrored.
  rig.switchTo(Rig::makeCamera(SyntheticCameraOptions::back()));
  ASSERT_EQ(rig.camera->emitFrames(2), 2u);
  EXPECT_TRUE(shows(false));

  // The host's choice holds across a switch once mirroring is not automatic.
  preview->setAutomaticallyAdjustsVideoMirroring(false);
  preview->connection()->setVideoMirrored(true);
  rig.switchTo(Rig::makeCamera(SyntheticCameraOptions::front()));
  ASSERT_EQ(rig.camera->emitFrames(2), 2u);
  EXPECT_TRUE(shows(true));
  preview->connection()->setVideoMirrored(false);
  ASSERT_EQ(rig.camera->emitFrames(1), 1u);
  EXPECT_TRUE(shows(false));
  // Turned on again, it mirrors the front camera at once.
  preview->setAutomaticallyAdjustsVideoMirroring(true);
  EXPECT_TRUE(preview->connection()->isVideoMirrored());
  rig.session->stopRunning();
}

TEST(CaptureVideoPreviewLayer, MapsLayerPointsToDevicePointsOfInterest) {
  // A 640x480 camera format; no frame shown, so the format gives the size.
  Rig rig(kCaptureSessionPreset640x480);
  struct Case {
    const char* what;
    const char* gravity;
    int64_t orientation;
    bool mirrored;
    Size layer;
    Point point;
    CapturePoint want;
  };
  const Case cases[] = {
      {"resize",
       kLayerVideoGravityResize,
       kCaptureVideoOrientationLandscapeRight,
       false,
       {640, 480},
       {160, 120},
       {0.25, 0.25}},
      {"stretched",
       kLayerVideoGravityResize,
       kCaptureVideoOrientationLandscapeRight,
       false,
       {320, 480},
       {80, 120},
       {0.25, 0.25}},
      {"letterboxed",
       kLayerVideoGravityResizeAspect,
       kCaptureVideoOrientationLandscapeRight,
       false,
       {640, 680},
       {320, 100},
       {0.5, 0}},
      {"in the bar",
       kLayerVideoGravityResizeAspect,
       kCaptureVideoOrientationLandscapeRight,
       false,
       {640, 680},
       {320, 50},
       {0.5, -50.0 / 480}},
      {"cropped",
       kLayerVideoGravityResizeAspectFill,
       kCaptureVideoOrientationLandscapeRight,
       false,
       {320, 480},
       {0, 240},
       {0.25, 0.5}},
      // Portrait: the picture's top left is the camera frame's bottom left.
      {"portrait", kLayerVideoGravityResize, kCaptureVideoOrientationPortrait, false, {480, 640}, {0, 0}, {0, 1}},
      {"portrait",
       kLayerVideoGravityResize,
       kCaptureVideoOrientationPortrait,
       false,
       {480, 640},
       {120, 160},
       {0.25, 0.75}},
      {"upside down",
       kLayerVideoGravityResize,
       kCaptureVideoOrientationPortraitUpsideDown,
       false,
       {480, 640},
       {0, 0},
       {1, 0}},
      {"landscape left",
       kLayerVideoGravityResize,
       kCaptureVideoOrientationLandscapeLeft,
       false,
       {640, 480},
       {160, 120},
       {0.75, 0.75}},
      {"mirrored",
       kLayerVideoGravityResize,
       kCaptureVideoOrientationLandscapeRight,
       true,
       {640, 480},
       {160, 120},
       {0.75, 0.25}},
      {"portrait letterboxed",
       kLayerVideoGravityResizeAspect,
       kCaptureVideoOrientationPortrait,
       false,
       {480, 840},
       {480, 100},
       {0, 0}},
  };
  auto preview = CaptureVideoPreviewLayer::make(rig.session);
  ASSERT_TRUE(preview);
  for (const Case& c : cases) {
    ASSERT_TRUE(preview->setVideoGravity(c.gravity));
    preview->connection()->setVideoOrientation(c.orientation);
    preview->connection()->setVideoMirrored(c.mirrored);
    preview->setFrame(Rect{Point{7, 9}, c.layer});  // the frame's origin plays no part
    const CapturePoint got = preview->captureDevicePointOfInterestForPoint(c.point);
    EXPECT_NEAR(got.x, c.want.x, 1e-9) << c.what;
    EXPECT_NEAR(got.y, c.want.y, 1e-9) << c.what;
  }
  // Without a picture size the centre is all there is.
  rig.session->removeInput(rig.input);
  EXPECT_EQ(preview->captureDevicePointOfInterestForPoint(Point{1, 1}), (CapturePoint{0.5, 0.5}));
}

// The layer is an output of its session for its life, and takes frames only
// while it is in a view.
TEST(CaptureVideoPreviewLayer, TakesFramesOnlyInAViewAndLeavesTheSession) {
  Rig rig;
  auto data = CaptureVideoDataOutput::make();
  rig.session->addOutput(data);
  EXPECT_EQ(CaptureVideoPreviewLayer::make(nullptr), nullptr);
  auto preview = CaptureVideoPreviewLayer::make(rig.session);
  ASSERT_EQ(rig.session->outputs().size(), 2u);
  rig.session->startRunning();
  ASSERT_EQ(rig.camera->emitFrames(1), 1u);
  EXPECT_EQ(preview->frameCount(), 0u);

  auto view = headless(64, 64);
  ASSERT_TRUE(view);
  view->addLayer(preview);
  ASSERT_EQ(rig.camera->emitFrames(1), 1u);
  view->renderQueue()->drain();
  EXPECT_EQ(preview->frameCount(), 1u);

  preview->removeFromSuperlayer();
  EXPECT_EQ(preview->superview(), nullptr);
  ASSERT_EQ(rig.camera->emitFrames(1), 1u);
  view->renderQueue()->drain();
  EXPECT_EQ(preview->frameCount(), 1u);

  preview.reset();
  EXPECT_EQ(rig.session->outputs(), (std::vector<CaptureVideoDataOutputRef>{data}));
  rig.session->stopRunning();
}

}  // namespace
}  // namespace zorva::platform
