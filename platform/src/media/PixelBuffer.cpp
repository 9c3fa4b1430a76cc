#include <zorva/platform/PixelBuffer.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace zorva::platform {

namespace {

constexpr size_t kBytesPerPixel = 4;

bool knownFormat(uint32_t f) { return f == kPixelFormat32BGRA || f == kPixelFormat32ARGB || f == kPixelFormat32RGBA; }

bool sizeAccepted(size_t w, size_t h) {
  return w != 0 && h != 0 && w <= PixelBuffer::kMaxDimension && h <= PixelBuffer::kMaxDimension;
}

void freeAligned(uint8_t* p) { ::operator delete(p, std::align_val_t(PixelBuffer::kRowAlignment)); }

}  // namespace

PixelBuffer::PixelBuffer(uint8_t* data, size_t w, size_t h, size_t bpr, uint32_t format, Deleter deleter)
    : data_(data), width_(w), height_(h), bytesPerRow_(bpr), pixelFormat_(format), deleter_(std::move(deleter)) {
  planes_[0] = PixelBufferPlane{data, bpr};
}

PixelBuffer::~PixelBuffer() {
  if (deleter_) deleter_(data_);
}

namespace {

// Rows of width pixels aligned to kRowAlignment bytes. Dimensions are capped,
// so none of these products can overflow.
size_t alignedBytesPerRow(size_t width) {
  const size_t row = width * kBytesPerPixel;
  const size_t align = PixelBuffer::kRowAlignment;
  return (row + align - 1) / align * align;
}

// Memory for height rows of bpr bytes, the padding after each row zeroed (or
// every byte when zeroPixels). Null when it cannot be had.
uint8_t* allocateMemory(size_t width, size_t height, size_t bpr, bool zeroPixels) {
  const size_t row = width * kBytesPerPixel;
  const size_t bytes = bpr * height;
  auto* mem = static_cast<uint8_t*>(::operator new(bytes, std::align_val_t(PixelBuffer::kRowAlignment), std::nothrow));
  if (mem == nullptr) return nullptr;
  if (zeroPixels) {
    std::memset(mem, 0, bytes);
  } else if (bpr > row) {
    for (size_t y = 0; y < height; ++y) std::memset(mem + y * bpr + row, 0, bpr - row);
  }
  return mem;
}

PixelBufferRef allocateRows(size_t width, size_t height, uint32_t pixelFormat, bool zeroPixels) {
  if (!sizeAccepted(width, height) || !knownFormat(pixelFormat)) return nullptr;
  const size_t bpr = alignedBytesPerRow(width);
  uint8_t* mem = allocateMemory(width, height, bpr, zeroPixels);
  if (mem == nullptr) return nullptr;
  return PixelBuffer::wrap(mem, width, height, bpr, freeAligned, pixelFormat);
}

}  // namespace

PixelBufferRef PixelBuffer::allocate(size_t width, size_t height, uint32_t pixelFormat) {
  return allocateRows(width, height, pixelFormat, true);
}

PixelBufferRef PixelBuffer::allocateForOverwrite(size_t width, size_t height, uint32_t pixelFormat) {
  return allocateRows(width, height, pixelFormat, false);
}

PixelBufferRef PixelBuffer::wrap(uint8_t* data, size_t width, size_t height, size_t bytesPerRow, Deleter deleter,
                                 uint32_t pixelFormat) {
  bool ok = data != nullptr && sizeAccepted(width, height) && knownFormat(pixelFormat) &&
            bytesPerRow >= width * kBytesPerPixel &&
            // height x bytesPerRow must be addressable
            bytesPerRow <= SIZE_MAX / height;
  if (!ok) {
    if (deleter && data != nullptr) deleter(data);
    return nullptr;
  }
  // The constructor is private, so make_shared cannot reach it. The deleter is
  // moved only once the object's memory exists; if the control block cannot be
  // allocated, shared_ptr deletes the object, which runs the deleter.
  auto* pb = new (std::nothrow) PixelBuffer(data, width, height, bytesPerRow, pixelFormat, std::move(deleter));
  if (pb == nullptr) {
    // The allocation failed before the constructor ran: deleter was not moved from.
    if (deleter) deleter(data);  // NOLINT(bugprone-use-after-move)
    return nullptr;
  }
  return PixelBufferRef(pb);
}

