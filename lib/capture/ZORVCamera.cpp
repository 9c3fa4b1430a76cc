/*
 * Wraps one capture device as a camera whose torch, zoom, focus and exposure can be set and read
 * back. Each setter checks support and the device's busy state, locks the device for
 * configuration, applies the change, unlocks it, and only then records the requested value under
 * mutex_. The torch, zoom, focus and exposure getters therefore report the last setting that got
 * through rather than asking the device. Mode values 0 to 2 pass to the platform unchanged;
 * anything else is logged and replaced.
 */
#include "zorva/capture/ZORVCamera.h"

#include <algorithm>
#include <cmath>

#include "zorva/capture/CastrelCaptureManager.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {
bool isBackDevice(const platform::CaptureDeviceRef& d) {
  return d && d->position() == platform::kCaptureDevicePositionBack;
}
}  // namespace

std::shared_ptr<ZORVCamera> ZORVCamera::make(platform::CaptureDeviceRef device) {
  if (!device) return nullptr;
  // A null device yields no camera, so device_ is never null in the methods below.
  return std::shared_ptr<ZORVCamera>(new ZORVCamera(std::move(device)));
}

// The initializers read device_ and direction_, so those members must be declared before
// direction_ and cameraId_ respectively.
ZORVCamera::ZORVCamera(platform::CaptureDeviceRef device)
    : device_(std::move(device)),
      direction_(isBackDevice(device_) ? ZORVCameraDirectionBack : ZORVCameraDirectionFront),
      cameraId_(direction_) {}

uint64_t ZORVCamera::cameraId() const {
  platform::MutexLock lock(mutex_);
  return cameraId_;
}

void ZORVCamera::setCameraId(uint64_t id) {
  platform::MutexLock lock(mutex_);
  cameraId_ = id;
}

// These read the device's position live, while direction_ was fixed at construction.
bool ZORVCamera::isBack() const { return device_->position() == platform::kCaptureDevicePositionBack; }
bool ZORVCamera::isFront() const { return device_->position() == platform::kCaptureDevicePositionFront; }
bool ZORVCamera::hasTorch() const { return device_->hasTorch(); }

bool ZORVCamera::supportsWidth(uint64_t width) const {
  const std::string preset = ZORVMediaConfig::closestAVCaptureSessionPresetByWidth(width);
  // A width with no matching preset counts as unsupported.
  return !preset.empty() && device_->supportsAVCaptureSessionPreset(preset);
}

bool ZORVCamera::supportsFocusMode(uint64_t mode) const { return device_->isFocusModeSupported(zvFocus2avFocus(mode)); }

bool ZORVCamera::supportsExposureMode(uint64_t mode) const {
  return device_->isExposureModeSupported(zvExposure2avExposure(mode));
}

std::vector<std::shared_ptr<ZORVMediaConfig>> ZORVCamera::supportedPresetConfigs() const {
  std::vector<std::shared_ptr<ZORVMediaConfig>> configs;
  for (auto& config : ZORVMediaConfig::presetConfigs()) {
    const std::string preset = config->toAVCaptureSessionPreset();
    if (preset.empty() || !device_->supportsAVCaptureSessionPreset(preset)) continue;
    // Duplicates by equals are dropped, keeping the first in presetConfigs order.
    const bool seen = std::any_of(configs.begin(), configs.end(), [&](const auto& c) { return c->equals(*config); });
    if (!seen) configs.push_back(config);
  }
  return configs;
}

std::vector<platform::Size> ZORVCamera::frameSizes() const {
  return CastrelCaptureManager::supportedFrameSizesForDevice(device_);
}

int64_t ZORVCamera::zvFocus2avFocus(uint64_t mode) {
  // Values 0 to 2 map directly; any other value, e.g. 5, becomes locked.
  if (mode <= 2) return static_cast<int64_t>(mode);
  ZORV_LOG_ERROR("Invalid focus mode");
  return platform::kCaptureFocusModeLocked;
}

int64_t ZORVCamera::zvExposure2avExposure(uint64_t mode) {
  // Any value above 2 falls back to continuous auto exposure.
  if (mode <= 2) return static_cast<int64_t>(mode);
  ZORV_LOG_ERROR("Invalid exposure mode");
  return platform::kCaptureExposureModeContinuousAutoExposure;
}

void ZORVCamera::setTorchOn(bool on) {
  if (!device_->hasTorch()) return;
  // The device is reconfigured only when its state differs; when it already matches, the value is
  // just recorded.
  const bool isOn = device_->torchMode() == platform::kCaptureTorchModeOn;
  bool taken = true;
  if (isOn != on) {
    if (!device_->lockForConfiguration()) {
      ZORV_LOG_ERROR("Could not lock device for torch configuration");
      return;
    }
    taken = device_->setTorchMode(on ? platform::kCaptureTorchModeOn : platform::kCaptureTorchModeOff);
    device_->unlockForConfiguration();
  }
  // A mode the device rejected leaves torchOn_ unchanged.
  if (!taken) return;
  platform::MutexLock lock(mutex_);
  torchOn_ = on;
}

bool ZORVCamera::isTorchOn() const {
  platform::MutexLock lock(mutex_);
  return torchOn_;
}

