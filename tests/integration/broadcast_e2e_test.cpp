// The whole broadcast pipeline against the loopback test server: the SDK object
// with the synthetic camera and the tone microphone publishes a stream that
// ffmpeg decodes; data events, server calls and pings travel both ways; the end
// leaves nothing running. Then the ways a broadcast fails, and `zorva broadcast`.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zorv/testserver/TestServer.h>
#include <zorva/platform/AudioInputQueue.h>
#include <zorva/platform/AudioSession.h>
#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/CapturePermissions.h>
#include <zorva/platform/Clock.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/SyntheticCamera.h>
#include <zorva/platform/View.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/BroadcastCoordinator.h"
#include "broadcast/CastrelBroadcastManager.h"
#include "broadcast/ZorvaManagerInternals.h"
#include "support/Commands.h"
#include "support/PlaybackMedia.h"
#include "support/Ports.h"
#include "support/ProcessEntries.h"
#include "support/ServerConfig.h"
#include "support/Wait.h"
#include "zorva/broadcast/ZorvaCastrel.h"
#include "zorva/broadcast/ZorvaManager.h"
#include "zorva/capture/ZORVCameraPreview.h"
#include "zorva/capture/ZORVH264Encoder.h"
#include "zorva/foundation/ZORVDataEvent.h"
#include "zorva/foundation/ZORVNotifications.h"

using namespace std::chrono_literals;
using namespace zorva;
using platform::CaptureMediaType;
using platform::CapturePermissions;
using testserver::AmfValue;
using testserver::RecordedMessage;
using testserver::TestServer;
using testsupport::kPatience;
using Bytes = std::vector<uint8_t>;
using zorva::testsupport::countEntries;
using zorva::testsupport::threadNames;

namespace {

constexpr uint32_t kTypeAudio = 8;
constexpr uint32_t kTypeVideo = 9;
constexpr uint32_t kTypeData = 18;

// Statuses as they arrive, with the thread they arrived on.
class Recorder : public ZORVBroadcastStatusCallback, public ZORVBroadcastStatusCallback::OnZORVEvent {
 public:
  struct Entry {
    std::string kind;  // "status", "error", "event"
    uint64_t state;
    int64_t code;  // error code or event
    std::thread::id thread;
  };
  void onZORVStatus(const std::shared_ptr<ZORVBroadcastStatus>& s) override { add({"status", s->state(), 0, {}}); }
  void onZORVError(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (s->error()) lastReason_ = s->error()->reason;
    }
    add({"error", s->state(), s->error() ? s->error()->code : 0, {}});
  }
  void onZORVEvent(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
    add({"event", s->state(), static_cast<int64_t>(s->event()), {}});
  }
  void add(Entry e) {
    e.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(e);
    cv_.notify_all();
  }
  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  bool waitFor(const std::function<bool(const std::vector<Entry>&)>& predicate, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return predicate(entries_); });
  }
  bool waitForState(uint64_t state, std::chrono::milliseconds timeout = kPatience) {
    return waitFor(
        [state](const std::vector<Entry>& es) {
          for (const auto& e : es) {
            if (e.kind == "status" && e.state == state) return true;
          }
          return false;
        },
        timeout);
  }
  std::optional<int64_t> waitForError(std::chrono::milliseconds timeout = kPatience) {
    std::optional<int64_t> code;
    waitFor(
        [&](const std::vector<Entry>& es) {
          for (const auto& e : es) {
            if (e.kind == "error") {
              code = e.code;
              return true;
            }
          }
          return false;
        },
        timeout);
    return code;
  }
  // The reason of the last error heard ("connection lost: ...").
  std::optional<std::string> lastReason() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastReason_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::optional<std::string> lastReason_;
};

class DataCatcher : public ZORVDataSink {
 public:
  void onData(const std::shared_ptr<const ZORVDataEvent>& event) override {
    std::lock_guard<std::mutex> lock(mutex);
    names.push_back(event->eventName());
  }
  std::mutex mutex;
  std::vector<std::string> names;
};

using testsupport::runCommandWithStatus;

