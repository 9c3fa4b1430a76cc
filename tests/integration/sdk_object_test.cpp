// The SDK object's own operations: starts with a configuration or a preset,
// bitrate settings, mute before the microphone exists, application sinks that
// wait for an audio device, and the encoders that follow the configuration.

#include <gtest/gtest.h>
#include <zorva/platform/AudioInputQueue.h>
#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/CapturePermissions.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/View.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broadcast/BroadcastCoordinator.h"
#include "broadcast/ZorvaManagerInternals.h"
#include "zorva/broadcast/ZorvaCastrel.h"
#include "zorva/capture/ZORVAACEncoder.h"
#include "zorva/capture/ZORVAudioDevice.h"
#include "zorva/capture/ZORVH264Encoder.h"

using namespace zorva;
using platform::CaptureMediaType;
using platform::CapturePermissions;

namespace {

// Each status callback becomes "status <state>" and each error "error <state> <code>", appended
// under the mutex, so a test can compare the whole sequence of callbacks as a vector of strings.
class Heard : public ZORVBroadcastStatusCallback {
 public:
  void onZORVStatus(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
    add("status " + std::to_string(s->state()));
  }
  void onZORVError(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
    add("error " + std::to_string(s->state()) + " " + std::to_string(s->error()->code));
  }
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// A sink with no behaviour of its own: the tests use only its identity, to see which audio
// device's observer list holds it.
class AudioTap : public ZORVAudioSink {};

class SdkObjectTest : public ::testing::Test {
 protected:
  // Capture runs on test devices with permission answers fixed to authorised, so no hardware or
  // prompt is involved. The SDK object is a shared instance, so the camera view and mute are reset
  // here and again in TearDown to keep one test's state out of the next.
  void SetUp() override {
    platform::CaptureDevice::useDevices("test:");
    platform::AudioInputQueue::setDefaultDevice("test:");
    CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Video, platform::kCaptureAuthorizationAuthorized);
    CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Audio, platform::kCaptureAuthorizationAuthorized);
    sdk = ZorvaCastrel::sharedInstance();
    sdk->setCameraView(nullptr);
    sdk->setAudioMuted(false);
    config = std::make_shared<ZorvaConfig>();
    config->setHostAddress("127.0.0.1");
    config->setPortNumber(1);
    config->setApplicationName("live");
    config->setStreamName("");  // every start fails at once, without a connection
    config->setVideoEnabled(true);
    config->setAudioEnabled(true);
  }
  // A fresh default configuration and a drained main queue let any work the test queued finish
  // before the permission answers are reset.
  void TearDown() override {
    sdk->setCameraView(nullptr);
    sdk->setAudioMuted(false);
    sdk->setConfig(std::make_shared<ZorvaConfig>());
    platform::drainMainQueue();
    CapturePermissions::shared().reset();
  }
  std::shared_ptr<ZorvaCastrel> sdk;
  std::shared_ptr<ZorvaConfig> config;
};

// A start with the configuration reports exactly one callback, an error with state 0 and code 4,
// and the SDK's own status keeps that code.
TEST_F(SdkObjectTest, StartsWithAConfigurationOrAPreset) {
  auto heard = std::make_shared<Heard>();
  sdk->startStreamingWithConfig(heard, config);
  EXPECT_EQ(heard->lines, std::vector<std::string>{"error 0 4"});  // once
  EXPECT_EQ(sdk->status()->error()->code, 4);

  // Preset 2 replaces the configuration's video settings with 1280x720 at 3750000 bit/s, and its
  // start adds exactly one more line.
  sdk->startStreamingWithPreset(heard, 2);
  EXPECT_EQ(sdk->config()->videoWidth(), 1280u);
  EXPECT_EQ(sdk->config()->videoHeight(), 720u);
  EXPECT_EQ(sdk->config()->videoBitrate(), 3750000u);
  EXPECT_EQ(heard->lines.size(), 2u);
  sdk->endStreaming(heard);
}

// A positive bitrate is applied as given, while zero or a negative value sets 1500000 again, even
// after another value was in effect.
TEST_F(SdkObjectTest, BitrateOfZeroOrBelowMeansTheDefault) {
  sdk->updateEncoderTargetBitrate(0);
  EXPECT_EQ(sdk->h264Encoder()->targetBitRate(), 1500000u);
  sdk->updateEncoderTargetBitrate(800000);
  EXPECT_EQ(sdk->h264Encoder()->targetBitRate(), 800000u);
  sdk->updateEncoderTargetBitrate(-5);
  EXPECT_EQ(sdk->h264Encoder()->targetBitRate(), 1500000u);
}

// Mute and sink registration are accepted before any audio device exists and are held until one is
// made. The device comes up paused because mute was already set, and the tap is already among its
// observers.
TEST_F(SdkObjectTest, MuteAndAudioSinksWaitForTheDevice) {
  std::string error;
  auto view = platform::View::makeHeadless(160, 120, &error);
  ASSERT_TRUE(view) << error;
  auto tap = std::make_shared<AudioTap>();
  sdk->setAudioMuted(true);
  EXPECT_TRUE(sdk->isAudioMuted());
  sdk->registerAudioSink(tap);
  EXPECT_FALSE(sdk->audioDevice());

  // The configuration goes in first so that audio is enabled when the view arrives and the device
  // gets made.
  sdk->setConfig(config);
  sdk->setCameraView(view);  // audio enabled: makes the device
  auto device = sdk->audioDevice();
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->paused());
  EXPECT_TRUE(sdk->isAudioMuted());
  EXPECT_TRUE(device->audioObservers().hasObserver(tap));
  EXPECT_TRUE(sdk->cameraPreview());

  // A new view drops the device; the sink moves on to the next one.
  sdk->setCameraView(view);
  // Setting the view again, even the same one, replaces the device, and the registered tap carries
  // over to the new one. Unregistering removes it from the current device.
  ASSERT_TRUE(sdk->audioDevice());
  EXPECT_NE(sdk->audioDevice(), device);
  EXPECT_TRUE(sdk->audioDevice()->audioObservers().hasObserver(tap));
  sdk->unregisterAudioSink(tap);
  EXPECT_FALSE(sdk->audioDevice()->audioObservers().hasObserver(tap));
}

// With no stream running, each setConfig re-reads the enabled flags and adds or removes the AAC
// and H.264 encoders as broadcast components of the coordinator to match them.
TEST_F(SdkObjectTest, EncodersFollowTheConfigurationWhileIdle) {
  auto coordinator = ZorvaManagerInternals::broadcastCoordinator(*sdk->zorvaManager());
  config->setAudioEnabled(false);
  sdk->setConfig(config);
  EXPECT_FALSE(coordinator->hasBroadcastComponent(sdk->aacEncoder()));
  EXPECT_TRUE(coordinator->hasBroadcastComponent(sdk->h264Encoder()));
  config->setVideoEnabled(false);
  config->setAudioEnabled(true);
  sdk->setConfig(config);
  EXPECT_TRUE(coordinator->hasBroadcastComponent(sdk->aacEncoder()));
  EXPECT_FALSE(coordinator->hasBroadcastComponent(sdk->h264Encoder()));
}

}  // namespace
