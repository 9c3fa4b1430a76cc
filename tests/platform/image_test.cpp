// Image operations: rotation and mirroring by the corners of a four-quadrant
// frame, scale+translate warps, high-quality scaling, I420 round trips, snapshots
// and PNG output judged by ffmpeg.

#include <zorva/platform/ImageOps.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/Commands.h"

namespace zp = zorva::platform;
using zorva::testsupport::runCommand;

namespace {

using Color = std::array<uint8_t, 4>;  // B, G, R, A in memory

constexpr Color kRed{0, 0, 255, 255}, kGreen{0, 255, 0, 255}, kBlue{255, 0, 0, 255}, kWhite{255, 255, 255, 255},
    kClear{0, 0, 0, 0};

Color at(const zp::PixelBuffer& b, size_t x, size_t y) {
  const uint8_t* p = b.baseAddress() + y * b.bytesPerRow() + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Top left red, top right green, bottom left blue, bottom right white.
zp::PixelBufferRef quadrants(size_t w, size_t h, uint32_t format = zp::kPixelFormat32BGRA) {
  auto b = zp::PixelBuffer::allocate(w, h, format);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const Color c = y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kWhite);
      std::copy(c.begin(), c.end(), b->baseAddress() + y * b->bytesPerRow() + x * 4);
    }
  }
  return b;
}

// Filtered pixels: libyuv's bilinear steps keep 7 bits of fraction, so a flat
// 255 may come out as 253.
bool near(const Color& a, const Color& b) {
  for (int i = 0; i < 4; ++i) {
    if (std::abs(int(a[i]) - int(b[i])) > 3) return false;
  }
  return true;
}
#define EXPECT_COLOR_NEAR(a, b) EXPECT_PRED2(near, a, b)

struct Corners {
  Color tl, tr, bl, br;
};

Corners corners(const zp::PixelBuffer& b) {
  const size_t w = b.width() - 1, h = b.height() - 1;
  return {at(b, 0, 0), at(b, w, 0), at(b, 0, h), at(b, w, h)};
}

void expectCorners(const zp::PixelBuffer& b, const Corners& c, const std::string& what, bool filtered = false) {
  const Corners got = corners(b);
  const std::pair<Color, Color> pairs[] = {{got.tl, c.tl}, {got.tr, c.tr}, {got.bl, c.bl}, {got.br, c.br}};
  const char* names[] = {"top left", "top right", "bottom left", "bottom right"};
  for (int i = 0; i < 4; ++i) {
    if (filtered) {
      EXPECT_COLOR_NEAR(pairs[i].first, pairs[i].second) << what << " " << names[i];
    } else {
      EXPECT_EQ(pairs[i].first, pairs[i].second) << what << " " << names[i];
    }
  }
}

TEST(ImageOps, QuarterTurnsCounterClockwiseAndMirror) {
  // 8 x 6 with an odd row padding, so widths, heights and strides all differ.
  auto src = zp::PixelBuffer::allocate(8, 6);
  auto q = quadrants(8, 6);
  std::copy(q->baseAddress(), q->baseAddress() + q->dataSize(), src->baseAddress());
  struct Case {
    int turns;  // counter-clockwise; -1 = mirror
    Corners expect;
  };
  const Case cases[] = {
      {0, {kRed, kGreen, kBlue, kWhite}},
      {1, {kGreen, kWhite, kRed, kBlue}},  // the top right corner comes to the top left
      {2, {kWhite, kBlue, kGreen, kRed}},
      {3, {kBlue, kRed, kWhite, kGreen}},
      {5, {kGreen, kWhite, kRed, kBlue}},  // modulo 4
      {-1, {kGreen, kRed, kWhite, kBlue}},
  };
  for (const Case& c : cases) {
    const bool odd = c.turns >= 0 && c.turns % 2 == 1;
    auto dst = zp::PixelBuffer::allocate(odd ? 6 : 8, odd ? 8 : 6);
    const int32_t s = c.turns < 0 ? zp::imageMirror(zp::imageBufferOf(*src), zp::imageBufferOf(*dst))
                                  : zp::imageRotate90(zp::imageBufferOf(*src), zp::imageBufferOf(*dst), c.turns);
    ASSERT_EQ(s, zp::kImageNoError) << c.turns;
    expectCorners(*dst, c.expect, "turns " + std::to_string(c.turns));
  }
  // Wrong destination shapes and missing memory are refused.
  auto same = zp::PixelBuffer::allocate(8, 6);
  EXPECT_EQ(zp::imageRotate90(zp::imageBufferOf(*src), zp::imageBufferOf(*same), 1), zp::kImageBufferSizeMismatch);
  auto turned = zp::PixelBuffer::allocate(6, 8);
  EXPECT_EQ(zp::imageRotate90(zp::imageBufferOf(*src), zp::imageBufferOf(*turned), 2), zp::kImageBufferSizeMismatch);
  EXPECT_EQ(zp::imageMirror(zp::imageBufferOf(*src), zp::imageBufferOf(*turned)), zp::kImageBufferSizeMismatch);
  zp::ImageBuffer nothing{nullptr, 8, 6, 32};
  EXPECT_EQ(zp::imageRotate90(nothing, zp::imageBufferOf(*same), 0), zp::kImageNullPointerArgument);
  zp::ImageBuffer shortRows{src->baseAddress(), 8, 6, 16};
  EXPECT_EQ(zp::imageRotate90(shortRows, zp::imageBufferOf(*same), 0), zp::kImageInvalidParameter);
}