void putU24(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }
void putU32(Bytes& b, uint32_t v) {
  b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// The recorded audio, video and data messages as an FLV file.
Bytes toFLV(const std::vector<RecordedMessage>& messages) {
  Bytes flv = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  for (const auto& m : messages) {
    if (m.isProtocol || (m.type != kTypeAudio && m.type != kTypeVideo && m.type != kTypeData)) continue;
    Bytes body = m.body;
    if (m.type == kTypeData) {
      // "@setDataFrame" is the publisher's wrapper; a file holds the inner "onMetaData".
      if (m.name() != "@setDataFrame" || m.values.size() < 2) continue;
      std::vector<AmfValue> inner(m.values.begin() + 1, m.values.end());
      body = testserver::encodeAmf0(inner);
    }
    const size_t start = flv.size();
    flv.push_back(static_cast<uint8_t>(m.type));
    putU24(flv, static_cast<uint32_t>(body.size()));
    putU24(flv, static_cast<uint32_t>(m.timecode & 0xFFFFFF));
    flv.push_back(static_cast<uint8_t>(m.timecode >> 24));
    putU24(flv, 0);
    flv.insert(flv.end(), body.begin(), body.end());
    putU32(flv, static_cast<uint32_t>(flv.size() - start));
  }
  return flv;
}

// NAL unit types of a video message's AVCC payload (after the 5-byte FLV header).
std::vector<int> nalTypes(const Bytes& body) {
  std::vector<int> types;
  size_t at = 5;
  while (at + 4 <= body.size()) {
    const uint32_t len =
        (uint32_t(body[at]) << 24) | (uint32_t(body[at + 1]) << 16) | (uint32_t(body[at + 2]) << 8) | body[at + 3];
    if (len == 0 || at + 4 + len > body.size()) {
      types.push_back(-1);
      break;
    }
    types.push_back(body[at + 4] & 0x1F);
    at += 4 + len;
  }
  return types;
}

class BroadcastEndToEndTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    platform::CaptureDevice::useDevices("test:");
    platform::AudioInputQueue::setDefaultDevice("test:");
    CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Video, platform::kCaptureAuthorizationAuthorized);
    CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Audio, platform::kCaptureAuthorizationAuthorized);
    sdk = ZorvaCastrel::sharedInstance();
    config = testsupport::serverConfig(server.host(), server.port());
    config->setVideoWidth(320);
    config->setVideoHeight(240);
    config->setVideoFrameRate(30);
    config->setVideoBitrate(400000);
    config->setAudioSampleRate(0);
    config->setAudioBitrate(0);
    config->setAudioChannels(1);
    std::string error;
    view = platform::View::makeHeadless(320, 240, &error);
    ASSERT_TRUE(view) << error;
  }

  void TearDown() override {
    sdk->endStreaming(nullptr);
    sdk->setCameraView(nullptr);
    platform::drainMainQueue();
    server.stop();
    CapturePermissions::shared().reset();
  }

  // setConfig + setCameraView + startStreaming; true when BROADCASTING came.
  bool startBroadcast(const std::shared_ptr<Recorder>& recorder) {
    sdk->setConfig(config);
    sdk->setCameraView(view);
    sdk->startStreaming(recorder);
    return recorder->waitForState(ZORVBroadcastStateBroadcasting);
  }

  size_t mediaCount(uint32_t type) {
    size_t n = 0;
    for (const auto& m : server.messages()) n += (!m.isProtocol && m.type == type) ? 1 : 0;
    return n;
  }

  TestServer server;
  std::shared_ptr<ZorvaCastrel> sdk;
  std::shared_ptr<ZorvaConfig> config;
  std::shared_ptr<platform::View> view;
};

