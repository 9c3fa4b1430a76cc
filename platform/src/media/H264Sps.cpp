#include <zorva/platform/FormatDescription.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorva::platform {

namespace {

// Reads bits of an RBSP, most significant first. Every read past the end sets
// failed() and yields 0, so a parse checks once at a point where it matters.
class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  bool failed() const { return failed_; }

  uint32_t bit() {
    if (pos_ >= bytes_.size() * 8) {
      failed_ = true;
      return 0;
    }
    uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return b;
  }

  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }

  // Exp-Golomb unsigned; more than 31 leading zeros is not a valid code here.
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    uint64_t v = (uint64_t(1) << zeros) - 1 + bits(zeros);
    if (v > UINT32_MAX) {
      failed_ = true;
      return 0;
    }
    return static_cast<uint32_t>(v);
  }

  int64_t se() {
    uint32_t k = ue();
    int64_t magnitude = (int64_t(k) + 1) / 2;
    return (k & 1) ? magnitude : -magnitude;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Every field up to the cropping window fits in far fewer bytes than this (the
// longest layouts, full scaling lists or a 255-entry order-count cycle, need a
// few kilobytes), so a longer unit is read only this far.
constexpr size_t kMaxSpsPrefix = 8192;

// The payload after the NAL header byte with emulation prevention bytes removed.
std::vector<uint8_t> unescape(std::span<const uint8_t> nal) {
  size_t end = nal.size() < kMaxSpsPrefix ? nal.size() : kMaxSpsPrefix;
  std::vector<uint8_t> out;
  out.reserve(end);
  int zeros = 0;
  for (size_t i = 1; i < end; ++i) {
    uint8_t b = nal[i];
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = (b == 0) ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

bool hasChromaInfo(uint8_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

bool skipScalingList(BitReader& r, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int64_t delta = r.se();
      if (r.failed() || delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    last = (next == 0) ? last : next;
  }
  return true;
}

// Largest picture accepted, in macroblocks a side (32768 pixels).
constexpr uint32_t kMaxMbs = 2048;

}  // namespace

std::optional<H264SpsInfo> parseH264Sps(std::span<const uint8_t> nal) {
  if (nal.size() < 4) return std::nullopt;
  if ((nal[0] & 0x80) != 0 || (nal[0] & 0x1F) != 7) return std::nullopt;
  std::vector<uint8_t> rbsp = unescape(nal);
  BitReader r(rbsp);
  H264SpsInfo info;
  info.profileIdc = static_cast<uint8_t>(r.bits(8));
  info.constraintFlags = static_cast<uint8_t>(r.bits(8));
  info.levelIdc = static_cast<uint8_t>(r.bits(8));
  info.spsId = r.ue();
  if (r.failed() || info.spsId > 31) return std::nullopt;

  bool separateColourPlane = false;
  if (hasChromaInfo(info.profileIdc)) {
    info.chromaFormatIdc = r.ue();
    if (r.failed() || info.chromaFormatIdc > 3) return std::nullopt;
    if (info.chromaFormatIdc == 3) separateColourPlane = r.bit() != 0;
    uint32_t lumaMinus8 = r.ue();
    uint32_t chromaMinus8 = r.ue();
    if (r.failed() || lumaMinus8 > 6 || chromaMinus8 > 6) return std::nullopt;
    info.bitDepthLuma = lumaMinus8 + 8;
    info.bitDepthChroma = chromaMinus8 + 8;
    r.bit();        // qpprime_y_zero_transform_bypass_flag
    if (r.bit()) {  // seq_scaling_matrix_present_flag
      int lists = info.chromaFormatIdc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        if (r.bit() && !skipScalingList(r, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }

  uint32_t log2MaxFrameNumMinus4 = r.ue();
  uint32_t pocType = r.ue();
  if (r.failed() || log2MaxFrameNumMinus4 > 12 || pocType > 2) return std::nullopt;
  if (pocType == 0) {
    if (r.ue() > 12) return std::nullopt;  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    r.bit();  // delta_pic_order_always_zero_flag
    r.se();   // offset_for_non_ref_pic
    r.se();   // offset_for_top_to_bottom_field
    uint32_t cycle = r.ue();
    if (r.failed() || cycle > 255) return std::nullopt;
    for (uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
  }
  uint32_t maxRefFrames = r.ue();
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  uint32_t widthMbs = r.ue();
  uint32_t heightMapUnits = r.ue();
  if (r.failed() || maxRefFrames > 16 || widthMbs >= kMaxMbs || heightMapUnits >= kMaxMbs) {
    return std::nullopt;
  }
  widthMbs += 1;
  heightMapUnits += 1;
  info.frameMbsOnly = r.bit() != 0;
  if (!info.frameMbsOnly) r.bit();  // mb_adaptive_frame_field_flag
  r.bit();                          // direct_8x8_inference_flag
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (r.bit()) {
    cropLeft = r.ue();
    cropRight = r.ue();
    cropTop = r.ue();
    cropBottom = r.ue();
  }
  if (r.failed()) return std::nullopt;

  int64_t frameHeightFactor = info.frameMbsOnly ? 1 : 2;
  int64_t width = int64_t(widthMbs) * 16;
  int64_t height = int64_t(heightMapUnits) * 16 * frameHeightFactor;
  int64_t cropUnitX = 1, cropUnitY = frameHeightFactor;
  uint32_t chromaArrayType = separateColourPlane ? 0 : info.chromaFormatIdc;
  if (chromaArrayType != 0) {
    int64_t subWidthC = chromaArrayType == 3 ? 1 : 2;
    int64_t subHeightC = chromaArrayType == 1 ? 2 : 1;
    cropUnitX = subWidthC;
    cropUnitY = subHeightC * frameHeightFactor;
  }
  // Crop offsets are at most 2^32 each: the products stay far inside int64.
  width -= cropUnitX * (int64_t(cropLeft) + cropRight);
  height -= cropUnitY * (int64_t(cropTop) + cropBottom);
  if (width <= 0 || height <= 0) return std::nullopt;
  info.width = static_cast<int32_t>(width);
  info.height = static_cast<int32_t>(height);
  return info;
}

}  // namespace zorva::platform
