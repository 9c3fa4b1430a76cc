// The broadcast coordinator with stand-in components, capture fronts and
// connections: the start preconditions, the audio settings it fills in, the
// manager's codes, the order of the components and of their start and stop, and
// the races between a stop and a start that is still connecting.

#include <gtest/gtest.h>
#include <zorva/platform/AudioSession.h>
#include <zorva/platform/CapturePermissions.h>
#include <zorva/platform/Devices.h>
#include <zorva/platform/Queue.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/BroadcastCoordinator.h"
#include "broadcast/ZorvaManagerInternals.h"
#include "lib/broadcast/broadcast_test_util.h"
#include "support/Wait.h"
#include "zorva/foundation/ZORVDataEvent.h"

using namespace zorva;
using namespace zorva::broadcasttest;
using platform::CaptureMediaType;
using platform::CapturePermissions;

namespace {

using Log = std::shared_ptr<std::vector<std::string>>;

// A component that logs every call under its name; what it consumes is chosen
// by the optional interfaces of its subclasses.
class Component : public ZORVBroadcastComponent,
                  public ZORVBroadcastComponent::BroadcasterRegistration,
                  public ZORVBroadcastComponent::SinkRegistration {
 public:
  // Every component and the capture front of one test share the same log, so the log shows the
  // order of calls across all of them, each entry written as "name.call".
  Component(std::string name, Log log) : name_(std::move(name)), log_(std::move(log)) {}
  std::shared_ptr<ZORVBroadcastStatus> getStatus() override { return ZORVBroadcastStatus::status(); }
  std::shared_ptr<ZORVBroadcastStatus> prepareForBroadcast(const std::shared_ptr<const ZORVStreamConfig>&) override {
    // Logs "name.prepare" and fails only when failPrepare has been set to a nonzero code.
    return step("prepare", failPrepare);
  }
  std::shared_ptr<ZORVBroadcastStatus> startBroadcasting() override { return step("start", failStart); }
  std::shared_ptr<ZORVBroadcastStatus> stopBroadcasting() override { return step("stop", failStop); }
  void registerBroadcaster(const std::shared_ptr<ZorvaBroadcaster>&) override { note("registerBroadcaster"); }
  void unregisterBroadcaster(const std::shared_ptr<ZorvaBroadcaster>&) override { note("unregisterBroadcaster"); }
  // Keeps each sink it is given, so a test can check that the coordinator registered itself as
  // this component's sink.
  void registerSink(const std::shared_ptr<ZORVMediaSink>& sink) override { sinks.push_back(sink); }
  // Empties the whole list whatever sink it is given, so an empty list after unregistering shows
  // that the coordinator took its sink off.
  void unregisterSink(const std::shared_ptr<ZORVMediaSink>&) override { sinks.clear(); }

  void note(const std::string& what) { log_->push_back(name_ + "." + what); }
  // Logs the call first, so a failing step still shows in the order; a failCode of 0 gives a plain
  // status, any other gives an IDLE status whose error carries that code. For example, failStart =
  // 102 on "b" gives code 102 with the text "bstart".
  std::shared_ptr<ZORVBroadcastStatus> step(const std::string& what, int64_t failCode) {
    note(what);
    if (failCode == 0) return ZORVBroadcastStatus::status();
    return ZORVBroadcastStatus::statusWithStateAndError(ZORVBroadcastStateIdle,
                                                        Error{"com.example.component", failCode, name_ + what});
  }

  // Zero means the step succeeds; any other value becomes the error code of that step's status,
  // and tests set these after registering the component.
  int64_t failPrepare = 0;
  int64_t failStart = 0;
  int64_t failStop = 0;
  std::vector<std::shared_ptr<ZORVMediaSink>> sinks;

 protected:
  std::string name_;
  Log log_;
};

// Consumes raw captured audio and answers whether it can convert a stream format; the answer is
// fixed at construction, yes by default.
class AudioCaptureComponent : public Component,
                              public ZORVAudioSink,
                              public ZORVAudioSink::AudioFrameWasCaptured,
                              public ZORVAudioSink::CanConvertStreamWithDescription {
 public:
  AudioCaptureComponent(std::string name, Log log, bool canConvert = true)
      : Component(std::move(name), std::move(log)), canConvert_(canConvert) {}
  void audioFrameWasCaptured(const void*, uint32_t, platform::MediaTime, double) override { note("audio"); }
  // Logs each question, so a test can tell which components were asked and in what order before
  // one said no.
  bool canConvertStreamWithDescription(const platform::AudioStreamBasicDescription&) override {
    note("canConvert");
    return canConvert_;
  }

 private:
  bool canConvert_;
};

// Consumes only encoded audio; the tests use it to place encoded consumers in the component order
// and to show that they get no raw frames.
class AudioEncodedComponent : public Component, public ZORVMediaSink::AudioFrameWasEncoded {
 public:
  using Component::Component;
  void audioFrameWasEncoded(const void*, uint32_t, platform::MediaTime, double) override { note("encodedAudio"); }
};

// Consumes raw captured video only.
class VideoCaptureComponent : public Component, public ZORVVideoSink {
 public:
  using Component::Component;
  void videoFrameWasCaptured(const platform::PixelBufferRef&, platform::MediaTime, platform::MediaTime) override {
    note("video");
  }
};

// Consumes only encoded video; raw frames from the capture path must not reach it.
class VideoEncodedComponent : public Component, public ZORVMediaSink::VideoFrameWasEncoded {
 public:
  using Component::Component;
  void videoFrameWasEncoded(const platform::MediaSampleRef&) override { note("encodedVideo"); }
};

// An encoder registered with the coordinator that writes "front.startEncoding" and
// "front.stopEncoding" into the components' log, so the tests can see where the encoder starts and
// stops among the component steps.
class CaptureFront : public ZORVEncoder {
 public:
  explicit CaptureFront(Log log) : log_(std::move(log)) {}
  // Always succeeds, so a start's outcome depends on the components alone.
  bool startEncoding(const std::shared_ptr<const ZorvaConfig>&) override {
    log_->push_back("front.startEncoding");
    encoding_ = true;
    return true;
  }
  void stopEncoding() override {
    log_->push_back("front.stopEncoding");
    encoding_ = false;
  }
  // Reports the last start or stop, which tests read to see whether a broadcast actually began or
  // ended.
  bool isEncoding() const override { return encoding_; }