TEST(ImageOps, WarpScalesAndPlacesOnTransparentBlack) {
  const uint8_t bg[4] = {0, 0, 0, 0};
  struct Case {
    size_t srcW, srcH, dstW, dstH;
    float s, tx, ty;
    size_t left, top, right, bottom;  // where the scaled image lands (exclusive right/bottom)
  };
  const Case cases[] = {
      // 640 x 480 into 1280 x 720 at half size, centred.
      {640, 480, 1280, 720, 0.5f, 480, 240, 480, 240, 800, 480},
      // 1280 x 720 letterboxed into 720 x 1280 (bars above and below).
      {1280, 720, 720, 1280, 0.5625f, 0, 437.5f, 0, 438, 720, 843},
      // Same size, shifted: plain copy, cut at the edge.
      {100, 80, 100, 80, 1.0f, 30, 0, 30, 0, 100, 80},
      // Enlarged and moved up-left beyond the destination: cut on two sides.
      {100, 80, 120, 90, 2.0f, -50, -40, 0, 0, 120, 90},
  };
  for (const Case& c : cases) {
    auto src = quadrants(c.srcW, c.srcH);
    auto dst = zp::PixelBuffer::allocate(c.dstW, c.dstH);
    std::fill(dst->baseAddress(), dst->baseAddress() + dst->dataSize(), 0x5A);  // stale bytes
    ASSERT_EQ(zp::imageWarpScaleTranslate(zp::imageBufferOf(*src), zp::imageBufferOf(*dst), c.s, c.tx, c.ty, bg),
              zp::kImageNoError);
    const std::string what = std::to_string(c.srcW) + "->" + std::to_string(c.dstW);
    // Inside, the corners of the placed image (sampled one pixel in, past the filter's reach).
    const size_t l = c.left + 1, t = c.top + 1, r = c.right - 2, b = c.bottom - 2;
    if (c.s >= 1.0f && c.tx < 0) {
      // Only the white bottom-right quadrant reaches the destination's far corner.
      EXPECT_COLOR_NEAR(at(*dst, c.dstW - 1, c.dstH - 1), kWhite) << what;
      EXPECT_COLOR_NEAR(at(*dst, 0, 0), kRed) << what;
      continue;
    }
    if (c.tx > 0 && c.s == 1.0f) {
      EXPECT_EQ(at(*dst, c.left, c.top), kRed) << what;
    } else {
      EXPECT_COLOR_NEAR(at(*dst, l, t), kRed) << what;
      EXPECT_COLOR_NEAR(at(*dst, l, b), kBlue) << what;
    }
    EXPECT_COLOR_NEAR(at(*dst, r, t), kGreen) << what;
    EXPECT_COLOR_NEAR(at(*dst, r, b), kWhite) << what;
    // Outside: transparent black, on each side that has a margin.
    if (c.left > 0) EXPECT_EQ(at(*dst, c.left - 1, c.top + 5), kClear) << what;
    if (c.top > 0) EXPECT_EQ(at(*dst, c.left + 5, c.top - 1), kClear) << what;
    if (c.right < c.dstW) EXPECT_EQ(at(*dst, c.right, c.top + 5), kClear) << what;
    if (c.bottom < c.dstH) EXPECT_EQ(at(*dst, c.left + 5, c.bottom), kClear) << what;
  }
  // Entirely outside: all background. Bad numbers are refused.
  auto src = quadrants(10, 10);
  auto dst = zp::PixelBuffer::allocate(10, 10);
  std::fill(dst->baseAddress(), dst->baseAddress() + dst->dataSize(), 0x5A);
  ASSERT_EQ(zp::imageWarpScaleTranslate(zp::imageBufferOf(*src), zp::imageBufferOf(*dst), 1, 50, 0, bg), 0);
  expectCorners(*dst, {kClear, kClear, kClear, kClear}, "outside");
  for (float s : {0.0f, -1.0f, NAN, INFINITY}) {
    EXPECT_EQ(zp::imageWarpScaleTranslate(zp::imageBufferOf(*src), zp::imageBufferOf(*dst), s, 0, 0, bg),
              zp::kImageInvalidParameter);
  }
  EXPECT_EQ(zp::imageWarpScaleTranslate(zp::imageBufferOf(*src), zp::imageBufferOf(*dst), 1, NAN, 0, bg),
            zp::kImageInvalidParameter);
}

