// The process-wide device defaults reach the display link and the audio output
// a stream player makes inside itself: a test that names no device on the
// player drives both through the manual twins it finds by name.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <zorv/testserver/TestServer.h>
#include <zorva/platform/AudioOutput.h>
#include <zorva/platform/Devices.h>
#include <zorva/platform/DisplayLink.h>
#include <zorva/platform/Queue.h>

#include "playback/QVEPlayer.h"
#include "support/PacedFeeder.h"
#include "support/PlayerHarness.h"
#include "support/Wait.h"

namespace zorva {
namespace {

using namespace std::chrono;
using namespace platform;

TEST(DeviceSelection, DefaultsReachTheLinkAndOutputAPlayerMakes) {
  ScopedDefaultDevices devices(testDevices());
  ASSERT_TRUE(devices.ok());
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  testsupport::PacedFeeder feeder(server, "cam", testsupport::liveTestMedia());
  feeder.start();
  auto callback = std::make_shared<testsupport::RecordingPlayerCallback>();
  auto player = QVEPlayer::make(*testsupport::playConfig(server.host(), server.port()), callback, {});
  player->play();
  ASSERT_TRUE(callback->waitForState(ZORVPlayerStateBuffering, testsupport::kPatience));

  auto link = ManualDisplayLink::find();
  ASSERT_TRUE(link);
  EXPECT_EQ(link, player->displayLink());
  std::shared_ptr<ManualAudioOutput> output;
  ASSERT_TRUE(testsupport::waitUntil([&] { return (output = ManualAudioOutput::find()) != nullptr; }));

  // Display periods driven from here, in step with the stream: audio rendered,
  // then a tick, until a picture was shown (a minute at most).
  uint64_t rendered = 0;
  const auto giveUp = steady_clock::now() + testsupport::kPatience;
  while (player->framesRendered() == 0 && steady_clock::now() < giveUp) {
    rendered += output->render(1470).size();
    drainMainQueue();
    link->tick();
    std::this_thread::sleep_for(milliseconds(33));
  }
  EXPECT_GT(rendered, 0u);
  EXPECT_GT(player->framesRendered(), 0u);
  player->stop();
}

}  // namespace
}  // namespace zorva
