#pragma once

// Cameras: the registry of video capture devices and what each one can do.
//
//   CaptureDevice::useDevices("v4l2:");            // or "test:", "null:", "v4l2:/dev/video2"
//   auto camera = CaptureDevice::defaultDevice();  // the back camera, if any
//   if (camera && camera->lockForConfiguration()) {
//     camera->setFocusMode(kCaptureFocusModeContinuousAutoFocus);
//     camera->unlockForConfiguration();
//   }
//
// Device names: "v4l2:" every V4L2 capture node found under /dev, "v4l2:/dev/videoN"
// that node, "test:" two synthetic test-pattern cameras (back and front), "null:" no
// camera. Several names may be joined with commas. Among V4L2 cameras the first counts
// as the back camera and the second as the front one. Until useDevices() or
// setDevices() is called, the list is "v4l2:".
//
// Every setter of a device's configuration needs the device locked for configuration
// (lockForConfiguration); called without the lock, or with a value the device does
// not support, it changes nothing and returns false. All operations may be called from
// any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/platform/Export.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::platform {

namespace capture_detail {
class CameraBackend;
class DeviceObserver;
}  // namespace capture_detail

// Media type of cameras and of their connections.
inline constexpr char kMediaTypeVideo[] = "vide";

// Where a camera sits.
enum CaptureDevicePosition : int64_t {
  kCaptureDevicePositionUnspecified = 0,
  kCaptureDevicePositionBack = 1,
  kCaptureDevicePositionFront = 2,
};

enum CaptureTorchMode : int64_t {
  kCaptureTorchModeOff = 0,
  kCaptureTorchModeOn = 1,
  kCaptureTorchModeAuto = 2,
};

enum CaptureFocusMode : int64_t {
  kCaptureFocusModeLocked = 0,
  kCaptureFocusModeAutoFocus = 1,  // focus once, then lock
  kCaptureFocusModeContinuousAutoFocus = 2,
};

enum CaptureExposureMode : int64_t {
  kCaptureExposureModeLocked = 0,
  kCaptureExposureModeAutoExpose = 1,  // expose once, then lock
  kCaptureExposureModeContinuousAutoExposure = 2,
  kCaptureExposureModeCustom = 3,
};

// Error codes of capture (AVFoundation's values).
inline constexpr int32_t kCaptureErrorUnknown = -11800;
inline constexpr int32_t kCaptureErrorDeviceInUseByAnotherApplication = -11804;
inline constexpr int32_t kCaptureErrorDeviceNotConnected = -11814;
inline constexpr int32_t kCaptureErrorDeviceLockedForConfiguration = -11817;
inline constexpr int32_t kCaptureErrorSessionWasInterrupted = -11818;
inline constexpr int32_t kCaptureErrorNotAuthorized = -11852;
inline constexpr int32_t kCaptureErrorFormatUnsupported = -11873;

struct ZORVA_EXPORT CaptureError {
  int32_t code = 0;
  std::string description;
};

// A span of frame rates a format can run at. Durations are the inverse rates:
// minFrameDuration = 1 / maxFrameRate.
struct ZORVA_EXPORT FrameRateRange {
  double minFrameRate = 0;
  double maxFrameRate = 0;
  MediaTime minFrameDuration = MediaTime::invalid();
  MediaTime maxFrameDuration = MediaTime::invalid();

  // The range from minRate to maxRate frames a second (durations at timescale
  // 1000000000, or exact when the rate is a whole number).
  static FrameRateRange fromRates(double minRate, double maxRate);
  // The range between two frame durations (shortest first).
  static FrameRateRange fromDurations(const MediaTime& minDuration, const MediaTime& maxDuration);

  // minFrameDuration <= duration <= maxFrameDuration.
  bool containsDuration(const MediaTime& duration) const;
  bool operator==(const FrameRateRange& other) const = default;
};