 private:
  Log log_;
  bool encoding_ = false;
};

// Counts the data events it is handed, so tests can tell which sinks still receive after one is
// unregistered.
class DataSink : public ZORVDataSink {
 public:
  void onData(const std::shared_ptr<const ZORVDataEvent>&) override { ++received; }
  int received = 0;
};

// Table-driven tests call SetUp and TearDown once per case themselves, so every member is rebuilt
// in SetUp and not only at construction.
class BroadcastCoordinatorTest : public ::testing::Test {
 protected:
  // Rebuilds the listener, the log and the coordinator so that each case starts from nothing heard
  // and no connection made.
  void SetUp() override {
    listener = std::make_shared<Listener>();
    log = std::make_shared<std::vector<std::string>>();
    client.reset();
    connections = 0;
    // Capture is granted by default; cases that need a refusal replace the answers after SetUp.
    grantCapture();
    // The factory reads connectResult when a connect begins, not when the coordinator is made, so
    // a test may set it after SetUp; it counts each connect and keeps the newest client for the
    // test to inspect.
    coordinator = BroadcastCoordinator::make([this] {
      ++connections;
      client = std::make_shared<InstantClient>(connectResult);
      return client;
    });
    coordinator->addListener(listener);
    config = streamConfig(true);
  }
  // Stops a broadcast that is still running, then drains the main queue so the late "Started" or
  // "Stopped" lands while the coordinator still exists, and finally resets the shared permission
  // and audio-session state for the next case.
  void TearDown() override {
    if (coordinator->broadcasting()) coordinator->stopSink();
    platform::drainMainQueue();
    CapturePermissions::shared().reset();
    platform::AudioSession::shared().reset();
  }

  // Starts and lets the manager's "Started" run.
  void startBroadcast() {
    // READY is announced before startSink returns; the drain then runs the manager's queued
    // "Started", which moves the state to BROADCASTING.
    coordinator->startSink(config);
    platform::drainMainQueue();
  }

  // The result every client made by the fixture's factory gives on connect.
  int connectResult = ZORVClientResultCodeSuccess;
  // Counts connects begun; a refused start must leave it unchanged.
  std::atomic<int> connections{0};
  std::shared_ptr<InstantClient> client;
  std::shared_ptr<BroadcastCoordinator> coordinator;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  std::shared_ptr<ZorvaConfig> config;
  Log log = std::make_shared<std::vector<std::string>>();
};

using Heard = std::vector<std::string>;

// Each case breaks one field or one permission; the hold keeps the main queue from running, so
// heard() shows only what startSink announced synchronously.
TEST_F(BroadcastCoordinatorTest, StartPreconditions) {
  struct Case {
    const char* name;
    void (*change)(ZorvaConfig&);
    platform::CaptureAuthorizationStatus camera;
    platform::CaptureAuthorizationStatus microphone;
    // Heard entries read "status S" or "error S C", with S the state (0 IDLE, 1 READY, 2
    // BROADCASTING) and C the error code.
    Heard expected;  // synchronously, before any connection result
    int connects;
    std::optional<std::string> description;
  };
  const auto ok = platform::kCaptureAuthorizationAuthorized;
  const auto denied = platform::kCaptureAuthorizationDenied;
  const auto restricted = platform::kCaptureAuthorizationRestricted;
  const auto unknown = platform::kCaptureAuthorizationNotDetermined;
  // Missing stream, host, port or application give IDLE errors 4, 1, 2 and 3 and no connect; a
  // denied or restricted camera gives 11 and a denied microphone 12, but only while that medium is
  // enabled; an undetermined permission does not block, so the start reaches READY and connects
  // once.
  const Case cases[] = {
      {"empty stream",
       [](ZorvaConfig& c) { c.setStreamName(""); },
       ok,
       ok,
       {"error 0 4"},
       0,
       "The stream name is missing or invalid"},
      {"empty host",
       [](ZorvaConfig& c) { c.setHostAddress(""); },
       ok,
       ok,
       {"error 0 1"},
       0,
       "The host address is missing or invalid"},
      {"port 0",
       [](ZorvaConfig& c) { c.setPortNumber(0); },
       ok,
       ok,
       {"error 0 2"},
       0,
       "The connection port number is invalid"},
      {"empty application",
       [](ZorvaConfig& c) { c.setApplicationName(""); },
       ok,
       ok,
       {"error 0 3"},
       0,
       "The application name is missing or invalid"},
      {"camera denied",
       [](ZorvaConfig&) {},
       denied,
       ok,
       {"error 0 11"},
       0,
       "The user has denied camera access, and the config setting specifies that video is enabled"},
      {"camera restricted", [](ZorvaConfig&) {}, restricted, ok, {"error 0 11"}, 0, std::nullopt},
      {"camera denied, video off",
       [](ZorvaConfig& c) { c.setVideoEnabled(false); },
       denied,
       ok,
       {"status 1"},
       1,
       std::nullopt},
      {"microphone denied",
       [](ZorvaConfig&) {},
       ok,
       denied,
       {"error 0 12"},
       0,
       "The user has denied microphone access, and the config setting specifies that audio is enabled"},
      {"microphone denied, audio off",
       [](ZorvaConfig& c) { c.setAudioEnabled(false); },
       ok,
       denied,
       {"status 1"},
       1,
       std::nullopt},
      {"not determined", [](ZorvaConfig&) {}, unknown, unknown, {"status 1"}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's SetUp is called per case, so each row gets a fresh coordinator and listener.
    SetUp();
    // Fixed answers override the granted defaults for this row only, since TearDown resets the
    // permissions.
    CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Video, c.camera);
    CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Audio, c.microphone);
    // The change is made on the shared config before the start, so the start reads it.
    c.change(*config);
    MainQueueHold hold;
    coordinator->startSink(config);
    EXPECT_EQ(listener->heard(), c.expected);
    EXPECT_EQ(connections.load(), c.connects);
    if (c.description) {
      ASSERT_TRUE(listener->lastError.has_value());
      EXPECT_EQ(listener->lastError->description, c.description);
      // Only checked for rows with a description.
      EXPECT_EQ(listener->lastError->domain, ZorvaCastrelSDKErrorDomain);
    }
    // The hold is lifted before TearDown so queued main-queue work runs while the coordinator is
    // still alive.
    hold.letGo();
    TearDown();
  }
}

