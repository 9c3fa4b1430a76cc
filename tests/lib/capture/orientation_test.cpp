// The broadcast frame size and the portrait decision, over every broadcast
// orientation value and every device orientation.

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <zorva/platform/OrientationSource.h>

#include "capture/ZORVOrientationUtilities.h"
#include "zorva/foundation/ZORVMediaConfig.h"

namespace zorva {
namespace {

using platform::Size;

// Checks ZORVOrientationUtilities against configs built by makeConfig, which returns a fresh owned
// config for each case so no case sees another's settings. Long and short edges follow the
// configured width and height, whichever way round they are set. Each broadcast-orientation case
// is crossed with every device value, including the out-of-range -1 and 99, and the frame size and
// the portrait flag must agree. Orientation values outside those cases keep the configured shape
// whatever the device. The overload without a device reads the process-wide OrientationSource,
// which the last test changes and then restores.
std::unique_ptr<ZORVMediaConfig> makeConfig(uint64_t width, uint64_t height, uint64_t orientation) {
  auto config = std::make_unique<ZORVMediaConfig>();
  config->setVideoWidth(width);
  config->setVideoHeight(height);
  config->setBroadcastVideoOrientation(orientation);
  return config;
}

// The long edge is the larger dimension and the short edge the smaller, in either order; a square
// gives the same value twice, and 0x5 gives long 5, short 0.
TEST(OrientationUtilities, Edges) {
  struct Case {
    uint64_t width, height, longEdge, shortEdge;
  };
  for (const Case& c :
       {Case{1280, 720, 1280, 720}, Case{720, 1280, 1280, 720}, Case{640, 640, 640, 640}, Case{0, 5, 5, 0}}) {
    // Orientation is fixed at 0 here, so only width and height can move the edges.
    const auto owned = makeConfig(c.width, c.height, 0);
    const ZORVMediaConfig& config = *owned;
    EXPECT_EQ(ZORVOrientationUtilities::longVideoEdge(config), c.longEdge) << c.width << "x" << c.height;
    EXPECT_EQ(ZORVOrientationUtilities::shortVideoEdge(config), c.shortEdge) << c.width << "x" << c.height;
  }
}

// Each case has one expected portrait answer for upright devices (1 or 2) and one for all others,
// and the size must be 720x1280 exactly when the flag is true, so the two functions cannot
// disagree.
TEST(OrientationUtilities, SizeAndPortraitAgreeForEveryOrientation) {
  const Size landscape{1280, 720};
  const Size portrait{720, 1280};
  // The values -1 and 99 match no named constant, so they must land in the same "otherwise" column
  // as Unknown, FaceUp and FaceDown.
  const std::vector<int64_t> devices = {platform::kDeviceOrientationUnknown,
                                        platform::kDeviceOrientationPortrait,
                                        platform::kDeviceOrientationPortraitUpsideDown,
                                        platform::kDeviceOrientationLandscapeLeft,
                                        platform::kDeviceOrientationLandscapeRight,
                                        platform::kDeviceOrientationFaceUp,
                                        platform::kDeviceOrientationFaceDown,
                                        -1,
                                        99};
  struct Case {
    uint64_t width, height, orientation;
    bool portraitOnUprightDevice;  // device 1 or 2
    bool portraitOtherwise;
  };
  // Both config shapes have long edge 1280 and short edge 720, so the expected size is built from
  // the same numbers and only swaps: SameAsDevice on device 1 gives 720x1280, and on LandscapeLeft
  // gives 1280x720.
  const Case cases[] = {
      {1280, 720, ZORVBroadcastOrientationSameAsDevice, true, false},
      {720, 1280, ZORVBroadcastOrientationSameAsDevice, true, false},  // the config's own shape does not matter
      {1280, 720, 1, false, false},                                    // read as landscape
      {1280, 720, ZORVBroadcastOrientationAlwaysPortrait, true, true},
      {720, 1280, ZORVBroadcastOrientationAlwaysLandscape, false, false},
      {1280, 720, 4, true, true},  // read as portrait by both
  };
  for (const Case& c : cases) {
    auto owned = makeConfig(c.width, c.height, c.orientation);
    const ZORVMediaConfig& config = *owned;
    for (int64_t device : devices) {
      SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " orientation " << c.orientation << " device "
                                      << device);
      // Upright is decided on the raw values 1 and 2, matching the column the case comment names.
      const bool upright = device == 1 || device == 2;
      const bool expected = upright ? c.portraitOnUprightDevice : c.portraitOtherwise;
      EXPECT_EQ(ZORVOrientationUtilities::normalizedVideoSizeForConfig(config, device),
                expected ? portrait : landscape);
      EXPECT_EQ(ZORVOrientationUtilities::shouldBroadcastPortraitForConfig(config, device), expected);
    }
  }
}

TEST(OrientationUtilities, OtherOrientationValuesKeepTheSizeAsSet) {
  // 5, 7 and UINT64_MAX are none of the case values, so width and height come back as set and the
  // portrait flag is true only for the taller config, on either device.
  for (uint64_t orientation : {uint64_t{5}, uint64_t{7}, UINT64_MAX}) {
    for (int64_t device : {platform::kDeviceOrientationPortrait, platform::kDeviceOrientationLandscapeLeft}) {
      const auto wide = makeConfig(1280, 720, orientation);
      const auto tall = makeConfig(720, 1280, orientation);
      EXPECT_EQ(ZORVOrientationUtilities::normalizedVideoSizeForConfig(*wide, device), (Size{1280, 720}));
      EXPECT_FALSE(ZORVOrientationUtilities::shouldBroadcastPortraitForConfig(*wide, device));
      EXPECT_EQ(ZORVOrientationUtilities::normalizedVideoSizeForConfig(*tall, device), (Size{720, 1280}));
      EXPECT_TRUE(ZORVOrientationUtilities::shouldBroadcastPortraitForConfig(*tall, device));
    }
  }
}

// The source is shared across the process, so the current orientation is saved first and written
// back at the end for later tests.
TEST(OrientationUtilities, CurrentDeviceOrientationComesFromTheOrientationSource) {
  platform::OrientationSource& source = platform::OrientationSource::shared();
  const int64_t saved = source.deviceOrientation();
  const auto config = makeConfig(1280, 720, ZORVBroadcastOrientationSameAsDevice);
  ASSERT_TRUE(source.setDeviceOrientation(platform::kDeviceOrientationPortrait));
  // With SameAsDevice and no device argument, the source decides: Portrait gives 720x1280 and
  // LandscapeRight gives 1280x720 from the same 1280x720 config.
  EXPECT_EQ(ZORVOrientationUtilities::normalizedVideoSizeForConfig(*config), (Size{720, 1280}));
  ASSERT_TRUE(source.setDeviceOrientation(platform::kDeviceOrientationLandscapeRight));
  EXPECT_EQ(ZORVOrientationUtilities::normalizedVideoSizeForConfig(*config), (Size{1280, 720}));
  source.setDeviceOrientation(saved);
}

}  // namespace
}  // namespace zorva
