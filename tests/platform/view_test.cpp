#include <zorva/platform/View.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

namespace zorva::platform {
namespace {

struct Bgra {
  int b, g, r;
};
constexpr Bgra kRed{0, 0, 255};
constexpr Bgra kGreen{0, 255, 0};
constexpr Bgra kBlue{255, 0, 0};
constexpr Bgra kBlack{0, 0, 0};
constexpr Color kRedColor{1, 0, 0, 1};
constexpr Color kGreenColor{0, 1, 0, 1};

Bgra pixelAt(const ImageSnapshot& image, size_t x, size_t y) {
  const PixelBuffer& b = *image.pixelBuffer();
  const uint8_t* p = b.baseAddress() + y * b.bytesPerRow() + x * 4;
  return Bgra{p[0], p[1], p[2]};
}

::testing::AssertionResult is(const Bgra& got, const Bgra& want) {
  if (std::abs(got.b - want.b) > 2 || std::abs(got.g - want.g) > 2 || std::abs(got.r - want.r) > 2) {
    return ::testing::AssertionFailure() << "BGR (" << got.b << "," << got.g << "," << got.r << ") want (" << want.b
                                         << "," << want.g << "," << want.r << ")";
  }
  return ::testing::AssertionSuccess();
}

ViewRef headless(double width, double height) {
  std::string error;
  auto view = View::makeHeadless(width, height, &error);
  EXPECT_TRUE(view) << error;
  return view;
}

LayerRef colourLayer(const Color& color, const Rect& frame) {
  auto layer = Layer::make();
  layer->setBackgroundColor(color);
  EXPECT_TRUE(layer->setFrame(frame));
  return layer;
}

// An image in three bands: red (a quarter), blue (a half), red (a quarter).
PixelBufferRef bands(size_t width, size_t height) {
  auto image = PixelBuffer::allocate(width, height);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      uint8_t* p = image->baseAddress() + y * image->bytesPerRow() + x * 4;
      const Bgra c = (x < width / 4 || x >= width * 3 / 4) ? kRed : kBlue;
      p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = 255;
    }
  }
  return image;
}

TEST(Geometry, RectsAndScale) {
  const Rect r = Rect::make(10, 20, 30, 40);
  EXPECT_EQ(r.maxX(), 40);
  EXPECT_EQ(r.maxY(), 60);
  EXPECT_TRUE(r.contains(Point{10, 20}));
  EXPECT_FALSE(r.contains(Point{40, 30}));
  EXPECT_EQ(r.intersection(Rect::make(30, 50, 100, 100)), Rect::make(30, 50, 10, 10));
  EXPECT_EQ(r.intersection(Rect::make(40, 20, 5, 5)), Rect::zero());
  EXPECT_TRUE(Rect::make(0, 0, NAN, 4).isEmpty());
  EXPECT_EQ(screenScale(), 1.0);
}

TEST(View, RectForGravityPlacesCentredPictures) {
  struct Case {
    const char* gravity;
    Size content;
    Rect bounds;
    Rect want;
  };
  const Case cases[] = {
      // 1280x720 in 1000x1000: letterboxed, or covering with the sides cut.
      {kLayerVideoGravityResizeAspect, {1280, 720}, Rect::make(0, 0, 1000, 1000), Rect::make(0, 218.75, 1000, 562.5)},
      {kLayerVideoGravityResizeAspectFill,
       {1280, 720},
       Rect::make(0, 0, 1000, 1000),
       Rect::make(-1000.0 * 16 / 9 / 2 + 500, 0, 1000.0 * 16 / 9, 1000)},
      {kLayerVideoGravityResize, {1280, 720}, Rect::make(5, 6, 7, 8), Rect::make(5, 6, 7, 8)},
      // Pillarbox, and a bounds origin other than zero.
      {kLayerVideoGravityResizeAspect, {100, 200}, Rect::make(10, 10, 200, 200), Rect::make(60, 10, 100, 200)},
      {"AVLayerVideoGravityCenter", {100, 100}, Rect::make(0, 0, 10, 10), Rect::zero()},
      {kLayerVideoGravityResizeAspect, {0, 100}, Rect::make(0, 0, 10, 10), Rect::zero()},
      {kLayerVideoGravityResizeAspect, {100, 100}, Rect::make(0, 0, 0, 10), Rect::zero()},
  };
  for (const Case& c : cases) {
    const Rect got = rectForGravity(c.content, c.bounds, c.gravity);
    EXPECT_NEAR(got.origin.x, c.want.origin.x, 1e-9) << c.gravity;
    EXPECT_NEAR(got.origin.y, c.want.origin.y, 1e-9) << c.gravity;
    EXPECT_NEAR(got.size.width, c.want.size.width, 1e-9) << c.gravity;
    EXPECT_NEAR(got.size.height, c.want.size.height, 1e-9) << c.gravity;
  }
}

