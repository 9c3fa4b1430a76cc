// The manager facade and the broadcast object over stand-in connections: the
// lazy coordinator, the listener added around start and end, weakly held
// callbacks, component slots and independent pipelines.

#include <gtest/gtest.h>
#include <zorva/platform/CapturePermissions.h>
#include <zorva/platform/Queue.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "broadcast/BroadcastCoordinator.h"
#include "broadcast/ZorvaManagerInternals.h"
#include "lib/broadcast/broadcast_test_util.h"
#include "zorva/broadcast/ZORVBroadcast.h"
#include "zorva/broadcast/ZorvaManager.h"

using namespace zorva;
using namespace zorva::broadcasttest;
using platform::CaptureMediaType;
using platform::CapturePermissions;

namespace {

using Heard = std::vector<std::string>;

// A capture front that can take the coordinator as its sink.
class Front : public ZORVEncoder, public ZORVEncoder::SinkRegistration {
 public:
  bool startEncoding(const std::shared_ptr<const ZorvaConfig>&) override { return true; }
  void stopEncoding() override {}
  bool isEncoding() const override { return false; }
  void registerSink(const std::shared_ptr<ZORVMediaSink>& sink) override { this->sink = sink; }
  // Clears only when handed the sink it holds, so unregistering any other sink leaves the current
  // one in place.
  void unregisterSink(const std::shared_ptr<ZORVMediaSink>& s) override {
    if (s == sink) sink.reset();
  }
  std::shared_ptr<ZORVMediaSink> sink;
};

// A component whose every call returns a fresh default status; starts counts startBroadcasting
// calls, showing which of two components in a slot was started.
class Stage : public ZORVBroadcastComponent, public ZORVBroadcastComponent::SinkRegistration {
 public:
  std::shared_ptr<ZORVBroadcastStatus> getStatus() override { return ZORVBroadcastStatus::status(); }
  std::shared_ptr<ZORVBroadcastStatus> prepareForBroadcast(const std::shared_ptr<const ZORVStreamConfig>&) override {
    return ZORVBroadcastStatus::status();
  }
  std::shared_ptr<ZORVBroadcastStatus> startBroadcasting() override {
    ++starts;
    return ZORVBroadcastStatus::status();
  }
  std::shared_ptr<ZORVBroadcastStatus> stopBroadcasting() override { return ZORVBroadcastStatus::status(); }
  void registerSink(const std::shared_ptr<ZORVMediaSink>& s) override { sink = s; }
  // Clears whatever it holds whatever sink is passed, so a null sink shows that an unregister call
  // happened.
  void unregisterSink(const std::shared_ptr<ZORVMediaSink>&) override { sink.reset(); }
  std::shared_ptr<ZORVMediaSink> sink;
  int starts = 0;
};

class FacadeTest : public ::testing::Test {
 protected:
  // Every test gets camera and microphone granted and a video-only config.
  void SetUp() override {
    grantCapture();
    config = streamConfig(false);
  }
  void TearDown() override {
    // The queue is drained first, so work a test left on the main queue runs while the fixed
    // permission answers still hold and does not spill into the next test.
    platform::drainMainQueue();
    CapturePermissions::shared().reset();
  }
  // Each connection the manager asks for is counted, and it always connects successfully. The
  // lambda captures this, so it must not be called after the fixture is gone.
  CastrelBroadcastManager::ClientFactory factory() {
    return [this] {
      ++connections;
      return std::make_shared<InstantClient>(ZORVClientResultCodeSuccess);
    };
  }

