#include <zorva/platform/GLView.h>

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace zorva::platform {
namespace {

struct Bgra {
  uint8_t b, g, r, a;
};

constexpr Bgra kRed{0, 0, 255, 255};
constexpr Bgra kGreen{0, 255, 0, 255};
constexpr Bgra kBlue{255, 0, 0, 255};
constexpr Bgra kWhite{255, 255, 255, 255};
constexpr Bgra kBlack{0, 0, 0, 255};

Bgra pixelAt(const PixelBuffer& buffer, size_t x, size_t y) {
  const uint8_t* p = buffer.baseAddress() + y * buffer.bytesPerRow() + x * 4;
  return Bgra{p[0], p[1], p[2], p[3]};
}

::testing::AssertionResult near(const Bgra& got, const Bgra& want, int tolerance = 1) {
  auto off = [&](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) > tolerance; };
  if (off(got.b, want.b) || off(got.g, want.g) || off(got.r, want.r) || off(got.a, want.a)) {
    return ::testing::AssertionFailure() << "BGRA (" << int(got.b) << "," << int(got.g) << "," << int(got.r) << ","
                                         << int(got.a) << ") want (" << int(want.b) << "," << int(want.g) << ","
                                         << int(want.r) << "," << int(want.a) << ")";
  }
  return ::testing::AssertionSuccess();
}

std::shared_ptr<GLView> makeView(int width, int height, int version = 3) {
  GLViewOptions options;
  options.width = width;
  options.height = height;
  options.glesMajorVersion = version;
  std::string error;
  auto view = GLView::make(options, &error);
  EXPECT_TRUE(view && view->waitForContext(&error)) << "EGL headless view failed: " << error;
  return view;
}

// Writes one pixel of `colour` in the byte order of `format`.
void store(uint8_t* p, uint32_t format, const Bgra& c) {
  if (format == kPixelFormat32BGRA) {
    p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a;
  } else if (format == kPixelFormat32RGBA) {
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
  } else {
    p[0] = c.a, p[1] = c.r, p[2] = c.g, p[3] = c.b;
  }
}

// A 4x4 image whose quadrants are red (top left), green (top right), blue
// (bottom left) and white (bottom right), with rows of `bytesPerRow` bytes.
PixelBufferRef quadrants(uint32_t format, size_t bytesPerRow) {
  const size_t size = 4;
  auto* data = new uint8_t[bytesPerRow * size];
  memset(data, 0x5a, bytesPerRow * size);  // padding must never show
  for (size_t y = 0; y < size; ++y) {
    for (size_t x = 0; x < size; ++x) {
      const bool top = y < 2, left = x < 2;
      store(data + y * bytesPerRow + x * 4, format, top ? (left ? kRed : kGreen) : (left ? kBlue : kWhite));
    }
  }
  return PixelBuffer::wrap(
      data, size, size, bytesPerRow, [](uint8_t* d) { delete[] d; }, format);
}

TEST(GLView, ClearColourReadsBackFromHeadlessSurface) {
  auto view = makeView(64, 32);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->isHeadless());
  EXPECT_EQ(view->drawableWidth(), 64);
  EXPECT_EQ(view->drawableHeight(), 32);
  EXPECT_EQ(view->contentScaleFactor(), 1.0);
  ASSERT_TRUE(view->display([](GLView&) {
    glClearColor(1.0f, 0.5f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }));
  auto pixels = view->readPixels();
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->width(), 64u);
  EXPECT_EQ(pixels->height(), 32u);
  EXPECT_EQ(pixels->pixelFormat(), kPixelFormat32BGRA);
  for (size_t y : {0u, 31u}) {
    for (size_t x : {0u, 63u}) EXPECT_TRUE(near(pixelAt(*pixels, x, y), Bgra{0, 128, 255, 255})) << x << "," << y;
  }
}

