/*
 * Holds a broadcast media configuration and maps it to and from a fixed table of five size
 * presets. Each preset gives a width, height, video bitrate and capture-session preset string.
 * Preset numbers are row indices into kPresets. Construction applies setDefaults and then the
 * chosen preset. makeWithCoder starts from the zeroed constructor, fills fields from a keyed
 * archive, and refuses the whole object when any key is unreadable. The scaling-factor,
 * buffer-multiplier and skip-count setters clamp their input, and both copyTo and decoding go
 * through them.
 */
#include "zorva/foundation/ZORVMediaConfig.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include <zorva/platform/KeyedArchive.h>

#include "foundation/ZCTLogger.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {

using platform::ArchiveStatus;
using platform::KeyedArchiveDecoder;
using platform::KeyedArchiveEncoder;

// printf-style text through the logger's formatter (C-locale numbers).
__attribute__((format(printf, 1, 2))) std::string stringWithFormat(const char* format, ...) {
  // Returns an empty string when formatting fails.
  va_list args;
  va_start(args, format);
  std::optional<std::string> text = ZCTLogger::vformat(format, args);
  va_end(args);
  return text ? std::move(*text) : std::string();
}

// Matches the %lu conversions in the format strings of this file.
unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

const char* yesNo(bool v) { return v ? "YES" : "NO"; }
const char* onOff(bool v) { return v ? "On" : "Off"; }
// An empty string is printed as "(null)".
const char* orNull(const std::string& s) { return s.empty() ? "(null)" : s.c_str(); }

// One table row: display label, frame size in pixels, video bitrate in bits per second
// (bitrateLabel divides it by 1000 for kbps), and the capture-session preset string.
struct PresetInfo {
  const char* label;
  uint64_t width;
  uint64_t height;
  uint64_t bitrate;
  const char* captureSessionPreset;
};

// Row order defines the preset numbers.
constexpr PresetInfo kPresets[] = {
    {"Low", 352, 288, 280000, AVCaptureSessionPreset352x288},
    {"Medium", 640, 480, 1500000, AVCaptureSessionPreset640x480},
    {"720p", 1280, 720, 3750000, AVCaptureSessionPreset1280x720},
    {"1080p", 1920, 1080, 5000000, AVCaptureSessionPreset1920x1080},
    {"4k UHD", 3840, 2160, 8000000, AVCaptureSessionPreset3840x2160},
};
constexpr uint64_t kPresetCount = sizeof(kPresets) / sizeof(kPresets[0]);

// Any number not below kPresetCount gives null, which callers turn into an empty label, a zero
// size or an empty string.
const PresetInfo* presetInfo(uint64_t preset) { return preset < kPresetCount ? &kPresets[preset] : nullptr; }

// Picks the smallest preset at least as wide as `width`, ignoring height; for example, 800 gives
// 720p, and anything wider than 1920 gives 4K.
uint64_t closestPresetByWidth(uint64_t width) {
  if (width <= 352) return ZORVMediaConfigPresetLow;
  if (width <= 640) return ZORVMediaConfigPresetMedium;
  if (width <= 1280) return ZORVMediaConfigPreset720p;
  if (width <= 1920) return ZORVMediaConfigPreset1080p;
  return ZORVMediaConfigPreset4kUHD;
}

// `value` with at most one fraction digit, rounded half to even on its shortest
// decimal form (as a decimal number formatter does), C locale, no trailing ".0".
std::string oneFractionDigit(double value) {
  char buf[64];
  // Fixed format without a precision gives the shortest decimal that reads back as the same
  // double, so 1.25 becomes "1.25" and not a long binary expansion.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  // Values too long for the 64-byte buffer fall back to printf's own rounding.
  if (ec != std::errc()) return stringWithFormat("%.1f", value);
  std::string text(buf, end);
  size_t dot = text.find('.');
  // Whole numbers come out without a dot, so 2.0 gives "2".
  if (dot == std::string::npos) return text;
  std::string whole = text.substr(0, dot);
  std::string fraction = text.substr(dot + 1);
  int digit = fraction[0] - '0';
  if (fraction.size() > 1) {
    int next = fraction[1] - '0';
    bool restNonZero = fraction.find_first_not_of('0', 2) != std::string::npos;
    // Round half to even on the second digit: "1.25" keeps 2 and gives "1.2", "1.35" rounds 3 up
    // to "1.4", and "1.251" rounds up because later digits are non-zero.
    if (next > 5 || (next == 5 && (restNonZero || digit % 2 == 1))) ++digit;
  }
  // A round-up past 9 carries into the whole part; for example, 9.96 gives digit 10, the whole
  // part becomes "10", and the result is "10".
  if (digit == 10) {
    digit = 0;
    // Carry into the whole part (digits only: the value is positive here).
    int i = static_cast<int>(whole.size()) - 1;
    while (i >= 0 && whole[static_cast<size_t>(i)] == '9') whole[static_cast<size_t>(i--)] = '0';
    if (i < 0) {
      whole.insert(whole.begin(), '1');
    } else {
      ++whole[static_cast<size_t>(i)];
    }
  }
  // A zero fraction digit is dropped.
  if (digit == 0) return whole;
  return whole + "." + static_cast<char>('0' + digit);
}