  std::shared_ptr<ZorvaConfig> config;
  std::atomic<int> connections{0};
};

TEST_F(FacadeTest, StateOfANewManagerIsIdle) {
  auto manager = ZorvaManagerInternals::makeManager(factory());
  EXPECT_EQ(manager->state(), ZORVBroadcastStateIdle);
  // Asking twice gives the same non-null pointer, so the coordinator is made once per manager.
  EXPECT_TRUE(ZorvaManagerInternals::broadcastCoordinator(*manager));
  EXPECT_EQ(ZorvaManagerInternals::broadcastCoordinator(*manager),
            ZorvaManagerInternals::broadcastCoordinator(*manager));
}

TEST_F(FacadeTest, EndTellsTheCallbackAndThenForgetsIt) {
  auto manager = ZorvaManagerInternals::makeManager(factory());
  auto callback = std::make_shared<Listener>();
  manager->startStreaming(config, callback);
  platform::drainMainQueue();
  // Ready (1) and then broadcasting (2) reach the per-call callback once the main queue has run.
  EXPECT_EQ(callback->heard(), (Heard{"status 1", "status 2"}));
  // The manager's later "Stopped" (and anything after) no longer reaches it.
  MainQueueHold hold;
  manager->endStreaming(callback);
  // This is checked while the main queue is still held, so the idle status 0 was delivered by
  // endStreaming on the calling thread, not by a queued callback.
  EXPECT_EQ(callback->heard(), (Heard{"status 1", "status 2", "status 0"}));
  hold.letGo();
  // An event pushed straight through the coordinator after the release must not reach the
  // callback; it still has only its three lines.
  ZorvaManagerInternals::broadcastCoordinator(*manager)->notifyListenersWithEvent(ZORVBroadcastEventLowBandwidth, {});
  EXPECT_EQ(callback->heard().size(), 3u);
}

TEST_F(FacadeTest, ListenersAreHeldWeakly) {
  auto manager = ZorvaManagerInternals::makeManager(factory());
  auto kept = std::make_shared<Listener>();
  auto dropped = std::make_shared<Listener>();
  manager->addListener(kept);
  manager->addListener(dropped);
  dropped.reset();  // dies while registered: skipped, never called
  // No per-call callback is passed, so only listeners added beforehand hear the statuses, and the
  // dead one is passed over.
  manager->startStreaming(config, nullptr);
  platform::drainMainQueue();
  EXPECT_EQ(kept->heard(), (Heard{"status 1", "status 2"}));
  manager->endStreaming(nullptr);
}

TEST_F(FacadeTest, RegisteredEncoderFeedsTheCoordinator) {
  auto manager = ZorvaManagerInternals::makeManager(factory());
  auto front = std::make_shared<Front>();
  manager->registerEncoder(front);
  EXPECT_EQ(front->sink,
            std::static_pointer_cast<ZORVMediaSink>(ZorvaManagerInternals::broadcastCoordinator(*manager)));
  // Front clears its sink only when handed the same pointer, so a null sink afterwards shows the
  // coordinator itself was unregistered.
  manager->unregisterEncoder(front);
  EXPECT_FALSE(front->sink);
}

TEST_F(FacadeTest, BroadcastObjectSlotsAndCallback) {
  auto broadcast = ZorvaManagerInternals::makeBroadcast(factory());
  auto first = std::make_shared<Stage>();
  auto second = std::make_shared<Stage>();
  broadcast->setVideoEncoder(first);
  EXPECT_TRUE(first->sink);
  broadcast->setVideoEncoder(second);
  // Replacing the encoder in the slot unregisters the old one.
  EXPECT_FALSE(first->sink);  // unregistered: the coordinator is no longer its sink
  EXPECT_TRUE(second->sink);

  auto old = std::make_shared<Listener>();
  auto callback = std::make_shared<Listener>();
  broadcast->setStatusCallback(old);
  // Setting null after a callback leaves none, and the discarded callback hears nothing from the
  // broadcast below.
  broadcast->setStatusCallback(nullptr);
  EXPECT_FALSE(broadcast->statusCallback());

  // The caller's configuration is copied; the returned status is ready whatever follows.
  auto started = broadcast->startBroadcast(config, callback);
  EXPECT_EQ(started->state(), ZORVBroadcastStateReady);
  platform::drainMainQueue();
  EXPECT_EQ(broadcast->status()->state(), ZORVBroadcastStateBroadcasting);
  // Only the component currently in the video slot is started.
  EXPECT_EQ(second->starts, 1);
  EXPECT_EQ(first->starts, 0);
  EXPECT_TRUE(old->heard().empty());
  EXPECT_EQ(broadcast->endBroadcast(callback)->state(), ZORVBroadcastStateIdle);
  EXPECT_EQ(callback->heard(), (Heard{"status 1", "status 2", "status 0"}));

  // A start that fails at once still answers ready.
  auto bad = std::make_shared<ZorvaConfig>();
  // A default-constructed config has no host, application or stream set. Start still returns
  // ready, yet the callback's last line is already an error in state 0 with code 1, reported
  // without draining the main queue.
  EXPECT_EQ(broadcast->startBroadcast(bad, callback)->state(), ZORVBroadcastStateReady);
  EXPECT_EQ(callback->heard().back(), "error 0 1");
}

TEST_F(FacadeTest, TwoBroadcastObjectsHaveTheirOwnPipelines) {
  auto one = ZorvaManagerInternals::makeBroadcast(factory());
  auto two = ZorvaManagerInternals::makeBroadcast(factory());
  // Each broadcast object has its own coordinator, and each coordinator its own broadcast manager.
  EXPECT_NE(ZorvaManagerInternals::broadcastCoordinator(*one->manager()),
            ZorvaManagerInternals::broadcastCoordinator(*two->manager()));
  EXPECT_NE(ZorvaManagerInternals::broadcastCoordinator(*one->manager())->broadcastManager(),
            ZorvaManagerInternals::broadcastCoordinator(*two->manager())->broadcastManager());
  auto callback = std::make_shared<Listener>();
  one->startBroadcast(config, callback);
  two->startBroadcast(config, callback);
  platform::drainMainQueue();
  // Both pipelines took their own connection from the shared factory.
  EXPECT_EQ(connections.load(), 2);
  EXPECT_EQ(one->status()->state(), ZORVBroadcastStateBroadcasting);
  EXPECT_EQ(two->status()->state(), ZORVBroadcastStateBroadcasting);
  one->endBroadcast(callback);
  EXPECT_EQ(one->status()->state(), ZORVBroadcastStateIdle);
  // Ending one broadcast leaves the other one broadcasting.
  EXPECT_EQ(two->status()->state(), ZORVBroadcastStateBroadcasting);
  two->endBroadcast(callback);
}

}  // namespace
