#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <zorva/platform/CaptureVideoPreviewLayer.h>
#include <zorva/platform/SyntheticCamera.h>
#include <zorva/platform/View.h>

namespace zorva::platform {
namespace {

// Layers change, move between views and take camera frames while both views
// compose and snapshot on other threads; the camera input is replaced meanwhile.
TEST(ViewThreads, LayersChangeAndMoveWhileViewsCompose) {
  std::string error;
  auto a = View::makeHeadless(64, 48, &error);
  auto b = View::makeHeadless(48, 64, &error);
  ASSERT_TRUE(a && b) << error;

  auto options = SyntheticCameraOptions::back();
  options.manualPacing = true;
  auto camera = SyntheticCamera::make(options);
  auto session = CaptureSession::make();
  auto input = CaptureDeviceInput::make(camera->device());
  session->addInput(input);
  ASSERT_TRUE(session->setSessionPreset(kCaptureSessionPreset352x288));
  auto preview = CaptureVideoPreviewLayer::make(session);
  auto plain = Layer::make();
  plain->setBackgroundColor(Color{0, 0, 1, 1});
  session->startRunning();

  std::atomic<bool> done{false};
  std::thread frames([&] {
    while (!done.load()) camera->emitFrames(1);
  });
  std::thread mover([&] {
    const char* gravities[] = {kLayerVideoGravityResize, kLayerVideoGravityResizeAspect,
                               kLayerVideoGravityResizeAspectFill};
    for (int i = 0; i < 300; ++i) {
      View& to = (i % 2) ? *a : *b;
      to.insertLayer(preview, size_t(i % 3));
      to.addLayer(plain);
      preview->setZPosition(i % 3);
      preview->setFrame(Rect::make(i % 7, i % 5, 40, 30));
      preview->setVideoGravity(gravities[i % 3]);
      if (auto connection = preview->connection()) connection->setVideoOrientation(1 + i % 4);
      plain->setHidden(i % 4 == 0);
      if (i % 50 == 0) {
        session->beginConfiguration();
        session->removeInput(input);
        session->addInput(input);
        session->commitConfiguration();
      }
      if (i % 97 == 0) plain->removeFromSuperlayer();
    }
  });
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(a->snapshot());
    EXPECT_TRUE(b->snapshot());
    (void)preview->captureDevicePointOfInterestForPoint(Point{10, 10});
  }
  mover.join();
  done = true;
  frames.join();
  session->stopRunning();

  // The preview ended in exactly one view, the one it names.
  const auto inA = a->layers(), inB = b->layers();
  const bool isInA = std::find(inA.begin(), inA.end(), preview) != inA.end();
  const bool isInB = std::find(inB.begin(), inB.end(), preview) != inB.end();
  EXPECT_NE(isInA, isInB);
  EXPECT_EQ(preview->superview(), isInA ? a : b);
}

}  // namespace
}  // namespace zorva::platform
