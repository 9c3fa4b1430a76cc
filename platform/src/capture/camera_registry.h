#pragma once

// The process-wide camera list, for the device defaults (platform/src/device).

#include <zorva/platform/CaptureDevice.h>

#include <string>
#include <string_view>
#include <vector>

namespace zorva::platform::capture_detail {

struct CameraRegistryState {
  bool made = false;  // false: the list is made from "v4l2:" on first use
  std::vector<CaptureDeviceRef> devices;
  std::string names;
};

CameraRegistryState saveCameraRegistry();
void restoreCameraRegistry(CameraRegistryState state);

// The cameras the names give (without installing them); false for a name that
// is not understood.
bool camerasForNames(std::string_view names, std::vector<CaptureDeviceRef>* cameras);

}  // namespace zorva::platform::capture_detail