TEST_F(BroadcastEndToEndTest, PublishesAStreamThatDecodesAndEndsClean) {
  if (!testsupport::haveCommands("ffmpeg ffprobe")) GTEST_FAIL() << "ffmpeg is not installed";
  server.setFunctionReply("echo", testserver::FunctionReply{false, AmfValue::makeString("pong")});
  auto catcher = std::make_shared<DataCatcher>();
  sdk->registerDataSink(catcher, "onServerCue");
  std::atomic<int> throughputNotices{0};
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      ZORVBroadcastBitrateNetworkThroughputUpdate, nullptr,
      [&](const platform::Notification&) { ++throughputNotices; });

  auto recorder = std::make_shared<Recorder>();
  sdk->setConfig(config);
  sdk->setCameraView(view);
  sdk->startStreaming(recorder);
  // READY came on this thread before the call returned; BROADCASTING follows on the main queue.
  auto first = recorder->entries();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].kind, "status");
  EXPECT_EQ(first[0].state, ZORVBroadcastStateReady);
  EXPECT_EQ(first[0].thread, std::this_thread::get_id());
  ASSERT_TRUE(recorder->waitForState(ZORVBroadcastStateBroadcasting));
  for (const auto& e : recorder->entries()) {
    if (e.state == ZORVBroadcastStateBroadcasting) EXPECT_NE(e.thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(sdk->isStreaming());

  // Data both ways while the media flows.
  auto params = std::make_shared<ZORVDataMap>();
  params->setString(std::string("one"), "cue");
  sdk->sendDataEvent(1, "onCue", params, nullptr);
  std::atomic<int> callResult{-1};
  sdk->sendDataEvent(0, "echo", params, [&](const std::shared_ptr<ZORVDataMap>&, bool error) { callResult = error; });
  std::atomic<bool> pinged{false};
  sdk->sendPingRequest([&](const std::shared_ptr<ZORVDataMap>&, bool error) { pinged = !error; });
  ASSERT_TRUE(server.waitUntil(
      [&] { return server.connections().size() == 1 && !server.connections()[0].published.empty(); }, kPatience));
  server.sendCommand(server.connections()[0].id, "onServerCue", 0, {AmfValue::makeString("hello")});

  ASSERT_TRUE(
      server.waitUntil([&] { return mediaCount(kTypeVideo) >= 70 && mediaCount(kTypeAudio) >= 50; }, kPatience));
  EXPECT_TRUE(server.waitUntil([&] { return callResult.load() == 0 && pinged.load(); }, kPatience));
  {
    std::lock_guard<std::mutex> lock(catcher->mutex);
    EXPECT_EQ(catcher->names, std::vector<std::string>{"onServerCue"});
  }
  EXPECT_FALSE(server.messagesNamed("onCue").empty());
  EXPECT_GE(throughputNotices.load(), 1);

  auto ender = std::make_shared<Recorder>();
  sdk->endStreaming(ender);
  auto ended = ender->entries();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].state, ZORVBroadcastStateIdle);
  EXPECT_FALSE(sdk->isStreaming());
  EXPECT_TRUE(server.waitUntil([&] { return !server.connections()[0].open; }, kPatience));
  sdk->unregisterDataSink(catcher, "onServerCue");

  // What the server saw.
  const auto info = server.connections()[0];
  EXPECT_TRUE(info.handshakeDone);
  EXPECT_FALSE(info.flashVer.empty());
  EXPECT_EQ(info.tcUrl.rfind("zorv://", 0), 0u) << info.tcUrl;
  EXPECT_FALSE(server.messagesNamed("createStream").empty());
  const auto publish = server.messagesNamed("publish");
  ASSERT_EQ(publish.size(), 1u);
  ASSERT_GE(publish[0].values.size(), 4u);
  EXPECT_EQ(publish[0].values[3].string, "cam");
  const auto meta = server.messagesNamed("@setDataFrame");
  ASSERT_FALSE(meta.empty());
  ASSERT_GE(meta[0].values.size(), 3u);
  const AmfValue& md = meta[0].values[2];
  EXPECT_EQ(md.getNumber("width"), 320);
  EXPECT_EQ(md.getNumber("height"), 240);
  EXPECT_EQ(md.getNumber("framerate"), 30);
  EXPECT_EQ(md.getNumber("audiosamplerate"), 48000);
  EXPECT_EQ(md.getNumber("audiochannels"), 1);

  std::vector<RecordedMessage> media;
  for (const auto& m : server.messages()) {
    if (!m.isProtocol && (m.type == kTypeAudio || m.type == kTypeVideo)) media.push_back(m);
  }
  bool firstAudio = true, firstVideo = true, firstFrame = true;
  uint64_t lastAudio = 0, lastVideo = 0;
  for (const auto& m : media) {
    ASSERT_GE(m.body.size(), 2u);
    if (m.type == kTypeAudio) {
      if (firstAudio) EXPECT_EQ(m.body[1], 0) << "the AAC configuration comes first";
      firstAudio = false;
      EXPECT_GE(m.timecode, lastAudio);
      lastAudio = m.timecode;
    } else {
      if (firstVideo) {
        EXPECT_EQ(m.body[0], 0x17);
        EXPECT_EQ(m.body[1], 0) << "the AVC configuration comes first";
      } else {
        if (firstFrame) EXPECT_EQ(m.body[0], 0x17) << "the first frame is a key frame";
        // Every picture has a time of its own (a demuxer refuses two at one time).
        if (!firstFrame) EXPECT_GT(m.timecode, lastVideo);
        firstFrame = false;
        for (int t : nalTypes(m.body)) EXPECT_TRUE(t == 1 || t == 5) << "NAL type " << t;
        lastVideo = m.timecode;
      }
      firstVideo = false;
    }
  }
  // How far audio lags the video it is interleaved with depends on the machine's
  // load (the encoders' latency), so it is no pass/fail figure here; ffmpeg below
  // checks that the interleaved stream demuxes and decodes.

  // ffmpeg judges the stream.
  const std::string dir = ::testing::TempDir() + "zorva_e2e_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string flvPath = dir + "/cam.flv", pcmPath = dir + "/cam.s16";
  {
    const Bytes flv = toFLV(server.messages());
    std::ofstream(flvPath, std::ios::binary).write(reinterpret_cast<const char*>(flv.data()), flv.size());
  }
  auto decode = runCommandWithStatus("ffmpeg -v error -xerror -i " + flvPath + " -f null -");
  EXPECT_EQ(decode.status, 0) << decode.output;
  EXPECT_EQ(decode.output, "");
  auto frames = runCommandWithStatus(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height "
      "-of default=nw=1 " +
      flvPath);
  ASSERT_EQ(frames.status, 0) << frames.output;
  EXPECT_NE(frames.output.find("width=320"), std::string::npos) << frames.output;
  const auto at = frames.output.find("nb_read_frames=");
  ASSERT_NE(at, std::string::npos) << frames.output;
  EXPECT_GE(std::stoi(frames.output.substr(at + 15)), 60);
  auto pcm = runCommandWithStatus("ffmpeg -v error -y -i " + flvPath + " -vn -f s16le -ac 1 -ar 48000 " + pcmPath);
  ASSERT_EQ(pcm.status, 0) << pcm.output;
  std::ifstream in2(pcmPath, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<size_t>(in2.tellg());
  std::vector<int16_t> pcmSamples(bytes / 2);
  in2.seekg(0);
  in2.read(reinterpret_cast<char*>(pcmSamples.data()), static_cast<std::streamsize>(pcmSamples.size() * 2));
  EXPECT_GE(pcmSamples.size(), 48000u) << "at least a second of audio";
  if (pcmSamples.size() > 48000) {
    // Skip the encoder's priming, then measure a second of it.
    EXPECT_NEAR(testsupport::toneFrequency(pcmSamples.data() + 4800, 48000 - 4800, 1, 48000), 440.0, 5.0);
  }
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

TEST_F(BroadcastEndToEndTest, StartAgainLeavesNoThreadOrDescriptor) {
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(startBroadcast(recorder));
  ASSERT_TRUE(server.waitUntil([&] { return mediaCount(kTypeVideo) >= 5; }, kPatience));
  sdk->endStreaming(recorder);
  sdk->setCameraView(nullptr);
  platform::drainMainQueue();
  const size_t threads = countEntries("/proc/self/task");
  const std::string namesBefore = threadNames();
  const size_t fds = countEntries("/proc/self/fd");

  auto again = std::make_shared<Recorder>();
  ASSERT_TRUE(startBroadcast(again));
  ASSERT_TRUE(
      server.waitUntil([&] { return server.connectionCount() == 2 && mediaCount(kTypeVideo) >= 15; }, kPatience));
  sdk->endStreaming(again);
  sdk->setCameraView(nullptr);
  platform::drainMainQueue();
  // Threads end a little after they are told to; on a loaded machine that can
  // take a while, so the wait is long and ends as soon as they are gone.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((countEntries("/proc/self/task") > threads || countEntries("/proc/self/fd") > fds) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(countEntries("/proc/self/task"), threads) << namesBefore << "---\n" << threadNames();
  EXPECT_LE(countEntries("/proc/self/fd"), fds);
}

using testsupport::closedPort;

// A server that stops taking bytes: the backlog that builds in the broadcaster's
// socket, not only in its queue, lowers the bitrate and pauses the encoder; the
// broadcast lives on, and once the server reads again the bitrate comes back.
TEST_F(BroadcastEndToEndTest, ASlowReaderLowersTheBitrateAndTheBroadcastLives) {
  config->setVideoFrameBufferSizeMultiplier(1);  // lower at a backlog of 15 frames, pause at 30
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(startBroadcast(recorder));
  ASSERT_TRUE(server.waitUntil([&] { return mediaCount(kTypeVideo) >= 10; }, kPatience));
  auto heard = [&](int64_t event) {
    return [event](const std::vector<Recorder::Entry>& es) {
      for (const auto& e : es) {
        if (e.kind == "event" && e.code == event) return true;
      }
      return false;
    };
  };
  EXPECT_FALSE(heard(ZORVBroadcastEventBitrateReduced)(recorder->entries()));

  server.setReading(false);
  EXPECT_TRUE(recorder->waitFor(heard(ZORVBroadcastEventBitrateReduced), kPatience));
  EXPECT_TRUE(recorder->waitFor(heard(ZORVBroadcastEventEncoderPaused), kPatience));
  std::this_thread::sleep_for(1s);  // paused for a while: the sends still go on
  server.setReading(true);

  EXPECT_TRUE(recorder->waitFor(heard(ZORVBroadcastEventEncoderResumed), kPatience));
  EXPECT_TRUE(recorder->waitFor(heard(ZORVBroadcastEventBitrateIncreased), kPatience));
  const size_t video = mediaCount(kTypeVideo);
  EXPECT_TRUE(server.waitUntil([&] { return mediaCount(kTypeVideo) >= video + 15; }, kPatience));
  for (const auto& e : recorder->entries()) EXPECT_NE(e.kind, "error");
  EXPECT_TRUE(sdk->isStreaming());
}

// The link dies under a broadcast: the server stops reading and its small
// receive buffer closes the window, so the media the SDK writes stays in this
// machine. Once none of it has moved for 10 s on the SDK's clock (which the test
// moves on rather than waiting the seconds out) the broadcast ends with the
// send failure, saying the connection was lost; the frames it counts as sent
// are those that left the machine, not those handed to the socket.
TEST_F(BroadcastEndToEndTest, ADeadLinkEndsTheBroadcastAsLost) {
  testserver::Options options;
  options.receiveBufferBytes = 4096;
  TestServer link(options);
  ASSERT_TRUE(link.start());
  config->setHostAddress(link.host());
  config->setPortNumber(link.port());
  auto ahead = std::make_shared<std::atomic<int64_t>>(0);
  platform::setMonotonicClock([ahead] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec + ahead->load();
  });
  struct SystemClockAgain {
    ~SystemClockAgain() { platform::setMonotonicClock({}); }
  } systemClockAgain;

  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(startBroadcast(recorder));
  const auto manager = ZorvaManagerInternals::broadcastCoordinator(*sdk->zorvaManager())->broadcastManager();
  // Video frames the server has read (decoder configurations left out).
  auto framesRead = [&link] {
    size_t n = 0;
    for (const auto& m : link.messages())
      n += (!m.isProtocol && m.type == kTypeVideo && m.body.size() > 1 && m.body[1] == 1);
    return n;
  };
  ASSERT_TRUE(link.waitUntil([&] { return framesRead() >= 10; }, kPatience));
  link.setReading(false);

  // A second of the SDK's time at each look, until it gives up on the link.
  std::optional<int64_t> code;
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  while (!(code = recorder->waitForError(200ms)) && std::chrono::steady_clock::now() < giveUp) {
    ahead->fetch_add(1'000'000'000);
  }
  ASSERT_EQ(code, std::optional<int64_t>(15));
  EXPECT_EQ(recorder->lastReason(), std::optional<std::string>("connection lost: nothing sent for 10 s"));
  EXPECT_FALSE(sdk->isStreaming());
  const uint64_t counted = sdk->zorvaManager()->statistics().videoFramesSent;
  const uint64_t handed = manager->frameSendCount();
  EXPECT_LT(counted, handed) << "frames still in the socket were counted as sent";

  // Every frame counted as sent reaches the server once it reads again.
  link.setReading(true);
  EXPECT_TRUE(link.waitUntil([&] { return !link.connections().empty() && !link.connections()[0].open; }, kPatience));
  EXPECT_LE(counted, framesRead());
}

TEST_F(BroadcastEndToEndTest, WaysABroadcastFails) {
  struct Case {
    const char* name;
    std::function<void(BroadcastEndToEndTest&)> arrange;
    std::vector<std::string> expected;  // "status N" / "error N M", in order
    uint64_t connections;
  };
  const Case cases[] = {
      {"server closes mid-stream",
       [](BroadcastEndToEndTest& t) {
         t.server.closeAfter([](const RecordedMessage& m) { return !m.isProtocol && m.type == kTypeVideo; });
       },
       {"status 1", "status 2", "error 0 15"},
       1},
      {"wrong password",
       [](BroadcastEndToEndTest& t) {
         t.server.setCredentials("user", "secret");
         t.config->setUsername("user");
         t.config->setPassword("wrong");
       },
       {"status 1", "error 0 5"},
       2},
      {"needauth then accept",
       [](BroadcastEndToEndTest& t) {
         t.server.setCredentials("user", "secret");
         t.config->setUsername("user");
         t.config->setPassword("secret");
       },
       {"status 1", "status 2"},
       2},
      {"refused port",
       [](BroadcastEndToEndTest& t) { t.config->setPortNumber(closedPort()); },
       {"status 1", "error 0 15"},
       0},
      {"empty stream name", [](BroadcastEndToEndTest& t) { t.config->setStreamName(""); }, {"error 0 4"}, 0},
      {"camera denied",
       [](BroadcastEndToEndTest&) {
         CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Video, platform::kCaptureAuthorizationDenied);
       },
       {"error 0 11"},
       0},
      {"microphone denied with audio",
       [](BroadcastEndToEndTest&) {
         CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Audio, platform::kCaptureAuthorizationDenied);
       },
       {"error 0 12"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    server.setCredentials("", "");
    server.closeAfter(nullptr);
    const uint64_t connectionsBefore = server.connectionCount();
    c.arrange(*this);
    auto recorder = std::make_shared<Recorder>();
    sdk->setConfig(config);
    sdk->setCameraView(view);
    sdk->startStreaming(recorder);
    const size_t want = c.expected.size();
    recorder->waitFor([&](const std::vector<Recorder::Entry>& es) { return es.size() >= want; }, kPatience);
    std::this_thread::sleep_for(100ms);  // nothing further arrives
    std::vector<std::string> heard;
    for (const auto& e : recorder->entries()) {
      heard.push_back(e.kind == "error" ? "error " + std::to_string(e.state) + " " + std::to_string(e.code)
                                        : e.kind + " " + std::to_string(e.state));
    }
    EXPECT_EQ(heard, c.expected);
    EXPECT_EQ(server.connectionCount() - connectionsBefore, c.connections);
    if (c.expected.back().rfind("error", 0) == 0) {
      // The components are stopped.
      EXPECT_EQ(sdk->h264Encoder()->state(), ZORVBroadcastStateIdle);
      EXPECT_FALSE(sdk->isStreaming());
    }
  }
}

// The application ends the broadcast while a status is being delivered to it:
// from inside its own callback (BROADCASTING), or from another thread while the
// main queue is inside the callback. The end's callback hears IDLE either way.
TEST_F(BroadcastEndToEndTest, AnEndDuringADeliveryStillReportsIdle) {
  class EndsWhenBroadcasting : public Recorder {
   public:
    EndsWhenBroadcasting(std::shared_ptr<ZorvaCastrel> sdk, std::shared_ptr<Recorder> ender)
        : sdk_(std::move(sdk)), ender_(std::move(ender)) {}
    void onZORVStatus(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
      Recorder::onZORVStatus(s);
      if (s->state() == ZORVBroadcastStateBroadcasting) sdk_->endStreaming(ender_);
    }

   private:
    std::shared_ptr<ZorvaCastrel> sdk_;
    std::shared_ptr<Recorder> ender_;
  };
  {
    SCOPED_TRACE("from the callback");
    auto ender = std::make_shared<Recorder>();
    auto starter = std::make_shared<EndsWhenBroadcasting>(sdk, ender);
    ASSERT_TRUE(startBroadcast(starter));
    EXPECT_TRUE(ender->waitForState(ZORVBroadcastStateIdle));
    EXPECT_FALSE(sdk->isStreaming());
  }

  class HoldsBroadcasting : public Recorder {
   public:
    void onZORVStatus(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
      Recorder::onZORVStatus(s);
      if (s->state() == ZORVBroadcastStateBroadcasting) gate.hold();
    }
    testsupport::CallGate gate;
  };
  {
    SCOPED_TRACE("from another thread");
    sdk->setCameraView(nullptr);
    platform::drainMainQueue();
    auto holder = std::make_shared<HoldsBroadcasting>();
    sdk->setConfig(config);
    sdk->setCameraView(view);
    sdk->startStreaming(holder);
    ASSERT_TRUE(holder->gate.waitUntilHeld());
    auto ender = std::make_shared<Recorder>();
    sdk->endStreaming(ender);
    holder->gate.letGo();
    EXPECT_TRUE(ender->waitForState(ZORVBroadcastStateIdle));
    // The end's callback hears only the end.
    platform::drainMainQueue();
    const auto heard = ender->entries();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].state, ZORVBroadcastStateIdle);
    // The starter's callback hears nothing of the end.
    for (const auto& e : holder->entries()) EXPECT_NE(e.state, ZORVBroadcastStateIdle);
  }
}