// Every layout, row stride and context version ends up the same picture, the
// right way up and the right way round.
TEST(GLView, TexturedQuadFromPixelBufferKeepsOrientationAndColours) {
  struct Case {
    int version;
    uint32_t format;
    size_t bytesPerRow;
  };
  const Case cases[] = {
      {3, kPixelFormat32BGRA, 16}, {3, kPixelFormat32BGRA, 64}, {3, kPixelFormat32BGRA, 18},
      {3, kPixelFormat32RGBA, 16}, {3, kPixelFormat32ARGB, 16}, {2, kPixelFormat32BGRA, 16},
      {2, kPixelFormat32BGRA, 64}, {2, kPixelFormat32ARGB, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ES " << c.version << " format " << c.format << " stride " << c.bytesPerRow);
    auto view = makeView(64, 64, c.version);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->glesMajorVersion(), c.version);
    auto image = quadrants(c.format, c.bytesPerRow);
    ASSERT_TRUE(image);
    bool drawn = false;
    ASSERT_TRUE(view->display([&](GLView& v) {
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      drawn = v.drawImage(*image, GLRect{0, 0, 64, 64}, GLRect{0, 0, 4, 4});
    }));
    EXPECT_TRUE(drawn);
    auto pixels = view->readPixels();
    ASSERT_TRUE(pixels);
    EXPECT_TRUE(near(pixelAt(*pixels, 4, 4), kRed));
    EXPECT_TRUE(near(pixelAt(*pixels, 59, 4), kGreen));
    EXPECT_TRUE(near(pixelAt(*pixels, 4, 59), kBlue));
    EXPECT_TRUE(near(pixelAt(*pixels, 59, 59), kWhite));
  }
}

// The read-back is the right way up and round whether the buffer's rows are
// tight or padded (a width that is no multiple of 16), at an odd height, on
// either context version.
TEST(GLView, ReadBackKeepsRowsAndChannelsAtEveryStride) {
  struct Case {
    int version, width, height;
  };
  const Case cases[] = {{3, 64, 32}, {3, 50, 37}, {2, 64, 32}, {2, 50, 37}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ES " << c.version << " " << c.width << "x" << c.height);
    auto view = makeView(c.width, c.height, c.version);
    ASSERT_TRUE(view);
    auto image = quadrants(kPixelFormat32BGRA, 16);
    ASSERT_TRUE(view->display([&](GLView& v) {
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      v.drawImage(*image, GLRect{0, 0, double(c.width), double(c.height)}, GLRect{0, 0, 4, 4});
    }));
    auto pixels = view->readPixels();
    ASSERT_TRUE(pixels);
    const size_t right = size_t(c.width) - 1, bottom = size_t(c.height) - 1;
    EXPECT_TRUE(near(pixelAt(*pixels, 0, 0), kRed));
    EXPECT_TRUE(near(pixelAt(*pixels, right, 0), kGreen));
    EXPECT_TRUE(near(pixelAt(*pixels, 0, bottom), kBlue));
    EXPECT_TRUE(near(pixelAt(*pixels, right, bottom), kWhite));
    // Every row has its channels turned round, the middle one of an odd height too.
    ASSERT_TRUE(view->display([](GLView&) {
      glClearColor(1.0f, 0.5f, 0.0f, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
    }));
    pixels = view->readPixels();
    ASSERT_TRUE(pixels);
    for (size_t y = 0; y <= bottom; ++y) EXPECT_TRUE(near(pixelAt(*pixels, right, y), Bgra{0, 128, 255, 255})) << y;
  }
}

// A letterboxed placement (aspect fit of a wide frame) leaves black bars, and a
// source rectangle picks part of the image (origin at the bottom left).
TEST(GLView, DrawImagePlacesIntoAndFromRectangles) {
  auto view = makeView(64, 64);
  ASSERT_TRUE(view);
  auto image = quadrants(kPixelFormat32BGRA, 16);
  ASSERT_TRUE(view->display([&](GLView& v) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // The bottom right quadrant (white) into the middle band.
    EXPECT_TRUE(v.drawImage(*image, GLRect{0, 16, 64, 32}, GLRect{2, 0, 2, 2}));
  }));
  auto pixels = view->readPixels();
  ASSERT_TRUE(pixels);
  // The band covers rows 16 to 47 counted from the top.
  EXPECT_TRUE(near(pixelAt(*pixels, 32, 14), kBlack));
  EXPECT_TRUE(near(pixelAt(*pixels, 32, 49), kBlack));
  EXPECT_TRUE(near(pixelAt(*pixels, 32, 32), kWhite));
}