// Permissions answered from the device nodes of a machine that has none: the
// synthetic camera and the tone microphone need no permission, and a missing
// device keeps its code with a text that names it.
TEST_F(BroadcastCoordinatorTest, TwinsNeedNoPermissionAndAMissingDeviceIsNamed) {
  // Device names of the form "kind:argument"; "test:" devices need no permission, while devices
  // looked up in the empty node directory are missing and keep codes 11 and 12, with a text that
  // names the device as given.
  struct Case {
    const char* camera;
    const char* microphone;
    Heard expected;
    std::optional<std::string> description;
  };
  const Case cases[] = {
      {"test:", "test:", {"status 1"}, std::nullopt},
      {"null:", "test:hz=880", {"status 1"}, std::nullopt},
      {"v4l2:/nonexistent/video0",
       "test:",
       {"error 0 11"},
       "The camera v4l2:/nonexistent/video0 is missing, and the config setting specifies that video is enabled"},
      {"v4l2:",
       "test:",
       {"error 0 11"},
       "The camera v4l2: is missing, and the config setting specifies that video is enabled"},
      {"test:",
       "alsa:default",
       {"error 0 12"},
       "The microphone alsa:default is missing, and the config setting specifies that audio is enabled"},
  };
  // One empty directory serves as both the camera and the microphone node root, so any device that
  // needs a node is not found.
  const std::string none = ::testing::TempDir() + "zorva-no-nodes-" + std::to_string(getpid());
  std::filesystem::create_directories(none);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera + std::string(" ") + c.microphone);
    SetUp();
    // Sets the default camera and microphone names for this scope; the last two names are left
    // empty.
    platform::ScopedDefaultDevices devices(platform::DeviceNames{c.camera, c.microphone, "", ""});
    ASSERT_TRUE(devices.ok());
    CapturePermissions::shared().useDeviceNodes(none, none);
    MainQueueHold hold;
    coordinator->startSink(config);
    EXPECT_EQ(listener->heard(), c.expected);
    if (c.description) {
      ASSERT_TRUE(listener->lastError.has_value());
      EXPECT_EQ(listener->lastError->description, c.description);
    }
    hold.letGo();
    TearDown();
  }
  std::filesystem::remove_all(none);
}

// The coordinator fills in a zero rate from the hardware and a zero bitrate from the rate and
// channel count, on a copy of the caller's configuration.
TEST_F(BroadcastCoordinatorTest, FillsAudioRateAndBitrateWhenZero) {
  struct Case {
    uint64_t rate, bitrate, channels;
    double hardwareRate;
    uint32_t expectedRate, expectedBitrate;
  };
  // In these rows a zero bitrate becomes 64000 per channel at 44.1 kHz or more and 32000 per
  // channel below: 22050 Hz gives 32000, and 44100 Hz with two channels gives 2 × 64000 = 128000.
  // Rates are moved to a recordable AAC rate, so 40000 and 44099 read 44100 and 96000 reads 48000.
  const Case cases[] = {
      {0, 0, 1, 48000, 48000, 64000},
      {0, 0, 1, 22050, 22050, 32000},
      {0, 0, 2, 44100, 44100, 128000},
      {44100, 0, 1, 22050, 44100, 64000},  // exactly 44.1 kHz: the higher tier
      {32000, 0, 1, 48000, 32000, 32000},
      {0, 96000, 1, 48000, 48000, 96000},
      {44100, 48000, 1, 22050, 44100, 48000},
      // The announced rate is the AAC rate the microphone records at.
      {40000, 0, 1, 48000, 44100, 64000},
      {0, 0, 2, 44099, 44100, 128000},
      {96000, 0, 1, 48000, 48000, 64000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardwareRate);
    SetUp();
    // The hardware rate matters only when the configured rate is zero; the row with 44100
    // configured over 22050 hardware keeps 44100.
    platform::AudioSession::shared().setHardwareSampleRate(c.hardwareRate);
    config->setAudioSampleRate(c.rate);
    config->setAudioBitrate(c.bitrate);
    config->setAudioChannels(c.channels);
    coordinator->startSink(config);
    // The connect ran inside startSink, so the client already holds the audio settings it was
    // given without a drain.
    ASSERT_TRUE(client);
    EXPECT_EQ(client->audioRate.load(), c.expectedRate);
    EXPECT_EQ(client->audioBitrate.load(), c.expectedBitrate);
    EXPECT_EQ(coordinator->config()->audioSampleRate(), c.expectedRate);
    // The caller's configuration is left as it was.
    EXPECT_EQ(config->audioSampleRate(), c.rate);
    TearDown();
  }
}