// A start through the SDK object while another start connects or broadcasts is
// refused to its own callback alone: the running broadcast's later statuses, its
// end by the server included, still go to the callback of the start that made
// it, and no second connection is made.
TEST_F(BroadcastEndToEndTest, ARefusedStartLeavesTheRunningStartsCallback) {
  auto heard = [](Recorder& r) {
    std::vector<std::string> lines;
    for (const auto& e : r.entries()) {
      lines.push_back(e.kind == "error" ? "error " + std::to_string(e.state) + " " + std::to_string(e.code)
                                        : e.kind + " " + std::to_string(e.state));
    }
    return lines;
  };
  enum class While { Connecting, Broadcasting };
  for (While when : {While::Connecting, While::Broadcasting}) {
    SCOPED_TRACE(when == While::Connecting ? "while it connects" : "while it broadcasts");
    TearDown();
    SetUp();
    const uint64_t connectionsBefore = server.connectionCount();
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    sdk->setConfig(config);
    sdk->setCameraView(view);
    std::jthread starting;
    if (when == While::Connecting) {
      // The server answers nothing until let go: the first start's connect waits.
      server.setStalled(true);
      starting = std::jthread([&] { sdk->startStreaming(first); });
      ASSERT_TRUE(first->waitForState(ZORVBroadcastStateReady));
    } else {
      sdk->startStreaming(first);
      ASSERT_TRUE(first->waitForState(ZORVBroadcastStateBroadcasting));
    }

    sdk->startStreaming(second);
    const uint64_t state = when == While::Connecting ? ZORVBroadcastStateReady : ZORVBroadcastStateBroadcasting;
    EXPECT_EQ(heard(*second), std::vector<std::string>{"error " + std::to_string(state) + " -1"});
    if (when == While::Connecting) {
      server.setStalled(false);
      starting.join();
      ASSERT_TRUE(first->waitForState(ZORVBroadcastStateBroadcasting));
    }
    EXPECT_TRUE(sdk->isStreaming());

    // The server ends the broadcast: its start's callback hears it.
    server.closeConnections();
    EXPECT_EQ(first->waitForError(), std::optional<int64_t>(15));
    platform::drainMainQueue();
    EXPECT_EQ(heard(*first), (std::vector<std::string>{"status 1", "status 2", "error 0 15"}));
    EXPECT_EQ(heard(*second), std::vector<std::string>{"error " + std::to_string(state) + " -1"});
    EXPECT_FALSE(sdk->isStreaming());
    EXPECT_EQ(server.connectionCount() - connectionsBefore, 1u);
  }
}