// Turns and mirroring bring each quadrant where imageRotate90 and imageMirror
// would put it.
TEST(GLView, DrawImageTurnsAndMirrors) {
  struct Case {
    int turns;
    bool mirrored;
    Bgra topLeft, topRight, bottomLeft, bottomRight;
  };
  const Case cases[] = {
      {0, false, kRed, kGreen, kBlue, kWhite},  {1, false, kGreen, kWhite, kRed, kBlue},
      {2, false, kWhite, kBlue, kGreen, kRed},  {3, false, kBlue, kRed, kWhite, kGreen},
      {0, true, kGreen, kRed, kWhite, kBlue},   {3, true, kRed, kBlue, kGreen, kWhite},
      {-1, false, kBlue, kRed, kWhite, kGreen}, {5, false, kGreen, kWhite, kRed, kBlue},
  };
  auto view = makeView(32, 32);
  ASSERT_TRUE(view);
  auto image = quadrants(kPixelFormat32BGRA, 16);
  for (const Case& c : cases) {
    ASSERT_TRUE(view->display([&](GLView& v) {
      EXPECT_TRUE(v.drawImage(*image, GLRect{0, 0, 32, 32}, GLRect{0, 0, 4, 4}, c.turns, c.mirrored));
    }));
    auto pixels = view->readPixels();
    ASSERT_TRUE(pixels);
    EXPECT_TRUE(near(pixelAt(*pixels, 4, 4), c.topLeft)) << c.turns << " " << c.mirrored;
    EXPECT_TRUE(near(pixelAt(*pixels, 27, 4), c.topRight)) << c.turns << " " << c.mirrored;
    EXPECT_TRUE(near(pixelAt(*pixels, 4, 27), c.bottomLeft)) << c.turns << " " << c.mirrored;
    EXPECT_TRUE(near(pixelAt(*pixels, 27, 27), c.bottomRight)) << c.turns << " " << c.mirrored;
  }
}

// A 4:2:0 picture of smooth ramps (Y across, Cb down, Cr across and down, each
// over most of its range), in padded rows: every value of the matrix shows.
PixelBufferRef ycbcrRamps(uint32_t format, size_t width, size_t height, YCbCrColor color) {
  const size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  const bool nv12 = format == kPixelFormatNV12;
  const size_t yStride = width + 32, cStride = (nv12 ? cw * 2 : cw) + 16;
  auto* memory = new uint8_t[yStride * height + 2 * cStride * ch];
  memset(memory, 0x5a, yStride * height + 2 * cStride * ch);  // padding must never show
  uint8_t* y = memory;
  uint8_t* cb = memory + yStride * height;
  uint8_t* cr = cb + cStride * ch;
  for (size_t row = 0; row < height; ++row) {
    for (size_t x = 0; x < width; ++x) y[row * yStride + x] = uint8_t(20 + 215 * x / (width - 1));
  }
  for (size_t row = 0; row < ch; ++row) {
    for (size_t x = 0; x < cw; ++x) {
      const auto b = uint8_t(30 + 196 * row / (ch - 1));
      const auto r = uint8_t(226 - 196 * (x + row) / (cw + ch - 2));
      if (nv12) {
        cb[row * cStride + 2 * x] = b;
        cb[row * cStride + 2 * x + 1] = r;
      } else {
        cb[row * cStride + x] = b;
        cr[row * cStride + x] = r;
      }
    }
  }
  std::vector<PixelBufferPlane> planes = {{y, yStride}, {cb, cStride}};
  if (!nv12) planes.push_back({cr, cStride});
  return PixelBuffer::wrapPlanar(format, width, height, planes, color, [memory](uint8_t*) { delete[] memory; });
}

// R, G and B of one Y, Cb, Cr sample by the book (ITU-R BT.601 and BT.709),
// rounded and clamped to 0-255.
Bgra ycbcrToBgra(int y, int cb, int cr, YCbCrColor color) {
  const bool bt709 = color.matrix == YCbCrMatrix::kBT709;
  const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
  const double l = color.fullRange ? y : (y - 16) * 255.0 / 219;
  const double u = color.fullRange ? cb - 128 : (cb - 128) * 255.0 / 224;
  const double v = color.fullRange ? cr - 128 : (cr - 128) * 255.0 / 224;
  const auto channel = [](double c) { return uint8_t(std::clamp(std::lround(c), 0L, 255L)); };
  return Bgra{channel(l + 2 * (1 - kb) * u), channel(l - (2 * kb * (1 - kb) * u + 2 * kr * (1 - kr) * v) / kg),
              channel(l + 2 * (1 - kr) * v), 255};
}

