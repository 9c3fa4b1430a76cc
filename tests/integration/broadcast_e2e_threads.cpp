// One whole broadcast through the SDK object, for the thread checker: capture,
// encoders, the sender queue, the main queue and the caller's thread all at
// work, with data events and pings, an end, and a start again at once.

#include <gtest/gtest.h>
#include <zorv/testserver/TestServer.h>
#include <zorva/platform/CapturePermissions.h>
#include <zorva/platform/Devices.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/View.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/ServerConfig.h"
#include "support/Wait.h"
#include "zorva/broadcast/ZorvaCastrel.h"

using namespace std::chrono_literals;
using namespace zorva;
using platform::CaptureMediaType;
using platform::CapturePermissions;
using testserver::TestServer;
using testsupport::kPatience;

namespace {

class States : public ZORVBroadcastStatusCallback {
 public:
  void onZORVStatus(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
    if (s->state() == ZORVBroadcastStateBroadcasting) broadcasting = true;
  }
  void onZORVError(const std::shared_ptr<ZORVBroadcastStatus>&) override { ++errors; }
  std::atomic<bool> broadcasting{false};
  std::atomic<int> errors{0};
};

// Two rounds run on the one shared instance, and the second start comes right after the first end,
// so the test checks that the SDK can broadcast again without being rebuilt.
TEST(BroadcastEndToEndThreads, BroadcastEndAndStartAgain) {
  TestServer server;
  ASSERT_TRUE(server.start());
  platform::ScopedDefaultDevices devices(platform::testDevices());
  ASSERT_TRUE(devices.ok());
  // Both permission answers are fixed to authorized so capture can start with no prompt; the
  // shared permissions are reset at the end of the test.
  CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Video, platform::kCaptureAuthorizationAuthorized);
  CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Audio, platform::kCaptureAuthorizationAuthorized);
  std::string error;
  auto view = platform::View::makeHeadless(160, 120, &error);
  ASSERT_TRUE(view) << error;

  auto config = testsupport::serverConfig(server.host(), server.port());
  config->setVideoWidth(160);
  config->setVideoHeight(120);
  config->setVideoFrameRate(30);
  config->setVideoBitrate(200000);
  config->setAudioChannels(1);

  auto sdk = ZorvaCastrel::sharedInstance();
  sdk->setConfig(config);
  sdk->setCameraView(view);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Each round gets a fresh States, so a broadcasting flag or error count left from round 0
    // cannot decide round 1.
    auto states = std::make_shared<States>();
    sdk->startStreaming(states);
    // Polls for at most 400 × 50 ms = 20 s and stops early once broadcasting is seen or the first
    // error is counted.
    for (int i = 0; i < 400 && !states->broadcasting.load() && states->errors.load() == 0; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(states->broadcasting.load())
        << "errors: " << states->errors.load() << " state " << sdk->status()->state();
    std::atomic<bool> pinged{false};
    sdk->sendPingRequest([&](const std::shared_ptr<ZORVDataMap>&, bool) { pinged = true; });
    sdk->sendDataEvent(1, "onCue", std::make_shared<ZORVDataMap>(), nullptr);
    // Counts the non-protocol type 9 messages the server has recorded so far; the count covers all
    // rounds, which is why the wait below compares against a baseline.
    const auto video = [&] {
      size_t n = 0;
      for (const auto& m : server.messages()) n += (!m.isProtocol && m.type == 9) ? 1 : 0;
      return n;
    };
    const size_t before = video();
    // Needs at least 15 more type 9 messages than the baseline, and the ping answer, within
    // kPatience.
    EXPECT_TRUE(server.waitUntil([&] { return video() >= before + 15 && pinged.load(); }, kPatience));
    sdk->endStreaming(states);
    // Expects isStreaming to be false as soon as endStreaming returns, before the next round
    // starts at once.
    EXPECT_FALSE(sdk->isStreaming());
    EXPECT_EQ(states->errors.load(), 0);
  }
  // The view is detached and the main queue drained so that work the SDK posted to the main queue
  // runs inside this test.
  sdk->setCameraView(nullptr);
  platform::drainMainQueue();
  CapturePermissions::shared().reset();
}

}  // namespace