// One way a camera can capture: the size, the camera's own pixel format and the
// frame rates at that size.
struct ZORVA_EXPORT CaptureDeviceFormat {
  uint32_t mediaSubType = 0;  // the camera's pixel format: 'YUYV', 'MJPG', 'BGRA'...
  int32_t width = 0;
  int32_t height = 0;
  std::vector<FrameRateRange> videoSupportedFrameRateRanges;
  double videoMaxZoomFactor = 1.0;

  // The shortest frame duration of every range (the fastest rate), invalid without ranges.
  MediaTime defaultFrameDuration() const;
  bool operator==(const CaptureDeviceFormat& other) const = default;
};

// A point of interest in the picture: (0, 0) top left, (1, 1) bottom right of the
// unrotated camera frame.
struct ZORVA_EXPORT CapturePoint {
  double x = 0.5;
  double y = 0.5;
  bool operator==(const CapturePoint& other) const = default;
};

class CaptureDevice;
using CaptureDeviceRef = std::shared_ptr<CaptureDevice>;

class ZORVA_EXPORT CaptureDevice : public std::enable_shared_from_this<CaptureDevice> {
 public:
  // --- the registry ----------------------------------------------------------

  // Every camera, in the order of the device names (devicesWithMediaType video).
  // The list is made on first use and then kept; devices keep their identity.
  static std::vector<CaptureDeviceRef> devices();
  // devices() for kMediaTypeVideo, an empty list for any other media type.
  static std::vector<CaptureDeviceRef> devicesWithMediaType(std::string_view mediaType);
  // The first back camera, else the first camera, else null.
  static CaptureDeviceRef defaultDevice();
  static CaptureDeviceRef defaultDeviceWithMediaType(std::string_view mediaType);
  static CaptureDeviceRef deviceWithUniqueID(std::string_view uniqueID);

  // Replaces the list by the cameras the names give (see the top of this file).
  // Returns false, changing nothing, when a name is not understood.
  static bool useDevices(std::string_view deviceNames);
  // Replaces the list by these devices (e.g. synthetic cameras made for a test).
  static void setDevices(std::vector<CaptureDeviceRef> devices);
  // The names the list was last made from ("v4l2:" until useDevices() is
  // called; the empty string after setDevices()).
  static std::string deviceNames();

  // --- identity --------------------------------------------------------------

  // The device name it was made from ("v4l2:/dev/video0", "test:back", ...).
  const std::string& uniqueID() const { return uniqueID_; }
  const std::string& localizedName() const { return localizedName_; }
  int64_t position() const { return position_; }
  bool hasMediaType(std::string_view mediaType) const { return mediaType == kMediaTypeVideo; }
  // Still there (false once a V4L2 camera has been unplugged).
  bool isConnected() const;

  // --- configuration lock ----------------------------------------------------

  // Locks may nest; each successful lock is paired with one unlock. Fails (with
  // the reason in error) when the camera cannot be configured now.
  [[nodiscard]] bool lockForConfiguration(CaptureError* error = nullptr);
  void unlockForConfiguration();
  bool isLockedForConfiguration() const;

  // --- formats and frame rates -------------------------------------------------

  std::vector<CaptureDeviceFormat> formats() const;
  CaptureDeviceFormat activeFormat() const;
  // The format must be one of formats(). Resets the frame durations to the
  // format's default.
  bool setActiveFormat(const CaptureDeviceFormat& format);
  // Fixed-size presets: a format of exactly that size exists; Low, Medium, High
  // and InputPriority: the camera has any format. Unknown presets: false.
  bool supportsAVCaptureSessionPreset(std::string_view preset) const;

  // The frame durations in force; invalid means the active format's default. A
  // valid duration must lie in one of the active format's ranges; an invalid one
  // restores the default.
  MediaTime activeVideoMinFrameDuration() const;
  MediaTime activeVideoMaxFrameDuration() const;
  bool setActiveVideoMinFrameDuration(const MediaTime& duration);
  bool setActiveVideoMaxFrameDuration(const MediaTime& duration);
  // The duration frames are captured at: the min duration when set, else the
  // active format's default.
  MediaTime effectiveFrameDuration() const;