// First maps manager codes straight through the table, then drives real starts into manager
// failures to check the text each code produces.
TEST_F(BroadcastCoordinatorTest, ManagerFailureCodesBecomeSdkErrors) {
  struct Case {
    int managerCode;
    int64_t sdkCode;
  };
  // The table is indexed by manager code; anything outside it is a connection error.
  const Case cases[] = {{0, 15}, {1, 7}, {2, 6}, {3, 15}, {4, 8}, {5, 15}, {6, 15}, {7, 5}, {8, 15}, {-3, 15}};
  for (const auto& c : cases) {
    EXPECT_EQ(BroadcastCoordinator::errorFromBroadcastError(c.managerCode), c.sdkCode) << c.managerCode;
  }

  // A host full of format specifiers; the error text must print it unchanged.
  config->setHostAddress("bad%s%n.example");
  for (int code : {1, 2, 3, 4, 7}) {
    SCOPED_TRACE(code);
    // The coordinator is not rebuilt between codes, so only the listener's log is cleared.
    listener->log.clear();
    MainQueueHold hold;
    coordinator->startSink(config);
    // The failure arrives while "Started" is still queued behind the hold, so the error follows
    // READY.
    coordinator->handleManagerCallback(code, "x", {});
    const int64_t sdk = BroadcastCoordinator::errorFromBroadcastError(code);
    EXPECT_EQ(listener->heard(), (Heard{"status 1", "error 0 " + std::to_string(sdk)}));
    ASSERT_TRUE(listener->lastError);
    // Only manager code 7 maps to code 5, whose text speaks of credentials; every other code names
    // the host.
    if (sdk == 5) {
      EXPECT_EQ(listener->lastError->description, "The user name or password is invalid");
    } else {
      // The host is printed as it stands, not read as a format.
      EXPECT_EQ(listener->lastError->description, "An error occurred when trying to connect to host: bad%s%n.example");
    }
    // Stopping before the queue runs leaves the queued "Started" and "Stopped" to find the state
    // already IDLE.
    coordinator->stopSink();
    hold.letGo();
    EXPECT_EQ(listener->heard().size(), 2u);  // the late "Started" and "Stopped" change nothing
  }
}

TEST_F(BroadcastCoordinatorTest, ConnectFailureReadsReadyThenIdleWithError) {
  // Set after SetUp; the factory reads it when the connect begins.
  connectResult = ZORVClientResultCodeConnectFailed;
  MainQueueHold hold;
  coordinator->startSink(config);
  // Only READY is heard synchronously; the failure is reported through the main queue.
  EXPECT_EQ(listener->heard(), Heard{"status 1"});
  hold.letGo();
  EXPECT_EQ(listener->heard(), (Heard{"status 1", "error 0 15"}));
  EXPECT_EQ(coordinator->state(), ZORVBroadcastStateIdle);
}

// Manager codes 9 to 12 become events 1 to 5: a lowered or equal bitrate is event 2, a raised one
// event 3; an incomplete bitrate report and the unknown code 42 produce nothing.
TEST_F(BroadcastCoordinatorTest, EventsFromTheManager) {
  startBroadcast();
  listener->log.clear();
  // Builds the manager's bitrate data under its own keys, which the coordinator renames for the
  // listeners.
  auto bitrates = [](uint64_t current, uint64_t previous) {
    ZORVStatusData d;
    d[CastrelCurrentBitrateKey] = current;
    d[CastrelPreviousBitrateKey] = previous;
    return d;
  };
  coordinator->handleManagerCallback(9, "Limited Bandwidth", {});
  coordinator->handleManagerCallback(10, "Bitrate Changed", bitrates(800000, 1000000));
  coordinator->handleManagerCallback(10, "Bitrate Changed", bitrates(1000000, 800000));
  // Reads the data of the raise from 800000 to 1000000, the last event heard before this check.
  EXPECT_EQ(std::any_cast<uint64_t>(listener->lastEventData.at(ZORVBroadcastStatusNewBitrateKey)), 1000000u);
  EXPECT_EQ(std::any_cast<uint64_t>(listener->lastEventData.at(ZORVBroadcastStatusPreviousBitrateKey)), 800000u);
  coordinator->handleManagerCallback(10, "Bitrate Changed", bitrates(500, 500));  // equal counts as reduced
  ZORVStatusData onlyOne;
  onlyOne[CastrelCurrentBitrateKey] = uint64_t{5};
  coordinator->handleManagerCallback(10, "Bitrate Changed", onlyOne);  // incomplete: nothing
  coordinator->handleManagerCallback(11, "Encoding Paused", {});
  coordinator->handleManagerCallback(12, "Encoding Resumed", {});
  coordinator->handleManagerCallback(42, "Unknown Error", {});
  EXPECT_EQ(listener->heard(), (Heard{"event 1", "event 2", "event 3", "event 2", "event 4", "event 5"}));
  // Events leave the state alone and do not keep their data.
  EXPECT_EQ(coordinator->state(), ZORVBroadcastStateBroadcasting);
  EXPECT_TRUE(coordinator->status()->data().empty());
}

// While BROADCASTING only IDLE is a permitted next state; a success towards READY is dropped
// without a word.
TEST_F(BroadcastCoordinatorTest, StateChangesFollowTheMachine) {
  startBroadcast();
  listener->log.clear();
  EXPECT_FALSE(coordinator->canChangeState(ZORVBroadcastStateReady));
  EXPECT_FALSE(coordinator->canChangeState(ZORVBroadcastStateBroadcasting));
  EXPECT_TRUE(coordinator->canChangeState(ZORVBroadcastStateIdle));
  coordinator->notifyListenersWithSuccess(ZORVBroadcastStateReady);
  EXPECT_TRUE(listener->heard().empty());
  // An error that cannot change the state still reaches the listeners.
  coordinator->notifyListenersWithError(14, ZORVBroadcastStateReady);
  EXPECT_EQ(listener->heard(), Heard{"error 2 14"});
  EXPECT_EQ(listener->lastError->description, "Invalid audio configuration");
}

