/*
 * Builds and validates video and audio format descriptions. H.264 descriptions are made from SPS
 * and PPS lists that are checked for count, size and NAL type, and the first SPS is parsed for
 * size and profile. avcC() writes such a description as an avcC record, and fromAvcC() reads one
 * back through a bounds-checked Cursor before passing the sets to the same factory, so both paths
 * share its checks. Image-buffer descriptions carry only a pixel format and size. Factories report
 * through an optional status pointer and return null on bad input.
 */
#include <zorva/platform/FormatDescription.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zorva::platform {

namespace {

// avcC stores up to 31 SPSs, 255 PPSs, each of at most 65535 bytes.
constexpr size_t kMaxSps = 31;
constexpr size_t kMaxPps = 255;
constexpr size_t kMaxParameterSetSize = 0xFFFF;

bool highProfile(uint8_t profile) {
  // Profiles whose avcC carries the chroma and bit-depth extension.
  return profile == 100 || profile == 110 || profile == 122 || profile == 144;
}

// Writes the invalid-parameter code when the caller passed a status pointer, and returns a null
// pointer of the needed type.
template <typename T>
std::shared_ptr<T> fail(int32_t* status) {
  if (status) *status = kFormatDescriptionErrorInvalidParameter;
  return nullptr;
}

// A list passes only with 1..maxCount entries, each non-empty and at most 65535 bytes so that its
// length fits avcC's 16-bit field. Each entry's first byte must have forbidden_zero_bit clear and
// nalType in its low five bits; the callers use 7 for SPS and 8 for PPS.
bool validSets(const std::vector<VideoFormatDescription::ParameterSet>& sets, size_t maxCount, uint8_t nalType) {
  if (sets.empty() || sets.size() > maxCount) return false;
  for (const auto& s : sets) {
    if (s.empty() || s.size() > kMaxParameterSetSize) return false;
    if ((s[0] & 0x80) != 0 || (s[0] & 0x1F) != nalType) return false;
  }
  return true;
}

// Checked cursor over avcC bytes.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  // pos_ never passes the end because every read checks first, so this subtraction cannot wrap.
  size_t remaining() const { return b_.size() - pos_; }
  bool u8(uint8_t* out) {
    if (remaining() < 1) return false;
    *out = b_[pos_++];
    return true;
  }
  bool u16(uint16_t* out) {
    if (remaining() < 2) return false;
    *out = static_cast<uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool bytes(size_t n, std::vector<uint8_t>* out) {
    if (remaining() < n) return false;
    out->assign(b_.begin() + static_cast<ptrdiff_t>(pos_), b_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Reads count length-prefixed sets. A zero length or a length past the end fails, and out may then
// hold the sets read so far.
bool readSets(Cursor& c, size_t count, std::vector<VideoFormatDescription::ParameterSet>* out) {
  for (size_t i = 0; i < count; ++i) {
    uint16_t len = 0;
    std::vector<uint8_t> set;
    if (!c.u16(&len) || len == 0 || !c.bytes(len, &set)) return false;
    out->push_back(std::move(set));
  }
  return true;
}

// Writes each set as a 16-bit big-endian length followed by its bytes. The 65535-byte cap of
// validSets keeps the length from being cut.
void putSets(std::vector<uint8_t>& out, const std::vector<VideoFormatDescription::ParameterSet>& sets) {
  for (const auto& s : sets) {
    out.push_back(static_cast<uint8_t>(s.size() >> 8));
    out.push_back(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
}

}  // namespace

VideoFormatDescription::VideoFormatDescription(Private, uint32_t codecType, int32_t width, int32_t height,
                                               std::vector<ParameterSet> sps, std::vector<ParameterSet> pps,
                                               int nalUnitHeaderLength, std::optional<H264SpsInfo> spsInfo)
    : codecType_(codecType),
      width_(width),
      height_(height),
      sps_(std::move(sps)),
      pps_(std::move(pps)),
      nalUnitHeaderLength_(nalUnitHeaderLength),
      spsInfo_(spsInfo) {}

VideoFormatDescriptionRef VideoFormatDescription::createFromH264ParameterSets(const std::vector<ParameterSet>& spsList,
                                                                              const std::vector<ParameterSet>& ppsList,
                                                                              int nalUnitHeaderLength,
                                                                              int32_t* status) {
  // Only 1, 2 or 4 are accepted. fromAvcC refuses 3 as well.
  if (nalUnitHeaderLength != 1 && nalUnitHeaderLength != 2 && nalUnitHeaderLength != 4) {
    return fail<const VideoFormatDescription>(status);
  }
  if (!validSets(spsList, kMaxSps, 7) || !validSets(ppsList, kMaxPps, 8)) {
    return fail<const VideoFormatDescription>(status);
  }
  // Width, height and profile come from the first SPS alone. Any further SPSs are stored unparsed.
  std::optional<H264SpsInfo> info = parseH264Sps(spsList.front());
  if (!info) return fail<const VideoFormatDescription>(status);
  // Success is written only after every check passes.
  if (status) *status = kFormatDescriptionNoError;
  return std::make_shared<const VideoFormatDescription>(Private(), kVideoCodecTypeH264, info->width, info->height,
                                                        spsList, ppsList, nalUnitHeaderLength, info);
}

// Records the pixel format as the codec type along with the image size, with no parameter sets and
// a header length of 0. It always succeeds.
VideoFormatDescriptionRef VideoFormatDescription::createForImageBuffer(const PixelBuffer& image, int32_t* status) {
  if (status) *status = kFormatDescriptionNoError;
  return std::make_shared<const VideoFormatDescription>(
      Private(), image.pixelFormat(), static_cast<int32_t>(image.width()), static_cast<int32_t>(image.height()),
      std::vector<ParameterSet>{}, std::vector<ParameterSet>{}, 0, std::nullopt);
}

// Indexes the SPSs first and then the PPSs as one sequence. With 1 SPS and 2 PPSs, index 0 is the
// SPS, 1 and 2 are the PPSs, and 3 gives an empty span. Spans point into this description's
// storage.
std::span<const uint8_t> VideoFormatDescription::parameterSetAtIndex(size_t index) const {
  if (index < sps_.size()) return sps_[index];
  index -= sps_.size();
  if (index < pps_.size()) return pps_[index];
  return {};
}

std::vector<uint8_t> VideoFormatDescription::avcC() const {
  if (codecType_ != kVideoCodecTypeH264 || sps_.empty() || pps_.empty()) return {};
  const ParameterSet& first = sps_.front();
  std::vector<uint8_t> out;
  out.push_back(1);                                // configurationVersion
  // These are SPS bytes 1 to 3, the ones after the NAL header byte.
  out.push_back(first.size() > 1 ? first[1] : 0);  // AVCProfileIndication
  out.push_back(first.size() > 2 ? first[2] : 0);  // profile_compatibility
  out.push_back(first.size() > 3 ? first[3] : 0);  // AVCLevelIndication
  // Six reserved bits plus the length minus one, so a length of 4 gives 0xFF.
  out.push_back(static_cast<uint8_t>(0xFC | (nalUnitHeaderLength_ - 1)));
  // Three reserved bits plus the count in the low five bits. validSets caps the count at 31, so it
  // never reaches the reserved bits.
  out.push_back(static_cast<uint8_t>(0xE0 | sps_.size()));
  putSets(out, sps_);
  out.push_back(static_cast<uint8_t>(pps_.size()));
  putSets(out, pps_);
  if (spsInfo_ && highProfile(spsInfo_->profileIdc)) {
    // Bit depths are stored minus 8, so a 10-bit luma gives 0xF8 | 2 = 0xFA.
    out.push_back(static_cast<uint8_t>(0xFC | (spsInfo_->chromaFormatIdc & 3)));
    out.push_back(static_cast<uint8_t>(0xF8 | ((spsInfo_->bitDepthLuma - 8) & 7)));
    out.push_back(static_cast<uint8_t>(0xF8 | ((spsInfo_->bitDepthChroma - 8) & 7)));
    out.push_back(0);  // numOfSequenceParameterSetExt
  }
  return out;
}

// Returns null on truncation, a version other than 1, a length field of 3, or sets that fail
// createFromH264ParameterSets.
VideoFormatDescriptionRef VideoFormatDescription::fromAvcC(std::span<const uint8_t> bytes) {
  Cursor c(bytes);
  uint8_t version = 0, profile = 0, compat = 0, level = 0, lengthByte = 0, spsByte = 0, ppsCount = 0;
  if (!c.u8(&version) || version != 1) return nullptr;
  if (!c.u8(&profile) || !c.u8(&compat) || !c.u8(&level)) return nullptr;
  if (!c.u8(&lengthByte) || !c.u8(&spsByte)) return nullptr;
  // The low two bits hold the length minus one, so 0xFF gives 4.
  int nalLength = (lengthByte & 3) + 1;
  if (nalLength == 3) return nullptr;
  std::vector<ParameterSet> sps, pps;
  // The low five bits are the SPS count. The upper bits are not checked.
  if (!readSets(c, spsByte & 0x1F, &sps)) return nullptr;
  if (!c.u8(&ppsCount) || !readSets(c, ppsCount, &pps)) return nullptr;
  // The High-profile extension is optional in practice (many writers leave it
  // out); when present its lengths must hold.
  if (highProfile(profile) && c.remaining() >= 4) {
    // These reads cannot fail after the remaining() >= 4 check. Chroma and bit depth are not kept
    // here, because the factory takes them from parsing the SPS.
    uint8_t chroma = 0, luma = 0, chromaDepth = 0, extCount = 0;
    c.u8(&chroma);
    c.u8(&luma);
    c.u8(&chromaDepth);
    c.u8(&extCount);
    std::vector<ParameterSet> ext;
    if (!readSets(c, extCount, &ext)) return nullptr;
  }
  // Sends the sets through the same validation as direct construction. Any failure there yields
  // null.
  return createFromH264ParameterSets(sps, pps, nalLength);
}

// Rejects a sample rate that is non-finite (NaN included) or not positive, a zero format ID or a
// zero channel count. The other fields and the cookie are stored as given.
std::shared_ptr<const AudioFormatDescription> AudioFormatDescription::create(const AudioStreamBasicDescription& asbd,
                                                                             std::vector<uint8_t> magicCookie,
                                                                             int32_t* status) {
  if (!std::isfinite(asbd.sampleRate) || asbd.sampleRate <= 0 || asbd.formatID == 0 || asbd.channelsPerFrame == 0) {
    return fail<const AudioFormatDescription>(status);
  }
  if (status) *status = kFormatDescriptionNoError;
  return std::make_shared<const AudioFormatDescription>(Private(), asbd, std::move(magicCookie));
}

}  // namespace zorva::platform