// Reads of one key; a missing key leaves the preset value, anything unreadable
// marks the archive damaged.
class FieldReader {
 public:
  FieldReader(const KeyedArchiveDecoder& coder, const char* className) : coder_(coder), className_(className) {}

  void readBool(const char* key, bool& out) { check(key, coder_.decodeBool(key, out)); }
  void readUInt(const char* key, uint64_t& out) { check(key, coder_.decodeUInt64(key, out)); }
  void readInt(const char* key, int64_t& out) { check(key, coder_.decodeInt64(key, out)); }
  void readDouble(const char* key, double& out) { check(key, coder_.decodeDouble(key, out)); }
  bool ok() const { return ok_; }

 private:
  // Missing keys are accepted. Only the first other status logs and clears ok_; later refusals
  // stay silent.
  void check(const char* key, ArchiveStatus status) {
    if (status == ArchiveStatus::kOk || status == ArchiveStatus::kMissing || !ok_) return;
    ok_ = false;
    ZORV_LOG_ERROR("%s archive refused: \"%s\" is %s", className_, key, platform::archiveStatusName(status));
  }

  // Held by reference, so the reader must not outlive the decoder; it lives only inside
  // decodeMediaFields.
  const KeyedArchiveDecoder& coder_;
  const char* className_;
  bool ok_ = true;
};

}  // namespace

ZORVMediaConfig::ZORVMediaConfig() : ZORVMediaConfig(ZORVMediaConfigPresetMedium) {}

// setDefaults already loads Medium. An out-of-range preset leaves those Medium size and bitrate
// values in place, while a valid one overwrites them.
ZORVMediaConfig::ZORVMediaConfig(uint64_t preset) {
  setDefaults();
  loadPreset(preset);
}

// Skips setDefaults; makeWithCoder assigns the fields itself.
ZORVMediaConfig::ZORVMediaConfig(Zeroed) {}

ZORVMediaConfig::~ZORVMediaConfig() = default;

void ZORVMediaConfig::setDefaults() {
  videoEnabled_ = true;
  audioEnabled_ = true;
  videoFrameRate_ = 30;
  videoKeyFrameInterval_ = 30;
  videoBitrateLowBandwidthScalingFactor_ = 0.75f;
  videoFrameBufferSizeMultiplier_ = 4;
  videoFrameRateLowBandwidthSkipCount_ = 4;
  videoRenderingMethod_ = ZORVVideoRenderingMethodAuto;
  capturedVideoRotates_ = true;
  videoPreviewRotates_ = false;
  broadcastVideoOrientation_ = ZORVBroadcastOrientationSameAsDevice;
  broadcastScaleMode_ = ZORVBroadcastScaleModeAspectFit;
  mirrorFrontCamera_ = true;
  allowHLSPlayback_ = false;
  hlsURL_.clear();
  backgroundBroadcastEnabled_ = false;
  audioChannels_ = 2;
  audioSampleRate_ = 0;
  audioBitrate_ = 0;
  // The size and video bitrate come from the preset.
  loadPreset(ZORVMediaConfigPresetMedium);
}

// --- presets -------------------------------------------------------------------

std::vector<uint64_t> ZORVMediaConfig::presets() {
  std::vector<uint64_t> list;
  for (uint64_t p = 0; p < kPresetCount; ++p) list.push_back(p);
  return list;
}