// Registered in a scrambled order on purpose: the coordinator prepares audio consumers first
// (capture before encoded), then video consumers the same way, and the rest last.
TEST_F(BroadcastCoordinatorTest, ComponentsAreOrderedCaptureBeforeEncoded) {
  auto encodedAudio = std::make_shared<AudioEncodedComponent>("encodedAudio", log);
  auto encodedVideo = std::make_shared<VideoEncodedComponent>("encodedVideo", log);
  auto other = std::make_shared<Component>("other", log);
  auto audioCapture = std::make_shared<AudioCaptureComponent>("audioCapture", log);
  auto videoCapture = std::make_shared<VideoCaptureComponent>("videoCapture", log);
  for (const std::shared_ptr<ZORVBroadcastComponent>& c :
       std::initializer_list<std::shared_ptr<ZORVBroadcastComponent>>{encodedAudio, encodedVideo, other, audioCapture,
                                                                      videoCapture}) {
    coordinator->registerBroadcastComponent(c);
  }
  (void)coordinator->startEncoders();
  // Prepare is each component's first call, so the first five log entries are the prepares in the
  // coordinator's order.
  const Heard prepares(log->begin(), log->begin() + 5);
  EXPECT_EQ(prepares, (Heard{"audioCapture.prepare", "encodedAudio.prepare", "videoCapture.prepare",
                             "encodedVideo.prepare", "other.prepare"}));
  // The coordinator is every component's sink until it is unregistered.
  EXPECT_EQ(audioCapture->sinks.size(), 1u);
  // Unregistering also takes the coordinator's sink off the component.
  coordinator->unregisterBroadcastComponent(audioCapture);
  EXPECT_TRUE(audioCapture->sinks.empty());
}

// A start prepares every component, starts the encoder, registers the broadcaster on each
// component and then starts each one; a stop undoes this in reverse groups, ending the encoder
// last.
TEST_F(BroadcastCoordinatorTest, StartAndStopOrderAndWhichErrorWins) {
  auto a = std::make_shared<Component>("a", log);
  auto b = std::make_shared<Component>("b", log);
  auto front = std::make_shared<CaptureFront>(log);
  coordinator->registerBroadcastComponent(a);
  coordinator->registerBroadcastComponent(b);
  coordinator->registerEncoder(front);

  auto started = coordinator->startEncoders();
  EXPECT_EQ(*log, (Heard{"a.prepare", "b.prepare", "front.startEncoding", "a.registerBroadcaster",
                         "b.registerBroadcaster", "a.start", "b.start"}));
  EXPECT_EQ(started->state(), ZORVBroadcastStateBroadcasting);
  EXPECT_FALSE(started->hasError());

  log->clear();
  auto stopped = coordinator->stopEncoders();
  EXPECT_EQ(*log,
            (Heard{"a.unregisterBroadcaster", "b.unregisterBroadcaster", "a.stop", "b.stop", "front.stopEncoding"}));
  EXPECT_EQ(stopped->state(), ZORVBroadcastStateIdle);

  // The last failing step wins: b's start over a's prepare; b's stop over a's.
  a->failPrepare = 101;
  b->failStart = 102;
  // a's prepare fails with 101 but the start goes on, and b's later start failure, 102, is the one
  // reported.
  EXPECT_EQ(coordinator->startEncoders()->error()->code, 102);
  a->failStop = 103;
  b->failStop = 104;
  // Both stops fail; b stops after a, so its 104 is reported.
  EXPECT_EQ(coordinator->stopEncoders()->error()->code, 104);
}

// Components and the encoder are started only when "Started" runs on the main queue; the stop ends
// them at once.
TEST_F(BroadcastCoordinatorTest, StartedRunsTheComponentsAndStopEndsThem) {
  auto a = std::make_shared<Component>("a", log);
  auto front = std::make_shared<CaptureFront>(log);
  coordinator->registerBroadcastComponent(a);
  coordinator->registerEncoder(front);

  MainQueueHold hold;
  coordinator->startSink(config);
  // No component has been touched yet, since the hold keeps "Started" waiting.
  EXPECT_EQ(listener->heard(), Heard{"status 1"});  // READY before the call returned
  EXPECT_TRUE(log->empty());
  hold.letGo();
  EXPECT_EQ(listener->heard(), (Heard{"status 1", "status 2"}));
  EXPECT_TRUE(front->isEncoding());

  log->clear();
  coordinator->stopSink();
  // IDLE is announced synchronously by the stop.
  EXPECT_EQ(listener->heard(), (Heard{"status 1", "status 2", "status 0"}));
  EXPECT_FALSE(front->isEncoding());
  EXPECT_FALSE(coordinator->broadcasting());
  // The manager's "Stopped" finds the state idle already: nobody hears it.
  platform::drainMainQueue();
  EXPECT_EQ(listener->heard().size(), 3u);
}

// Whatever code the component fails with, the listener hears the coordinator's code 13 in state
// READY, and the broadcast then ends in IDLE.
TEST_F(BroadcastCoordinatorTest, ComponentThatFailsToStartEndsTheBroadcast) {
  auto a = std::make_shared<Component>("a", log);
  a->failStart = 0x21707269;  // the microphone is held by someone else
  coordinator->registerBroadcastComponent(a);
  startBroadcast();
  EXPECT_EQ(listener->heard(), (Heard{"status 1", "error 1 13", "status 0"}));
  EXPECT_FALSE(coordinator->broadcasting());
}

// Two ways a stop can land before "Started" runs; in both, "Started" must not start the
// components.
TEST_F(BroadcastCoordinatorTest, StopBeforeStartedIsNotUndone) {
  auto a = std::make_shared<Component>("a", log);
  auto front = std::make_shared<CaptureFront>(log);
  coordinator->registerBroadcastComponent(a);
  coordinator->registerEncoder(front);

  // Stop right after the start, before "Started" ran on the main queue.
  MainQueueHold hold;
  coordinator->startSink(config);
  // The stop runs while "Started" is still queued, so the queued "Started" must find it and do
  // nothing.
  coordinator->stopSink();
  hold.letGo();
  EXPECT_EQ(listener->heard(), (Heard{"status 1", "status 0"}));
  EXPECT_FALSE(front->isEncoding());
  EXPECT_EQ(std::count(log->begin(), log->end(), "a.start"), 0);

  // A stop that came while the connection was still being made (and so found
  // nothing to disconnect): "Started" ends the connection instead of starting.
  listener->log.clear();
  log->clear();
  MainQueueHold secondHold;
  coordinator->startSink(config);
  // Sets IDLE without disconnecting, as a stop would that found no connection yet; broadcasting()
  // still reads true, and "Started" must then close the connection instead of starting.
  coordinator->notifyListenersWithSuccess(ZORVBroadcastStateIdle);
  ASSERT_TRUE(coordinator->broadcasting());
  secondHold.letGo();
  EXPECT_FALSE(coordinator->broadcasting());
  EXPECT_EQ(std::count(log->begin(), log->end(), "a.start"), 0);
  EXPECT_EQ(listener->heard(), (Heard{"status 1", "status 0"}));
}

