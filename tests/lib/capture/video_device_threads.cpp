// The video device's fan-out while sinks come and go on another thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/OrientationSource.h>
#include <zorva/platform/PixelBuffer.h>

#include "zorva/capture/VideoDevice.h"

namespace zorva {
namespace {

using platform::MediaTime;
using platform::PixelBufferRef;

class CountingSink : public ZORVVideoSink {
 public:
  void videoFrameWasCaptured(const PixelBufferRef&, MediaTime pts, MediaTime) override {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(pts.value);
  }
  std::mutex mutex;
  std::vector<int64_t> seen;
};

TEST(VideoDeviceThreads, SinksComeAndGoDuringPasses) {
  platform::CaptureDevice::setDevices({});
  platform::NotificationCenter center;
  platform::OrientationSource orientation(center);
  auto device = VideoDevice::make(&orientation);
  auto steady = std::make_shared<CountingSink>();
  device->registerSink(steady);
  constexpr int kFrames = 2000;
  std::atomic<bool> done{false};

  std::thread churn([&] {
    while (!done.load()) {
      auto passing = std::make_shared<CountingSink>();
      device->registerSink(passing);
      std::this_thread::yield();
      device->unregisterSink(passing);
      auto dying = std::make_shared<CountingSink>();
      device->registerSink(dying);  // dies while still registered
    }
  });
  auto frame = platform::PixelBuffer::allocate(4, 4);
  for (int i = 0; i < kFrames; ++i) device->didOutputImageBuffer(frame, MediaTime::make(i, 30), MediaTime::make(1, 30));
  done.store(true);
  churn.join();

  std::lock_guard<std::mutex> lock(steady->mutex);
  ASSERT_EQ(steady->seen.size(), size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(steady->seen[i], i);
}

}  // namespace
}  // namespace zorva