std::vector<std::shared_ptr<ZORVMediaConfig>> ZORVMediaConfig::presetConfigs() {
  std::vector<std::shared_ptr<ZORVMediaConfig>> list;
  // Each entry is built through the preset constructor, so it carries all defaults plus that
  // preset's size and bitrate.
  for (uint64_t p = 0; p < kPresetCount; ++p) list.push_back(std::make_shared<ZORVMediaConfig>(p));
  return list;
}

std::string ZORVMediaConfig::presetLabel(uint64_t preset) {
  const PresetInfo* info = presetInfo(preset);
  return info != nullptr ? info->label : "";
}

platform::Size ZORVMediaConfig::CGSizeFromPreset(uint64_t preset) {
  const PresetInfo* info = presetInfo(preset);
  if (info == nullptr) return {};
  return {static_cast<double>(info->width), static_cast<double>(info->height)};
}

std::string ZORVMediaConfig::AVCaptureSessionPresetFromPreset(uint64_t preset) {
  const PresetInfo* info = presetInfo(preset);
  return info != nullptr ? info->captureSessionPreset : "";
}

std::string ZORVMediaConfig::closestAVCaptureSessionPresetByWidth(uint64_t width) {
  // The result of closestPresetByWidth indexes kPresets directly, without presetInfo's range
  // check.
  return kPresets[closestPresetByWidth(width)].captureSessionPreset;
}

std::string ZORVMediaConfig::bitrateLabel(uint64_t bitrate) {
  // Example: 3,750,000 gives k = 3750, which is at least 1000, so the result is
  // oneFractionDigit(3.75) + "mbps" = "3.8mbps" (7 is odd and rounds up). 280,000 gives "280kbps",
  // and 5,000,000 gives "5mbps".
  double k = static_cast<double>(bitrate) / 1000.0;
  if (k >= 1000) return oneFractionDigit(k / 1000) + "mbps";
  return stringWithFormat("%lukbps", static_cast<unsigned long>(std::lroundf(static_cast<float>(k))));
}

void ZORVMediaConfig::loadPreset(uint64_t preset) {
  const PresetInfo* info = presetInfo(preset);
  // An unknown preset leaves size and bitrate unchanged.
  if (info == nullptr) return;
  videoWidth_ = info->width;
  videoHeight_ = info->height;
  videoBitrate_ = info->bitrate;
}

// Needs an exact width and height match and ignores bitrate, so a portrait 480x640 matches no row
// and yields ZORVMediaConfigPresetNone.
uint64_t ZORVMediaConfig::toPreset() const {
  for (uint64_t p = 0; p < kPresetCount; ++p) {
    if (kPresets[p].width == videoWidth_ && kPresets[p].height == videoHeight_) return p;
  }
  return ZORVMediaConfigPresetNone;
}

uint64_t ZORVMediaConfig::toClosestPreset() const { return closestPresetByWidth(videoWidth_); }

std::string ZORVMediaConfig::toAVCaptureSessionPreset() const { return AVCaptureSessionPresetFromPreset(toPreset()); }

std::string ZORVMediaConfig::toClosestAVCaptureSessionPreset() const {
  return closestAVCaptureSessionPresetByWidth(videoWidth_);
}

// --- derived -------------------------------------------------------------------

platform::Size ZORVMediaConfig::frameSize() const {
  return {static_cast<double>(videoWidth_), static_cast<double>(videoHeight_)};
}

std::string ZORVMediaConfig::frameSizeLabel() const {
  return stringWithFormat("%lux%lu", ul(videoWidth_), ul(videoHeight_));
}

// A square frame counts as landscape.
bool ZORVMediaConfig::isPortrait() const { return videoHeight_ > videoWidth_; }
bool ZORVMediaConfig::isLandscape() const { return !isPortrait(); }

bool ZORVMediaConfig::equals(const ZORVMediaConfig& other) const {
  // Compares only these fields; the audio settings, low-bandwidth tuning, background broadcast,
  // rendering method and HLS fields do not affect equality.
  return videoEnabled_ == other.videoEnabled_ && videoWidth_ == other.videoWidth_ &&
         videoHeight_ == other.videoHeight_ && videoFrameRate_ == other.videoFrameRate_ &&
         videoKeyFrameInterval_ == other.videoKeyFrameInterval_ &&
         broadcastVideoOrientation_ == other.broadcastVideoOrientation_ &&
         broadcastScaleMode_ == other.broadcastScaleMode_ && capturedVideoRotates_ == other.capturedVideoRotates_ &&
         videoPreviewRotates_ == other.videoPreviewRotates_ && videoBitrate_ == other.videoBitrate_ &&
         mirrorFrontCamera_ == other.mirrorFrontCamera_;
}