PixelBufferRef PixelBuffer::wrapPlanar(uint32_t pixelFormat, size_t width, size_t height,
                                       std::span<const PixelBufferPlane> planes, YCbCrColor color, Deleter deleter) {
  uint8_t* const first = planes.empty() ? nullptr : planes[0].data;
  const size_t count = pixelFormat == kPixelFormatI420 ? 3 : pixelFormat == kPixelFormatNV12 ? 2 : 0;
  bool ok = count != 0 && planes.size() == count && sizeAccepted(width, height);
  for (size_t i = 0; ok && i < count; ++i) {
    // Plane 0 is Y; the chroma planes hold half the rows, each sample 1 byte
    // (I420) or 2 (NV12's Cb and Cr).
    const size_t rows = i == 0 ? height : (height + 1) / 2;
    const size_t rowBytes = i == 0 ? width : (width + 1) / 2 * (count == 2 ? 2 : 1);
    ok = planes[i].data != nullptr && planes[i].bytesPerRow >= rowBytes && planes[i].bytesPerRow <= SIZE_MAX / rows;
  }
  if (!ok) {
    if (deleter && first != nullptr) deleter(first);
    return nullptr;
  }
  auto* pb =
      new (std::nothrow) PixelBuffer(first, width, height, planes[0].bytesPerRow, pixelFormat, std::move(deleter));
  if (pb == nullptr) {
    if (deleter) deleter(first);  // NOLINT(bugprone-use-after-move): not moved from when new failed
    return nullptr;
  }
  pb->planeCount_ = count;
  for (size_t i = 0; i < count; ++i) pb->planes_[i] = planes[i];
  pb->color_ = color;
  return PixelBufferRef(pb);
}

size_t PixelBuffer::widthOfPlane(size_t plane) const {
  if (plane >= planeCount_) return 0;
  return plane == 0 ? width_ : (width_ + 1) / 2;
}

size_t PixelBuffer::heightOfPlane(size_t plane) const {
  if (plane >= planeCount_) return 0;
  return plane == 0 ? height_ : (height_ + 1) / 2;
}

// --- PixelBufferPool ----------------------------------------------------------------

PixelBufferPoolRef PixelBufferPool::make(size_t mostFree) {
  PixelBufferPoolRef pool(new PixelBufferPool(mostFree));
  pool->free_.reserve(mostFree);
  return pool;
}

PixelBufferPool::~PixelBufferPool() {
  for (uint8_t* mem : free_) freeAligned(mem);
}

PixelBufferRef PixelBufferPool::take(size_t width, size_t height, uint32_t pixelFormat) {
  if (!sizeAccepted(width, height) || !knownFormat(pixelFormat)) return nullptr;
  uint8_t* mem = nullptr;
  uint64_t shape = 0;
  size_t bpr = 0;
  std::vector<uint8_t*> dropped;
  {
    std::lock_guard guard(mutex_);
    if (width != width_ || height != height_ || pixelFormat != pixelFormat_) {
      width_ = width;
      height_ = height;
      pixelFormat_ = pixelFormat;
      bytesPerRow_ = alignedBytesPerRow(width);
      ++shape_;
      // The vector keeps its capacity: giving a buffer back never allocates.
      dropped.assign(free_.begin(), free_.end());
      free_.clear();
    }
    shape = shape_;
    bpr = bytesPerRow_;
    if (!free_.empty()) {
      mem = free_.back();
      free_.pop_back();
    }
  }
  for (uint8_t* old : dropped) freeAligned(old);
  if (mem == nullptr) {
    mem = allocateMemory(width, height, bpr, false);
    if (mem == nullptr) return nullptr;
    std::lock_guard guard(mutex_);
    ++allocations_;
  }
  std::weak_ptr<PixelBufferPool> weakPool = weak_from_this();
  return PixelBuffer::wrap(
      mem, width, height, bpr,
      [weakPool, shape](uint8_t* data) {
        if (auto pool = weakPool.lock()) {
          pool->giveBack(data, shape);
        } else {
          freeAligned(data);
        }
      },
      pixelFormat);
}

void PixelBufferPool::giveBack(uint8_t* data, uint64_t shape) {
  {
    std::lock_guard guard(mutex_);
    if (shape == shape_ && free_.size() < mostFree_) {
      free_.push_back(data);
      return;
    }
  }
  freeAligned(data);
}

uint64_t PixelBufferPool::allocations() const {
  std::lock_guard guard(mutex_);
  return allocations_;
}

size_t PixelBufferPool::freeCount() const {
  std::lock_guard guard(mutex_);
  return free_.size();
}

}  // namespace zorva::platform
