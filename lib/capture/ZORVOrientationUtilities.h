#pragma once

// The size of the broadcast frame and whether a broadcast is portrait, decided
// from a configuration's broadcastVideoOrientation and the device's orientation
// (platform::DeviceOrientation values: 1 portrait, 2 upside down, 3 and 4 the two
// landscapes).
// The frame transform, the H.264 encoder and the broadcast manager all take the
// broadcast size from here, so every stage agrees on it.

#include <cstdint>

#include <zorva/platform/Export.h>
#include <zorva/platform/Geometry.h>
#include <zorva/platform/OrientationSource.h>

#include "zorva/foundation/ZORVMediaConfig.h"

namespace zorva {

// Class operations only; no state.
class ZORVA_EXPORT ZORVOrientationUtilities {
 public:
  ZORVOrientationUtilities() = delete;

  // The larger, resp. smaller, of videoWidth and videoHeight.
  static uint64_t longVideoEdge(const ZORVMediaConfig& config);
  static uint64_t shortVideoEdge(const ZORVMediaConfig& config);

  // The size of the broadcast frame:
  //   orientation 0 (same as device): portrait (short edge wide) when the device
  //     is portrait or upside down, else landscape;
  //   1 and 3: landscape (long edge wide); 2 and 4: portrait;
  //   any other value: videoWidth x videoHeight as set.
  static platform::Size normalizedVideoSizeForConfig(const ZORVMediaConfig& config, int64_t deviceOrientation);
  // The same for the device's current orientation (OrientationSource::shared()).
  static platform::Size normalizedVideoSizeForConfig(const ZORVMediaConfig& config);

  // Whether the broadcast is portrait, always in agreement with
  // normalizedVideoSizeForConfig: true for orientations 2 and 4, for 0 when the
  // device is portrait or upside down, and for values outside 0..4 when the size
  // as set is taller than wide; false otherwise.
  static bool shouldBroadcastPortraitForConfig(const ZORVMediaConfig& config, int64_t deviceOrientation);
};

}  // namespace zorva