TEST_F(BroadcastCoordinatorTest, StaleStoppedDoesNotEndTheNextStart) {
  auto a = std::make_shared<Component>("a", log);
  coordinator->registerBroadcastComponent(a);

  // The "Stopped" of an ended broadcast reaches the coordinator only after the
  // next start announced READY, before its connection is made: it must not
  // turn that start to IDLE.
  struct LateStopped : Listener {
    std::weak_ptr<BroadcastCoordinator> coordinator;
    void onZORVStatus(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
      auto c = coordinator.lock();
      if (s->state() == ZORVBroadcastStateReady && c && !c->broadcasting()) c->handleManagerCallback(6, "Stopped", {});
    }
  };
  auto late = std::make_shared<LateStopped>();
  late->coordinator = coordinator;
  coordinator->addListener(late);
  MainQueueHold hold;
  coordinator->startSink(config);
  hold.letGo();
  // Removed before the checks and the stop so it can affect only this one start.
  coordinator->removeListener(late);
  EXPECT_EQ(coordinator->state(), ZORVBroadcastStateBroadcasting);
  EXPECT_EQ(listener->heard(), (Heard{"status 1", "status 2"}));
  // One start of the component shows that "Started" ran in full despite the stale "Stopped".
  EXPECT_EQ(std::count(log->begin(), log->end(), "a.start"), 1);
  coordinator->stopSink();
}

// A stop that comes while a start gets ready, before its connect has begun,
// ends that start: no connection is made, the start reads READY then IDLE, and
// the next start connects as usual.
TEST_F(BroadcastCoordinatorTest, AStopBeforeTheConnectBeganEndsTheStart) {
  auto a = std::make_shared<Component>("a", log);
  coordinator->registerBroadcastComponent(a);
  struct StopOnReady : Listener {
    std::weak_ptr<BroadcastCoordinator> coordinator;
    bool armed = true;
    void onZORVStatus(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
      // std::exchange disarms the listener after the first READY so it stops only once.
      if (s->state() != ZORVBroadcastStateReady || !std::exchange(armed, false)) return;
      if (auto c = coordinator.lock()) c->stopSink();
    }
  };
  enum class When { DuringTheChecks, OnReady };
  for (When when : {When::DuringTheChecks, When::OnReady}) {
    SCOPED_TRACE(when == When::DuringTheChecks ? "during the checks" : "on READY");
    listener->log.clear();
    log->clear();
    connections = 0;
    auto stopper = std::make_shared<StopOnReady>();
    if (when == When::DuringTheChecks) {
      // The camera's permission is asked in the start's checks: the stop comes then.
      CapturePermissions::shared().setProvider([this, stopped = false](CaptureMediaType) mutable {
        if (!std::exchange(stopped, true)) coordinator->stopSink();
        return platform::kCaptureAuthorizationAuthorized;
      });
    } else {
      stopper->coordinator = coordinator;
      coordinator->addListener(stopper);
    }
    startBroadcast();
    coordinator->removeListener(stopper);
    // Puts back the plain granted answers that the provider replaced, before the next start.
    grantCapture();
    // Neither stop leaves room for a connect.
    EXPECT_EQ(connections.load(), 0);
    EXPECT_FALSE(coordinator->broadcasting());
    EXPECT_EQ(coordinator->state(), ZORVBroadcastStateIdle);
    EXPECT_EQ(listener->heard(), (Heard{"status 1", "status 0"}));
    EXPECT_EQ(std::count(log->begin(), log->end(), "a.start"), 0);

    // The stop held for that start only.
    listener->log.clear();
    // Same coordinator, no leftover stop: this start must connect and broadcast.
    startBroadcast();
    EXPECT_EQ(connections.load(), 1);
    EXPECT_EQ(listener->heard(), (Heard{"status 1", "status 2"}));
    coordinator->stopSink();
    // Lets the queued "Stopped" run before the next round clears the logs.
    platform::drainMainQueue();
  }
}

// A connection whose first wait for the publish answer is held until the test
// lets it go; it notes whether a stop interrupted it.
class HeldClient : public InstantClient {
 public:
  HeldClient() : InstantClient(ZORVClientResultCodeSuccess) {}
  ZORVClientResultCode waitForEventWithTimeout(uint32_t timeoutMs) override {
    // exchange makes only the first caller block, even when several threads wait.
    if (!waited_.exchange(true)) gate.hold();
    return InstantClient::waitForEventWithTimeout(timeoutMs);
  }
  // Records interrupt and close rather than acting, so tests can check that they happened.
  void interrupt() override { interrupted = true; }
  void closeConnection() override { closed = true; }
  testsupport::CallGate gate;
  std::atomic<bool> interrupted{false};
  std::atomic<bool> closed{false};

 private:
  std::atomic<bool> waited_{false};
};

// A second start that is refused while the first one's connect runs leaves that
// connect to its own start: a stop after it still interrupts the connect, which
// then reports the stop and never publishes.
TEST_F(BroadcastCoordinatorTest, ARefusedSecondStartLeavesTheRunningConnectStoppable) {
  auto held = std::make_shared<HeldClient>();
  // A new coordinator replaces the fixture's so every connect gets the held client; the fixture's
  // listener is added again because the new coordinator has none.
  coordinator = BroadcastCoordinator::make([held] { return held; });
  coordinator->addListener(listener);
  std::jthread first([&] { coordinator->startSink(config); });
  ASSERT_TRUE(held->gate.waitUntilHeld());

  auto refused = streamConfig(true);
  refused->setStreamName("");
  coordinator->startSink(refused);
  // The stop must reach the connect still owned by the first start, as the interrupted flag shows.
  coordinator->stopSink();
  EXPECT_TRUE(held->interrupted.load());
  // Released only after the stop, so the connect returns into a stopped start.
  held->gate.letGo();
  first.join();

  platform::drainMainQueue();
  EXPECT_FALSE(coordinator->broadcasting());
  EXPECT_EQ(coordinator->state(), ZORVBroadcastStateIdle);
}

