/*
 * Derives the output video size and portrait choice from a media config's orientation setting, its
 * width and height, and the device orientation. Both decisions treat the same setting values the
 * same way.
 */
#include "capture/ZORVOrientationUtilities.h"

namespace zorva {

namespace {

bool deviceIsPortrait(int64_t deviceOrientation) {
  return deviceOrientation == platform::kDeviceOrientationPortrait ||
         deviceOrientation == platform::kDeviceOrientationPortraitUpsideDown;
}

// Orientation values 1 and 4 lie outside ZORVBroadcastOrientation; they are read
// as landscape and portrait respectively, the same way by both decisions.
constexpr uint64_t kLandscapeAlias = 1;
constexpr uint64_t kPortraitAlias = 4;

}  // namespace

// When width and height are equal, either one is returned.
uint64_t ZORVOrientationUtilities::longVideoEdge(const ZORVMediaConfig& config) {
  return config.videoWidth() > config.videoHeight() ? config.videoWidth() : config.videoHeight();
}

uint64_t ZORVOrientationUtilities::shortVideoEdge(const ZORVMediaConfig& config) {
  return config.videoHeight() < config.videoWidth() ? config.videoHeight() : config.videoWidth();
}

// Rebuilds the size from the long and short edges. For example, 1280x720 with SameAsDevice on a
// portrait device gives 720x1280. An unknown setting keeps the configured width and height as they
// are.
platform::Size ZORVOrientationUtilities::normalizedVideoSizeForConfig(const ZORVMediaConfig& config,
                                                                      int64_t deviceOrientation) {
  const auto longEdge = static_cast<double>(longVideoEdge(config));
  const auto shortEdge = static_cast<double>(shortVideoEdge(config));
  const platform::Size portrait{shortEdge, longEdge};
  const platform::Size landscape{longEdge, shortEdge};
  switch (config.broadcastVideoOrientation()) {
    case ZORVBroadcastOrientationSameAsDevice:
      return deviceIsPortrait(deviceOrientation) ? portrait : landscape;
    case kLandscapeAlias:
    case ZORVBroadcastOrientationAlwaysLandscape:
      return landscape;
    case ZORVBroadcastOrientationAlwaysPortrait:
    case kPortraitAlias:
      return portrait;
    default:
      return {static_cast<double>(config.videoWidth()), static_cast<double>(config.videoHeight())};
  }
}

// Uses the shared orientation source's current device orientation.
platform::Size ZORVOrientationUtilities::normalizedVideoSizeForConfig(const ZORVMediaConfig& config) {
  return normalizedVideoSizeForConfig(config, platform::OrientationSource::shared().deviceOrientation());
}

// For an unknown setting, this is portrait only when the height exceeds the width, so a square
// frame counts as landscape.
bool ZORVOrientationUtilities::shouldBroadcastPortraitForConfig(const ZORVMediaConfig& config,
                                                                int64_t deviceOrientation) {
  switch (config.broadcastVideoOrientation()) {
    case ZORVBroadcastOrientationSameAsDevice:
      return deviceIsPortrait(deviceOrientation);
    case ZORVBroadcastOrientationAlwaysPortrait:
    case kPortraitAlias:
      return true;
    case kLandscapeAlias:
    case ZORVBroadcastOrientationAlwaysLandscape:
      return false;
    default:  // the frame keeps the size as set
      return config.videoHeight() > config.videoWidth();
  }
}

}  // namespace zorva
