#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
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
  for (int i = 0; i < 30; ++i) {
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

// Draws its contents like a plain layer, a little slowly, and says when it has
// started; it may hold its view while it draws (as a host's layer might).
class SlowLayer : public Layer {
 public:
  static std::shared_ptr<SlowLayer> make() { return std::shared_ptr<SlowLayer>(new SlowLayer()); }
  std::atomic<int> draws{0};
  std::atomic<bool> holdView{false};

 protected:
  void draw(const LayerDrawContext& context) override {
    ViewRef held = holdView.load() ? superview() : nullptr;
    draws.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    Layer::draw(context);
  }
};

// Waits (boundedly) until weak has expired.
template <typename T>
bool expiresSoon(const std::weak_ptr<T>& weak) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!weak.expired() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return weak.expired();
}

// The test thread lets views go while compositions asked for by setNeedsDisplay
// are queued, running, or asked for by another thread at that moment. The last
// owner's release waits for the composition under way, no other starts, and the
// render thread is gone when it returns. Also when a layer's draw or a task of
// the render queue holds the view last, which lets it go on the render thread.
TEST(ViewThreads, ViewsGoWhileCompositionsAreQueuedOrRunning) {
  auto picture = PixelBuffer::allocate(16, 16, kPixelFormat32BGRA);
  ASSERT_TRUE(picture);
  memset(picture->baseAddress(), 0x80, picture->bytesPerRow() * picture->height());
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    std::string error;
    auto view = View::makeHeadless(32, 32, &error);
    ASSERT_TRUE(view && view->waitForContext(&error)) << error;  // GL up: changes compose
    auto layer = SlowLayer::make();
    layer->setFrame(Rect::make(0, 0, 32, 32));
    layer->setContents(picture);
    view->addLayer(layer);  // asks for a composition
    const std::weak_ptr<View> weakView = view;
    const std::weak_ptr<SerialQueue> weakQueue = view->renderQueue();

    const int mode = i % 5;
    std::atomic<bool> stop{false};
    std::thread asker;
    if (mode == 1 || mode == 3) {
      // Wait until a composition is under way.
      while (layer->draws.load() == 0) std::this_thread::yield();
    }
    if (mode == 2) {
      asker = std::thread([&] {
        while (!stop.load()) layer->setNeedsDisplay();
      });
      while (layer->draws.load() < 2) std::this_thread::yield();
    }
    if (mode == 3) layer->holdView = true;
    if (mode == 4) {
      view->renderQueue()->async([keep = view] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    }

    view.reset();
    const int drawsAtRelease = layer->draws.load();
    if (mode <= 1) {
      // The test thread held the view last (in mode 2 the asking thread may,
      // for a moment).
      EXPECT_TRUE(weakView.expired());
      EXPECT_TRUE(weakQueue.expired()) << "the render thread outlives its view";
    } else {
      EXPECT_TRUE(expiresSoon(weakView));
      EXPECT_TRUE(expiresSoon(weakQueue));
    }
    stop = true;
    if (asker.joinable()) asker.join();
    EXPECT_EQ(layer->superview(), nullptr);
    if (mode <= 1) EXPECT_EQ(layer->draws.load(), drawsAtRelease);
  }
}

}  // namespace
}  // namespace zorva::platform
