// The broadcast manager against a scripted client: the connect sequence, the
// interleaving of audio and video, the NAL walk, the millisecond rescaling, the
// throughput and beacon clocks (on a manual clock) and the failure paths.

#include <gtest/gtest.h>
#include <zorva/platform/AudioSession.h>
#include <zorva/platform/Clock.h>
#include <zorva/platform/FormatDescription.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/Queue.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/CastrelBroadcastManager.h"
#include "foundation/ZCTLogger.h"
#include "foundation/ZORVDataConversion.h"
#include "foundation/ZORVErrorMaker.h"
#include "support/Wait.h"
#include "support/WireBytes.h"
#include "zorva/foundation/ZORVDataList.h"
#include "zorva/foundation/ZORVLogger.h"

using namespace zorva;
using Bytes = std::vector<uint8_t>;

namespace zorva {
// Places a packet in the audio queue as a frame does that passed the broadcasting
// check just before a disconnect emptied the queue.
class CastrelBroadcastManagerTestPeer {
 public:
  static void queueAudio(CastrelBroadcastManager& manager, std::shared_ptr<AVPacket> packet) {
    platform::MutexLock lock(manager.avLock_);
    manager.avQueue_.push_back(std::move(packet));
  }
};
}  // namespace zorva

namespace {

constexpr uint64_t kMs = 1000000;  // nanoseconds

// One call the manager made on the client.
struct Call {
  std::string op;
  uint64_t timecode = 0;
  Bytes bytes;
  std::shared_ptr<ZORVDataList> list;  // stream data events
  std::string name;                    // server calls, registrations
};

// A client that records what it is asked and answers from a script.
class FakeClient : public CastrelBroadcastClient {
 public:
  struct Script {
    // Results of successive waits for the publish; the state after each.
    std::deque<std::pair<int, ZORVClientPublishState>> waits;
    int connectResult = ZORVClientResultCodeSuccess;
    // Fail the media send with this index (0-based over AAC and NAL sends).
    int failMediaSendAt = -1;
    // Advances this clock by 1000 ms per wait when set.
    platform::ManualClock* clock = nullptr;
    // When set, sendProgress() reports the media bytes sent so far with this many
    // of them still unsent.
    std::optional<uint64_t> unsent;
    // Called at the start of every wait (the connect's and the idle reads'), on
    // the sender queue.
    std::function<void()> onWait;
  };

