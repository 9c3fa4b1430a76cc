#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

class PixelBuffer;
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// A reference-counted image of 32-bit pixels, rows of bytesPerRow bytes.
// The memory is the buffer's own (allocate) or the caller's, handed over with a
// deleter (wrap). The buffer is immutable in shape; its pixels may be written by
// whoever holds it.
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

  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  uint32_t pixelFormat() const { return pixelFormat_; }
  uint8_t* baseAddress() const { return data_; }
  size_t dataSize() const { return height_ * bytesPerRow_; }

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
