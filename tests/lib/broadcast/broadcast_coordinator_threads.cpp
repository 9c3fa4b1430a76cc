// The coordinator across threads: registrations racing media passes, and ends
// racing the manager's start on the main queue, with nothing left running.

#include <gtest/gtest.h>
#include <zorva/platform/CapturePermissions.h>
#include <zorva/platform/Queue.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "broadcast/BroadcastCoordinator.h"
#include "lib/broadcast/broadcast_test_util.h"

using namespace zorva;
using namespace zorva::broadcasttest;
using platform::CaptureMediaType;
using platform::CapturePermissions;

namespace {

// A video consumer that counts frames and whether it is started.
class Consumer : public ZORVBroadcastComponent, public ZORVVideoSink {
 public:
  std::shared_ptr<ZORVBroadcastStatus> getStatus() override { return ZORVBroadcastStatus::status(); }
  std::shared_ptr<ZORVBroadcastStatus> prepareForBroadcast(const std::shared_ptr<const ZORVStreamConfig>&) override {
    return ZORVBroadcastStatus::status();
  }
  std::shared_ptr<ZORVBroadcastStatus> startBroadcasting() override {
    running = true;
    return ZORVBroadcastStatus::status();
  }
  std::shared_ptr<ZORVBroadcastStatus> stopBroadcasting() override {
    running = false;
    return ZORVBroadcastStatus::status();
  }
  void videoFrameWasCaptured(const platform::PixelBufferRef&, platform::MediaTime, platform::MediaTime) override {
    ++frames;
  }
  std::atomic<bool> running{false};
  std::atomic<int> frames{0};
};

class BroadcastCoordinatorThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Video, platform::kCaptureAuthorizationAuthorized);
    CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Audio, platform::kCaptureAuthorizationAuthorized);
    coordinator = BroadcastCoordinator::make([] { return std::make_shared<InstantClient>(200); });
    config = std::make_shared<ZorvaConfig>();
    config->setHostAddress("example.org");
    config->setPortNumber(1935);
    config->setApplicationName("live");
    config->setStreamName("cam");
    config->setVideoEnabled(true);
    config->setAudioEnabled(false);
  }
  void TearDown() override {
    platform::drainMainQueue();
    CapturePermissions::shared().reset();
  }
  std::shared_ptr<BroadcastCoordinator> coordinator;
  std::shared_ptr<ZorvaConfig> config;
};

TEST_F(BroadcastCoordinatorThreadsTest, RegistrationsRaceMediaAndStatus) {
  auto steady = std::make_shared<Consumer>();
  coordinator->registerBroadcastComponent(steady);
  std::atomic<bool> done{false};
  std::thread frames([&] {
    while (!done) {
      coordinator->videoFrameWasCaptured(nullptr, platform::MediaTime::zero(), platform::MediaTime::zero());
    }
  });
  std::thread churn([&] {
    for (int i = 0; i < 300; ++i) {
      auto passing = std::make_shared<Consumer>();
      auto listener = std::make_shared<Listener>();
      coordinator->registerBroadcastComponent(passing);
      coordinator->addListener(listener);
      coordinator->unregisterBroadcastComponent(passing);
      // The listener dies while still registered.
    }
  });
  for (int i = 0; i < 20; ++i) {
    coordinator->startSink(config);
    coordinator->stopSink();
  }
  churn.join();
  done = true;
  frames.join();
  EXPECT_GT(steady->frames.load(), 0);
}

TEST_F(BroadcastCoordinatorThreadsTest, EndRacingTheStartLeavesNothingRunning) {
  auto consumer = std::make_shared<Consumer>();
  coordinator->registerBroadcastComponent(consumer);
  auto listener = std::make_shared<Listener>();
  coordinator->addListener(listener);
  for (int i = 0; i < 30; ++i) {
    coordinator->startSink(config);
    // The end comes from another thread while "Started" may be running.
    std::thread ender([&] { coordinator->stopSink(); });
    ender.join();
    platform::drainMainQueue();
    EXPECT_EQ(coordinator->state(), ZORVBroadcastStateIdle);
    EXPECT_FALSE(coordinator->broadcasting());
    EXPECT_FALSE(consumer->running.load()) << i;
  }
  // Every start ended in idle as the last word.
  EXPECT_EQ(listener->heard().back(), "status 0");
}

}  // namespace