// The dropped-frame count is the broadcast's own: camera frames dropped before
// a start (the capture queue was late while nothing was broadcast) do not count,
// for the first broadcast and for the next.
TEST_F(BroadcastEndToEndTest, DroppedFramesCountFromZeroForEachBroadcast) {
  auto backOptions = platform::SyntheticCameraOptions::back();
  backOptions.manualPacing = true;
  auto frontOptions = platform::SyntheticCameraOptions::front();
  frontOptions.manualPacing = true;
  auto back = platform::SyntheticCamera::make(backOptions);
  auto front = platform::SyntheticCamera::make(frontOptions);
  platform::CaptureDevice::setDevices({back->device(), front->device()});

  // Holds the capture queue inside its first frame until let go.
  class Holder : public ZORVVideoSink {
   public:
    void videoFrameWasCaptured(const platform::PixelBufferRef&, platform::MediaTime, platform::MediaTime) override {
      gate.hold();
    }
    testsupport::CallGate gate;
  };
  // Makes the camera drop frames while nothing is broadcast.
  auto dropSome = [&] {
    auto holder = std::make_shared<Holder>();
    sdk->registerVideoSink(holder);
    const uint64_t before = sdk->droppedVideoFrameCount();
    back->emitFrames(1);
    ASSERT_TRUE(holder->gate.waitUntilHeld());
    back->emitFrames(3);  // late: the capture queue is still busy
    EXPECT_GT(sdk->droppedVideoFrameCount(), before);
    holder->gate.letGo();
    sdk->unregisterVideoSink(holder);
  };

  sdk->setConfig(config);
  sdk->setCameraView(view);
  ASSERT_TRUE(sdk->cameraPreview());
  sdk->cameraPreview()->startPreview();
  ASSERT_TRUE(server.waitUntil([&] { return back->isStreaming(); }, kPatience));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    dropSome();
    if (HasFatalFailure()) break;
    auto recorder = std::make_shared<Recorder>();
    sdk->startStreaming(recorder);
    ASSERT_TRUE(recorder->waitForState(ZORVBroadcastStateBroadcasting));
    EXPECT_EQ(sdk->droppedVideoFrameCount(), 0u);
    sdk->endStreaming(recorder);
  }
  sdk->setCameraView(nullptr);
  platform::CaptureDevice::useDevices("test:");
}