  explicit FakeClient(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  void setDataEventDelegate(std::weak_ptr<ZORVClientDataEventDelegate> delegate) override { delegate_ = delegate; }
  ZORVClientResultCode connectTo(const std::string& host, int port, const std::string&, const std::string&,
                                 const ZORVDataMap*) override {
    host_ = host;
    port_ = port;
    record("connect", static_cast<uint64_t>(port), {}, nullptr, host);
    state_ = ZORVClientPublishStateUndefined;
    return static_cast<ZORVClientResultCode>(script_->connectResult);
  }
  void setUser(std::string) override {}
  void setPass(std::string) override {}
  ZORVClientResultCode prepareSession(int) override { return ZORVClientResultCodeSuccess; }
  void registerPublishDataEventCallback(const std::string& name) override { record("register", 0, {}, nullptr, name); }
  void prepareVideo(uint32_t, uint32_t, double, float) override { record("prepareVideo"); }
  void prepareAudio(uint32_t, uint32_t, uint32_t) override { record("prepareAudio"); }
  void preparePublish() override { state_ = ZORVClientPublishStateStart; }
  ZORVClientPublishState publishState() const override { return state_; }
  ZORVClientResultCode waitForEventWithTimeout(uint32_t timeoutMs) override {
    if (script_->onWait) script_->onWait();
    if (timeoutMs == 0) record("read");  // a read without waiting, while broadcasting
    if (script_->clock != nullptr) script_->clock->advanceMillis(timeoutMs);
    if (script_->waits.empty()) return ZORVClientResultCodeSuccess;  // nothing arrived
    auto [result, state] = script_->waits.front();
    script_->waits.pop_front();
    state_ = state;
    if (result == ZORVClientResultCodeReconnect) port_ += 1;  // where a redirect would lead
    return static_cast<ZORVClientResultCode>(result);
  }
  std::string host() const override { return host_; }
  int port() const override { return port_; }
  void closeConnection() override {
    record("close");
    closes++;
  }
  void prepareNALSPS(std::span<const uint8_t> sps, std::span<const uint8_t> pps) override {
    Bytes both(sps.begin(), sps.end());
    both.insert(both.end(), pps.begin(), pps.end());
    record("sps", 0, both);
  }
  ZORVClientResultCode sendAACWithTimecode(uint64_t timecode, const uint8_t* data, uint32_t length,
                                           const struct timeval*) override {
    return static_cast<ZORVClientResultCode>(media("aac", timecode, data, length));
  }
  ZORVClientResultCode sendNalWithTimecode(uint64_t timecode, const uint8_t* data, uint32_t length,
                                           const struct timeval*) override {
    return static_cast<ZORVClientResultCode>(media("nal", timecode, data, length));
  }
  ZORVClientResultCode callServerModuleNamed(const std::string& name, uint64_t timecode, AMFDataObjPtr,
                                             const struct timeval*, ZORVClientResultBlock callback) override {
    record("call", timecode, {}, nullptr, name);
    if (callback) callback(nullptr, false);
    return ZORVClientResultCodeSuccess;
  }
  ZORVClientResultCode sendPingRequest(ZORVClientResultBlock, const struct timeval*) override {
    record("ping");
    return ZORVClientResultCodeSuccess;
  }
  ZORVClientResultCode sendStreamEventData(AMFDataList* list, uint64_t timecode, const struct timeval*) override {
    record("data", timecode, {}, toZORVDataList(list));
    return ZORVClientResultCodeSuccess;
  }
  std::shared_ptr<ZORVDataMap> onMetaData() const override { return nullptr; }
  std::optional<ZORVSendProgress> sendProgress() override {
    if (!script_->unsent) return std::nullopt;
    return ZORVSendProgress{written_, std::min(*script_->unsent, written_)};
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<Call> callsOf(const std::string& op) const {
    std::vector<Call> out;
    for (auto& c : calls()) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (auto& c : calls()) out.push_back(c.op);
    return out;
  }

  std::atomic<int> closes{0};
  std::weak_ptr<ZORVClientDataEventDelegate> delegate_;

 private:
  int media(const char* op, uint64_t timecode, const uint8_t* data, uint32_t length) {
    if (data == nullptr) return ZORVClientResultCodeWriteFailed;  // as the client refuses it
    int index = mediaSends_++;
    written_ += length;
    record(op, timecode, Bytes(data, data + length));
    return index == script_->failMediaSendAt ? ZORVClientResultCodeWriteFailed : ZORVClientResultCodeSuccess;
  }
  void record(std::string op, uint64_t timecode = 0, Bytes bytes = {}, std::shared_ptr<ZORVDataList> list = nullptr,
              std::string name = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(Call{std::move(op), timecode, std::move(bytes), std::move(list), std::move(name)});
  }

  std::shared_ptr<Script> script_;
  std::string host_;
  int port_ = 0;
  ZORVClientPublishState state_ = ZORVClientPublishStateUndefined;
  int mediaSends_ = 0;
  uint64_t written_ = 0;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

struct Callback {
  int code;
  std::string message;
  ZORVStatusData data;
};

class BroadcastManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::AudioSession::shared().reset();
    script = std::make_shared<FakeClient::Script>();
    // By default the first wait sees the publish start.
    script->waits.push_back({ZORVClientResultCodeSuccess, ZORVClientPublishStatePublish});
    manager = CastrelBroadcastManager::make([this] {
      auto client = std::make_shared<FakeClient>(script);
      clients.push_back(client);
      return client;
    });
    callbackQueue = platform::SerialQueue::make("test.callbacks");
    manager->setCallback(
        [this](int code, const std::string& message, const ZORVStatusData& data) {
          std::lock_guard<std::mutex> lock(mutex);
          callbacks.push_back({code, message, data});
        },
        callbackQueue);
    config = std::make_shared<ZorvaConfig>();
    config->setHostAddress("media.example");
    config->setApplicationName("live");
    config->setStreamName("cam");
    config->setVideoEnabled(true);
    config->setAudioEnabled(true);
  }

  void TearDown() override { platform::AudioSession::shared().reset(); }

  void settle() {
    // Twice: a send task may queue another (the beacon).
    manager->senderQueue()->drain();
    manager->senderQueue()->drain();
    callbackQueue->drain();
    platform::drainMainQueue();
  }

  std::vector<Callback> takeCallbacks() {
    settle();
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(callbacks, {});
  }

  void connectOk() {
    script->waits.assign({{ZORVClientResultCodeSuccess, ZORVClientPublishStatePublish}});
    manager->connect(config);
    auto cbs = takeCallbacks();
    ASSERT_EQ(cbs.size(), 1u);
    ASSERT_EQ(cbs[0].code, 5);
    ASSERT_TRUE(manager->broadcasting());
  }

  static std::shared_ptr<AVPacket> video(uint64_t timeNs, Bytes bytes) {
    auto p = std::make_shared<AVPacket>();
    p->data = std::move(bytes);
    p->size = static_cast<uint32_t>(p->data.size());
    p->type = AVPacket::kTypeVideo;
    p->time = p->sample_time = timeNs;
    return p;
  }

  void audio(uint64_t timeNs, uint8_t tag) {
    uint8_t frame[3] = {0x21, tag, tag};
    manager->completedAudioFrameData(frame, sizeof frame, timeNs, 44100);
  }

  FakeClient& client() { return *clients.back(); }

  std::shared_ptr<FakeClient::Script> script;
  std::vector<std::shared_ptr<FakeClient>> clients;
  std::shared_ptr<CastrelBroadcastManager> manager;
  std::shared_ptr<platform::SerialQueue> callbackQueue;
  std::shared_ptr<ZorvaConfig> config;
  std::mutex mutex;
  std::vector<Callback> callbacks;
};

const Bytes kSlice = {0, 0, 0, 3, 0x41, 0xAA, 0xBB};

// --- rescaling ----------------------------------------------------------------------

TEST(RescaleRnd, RoundsToNearestAcrossTheSplit) {
  struct Case {
    uint64_t a, b;
    int64_t expected;
  } cases[] = {
      {1500000, 1000, 2},
      {1499999, 1000, 1},
      {0, 1000, 0},
      {2147483647, 1000, 2147},
      {2147483648ULL, 1000, 2147},
      {5000000000ULL, 1000, 5000},
      {5000500000ULL, 1000, 5001},  // a half above the split rounds up too
      {UINT64_C(9223372036000000000), 1000, INT64_C(9223372036000)},
      {static_cast<uint64_t>(-1500000), 1000, -2},  // negative: mirrored
      {3000000000ULL, 1000000000, 3000000000LL},
      // The ends of the range and their neighbours (a is a signed time).
      {static_cast<uint64_t>(INT64_MIN), 1000, INT64_C(-9223372036855)},
      {static_cast<uint64_t>(INT64_MIN + 1), 1000, INT64_C(-9223372036855)},
      {static_cast<uint64_t>(INT64_MAX), 1000, INT64_C(9223372036855)},
      {static_cast<uint64_t>(INT64_MAX - 1), 1000, INT64_C(9223372036855)},
      {UINT64_MAX, 1000, 0},                       // -1 ns
      {static_cast<uint64_t>(-500000), 1000, -1},  // a negative half rounds away from zero
      {static_cast<uint64_t>(INT64_MIN), 1000000000, INT64_MIN},
      {static_cast<uint64_t>(INT64_MAX), 1000000000, INT64_MAX},
      {static_cast<uint64_t>(INT64_MAX), 2000000000, INT64_MAX},  // past int64: saturates
      {static_cast<uint64_t>(INT64_MIN), 2000000000, INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(rescale_rnd(c.a, c.b), c.expected) << c.a << " x " << c.b;
}

// --- connect ---------------------------------------------------------------------------

TEST_F(BroadcastManagerTest, ConnectOutcomes) {
  using W = std::pair<int, ZORVClientPublishState>;
  struct Case {
    const char* what;
    int connectResult;
    std::vector<W> waits;
    int code;
    const char* message;
    int connects;
  } cases[] = {
      {"publish starts", 200, {{200, ZORVClientPublishStatePublish}}, 5, "Started", 1},
      {"challenge then accept",
       200,
       {{800, ZORVClientPublishStateStart}, {200, ZORVClientPublishStatePublish}},
       5,
       "Started",
       2},
      {"two reconnect requests",
       200,
       {{800, ZORVClientPublishStateStart}, {800, ZORVClientPublishStateStart}},
       3,
       "ZORV Connection Error",
       2},
      {"bad credentials", 200, {{202, ZORVClientPublishStateStart}}, 7, "Bad user/pass", 1},
      {"rejected", 200, {{220, ZORVClientPublishStateStart}}, 3, "ZORV Connection Error", 1},
      {"refused", -3, {}, 3, "ZORV Connection Error", 1},
      // A 200 without a publish is no start.
      {"unpublished", 200, {{200, ZORVClientPublishStateUnpublish}}, 3, "ZORV Connection Error", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script->connectResult = c.connectResult;
    script->waits.assign(c.waits.begin(), c.waits.end());
    clients.clear();
    EXPECT_EQ(manager->connect(config), std::nullopt);
    auto cbs = takeCallbacks();
    ASSERT_EQ(cbs.size(), 1u);
    EXPECT_EQ(cbs[0].code, c.code);
    EXPECT_EQ(cbs[0].message, c.message);
    ASSERT_EQ(clients.size(), 1u);
    auto connects = client().callsOf("connect");
    ASSERT_EQ(connects.size(), static_cast<size_t>(c.connects));
    if (c.connects == 2) EXPECT_EQ(connects[1].timecode, connects[0].timecode + 1);  // the client's new port
    if (c.code == 5) {
      EXPECT_TRUE(manager->broadcasting());
      EXPECT_TRUE(platform::AudioSession::shared().isActive());
      EXPECT_EQ(manager->disconnect(), std::nullopt);
      EXPECT_EQ(takeCallbacks()[0].code, 6);
    } else {
      // Nothing of a failed connect is kept.
      EXPECT_FALSE(manager->broadcasting());
      EXPECT_EQ(manager->zorvClient(), nullptr);
      EXPECT_GE(client().closes.load(), 1);
      EXPECT_FALSE(platform::AudioSession::shared().isActive());
    }
    EXPECT_FALSE(platform::AudioSession::shared().isActive());
  }
}

TEST_F(BroadcastManagerTest, PublishWaitIsBounded) {
  platform::ManualClock clock;
  script->clock = &clock;
  script->waits.clear();  // the stream stays in the start state
  manager->connect(config);
  auto cbs = takeCallbacks();
  ASSERT_EQ(cbs.size(), 1u);
  EXPECT_EQ(cbs[0].code, 3);
  EXPECT_FALSE(manager->broadcasting());
  EXPECT_EQ(manager->zorvClient(), nullptr);
  EXPECT_EQ(client().closes.load(), 1);
}

TEST_F(BroadcastManagerTest, PrepareFollowsConfiguration) {
  config->setVideoEnabled(false);
  connectOk();
  EXPECT_TRUE(client().callsOf("prepareVideo").empty());
  EXPECT_EQ(client().callsOf("prepareAudio").size(), 1u);
  // The session runs for recording while connected.
  auto& session = platform::AudioSession::shared();
  EXPECT_EQ(session.category(), platform::kAudioSessionCategoryRecord);
  EXPECT_EQ(session.mode(), platform::kAudioSessionModeVideoRecording);
  EXPECT_EQ(session.categoryOptions(),
            platform::kAudioSessionCategoryOptionAllowBluetooth | platform::kAudioSessionCategoryOptionMixWithOthers);
}

TEST_F(BroadcastManagerTest, ConnectWhileBroadcastingIsRefused) {
  connectOk();
  auto error = manager->connect(config);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, -1);
  EXPECT_EQ(error->domain, ZorvaCastrelSDKErrorDomain);
  EXPECT_TRUE(ZORVErrorMaker::isZorvaCastrelSDKErrorDomain(*error));
  EXPECT_EQ(error->description, std::optional<std::string>("Attempt to start broadcaster while running"));
  EXPECT_TRUE(takeCallbacks().empty());
  EXPECT_EQ(clients.size(), 1u);
  EXPECT_TRUE(manager->broadcasting());
}

TEST_F(BroadcastManagerTest, DisconnectTwiceReportsOnce) {
  connectOk();
  audio(10 * kMs, 1);
  EXPECT_EQ(manager->disconnect(), std::nullopt);
  auto second = manager->disconnect();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->code, -1);
  auto cbs = takeCallbacks();
  ASSERT_EQ(cbs.size(), 1u);
  EXPECT_EQ(cbs[0].code, 6);
  EXPECT_EQ(cbs[0].message, "Stopped");
  EXPECT_EQ(client().closes.load(), 1);
  EXPECT_EQ(manager->zorvClient(), nullptr);
  EXPECT_EQ(manager->queuedAudioCount(), 0u);
  EXPECT_FALSE(platform::AudioSession::shared().isActive());
  // Other reasons.
  connectOk();
  manager->disconnectWithError(4);
  cbs = takeCallbacks();
  ASSERT_EQ(cbs.size(), 1u);
  EXPECT_EQ(cbs[0].code, 4);
  EXPECT_EQ(cbs[0].message, "Unknown Error");
}

// The disconnect of a race, held inside its end (through its "not broadcasting"
// line) while the connect it meant to cancel finishes its publish.
struct DisconnectHeldInItsEnd {
  static inline std::atomic<CastrelBroadcastManager*> manager{nullptr};
  static inline testsupport::CallGate connectGate;  // the connect's first wait
  static inline std::atomic<bool> held{false};
  static void onLine(const char* text) {
    if (std::strstr(text, "not broadcasting") == nullptr || held.exchange(true)) return;
    connectGate.letGo();
    manager.load()->senderQueue()->sync([] {});  // the connect's run on the queue is over
  }
};

// A disconnect while the connect is getting its publish answer: the connect
// either sees the cancel (and reports the stop) or has published, and then the
// disconnect ends the broadcast. Here the publish lands after the disconnect
// found nothing broadcasting and before it could cancel anything: the stop must
// still win, reported once, and nothing is reported started.
TEST_F(BroadcastManagerTest, ADisconnectWhileThePublishLandsStillStops) {
  script->onWait = [first = true]() mutable {
    if (std::exchange(first, false)) DisconnectHeldInItsEnd::connectGate.hold();
  };
  std::thread connecting([&] { manager->connect(config); });
  ASSERT_TRUE(DisconnectHeldInItsEnd::connectGate.waitUntilHeld());
  DisconnectHeldInItsEnd::manager = manager.get();
  ZCTLogger::setConsoleSink(&DisconnectHeldInItsEnd::onLine);
  ZORVLogger::setLogLevel(ZORVLogLevelVerbose);
  const auto error = manager->disconnect();
  connecting.join();
  ZORVLogger::setLogLevel(ZORVLogLevelError);
  ZCTLogger::setConsoleSink(nullptr);

  ASSERT_TRUE(DisconnectHeldInItsEnd::held.load()) << "the disconnect never said it found no broadcast";
  EXPECT_TRUE(error.has_value());  // nothing was broadcasting when it looked
  EXPECT_FALSE(manager->broadcasting());
  std::vector<int> codes;
  for (const auto& cb : takeCallbacks()) codes.push_back(cb.code);
  EXPECT_EQ(codes, std::vector<int>{CastrelBroadcastManagerCallbackCodeStopped});
  EXPECT_GE(client().closes.load(), 1);
}

TEST_F(BroadcastManagerTest, AudioLeftFromAnEarlierBroadcastNeverGoesOut) {
  connectOk();
  manager->disconnect();
  takeCallbacks();
  auto stale = std::make_shared<AVPacket>();
  stale->data = {0x21, 0xEE};
  stale->size = 2;
  stale->sample_time = 5 * kMs;
  CastrelBroadcastManagerTestPeer::queueAudio(*manager, stale);

  connectOk();
  EXPECT_EQ(manager->queuedAudioCount(), 0u);
  audio(100 * kMs, 1);
  manager->sendAV(video(130 * kMs, kSlice));
  settle();
  auto sent = client().callsOf("aac");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].timecode, 100u);
}

TEST_F(BroadcastManagerTest, EncoderNoticesBecomeCallbacks) {
  manager->processBandwidthError();
  manager->videoBitrateDidChange(500000, 800000);
  manager->encodingDidPause();
  manager->encodingDidResume();
  auto cbs = takeCallbacks();
  ASSERT_EQ(cbs.size(), 4u);
  EXPECT_EQ(cbs[0].code, 9);
  EXPECT_EQ(cbs[0].message, "Limited Bandwidth");
  EXPECT_TRUE(cbs[0].data.empty());
  EXPECT_EQ(cbs[1].code, 10);
  EXPECT_EQ(cbs[1].message, "Bitrate Changed");
  EXPECT_EQ(std::any_cast<uint64_t>(cbs[1].data.at(CastrelCurrentBitrateKey)), 500000u);
  EXPECT_EQ(std::any_cast<uint64_t>(cbs[1].data.at(CastrelPreviousBitrateKey)), 800000u);
  EXPECT_EQ(cbs[2].message, "Encoding Paused");
  EXPECT_EQ(cbs[3].code, 12);
  EXPECT_EQ(cbs[3].message, "Encoding Resumed");
}

TEST_F(BroadcastManagerTest, NullCallbackQueueMeansMainQueue) {
  std::atomic<bool> onMain{false};
  manager->setCallback(
      [&](int, const std::string&, const ZORVStatusData&) { onMain = platform::mainQueue()->isCurrent(); }, nullptr);
  manager->encodingDidPause();
  platform::drainMainQueue();
  EXPECT_TRUE(onMain.load());
}

TEST_F(BroadcastManagerTest, DataEventNamesAreRegisteredOncePerConnection) {
  manager->registerPublishDataEventCallback("onA");
  manager->registerPublishDataEventCallback("onA");
  settle();
  EXPECT_EQ(manager->dataEventNames(), std::vector<std::string>{"onA"});
  connectOk();
  manager->registerPublishDataEventCallback("onA");
  manager->registerPublishDataEventCallback("onB");  // registered with the live client at once
  settle();
  auto regs = client().callsOf("register");
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].name, "onA");
  EXPECT_EQ(regs[1].name, "onB");
  manager->unregisterPublishDataEventCallback("onA");
  settle();
  EXPECT_EQ(manager->dataEventNames(), std::vector<std::string>{"onB"});
}

