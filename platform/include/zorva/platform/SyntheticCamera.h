#pragma once

// A synthetic camera (device name "test:"): a moving test pattern with the frame
// index drawn in it, paced by a timer at the device's frame rate, with settable
// capabilities and injectable failures and interruptions. Tests and headless hosts
// use it in place of a real camera.
//
//   auto camera = SyntheticCamera::make(SyntheticCameraOptions::back());
//   CaptureDevice::setDevices({camera->device()});
//   ...
//   camera->beginInterruption(kCaptureInterruptionReasonVideoDeviceNotAvailableInBackground);
//
// The pattern: eight vertical colour bars that move 4 pixels to the left each frame,
// and in the top-left corner a black box with the frame index as ten white decimal
// digits (5 x 7 cells each). readFrameIndex() reads the index back from an unscaled,
// unrotated frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/PixelBuffer.h>

namespace zorva::platform {

namespace capture_detail {
class SyntheticBackend;
}

struct ZORVA_EXPORT SyntheticCameraOptions {
  std::string uniqueID = "test:back";
  std::string localizedName = "Test Pattern Camera (back)";
  int64_t position = kCaptureDevicePositionBack;
  // 352x288, 640x480, 1280x720 and 1920x1080, each at 1 to 30 frames a second.
  std::vector<CaptureDeviceFormat> formats = defaultFormats();
  std::vector<int64_t> torchModes{kCaptureTorchModeOff, kCaptureTorchModeOn, kCaptureTorchModeAuto};
  std::vector<int64_t> focusModes{kCaptureFocusModeLocked, kCaptureFocusModeAutoFocus,
                                  kCaptureFocusModeContinuousAutoFocus};
  std::vector<int64_t> exposureModes{kCaptureExposureModeLocked, kCaptureExposureModeAutoExpose,
                                     kCaptureExposureModeContinuousAutoExposure};
  bool focusPointOfInterest = true;
  bool exposurePointOfInterest = true;
  // true: no timer; frames come only from emitFrames(). false: a timer makes at
  // most one frame a frame period, stamped like a sensor's at the start of its
  // period (so frames are always at least a period apart), skipping periods it
  // is too late for.
  bool manualPacing = false;

  static std::vector<CaptureDeviceFormat> defaultFormats(double videoMaxZoomFactor = 16.0);
  // A back camera with every control; a front camera without torch and focus.
  static SyntheticCameraOptions back();
  static SyntheticCameraOptions front();
};

class ZORVA_EXPORT SyntheticCamera {
 public:
  static std::shared_ptr<SyntheticCamera> make(SyntheticCameraOptions options);
  // The controls of a synthetic camera's device; null for any other device.
  static std::shared_ptr<SyntheticCamera> of(const CaptureDeviceRef& device);

  const CaptureDeviceRef& device() const { return device_; }

  // Failures to inject; nullopt clears one. inputFailure: CaptureDeviceInput::make
  // fails; lockFailure: lockForConfiguration fails; startFailure: the session
  // cannot start the camera (a runtime error).
  void setInputFailure(std::optional<CaptureError> error);
  void setLockFailure(std::optional<CaptureError> error);
  void setStartFailure(std::optional<CaptureError> error);
  // Every control change is refused by the camera.
  void setControlsFail(bool fail);
  void setAdjustingFocus(bool adjusting);
  void setAdjustingExposure(bool adjusting);

  // While interrupted the camera delivers nothing; the running session posts its
  // interruption notices. Does nothing when not streaming.
  void beginInterruption(int64_t reason);
  void endInterruption();
  // The camera stops for good while streaming (a runtime error for the session).
  void failStreaming(const CaptureError& error);

  bool isStreaming() const;
  // The frame duration the camera runs at (invalid when not streaming).
  MediaTime frameDuration() const;
  // The size and format being streamed (zeros when not streaming).
  CaptureDeviceFormat streamingFormat() const;
  // Makes n frames now, on the camera's thread, stamped with the monotonic clock;
  // returns how many were made (0 when not streaming or interrupted).
  size_t emitFrames(size_t n);
  // Frames made since the camera was created.
  uint64_t framesProduced() const;
  // The controls as the camera last applied them.
  int64_t appliedTorchMode() const;
  double appliedZoomFactor() const;

  // Draws the pattern of frame `index` into a BGRA buffer.
  static void drawTestPattern(PixelBuffer& buffer, uint64_t index);
  // The index drawn in an unscaled, unrotated frame; nullopt when it cannot be read.
  static std::optional<uint64_t> readFrameIndex(const PixelBuffer& buffer);

  explicit SyntheticCamera(std::shared_ptr<capture_detail::SyntheticBackend> backend, CaptureDeviceRef device);

 private:
  std::shared_ptr<capture_detail::SyntheticBackend> backend_;
  CaptureDeviceRef device_;
};

}  // namespace zorva::platform