TEST(ImageOps, HighQualityScaleKeepsTheQuadrants) {
  for (auto [w, h] : {std::pair<size_t, size_t>{1280, 720}, {64, 48}, {2560, 1440}}) {
    auto src = quadrants(640, 480);
    auto dst = zp::PixelBuffer::allocate(w, h);
    ASSERT_EQ(zp::imageScaleHighQuality(zp::imageBufferOf(*src), zp::imageBufferOf(*dst)), zp::kImageNoError);
    expectCorners(*dst, {kRed, kGreen, kBlue, kWhite}, std::to_string(w), true);
  }
}

TEST(ImageOps, I420RoundTripKeepsColours) {
  auto src = quadrants(33, 17);  // odd sizes: chroma planes round up
  auto yuv = zp::I420Image::allocate(33, 17);
  ASSERT_NE(yuv, nullptr);
  EXPECT_EQ(yuv->planes().strideU, 17u);
  ASSERT_EQ(zp::convertBGRAToI420(zp::imageBufferOf(*src), yuv->planes()), zp::kImageNoError);
  // BT.601 limited range: white is Y 235, red Y 81.
  EXPECT_NEAR(yuv->planes().y[16 * 33 + 32], 235, 1);
  EXPECT_NEAR(yuv->planes().y[0], 81, 2);
  auto back = zp::PixelBuffer::allocate(33, 17);
  ASSERT_EQ(zp::convertI420ToBGRA(yuv->planes(), zp::imageBufferOf(*back)), zp::kImageNoError);
  const Corners got = corners(*back), want{kRed, kGreen, kBlue, kWhite};
  for (auto [g, w] : {std::pair{got.tl, want.tl}, {got.tr, want.tr}, {got.bl, want.bl}, {got.br, want.br}}) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(g[i], w[i], 4);
    EXPECT_EQ(g[3], 255);
  }
  auto other = zp::PixelBuffer::allocate(32, 17);
  EXPECT_EQ(zp::convertI420ToBGRA(yuv->planes(), zp::imageBufferOf(*other)), zp::kImageBufferSizeMismatch);
  EXPECT_EQ(zp::I420Image::allocate(0, 10), nullptr);
}

TEST(ImageSnapshot, FormatsAndPngJudgedByFfmpeg) {
  // BGRA is shared, ARGB and RGBA are converted, others refused.
  auto bgra = quadrants(64, 48);
  auto snap = zp::ImageSnapshot::fromPixelBuffer(bgra);
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->pixelBuffer(), bgra);

  auto argb = zp::PixelBuffer::allocate(2, 1, zp::kPixelFormat32ARGB);
  const uint8_t argbBytes[8] = {255, 10, 20, 30, 255, 40, 50, 60};  // A R G B
  std::copy(argbBytes, argbBytes + 8, argb->baseAddress());
  auto fromArgb = zp::ImageSnapshot::fromPixelBuffer(argb);
  ASSERT_NE(fromArgb, nullptr);
  EXPECT_EQ(at(*fromArgb->pixelBuffer(), 1, 0), (Color{60, 50, 40, 255}));
  auto rgba = zp::PixelBuffer::allocate(1, 1, zp::kPixelFormat32RGBA);
  const uint8_t rgbaBytes[4] = {10, 20, 30, 200};
  std::copy(rgbaBytes, rgbaBytes + 4, rgba->baseAddress());
  EXPECT_EQ(at(*zp::ImageSnapshot::fromPixelBuffer(rgba)->pixelBuffer(), 0, 0), (Color{30, 20, 10, 200}));
  EXPECT_EQ(zp::ImageSnapshot::fromPixelBuffer(nullptr), nullptr);

  // PNG out: RGB, the alpha byte plays no part.
  auto png = snap->pngData();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  const std::string path =
      (std::filesystem::temp_directory_path() / ("zorva_snapshot_" + std::to_string(getpid()) + ".png")).string();
  ASSERT_TRUE(snap->writePNG(path));
  // ffprobe gives the size; ffmpeg decodes the PNG into RGB bytes.
  ZORVA_REQUIRE_COMMANDS("ffprobe ffmpeg");
  EXPECT_EQ(
      runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,codec_name -of csv=p=0 '" +
                 path + "'"),
      "png,64,48\n");
  const std::string rgb = runCommand("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt rgb24 -");
  ASSERT_EQ(rgb.size(), 64u * 48 * 3);
  auto pixel = [&](size_t x, size_t y) {
    const size_t i = (y * 64 + x) * 3;
    return std::array<uint8_t, 3>{uint8_t(rgb[i]), uint8_t(rgb[i + 1]), uint8_t(rgb[i + 2])};
  };
  EXPECT_EQ(pixel(0, 0), (std::array<uint8_t, 3>{255, 0, 0}));   // red
  EXPECT_EQ(pixel(63, 0), (std::array<uint8_t, 3>{0, 255, 0}));  // green
  EXPECT_EQ(pixel(0, 47), (std::array<uint8_t, 3>{0, 0, 255}));  // blue
  std::filesystem::remove(path);
  EXPECT_FALSE(snap->writePNG("/nonexistent-dir/x.png"));
}

}  // namespace
