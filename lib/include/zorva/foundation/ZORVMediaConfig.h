#pragma once

// What to capture, encode and show: the media part of every configuration the
// application hands to the SDK. Components never share a configuration; each keeps
// its own copy (copy() / copyTo()). No locks: use an object from one thread at a
// time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zorva/platform/Export.h>
#include <zorva/platform/Geometry.h>

namespace zorva::platform {
class KeyedArchiveEncoder;
class KeyedArchiveDecoder;
}  // namespace zorva::platform

namespace zorva {

// Versions written into keyed archives of the configurations.
inline constexpr int64_t ZORVLatestMediaConfigVersion = 3;
inline constexpr int64_t ZORVLatestZORVStreamConfigVersion = 1;
inline constexpr int64_t ZORVLatestSessionConfigVersion = 3;

// Frame size and bitrate presets; 5 means a custom size (no preset).
enum ZORVMediaConfigPreset : uint64_t {
  ZORVMediaConfigPresetLow = 0,     // 352x288 at 280000 bps
  ZORVMediaConfigPresetMedium = 1,  // 640x480 at 1500000 bps
  ZORVMediaConfigPreset720p = 2,    // 1280x720 at 3750000 bps
  ZORVMediaConfigPreset1080p = 3,   // 1920x1080 at 5000000 bps
  ZORVMediaConfigPreset4kUHD = 4,   // 3840x2160 at 8000000 bps
  ZORVMediaConfigPresetNone = 5,
};

enum ZORVVideoRenderingMethod : uint64_t {
  ZORVVideoRenderingMethodAuto = 1,
  ZORVVideoRenderingMethodMetal = 2,
  ZORVVideoRenderingMethodMetalSRGB = 3,
  ZORVVideoRenderingMethodOpenGL = 4,
};

// Orientation of the broadcast frame.
enum ZORVBroadcastOrientation : uint64_t {
  ZORVBroadcastOrientationSameAsDevice = 0,
  ZORVBroadcastOrientationAlwaysPortrait = 2,
  ZORVBroadcastOrientationAlwaysLandscape = 3,
};

// How a captured frame is fitted into the broadcast frame; any value other than 0
// fills.
enum ZORVBroadcastScaleMode : uint64_t {
  ZORVBroadcastScaleModeAspectFit = 0,
  ZORVBroadcastScaleModeAspectFill = 1,
};

// Capture-session presets (the capture layer's names for its fixed frame sizes).
inline constexpr char AVCaptureSessionPreset352x288[] = "AVCaptureSessionPreset352x288";
inline constexpr char AVCaptureSessionPreset640x480[] = "AVCaptureSessionPreset640x480";
inline constexpr char AVCaptureSessionPreset1280x720[] = "AVCaptureSessionPreset1280x720";
inline constexpr char AVCaptureSessionPreset1920x1080[] = "AVCaptureSessionPreset1920x1080";
inline constexpr char AVCaptureSessionPreset3840x2160[] = "AVCaptureSessionPreset3840x2160";

class ZORVA_EXPORT ZORVMediaConfig {
 public:
  // Every default, then the Medium preset (640x480 at 1500000 bps).
  ZORVMediaConfig();
  // Every default, then loadPreset(preset).
  explicit ZORVMediaConfig(uint64_t preset);
  virtual ~ZORVMediaConfig();

  // Copies go through copy()/copyTo(), which leave the version fields alone.
  ZORVMediaConfig(const ZORVMediaConfig&) = delete;
  ZORVMediaConfig& operator=(const ZORVMediaConfig&) = delete;

  // --- presets ---------------------------------------------------------------
  static std::vector<uint64_t> presets();  // 0, 1, 2, 3, 4
  // One new media configuration per preset, in preset order.
  static std::vector<std::shared_ptr<ZORVMediaConfig>> presetConfigs();
  // "Low", "Medium", "720p", "1080p", "4k UHD"; empty for any other value.
  static std::string presetLabel(uint64_t preset);
  // (width, height) of a preset; (0, 0) for any other value.
  static platform::Size CGSizeFromPreset(uint64_t preset);
  // The capture-session preset of a preset; empty for any other value.
  static std::string AVCaptureSessionPresetFromPreset(uint64_t preset);
  // Up to 352 the 352x288 preset, up to 640 640x480, up to 1280 1280x720, up to
  // 1920 1920x1080, above that 3840x2160.
  static std::string closestAVCaptureSessionPresetByWidth(uint64_t width);
  // "1.5mbps", "5mbps", "280kbps", ... for bits per second.
  static std::string bitrateLabel(uint64_t bitrate);

