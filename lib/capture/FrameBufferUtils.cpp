/*
 * Builds heap-backed BGRA pixel buffers and turns frames into image snapshots.
 * CreateBlackPixelBuffer and ScaleCGImage both allocate through newHeapBuffer, whose buffers hand
 * their memory to fbutilsFreePixelBufferDataAfterRelease when released. UIImageFromCVPixelBuffer
 * chains CreateCGImageFromCVPixelBuffer, a fill-scale factor and ScaleCGImage. ScaleCGImage
 * resamples into a zeroed buffer and then, for 90, 180 or 270, rotates into a second buffer of
 * swapped or equal size.
 */
#include "capture/FrameBufferUtils.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {

using platform::ImageBuffer;
using platform::PixelBuffer;
using platform::PixelBufferRef;

// A size component as whole pixels: 0 when it is not a finite number of at
// least one pixel or is larger than the platform accepts.
size_t wholePixels(double v) {
  // The bound sits one above kMaxDimension so values just under it still truncate to
  // kMaxDimension; 2.7 gives 2, and 0.9, NaN or infinity give 0.
  if (!std::isfinite(v) || v < 1.0 || v >= double(PixelBuffer::kMaxDimension) + 1.0) return 0;
  return static_cast<size_t>(v);
}

// The screen's scale as a whole number of pixels a point.
size_t screenScaleFactor() {
  const double scale = platform::screenScale();
  // Fractional scales truncate (2.5 gives 2); anything below 1, including NaN, falls back to 1.
  return scale >= 1 ? static_cast<size_t>(scale) : 1;
}

// A BGRA buffer over a fresh heap block of width x 4 x height bytes (contents
// undefined unless zeroed), freed with the buffer.
PixelBufferRef newHeapBuffer(size_t width, size_t height, bool zeroed) {
  if (width == 0 || height == 0 || width > PixelBuffer::kMaxDimension || height > PixelBuffer::kMaxDimension) {
    return nullptr;
  }
  const size_t bytes = width * 4 * height;  // at most 2^32 with the limits above
  void* data = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
  if (!data) return nullptr;
  // Row stride is exactly width x 4 with no padding; the deleter passes the base back to the
  // exported release function with a null context.
  return PixelBuffer::wrap(static_cast<uint8_t*>(data), width, height, width * 4,
                           [](uint8_t* base) { fbutilsFreePixelBufferDataAfterRelease(nullptr, base); });
}

}  // namespace

void fbutilsFreePixelBufferDataAfterRelease(void* /*releaseContext*/, const void* baseAddress) {
  std::free(const_cast<void*>(baseAddress));
}

PixelBufferRef CreateBlackPixelBuffer(double width, double height) {
  const size_t w = wholePixels(width), h = wholePixels(height);
  if (w == 0 || h == 0) return nullptr;
  return newHeapBuffer(w, h, /*zeroed=*/true);
}

int32_t CreateCGImageFromCVPixelBuffer(const PixelBufferRef& buffer, platform::ImageSnapshotRef* out) {
  // A null buffer skips the format check and reaches the success path with *out set to null.
  if (buffer && buffer->pixelFormat() != platform::kPixelFormat32ARGB &&
      buffer->pixelFormat() != platform::kPixelFormat32BGRA) {
    return kFrameBufferUtilsUnsupportedPixelFormat;
  }
  // A null out still gets the format check but produces nothing.
  if (!out) return 0;
  *out = buffer ? platform::ImageSnapshot::fromPixelBuffer(buffer) : nullptr;
  return 0;
}

platform::ImageSnapshotRef ScaleCGImage(const platform::ImageSnapshotRef& image, int32_t rotationAngle,
                                        platform::Size size) {
  if (!image) return nullptr;
  const size_t scale = screenScaleFactor();
  // Each point size is truncated before scaling: 100.7 x 50 points at scale 2 become 200 x 100
  // pixels.
  const size_t tw = wholePixels(std::trunc(size.width) * double(scale));
  const size_t th = wholePixels(std::trunc(size.height) * double(scale));
  if (tw == 0 || th == 0) return nullptr;

  auto scaled = newHeapBuffer(tw, th, /*zeroed=*/true);
  if (!scaled) return nullptr;
  const ImageBuffer src = platform::imageBufferOf(*image->pixelBuffer());
  // The whole source is resampled into tw x th, so a change of aspect stretches the picture.
  if (platform::imageScaleHighQuality(src, platform::imageBufferOf(*scaled)) != platform::kImageNoError) {
    return nullptr;
  }

  PixelBufferRef result = scaled;
  int turns = 0;
  // Only these exact angles turn; -90 or 450 stay upright.
  if (rotationAngle == 90) turns = 1;
  if (rotationAngle == 180) turns = 2;
  if (rotationAngle == 270) turns = 3;
  if (turns != 0) {
    // Quarter and three-quarter turns swap width and height, so the 200 x 100 example becomes 100
    // x 200; a half turn keeps it.
    const bool swap = turns != 2;
    result = newHeapBuffer(swap ? th : tw, swap ? tw : th, /*zeroed=*/false);
    if (!result) return nullptr;
    if (platform::imageRotate90(platform::imageBufferOf(*scaled), platform::imageBufferOf(*result), turns) !=
        platform::kImageNoError) {
      return nullptr;
    }
  }
  // With no turn the scaled buffer itself backs the snapshot.
  return platform::ImageSnapshot::fromPixelBuffer(result);
}

platform::ImageSnapshotRef UIImageFromCVPixelBuffer(const PixelBufferRef& buffer, int32_t rotationAngle,
                                                    platform::Size destinationSize) {
  platform::ImageSnapshotRef image;
  if (CreateCGImageFromCVPixelBuffer(buffer, &image) != 0 || !image) return nullptr;
  const double w = double(image->width()), h = double(image->height());
  // A zero or negative component falls back to the image's own size, so a {0, 0} destination gives
  // f = 1.
  const double dw = destinationSize.width > 0 ? destinationSize.width : w;
  const double dh = destinationSize.height > 0 ? destinationSize.height : h;
  // The larger ratio fills both dimensions, so one side may overflow: 1920 x 1080 into 640 x 640
  // gives f ≈ 0.593 and about 1137.8 x 640 points before truncation.
  const double f = std::max(dw / w, dh / h);
  return ScaleCGImage(image, rotationAngle, platform::Size{w * f, h * f});
}

uint32_t LongSwapI(uint32_t value) {
  // Example: 0x11223344 becomes 0x44332211.
  return ((value & 0xffu) << 24) | ((value & 0xff00u) << 8) | ((value >> 8) & 0xff00u) | (value >> 24);
}

}  // namespace zorva
