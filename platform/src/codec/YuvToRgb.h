#pragma once

// Planar 8-bit YUV pictures to 32-bit RGB with libyuv, in the frame's own
// colour matrix and range (BT.601 or BT.709, limited or full). The renderer's
// shader converts with the same choice (YCbCrColor), so a picture drawn from its
// planes and one converted here show the same colours.

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv/convert_argb.h>

#include <zorva/platform/PixelBuffer.h>

namespace zorva::platform {

using ConvertFn = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*, int,
                          const libyuv::YuvConstants*, int, int);

// The colours of a frame: BT.709 when it says so, else BT.601; full range when
// it says so (or is one of the "J" formats), else limited.
inline YCbCrColor ycbcrColorOf(const AVFrame& f) {
  YCbCrColor color;
  color.fullRange = f.color_range == AVCOL_RANGE_JPEG || f.format == AV_PIX_FMT_YUVJ420P ||
                    f.format == AV_PIX_FMT_YUVJ422P || f.format == AV_PIX_FMT_YUVJ444P;
  color.matrix = f.colorspace == AVCOL_SPC_BT709 ? YCbCrMatrix::kBT709 : YCbCrMatrix::kBT601;
  return color;
}

// libyuv's tables for a colour choice; the "Yvu" tables with U and V swapped give RGBA.
inline const libyuv::YuvConstants* yuvConstants(YCbCrColor color, bool rgba) {
  if (color.matrix == YCbCrMatrix::kBT709) {
    if (color.fullRange) return rgba ? &libyuv::kYvuF709Constants : &libyuv::kYuvF709Constants;
    return rgba ? &libyuv::kYvuH709Constants : &libyuv::kYuvH709Constants;
  }
  if (color.fullRange) return rgba ? &libyuv::kYvuJPEGConstants : &libyuv::kYuvJPEGConstants;
  return rgba ? &libyuv::kYvuI601Constants : &libyuv::kYuvI601Constants;
}

// The colour matrix of a frame.
inline const libyuv::YuvConstants* yuvConstants(const AVFrame& f, bool rgba) {
  return yuvConstants(ycbcrColorOf(f), rgba);
}

inline ConvertFn converterFor(int format) {
  switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      return libyuv::I420ToARGBMatrix;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
      return libyuv::I422ToARGBMatrix;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
      return libyuv::I444ToARGBMatrix;
    default:
      return nullptr;
  }
}

}  // namespace zorva::platform