bool ZORVMediaConfig::equals(const std::shared_ptr<const ZORVMediaConfig>& other) const {
  // A null pointer is never equal.
  return other != nullptr && equals(*other);
}

// --- clamping setters ----------------------------------------------------------

void ZORVMediaConfig::setVideoBitrateLowBandwidthScalingFactor(float v) {
  // NaN fails the comparison and takes the default too.
  videoBitrateLowBandwidthScalingFactor_ = v > 0 ? std::fmin(v, 1.0f) : 0.75f;
}

void ZORVMediaConfig::setVideoFrameBufferSizeMultiplier(uint64_t v) {
  // Zero falls back to the default of 4.
  videoFrameBufferSizeMultiplier_ = v != 0 ? v : 4;
}

void ZORVMediaConfig::setVideoFrameRateLowBandwidthSkipCount(uint64_t v) {
  // Zero falls back to the default of 4, as for the buffer multiplier.
  videoFrameRateLowBandwidthSkipCount_ = v != 0 ? v : 4;
}

// --- copies --------------------------------------------------------------------

void ZORVMediaConfig::copyTo(ZORVMediaConfig& target) const {
  ZORV_LOG_VERBOSE("copyTo");
  // Goes through the target's setters, so the target's clamping applies; mediaConfigVersion_ is
  // not copied.
  target.setVideoEnabled(videoEnabled_);
  target.setAudioEnabled(audioEnabled_);
  target.setVideoWidth(videoWidth_);
  target.setVideoHeight(videoHeight_);
  target.setVideoFrameRate(videoFrameRate_);
  target.setVideoKeyFrameInterval(videoKeyFrameInterval_);
  target.setVideoBitrate(videoBitrate_);
  target.setAudioChannels(audioChannels_);
  target.setAudioSampleRate(audioSampleRate_);
  target.setAudioBitrate(audioBitrate_);
  target.setBroadcastVideoOrientation(broadcastVideoOrientation_);
  target.setBroadcastScaleMode(broadcastScaleMode_);
  target.setCapturedVideoRotates(capturedVideoRotates_);
  target.setVideoPreviewRotates(videoPreviewRotates_);
  target.setVideoBitrateLowBandwidthScalingFactor(videoBitrateLowBandwidthScalingFactor_);
  target.setVideoFrameBufferSizeMultiplier(videoFrameBufferSizeMultiplier_);
  target.setVideoFrameRateLowBandwidthSkipCount(videoFrameRateLowBandwidthSkipCount_);
  target.setBackgroundBroadcastEnabled(backgroundBroadcastEnabled_);
  target.setMirrorFrontCamera(mirrorFrontCamera_);
  target.setVideoRenderingMethod(videoRenderingMethod_);
  target.setAllowHLSPlayback(allowHLSPlayback_);
  target.setHlsURL(hlsURL_);
}

std::shared_ptr<ZORVMediaConfig> ZORVMediaConfig::copy() const {
  // Starts from a Medium default config, which copyTo then overwrites.
  auto config = std::make_shared<ZORVMediaConfig>();
  copyTo(*config);
  return config;
}

// --- texts ---------------------------------------------------------------------

std::string ZORVMediaConfig::description() const {
  // Example: 1280x720 at 3,750,000 gives "1280x720 (720p) @ 3.8mbps", while a size matching no
  // preset omits the parenthesised label.
  uint64_t preset = toPreset();
  std::string bitrate = bitrateLabel(videoBitrate_);
  if (preset != ZORVMediaConfigPresetNone) {
    return stringWithFormat("%lux%lu (%s) @ %s", ul(videoWidth_), ul(videoHeight_), presetLabel(preset).c_str(),
                            bitrate.c_str());
  }
  return stringWithFormat("%lux%lu @ %s", ul(videoWidth_), ul(videoHeight_), bitrate.c_str());
}

