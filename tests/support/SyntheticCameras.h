#pragma once

// A back and a front synthetic camera, paced by the test, as the capture devices
// for the length of a test; and the broadcast configuration the capture tests
// start from.

#include <gtest/gtest.h>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/SyntheticCamera.h>

#include <cstdint>
#include <memory>

#include "zorva/foundation/ZorvaConfig.h"

namespace zorva::testsupport {

class SyntheticCamerasTest : public testing::Test {
 protected:
  void SetUp() override {
    auto b = platform::SyntheticCameraOptions::back();
    b.manualPacing = true;
    auto f = platform::SyntheticCameraOptions::front();
    f.manualPacing = true;
    back = platform::SyntheticCamera::make(b);
    front = platform::SyntheticCamera::make(f);
    platform::CaptureDevice::setDevices({back->device(), front->device()});
  }
  void TearDown() override { platform::CaptureDevice::setDevices({}); }

  std::shared_ptr<platform::SyntheticCamera> back, front;
};

// A configuration of the given picture size, the rest as it comes.
inline std::shared_ptr<ZorvaConfig> makeConfig(uint64_t width = 640, uint64_t height = 480) {
  auto c = std::make_shared<ZorvaConfig>();
  c->setVideoWidth(width);
  c->setVideoHeight(height);
  return c;
}

}  // namespace zorva::testsupport