// --- interleaving -----------------------------------------------------------------------

TEST_F(BroadcastManagerTest, AudioOlderThanVideoGoesFirst) {
  connectOk();
  audio(100 * kMs, 1);
  audio(120 * kMs, 2);
  audio(140 * kMs, 3);
  manager->sendAV(video(130 * kMs, kSlice));
  settle();
  auto calls = client().calls();
  std::vector<std::pair<std::string, uint64_t>> sent;
  for (auto& c : calls) {
    if (c.op == "aac" || c.op == "nal") sent.push_back({c.op, c.timecode});
  }
  std::vector<std::pair<std::string, uint64_t>> expected = {{"aac", 100}, {"aac", 120}, {"nal", 130}};
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(manager->queuedAudioCount(), 1u);
  EXPECT_EQ(manager->frameSendCount(), 1u);
  EXPECT_EQ(manager->lastSentSampleTime(), 130u);

  // Equal times: the video first; the audio waits for the next video.
  manager->sendAV(video(140 * kMs, kSlice));
  settle();
  calls = client().calls();
  EXPECT_EQ(calls.back().op, "nal");
  EXPECT_EQ(calls.back().timecode, 140u);
  EXPECT_EQ(manager->queuedAudioCount(), 1u);

  // A video packet without slices still lets older audio out.
  manager->sendAV(video(200 * kMs, {}));
  settle();
  calls = client().calls();
  EXPECT_EQ(calls.back().op, "aac");
  EXPECT_EQ(calls.back().timecode, 140u);
  EXPECT_EQ(manager->frameSendCount(), 2u);
}