// Two overlapping layers: list order, then zPosition, then hiding decide what
// shows in the overlap.
TEST(View, ComposesLayersInZOrder) {
  auto view = headless(64, 64);
  ASSERT_TRUE(view);
  auto red = colourLayer(kRedColor, Rect::make(0, 0, 40, 40));
  auto green = colourLayer(kGreenColor, Rect::make(24, 24, 40, 40));
  view->addLayer(red);
  view->insertLayer(green, 0);  // below red
  ASSERT_EQ(view->layers(), (std::vector<LayerRef>{green, red}));

  struct Step {
    const char* what;
    std::function<void()> change;
    Bgra overlap, redOnly, greenOnly;
  };
  const Step steps[] = {
      {"list order", [] {}, kRed, kRed, kGreen},
      {"zPosition lifts green", [&] { green->setZPosition(1); }, kGreen, kRed, kGreen},
      {"red hidden", [&] { red->setHidden(true); }, kGreen, kBlack, kGreen},
      {"green removed",
       [&] {
         red->setHidden(false);
         green->removeFromSuperlayer();
       },
       kRed, kRed, kBlack},
  };
  for (const Step& step : steps) {
    step.change();
    auto image = view->snapshot();
    ASSERT_TRUE(image) << step.what;
    ASSERT_EQ(image->width(), 64u);
    EXPECT_TRUE(is(pixelAt(*image, 32, 32), step.overlap)) << step.what;
    EXPECT_TRUE(is(pixelAt(*image, 4, 4), step.redOnly)) << step.what;
    EXPECT_TRUE(is(pixelAt(*image, 60, 60), step.greenOnly)) << step.what;
    // Outside both frames the view's background shows.
    EXPECT_TRUE(is(pixelAt(*image, 60, 4), kBlack)) << step.what;
  }
  EXPECT_EQ(green->superview(), nullptr);
  EXPECT_EQ(red->superview(), view);
}

// Contents are placed by gravity inside the layer's frame and never spill out.
TEST(View, LayerContentsFollowGravityWithinTheFrame) {
  struct Case {
    const char* gravity;
    // Expected colours along the middle row (y = 32) at x = 10, 30 and 54, and
    // at (40, 10), above the picture when it is letterboxed.
    Bgra x10, x30, x54, top;
  };
  // A 32x16 picture in a 48x48 frame at (8, 8) of a 64x64 view, over the
  // layer's green background.
  const Case cases[] = {
      // Stretched to 48x48: red to x = 20, blue to 44, red to 56.
      {kLayerVideoGravityResize, kRed, kBlue, kRed, kBlue},
      // 48x24 centred: the same columns, rows 20 to 43 only.
      {kLayerVideoGravityResizeAspect, kRed, kBlue, kRed, kGreen},
      // 96x48 centred: x from -16 to 80, cut to the frame, where only the
      // blue middle of the picture lies.
      {kLayerVideoGravityResizeAspectFill, kBlue, kBlue, kBlue, kBlue},
  };
  auto view = headless(64, 64);
  ASSERT_TRUE(view);
  auto layer = colourLayer(kGreenColor, Rect::make(8, 8, 48, 48));
  layer->setContents(bands(32, 16));
  view->addLayer(layer);
  for (const Case& c : cases) {
    ASSERT_TRUE(layer->setContentsGravity(c.gravity));
    auto image = view->snapshot();
    ASSERT_TRUE(image);
    EXPECT_TRUE(is(pixelAt(*image, 10, 32), c.x10)) << c.gravity;
    EXPECT_TRUE(is(pixelAt(*image, 30, 32), c.x30)) << c.gravity;
    EXPECT_TRUE(is(pixelAt(*image, 54, 32), c.x54)) << c.gravity;
    EXPECT_TRUE(is(pixelAt(*image, 40, 10), c.top)) << c.gravity;
    // Outside the frame: the view's black, for every gravity.
    EXPECT_TRUE(is(pixelAt(*image, 4, 32), kBlack)) << c.gravity;
    EXPECT_TRUE(is(pixelAt(*image, 60, 32), kBlack)) << c.gravity;
  }
  EXPECT_FALSE(layer->setContentsGravity("AVLayerVideoGravityCenter"));
  EXPECT_EQ(layer->contentsGravity(), kLayerVideoGravityResizeAspectFill);
  EXPECT_FALSE(layer->setFrame(Rect::make(0, 0, -1, 4)));
  EXPECT_FALSE(layer->setFrame(Rect::make(INFINITY, 0, 1, 4)));
}

