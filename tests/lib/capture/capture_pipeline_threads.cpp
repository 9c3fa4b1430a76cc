// The capture pipeline across its threads: the camera's thread, the capture
// queue, the encoder's output thread and a caller starting, stopping and
// retuning the broadcast, with interruptions and sinks coming and going.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/OrientationSource.h>
#include <zorva/platform/SyntheticCamera.h>

#include "foundation/ZorvaBroadcaster.h"
#include "zorva/capture/VideoDevice.h"
#include "zorva/capture/ZORVH264Encoder.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {
namespace {

using namespace platform;

// Counts only non-null samples. The counter is atomic because the encoder's output thread adds to
// it while the test thread reads it.
class Samples : public ZORVMediaSink, public ZORVMediaSink::VideoFrameWasEncoded {
 public:
  void videoFrameWasEncoded(const MediaSampleRef& sample) override {
    if (sample) count.fetch_add(1);
  }
  std::atomic<uint64_t> count{0};
};

class Broadcaster : public ZorvaBroadcaster {
 public:
  // Reports the sent count that the test loop stores each round. The encoder's pacing compares
  // this against its own encode count.
  uint64_t broadcastedVideoFrameCount() override { return sent.load(); }
  void processBandwidthError() override {}
  // Always claims to be broadcasting, so the encoder always measures a backlog against `sent` and
  // never treats it as zero.
  bool isBroadcasting() override { return true; }
  // Counts every bitrate change the encoder reports. The final expectation needs at least one,
  // which the alternating target rates below provide.
  void videoBitrateDidChange(uint64_t, uint64_t) override { notices.fetch_add(1); }
  void encodingDidPause() override {}
  void encodingDidResume() override {}
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> notices{0};
};

TEST(CapturePipelineThreads, BroadcastStartsStopsAndInterruptionsWhileFramesFlow) {
  auto options = SyntheticCameraOptions::back();
  options.formats = SyntheticCameraOptions::defaultFormats();
  auto camera = SyntheticCamera::make(options);
  CaptureDevice::setDevices({camera->device()});
  NotificationCenter center;
  OrientationSource orientation(center);

  auto config = std::make_shared<ZorvaConfig>();
  config->setVideoWidth(352);
  config->setVideoHeight(288);
  config->setVideoFrameRate(30);
  config->setBackgroundBroadcastEnabled(true);

  auto device = VideoDevice::make(&orientation);
  auto encoder = ZORVH264Encoder::make();
  auto samples = std::make_shared<Samples>();
  auto broadcaster = std::make_shared<Broadcaster>();
  encoder->setIsUsingZorvaVideoCapture(true);
  encoder->registerSink(samples);
  encoder->registerBroadcaster(broadcaster);
  device->registerSink(encoder);
  encoder->prepareForBroadcast(config);
  ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
  ASSERT_TRUE(device->startEncoding(config));

  std::atomic<bool> done{false};
  // Churns sinks while frames flow. Every 2 ms a fresh Samples is registered on both the encoder
  // and the device, then unregistered from the encoder, racing the camera and output threads.
  std::thread sinks([&] {
    while (!done.load()) {
      auto passing = std::make_shared<Samples>();
      encoder->registerSink(passing);
      device->registerSink(passing);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      encoder->unregisterSink(passing);
    }
  });
  // Six rounds of 60 ms each. Each round retunes the bitrate and stops and restarts the broadcast;
  // round 2 begins a camera interruption and round 3 ends it.
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Sets the broadcaster's sent count to half of the encode count, which leaves a backlog of the
    // other half for the encoder's pacing to see.
    broadcaster->sent.store(encoder->frameEncodeCount() / 2);
    // Even rounds ask for 600000 and odd rounds for 400000, so each round's target differs from
    // the previous round's.
    encoder->setTargetBitRate(round % 2 ? 400000 : 600000);
    // The interruption reason is the background one, and the config enables background broadcast,
    // so the encoder takes its background path during rounds 2 and 3.
    if (round == 2) camera->beginInterruption(kCaptureInterruptionReasonVideoDeviceNotAvailableInBackground);
    if (round == 3) camera->endInterruption();
    encoder->stopBroadcasting();
    ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
  }
  const uint64_t before = samples->count.load();
  // Video still flows after the last restart (waited for, not timed: the
  // machine may be slow).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Passes once more than 3 samples arrive after the last restart, or gives up at the 20 s
  // deadline and lets the EXPECT below fail.
  while (samples->count.load() <= before + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stops and joins the sink thread before teardown, so no registration runs while encoding and
  // capture are being stopped.
  done.store(true);
  sinks.join();
  device->stopEncoding();
  encoder->stopBroadcasting();
  device->stopCapture();
  // Clears the device list so this synthetic camera is not left registered for other tests.
  CaptureDevice::setDevices({});
  EXPECT_GT(samples->count.load(), before + 3);
  EXPECT_GT(broadcaster->notices.load(), 0u);
}

}  // namespace
}  // namespace zorva
