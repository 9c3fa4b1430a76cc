/*
 * Checks and applies a camera's frame-duration limits. Both setters go through setDuration, which
 * first looks for a range of the active format that holds the duration, then locks the device,
 * applies the given setter and unlocks it. The getters read the durations in force and give the
 * zero time when no device is passed.
 */
#include "capture/CaptureConnectionUtility.h"

namespace zorva {

namespace {

using platform::CaptureDeviceRef;
using platform::MediaTime;

// Set is any callable taking the device. Its result is returned only when the range check and the
// lock both pass, and the device is unlocked after it whatever it returns.
template <class Set>
bool setDuration(const MediaTime& duration, const CaptureDeviceRef& device, Set set) {
  if (!CaptureConnectionUtility::frameRateRangeSupportingDuration(duration, device)) return false;
  if (!device->lockForConfiguration()) return false;
  const bool ok = set(*device);
  device->unlockForConfiguration();
  return ok;
}

}  // namespace

bool CaptureConnectionUtility::ksSetVideoMinFrameDuration(const MediaTime& duration, const CaptureDeviceRef& device) {
  return setDuration(duration, device,
                     [&duration](platform::CaptureDevice& d) { return d.setActiveVideoMinFrameDuration(duration); });
}

bool CaptureConnectionUtility::ksSetVideoMaxFrameDuration(const MediaTime& duration, const CaptureDeviceRef& device) {
  return setDuration(duration, device,
                     [&duration](platform::CaptureDevice& d) { return d.setActiveVideoMaxFrameDuration(duration); });
}

std::optional<platform::FrameRateRange> CaptureConnectionUtility::frameRateRangeSupportingDuration(
    const MediaTime& duration, const CaptureDeviceRef& device) {
  // A missing device or a duration that is not numeric has no range, so both setters refuse it.
  if (!device || !duration.isNumeric()) return std::nullopt;
  for (const auto& range : device->activeFormat().videoSupportedFrameRateRanges) {
    // Both ends are inclusive. For a range of 1/60 s to 1/15 s, a duration of 1/30 s matches, and
    // so do 1/60 s and 1/15 s. The first matching range in the format's order is returned.
    if (MediaTime::compare(range.minFrameDuration, duration) <= 0 &&
        MediaTime::compare(duration, range.maxFrameDuration) <= 0) {
      return range;
    }
  }
  return std::nullopt;
}

MediaTime CaptureConnectionUtility::videoMinFrameDurationForDevice(const CaptureDeviceRef& device) {
  return device ? device->activeVideoMinFrameDuration() : MediaTime::zero();
}

MediaTime CaptureConnectionUtility::videoMaxFrameDurationForDevice(const CaptureDeviceRef& device) {
  return device ? device->activeVideoMaxFrameDuration() : MediaTime::zero();
}

}  // namespace zorva