class RecordingLayer : public Layer {
 public:
  static std::shared_ptr<RecordingLayer> make() { return std::shared_ptr<RecordingLayer>(new RecordingLayer()); }
  std::atomic<int> draws{0};
  std::atomic<bool> onRenderThread{true};
  GLRect rect;
  std::vector<bool> moves;  // into a view (true) or out (false)

 protected:
  void draw(const LayerDrawContext& context) override {
    ++draws;
    if (!context.glView.isRenderThread()) onRenderThread = false;
    rect = context.rect;
    Layer::draw(context);
  }
  void didMoveToView(const ViewRef& view) override { moves.push_back(view != nullptr); }
};

TEST(View, LayersDrawOnTheRenderThreadInDrawablePixels) {
  auto view = headless(100, 100);
  ASSERT_TRUE(view && view->waitForContext());  // GL up: a change composes by itself
  auto layer = RecordingLayer::make();
  ASSERT_TRUE(layer->setFrame(Rect::make(10, 20, 30, 40)));
  view->addLayer(layer);  // a change: the view composes soon by itself
  view->renderQueue()->drain();
  const int first = layer->draws.load();
  EXPECT_GE(first, 1);
  for (int i = 0; i < 3; ++i) view->setNeedsDisplay();
  view->renderQueue()->drain();
  EXPECT_GE(layer->draws.load(), first + 1);
  EXPECT_LE(layer->draws.load(), first + 3);
  EXPECT_TRUE(layer->onRenderThread.load());
  // Origin at the bottom left: the frame's bottom edge (y = 60) is 40 pixels up.
  EXPECT_EQ(layer->rect, (GLRect{10, 40, 30, 40}));
}

TEST(View, LayersMoveBetweenViewsAndLeaveWithTheView) {
  auto a = headless(8, 8);
  auto b = headless(8, 8);
  ASSERT_TRUE(a && b);
  auto one = RecordingLayer::make();
  auto two = Layer::make();
  auto three = Layer::make();
  a->addLayer(one);
  a->insertLayer(two, 99);  // past the end: appended
  a->insertLayer(three, 1);
  EXPECT_EQ(a->layers(), (std::vector<LayerRef>{one, three, two}));
  a->insertLayer(two, 0);  // already here: moves
  EXPECT_EQ(a->layers(), (std::vector<LayerRef>{two, one, three}));

  b->addLayer(one);  // leaves a
  EXPECT_EQ(a->layers(), (std::vector<LayerRef>{two, three}));
  EXPECT_EQ(b->layers(), (std::vector<LayerRef>{one}));
  EXPECT_EQ(one->superview(), b);
  a->removeLayer(one);  // not a's: nothing happens
  EXPECT_EQ(one->superview(), b);

  // A composition running on b's render thread may hold b for a moment: the
  // view then ends there, before the drain returns.
  const auto bRender = b->renderQueue();
  b.reset();
  bRender->drain();
  EXPECT_EQ(one->superview(), nullptr);
  ASSERT_EQ(one->moves.size(), 3u);
  EXPECT_EQ(one->moves, (std::vector<bool>{true, true, false}));
  one->removeFromSuperlayer();  // in no view: nothing happens
}

