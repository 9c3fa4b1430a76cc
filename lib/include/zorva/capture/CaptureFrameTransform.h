#pragma once

// The orientation transform of the capture manager: turns a camera frame (BGRA)
// into a frame of the broadcast's orientation and size. An optional quarter-turn
// rotation, a change of orientation by letterbox (aspect fit) or crop (aspect
// fill), a rescale to a configured size that differs from the frame's, centring,
// and one scale-and-translate warp over transparent black.
//
// geometry() is the pure arithmetic (what the tests check); correct() runs it on
// pixels. One transform object serves one capture queue: correct() is called
// for one frame at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <zorva/platform/Export.h>
#include <zorva/platform/PixelBuffer.h>

#include "zorva/foundation/ZORVMediaConfig.h"

namespace zorva {

class ZORVA_EXPORT CaptureFrameTransform {
 public:
  // A rectangle of whole pixels.
  struct Crop {
    size_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Crop&) const = default;
  };

  // The inputs read for each frame besides the pixels.
  struct Parameters {
    int32_t rotationAngle = 0;       // the device rotation angle: 0, 90, 180, 270
    int32_t frameRotationAngle = 0;  // quarter turn applied first: 0, 90, 180, 270
    bool portraitEncode = false;     // the broadcast is portrait
    uint64_t videoWidth = 0;         // the configured size
    uint64_t videoHeight = 0;
    uint64_t broadcastScaleMode = 0;  // 0 aspect fit, else aspect fill
    uint64_t broadcastVideoOrientation = 0;
  };

  struct Geometry {
    size_t workWidth = 0, workHeight = 0;  // after the rotation
    Crop crop;                             // zero when the whole frame is the source
    double scale = 1, tx = 0, ty = 0;
    size_t outWidth = 0, outHeight = 0;
    double frameScale = 1;  // 1 unless the config's size differs from the frame's
    bool knownAngle = true;
  };

  // The whole arithmetic for an input frame of width x height. False when there
  // is nothing to make: a zero edge in the frame or the config, or an output
  // larger than a pixel buffer may be.
  static bool geometry(size_t width, size_t height, const Parameters& params, Geometry* out);

  // The corrected frame: a BGRA buffer of the transform's own (a frame of the
  // stream's size is made into a buffer an earlier one left, not a new one each
  // time), or null (the frame is then not delivered).
  platform::PixelBufferRef correct(const platform::PixelBufferRef& input, const Parameters& params);

  // Width of the previous input (0 at creation); the logs describe the transform
  // once per change of size.
  size_t lastBufferFrameWidth() const { return lastBufferFrameWidth_.load(std::memory_order_relaxed); }
  void setLastBufferFrameWidth(size_t width) { lastBufferFrameWidth_.store(width, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> lastBufferFrameWidth_{0};
  const platform::PixelBufferPoolRef pictures_ = platform::PixelBufferPool::make();
  platform::PixelBufferRef rotated_;  // the turned frame, kept for the next one
};

}  // namespace zorva
