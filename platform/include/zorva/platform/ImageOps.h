#pragma once

// Operations on 32-bit BGRA images (the byte order of kPixelFormat32BGRA: blue,
// green, red, alpha), in the shape of vImage's ARGB8888 functions, on libyuv.
//
//   ImageBuffer src = imageBufferOf(*pixelBuffer);
//   auto rotated = PixelBuffer::allocate(src.height, src.width);
//   imageRotate90(src, imageBufferOf(*rotated), 1);   // a quarter turn counter-clockwise
//
// Images are views: the memory belongs to the caller. Source and destination
// must not overlap. Every function checks its arguments and returns
// kImageNoError or why it did nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zorva/platform/Export.h>
#include <zorva/platform/PixelBuffer.h>

namespace zorva::platform {

// Statuses (vImage's values).
inline constexpr int32_t kImageNoError = 0;
inline constexpr int32_t kImageMemoryAllocationError = -21771;
inline constexpr int32_t kImageNullPointerArgument = -21772;
inline constexpr int32_t kImageInvalidParameter = -21773;
inline constexpr int32_t kImageBufferSizeMismatch = -21774;

// A view of width x height pixels of 4 bytes, rows rowBytes apart (vImage_Buffer).
struct ImageBuffer {
  uint8_t* data = nullptr;
  size_t width = 0;
  size_t height = 0;
  size_t rowBytes = 0;
};

// The whole of a pixel buffer.
ZORVA_EXPORT ImageBuffer imageBufferOf(const PixelBuffer& buffer);

// Rotates by quarter turns counter-clockwise as vImageRotate90 counts them
// (0 to 3; other values are taken modulo 4). The destination is height x width for
// odd turns and width x height for even ones; kImageBufferSizeMismatch otherwise.
[[nodiscard]] ZORVA_EXPORT int32_t imageRotate90(const ImageBuffer& src, const ImageBuffer& dst,
                                                 int quarterTurnsCounterClockwise);

// Mirrors left to right (what a front camera shows). Same size both sides.
[[nodiscard]] ZORVA_EXPORT int32_t imageMirror(const ImageBuffer& src, const ImageBuffer& dst);

// The affine warp of a scale and a translation, x' = scale x + tx, y' = scale y + ty,
// with the origin at the top-left corner: the source scaled (bilinear) and placed
// at (tx, ty), edges rounded to whole pixels; every destination pixel outside it
// gets the background colour (B, G, R, A bytes; {0, 0, 0, 0} is transparent black).
// Parts that fall outside the destination are cut. kImageInvalidParameter for a
// scale that is not a positive finite number, or a translation that is not finite.
[[nodiscard]] ZORVA_EXPORT int32_t imageWarpScaleTranslate(const ImageBuffer& src, const ImageBuffer& dst, float scale,
                                                           float tx, float ty, const uint8_t background[4]);

// Scales the whole source onto the whole destination with the best filter libyuv
// has (box filtering: every source pixel counts when shrinking).
[[nodiscard]] ZORVA_EXPORT int32_t imageScaleHighQuality(const ImageBuffer& src, const ImageBuffer& dst);

// Fills the whole image with one colour (B, G, R, A bytes).
[[nodiscard]] ZORVA_EXPORT int32_t imageFill(const ImageBuffer& dst, const uint8_t color[4]);

// Planes of an I420 (YUV 4:2:0) image: a full-size Y plane and U and V planes of
// ((width + 1) / 2) x ((height + 1) / 2) samples.
struct I420Planes {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  size_t strideY = 0, strideU = 0, strideV = 0;
  size_t width = 0, height = 0;
};

// An I420 image owning its memory.
class ZORVA_EXPORT I420Image {
 public:
  // Null for a zero size or one above PixelBuffer::kMaxDimension.
  static std::unique_ptr<I420Image> allocate(size_t width, size_t height);
  const I420Planes& planes() const { return planes_; }

 private:
  I420Image() = default;
  std::vector<uint8_t> memory_;
  I420Planes planes_;
};

// BGRA <-> I420 with BT.601 limited-range coefficients (what H.264 encoders
// expect by default). Sizes must match; alpha is dropped, and set to 255 back.
[[nodiscard]] ZORVA_EXPORT int32_t convertBGRAToI420(const ImageBuffer& src, const I420Planes& dst);
[[nodiscard]] ZORVA_EXPORT int32_t convertI420ToBGRA(const I420Planes& src, const ImageBuffer& dst);

class ImageSnapshot;
using ImageSnapshotRef = std::shared_ptr<const ImageSnapshot>;

// An immutable picture of a pixel buffer, the stand-in for a CoreGraphics image:
// BGRA pixels whose alpha byte is ignored (as the "alpha skipped first" formats).
class ZORVA_EXPORT ImageSnapshot {
 public:
  // From a buffer of kPixelFormat32BGRA (shared, not copied: the snapshot keeps the
  // buffer alive and shows its pixels), kPixelFormat32ARGB or kPixelFormat32RGBA
  // (converted into a BGRA copy), or the planes of a kPixelFormatI420 or
  // kPixelFormatNV12 picture (converted into a BGRA copy in the picture's
  // ycbcrColor()). Null for another format.
  static ImageSnapshotRef fromPixelBuffer(const PixelBufferRef& buffer);

  size_t width() const { return pixels_->width(); }
  size_t height() const { return pixels_->height(); }
  // BGRA pixels.
  const PixelBufferRef& pixelBuffer() const { return pixels_; }

  // A PNG file of the picture (RGB, 8 bits a component) made by libavcodec's PNG
  // encoder; empty on failure.
  std::vector<uint8_t> pngData() const;
  // pngData() written to a file; false when it could not be made or written.
  [[nodiscard]] bool writePNG(const std::string& path) const;

 private:
  explicit ImageSnapshot(PixelBufferRef pixels) : pixels_(std::move(pixels)) {}
  PixelBufferRef pixels_;
};

}  // namespace zorva::platform