// Without setCameraView the broadcast still sends the camera and the
// microphone: a null view means no preview, not nothing sent.
TEST_F(BroadcastEndToEndTest, WithoutAViewTheCameraIsStillSent) {
  sdk->setCameraView(nullptr);
  sdk->setConfig(config);
  auto recorder = std::make_shared<Recorder>();
  sdk->startStreaming(recorder);
  ASSERT_TRUE(recorder->waitForState(ZORVBroadcastStateBroadcasting));
  EXPECT_TRUE(server.waitUntil([&] { return mediaCount(kTypeVideo) >= 15 && mediaCount(kTypeAudio) >= 15; }, kPatience))
      << mediaCount(kTypeVideo) << " video, " << mediaCount(kTypeAudio) << " audio messages";
  ASSERT_TRUE(sdk->cameraPreview());
  EXPECT_TRUE(sdk->cameraPreview()->isEncoding());
  EXPECT_FALSE(sdk->cameraPreview()->isPreviewActive());
  sdk->endStreaming(recorder);
  EXPECT_FALSE(sdk->cameraPreview()->isEncoding());

  // A view set later takes over as usual.
  sdk->setCameraView(view);
  auto again = std::make_shared<Recorder>();
  const size_t before = mediaCount(kTypeVideo);
  sdk->startStreaming(again);
  ASSERT_TRUE(again->waitForState(ZORVBroadcastStateBroadcasting));
  EXPECT_TRUE(server.waitUntil([&] { return mediaCount(kTypeVideo) >= before + 15; }, kPatience));
}

