#pragma once

// Frame-duration helpers of the capture manager. They act on the camera given,
// not on a connection.

#include <optional>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/MediaTime.h>

namespace zorva {

class ZORVA_EXPORT CaptureConnectionUtility {
 public:
  CaptureConnectionUtility() = delete;

  // Sets the camera's shortest (resp. longest) frame duration when one of its
  // active format's ranges holds the duration and the camera can be locked;
  // otherwise nothing changes. True when it was set.
  static bool ksSetVideoMinFrameDuration(const platform::MediaTime& duration, const platform::CaptureDeviceRef& device);
  static bool ksSetVideoMaxFrameDuration(const platform::MediaTime& duration, const platform::CaptureDeviceRef& device);

  // The first range of the active format with minFrameDuration <= duration <=
  // maxFrameDuration; nullopt when none (or no device).
  static std::optional<platform::FrameRateRange> frameRateRangeSupportingDuration(
      const platform::MediaTime& duration, const platform::CaptureDeviceRef& device);

  // The camera's frame durations in force; the zero time without a device.
  static platform::MediaTime videoMinFrameDurationForDevice(const platform::CaptureDeviceRef& device);
  static platform::MediaTime videoMaxFrameDurationForDevice(const platform::CaptureDeviceRef& device);
};

}  // namespace zorva