// The encoder is told of the frames whose bytes have all left the machine: a frame
// the connection still holds unsent is not broadcast yet.
TEST_F(BroadcastManagerTest, FramesStillUnsentInTheConnectionAreNotCountedAsBroadcast) {
  connectOk();
  // A connection that cannot tell: every written frame counts.
  manager->sendAV(video(0, kSlice));
  settle();
  EXPECT_EQ(manager->broadcastedVideoFrameCount(), 1u);

  script->unsent = 0;  // kSlice: 7 bytes a frame, so frames end at 7, 14, 21, ...
  manager->sendAV(video(33 * kMs, kSlice));
  settle();
  EXPECT_EQ(manager->broadcastedVideoFrameCount(), 2u);
  script->unsent = 10;  // of 28 bytes, 18 gone: the frames ending at 7 and 14
  manager->sendAV(video(66 * kMs, kSlice));
  manager->sendAV(video(99 * kMs, kSlice));
  settle();
  EXPECT_EQ(manager->frameSendCount(), 4u);
  EXPECT_EQ(manager->broadcastedVideoFrameCount(), 2u);
  script->unsent = 7;  // of 35, 28 gone: the frame ending at exactly 28 is out too
  manager->sendAV(video(133 * kMs, kSlice));
  settle();
  EXPECT_EQ(manager->broadcastedVideoFrameCount(), 4u);
  script->unsent = 0;  // a packet without slices looks again
  manager->sendAV(video(166 * kMs, {}));
  settle();
  EXPECT_EQ(manager->broadcastedVideoFrameCount(), 5u);

  // A new connection starts from nothing.
  manager->disconnect();
  takeCallbacks();
  connectOk();
  EXPECT_EQ(manager->broadcastedVideoFrameCount(), 0u);
}

