// The capture manager's orientation transform: its geometry over the cases that
// matter, and what it does to pixels (direction of the quarter turns, letterbox
// bars, centred crops).

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include <zorva/platform/PixelBuffer.h>

#include "zorva/capture/CaptureFrameTransform.h"

namespace zorva {
namespace {

using platform::PixelBuffer;
using platform::PixelBufferRef;
using Crop = CaptureFrameTransform::Crop;
using Geometry = CaptureFrameTransform::Geometry;
using Parameters = CaptureFrameTransform::Parameters;

constexpr uint64_t kFit = ZORVBroadcastScaleModeAspectFit;
constexpr uint64_t kFill = ZORVBroadcastScaleModeAspectFill;

Parameters params(int32_t angle, bool portrait, uint64_t mode, uint64_t cw, uint64_t ch, int32_t frameAngle = 0) {
  Parameters p;
  p.rotationAngle = angle;
  p.frameRotationAngle = frameAngle;
  p.portraitEncode = portrait;
  p.broadcastScaleMode = mode;
  p.videoWidth = cw;
  p.videoHeight = ch;
  return p;
}

TEST(CaptureFrameTransform, Geometry) {
  struct Case {
    const char* name;
    size_t w, h;
    Parameters p;
    Crop crop;
    double scale, tx, ty;
    size_t outW, outH;
  };
  const Case cases[] = {
      {"landscape frame, portrait fill", 1280, 720, params(90, true, kFill, 1280, 720), Crop{437, 0, 405, 720},
       1280.0 / 720.0, 0, 0, 720, 1280},
      {"landscape frame, portrait fit", 1280, 720, params(90, true, kFit, 1280, 720), Crop{}, 0.5625, 0, 437.5, 720,
       1280},
      {"portrait frame, landscape fit", 720, 1280, params(0, false, kFit, 1280, 720), Crop{}, 0.5625, 437.5, 0, 1280,
       720},
      {"portrait frame, landscape fill", 720, 1280, params(180, false, kFill, 1280, 720), Crop{0, 437, 720, 405},
       1280.0 / 720.0, 0, 0, 1280, 720},
      {"canonical", 1280, 720, params(90, false, kFit, 1280, 720), Crop{}, 1, 0, 0, 1280, 720},
      {"larger frame is cut", 1920, 1080, params(270, false, kFill, 1280, 720), Crop{320, 180, 1280, 720}, 1, 0, 0,
       1280, 720},
      // A smaller frame is enlarged to fit, not shrunk: 640x480 fills the height
      // of 1280x720 at 960x720, centred.
      {"smaller frame is enlarged and centred", 640, 480, params(90, false, kFit, 1280, 720), Crop{}, 1.5, 160, 0, 1280,
       720},
      {"smaller frame, wider config", 640, 480, params(90, false, kFit, 1280, 480), Crop{}, 1, 320, 0, 1280, 480},

      {"quarter turn first", 1280, 720, params(0, true, kFit, 1280, 720, 90), Crop{}, 1, 0, 0, 720, 1280},
      {"unknown angle passes through", 1280, 720, params(45, true, kFill, 1280, 720), Crop{}, 1, 0, 0, 1280, 720},
      // A portrait configuration keeps its shape (short edge wide); the smaller
      // frame of the same shape fills it.
      {"portrait config", 720, 1280, params(0, true, kFit, 1080, 1920), Crop{}, 1.5, 0, 0, 1080, 1920},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Geometry g;
    ASSERT_TRUE(CaptureFrameTransform::geometry(c.w, c.h, c.p, &g));
    EXPECT_EQ(g.crop, c.crop);
    EXPECT_NEAR(g.scale, c.scale, 1e-6);
    EXPECT_NEAR(g.tx, c.tx, 1e-3);
    EXPECT_NEAR(g.ty, c.ty, 1e-3);
    EXPECT_EQ(g.outWidth, c.outW);
    EXPECT_EQ(g.outHeight, c.outH);
    EXPECT_EQ(g.knownAngle, c.p.rotationAngle % 90 == 0);
  }
}

TEST(CaptureFrameTransform, ZeroEdgesMakeNothing) {
  CaptureFrameTransform transform;
  Geometry g;
  EXPECT_FALSE(CaptureFrameTransform::geometry(0, 720, params(90, false, kFit, 1280, 720), &g));
  EXPECT_FALSE(CaptureFrameTransform::geometry(1280, 720, params(90, false, kFit, 1280, 0), &g));
  EXPECT_FALSE(CaptureFrameTransform::geometry(1280, 720, params(90, false, kFit, 0, 0), &g));
  EXPECT_EQ(transform.correct(PixelBuffer::allocate(64, 32), params(90, false, kFit, 0, 720)), nullptr);
  EXPECT_EQ(transform.correct(nullptr, params(90, false, kFit, 64, 32)), nullptr);
  // An output larger than a pixel buffer may be.
  EXPECT_EQ(transform.correct(PixelBuffer::allocate(64, 32), params(90, false, kFit, 64000, 32000)), nullptr);
}

void setPixel(PixelBuffer& b, size_t x, size_t y, uint32_t bgra) {
  std::memcpy(b.baseAddress() + y * b.bytesPerRow() + x * 4, &bgra, 4);
}
uint32_t pixel(const PixelBuffer& b, size_t x, size_t y) {
  uint32_t v;
  std::memcpy(&v, b.baseAddress() + y * b.bytesPerRow() + x * 4, 4);
  return v;
}

TEST(CaptureFrameTransform, QuarterTurnsRunCounterClockwise) {
  // An 8 x 4 frame with four coloured corners; the configured size matches it in
  // either orientation, so the output is the rotated frame itself.
  constexpr uint32_t TL = 0xff0000ff, TR = 0xff00ff00, BL = 0xffff0000, BR = 0xffffffff;
  auto in = PixelBuffer::allocate(8, 4);
  setPixel(*in, 0, 0, TL);
  setPixel(*in, 7, 0, TR);
  setPixel(*in, 0, 3, BL);
  setPixel(*in, 7, 3, BR);
  struct Case {
    int32_t frameAngle;
    size_t w, h;
    uint32_t tl, tr, bl, br;  // the corners of the output
  };
  const Case cases[] = {
      {0, 8, 4, TL, TR, BL, BR},
      {90, 4, 8, TR, BR, TL, BL},
      {180, 8, 4, BR, BL, TR, TL},
      {270, 4, 8, BL, TL, BR, TR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frameAngle);
    CaptureFrameTransform transform;
    const bool tall = c.w < c.h;  // a portrait device with a portrait broadcast changes nothing either
    auto out = transform.correct(in, params(tall ? 0 : 90, tall, kFit, 8, 4, c.frameAngle));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->width(), c.w);
    ASSERT_EQ(out->height(), c.h);
    EXPECT_GE(out->bytesPerRow(), c.w * 4);  // a pool's buffer: rows may be padded
    EXPECT_EQ(pixel(*out, 0, 0), c.tl);
    EXPECT_EQ(pixel(*out, c.w - 1, 0), c.tr);
    EXPECT_EQ(pixel(*out, 0, c.h - 1), c.bl);
    EXPECT_EQ(pixel(*out, c.w - 1, c.h - 1), c.br);
  }
}

TEST(CaptureFrameTransform, LetterboxBarsAreTransparentBlack) {
  // A white portrait frame into a landscape broadcast, aspect fit: the picture
  // lands in columns 87.5 to 168.5 of 256, the bars stay all zero.
  auto in = PixelBuffer::allocate(144, 256);
  std::memset(in->baseAddress(), 0xff, in->dataSize());
  CaptureFrameTransform transform;
  auto out = transform.correct(in, params(0, false, kFit, 256, 144));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->width(), 256u);
  ASSERT_EQ(out->height(), 144u);
  for (size_t y = 0; y < 144; ++y) {
    for (size_t x = 0; x < 256; ++x) {
      if (x < 87 || x >= 169) {
        ASSERT_EQ(pixel(*out, x, y), 0u) << x << "," << y;
      } else if (x > 88 && x < 167) {
        ASSERT_GE(pixel(*out, x, y) >> 24, 0xf0u) << x << "," << y;  // the picture (filtered)
      }
    }
  }
}