// A start while another one connects is refused at once, in the state of that
// other start: it connects nowhere, and the running start keeps its
// configuration, its connection and its claim on the connect. So through the
// coordinator and through the facade, which hands the start's configuration
// on only with the start.
TEST_F(BroadcastCoordinatorTest, ASecondStartWhileOneConnectsIsRefused) {
  enum class Way { Coordinator, Facade };
  for (Way way : {Way::Coordinator, Way::Facade}) {
    SCOPED_TRACE(way == Way::Coordinator ? "through the coordinator" : "through the facade");
    auto held = std::make_shared<HeldClient>();
    std::atomic<int> made{0};
    // The first call gets the held client, later calls a plain one; made must stay at 1 to show
    // the refused start never connected.
    CastrelBroadcastManager::ClientFactory factory = [held, &made]() -> std::shared_ptr<CastrelBroadcastClient> {
      if (made.fetch_add(1) == 0) return held;
      return std::make_shared<InstantClient>(ZORVClientResultCodeSuccess);
    };
    std::shared_ptr<ZorvaManager> facade;
    if (way == Way::Facade) {
      // Builds the facade with this factory and reaches its coordinator, so the listener and the
      // checks below see the facade's start.
      facade = ZorvaManagerInternals::makeManager(factory);
      coordinator = ZorvaManagerInternals::broadcastCoordinator(*facade);
    } else {
      coordinator = BroadcastCoordinator::make(factory);
    }
    listener = std::make_shared<Listener>();
    coordinator->addListener(listener);
    auto start = [&](const std::shared_ptr<ZorvaConfig>& c) {
      if (facade) {
        facade->startStreaming(c, nullptr);
      } else {
        coordinator->startSink(c);
      }
    };
    // The first start waits in its connect until the gate opens.
    std::jthread first([&] { start(config); });
    ASSERT_TRUE(held->gate.waitUntilHeld());

    auto second = streamConfig(true);
    second->setStreamName("other");
    std::promise<void> refused;
    std::jthread secondStart([&] {
      start(second);
      refused.set_value();
    });
    // Refused without waiting for the first start's connect (whose publish is held).
    EXPECT_EQ(refused.get_future().wait_for(testsupport::kPatience), std::future_status::ready);
    // Refused with -1 in the first start's READY state.
    EXPECT_EQ(listener->heard(), (Heard{"status 1", "error 1 -1"}));
    EXPECT_TRUE(listener->lastError.has_value());
    if (listener->lastError) {
      EXPECT_EQ(listener->lastError->description, "Attempt to start broadcaster while running");
    }
    EXPECT_EQ(coordinator->state(), ZORVBroadcastStateReady);
    // The coordinator still keeps the first start's configuration and its stream name.
    EXPECT_EQ(coordinator->config()->streamName(), "cam");

    held->gate.letGo();
    first.join();
    secondStart.join();
    platform::drainMainQueue();
    EXPECT_EQ(made.load(), 1);
    // The refusal leaves the first start's connection open.
    EXPECT_FALSE(held->closed.load());
    // The manager still holds the first start's client.
    EXPECT_EQ(coordinator->broadcastManager()->zorvClient(), held);
    EXPECT_TRUE(coordinator->broadcasting());
    EXPECT_EQ(coordinator->state(), ZORVBroadcastStateBroadcasting);
    EXPECT_EQ(coordinator->config()->streamName(), "cam");
    EXPECT_EQ(listener->heard(), (Heard{"status 1", "error 1 -1", "status 2"}));

    // The first start's broadcast is the one a stop ends.
    coordinator->stopSink();
    platform::drainMainQueue();
    // The stop closes the first start's connection.
    EXPECT_TRUE(held->closed.load());
    EXPECT_FALSE(coordinator->broadcasting());
    EXPECT_EQ(coordinator->state(), ZORVBroadcastStateIdle);
  }
}

