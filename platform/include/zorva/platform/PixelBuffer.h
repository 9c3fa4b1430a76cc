#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <zorva/platform/Export.h>

namespace zorva::platform {

// Four-character code, most significant character first ('BGRA', 'avc1', ...).
constexpr uint32_t fourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

// Pixel formats of 4 bytes a pixel. Buffers are BGRA unless made otherwise.
inline constexpr uint32_t kPixelFormat32ARGB = 32;
inline constexpr uint32_t kPixelFormat32BGRA = fourCC("BGRA");
inline constexpr uint32_t kPixelFormat32RGBA = fourCC("RGBA");

// 4:2:0 YCbCr pictures of 8-bit samples, as video decoders make them: a Y plane
// of width x height samples and chroma at ((width + 1) / 2) x ((height + 1) / 2).
// I420 has three planes (Y, Cb, Cr); NV12 has two (Y, then Cb and Cr interleaved,
// Cb first). Their colours read with the buffer's ycbcrColor().
inline constexpr uint32_t kPixelFormatI420 = fourCC("I420");
inline constexpr uint32_t kPixelFormatNV12 = fourCC("NV12");

// How the Y, Cb and Cr of a planar picture give R, G and B: the matrix, and
// whether the samples use the full 0-255 range or the limited one (Y 16-235,
// Cb and Cr 16-240) that video streams use unless they say otherwise.
enum class YCbCrMatrix : uint8_t { kBT601, kBT709 };
struct YCbCrColor {
  YCbCrMatrix matrix = YCbCrMatrix::kBT601;
  bool fullRange = false;
  bool operator==(const YCbCrColor&) const = default;
};

// One plane of a picture: its first row and the distance between rows.
struct PixelBufferPlane {
  uint8_t* data = nullptr;
  size_t bytesPerRow = 0;
};

class PixelBuffer;
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// A reference-counted image of 32-bit pixels, rows of bytesPerRow bytes, or
// the planes of a 4:2:0 YCbCr picture (wrapPlanar). The memory is the buffer's
// own (allocate) or the caller's, handed over with a deleter (wrap,
// wrapPlanar). The buffer is immutable in shape; its pixels may be written by
// whoever holds it. Code that takes 4 bytes a pixel checks pixelFormat() first:
// a planar buffer's baseAddress() and bytesPerRow() are those of its Y plane.
class ZORVA_EXPORT PixelBuffer {
 public:
  using Deleter = std::function<void(uint8_t* data)>;

  // Largest width or height accepted.
  static constexpr size_t kMaxDimension = 32768;
  // Row alignment of allocate().
  static constexpr size_t kRowAlignment = 64;

  // A zero-filled buffer with rows aligned to kRowAlignment bytes.
  // Null when width or height is 0 or above kMaxDimension, or the format is unknown.
  static PixelBufferRef allocate(size_t width, size_t height, uint32_t pixelFormat = kPixelFormat32BGRA);
  // As allocate, but the pixels are left as the allocator gives them (only the
  // padding at the end of each row is zeroed): for a caller that writes every
  // pixel before anyone reads one (a decoder's or a conversion's output), and
  // drops the buffer when that fails. Saves a pass over the picture.
  static PixelBufferRef allocateForOverwrite(size_t width, size_t height, uint32_t pixelFormat = kPixelFormat32BGRA);

  // Wraps caller memory of at least height x bytesPerRow bytes. The buffer takes
  // ownership of `data` in every case: the deleter (when set) runs exactly once,
  // when the last reference goes, or before wrap returns null on refusal
  // (null data, a zero or too large size, bytesPerRow < width x 4, unknown format).
  static PixelBufferRef wrap(uint8_t* data, size_t width, size_t height, size_t bytesPerRow, Deleter deleter,
                             uint32_t pixelFormat = kPixelFormat32BGRA);