void ZORVCamera::setZoom(float zoom) {
  if (device_->isAdjustingFocus()) {
    ZORV_LOG_ERROR("Device is busy adjusting focus");
    return;
  }
  // NaN or infinite zoom is ignored before the device is locked.
  if (!std::isfinite(zoom)) return;
  if (!device_->lockForConfiguration()) {
    ZORV_LOG_ERROR("Could not lock device for zoom configuration");
    return;
  }
  const double deviceMax = device_->activeFormat().videoMaxZoomFactor;
  const double max = deviceMax / 10;
  const double calc = max * double(zoom);
  // Zoom is a fraction of a tenth of the device maximum, clamped to at least 1: with a maximum of
  // 60, max is 6, so 0.5 gives 3, 2 gives 6 and 0.1 gives 1.
  const double factor = std::max(1.0, std::min({calc, max, deviceMax}));
  ZORV_LOG_VERBOSE("zoomPercent zoom:%.02f percent:%.02f factor:%.02f min:%.02f max:%.02f calc:%02f",
                   double(this->zoom()), double(zoom), factor, 1.0, max, calc);
  device_->rampToVideoZoomFactor(factor, 3.0f);
  device_->unlockForConfiguration();
  platform::MutexLock lock(mutex_);
  // Stores the requested fraction, not the resulting zoom factor.
  zoom_ = zoom;
}

float ZORVCamera::zoom() const {
  platform::MutexLock lock(mutex_);
  return zoom_;
}

void ZORVCamera::setFocusMode(uint64_t mode) {
  if (!supportsFocusMode(mode)) {
    ZORV_LOG_ERROR("Focus Mode not supported for active camera");
    return;
  }
  if (device_->isAdjustingFocus()) {
    ZORV_LOG_ERROR("Device is busy adjusting focus");
    return;
  }
  if (!device_->lockForConfiguration()) {
    ZORV_LOG_ERROR("Could not lock device for focus mode configuration");
    return;
  }
  device_->setFocusMode(zvFocus2avFocus(mode));
  device_->unlockForConfiguration();
  platform::MutexLock lock(mutex_);
  focusMode_ = mode;
}

void ZORVCamera::setFocusMode(uint64_t mode, platform::CapturePoint point) {
  if (!supportsFocusMode(mode) || !device_->isFocusPointOfInterestSupported()) {
    ZORV_LOG_ERROR("Focus Mode or Focus point not supported for active camera");
    return;
  }
  // Point-based focus accepts only modes 1 and 2; mode 0 is rejected even when supported.
  if (mode != 1 && mode != 2) {
    ZORV_LOG_ERROR("Invalid focus point mode");
    return;
  }
  if (device_->isAdjustingFocus()) {
    ZORV_LOG_ERROR("Device is busy adjusting focus");
    return;
  }
  if (!device_->lockForConfiguration()) {
    ZORV_LOG_ERROR("Could not lock device for focus point configuration");
    return;
  }
  // The point is set before the mode, so the mode change uses the new point.
  device_->setFocusPointOfInterest(point);
  device_->setFocusMode(zvFocus2avFocus(mode));
  device_->unlockForConfiguration();
  platform::MutexLock lock(mutex_);
  focusMode_ = mode;
}

uint64_t ZORVCamera::focusMode() const {
  platform::MutexLock lock(mutex_);
  return focusMode_;
}

void ZORVCamera::setExposureMode(uint64_t mode) {
  if (!supportsExposureMode(mode)) {
    ZORV_LOG_ERROR("Exposure Mode not supported for active camera");
    return;
  }
  if (device_->isAdjustingExposure()) {
    ZORV_LOG_ERROR("Device is busy adjusting exposure");
    return;
  }
  if (!device_->lockForConfiguration()) {
    ZORV_LOG_ERROR("Could not lock device for exposure mode configuration");
    return;
  }
  device_->setExposureMode(zvExposure2avExposure(mode));
  device_->unlockForConfiguration();
  platform::MutexLock lock(mutex_);
  exposureMode_ = mode;
}

void ZORVCamera::setExposureMode(uint64_t mode, platform::CapturePoint point) {
  if (!supportsExposureMode(mode) || !device_->isExposurePointOfInterestSupported()) {
    ZORV_LOG_ERROR("Exposure Mode or Exposure Point not supported for active camera");
    return;
  }
  // Point-based exposure likewise accepts only modes 1 and 2.
  if (mode != 1 && mode != 2) {
    ZORV_LOG_ERROR("Invalid exposure point mode");
    return;
  }
  if (device_->isAdjustingExposure()) {
    ZORV_LOG_ERROR("Device is busy adjusting exposure");
    return;
  }
  if (!device_->lockForConfiguration()) {
    ZORV_LOG_ERROR("Could not lock device for exposure point configuration");
    return;
  }
  // As for focus, the point is set before the mode.
  device_->setExposurePointOfInterest(point);
  device_->setExposureMode(zvExposure2avExposure(mode));
  device_->unlockForConfiguration();
  platform::MutexLock lock(mutex_);
  exposureMode_ = mode;
}

uint64_t ZORVCamera::exposureMode() const {
  platform::MutexLock lock(mutex_);
  return exposureMode_;
}

}  // namespace zorva