TEST_F(BroadcastManagerTest, AudioOnlySendsEveryFrameInOrderWithoutNotices) {
  platform::ManualClock clock;
  int notices = 0;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      ZORVBroadcastBitrateNetworkThroughputUpdate, nullptr, [&](const platform::Notification&) { notices++; });
  config->setVideoEnabled(false);
  connectOk();
  for (int i = 0; i < 50; i++) {
    audio(static_cast<uint64_t>(i) * 23 * kMs, static_cast<uint8_t>(i));
    clock.advanceMillis(400);
  }
  settle();
  auto sent = client().callsOf("aac");
  ASSERT_EQ(sent.size(), 50u);
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(sent[i].bytes[1], static_cast<uint8_t>(i));
  EXPECT_TRUE(client().callsOf("data").empty());
  EXPECT_EQ(notices, 0);
  EXPECT_EQ(manager->queuedAudioCount(), 0u);
}

TEST_F(BroadcastManagerTest, NothingIsAcceptedWhileNotBroadcasting) {
  audio(10 * kMs, 1);
  manager->sendAV(video(20 * kMs, kSlice));
  settle();
  EXPECT_EQ(manager->queuedAudioCount(), 0u);
  EXPECT_TRUE(clients.empty());
}

TEST_F(BroadcastManagerTest, EmptyAudioFrameIsDroppedAndTheBroadcastGoesOn) {
  for (bool videoEnabled : {false, true}) {
    SCOPED_TRACE(videoEnabled ? "interleaved" : "audio only");
    config->setVideoEnabled(videoEnabled);
    connectOk();
    audio(10 * kMs, 1);
    manager->completedAudioFrameData(nullptr, 0, 20 * kMs, 44100);
    uint8_t empty[1] = {0};
    manager->completedAudioFrameData(empty, 0, 25 * kMs, 44100);
    audio(30 * kMs, 3);
    if (videoEnabled) manager->sendAV(video(40 * kMs, kSlice));
    EXPECT_TRUE(takeCallbacks().empty());
    EXPECT_TRUE(manager->broadcasting());
    auto sent = client().callsOf("aac");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].timecode, 10u);
    EXPECT_EQ(sent[1].timecode, 30u);
    EXPECT_EQ(client().callsOf("nal").size(), videoEnabled ? 1u : 0u);
    EXPECT_EQ(manager->queuedAudioCount(), 0u);
    manager->disconnect();
    takeCallbacks();
  }
}

