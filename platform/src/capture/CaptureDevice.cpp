/*
 * Wraps a camera backend as a configurable capture device and keeps a process-wide list of such
 * devices. Each device copies its identity from the backend once, then keeps its own settings
 * (active format, frame durations, torch, focus, exposure, points of interest, zoom) under
 * `mutex_`. Every setter checks the backend's capabilities first and then that
 * `lockForConfiguration` is held. Mode, point and zoom setters pass the value to the backend
 * before storing it. Changes to the format or the minimum frame duration are reported to a weakly
 * held observer after the lock is released. The registry is filled lazily with every V4L2 camera
 * unless `useDevices` or `setDevices` has installed a list, and can be saved and restored whole.
 */
#include <zorva/platform/CaptureDevice.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <zorva/platform/CaptureSession.h>
#include <zorva/platform/SyntheticCamera.h>

#include "capture/camera_backend.h"
#include "capture/camera_registry.h"
#include "capture/v4l2_camera.h"
#include "device/device_list.h"

namespace zorva::platform {

using capture_detail::CameraBackend;

// --- frame-rate ranges and formats ---------------------------------------------

namespace {

// Zero, negative, NaN and infinite rates give an invalid time; `!(rate > 0)` also catches NaN,
// because any comparison with NaN is false. A whole rate up to a million becomes an exact
// fraction, so 30 gives 1/30. A fractional rate such as 29.97 goes through seconds at a nanosecond
// timescale, about 33,366,700/1,000,000,000.
MediaTime durationForRate(double rate) {
  if (!(rate > 0) || !std::isfinite(rate)) return MediaTime::invalid();
  const double whole = std::round(rate);
  if (whole == rate && whole <= 1'000'000) return MediaTime::make(1, static_cast<int32_t>(whole));
  return MediaTime::fromSeconds(1.0 / rate, 1'000'000'000);
}

bool contains(const std::vector<int64_t>& modes, int64_t mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

// Points are normalized to 0...1 on each axis, so (1.4, -0.2) becomes (1, 0). Callers reject
// non-finite coordinates before this runs.
CapturePoint clampPoint(const CapturePoint& p) { return {std::clamp(p.x, 0.0, 1.0), std::clamp(p.y, 0.0, 1.0)}; }

}  // namespace

// The lowest rate has the longest frame duration, so `maxFrameDuration` comes from `minRate`. For
// example, (60, 15) is swapped to 15...60, which gives a minimum duration of 1/60 and a maximum of
// 1/15.
FrameRateRange FrameRateRange::fromRates(double minRate, double maxRate) {
  if (minRate > maxRate) std::swap(minRate, maxRate);
  return FrameRateRange{minRate, maxRate, durationForRate(maxRate), durationForRate(minRate)};
}

// Argument order does not matter. Each rate is timescale over value, so a duration of 1/30 gives a
// rate of 30.
FrameRateRange FrameRateRange::fromDurations(const MediaTime& a, const MediaTime& b) {
  const MediaTime shortest = a < b ? a : b;
  const MediaTime longest = a < b ? b : a;
  auto rateOf = [](const MediaTime& d) { return double(d.timescale) / double(d.value); };
  return FrameRateRange{rateOf(longest), rateOf(shortest), shortest, longest};
}

// Both bounds are inclusive. A non-numeric duration or bound never fits, so the setters test
// validity separately to tell "clear" apart from "reject".
bool FrameRateRange::containsDuration(const MediaTime& duration) const {
  if (!duration.isNumeric() || !minFrameDuration.isNumeric() || !maxFrameDuration.isNumeric()) return false;
  return MediaTime::compare(minFrameDuration, duration) <= 0 && MediaTime::compare(duration, maxFrameDuration) <= 0;
}

// The shortest minimum duration across the ranges, which is the highest top rate. Ranges without a
// numeric minimum are skipped, and the result is invalid when none is numeric.
MediaTime CaptureDeviceFormat::defaultFrameDuration() const {
  MediaTime best = MediaTime::invalid();
  for (const auto& range : videoSupportedFrameRateRanges) {
    if (!range.minFrameDuration.isNumeric()) continue;
    if (!best.isValid() || range.minFrameDuration < best) best = range.minFrameDuration;
  }
  return best;
}

// --- the device ------------------------------------------------------------------

CaptureDevice::CaptureDevice(std::shared_ptr<CameraBackend> backend)
    : backend_(std::move(backend)),
      uniqueID_(backend_->uniqueID()),
      localizedName_(backend_->localizedName()),
      position_(backend_->position()) {
  // Identity fields were already copied from the backend by the initializer list. Only the mutable
  // settings are initialized here, under the lock.
  const auto& caps = backend_->capabilities();
  MutexLock lock(mutex_);
  torchMode_ = caps.initialTorchMode;
  focusMode_ = caps.initialFocusMode;
  exposureMode_ = caps.initialExposureMode;
  // The largest format (the highest rate among equals) is active at first.
  size_t best = 0;
  // The area is computed in 64 bits so that width times height cannot overflow. With 1920x1080 at
  // 30 and 1920x1080 at 60 fps, the 60 fps format wins. With no formats, index 0 stays active and
  // `activeFormat()` returns an empty format.
  for (size_t i = 1; i < caps.formats.size(); ++i) {
    const auto& f = caps.formats[i];
    const auto& b = caps.formats[best];
    const int64_t area = int64_t(f.width) * f.height, bestArea = int64_t(b.width) * b.height;
    if (area > bestArea || (area == bestArea && f.defaultFrameDuration() < b.defaultFrameDuration())) best = i;
  }
  activeFormat_ = best;
}

CaptureDevice::~CaptureDevice() = default;

// The constructor dereferences the backend at once, so a null backend must be refused here.
CaptureDeviceRef CaptureDevice::makeWithBackend(std::shared_ptr<CameraBackend> backend) {
  if (!backend) return nullptr;
  return CaptureDeviceRef(new CaptureDevice(std::move(backend)));
}

bool CaptureDevice::isConnected() const { return backend_->isConnected(); }

// The backend lock is taken first, and the count rises only if it succeeds. Nested locks are
// counted, each unlock removes one, and unlocks at zero are ignored.
bool CaptureDevice::lockForConfiguration(CaptureError* error) {
  if (!backend_->lockForConfiguration(error)) return false;
  MutexLock lock(mutex_);
  ++lockCount_;
  return true;
}

void CaptureDevice::unlockForConfiguration() {
  MutexLock lock(mutex_);
  if (lockCount_ > 0) --lockCount_;
}

bool CaptureDevice::isLockedForConfiguration() const {
  MutexLock lock(mutex_);
  return lockCount_ > 0;
}

// Reads the count without locking; every caller in this file already holds `mutex_`.
bool CaptureDevice::lockedForSetter() const { return lockCount_ > 0; }

void CaptureDevice::setObserver(std::weak_ptr<capture_detail::DeviceObserver> observer) {
  MutexLock lock(mutex_);
  observer_ = std::move(observer);
}

// The observer is taken as a strong reference under the lock and called after the lock is
// released. The session's callback reads this device's state, which takes `mutex_` again.
void CaptureDevice::notifyConfigurationChanged() {
  std::shared_ptr<capture_detail::DeviceObserver> observer;
  {
    MutexLock lock(mutex_);
    observer = observer_.lock();
  }
  if (observer) observer->deviceConfigurationDidChange();
}

// Formats.

std::vector<CaptureDeviceFormat> CaptureDevice::formats() const { return backend_->capabilities().formats; }

// `formats()` is fetched before locking. An index past the end, as on a device with no formats,
// yields a default-constructed format.
CaptureDeviceFormat CaptureDevice::activeFormat() const {
  const auto all = formats();
  MutexLock lock(mutex_);
  return activeFormat_ < all.size() ? all[activeFormat_] : CaptureDeviceFormat{};
}

size_t CaptureDevice::activeFormatIndex() const {
  MutexLock lock(mutex_);
  return activeFormat_;
}

// Linear search by equality that returns the first matching index, or -1 when the format is
// absent.
int CaptureDevice::findFormat(const CaptureDeviceFormat& format) const {
  const auto all = formats();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == format) return static_cast<int>(i);
  }
  return -1;
}

// The old frame durations may not fit the new format's ranges, so they are cleared.
// `effectiveFrameDuration` then falls back to the new format's default.
bool CaptureDevice::setActiveFormat(const CaptureDeviceFormat& format) {
  const int index = findFormat(format);
  if (index < 0) return false;
  {
    MutexLock lock(mutex_);
    if (!lockedForSetter()) return false;
    activeFormat_ = static_cast<size_t>(index);
    minFrameDuration_ = MediaTime::invalid();
    maxFrameDuration_ = MediaTime::invalid();
  }
  notifyConfigurationChanged();
  return true;
}

// The session path: it needs no configuration lock and sends no notice. The session calls it while
// holding its own mutex, and the observer callback takes that same mutex. Choosing the index
// already active keeps the chosen durations.
void CaptureDevice::applyFormatForSession(size_t formatIndex) {
  if (formatIndex >= formats().size()) return;
  MutexLock lock(mutex_);
  if (activeFormat_ == formatIndex) return;
  activeFormat_ = formatIndex;
  minFrameDuration_ = MediaTime::invalid();
  maxFrameDuration_ = MediaTime::invalid();
}

// A fixed-size preset needs a format of exactly that width and height. Low, Medium, High and
// InputPriority need only any format. Any other name is unsupported.
bool CaptureDevice::supportsAVCaptureSessionPreset(std::string_view preset) const {
  const auto all = formats();
  struct Fixed {
    const char* name;
    int32_t w, h;
  };
  static constexpr Fixed kFixed[] = {{kCaptureSessionPreset352x288, 352, 288},
                                     {kCaptureSessionPreset640x480, 640, 480},
                                     {kCaptureSessionPreset1280x720, 1280, 720},
                                     {kCaptureSessionPreset1920x1080, 1920, 1080},
                                     {kCaptureSessionPreset3840x2160, 3840, 2160}};
  for (const auto& f : kFixed) {
    if (preset == f.name) {
      return std::any_of(all.begin(), all.end(), [&](const auto& x) { return x.width == f.w && x.height == f.h; });
    }
  }
  if (preset == kCaptureSessionPresetLow || preset == kCaptureSessionPresetMedium ||
      preset == kCaptureSessionPresetHigh || preset == kCaptureSessionPresetInputPriority) {
    return !all.empty();
  }
  return false;
}

MediaTime CaptureDevice::activeVideoMinFrameDuration() const {
  MutexLock lock(mutex_);
  return minFrameDuration_;
}

MediaTime CaptureDevice::activeVideoMaxFrameDuration() const {
  MutexLock lock(mutex_);
  return maxFrameDuration_;
}

// The chosen minimum duration when one is set, otherwise the active format's fastest default. The
// format is read before locking because `activeFormat()` locks `mutex_`.
MediaTime CaptureDevice::effectiveFrameDuration() const {
  const auto format = activeFormat();
  MutexLock lock(mutex_);
  return minFrameDuration_.isNumeric() ? minFrameDuration_ : format.defaultFrameDuration();
}

// An invalid duration clears the override, bringing back the format default. A valid duration must
// lie in some range of the active format. `fits` is computed before taking the lock for the same
// reason as in `effectiveFrameDuration`.
bool CaptureDevice::setActiveVideoMinFrameDuration(const MediaTime& duration) {
  const auto format = activeFormat();
  const bool fits =
      std::any_of(format.videoSupportedFrameRateRanges.begin(), format.videoSupportedFrameRateRanges.end(),
                  [&](const FrameRateRange& r) { return r.containsDuration(duration); });
  {
    MutexLock lock(mutex_);
    if (!lockedForSetter()) return false;
    if (duration.isValid() && !fits) return false;
    minFrameDuration_ = duration.isValid() ? duration : MediaTime::invalid();
  }
  notifyConfigurationChanged();
  return true;
}

// Unlike the minimum, storing the maximum sends no notice, so it never restarts a stream.
bool CaptureDevice::setActiveVideoMaxFrameDuration(const MediaTime& duration) {
  const auto format = activeFormat();
  const bool fits =
      std::any_of(format.videoSupportedFrameRateRanges.begin(), format.videoSupportedFrameRateRanges.end(),
                  [&](const FrameRateRange& r) { return r.containsDuration(duration); });
  MutexLock lock(mutex_);
  if (!lockedForSetter()) return false;
  if (duration.isValid() && !fits) return false;
  // The cameras here run at the min duration; the max is kept for the calling code.
  maxFrameDuration_ = duration.isValid() ? duration : MediaTime::invalid();
  return true;
}

// Torch.

bool CaptureDevice::hasTorch() const { return !backend_->capabilities().torchModes.empty(); }

bool CaptureDevice::isTorchModeSupported(int64_t mode) const {
  return contains(backend_->capabilities().torchModes, mode);
}

int64_t CaptureDevice::torchMode() const {
  MutexLock lock(mutex_);
  return torchMode_;
}

// The stored mode changes only after the backend accepts it, so `torchMode()` reports the last
// accepted mode or the initial one. The same order holds for focus and exposure.
bool CaptureDevice::setTorchMode(int64_t mode) {
  if (!isTorchModeSupported(mode)) return false;
  MutexLock lock(mutex_);
  if (!lockedForSetter()) return false;
  if (!backend_->applyTorchMode(mode)) return false;
  torchMode_ = mode;
  return true;
}

// Focus.

bool CaptureDevice::isFocusModeSupported(int64_t mode) const {
  return contains(backend_->capabilities().focusModes, mode);
}

int64_t CaptureDevice::focusMode() const {
  MutexLock lock(mutex_);
  return focusMode_;
}

bool CaptureDevice::setFocusMode(int64_t mode) {
  if (!isFocusModeSupported(mode)) return false;
  MutexLock lock(mutex_);
  if (!lockedForSetter()) return false;
  if (!backend_->applyFocusMode(mode)) return false;
  focusMode_ = mode;
  return true;
}

bool CaptureDevice::isFocusPointOfInterestSupported() const { return backend_->capabilities().focusPointOfInterest; }

CapturePoint CaptureDevice::focusPointOfInterest() const {
  MutexLock lock(mutex_);
  return focusPoint_;
}

bool CaptureDevice::setFocusPointOfInterest(const CapturePoint& point) {
  // Non-finite coordinates are refused before clamping, since clamping cannot give NaN a place in
  // 0...1.
  if (!isFocusPointOfInterestSupported() || !std::isfinite(point.x) || !std::isfinite(point.y)) return false;
  const CapturePoint p = clampPoint(point);
  MutexLock lock(mutex_);
  if (!lockedForSetter()) return false;
  if (!backend_->applyFocusPoint(p)) return false;
  focusPoint_ = p;
  return true;
}

bool CaptureDevice::isAdjustingFocus() const { return backend_->isAdjustingFocus(); }

// Exposure.

bool CaptureDevice::isExposureModeSupported(int64_t mode) const {
  return contains(backend_->capabilities().exposureModes, mode);
}

int64_t CaptureDevice::exposureMode() const {
  MutexLock lock(mutex_);
  return exposureMode_;
}

bool CaptureDevice::setExposureMode(int64_t mode) {
  if (!isExposureModeSupported(mode)) return false;
  MutexLock lock(mutex_);
  if (!lockedForSetter()) return false;
  if (!backend_->applyExposureMode(mode)) return false;
  exposureMode_ = mode;
  return true;
}

bool CaptureDevice::isExposurePointOfInterestSupported() const {
  return backend_->capabilities().exposurePointOfInterest;
}

CapturePoint CaptureDevice::exposurePointOfInterest() const {
  MutexLock lock(mutex_);
  return exposurePoint_;
}

bool CaptureDevice::setExposurePointOfInterest(const CapturePoint& point) {
  if (!isExposurePointOfInterestSupported() || !std::isfinite(point.x) || !std::isfinite(point.y)) return false;
  const CapturePoint p = clampPoint(point);
  MutexLock lock(mutex_);
  if (!lockedForSetter()) return false;
  if (!backend_->applyExposurePoint(p)) return false;
  exposurePoint_ = p;
  return true;
}

bool CaptureDevice::isAdjustingExposure() const { return backend_->isAdjustingExposure(); }

// Zoom.

double CaptureDevice::videoZoomFactor() const {
  MutexLock lock(mutex_);
  return zoomFactor_;
}

bool CaptureDevice::setVideoZoomFactor(double factor) {
  // The factor is clamped to between 1 and the format's maximum, and a maximum below 1 leaves 1 as
  // the only value. With a maximum of 4, a factor of 10 gives 4 and a factor of 0.5 gives 1.
  if (!(factor > 0) || !std::isfinite(factor)) return false;
  const double most = std::max(1.0, activeFormat().videoMaxZoomFactor);
  const double f = std::clamp(factor, 1.0, most);
  MutexLock lock(mutex_);
  if (!lockedForSetter()) return false;
  if (!backend_->applyZoomFactor(f)) return false;
  zoomFactor_ = f;
  return true;
}

bool CaptureDevice::rampToVideoZoomFactor(double factor, float rate) {
  // After the rate is checked, the zoom changes at once through `setVideoZoomFactor`; the rate is
  // not used beyond that check.
  if (!(rate > 0) || !std::isfinite(rate)) return false;
  return setVideoZoomFactor(factor);
}

// --- the registry ----------------------------------------------------------------

namespace {

// `made` says whether `devices` has been filled. `names` keeps the string the list was built from,
// and is empty after `setDevices`.
struct Registry {
  Mutex mutex;
  bool made ZORVA_GUARDED_BY(mutex) = false;
  std::vector<CaptureDeviceRef> devices ZORVA_GUARDED_BY(mutex);
  std::string names ZORVA_GUARDED_BY(mutex) = "v4l2:";
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: devices may be used during exit
  return *r;
}

// The devices the names give; false for a name that is not understood.
bool devicesForNames(std::string_view names, std::vector<CaptureDeviceRef>* out) {
  // "null:" adds nothing, and "test:" adds a synthetic back camera and then a front one. A bare
  // "v4l2:" asks for every V4L2 camera, and "v4l2:" followed by a path starting with '/' adds one
  // path. Any other entry fails the whole call and leaves `*out` untouched.
  std::vector<CaptureDeviceRef> result;
  std::vector<std::string> v4l2Paths;
  bool v4l2All = false;
  for (const std::string_view name : deviceListEntries(names)) {
    if (name == "null:") continue;
    if (name == "test:") {
      result.push_back(SyntheticCamera::make(SyntheticCameraOptions::back())->device());
      result.push_back(SyntheticCamera::make(SyntheticCameraOptions::front())->device());
    } else if (name == "v4l2:") {
      v4l2All = true;
    } else if (name.substr(0, 5) == "v4l2:" && name.size() > 5 && name[5] == '/') {
      v4l2Paths.emplace_back(name.substr(5));
    } else {
      return false;
    }
  }
  // A bare "v4l2:" takes priority over listed paths. An empty path list asks for every camera, and
  // each kept path still begins with '/'.
  if (v4l2All || !v4l2Paths.empty()) {
    auto cameras = capture_detail::makeV4l2Devices(capture_detail::V4l2Io::system(),
                                                   v4l2All ? std::vector<std::string>{} : v4l2Paths);
    result.insert(result.end(), cameras.begin(), cameras.end());
  }
  *out = std::move(result);
  return true;
}

}  // namespace

// The first call enumerates the cameras while holding the registry lock; later calls and installed
// lists skip that step. The result of parsing "v4l2:" is not checked, because that name is always
// understood.
std::vector<CaptureDeviceRef> CaptureDevice::devices() {
  auto& r = registry();
  MutexLock lock(r.mutex);
  if (!r.made) {
    // The SDK takes no settings from the environment: without useDevices() or
    // setDevices() every V4L2 camera is used.
    std::vector<CaptureDeviceRef> list;
    devicesForNames("v4l2:", &list);
    r.devices = std::move(list);
    r.made = true;
  }
  return r.devices;
}

std::vector<CaptureDeviceRef> CaptureDevice::devicesWithMediaType(std::string_view mediaType) {
  if (mediaType != kMediaTypeVideo) return {};
  return devices();
}

// The first back-facing device, otherwise the first device, otherwise null.
CaptureDeviceRef CaptureDevice::defaultDevice() {
  const auto all = devices();
  for (const auto& d : all) {
    if (d->position() == kCaptureDevicePositionBack) return d;
  }
  return all.empty() ? nullptr : all.front();
}

CaptureDeviceRef CaptureDevice::defaultDeviceWithMediaType(std::string_view mediaType) {
  return mediaType == kMediaTypeVideo ? defaultDevice() : nullptr;
}

// The first device whose ID matches, or null; this can trigger the first enumeration.
CaptureDeviceRef CaptureDevice::deviceWithUniqueID(std::string_view uniqueID) {
  for (const auto& d : devices()) {
    if (d->uniqueID() == uniqueID) return d;
  }
  return nullptr;
}

namespace {

void installDevices(std::vector<CaptureDeviceRef> devices, std::string names, bool made) {
  // Null entries are dropped, so the registry never hands out a null device.
  devices.erase(std::remove(devices.begin(), devices.end(), nullptr), devices.end());
  auto& r = registry();
  std::vector<CaptureDeviceRef> old;
  {
    MutexLock lock(r.mutex);
    old.swap(r.devices);
    r.devices = std::move(devices);
    r.names = std::move(names);
    r.made = made;
  }
  // `old` is released outside the lock.
}

}  // namespace

// Names that cannot be parsed leave the registry as it was. Accepted names are stored exactly as
// given.
bool CaptureDevice::useDevices(std::string_view deviceNames) {
  std::vector<CaptureDeviceRef> list;
  if (!devicesForNames(deviceNames, &list)) return false;
  installDevices(std::move(list), std::string(deviceNames), true);
  return true;
}

// No name string describes a hand-made list, so the stored names become empty.
void CaptureDevice::setDevices(std::vector<CaptureDeviceRef> devices) {
  installDevices(std::move(devices), std::string(), true);
}

std::string CaptureDevice::deviceNames() {
  auto& r = registry();
  MutexLock lock(r.mutex);
  return r.names;
}

namespace capture_detail {

// Returns a copy of the list and its flags for a later `restoreCameraRegistry`.
CameraRegistryState saveCameraRegistry() {
  auto& r = registry();
  MutexLock lock(r.mutex);
  return CameraRegistryState{r.made, r.devices, r.names};
}

// Restoring with `made` false makes the next `devices()` call enumerate again.
void restoreCameraRegistry(CameraRegistryState state) {
  installDevices(std::move(state.devices), std::move(state.names), state.made);
}

bool camerasForNames(std::string_view names, std::vector<CaptureDeviceRef>* cameras) {
  return devicesForNames(names, cameras);
}

}  // namespace capture_detail

}  // namespace zorva::platform