  // Wraps the planes of a kPixelFormatI420 (three planes) or kPixelFormatNV12
  // (two) picture held elsewhere, e.g. a decoder's output. The deleter (when
  // set) runs exactly once, with the first plane's address: when the last
  // reference goes, or before wrapPlanar returns null on refusal (another
  // format or number of planes, a null plane, a zero or too large size, or rows
  // shorter than their plane's width in bytes).
  static PixelBufferRef wrapPlanar(uint32_t pixelFormat, size_t width, size_t height,
                                   std::span<const PixelBufferPlane> planes, YCbCrColor color, Deleter deleter);

  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  uint32_t pixelFormat() const { return pixelFormat_; }
  uint8_t* baseAddress() const { return data_; }
  size_t dataSize() const { return height_ * bytesPerRow_; }

  // Planar (I420, NV12) or 32-bit pixels.
  bool isPlanar() const { return planeCount_ > 1; }
  // 1 for 32-bit pixels, whose plane 0 is the whole image.
  size_t planeCount() const { return planeCount_; }
  // Plane i's memory and row distance, and its size in samples (an NV12 chroma
  // sample is two bytes, Cb and Cr). Null and 0 past the last plane.
  uint8_t* baseAddressOfPlane(size_t plane) const { return plane < planeCount_ ? planes_[plane].data : nullptr; }
  size_t bytesPerRowOfPlane(size_t plane) const { return plane < planeCount_ ? planes_[plane].bytesPerRow : 0; }
  size_t widthOfPlane(size_t plane) const;
  size_t heightOfPlane(size_t plane) const;
  // The colours of a planar picture (BT.601, limited range for 32-bit pixels).
  YCbCrColor ycbcrColor() const { return color_; }

  // Kept for the shape of the calling code; the memory is always addressable.
  // Both return 0.
  int32_t lockBaseAddress(uint32_t flags = 0) const { return 0; }
  int32_t unlockBaseAddress(uint32_t flags = 0) const { return 0; }

 private:
  PixelBuffer(uint8_t* data, size_t w, size_t h, size_t bpr, uint32_t format, Deleter deleter);
  uint8_t* data_;
  size_t width_, height_, bytesPerRow_;
  uint32_t pixelFormat_;
  Deleter deleter_;
  size_t planeCount_ = 1;
  PixelBufferPlane planes_[3];
  YCbCrColor color_;
};

class PixelBufferPool;
using PixelBufferPoolRef = std::shared_ptr<PixelBufferPool>;

// Buffers of one shape, handed out again once their last reference goes: a
// stream of pictures of one size allocates (and faults in) a few buffers, not
// one a frame. Thread-safe; a buffer may outlive its pool (its memory is then
// freed when it goes). Buffers still held are never handed out again.
//
//   auto pool = PixelBufferPool::make();
//   PixelBufferRef picture = pool->take(width, height);  // every pixel to be written
class ZORVA_EXPORT PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  // Free buffers kept by default: the pictures between a decoder and the screen
  // come back at about the rate they go out.
  static constexpr size_t kDefaultMostFree = 4;

  static PixelBufferPoolRef make(size_t mostFree = kDefaultMostFree);
  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  // A buffer of this shape, its pixels as they were left (as allocateForOverwrite:
  // the caller writes every pixel): a free one when there is one, else a new
  // one. A shape other than the last one asked for drops the free buffers, and
  // buffers of the old shape are freed, not kept, when they come back. Null as
  // allocateForOverwrite.
  PixelBufferRef take(size_t width, size_t height, uint32_t pixelFormat = kPixelFormat32BGRA);

  // Buffers made new so far, and free ones kept now.
  uint64_t allocations() const;
  size_t freeCount() const;

 private:
  explicit PixelBufferPool(size_t mostFree) : mostFree_(mostFree) {}
  void giveBack(uint8_t* data, uint64_t shape);

  const size_t mostFree_;
  mutable std::mutex mutex_;
  size_t width_ = 0, height_ = 0, bytesPerRow_ = 0;
  uint32_t pixelFormat_ = 0;
  uint64_t shape_ = 0;  // counts the shapes asked for; a buffer of an older one is not kept
  uint64_t allocations_ = 0;
  std::vector<uint8_t*> free_;
};

}  // namespace zorva::platform