TEST(CaptureFrameTransform, FillCropsTheCentre) {
  // Landscape frame into a portrait broadcast, aspect fill: only the centre band
  // (81 columns from x = 87) may show, filling the whole output.
  auto in = PixelBuffer::allocate(256, 144);
  for (size_t y = 0; y < 144; ++y) {
    for (size_t x = 0; x < 256; ++x) setPixel(*in, x, y, x < 87 ? 0xff0000ffu : (x < 168 ? 0xff00ff00u : 0xffff0000u));
  }
  CaptureFrameTransform transform;
  auto out = transform.correct(in, params(90, true, kFill, 256, 144));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->width(), 144u);
  ASSERT_EQ(out->height(), 256u);
  for (size_t y = 0; y < 256; ++y) {
    for (size_t x = 0; x < 144; ++x) {
      const uint32_t p = pixel(*out, x, y);             // B, G, R, A bytes
      ASSERT_EQ(p & 0x00ff00ffu, 0u) << x << "," << y;  // no blue or red from outside the band
      ASSERT_GE((p >> 8) & 0xff, 0xf0u) << x << "," << y;
    }
  }
}

// Frames of one shape are made into buffers the earlier ones left once those are
// let go (a few buffers for a stream, not one a frame); a frame still held is
// never written into, and a reused buffer shows its new frame whole, bars
// included. Here a quarter turn and a letterbox: a portrait frame turned into a
// landscape broadcast.
TEST(CaptureFrameTransform, FramesGoRoundAFewBuffersAndEachShowsItsOwnFrame) {
  CaptureFrameTransform transform;
  const auto frame = [](uint8_t level) {
    auto in = PixelBuffer::allocate(256, 144);
    std::memset(in->baseAddress(), level, in->dataSize());
    return in;
  };
  std::set<const uint8_t*> buffers;
  PixelBufferRef held = transform.correct(frame(0x40), params(0, false, kFit, 256, 144, 90));
  ASSERT_TRUE(held);
  for (int i = 1; i <= 12; ++i) {
    const auto level = static_cast<uint8_t>(0x40 + i * 8);
    auto out = transform.correct(frame(level), params(0, false, kFit, 256, 144, 90));
    ASSERT_TRUE(out);
    ASSERT_NE(out->baseAddress(), held->baseAddress());
    buffers.insert(out->baseAddress());
    ASSERT_EQ(out->width(), 256u);
    ASSERT_EQ(out->height(), 144u);
    EXPECT_EQ(pixel(*out, 2, 72), 0u) << i;  // a bar
    for (int byte = 0; byte < 4; ++byte) {   // the picture (scaled: within 3 levels, of 8 between frames)
      EXPECT_NEAR(int((pixel(*out, 128, 72) >> (8 * byte)) & 0xff), level, 3) << i;
    }
  }
  EXPECT_LE(buffers.size(), 2u);
  EXPECT_NEAR(int(pixel(*held, 128, 72) & 0xff), 0x40, 3);
  EXPECT_EQ(pixel(*held, 2, 72), 0u);
}

}  // namespace
}  // namespace zorva