// A start while a broadcast runs, or while an earlier start's outcome is still on
// its way to the coordinator, is refused with error -1 in that state: it connects
// nowhere, and the running start keeps its configuration, state, connection and
// components, also when the refused start's configuration is bad. A stop then
// ends the running start, and the next start goes ahead.
TEST_F(BroadcastCoordinatorTest, AStartWhileABroadcastRunsIsRefused) {
  // Each row lets the first start's outcome run or keeps it queued, then tries a second start and
  // checks that nothing of the first changes.
  struct Case {
    const char* name;
    int firstResult;  // the first start's connect
    bool outcomeRan;  // its "Started" (or error) has run on the main queue
    const char* refusedStream;
    ZORVBroadcastState state;  // the refusal's
    Heard afterwards;          // what the first start's outcome adds once it runs
  };
  const Case cases[] = {
      {"broadcasting", ZORVClientResultCodeSuccess, true, "other", ZORVBroadcastStateBroadcasting, {}},
      {"broadcasting, a bad configuration", ZORVClientResultCodeSuccess, true, "", ZORVBroadcastStateBroadcasting, {}},
      {"published, Started on its way",
       ZORVClientResultCodeSuccess,
       false,
       "other",
       ZORVBroadcastStateReady,
       {"status 2"}},
      {"failed, the error on its way",
       ZORVClientResultCodeConnectFailed,
       false,
       "other",
       ZORVBroadcastStateReady,
       {"error 0 15"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    connectResult = c.firstResult;
    auto a = std::make_shared<Component>("a", log);
    coordinator->registerBroadcastComponent(a);
    MainQueueHold hold;
    coordinator->startSink(config);
    // Without letGo here the first start's "Started" or error stays queued until after the
    // refusal.
    if (c.outcomeRan) hold.letGo();
    const auto firstClient = client;
    // The expected list starts from what the first start has already announced.
    Heard expected = listener->heard();
    log->clear();

    auto refused = streamConfig(true);
    refused->setStreamName(c.refusedStream);
    coordinator->startSink(refused);
    // The refusal carries the state of the running start, 2 or 1.
    expected.push_back("error " + std::to_string(c.state) + " -1");
    EXPECT_EQ(listener->heard(), expected);
    EXPECT_TRUE(listener->lastError.has_value());
    if (listener->lastError) {
      EXPECT_EQ(listener->lastError->description, "Attempt to start broadcaster while running");
    }
    EXPECT_EQ(coordinator->state(), c.state);
    EXPECT_EQ(coordinator->config()->streamName(), "cam");
    EXPECT_EQ(connections.load(), 1);
    EXPECT_EQ(*log, Heard{});  // the running start's components are left alone

    hold.letGo();
    expected.insert(expected.end(), c.afterwards.begin(), c.afterwards.end());
    EXPECT_EQ(listener->heard(), expected);
    EXPECT_EQ(coordinator->config()->streamName(), "cam");
    EXPECT_EQ(connections.load(), 1);
    if (c.firstResult == ZORVClientResultCodeSuccess) {
      EXPECT_TRUE(coordinator->broadcasting());
      EXPECT_EQ(coordinator->broadcastManager()->zorvClient(), firstClient);
      // When the outcome ran earlier the component start happened before the log was cleared;
      // otherwise it shows up once after the hold is lifted.
      EXPECT_EQ(std::count(log->begin(), log->end(), "a.start"), c.outcomeRan ? 0 : 1);
    }

    coordinator->stopSink();
    platform::drainMainQueue();
    EXPECT_FALSE(coordinator->broadcasting());
    EXPECT_EQ(coordinator->state(), ZORVBroadcastStateIdle);
    listener->log.clear();
    connectResult = ZORVClientResultCodeSuccess;
    startBroadcast();
    // The start after the stop makes the second connect of this row.
    EXPECT_EQ(connections.load(), 2);
    EXPECT_EQ(listener->heard(), (Heard{"status 1", "status 2"}));
    TearDown();
  }
}

// A stop while idle reports nothing unless a component's stop fails, and then only as IDLE error
// 15.
TEST_F(BroadcastCoordinatorTest, StopWithoutBroadcastReportsComponentErrors) {
  auto a = std::make_shared<Component>("a", log);
  coordinator->registerBroadcastComponent(a);
  coordinator->stopSink();  // idle, nothing failed: nobody hears anything
  EXPECT_TRUE(listener->heard().empty());
  a->failStop = 7;
  coordinator->stopSink();
  EXPECT_EQ(listener->heard(), Heard{"error 0 15"});
}

TEST_F(BroadcastCoordinatorTest, CanConvertAsksUntilTheFirstNo) {
  const platform::AudioStreamBasicDescription pcm{};
  // With no components nobody says no, so the answer is yes.
  EXPECT_TRUE(coordinator->canConvertStreamWithDescription(pcm));  // nobody answers
  auto yes = std::make_shared<AudioCaptureComponent>("yes", log, true);
  auto no = std::make_shared<AudioCaptureComponent>("no", log, false);
  auto last = std::make_shared<AudioCaptureComponent>("last", log, true);
  coordinator->registerBroadcastComponent(yes);
  coordinator->registerBroadcastComponent(no);
  coordinator->registerBroadcastComponent(last);
  // Components are asked in registration order and asking stops at the first no, so "last" is
  // never asked.
  EXPECT_FALSE(coordinator->canConvertStreamWithDescription(pcm));
  EXPECT_EQ(*log, (Heard{"yes.canConvert", "no.canConvert"}));
  EXPECT_TRUE(coordinator->captureAACOnly());
}

// Raw video goes only to video capture consumers and raw audio only to audio capture consumers;
// the encoded-video consumer gets neither.
TEST_F(BroadcastCoordinatorTest, CapturedMediaReachesOnlyItsConsumers) {
  auto audio = std::make_shared<AudioCaptureComponent>("audioCapture", log);
  auto video = std::make_shared<VideoCaptureComponent>("videoCapture", log);
  auto encoded = std::make_shared<VideoEncodedComponent>("encodedVideo", log);
  coordinator->registerBroadcastComponent(audio);
  coordinator->registerBroadcastComponent(video);
  coordinator->registerBroadcastComponent(encoded);
  const uint8_t aac[2] = {1, 2};
  coordinator->videoFrameWasCaptured(nullptr, platform::MediaTime::zero(), platform::MediaTime::zero());
  coordinator->audioFrameWasCaptured(aac, 2, platform::MediaTime::zero(), 44100);
  EXPECT_EQ(*log, (Heard{"videoCapture.video", "audioCapture.audio"}));
}

// Two sinks share one event name; unregistering the first leaves the second still receiving.
TEST_F(BroadcastCoordinatorTest, DataSinksAndDataWhileIdle) {
  auto first = std::make_shared<DataSink>();
  auto second = std::make_shared<DataSink>();
  coordinator->registerDataSink(first, "onCue");
  coordinator->registerDataSink(second, "onCue");
  auto event = std::make_shared<ZORVDataEvent>();
  coordinator->didReceiveDataEvent(event);
  coordinator->unregisterDataSink(first, "onCue");
  coordinator->didReceiveDataEvent(event);
  EXPECT_EQ(first->received, 1);
  EXPECT_EQ(second->received, 2);
  // Draining the sender queue runs the queued registration, after which the manager lists the name
  // once although two sinks used it.
  coordinator->broadcastManager()->senderQueue()->drain();
  EXPECT_EQ(coordinator->broadcastManager()->dataEventNames(), std::vector<std::string>{"onCue"});

  // Nothing is sent, and no callback runs, while not broadcasting.
  bool called = false;
  // While idle, neither a data event nor a ping is sent, and their callbacks never run, even after
  // the sender queue drains.
  coordinator->sendDataEvent(0, "f", std::make_shared<ZORVDataMap>(), [&](auto&, bool) { called = true; });
  coordinator->sendPingRequest([&](auto&, bool) { called = true; });
  coordinator->broadcastManager()->senderQueue()->drain();
  EXPECT_FALSE(called);
}

}  // namespace