// A layer that draws its picture into one rectangle of its own bounds.
class PartLayer : public Layer {
 public:
  static std::shared_ptr<PartLayer> make(PixelBufferRef picture, const Rect& part) {
    auto layer = std::shared_ptr<PartLayer>(new PartLayer());
    layer->picture_ = std::move(picture);
    layer->part_ = part;
    return layer;
  }

 protected:
  void draw(const LayerDrawContext& context) override { context.drawImage(*picture_, part_); }

 private:
  PixelBufferRef picture_;
  Rect part_;
};

PixelBufferRef plain(size_t width, size_t height, const Bgra& c) {
  auto image = PixelBuffer::allocate(width, height);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      uint8_t* p = image->baseAddress() + y * image->bytesPerRow() + x * 4;
      p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = 255;
    }
  }
  return image;
}

// Places are measured from the top, in the view and in a layer: a layer at the
// top of the view, or a picture drawn at the top of its layer, shows in the top
// rows of the snapshot. The layouts are not symmetric top to bottom, so a place
// measured from the bottom shows elsewhere.
TEST(View, PlacesAreMeasuredFromTheTop) {
  struct Case {
    const char* what;
    LayerRef layer;
    int paintedFrom, paintedTo;  // rows of the 64x64 view that show red
  };
  auto topBand = colourLayer(kRedColor, Rect::make(0, 0, 64, 12));
  auto lowBand = colourLayer(kRedColor, Rect::make(0, 40, 64, 16));
  // A 64x32 layer at y = 8 draws a picture into its top quarter: rows 8 to 16.
  auto part = PartLayer::make(plain(8, 8, kRed), Rect::make(0, 0, 64, 8));
  ASSERT_TRUE(part->setFrame(Rect::make(0, 8, 64, 32)));
  const Case cases[] = {
      {"a layer at the top of the view", topBand, 0, 12},
      {"a layer near the bottom of the view", lowBand, 40, 56},
      {"a picture at the top of its layer", part, 8, 16},
  };
  for (const Case& c : cases) {
    auto view = headless(64, 64);
    ASSERT_TRUE(view);
    view->addLayer(c.layer);
    auto image = view->snapshot();
    ASSERT_TRUE(image) << c.what;
    for (int y = 0; y < 64; y += 2) {
      const bool painted = y >= c.paintedFrom && y < c.paintedTo;
      EXPECT_TRUE(is(pixelAt(*image, 32, size_t(y)), painted ? kRed : kBlack)) << c.what << " at row " << y;
    }
  }
}

TEST(View, HiddenViewBackgroundAndAutoresizing) {
  auto view = headless(16, 16);
  ASSERT_TRUE(view);
  auto red = colourLayer(kRedColor, Rect::make(0, 0, 16, 16));
  red->setAutoresizingMask(kLayerAutoresizingFlexibleWidth);
  view->addLayer(red);
  view->setBackgroundColor(kGreenColor);
  view->setHidden(true);
  auto image = view->snapshot();
  ASSERT_TRUE(image);
  EXPECT_TRUE(is(pixelAt(*image, 8, 8), kBlack));
  view->setHidden(false);
  EXPECT_FALSE(view->setSize(0, 8));
  EXPECT_FALSE(view->setSize(8.5, 8));
  // The layer grows with the view's width, not its height.
  ASSERT_TRUE(view->setSize(32, 24));
  EXPECT_EQ(view->bounds(), Rect::make(0, 0, 32, 24));
  EXPECT_EQ(red->frame(), Rect::make(0, 0, 32, 16));
  image = view->snapshot();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 32u);
  EXPECT_EQ(image->height(), 24u);
  EXPECT_TRUE(is(pixelAt(*image, 8, 8), kRed));
  EXPECT_TRUE(is(pixelAt(*image, 28, 8), kRed));
  EXPECT_TRUE(is(pixelAt(*image, 8, 20), kGreen));
  // Shrinking below the layer's size leaves it empty, not negative.
  ASSERT_TRUE(view->setSize(1, 24));
  EXPECT_EQ(red->frame(), Rect::make(0, 0, 1, 16));
  ASSERT_TRUE(view->setSize(1, 1));
  const auto png = view->snapshot()->pngData();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  EXPECT_EQ(png[2], 'N');
  EXPECT_EQ(png[3], 'G');
}