// A video setting changed during a broadcast: a new bitrate goes to the
// encoder, a new size or frame rate rebuilds capture and the encoder's session,
// and the server keeps receiving video in each case, at the new size after a
// size change (ffprobe decodes the pictures the server got); a preview stopped
// afterwards leaves it flowing.
TEST_F(BroadcastEndToEndTest, ChangingVideoSettingsLiveKeepsTheVideoFlowing) {
  ZORVA_REQUIRE_COMMANDS("ffmpeg ffprobe");
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(startBroadcast(recorder));
  sdk->cameraPreview()->startPreview();
  ASSERT_TRUE(server.waitUntil([&] { return mediaCount(kTypeVideo) >= 10; }, kPatience));
  struct Step {
    const char* name;
    std::function<void(ZorvaConfig&)> change;
  };
  const Step steps[] = {
      {"bitrate", [](ZorvaConfig& c) { c.setVideoBitrate(200000); }},
      {"size",
       [](ZorvaConfig& c) {
         c.setVideoWidth(640);
         c.setVideoHeight(480);
       }},
      {"frame rate", [](ZorvaConfig& c) { c.setVideoFrameRate(15); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(*config);
    sdk->setConfig(config);
    EXPECT_TRUE(sdk->isStreaming());
    EXPECT_TRUE(sdk->cameraPreview()->isEncoding());
    const size_t before = mediaCount(kTypeVideo);
    EXPECT_TRUE(server.waitUntil([&] { return mediaCount(kTypeVideo) >= before + 10; }, kPatience));
  }
  EXPECT_EQ(sdk->h264Encoder()->targetBitRate(), 200000u);
  sdk->cameraPreview()->stopPreview();
  EXPECT_TRUE(sdk->cameraPreview()->isEncoding());
  const size_t before = mediaCount(kTypeVideo);
  EXPECT_TRUE(server.waitUntil([&] { return mediaCount(kTypeVideo) >= before + 10; }, kPatience));
  for (const auto& e : recorder->entries()) EXPECT_NE(e.kind, "error");
  sdk->endStreaming(nullptr);

  // The pictures the server got: 320x240 first, 640x480 from the size change on,
  // and the whole stream decodes.
  const std::string dir = ::testing::TempDir() + "zorva_live_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string flvPath = dir + "/cam.flv";
  {
    const Bytes flv = toFLV(server.messages());
    std::ofstream(flvPath, std::ios::binary).write(reinterpret_cast<const char*>(flv.data()), flv.size());
  }
  auto decode = runCommandWithStatus("ffmpeg -v error -xerror -i " + flvPath + " -f null -");
  EXPECT_EQ(decode.status, 0) << decode.output;
  auto frames = runCommandWithStatus(
      "ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0 " + flvPath);
  ASSERT_EQ(frames.status, 0) << frames.output;
  std::vector<std::string> sizes;
  std::istringstream lines(frames.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && (sizes.empty() || sizes.back() != line)) sizes.push_back(line);
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"320,240", "640,480"})) << frames.output.substr(0, 2000);
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