std::string ZORVMediaConfig::debugDescription() const {
  std::string video = stringWithFormat(
      "Video Enabled = %s\nVideo Width = %lu\nVideo Height = %lu\nVideo Frame Rate = %lu\n"
      "Video Keyframe Interval = %lu\nVideo Bitrate = %lu\nFront Camera Mirroring = %s\n"
      "Use HLS Playback = %s\n HLS Fallback Url: %s",
      yesNo(videoEnabled_), ul(videoWidth_), ul(videoHeight_), ul(videoFrameRate_), ul(videoKeyFrameInterval_),
      ul(videoBitrate_), onOff(mirrorFrontCamera_), onOff(allowHLSPlayback_), orNull(hlsURL_));
  std::string audio =
      stringWithFormat("Audio Enabled = %s\nAudio Channels = %lu\nAudio Sample Rate = %lu\nAudio Bitrate = %lu",
                       yesNo(audioEnabled_), ul(audioChannels_), ul(audioSampleRate_), ul(audioBitrate_));
  // Any value other than the two "Always" orientations prints as "Same as Device"; likewise, any
  // scale mode other than aspect fit prints as "Aspect Fill".
  const char* orientation = broadcastVideoOrientation_ == ZORVBroadcastOrientationAlwaysLandscape  ? "Always Landscape"
                            : broadcastVideoOrientation_ == ZORVBroadcastOrientationAlwaysPortrait ? "Always Portrait"
                                                                                                   : "Same as Device";
  const char* scaleMode = broadcastScaleMode_ == ZORVBroadcastScaleModeAspectFit ? "Aspect Fit" : "Aspect Fill";
  std::string rotation =
      stringWithFormat("Rotate Video = %s\nRotate Preview = %s\nBroadcast Orientation = %s\nBroadcast Scale Mode = %s",
                       yesNo(capturedVideoRotates_), yesNo(videoPreviewRotates_), orientation, scaleMode);
  std::string lowBandwidth = stringWithFormat(
      "Low bandwidth scaling factor = %0.2f\nFrame buffer size multiplier = %lu\nEncoder Skip Frame Count = %lu",
      static_cast<double>(videoBitrateLowBandwidthScalingFactor_), ul(videoFrameBufferSizeMultiplier_),
      ul(videoFrameRateLowBandwidthSkipCount_));
  std::string background = stringWithFormat("Background Broadcast Enabled = %s", yesNo(backgroundBroadcastEnabled_));
  // A rendering method outside the four listed prints as an empty name.
  const char* method = "";
  switch (videoRenderingMethod_) {
    case ZORVVideoRenderingMethodAuto:
      method = "Auto";
      break;
    case ZORVVideoRenderingMethodMetal:
      method = "Metal";
      break;
    case ZORVVideoRenderingMethodMetalSRGB:
      method = "Metal sRGB";
      break;
    case ZORVVideoRenderingMethodOpenGL:
      method = "OpenGL";
      break;
    default:
      break;
  }
  std::string rendering = stringWithFormat("Video rendering method = %s", method);
  return stringWithFormat("ZORVMediaConfig:\n%s\n%s\n%s\n%s\n%s\n%s\n", video.c_str(), audio.c_str(), rotation.c_str(),
                          lowBandwidth.c_str(), background.c_str(), rendering.c_str());
}

// --- keyed archive -------------------------------------------------------------

void ZORVMediaConfig::encodeWithCoder(KeyedArchiveEncoder& coder) const {
  ZORV_LOG_VERBOSE("encodeWithCoder");
  // Writes the latest version constant, not the mediaConfigVersion_ read from an earlier archive;
  // the HLS fields are not archived.
  coder.encodeInt64("ZORVMediaConfigVersion", ZORVLatestMediaConfigVersion);
  coder.encodeBool("videoEnabled", videoEnabled_);
  coder.encodeBool("audioEnabled", audioEnabled_);
  coder.encodeUInt64("videoWidth", videoWidth_);
  coder.encodeUInt64("videoHeight", videoHeight_);
  coder.encodeUInt64("videoFrameRate", videoFrameRate_);
  coder.encodeUInt64("videoKeyFrameInterval", videoKeyFrameInterval_);
  coder.encodeUInt64("videoBitrate", videoBitrate_);
  coder.encodeUInt64("audioChannels", audioChannels_);
  coder.encodeUInt64("audioSampleRate", audioSampleRate_);
  coder.encodeUInt64("audioBitrate", audioBitrate_);
  coder.encodeUInt64("broadcastVideoOrientation", broadcastVideoOrientation_);
  coder.encodeUInt64("broadcastScaleMode", broadcastScaleMode_);
  coder.encodeBool("capturedVideoRotates", capturedVideoRotates_);
  coder.encodeBool("videoPreviewRotates", videoPreviewRotates_);
  // The float is widened because the archive stores a double.
  coder.encodeDouble("videoBitrateLowBandwidthScalingFactor",
                     static_cast<double>(videoBitrateLowBandwidthScalingFactor_));
  coder.encodeUInt64("videoFrameBufferSizeMultiplier", videoFrameBufferSizeMultiplier_);
  coder.encodeUInt64("videoFrameRateLowBandwidthSkipCount", videoFrameRateLowBandwidthSkipCount_);
  coder.encodeBool("backgroundBroadcastEnabled", backgroundBroadcastEnabled_);
  coder.encodeBool("mirrorFrontCamera", mirrorFrontCamera_);
  coder.encodeUInt64("videoRenderingMethod", videoRenderingMethod_);
}

