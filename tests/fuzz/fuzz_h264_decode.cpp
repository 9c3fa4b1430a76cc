// Decodes hostile bytes through the H.264 decompression session.
//
// Input: 2-byte big-endian length and an avcC record, then samples, each a
// 2-byte big-endian length and AVCC access-unit bytes.
//
// Opening a decoder costs far more than decoding a few samples, so sessions are
// kept across inputs, one per avcC (a few at most). Each input starts from a
// session as new: the last input's pictures were dropped by reset(), and the
// description's own parameter sets are sent again in band, in place of any the
// last input sent under the same ids.
#include <zorva/platform/DecompressionSession.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <span>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

using namespace zorva::platform;

namespace {

// The decoder's complaints about hostile bytes would cost more than decoding them.
const bool kQuiet = (av_log_set_level(AV_LOG_QUIET), true);

constexpr size_t kSessionsKept = 4;

std::map<std::vector<uint8_t>, DecompressionSessionRef>& sessions() {
  static auto* kept = new std::map<std::vector<uint8_t>, DecompressionSessionRef>;
  return *kept;
}

// The description's parameter sets as one sample of NAL units, each behind a
// length field of the description's size (those too long for it left out).
MediaSampleRef parameterSetsSample(const VideoFormatDescription& format) {
  const int lengthSize = format.nalUnitHeaderLength();
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < format.parameterSetCount(); ++i) {
    const auto set = format.parameterSetAtIndex(i);
    if (set.empty() || (lengthSize < 4 && set.size() >> (8 * lengthSize) != 0)) continue;
    for (int b = lengthSize - 1; b >= 0; --b) bytes.push_back(uint8_t(set.size() >> (8 * b)));
    bytes.insert(bytes.end(), set.begin(), set.end());
  }
  return bytes.empty() ? nullptr : MediaSample::createCopy(bytes.data(), bytes.size());
}

}  // namespace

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

  auto& kept = sessions();
  const std::vector<uint8_t> key = format->avcC();
  DecompressionSessionRef& session = kept[key];
  if (session) {
    if (auto sets = parameterSetsSample(*format)) (void)session->decodeFrame(sets, 0);
  } else {
    for (auto it = kept.begin(); kept.size() > kSessionsKept && it != kept.end();) {
      it = it->first == key ? std::next(it) : kept.erase(it);
    }
    session = DecompressionSession::create(
        format, [](int32_t status, uint32_t, const PixelBufferRef& image, MediaTime, MediaTime) {
          if (status == kVTNoErr && (!image || image->width() == 0)) __builtin_trap();
        });
    if (!session) {
      kept.erase(key);
      return 0;
    }
  }
  std::span<const uint8_t> bytes;
  for (int i = 0; i < 8 && take(&bytes); ++i) {
    if (bytes.empty()) continue;
    (void)session->decodeFrame(MediaSample::createCopy(bytes.data(), bytes.size()), 0);
  }
  // Frames held back come out; the next input starts afresh.
  if (session->reset() != kVTNoErr) __builtin_trap();
  return 0;
}