  // Sets width, height and video bitrate from a preset 0..4; ignores any other
  // value.
  void loadPreset(uint64_t preset);
  // The preset whose size equals the configured size exactly; 5 when none.
  uint64_t toPreset() const;
  // The preset closest by width (see closestAVCaptureSessionPresetByWidth).
  uint64_t toClosestPreset() const;
  // The capture-session preset of exactly the configured size; empty for others.
  std::string toAVCaptureSessionPreset() const;
  std::string toClosestAVCaptureSessionPreset() const;

  // --- derived ---------------------------------------------------------------
  platform::Size frameSize() const;
  std::string frameSizeLabel() const;  // "640x480"
  bool isPortrait() const;             // height > width
  bool isLandscape() const;

  // Equal video settings: enabled, size, frame rate, key frame interval,
  // orientation, scale mode, both rotation flags, bitrate, front-camera mirroring.
  // Audio and other settings take no part. A null configuration is never equal.
  bool equals(const ZORVMediaConfig& other) const;
  bool equals(const std::shared_ptr<const ZORVMediaConfig>& other) const;

  // --- copies ----------------------------------------------------------------
  // Copies every setting (not the version fields) into `target` through its
  // setters. Subclasses copy their own settings too when the target has them.
  virtual void copyTo(ZORVMediaConfig& target) const;
  // A new configuration of this object's class with the same settings and
  // version fields of 0.
  virtual std::shared_ptr<ZORVMediaConfig> copy() const;
  std::shared_ptr<ZORVMediaConfig> mutableCopy() const { return copy(); }

  // --- texts -----------------------------------------------------------------
  // "640x480 (Medium) @ 1.5mbps", or "1000x600 @ 1.5mbps" for a custom size.
  std::string description() const;
  virtual std::string debugDescription() const;

  // --- keyed archive ---------------------------------------------------------
  // Writes every archived setting with the class's version.
  virtual void encodeWithCoder(platform::KeyedArchiveEncoder& coder) const;
  // A configuration read from an archive, or nullptr (with an error line) when a
  // key holds a value of the wrong type or range. Keys missing from older
  // archives take their defaults.
  static std::shared_ptr<ZORVMediaConfig> makeWithCoder(const platform::KeyedArchiveDecoder& coder);

  // --- settings --------------------------------------------------------------
  bool videoEnabled() const { return videoEnabled_; }
  void setVideoEnabled(bool v) { videoEnabled_ = v; }
  bool audioEnabled() const { return audioEnabled_; }
  void setAudioEnabled(bool v) { audioEnabled_ = v; }
  uint64_t videoWidth() const { return videoWidth_; }
  void setVideoWidth(uint64_t v) { videoWidth_ = v; }
  uint64_t videoHeight() const { return videoHeight_; }
  void setVideoHeight(uint64_t v) { videoHeight_ = v; }
  uint64_t videoFrameRate() const { return videoFrameRate_; }
  void setVideoFrameRate(uint64_t v) { videoFrameRate_ = v; }
  uint64_t videoKeyFrameInterval() const { return videoKeyFrameInterval_; }
  void setVideoKeyFrameInterval(uint64_t v) { videoKeyFrameInterval_ = v; }
  uint64_t videoBitrate() const { return videoBitrate_; }
  void setVideoBitrate(uint64_t v) { videoBitrate_ = v; }

  // Bitrate factor while the network falls behind. A value above 0 is stored
  // capped at 1.0; 0, negative or not-a-number stores 0.75.
  float videoBitrateLowBandwidthScalingFactor() const { return videoBitrateLowBandwidthScalingFactor_; }
  void setVideoBitrateLowBandwidthScalingFactor(float v);
  // Frames in flight allowed = multiplier x frame rate; 0 stores 4.
  uint64_t videoFrameBufferSizeMultiplier() const { return videoFrameBufferSizeMultiplier_; }
  void setVideoFrameBufferSizeMultiplier(uint64_t v);
  // While the encoder is paused only every n-th frame is encoded; 0 stores 4.
  uint64_t videoFrameRateLowBandwidthSkipCount() const { return videoFrameRateLowBandwidthSkipCount_; }
  void setVideoFrameRateLowBandwidthSkipCount(uint64_t v);

