#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/PixelBuffer.h>

namespace zorva::platform {

// Status codes of the format-description constructors (CoreMedia's values).
inline constexpr int32_t kFormatDescriptionNoError = 0;
inline constexpr int32_t kFormatDescriptionErrorInvalidParameter = -12710;

// Codec types of video descriptions.
inline constexpr uint32_t kVideoCodecTypeH264 = fourCC("avc1");

enum class MediaType { Video, Audio };

// Common base of the format descriptions a MediaSample carries. Immutable.
class ZORVA_EXPORT FormatDescription {
 public:
  virtual ~FormatDescription() = default;
  virtual MediaType mediaType() const = 0;
};

// What an H.264 sequence parameter set says of the picture.
struct H264SpsInfo {
  uint8_t profileIdc = 0;
  uint8_t constraintFlags = 0;  // the byte after profile_idc
  uint8_t levelIdc = 0;
  uint32_t spsId = 0;
  uint32_t chromaFormatIdc = 1;
  uint32_t bitDepthLuma = 8;
  uint32_t bitDepthChroma = 8;
  bool frameMbsOnly = true;
  int32_t width = 0;  // displayed size, after cropping
  int32_t height = 0;
};

// Parses an SPS NAL unit (header byte 0x67 first, emulation prevention bytes
// still in, no start code). Bytes may come from the network: every read is
// bounded and impossible values refuse the unit. nullopt when it cannot be parsed.
[[nodiscard]] ZORVA_EXPORT std::optional<H264SpsInfo> parseH264Sps(std::span<const uint8_t> nal);

// Description of a video stream: H.264 with its parameter sets, or raw frames of
// an image buffer.
class ZORVA_EXPORT VideoFormatDescription final : public FormatDescription {
 public:
  using ParameterSet = std::vector<uint8_t>;

  // H.264 from its parameter sets (NAL units without start codes). Fails (null,
  // status kFormatDescriptionErrorInvalidParameter) when either list is empty, a
  // set is empty, an SPS or PPS has the wrong NAL type, the first SPS cannot be
  // parsed, or nalUnitHeaderLength is not 1, 2 or 4.
  [[nodiscard]] static std::shared_ptr<const VideoFormatDescription> createFromH264ParameterSets(
      const std::vector<ParameterSet>& spsList, const std::vector<ParameterSet>& ppsList, int nalUnitHeaderLength = 4,
      int32_t* status = nullptr);

  // Parses an AVCDecoderConfigurationRecord (ISO/IEC 14496-15) with every length
  // checked; null on any truncation or inconsistency.
  [[nodiscard]] static std::shared_ptr<const VideoFormatDescription> fromAvcC(std::span<const uint8_t> bytes);

  // Describes the frames of an image buffer (codec type = its pixel format).
  static std::shared_ptr<const VideoFormatDescription> createForImageBuffer(const PixelBuffer& image,
                                                                            int32_t* status = nullptr);

  MediaType mediaType() const override { return MediaType::Video; }
  uint32_t codecType() const { return codecType_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

  // H.264 only (empty lists and 0 otherwise).
  const std::vector<ParameterSet>& spsList() const { return sps_; }
  const std::vector<ParameterSet>& ppsList() const { return pps_; }
  int nalUnitHeaderLength() const { return nalUnitHeaderLength_; }
  // Parameter sets indexed as CoreMedia does: the SPSs, then the PPSs.
  size_t parameterSetCount() const { return sps_.size() + pps_.size(); }
  // Empty span when the index is out of range.
  std::span<const uint8_t> parameterSetAtIndex(size_t index) const;

  // AVCDecoderConfigurationRecord of this description; empty for non-H.264.
  std::vector<uint8_t> avcC() const;

  // What the first SPS says (H.264 only).
  const std::optional<H264SpsInfo>& spsInfo() const { return spsInfo_; }

 private:
  struct Private {
    explicit Private() = default;
  };

 public:
  // Reached only through the constructors above, which validate.
  VideoFormatDescription(Private, uint32_t codecType, int32_t width, int32_t height, std::vector<ParameterSet> sps,
                         std::vector<ParameterSet> pps, int nalUnitHeaderLength, std::optional<H264SpsInfo> spsInfo);

 private:
  uint32_t codecType_;
  int32_t width_, height_;
  std::vector<ParameterSet> sps_, pps_;
  int nalUnitHeaderLength_;
  std::optional<H264SpsInfo> spsInfo_;
};

// Description of an audio stream: its basic description and, for AAC, the
// optional magic cookie (AudioSpecificConfig bytes).
class ZORVA_EXPORT AudioFormatDescription final : public FormatDescription {
 public:
  // Fails (null, status kFormatDescriptionErrorInvalidParameter) for a sample rate
  // that is not a positive finite number, a format id of 0 or 0 channels.
  static std::shared_ptr<const AudioFormatDescription> create(const AudioStreamBasicDescription& asbd,
                                                              std::vector<uint8_t> magicCookie = {},
                                                              int32_t* status = nullptr);

  MediaType mediaType() const override { return MediaType::Audio; }
  const AudioStreamBasicDescription& streamBasicDescription() const { return asbd_; }
  const std::vector<uint8_t>& magicCookie() const { return cookie_; }

 private:
  struct Private {
    explicit Private() = default;
  };

 public:
  // Reached only through create(), which validates.
  AudioFormatDescription(Private, const AudioStreamBasicDescription& asbd, std::vector<uint8_t> cookie)
      : asbd_(asbd), cookie_(std::move(cookie)) {}

 private:
  AudioStreamBasicDescription asbd_;
  std::vector<uint8_t> cookie_;
};

using FormatDescriptionRef = std::shared_ptr<const FormatDescription>;
using VideoFormatDescriptionRef = std::shared_ptr<const VideoFormatDescription>;
using AudioFormatDescriptionRef = std::shared_ptr<const AudioFormatDescription>;

}  // namespace zorva::platform