  // --- torch -----------------------------------------------------------------

  bool hasTorch() const;
  bool isTorchModeSupported(int64_t mode) const;
  int64_t torchMode() const;
  bool setTorchMode(int64_t mode);

  // --- focus -----------------------------------------------------------------

  bool isFocusModeSupported(int64_t mode) const;
  int64_t focusMode() const;
  bool setFocusMode(int64_t mode);
  bool isFocusPointOfInterestSupported() const;
  CapturePoint focusPointOfInterest() const;
  // Coordinates are limited to 0..1; a point that is not finite is refused.
  bool setFocusPointOfInterest(const CapturePoint& point);
  bool isAdjustingFocus() const;

  // --- exposure --------------------------------------------------------------

  bool isExposureModeSupported(int64_t mode) const;
  int64_t exposureMode() const;
  bool setExposureMode(int64_t mode);
  bool isExposurePointOfInterestSupported() const;
  CapturePoint exposurePointOfInterest() const;
  bool setExposurePointOfInterest(const CapturePoint& point);
  bool isAdjustingExposure() const;

  // --- zoom ------------------------------------------------------------------

  // 1.0 is no zoom; the active format's videoMaxZoomFactor is the most.
  double videoZoomFactor() const;
  // Sets the factor (limited to 1..videoMaxZoomFactor). The cameras here apply it
  // at once; rate (powers of two a second, > 0) is accepted for the calling code's
  // sake. False without the lock or for a factor or rate that is not a positive number.
  bool rampToVideoZoomFactor(double factor, float rate);
  bool setVideoZoomFactor(double factor);

  ~CaptureDevice();
  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;

  // For the backends: a device over a camera backend.
  static CaptureDeviceRef makeWithBackend(std::shared_ptr<capture_detail::CameraBackend> backend);
  const std::shared_ptr<capture_detail::CameraBackend>& backend() const { return backend_; }
  // For the capture session: who to tell when the format or frame rate changes.
  void setObserver(std::weak_ptr<capture_detail::DeviceObserver> observer);
  // For the capture session: applies a format without telling the observer.
  void applyFormatForSession(size_t formatIndex);
  size_t activeFormatIndex() const;

 private:
  explicit CaptureDevice(std::shared_ptr<capture_detail::CameraBackend> backend);
  bool lockedForSetter() const ZORVA_REQUIRES(mutex_);
  void notifyConfigurationChanged();
  int findFormat(const CaptureDeviceFormat& format) const;

  const std::shared_ptr<capture_detail::CameraBackend> backend_;
  const std::string uniqueID_;
  const std::string localizedName_;
  const int64_t position_;

  mutable Mutex mutex_;
  int lockCount_ ZORVA_GUARDED_BY(mutex_) = 0;
  size_t activeFormat_ ZORVA_GUARDED_BY(mutex_) = 0;
  MediaTime minFrameDuration_ ZORVA_GUARDED_BY(mutex_) = MediaTime::invalid();
  MediaTime maxFrameDuration_ ZORVA_GUARDED_BY(mutex_) = MediaTime::invalid();
  int64_t torchMode_ ZORVA_GUARDED_BY(mutex_) = kCaptureTorchModeOff;
  int64_t focusMode_ ZORVA_GUARDED_BY(mutex_) = kCaptureFocusModeLocked;
  int64_t exposureMode_ ZORVA_GUARDED_BY(mutex_) = kCaptureExposureModeLocked;
  CapturePoint focusPoint_ ZORVA_GUARDED_BY(mutex_);
  CapturePoint exposurePoint_ ZORVA_GUARDED_BY(mutex_);
  double zoomFactor_ ZORVA_GUARDED_BY(mutex_) = 1.0;
  std::weak_ptr<capture_detail::DeviceObserver> observer_ ZORVA_GUARDED_BY(mutex_);
};

}  // namespace zorva::platform