bool ZORVMediaConfig::decodeMediaFields(const KeyedArchiveDecoder& coder) {
  FieldReader reader(coder, "ZORVMediaConfig");
  // Keys added in later versions: older archives lack them and get these.
  broadcastVideoOrientation_ = ZORVBroadcastOrientationSameAsDevice;
  broadcastScaleMode_ = ZORVBroadcastScaleModeAspectFit;
  backgroundBroadcastEnabled_ = false;
  mirrorFrontCamera_ = true;
  videoRenderingMethod_ = ZORVVideoRenderingMethodAuto;

  // Keys are read in the order they are encoded; a missing key leaves the current value, which is
  // either zeroed or one of the defaults just set.
  reader.readInt("ZORVMediaConfigVersion", mediaConfigVersion_);
  reader.readBool("videoEnabled", videoEnabled_);
  reader.readBool("audioEnabled", audioEnabled_);
  reader.readUInt("videoWidth", videoWidth_);
  reader.readUInt("videoHeight", videoHeight_);
  reader.readUInt("videoFrameRate", videoFrameRate_);
  reader.readUInt("videoKeyFrameInterval", videoKeyFrameInterval_);
  reader.readUInt("videoBitrate", videoBitrate_);
  reader.readUInt("audioChannels", audioChannels_);
  reader.readUInt("audioSampleRate", audioSampleRate_);
  reader.readUInt("audioBitrate", audioBitrate_);
  reader.readUInt("broadcastVideoOrientation", broadcastVideoOrientation_);
  reader.readUInt("broadcastScaleMode", broadcastScaleMode_);
  reader.readBool("capturedVideoRotates", capturedVideoRotates_);
  reader.readBool("videoPreviewRotates", videoPreviewRotates_);
  // These three start at 0 so that a missing key reaches the clamping setters as 0 and takes their
  // defaults (0.75, 4 and 4). A stored 1.5 becomes 1.0f, while -2 or NaN becomes 0.0f and then
  // 0.75.
  double factor = 0;
  reader.readDouble("videoBitrateLowBandwidthScalingFactor", factor);
  uint64_t multiplier = 0;
  reader.readUInt("videoFrameBufferSizeMultiplier", multiplier);
  uint64_t skipCount = 0;
  reader.readUInt("videoFrameRateLowBandwidthSkipCount", skipCount);
  reader.readBool("backgroundBroadcastEnabled", backgroundBroadcastEnabled_);
  reader.readBool("mirrorFrontCamera", mirrorFrontCamera_);
  reader.readUInt("videoRenderingMethod", videoRenderingMethod_);
  // Every key is still read after a refusal, but any refusal rejects the whole decode here, before
  // the clamped values are applied.
  if (!reader.ok()) return false;

  // Through the clamping setters; the double is brought into float range first.
  setVideoBitrateLowBandwidthScalingFactor(factor > 1.0 ? 1.0f : (factor > 0 ? static_cast<float>(factor) : 0.0f));
  setVideoFrameBufferSizeMultiplier(multiplier);
  setVideoFrameRateLowBandwidthSkipCount(skipCount);
  // The HLS fields are not in the archive, so decoding always resets them.
  allowHLSPlayback_ = false;
  hlsURL_.clear();
  return true;
}

std::shared_ptr<ZORVMediaConfig> ZORVMediaConfig::makeWithCoder(const KeyedArchiveDecoder& coder) {
  ZORV_LOG_VERBOSE("makeWithCoder");
  std::shared_ptr<ZORVMediaConfig> config(new ZORVMediaConfig(Zeroed{}));
  // On refusal the partly filled object is discarded and null is returned.
  if (!config->decodeMediaFields(coder)) return nullptr;
  return config;
}

}  // namespace zorva
