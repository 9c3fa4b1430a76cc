// Decodes hostile bytes through the H.264 decompression session.
//
// Input: 2-byte big-endian length and an avcC record, then samples, each a
// 2-byte big-endian length and AVCC access-unit bytes.
#include <zorva/platform/DecompressionSession.h>

#include <cstddef>
#include <cstdint>
#include <span>

using namespace zorva::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto take = [&](std::span<const uint8_t>* out) {
    if (size < 2) return false;
    const size_t n = (size_t(data[0]) << 8) | data[1];
    if (n > size - 2) return false;
    *out = {data + 2, n};
    data += 2 + n;
    size -= 2 + n;
    return true;
  };
  std::span<const uint8_t> avcC;
  if (!take(&avcC)) return 0;
  auto format = VideoFormatDescription::fromAvcC(avcC);
  if (!format) return 0;
  auto session = DecompressionSession::create(
      format, [](int32_t status, uint32_t, const PixelBufferRef& image, MediaTime, MediaTime) {
        if (status == kVTNoErr && (!image || image->width() == 0)) __builtin_trap();
      });
  if (!session) return 0;
  std::span<const uint8_t> bytes;
  for (int i = 0; i < 8 && take(&bytes); ++i) {
    if (bytes.empty()) continue;
    session->decodeFrame(MediaSample::createCopy(bytes.data(), bytes.size()), 0);
  }
  session->waitForAsynchronousFrames();
  session->invalidate();
  return 0;
}
