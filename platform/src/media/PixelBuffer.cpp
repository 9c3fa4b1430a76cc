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

PixelBufferRef PixelBuffer::allocate(size_t width, size_t height, uint32_t pixelFormat) {
  if (!sizeAccepted(width, height) || !knownFormat(pixelFormat)) return nullptr;
  // Dimensions are capped, so none of these products can overflow.
  size_t bpr = (width * kBytesPerPixel + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  size_t bytes = bpr * height;
  auto* mem = static_cast<uint8_t*>(::operator new(bytes, std::align_val_t(kRowAlignment), std::nothrow));
  if (mem == nullptr) return nullptr;
  std::memset(mem, 0, bytes);
  return wrap(mem, width, height, bpr, freeAligned, pixelFormat);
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