// A view is handed out while its context comes up on the render thread. One
// whose context cannot come up (a window on a platform EGL does not know) says
// why when asked, draws nothing and reads nothing back; one that can is used at
// once, its first calls waiting for the context.
TEST(View, TellsWhetherItsContextCameUp) {
  int window = 0;
  ViewOptions options;
  options.nativeWindow = &window;
  options.nativePlatform = 1;  // no EGL platform
  std::string error;
  auto failed = View::make(options, &error);
  ASSERT_TRUE(failed) << error;
  EXPECT_FALSE(failed->waitForContext(&error));
  EXPECT_NE(error.find("eglGetPlatformDisplay"), std::string::npos) << error;
  failed->addLayer(Layer::make());
  EXPECT_FALSE(failed->display());
  EXPECT_FALSE(failed->snapshot());
  EXPECT_TRUE(failed->bounds().isEmpty());

  auto view = View::makeHeadless(8, 6, &error);
  ASSERT_TRUE(view) << error;
  EXPECT_EQ(view->bounds(), Rect::make(0, 0, 8, 6));
  auto image = view->snapshot();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 8u);
  EXPECT_TRUE(view->waitForContext(&error)) << error;
}

// A headless view loads no GL driver and composes nothing until a picture is
// asked of it (display(), snapshot() or waitForContext()); the layers' changes
// made meanwhile, a resize among them, are all in the first picture. Once up,
// a change composes by itself as in any view.
TEST(View, AHeadlessViewBringsItsGLUpOnlyToMakeAPicture) {
  enum class Ask { kDisplay, kSnapshot, kWaitForContext };
  for (Ask ask : {Ask::kDisplay, Ask::kSnapshot, Ask::kWaitForContext}) {
    SCOPED_TRACE(int(ask));
    std::string error;
    auto view = View::makeHeadless(64, 48, &error);
    ASSERT_TRUE(view) << error;
    auto layer = RecordingLayer::make();
    ASSERT_TRUE(layer->setFrame(Rect::make(0, 0, 16, 12)));
    view->addLayer(layer);
    layer->setBackgroundColor(kRedColor);
    view->setNeedsDisplay();
    EXPECT_TRUE(view->setSize(32, 24));
    view->renderQueue()->drain();
    EXPECT_FALSE(view->glView()->hasContext());
    EXPECT_EQ(view->compositionCount(), 0u);
    EXPECT_EQ(layer->draws.load(), 0);
    EXPECT_EQ(view->bounds(), Rect::make(0, 0, 32, 24));

    if (ask == Ask::kDisplay) EXPECT_TRUE(view->display());
    if (ask == Ask::kWaitForContext) EXPECT_TRUE(view->waitForContext(&error)) << error;
    auto image = ask == Ask::kSnapshot ? view->snapshot() : nullptr;
    EXPECT_TRUE(view->glView()->hasContext());
    EXPECT_EQ(view->compositionCount(), ask == Ask::kWaitForContext ? 0u : 1u);
    if (ask == Ask::kSnapshot) {
      ASSERT_TRUE(image);
      EXPECT_EQ(image->width(), 32u);  // made at the size set before
      EXPECT_TRUE(is(pixelAt(*image, 4, 4), kRed));
      EXPECT_TRUE(is(pixelAt(*image, 24, 16), kBlack));
    }
    const uint64_t before = view->compositionCount();
    layer->setBackgroundColor(kGreenColor);
    view->renderQueue()->drain();
    EXPECT_GT(view->compositionCount(), before);
  }
}

TEST(View, RefusesBadSizes) {
  for (double w : {0.0, -4.0, 10.5, double(GLView::kMaxDimension) + 1, double(NAN)}) {
    std::string error;
    EXPECT_FALSE(View::makeHeadless(w, 8, &error)) << w;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace zorva::platform