// The shader turns the planes into the colours their matrix and range give,
// from either plane layout, on either context version. (Chroma is
// interpolated between samples: the ramps are gentle enough for that to move
// a channel by a level or two.)
TEST(GLView, PlanarPicturesShowTheColoursOfTheirMatrixAndRange) {
  constexpr size_t kWidth = 256, kHeight = 256;
  for (int version : {3, 2}) {
    auto view = makeView(int(kWidth), int(kHeight), version);
    ASSERT_TRUE(view);
    for (uint32_t format : {kPixelFormatI420, kPixelFormatNV12}) {
      for (YCbCrMatrix matrix : {YCbCrMatrix::kBT601, YCbCrMatrix::kBT709}) {
        for (bool fullRange : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "ES " << version << (format == kPixelFormatNV12 ? " NV12" : " I420")
                                            << (matrix == YCbCrMatrix::kBT709 ? " BT.709" : " BT.601")
                                            << (fullRange ? " full" : " limited"));
          const YCbCrColor color{matrix, fullRange};
          auto image = ycbcrRamps(format, kWidth, kHeight, color);
          ASSERT_TRUE(image);
          ASSERT_TRUE(image->isPlanar());
          bool drawn = false;
          ASSERT_TRUE(view->display([&](GLView& v) {
            glClearColor(0, 0, 0, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            drawn = v.drawImage(*image, GLRect{0, 0, kWidth, kHeight}, GLRect{0, 0, kWidth, kHeight});
          }));
          ASSERT_TRUE(drawn);
          auto pixels = view->readPixels();
          ASSERT_TRUE(pixels);
          const bool nv12 = format == kPixelFormatNV12;
          int worst = 0;
          for (size_t y = 0; y < kHeight; ++y) {
            const uint8_t* luma = image->baseAddressOfPlane(0) + y * image->bytesPerRowOfPlane(0);
            const uint8_t* cb = image->baseAddressOfPlane(1) + y / 2 * image->bytesPerRowOfPlane(1);
            const uint8_t* cr = nv12 ? cb + 1 : image->baseAddressOfPlane(2) + y / 2 * image->bytesPerRowOfPlane(2);
            for (size_t x = 0; x < kWidth; ++x) {
              const size_t c = nv12 ? x / 2 * 2 : x / 2;
              const Bgra want = ycbcrToBgra(luma[x], cb[c], cr[c], color);
              const Bgra got = pixelAt(*pixels, x, y);
              worst = std::max({worst, std::abs(got.b - want.b), std::abs(got.g - want.g), std::abs(got.r - want.r)});
              EXPECT_EQ(got.a, 255);
            }
          }
          EXPECT_LE(worst, 3);
        }
      }
    }
  }
}

TEST(GLView, DrawImageRefusesWhatItCannotDraw) {
  auto view = makeView(16, 16);
  ASSERT_TRUE(view);
  auto image = quadrants(kPixelFormat32BGRA, 16);
  // Off the render thread there is no context to draw with.
  EXPECT_FALSE(view->drawImage(*image, GLRect{0, 0, 16, 16}, GLRect{0, 0, 4, 4}));
  GLint maxTexture = 0;
  ASSERT_TRUE(view->display([&](GLView&) { glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture); }));
  auto wide = PixelBuffer::allocate(size_t(maxTexture) + 1, 1);
  ASSERT_TRUE(wide);
  ASSERT_TRUE(view->display([&](GLView& v) {
    EXPECT_FALSE(v.drawImage(*image, GLRect{0, 0, 0, 16}, GLRect{0, 0, 4, 4}));
    EXPECT_FALSE(v.drawImage(*image, GLRect{0, 0, 16, 16}, GLRect{0, 0, 4, -1}));
    EXPECT_FALSE(v.drawImage(*wide, GLRect{0, 0, 16, 16}, GLRect{0, 0, 1, 1}));
    // The view still draws afterwards.
    EXPECT_TRUE(v.drawImage(*image, GLRect{0, 0, 16, 16}, GLRect{0, 0, 4, 4}));
  }));
}

