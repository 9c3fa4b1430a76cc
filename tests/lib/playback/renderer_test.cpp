// The video renderer: placement arithmetic, and what a headless view shows
// after a frame was rendered into it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <zorva/platform/Queue.h>
#include <zorva/platform/View.h>

#include "playback/GLKVideoPlayer.h"
#include "playback/VideoPlayerFactory.h"

namespace zorva {
namespace {

using namespace platform;

TEST(Renderer, FitRect) {
  struct Case {
    double sw, sh, dw, dh;
    int64_t mode;
    Rect expected;
  };
  const Case cases[] = {
      {1280, 720, 1000, 1000, 1, Rect::make(0, 218.75, 1000, 562.5)},
      {1280, 720, 1000, 1000, 2, Rect::make(-388.8889, 0, 1777.7778, 1000)},
      {720, 1280, 1000, 500, 1, Rect::make(359.375, 0, 281.25, 500)},
      {1280, 720, 1000, 1000, 0, Rect{}},  // neither fit nor fill: nothing drawn
      {1280, 720, 1000, 1000, 3, Rect{}},
      {0, 0, 1000, 1000, 1, Rect{}},  // an empty source: nothing to place
  };
  for (const Case& c : cases) {
    const Rect r = GLKVideoPlayer::fitRect(Rect::make(0, 0, c.sw, c.sh), Rect::make(5, 5, c.dw, c.dh), c.mode);
    EXPECT_NEAR(r.origin.x, c.expected.origin.x, 1e-3) << c.sw << "x" << c.sh << " mode " << c.mode;
    EXPECT_NEAR(r.origin.y, c.expected.origin.y, 1e-3);
    EXPECT_NEAR(r.size.width, c.expected.size.width, 1e-3);
    EXPECT_NEAR(r.size.height, c.expected.size.height, 1e-3);
  }
}

TEST(Renderer, EveryMethodGetsTheGlRenderer) {
  for (uint64_t method : {1u, 2u, 3u, 4u, 99u}) {
    auto r = VideoPlayerFactory::makePlayer(method);
    ASSERT_TRUE(std::dynamic_pointer_cast<GLKVideoPlayer>(r)) << method;
    EXPECT_EQ(r->contentMode(), VideoPlayerContentModeScaleAspectFit);
  }
}

PixelBufferRef solid(size_t w, size_t h, uint8_t b, uint8_t g, uint8_t r) {
  auto image = PixelBuffer::allocate(w, h);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      uint8_t* p = image->baseAddress() + y * image->bytesPerRow() + x * 4;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  }
  return image;
}

// Blue channel of a pixel of the snapshot.
int blueAt(const ImageSnapshotRef& s, size_t x, size_t y) {
  const auto& px = s->pixelBuffer();
  return px->baseAddress()[y * px->bytesPerRow() + x * 4];
}

TEST(Renderer, DrawsBehindTheApplicationsLayersFittedOrFilledOnBlack) {
  std::string error;
  auto view = View::makeHeadless(200, 200, &error);
  ASSERT_TRUE(view) << error;
  auto appLayer = Layer::make();
  view->addLayer(appLayer);
  auto renderer = std::make_shared<GLKVideoPlayer>();
  ASSERT_TRUE(renderer->prepareWithView(view));
  ASSERT_EQ(view->layers().size(), 2u);
  EXPECT_EQ(view->layers()[0], renderer->glView());  // at the back

  const auto frame = solid(160, 90, 255, 0, 0);  // blue, 16:9
  renderer->renderImage(frame, MediaTime::make(5, 1), MediaTime::invalid());
  EXPECT_EQ(renderer->currentVideoTime(), MediaTime::make(5, 1));
  auto fit = view->snapshot();
  ASSERT_TRUE(fit);
  EXPECT_LT(blueAt(fit, 100, 5), 20);     // letterbox bar
  EXPECT_GT(blueAt(fit, 100, 100), 235);  // the picture
  EXPECT_LT(blueAt(fit, 100, 195), 20);

  renderer->setContentMode(VideoPlayerContentModeScaleAspectFill);
  renderer->renderImage(frame, MediaTime::make(6, 1), MediaTime::invalid());
  auto fill = view->snapshot();
  EXPECT_GT(blueAt(fill, 100, 5), 235);  // covered edge to edge
  EXPECT_GT(blueAt(fill, 2, 195), 235);

  // A resized view shows the last picture over its new size before the next frame.
  ASSERT_TRUE(view->setSize(320, 180));
  auto resized = view->snapshot();
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->pixelBuffer()->width(), 320u);
  EXPECT_GT(blueAt(resized, 2, 2), 235);
  EXPECT_GT(blueAt(resized, 317, 177), 235);

  renderer->stop();
  drainMainQueue();  // the layer leaves on the next main-queue turn
  EXPECT_EQ(view->layers().size(), 1u);
  renderer->renderImage(frame, MediaTime::make(7, 1), MediaTime::invalid());  // after stop: only logged
}

// Pictures rendered into a view nobody sees (off-screen, or hidden) make no
// composition; the picture is there when a snapshot asks.
TEST(Renderer, PicturesNobodySeesAreNotDrawnTillASnapshotAsks) {
  std::string error;
  auto view = View::makeHeadless(64, 64, &error);
  ASSERT_TRUE(view) << error;
  auto renderer = std::make_shared<GLKVideoPlayer>();
  ASSERT_TRUE(renderer->prepareWithView(view));
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden" : "off-screen");
    view->setHidden(hidden);
    view->renderQueue()->drain();
    const uint64_t before = view->compositionCount();
    const auto frame = solid(32, 32, hidden ? 0 : 255, hidden ? 255 : 0, 0);
    for (int i = 0; i < 5; ++i) renderer->renderImage(frame, MediaTime::make(i, 30), MediaTime::invalid());
    view->renderQueue()->drain();
    EXPECT_EQ(view->compositionCount(), before);
    view->setHidden(false);
    auto shown = view->snapshot();
    ASSERT_TRUE(shown);
    const auto& px = shown->pixelBuffer();
    const uint8_t* centre = px->baseAddress() + 32 * px->bytesPerRow() + 32 * 4;
    EXPECT_GT(int(centre[hidden ? 1 : 0]), 235);  // the last picture: green, or blue
  }
  renderer->stop();
  drainMainQueue();
}

}  // namespace
}  // namespace zorva