TEST_F(BroadcastManagerTest, IdleConnectionIsReadAndAFailedReadEndsTheBroadcast) {
  connectOk();
  // Nothing is sent: the connection is read all the same.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client().callsOf("read").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(client().callsOf("read").empty());
  EXPECT_TRUE(manager->broadcasting());

  // The server went away: the next read fails and ends the broadcast once.
  manager->senderQueue()->sync([&] {
    script->waits.push_back({ZORVClientResultCodeReceiveFailed, ZORVClientPublishStatePublish});
  });
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (manager->broadcasting() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto cbs = takeCallbacks();
  ASSERT_EQ(cbs.size(), 1u);
  EXPECT_EQ(cbs[0].code, 3);
  EXPECT_EQ(cbs[0].message, "Stream Error");
  EXPECT_EQ(client().closes.load(), 1);
  // No read follows the end of the connection.
  const size_t reads = client().callsOf("read").size();
  std::this_thread::sleep_for(3 * kCastrelIdleReadInterval);
  EXPECT_EQ(client().callsOf("read").size(), reads);
}

// --- failures ----------------------------------------------------------------------------

std::string reasonOf(const Callback& callback) {
  auto it = callback.data.find(CastrelFailureReasonKey);
  const auto* text = it != callback.data.end() ? std::any_cast<std::string>(&it->second) : nullptr;
  return text != nullptr ? *text : std::string();
}

// A dead link: what the system holds unsent does not move. Nothing fails a send
// (the bytes fit the socket; the encoder, told no frame went out, stops sending),
// so the manager's own watch ends the broadcast.
TEST_F(BroadcastManagerTest, MediaThatStaysUnsentFor10SecondsEndsTheBroadcast) {
  struct Case {
    const char* what;
    uint64_t unsent;  // bytes the link holds back, of all that was written
    bool ends;
  } cases[] = {{"the link takes nothing", UINT64_MAX, true}, {"the link moves, slowly", 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ManualClock clock;
    connectOk();
    script->unsent = c.unsent;
    manager->sendAV(video(0, kSlice));
    settle();
    clock.advanceMillis(kCastrelStalledSendLimitMs - 1000);
    manager->sendAV(video(33 * kMs, kSlice));
    settle();
    EXPECT_TRUE(manager->broadcasting());
    EXPECT_EQ(manager->broadcastedVideoFrameCount(), c.ends ? 0u : 1u);
    // Past the limit since the link last moved: the connection's idle watch
    // notices without another send.
    clock.advanceMillis(1000);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (c.ends && manager->broadcasting() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!c.ends) {
      // A few of its reads go by and the broadcast goes on.
      const size_t reads = client().callsOf("read").size();
      while (client().callsOf("read").size() < reads + 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(manager->broadcasting());
      manager->disconnect();
      takeCallbacks();
      continue;
    }
    auto cbs = takeCallbacks();
    ASSERT_EQ(cbs.size(), 1u);
    EXPECT_EQ(cbs[0].code, 3);
    EXPECT_EQ(cbs[0].message, "Stream Error");
    EXPECT_EQ(reasonOf(cbs[0]), "connection lost: nothing sent for 10 s");
    EXPECT_FALSE(manager->broadcasting());
    EXPECT_EQ(client().closes.load(), 1);
    EXPECT_EQ(manager->broadcastedVideoFrameCount(), 0u);
  }
}

TEST_F(BroadcastManagerTest, FailedSendEndsTheBroadcastOnce) {
  struct Case {
    const char* what;
    int failAt;
  } cases[] = {{"audio", 0}, {"video", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script->failMediaSendAt = c.failAt;
    connectOk();
    audio(10 * kMs, 1);
    audio(20 * kMs, 2);
    for (int i = 0; i < 5; i++) manager->sendAV(video((30 + static_cast<uint64_t>(i)) * kMs, kSlice));
    auto cbs = takeCallbacks();
    ASSERT_EQ(cbs.size(), 1u);
    EXPECT_EQ(cbs[0].code, 3);
    EXPECT_EQ(cbs[0].message, "Stream Error");
    // The connection said nothing more: it was lost.
    EXPECT_EQ(reasonOf(cbs[0]), "connection lost");
    EXPECT_FALSE(manager->broadcasting());
    EXPECT_EQ(client().closes.load(), 1);
    EXPECT_EQ(manager->zorvClient(), nullptr);
    EXPECT_EQ(manager->queuedAudioCount(), 0u);
    // Nothing was sent past the failure.
    EXPECT_EQ(client().callsOf("aac").size() + client().callsOf("nal").size(), static_cast<size_t>(c.failAt) + 1);
  }
}

// A task of the first connection queued behind work that restarts the broadcast
// (a data sink on the sender queue, say) does nothing when its turn comes: it
// reaches neither the old connection nor the new one.
TEST_F(BroadcastManagerTest, TasksOfAnEarlierConnectionDoNothing) {
  struct Case {
    const char* what;
    std::function<void(CastrelBroadcastManager&)> queue;
    std::vector<std::string> ops;  // what it would have asked of a client
  } cases[] = {
      {"ping", [](CastrelBroadcastManager& m) { m.sendPingRequest(nullptr); }, {"ping"}},
      {"key frame",
       [](CastrelBroadcastManager& m) {
         auto packet = video(40 * kMs, kSlice);
         packet->sps = {0x67, 1};
         packet->pps = {0x68, 2};
         m.sendAV(packet);
       },
       {"nal", "sps"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clients.clear();
    connectOk();
    auto first = clients.back();
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool open = false;
    manager->senderQueue()->async([&] {
      std::unique_lock<std::mutex> lock(gateMutex);
      gateCv.wait(lock, [&] { return open; });
      lock.unlock();
      manager->disconnect();
      script->waits.assign({{ZORVClientResultCodeSuccess, ZORVClientPublishStatePublish}});
      manager->connect(config);
    });
    c.queue(*manager);
    {
      std::lock_guard<std::mutex> lock(gateMutex);
      open = true;
    }
    gateCv.notify_all();
    auto cbs = takeCallbacks();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_TRUE(manager->broadcasting());
    for (const auto& client : {first, clients.back()}) {
      for (const auto& op : c.ops) EXPECT_TRUE(client->callsOf(op).empty()) << op;
    }
    // Stopped and started again; no stream error from the stale task.
    ASSERT_EQ(cbs.size(), 2u);
    EXPECT_EQ(cbs[0].code, 6);
    EXPECT_EQ(cbs[1].code, 5);
    EXPECT_EQ(manager->frameSendCount(), 0u);
    // What is asked now goes to the new connection.
    manager->sendPingRequest(nullptr);
    settle();
    EXPECT_EQ(clients.back()->callsOf("ping").size(), 1u);
    manager->disconnect();
    takeCallbacks();
  }
}

// --- the NAL walk ----------------------------------------------------------------------

using testsupport::wire::cat;

// A NAL unit behind its 4-byte length: the header byte and `payload` bytes.
Bytes unit(uint8_t header, size_t payload) {
  Bytes b = {header};
  for (size_t i = 0; i < payload; i++) b.push_back(static_cast<uint8_t>(i + header));
  return testsupport::wire::lengthPrefixed(b);
}

TEST_F(BroadcastManagerTest, NalWalkKeepsSlicesOnly) {
  const Bytes sei = unit(0x06, 4), idr = unit(0x65, 9), slice = unit(0x41, 6), sps = unit(0x67, 3);
  struct Case {
    const char* what;
    Bytes data;
    Bytes sent;  // empty: no video send
  } cases[] = {
      {"SEI then IDR", cat({sei, idr}), idr},
      {"slices in order", cat({slice, sei, slice}), cat({slice, slice})},
      {"non-slice units only", cat({sei, sps}), {}},
      {"empty unit skipped", cat({Bytes{0, 0, 0, 0}, slice}), slice},
      {"length past the end stops the walk", cat({slice, Bytes{0, 0, 0, 9, 0x41, 1}}), slice},
      {"huge length stops the walk", cat({slice, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x65, 1, 2}}), slice},
      {"only a length", Bytes{0, 0, 0, 1}, {}},
      {"truncated prefix", cat({slice, Bytes{0, 0}}), slice},
  };
  connectOk();
  uint64_t t = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = client().callsOf("nal").size();
    auto sample = platform::MediaSample::createCopy(c.data.data(), c.data.size());
    platform::SampleTiming timing;
    timing.presentationTimeStamp = platform::MediaTime::make(static_cast<int64_t>(t * kMs), 1000000000);
    sample->setTiming(timing);
    ProcessVideoSample(sample, manager.get());
    settle();
    auto nals = client().callsOf("nal");
    if (c.sent.empty()) {
      EXPECT_EQ(nals.size(), before);
    } else {
      ASSERT_EQ(nals.size(), before + 1);
      EXPECT_EQ(nals.back().bytes, c.sent);
      EXPECT_EQ(nals.back().timecode, t);
    }
    t += 33;
  }
  EXPECT_TRUE(manager->broadcasting());
}

TEST_F(BroadcastManagerTest, KeyFramesCarryTheirParameterSets) {
  const Bytes& sps = testsupport::wire::kSps;
  const Bytes& pps = testsupport::wire::kPps;
  auto format = platform::VideoFormatDescription::createFromH264ParameterSets({sps}, {pps});
  ASSERT_NE(format, nullptr);
  connectOk();
  auto send = [&](bool key, uint64_t ms) {
    Bytes data = key ? cat({unit(0x06, 2), unit(0x65, 5)}) : unit(0x41, 5);
    auto sample = platform::MediaSample::createCopy(data.data(), data.size());
    platform::SampleTiming timing;
    timing.presentationTimeStamp = platform::MediaTime::make(static_cast<int64_t>(ms * kMs), 1000000000);
    sample->setTiming(timing);
    sample->setFormatDescription(format);
    sample->mutableAttachments().dependsOnOthers = !key;
    ProcessVideoSample(sample, manager.get());
  };
  send(true, 100);
  send(false, 133);
  send(true, 166);
  settle();
  std::vector<std::string> ops;
  for (auto& op : client().ops()) {
    if (op == "sps" || op == "nal") ops.push_back(op);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"sps", "nal", "nal", "sps", "nal"}));
  EXPECT_EQ(client().callsOf("sps")[0].bytes, cat({sps, pps}));
  EXPECT_EQ(client().callsOf("nal")[0].bytes, unit(0x65, 5));
}

// --- throughput and beacon ------------------------------------------------------------

TEST_F(BroadcastManagerTest, ThroughputAndBeaconFollowTheTickClock) {
  platform::ManualClock clock;
  std::vector<int64_t> noticeTimes;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      ZORVBroadcastBitrateNetworkThroughputUpdate, nullptr, [&](const platform::Notification& n) {
        EXPECT_NE(n.value<uint32_t>(ZORVBroadcastThroughputBitrateKey), nullptr);
        noticeTimes.push_back(clock.wallMillis());
      });
  connectOk();
  const int64_t start = clock.wallMillis();
  std::vector<int64_t> beaconSendTimes;
  for (int i = 0; i <= 460; i++) {
    const size_t before = client().callsOf("data").size();
    manager->sendAV(video(static_cast<uint64_t>(5000 + 33 * i) * kMs, kSlice));
    settle();
    if (client().callsOf("data").size() > before) beaconSendTimes.push_back(clock.wallMillis() - start);
    clock.advanceMillis(33);
  }
  // The first packet starts both clocks; a notice at each packet >= 1001 ms later.
  ASSERT_GE(noticeTimes.size(), 2u);
  EXPECT_EQ(noticeTimes[0] - start, 33 * 31);
  EXPECT_EQ(noticeTimes[1] - noticeTimes[0], 33 * 31);
  EXPECT_EQ(beaconSendTimes, std::vector<int64_t>{33 * 455});

  auto beacons = client().callsOf("data");
  ASSERT_EQ(beacons.size(), 1u);
  EXPECT_EQ(beacons[0].timecode, 5000u + 33 * 455);
  const auto& elements = beacons[0].list->elements();
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[0]->stringValue(), "onZorvaLatencyBeacon");
  auto params = elements[1]->mapValue();
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->data().at("timestamp")->doubleValue(), static_cast<double>(start + 33 * 455));
  EXPECT_EQ(params->data().at("stream")->stringValue(), "cam");
  EXPECT_EQ(params->data().at("guid")->stringValue()->size(), 36u);
  EXPECT_EQ(params->data().at("version")->stringValue(), "1.0");
  EXPECT_EQ(params->data().at("source")->stringValue(), "encoder");
  EXPECT_EQ(params->data().at("sourceId")->stringValue(), "Castrel");
  EXPECT_FALSE(params->data().at("sourceVersion")->stringValue()->empty());
}

