#pragma once

// One physical camera for applications: its direction, torch, zoom, focus and
// exposure, and the sizes it can capture. Controls change the camera only when
// it takes them; the object records what was set through it.

#include <cstdint>
#include <memory>
#include <vector>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/Geometry.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "zorva/foundation/ZORVMediaConfig.h"

namespace zorva {

enum ZORVCameraDirection : uint64_t {
  ZORVCameraDirectionBack = 0,
  ZORVCameraDirectionFront = 1,
};

class ZORVA_EXPORT ZORVCamera {
 public:
  // initWithCaptureDevice: direction and id 0 for a back camera, 1 for any other.
  static std::shared_ptr<ZORVCamera> make(platform::CaptureDeviceRef device);

  const platform::CaptureDeviceRef& iOSCaptureDevice() const { return device_; }
  uint64_t direction() const { return direction_; }
  uint64_t cameraId() const;
  void setCameraId(uint64_t id);

  bool isBack() const;
  bool isFront() const;
  bool hasTorch() const;
  // The camera supports the capture preset closest to the width.
  bool supportsWidth(uint64_t width) const;
  bool supportsFocusMode(uint64_t mode) const;
  bool supportsExposureMode(uint64_t mode) const;
  // The preset configurations whose frame size the camera supports, each once.
  std::vector<std::shared_ptr<ZORVMediaConfig>> supportedPresetConfigs() const;
  std::vector<platform::Size> frameSizes() const;

  // Turns the torch on or off; recorded when the camera took it (or already was so).
  void setTorchOn(bool on);
  bool isTorchOn() const;
  // A fraction of a tenth of the camera's zoom range: factor = z x max / 10,
  // limited to 1 .. the camera's maximum.
  void setZoom(float zoom);
  float zoom() const;
  // Modes: 0 locked, 1 once, 2 continuous. Unknown focus modes become 0 and
  // unknown exposure modes 2 (with an error line); the value asked for is recorded.
  void setFocusMode(uint64_t mode);
  void setFocusMode(uint64_t mode, platform::CapturePoint focusPoint);
  uint64_t focusMode() const;
  void setExposureMode(uint64_t mode);
  void setExposureMode(uint64_t mode, platform::CapturePoint exposurePoint);
  uint64_t exposureMode() const;

  static int64_t zvFocus2avFocus(uint64_t mode);
  static int64_t zvExposure2avExposure(uint64_t mode);

 private:
  explicit ZORVCamera(platform::CaptureDeviceRef device);
  const platform::CaptureDeviceRef device_;
  const uint64_t direction_;

  mutable platform::Mutex mutex_;
  uint64_t cameraId_ ZORVA_GUARDED_BY(mutex_);
  bool torchOn_ ZORVA_GUARDED_BY(mutex_) = false;
  float zoom_ ZORVA_GUARDED_BY(mutex_) = 0;
  uint64_t focusMode_ ZORVA_GUARDED_BY(mutex_) = 0;
  uint64_t exposureMode_ ZORVA_GUARDED_BY(mutex_) = 0;
};

}  // namespace zorva
