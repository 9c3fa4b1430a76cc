// The coordinator across threads: registrations racing media passes, ends
// racing the manager's start on the main queue, with nothing left running, and
// listeners that wait on other threads.

#include <gtest/gtest.h>
#include <zorva/platform/CapturePermissions.h>
#include <zorva/platform/Queue.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "broadcast/BroadcastCoordinator.h"
#include "lib/broadcast/broadcast_test_util.h"
#include "support/Wait.h"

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
    grantCapture();
    coordinator = BroadcastCoordinator::make([] { return std::make_shared<InstantClient>(200); });
    config = streamConfig(false);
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
  // The passes are under way before the registrations race them, however late
  // a loaded machine starts the thread.
  const bool passesBegun = testsupport::waitUntil([&] { return steady->frames.load() > 0; });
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
  // The steady consumer still hears the passes after the churn.
  const int afterChurn = steady->frames.load();
  const bool passesGoOn = testsupport::waitUntil([&] { return steady->frames.load() > afterChurn; });
  done = true;
  frames.join();
  EXPECT_TRUE(passesBegun) << "no frame reached the registered consumer";
  EXPECT_TRUE(passesGoOn) << "the frames stopped reaching the registered consumer";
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

// A start and a stop called at the same moment from two threads, in either
// order: what is left is one consistent state, broadcasting with the
// components running, or idle with nothing running and nothing connected;
// never half started. A stop afterwards always ends in idle.
TEST_F(BroadcastCoordinatorThreadsTest, StartAndStopAtOnceLeaveOneConsistentState) {
  auto consumer = std::make_shared<Consumer>();
  coordinator->registerBroadcastComponent(consumer);
  auto listener = std::make_shared<Listener>();
  coordinator->addListener(listener);
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    std::atomic<int> arrived{0};
    auto together = [&arrived] {
      arrived.fetch_add(1);
      while (arrived.load() < 2) std::this_thread::yield();
    };
    std::thread starter([&] {
      together();
      coordinator->startSink(config);
    });
    std::thread stopper([&] {
      together();
      coordinator->stopSink();
    });
    starter.join();
    stopper.join();
    platform::drainMainQueue();
    const ZORVBroadcastState state = coordinator->state();
    const bool connected = coordinator->broadcasting();
    EXPECT_NE(state, ZORVBroadcastStateReady);
    EXPECT_EQ(state == ZORVBroadcastStateBroadcasting, connected);
    EXPECT_EQ(consumer->running.load(), connected);
    ASSERT_FALSE(listener->heard().empty());
    EXPECT_EQ(listener->heard().back(), "status " + std::to_string(state));

    coordinator->stopSink();
    platform::drainMainQueue();
    EXPECT_EQ(coordinator->state(), ZORVBroadcastStateIdle);
    EXPECT_FALSE(coordinator->broadcasting());
    EXPECT_FALSE(consumer->running.load());
  }
}

// Runs fn on a thread of its own and waits for it (testsupport::kPatience at
// most). A deadlock cannot be undone inside the process, so it ends the run
// with a message.
void mustReturn(const char* what, const std::function<void()>& fn) {
  std::promise<void> done;
  auto returned = done.get_future();
  std::thread thread([&] {
    fn();
    done.set_value();
  });
  if (returned.wait_for(testsupport::kPatience) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s did not return within %lld s\n", what,
                 static_cast<long long>(testsupport::kPatience.count()));
    std::_Exit(1);
  }
  thread.join();
}

// Hears READY and then waits for the main queue, as a host that updates its
// interface on the main thread might.
class MainQueueWaiter : public ZORVBroadcastStatusCallback, public ZORVBroadcastStatusCallback::OnZORVEvent {
 public:
  void onZORVStatus(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
    if (s->state() != ZORVBroadcastStateReady) return;
    entered.set_value();
    platform::mainQueue()->sync([] {});
  }
  void onZORVError(const std::shared_ptr<ZORVBroadcastStatus>&) override {}
  void onZORVEvent(const std::shared_ptr<ZORVBroadcastStatus>&) override { ++events; }
  std::promise<void> entered;
  std::atomic<int> events{0};
};

TEST_F(BroadcastCoordinatorThreadsTest, ListenerMayWaitForTheMainQueueWhileACodeArrives) {
  auto waiter = std::make_shared<MainQueueWaiter>();
  coordinator->addListener(waiter);
  std::shared_future<void> entered = waiter->entered.get_future().share();
  // The manager's code reaches the main queue while the listener is in its call.
  platform::mainQueue()->async([coordinator = coordinator, entered] {
    (void)entered.wait_for(testsupport::kPatience);
    coordinator->handleManagerCallback(9, "Limited Bandwidth", {});
  });
  mustReturn("a change whose listener waits for the main queue",
             [&] { coordinator->notifyListenersWithSuccess(ZORVBroadcastStateReady); });
  platform::drainMainQueue();
  EXPECT_EQ(waiter->events.load(), 1);
  EXPECT_EQ(coordinator->state(), ZORVBroadcastStateReady);
}

// On an event (on the main queue) ends the broadcast from a thread of its own
// and waits for that thread; writes down what it hears.
class StopperOnEvent : public Listener {
 public:
  explicit StopperOnEvent(std::shared_ptr<BroadcastCoordinator> coordinator) : coordinator_(std::move(coordinator)) {}
  void onZORVEvent(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
    Listener::onZORVEvent(s);
    std::thread stopper([c = coordinator_] { c->stopSink(); });
    stopper.join();
    stopped = true;
  }
  std::atomic<bool> stopped{false};

 private:
  std::shared_ptr<BroadcastCoordinator> coordinator_;
};

TEST_F(BroadcastCoordinatorThreadsTest, ListenerMayStopFromAnotherThreadAndWaitForIt) {
  auto listener = std::make_shared<StopperOnEvent>(coordinator);
  coordinator->addListener(listener);
  coordinator->startSink(config);
  platform::drainMainQueue();
  ASSERT_EQ(coordinator->state(), ZORVBroadcastStateBroadcasting);
  mustReturn("a listener stopping from another thread", [&] {
    platform::mainQueue()->async([c = coordinator] { c->handleManagerCallback(9, "Limited Bandwidth", {}); });
    platform::drainMainQueue();
  });
  EXPECT_TRUE(listener->stopped.load());
  EXPECT_EQ(coordinator->state(), ZORVBroadcastStateIdle);
  EXPECT_FALSE(coordinator->broadcasting());
  // The stop is heard after the event that caused it, once.
  const auto heard = listener->heard();
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard[heard.size() - 2], "event " + std::to_string(ZORVBroadcastEventLowBandwidth));
  EXPECT_EQ(heard.back(), "status 0");
}

}  // namespace