TEST_F(BroadcastManagerTest, ThroughputAndBeaconBoundaries) {
  platform::ManualClock clock;
  int notices = 0;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      ZORVBroadcastBitrateNetworkThroughputUpdate, nullptr, [&](const platform::Notification&) { notices++; });
  connectOk();
  uint64_t ms = 100;
  auto step = [&](int64_t advance) {
    clock.advanceMillis(advance);
    manager->sendAV(video((ms += 10) * kMs, kSlice));
    settle();
  };
  step(0);  // starts both clocks
  step(1000);
  EXPECT_EQ(notices, 0);
  step(1);  // 1001 ms after the start
  EXPECT_EQ(notices, 1);
  step(13998);  // 14999 ms after the start
  EXPECT_TRUE(client().callsOf("data").empty());
  step(1);  // 15000 ms
  EXPECT_EQ(client().callsOf("data").size(), 1u);
  EXPECT_EQ(notices, 2);
}

// The throughput counts the media bytes that have left the machine, as the frame
// count the encoder paces by does: not what the kernel merely accepted.
TEST_F(BroadcastManagerTest, ThroughputCountsTheBytesTheConnectionHasSent) {
  platform::ManualClock clock;
  std::vector<uint32_t> notices;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      ZORVBroadcastBitrateNetworkThroughputUpdate, nullptr, [&](const platform::Notification& n) {
        notices.push_back(*n.value<uint32_t>(ZORVBroadcastThroughputBitrateKey));
      });
  connectOk();
  script->unsent = UINT64_MAX;            // nothing leaves
  const Bytes frame = unit(0x41, 99995);  // 100000 bytes
  uint64_t ms = 0;
  auto send = [&](int64_t advance) {
    clock.advanceMillis(advance);
    audio((ms += 33) * kMs, 1);  // 3 bytes, sent before the frame
    manager->sendAV(video((ms += 1) * kMs, frame));
    settle();
  };
  send(0);     // starts the notice clock
  send(1001);  // the first notice starts the meter's span: 0
  send(1001);  // 1001 ms on: three frames written, none gone
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1], 0u);
  EXPECT_EQ(manager->broadcastedVideoFrameCount(), 0u);
  script->unsent = 0;  // the link takes all of it
  send(1001);
  ASSERT_EQ(notices.size(), 3u);
  // The four sends' 100003 bytes each, over the 2002 ms since the span began:
  // kbit/s as the meter computes them (bytes per ms, times 8).
  EXPECT_EQ(notices[2], 4u * 100003 / 2002 * 8);
  EXPECT_EQ(manager->broadcastedVideoFrameCount(), 4u);
}