TEST(GLView, ContextIsUsedOnlyOnTheRenderThread) {
  auto view = makeView(8, 8);
  ASSERT_TRUE(view);
  EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
  EXPECT_FALSE(view->isRenderThread());
  std::vector<std::thread::id> threads;
  std::vector<EGLContext> contexts;
  auto record = [&](GLView& v) {
    EXPECT_TRUE(v.isRenderThread());
    threads.push_back(std::this_thread::get_id());
    contexts.push_back(eglGetCurrentContext());
  };
  ASSERT_TRUE(view->display(record));
  // From another thread too, the drawing hops onto the same render thread.
  std::thread other([&] { EXPECT_TRUE(view->display(record)); });
  other.join();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_NE(contexts[0], EGL_NO_CONTEXT);
  EXPECT_EQ(contexts[0], contexts[1]);
  EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
}

TEST(GLView, ReadPixelsInsideDrawingSeesTheFrame) {
  auto view = makeView(8, 8);
  ASSERT_TRUE(view);
  PixelBufferRef inside;
  ASSERT_TRUE(view->display([&](GLView& v) {
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    inside = v.readPixels();
  }));
  ASSERT_TRUE(inside);
  EXPECT_TRUE(near(pixelAt(*inside, 7, 7), kBlue));
}

TEST(GLView, RefusesBadOptions) {
  struct Case {
    const char* name;
    GLViewOptions options;
  };
  GLViewOptions zero;
  GLViewOptions huge;
  huge.width = GLView::kMaxDimension + 1;
  huge.height = 16;
  GLViewOptions version;
  version.width = version.height = 16;
  version.glesMajorVersion = 4;
  GLViewOptions window;
  window.nativeWindow = &window;  // no platform given
  for (const Case& c : {Case{"zero size", zero}, Case{"huge", huge}, Case{"version", version},
                        Case{"window without platform", window}}) {
    std::string error;
    EXPECT_FALSE(GLView::make(c.options, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(GLView, ResizesTheHeadlessSurface) {
  auto view = makeView(8, 8);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->setDrawableSize(0, 8));
  EXPECT_FALSE(view->setDrawableSize(8, GLView::kMaxDimension + 1));
  ASSERT_TRUE(view->setDrawableSize(40, 20));
  EXPECT_EQ(view->drawableWidth(), 40);
  EXPECT_EQ(view->drawableHeight(), 20);
  ASSERT_TRUE(view->display([](GLView&) {
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }));
  auto pixels = view->readPixels();
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->width(), 40u);
  EXPECT_EQ(pixels->height(), 20u);
  EXPECT_TRUE(near(pixelAt(*pixels, 39, 19), kGreen));
}

class RecordingDelegate : public GLViewDelegate {
 public:
  void drawInRect(GLView& view, const GLRect& rect) override {
    rects.push_back(rect);
    onRenderThread = view.isRenderThread();
  }
  std::vector<GLRect> rects;
  bool onRenderThread = false;
};

TEST(GLView, DisplayWithoutArgumentsDrawsThroughTheDelegate) {
  auto view = makeView(24, 12);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->display());
  auto delegate = std::make_shared<RecordingDelegate>();
  view->setDelegate(delegate);
  EXPECT_TRUE(view->display());
  ASSERT_EQ(delegate->rects.size(), 1u);
  EXPECT_EQ(delegate->rects[0], (GLRect{0, 0, 24, 12}));
  EXPECT_TRUE(delegate->onRenderThread);
  delegate.reset();  // held weakly
  EXPECT_FALSE(view->display());
}

// Views share the process's EGL display: one going away must not end it for
// the others.
TEST(GLView, ViewsOutliveEachOther) {
  auto first = makeView(8, 8);
  auto second = makeView(8, 8);
  ASSERT_TRUE(first && second);
  first.reset();
  // A new surface needs the display still initialised.
  ASSERT_TRUE(second->setDrawableSize(16, 16));
  ASSERT_TRUE(second->display([](GLView&) {
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }));
  auto pixels = second->readPixels();
  ASSERT_TRUE(pixels);
  EXPECT_TRUE(near(pixelAt(*pixels, 0, 0), kRed));
  second.reset();
  // And a new view after the last one has gone starts afresh.
  auto third = makeView(8, 8);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->display([](GLView&) {}));
}

}  // namespace
}  // namespace zorva::platform