  uint64_t videoRenderingMethod() const { return videoRenderingMethod_; }
  void setVideoRenderingMethod(uint64_t v) { videoRenderingMethod_ = v; }
  bool capturedVideoRotates() const { return capturedVideoRotates_; }
  void setCapturedVideoRotates(bool v) { capturedVideoRotates_ = v; }
  bool videoPreviewRotates() const { return videoPreviewRotates_; }
  void setVideoPreviewRotates(bool v) { videoPreviewRotates_ = v; }
  uint64_t broadcastVideoOrientation() const { return broadcastVideoOrientation_; }
  void setBroadcastVideoOrientation(uint64_t v) { broadcastVideoOrientation_ = v; }
  uint64_t broadcastScaleMode() const { return broadcastScaleMode_; }
  void setBroadcastScaleMode(uint64_t v) { broadcastScaleMode_ = v; }
  bool mirrorFrontCamera() const { return mirrorFrontCamera_; }
  void setMirrorFrontCamera(bool v) { mirrorFrontCamera_ = v; }
  bool allowHLSPlayback() const { return allowHLSPlayback_; }
  void setAllowHLSPlayback(bool v) { allowHLSPlayback_ = v; }
  // Address of the HTTP Live Streaming fallback; empty when there is none.
  const std::string& hlsURL() const { return hlsURL_; }
  void setHlsURL(std::string v) { hlsURL_ = std::move(v); }
  bool backgroundBroadcastEnabled() const { return backgroundBroadcastEnabled_; }
  void setBackgroundBroadcastEnabled(bool v) { backgroundBroadcastEnabled_ = v; }
  uint64_t audioChannels() const { return audioChannels_; }
  void setAudioChannels(uint64_t v) { audioChannels_ = v; }
  // 0 = the audio device's current rate, filled in when a broadcast starts.
  uint64_t audioSampleRate() const { return audioSampleRate_; }
  void setAudioSampleRate(uint64_t v) { audioSampleRate_ = v; }
  // 0 = filled in when a broadcast starts.
  uint64_t audioBitrate() const { return audioBitrate_; }
  void setAudioBitrate(uint64_t v) { audioBitrate_ = v; }

  // The version read from an archive (0 otherwise); never copied.
  int64_t ZORVMediaConfigVersion() const { return mediaConfigVersion_; }
  void setZORVMediaConfigVersion(int64_t v) { mediaConfigVersion_ = v; }

 protected:
  // Every field 0, NO or empty: the starting point of decoding an archive.
  struct Zeroed {};
  explicit ZORVMediaConfig(Zeroed);

  // Reads this class's keys into a zeroed object; false for a damaged archive.
  bool decodeMediaFields(const platform::KeyedArchiveDecoder& coder);

 private:
  void setDefaults();

  bool videoEnabled_ = false;
  bool audioEnabled_ = false;
  uint64_t videoWidth_ = 0;
  uint64_t videoHeight_ = 0;
  uint64_t videoFrameRate_ = 0;
  uint64_t videoKeyFrameInterval_ = 0;
  uint64_t videoBitrate_ = 0;
  float videoBitrateLowBandwidthScalingFactor_ = 0;
  uint64_t videoFrameBufferSizeMultiplier_ = 0;
  uint64_t videoFrameRateLowBandwidthSkipCount_ = 0;
  uint64_t videoRenderingMethod_ = 0;
  bool capturedVideoRotates_ = false;
  bool videoPreviewRotates_ = false;
  uint64_t broadcastVideoOrientation_ = 0;
  uint64_t broadcastScaleMode_ = 0;
  bool mirrorFrontCamera_ = false;
  bool allowHLSPlayback_ = false;
  std::string hlsURL_;
  bool backgroundBroadcastEnabled_ = false;
  uint64_t audioChannels_ = 0;
  uint64_t audioSampleRate_ = 0;
  uint64_t audioBitrate_ = 0;
  int64_t mediaConfigVersion_ = 0;
};

// A copy with the static type of the argument (copy() keeps the dynamic class);
// nullptr only for a subclass of Config that does not override copy().
template <typename Config>
std::shared_ptr<Config> copyConfig(const Config& config) {
  return std::dynamic_pointer_cast<Config>(config.copy());
}

}  // namespace zorva