// --- data events -------------------------------------------------------------------------

TEST_F(BroadcastManagerTest, DataSendsByScope) {
  connectOk();
  manager->sendAV(video(400 * kMs, kSlice));
  settle();
  int calls = 0;
  auto params = std::make_shared<ZORVDataMap>();
  params->setString(std::string("v"), "k");
  manager->completedMetaData(0, std::string("fn"), params, platform::MediaTime::invalid(),
                             [&](const std::shared_ptr<ZORVDataMap>&, bool) { calls++; });
  // Params that do not convert: nothing goes out and the block never runs.
  manager->completedMetaData(0, std::string("fn2"), nullptr, platform::MediaTime::invalid(),
                             [&](const std::shared_ptr<ZORVDataMap>&, bool) { calls += 100; });
  manager->completedMetaData(1, std::string("onCue"), params, platform::MediaTime::invalid(), nullptr);
  settle();
  auto serverCalls = client().callsOf("call");
  ASSERT_EQ(serverCalls.size(), 1u);
  EXPECT_EQ(serverCalls[0].name, "fn");
  EXPECT_EQ(serverCalls[0].timecode, 400u);  // stamped with the last video sent
  EXPECT_EQ(calls, 1);
  auto events = client().callsOf("data");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].timecode, 400u);
  EXPECT_EQ(events[0].list->elements()[0]->stringValue(), "onCue");
}

}  // namespace
