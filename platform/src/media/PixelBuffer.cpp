#include <zorva/platform/PixelBuffer.h>

#include <cstdint>
#include <cstring>
#include <new>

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
    : data_(data), width_(w), height_(h), bytesPerRow_(bpr), pixelFormat_(format), deleter_(std::move(deleter)) {}

PixelBuffer::~PixelBuffer() {
  if (deleter_) deleter_(data_);
}

namespace {

PixelBufferRef allocateRows(size_t width, size_t height, uint32_t pixelFormat, bool zeroPixels) {
  if (!sizeAccepted(width, height) || !knownFormat(pixelFormat)) return nullptr;
  // Dimensions are capped, so none of these products can overflow.
  const size_t row = width * kBytesPerPixel;
  const size_t align = PixelBuffer::kRowAlignment;
  const size_t bpr = (row + align - 1) / align * align;
  const size_t bytes = bpr * height;
  auto* mem = static_cast<uint8_t*>(::operator new(bytes, std::align_val_t(align), std::nothrow));
  if (mem == nullptr) return nullptr;
  if (zeroPixels) {
    std::memset(mem, 0, bytes);
  } else if (bpr > row) {
    for (size_t y = 0; y < height; ++y) std::memset(mem + y * bpr + row, 0, bpr - row);
  }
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

}  // namespace zorva::platform
