#pragma once

// Planar 8-bit YUV pictures to 32-bit RGB with libyuv, in the frame's own
// colour matrix and range (BT.601 or BT.709, limited or full).

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv/convert_argb.h>

namespace zorva::platform {

using ConvertFn = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*, int,
                          const libyuv::YuvConstants*, int, int);

// The colour matrix of a frame; the "Yvu" tables with U and V swapped give RGBA.
inline const libyuv::YuvConstants* yuvConstants(const AVFrame& f, bool rgba) {
  const bool full = f.color_range == AVCOL_RANGE_JPEG || f.format == AV_PIX_FMT_YUVJ420P ||
                    f.format == AV_PIX_FMT_YUVJ422P || f.format == AV_PIX_FMT_YUVJ444P;
  const bool bt709 = f.colorspace == AVCOL_SPC_BT709;
  if (bt709) {
    if (full) return rgba ? &libyuv::kYvuF709Constants : &libyuv::kYuvF709Constants;
    return rgba ? &libyuv::kYvuH709Constants : &libyuv::kYuvH709Constants;
  }
  if (full) return rgba ? &libyuv::kYvuJPEGConstants : &libyuv::kYuvJPEGConstants;
  return rgba ? &libyuv::kYvuI601Constants : &libyuv::kYuvI601Constants;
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
