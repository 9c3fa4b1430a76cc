// The broadcast manager against the loopback test server: connecting, the
// reconnect cases, media, data events, server calls and pings.

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zorv/testserver/TestServer.h>
#include <zorva/platform/AudioSession.h>
#include <zorva/platform/Clock.h>
#include <zorva/platform/FormatDescription.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/Queue.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/CastrelBroadcastManager.h"
#include "client/ZORVSocket_TCP.h"
#include "client_server_util.h"
#include "foundation/ZORVErrorMaker.h"
#include "support/Ports.h"
#include "support/ServerConfig.h"
#include "support/Wait.h"
#include "support/WireBytes.h"
#include "zorva/foundation/ZORVDataEvent.h"

using namespace std::chrono_literals;
using namespace zorva;
using testserver::AmfProperty;
using testserver::AmfValue;
using testserver::RecordedMessage;
using testserver::TestServer;
using testsupport::kPatience;
using Bytes = std::vector<uint8_t>;

namespace {

using testsupport::wire::kPps;
using testsupport::wire::kSps;

// Collects what the manager reports, from whatever thread it comes.
class Recorder : public BroadcastManagerDataEventDelegate {
 public:
  // Events are stored under mutex_ and waiters are woken, because the manager may call this from
  // its own thread.
  void didReceiveDataEvent(const std::shared_ptr<ZORVDataEvent>& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }
  // Keeps reasons_ the same length as callbacks_: the pointer form of any_cast yields null when
  // the value is not a std::string, so a missing or non-string reason is recorded as "".
  void callback(int code, const std::string& message, const ZORVStatusData& data = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.push_back({code, message});
    auto it = data.find(CastrelFailureReasonKey);
    const auto* reason = it != data.end() ? std::any_cast<std::string>(&it->second) : nullptr;
    reasons_.push_back(reason != nullptr ? *reason : std::string());
    cv_.notify_all();
  }
  // The predicate runs with mutex_ held, so it may read the vectors directly; the result is false
  // when the timeout passes first.
  bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, predicate);
  }
  // Only under waitFor's predicate or after the manager went quiet.
  std::vector<std::pair<int, std::string>> callbacks_;
  // Why the connection failed, beside each callback ("" when the data says nothing).
  std::vector<std::string> reasons_;
  std::vector<std::shared_ptr<ZORVDataEvent>> events_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

class BroadcastManagerServerTest : public ::testing::Test {
 protected:
  // Callbacks go to a private serial queue, so callbacks() can drain that queue before it reads
  // what was recorded.
  void SetUp() override {
    ASSERT_TRUE(server.start());
    manager = CastrelBroadcastManager::make();
    callbackQueue = platform::SerialQueue::make("test.broadcast.callbacks");
    manager->setCallback([this](int code, const std::string& message,
                                const ZORVStatusData& data) { recorder->callback(code, message, data); },
                         callbackQueue);
    manager->setDataEventDelegate(recorder);
    config = testsupport::serverConfig(server.host(), server.port());
    config->setAudioSampleRate(44100);
    config->setAudioBitrate(64000);
    config->setAudioChannels(1);
  }

  // The manager is released before the server stops, and the shared audio session is reset so its
  // state does not carry into the next test.
  void TearDown() override {
    manager.reset();
    server.stop();
    platform::AudioSession::shared().reset();
  }

  // Connects and returns the first callback.
  std::pair<int, std::string> connect() {
    // connect itself must return no error; the outcome arrives later as the first callback, and on
    // a timeout {0, ""} is returned, which matches no expected code.
    EXPECT_EQ(manager->connect(config), std::nullopt);
    bool got = recorder->waitFor([&] { return !recorder->callbacks_.empty(); });
    EXPECT_TRUE(got);
    if (!got) return {0, ""};
    std::lock_guard<std::mutex> lock(recorder->mutex_);
    return recorder->callbacks_.front();
  }

  // Draining first ensures that callbacks already posted to the queue are in the list that is
  // returned.
  std::vector<std::pair<int, std::string>> callbacks() {
    callbackQueue->drain();
    std::lock_guard<std::mutex> lock(recorder->mutex_);
    return recorder->callbacks_;
  }

  // The unit holds 6 in its first four bytes, which equals the count of bytes after them, and its
  // fifth byte differs between key and non-key frames. The time is given in nanoseconds over a 1e9
  // timescale; for example, 1020 ms becomes 1020000000/1000000000.
  void sendVideo(uint64_t ms, bool key) {
    Bytes unit = {0, 0, 0, 6, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, 0x84, 0x21, 0x43, 0x10};
    auto sample = platform::MediaSample::createCopy(unit.data(), unit.size());
    platform::SampleTiming timing;
    timing.presentationTimeStamp = platform::MediaTime::make(static_cast<int64_t>(ms * 1000000), 1000000000);
    sample->setTiming(timing);
    sample->setFormatDescription(platform::VideoFormatDescription::createFromH264ParameterSets({kSps}, {kPps}));
    sample->mutableAttachments().dependsOnOthers = !key;
    ProcessVideoSample(sample, manager.get());
  }

  TestServer server;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<CastrelBroadcastManager> manager;
  std::shared_ptr<platform::SerialQueue> callbackQueue;
  std::shared_ptr<ZorvaConfig> config;
};

// Protocol messages are excluded even when their type number matches.
bool isType(const RecordedMessage& m, uint32_t type) { return !m.isProtocol && m.type == type; }

TEST_F(BroadcastManagerServerTest, PublishStartsAndMediaFlowsInterleaved) {
  auto first = connect();
  EXPECT_EQ(first, std::make_pair(5, std::string("Started")));
  EXPECT_TRUE(manager->broadcasting());
  ASSERT_EQ(server.connections().size(), 1u);
  EXPECT_EQ(server.connections()[0].published, std::vector<std::string>{"cam"});

  // Both audio frames are handed over before either video frame, yet the check below expects the
  // wire order to follow the timestamps.
  const uint8_t aac[4] = {0x21, 0x10, 0x04, 0x60};
  manager->completedAudioFrameData(aac, sizeof aac, 1000 * 1000000ULL, 44100);
  manager->completedAudioFrameData(aac, sizeof aac, 1030 * 1000000ULL, 44100);
  sendVideo(1020, true);
  sendVideo(1040, false);
  ASSERT_TRUE(server.waitUntil(
      [&] {
        int video = 0;
        // Only type 9 messages longer than 5 bytes whose second byte is 1 are counted, so the
        // sequence header is left out; the wait ends at exactly two.
        for (auto& m : server.messages()) video += isType(m, 9) && m.body.size() > 5 && m.body[1] == 1;
        return video == 2;
      },
      5s));
  // On the wire: audio 1000, video 1020, audio 1030, video 1040 (configurations aside).
  std::vector<std::pair<uint32_t, uint64_t>> media;
  for (auto& m : server.messages()) {
    // A type 8 or type 9 message whose second body byte is 0 is treated as configuration and left
    // out of the order check.
    bool config =
        (m.type == 8 && m.body.size() > 1 && m.body[1] == 0) || (m.type == 9 && m.body.size() > 1 && m.body[1] == 0);
    if ((isType(m, 8) || isType(m, 9)) && !config) media.push_back({m.type, m.timecode});
  }
  std::vector<std::pair<uint32_t, uint64_t>> expected = {{8, 1000}, {9, 1020}, {8, 1030}, {9, 1040}};
  EXPECT_EQ(media, expected);
  EXPECT_EQ(manager->broadcastedVideoFrameCount(), 2u);

  // After the disconnect exactly two callbacks are expected: Started, then Stopped.
  EXPECT_EQ(manager->disconnect(), std::nullopt);
  EXPECT_TRUE(server.waitUntil([&] { return !server.connections()[0].open; }, kPatience));
  auto cbs = callbacks();
  ASSERT_EQ(cbs.size(), 2u);
  EXPECT_EQ(cbs[1], std::make_pair(6, std::string("Stopped")));
}

TEST_F(BroadcastManagerServerTest, ReconnectCases) {
  TestServer other;
  ASSERT_TRUE(other.start());
  std::shared_ptr<ZORVClient> otherPublisher;
  // A port nobody listens on.
  const uint16_t closedPort = testsupport::closedPort();
  ASSERT_NE(closedPort, 0);

  struct Case {
    const char* what;
    std::function<void(TestServer&)> arrange;
    int code;
    const char* message;
    int connections;  // on the server asked first; -1: one, or two when the close is seen as a reconnect request
    const char* reason = "";  // found in the failure's reason
  } cases[] = {
      {"challenge then accept",
       [&](TestServer& s) {
         // The target is expected to count two connections before the publish starts.
         s.setCredentials("user", "secret");
         config->setUsername("user");
         config->setPassword("secret");
       },
       5, "Started", 2},
      {"authfailed",
       [&](TestServer& s) {
         s.setCredentials("user", "secret");
         config->setUsername("user");
         config->setPassword("wrong");
       },
       7, "Bad user/pass", 2, "authfailed"},
      {"redirect",
       [&](TestServer& s) {
         testserver::ConnectRule rule;
         rule.answer = testserver::ConnectRule::Answer::Redirect;
         // The target redirects once to the other server, so it counts one connection, and the
         // publish of cam is checked on the other server further down.
         rule.redirectUrl = other.url("live");
         rule.times = 1;
         s.setConnectRule(rule);
       },
       5, "Started", 1},
      {"refused port", [&](TestServer&) { config->setPortNumber(static_cast<uint64_t>(closedPort)); }, 3,
       "ZORV Connection Error", 0, "connection refused"},
      {"unknown host", [&](TestServer&) { config->setHostAddress("no-such-host.invalid"); }, 3, "ZORV Connection Error",
       0, "name not found"},
      {"publish denied", [&](TestServer& s) { s.setPublishStatus("NetStream.Publish.Denied", "not here"); }, 3,
       "ZORV Connection Error", 1, "not here"},
      {"stream already published",
       [&](TestServer& s) {
         // Published by another connection of the same server, kept open.
         otherPublisher = clientserver::publishCam(s);
         ASSERT_TRUE(otherPublisher);
       },
       3, "ZORV Connection Error", 2, "cam is already publishing"},
      {"peer close during the wait",
       [&](TestServer& s) { s.closeAfter([](const RecordedMessage& m) { return m.name() == "createStream"; }); }, 3,
       "ZORV Connection Error", -1, "connection"},
  };
  // Each case gets a fresh target, so the connection counts start at zero, and host, port and
  // credentials are reset because the arrange steps change the shared config.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto target = std::make_unique<TestServer>();
    ASSERT_TRUE(target->start());
    config->setHostAddress(target->host());
    config->setPortNumber(target->port());
    config->setUsername("");
    config->setPassword("");
    {
      // Old results are cleared so that connect() reads this case's first callback.
      std::lock_guard<std::mutex> lock(recorder->mutex_);
      recorder->callbacks_.clear();
      recorder->reasons_.clear();
    }
    c.arrange(*target);
    auto first = connect();
    EXPECT_EQ(first.first, c.code);
    EXPECT_EQ(first.second, c.message);
    {
      std::lock_guard<std::mutex> lock(recorder->mutex_);
      ASSERT_FALSE(recorder->reasons_.empty());
      // A case with no reason set requires the failure data to carry none.
      if (*c.reason == '\0') {
        EXPECT_EQ(recorder->reasons_.front(), "");
      } else {
        EXPECT_NE(recorder->reasons_.front().find(c.reason), std::string::npos) << recorder->reasons_.front();
      }
    }
    // The other publisher is closed only after the result is read, so the stream stays taken for
    // the whole connect.
    if (otherPublisher) {
      otherPublisher->closeConnection();
      otherPublisher.reset();
    }
    if (c.connections >= 0) {
      EXPECT_EQ(target->connectionCount(), static_cast<uint64_t>(c.connections));
    } else {
      EXPECT_GE(target->connectionCount(), 1u);
      EXPECT_LE(target->connectionCount(), 2u);
    }
    // The manager should be broadcasting only in the cases whose first callback is Started (code
    // 5).
    EXPECT_EQ(manager->broadcasting(), c.code == 5);
    if (std::string(c.what) == "redirect") {
      EXPECT_TRUE(other.waitUntil(
          [&] {
            auto conns = other.connections();
            return !conns.empty() && conns.back().published == std::vector<std::string>{"cam"};
          },
          5s));
    }
    // A successful case is disconnected before the next one. A failed one must leave no client,
    // and every connection on the target must close within 5 s.
    if (c.code == 5) {
      manager->disconnect();
    } else {
      // A failed connect keeps nothing open.
      EXPECT_EQ(manager->zorvClient(), nullptr);
      EXPECT_TRUE(target->waitUntil(
          [&] {
            for (auto& conn : target->connections()) {
              if (conn.open) return false;
            }
            return true;
          },
          5s));
    }
    // The audio session must be inactive after every case, whether it succeeded or failed.
    EXPECT_FALSE(platform::AudioSession::shared().isActive());
  }
}

// A name lookup that answers only when the test lets it.
struct StuckLookup {
  static inline testsupport::CallGate gate;
  static int lookUp(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
    // Blocks the connecting thread until gate.letGo(); the lookup then reports EAI_NONAME.
    gate.hold();
    return EAI_NONAME;
  }
};

// disconnect during a connect returns WrongBroadcastState, yet it still cancels the connect, which
// then returns no error, and only one Stopped callback follows.
TEST_F(BroadcastManagerServerTest, DisconnectCancelsAConnectUnderWayAsTheOwnersStop) {
  // The wait for the server's answers would end only on this clock: never, unless cancelled.
  platform::ManualClock clock;
  testsupport::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  struct Case {
    const char* what;
    std::function<bool()> arrange;  // false: set-up failed
    std::function<bool()> underWay;
  } cases[] = {
      {"name lookup",
       [&] {
         // The lookup hook is restored to null at the end of each case.
         ZORVSocket_TCP::setNameLookup(&StuckLookup::lookUp);
         config->setHostAddress("stuck.example");
         return true;
       },
       [] { return StuckLookup::gate.waitUntilHeld(); }},
      {"TCP connect",
       [&] {
         config->setPortNumber(silent.port());
         return true;
       },
       [&] {
         // The client is made just before its connect begins.
         const auto until = std::chrono::steady_clock::now() + 10s;
         while (manager->zorvClient() == nullptr && std::chrono::steady_clock::now() < until) {
           std::this_thread::sleep_for(10ms);
         }
         return manager->zorvClient() != nullptr;
       }},
      {"handshake without an answer",
       [&] {
         server.setStalled(true);
         return true;
       },
       [&] { return server.waitUntil([&] { return server.connectionCount() >= 1; }, 10s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh config is built each case because the previous case changed its host or port.
    config = testsupport::serverConfig(server.host(), server.port());
    {
      std::lock_guard<std::mutex> lock(recorder->mutex_);
      recorder->callbacks_.clear();
    }
    ASSERT_TRUE(c.arrange());
    // connect blocks until it is cancelled, so it runs on another thread while this thread calls
    // disconnect.
    auto connecting = std::async(std::launch::async, [&] { return manager->connect(config); });
    ASSERT_TRUE(c.underWay());
    EXPECT_EQ(manager->disconnect(), ZORVErrorMaker::errorWithCode(ZORVErrorCodeWrongBroadcastState));
    // Bounded by the test, not by the product: without the cancel the connect
    // would wait for the manual clock.
    ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(connecting.get(), std::nullopt);
    EXPECT_FALSE(manager->broadcasting());
    EXPECT_EQ(callbacks(), (std::vector<std::pair<int, std::string>>{{6, "Stopped"}}));
    EXPECT_EQ(manager->zorvClient(), nullptr);
    ZORVSocket_TCP::setNameLookup(nullptr);
    server.setStalled(false);
  }
  // Releases the lookup thread that is still held from the first case, so it can return
  // EAI_NONAME.
  StuckLookup::gate.letGo();
}

TEST_F(BroadcastManagerServerTest, DataEventsCallsAndPings) {
  // The name is registered before connecting, so events the server sends under it reach the
  // delegate.
  manager->registerPublishDataEventCallback("onServerEvent");
  ASSERT_EQ(connect().first, 5);

  // Scope 0: a server function call answered through the block.
  testserver::FunctionReply reply;
  reply.result = AmfValue::makeObject({AmfProperty{"answer", AmfValue::makeNumber(42)}});
  server.setFunctionReply("getAnswer", reply);
  auto params = std::make_shared<ZORVDataMap>();
  // The value comes first and the key second: the check below reads "v" under "k".
  params->setString(std::string("v"), "k");
  std::mutex m;
  std::condition_variable cv;
  std::optional<double> answer;
  bool answerIsError = true;
  // The answer is recorded as -1 when the result lacks "answer", which makes the check for 42 fail
  // instead of hang.
  manager->sendData(
      0, std::string("getAnswer"), params, 0, [&](const std::shared_ptr<ZORVDataMap>& result, bool error) {
        std::lock_guard<std::mutex> lock(m);
        answerIsError = error;
        answer = result && result->data().count("answer") ? result->data().at("answer")->doubleValue() : -1;
        cv.notify_all();
      });

  // Scope 1: a stream data event, a type 18 message.
  manager->sendData(1, std::string("onCue"), params, 77, nullptr);
  auto cue = server.waitForMessage([](const RecordedMessage& msg) { return msg.type == 18 && msg.name() == "onCue"; },
                                   kPatience);
  ASSERT_TRUE(cue.has_value());
  ASSERT_EQ(cue->values.size(), 2u);
  EXPECT_EQ(cue->values[1].getString("k"), "v");
  EXPECT_EQ(cue->timecode, 77u);

  // A ping. Nothing else is sent: the answers arrive all the same, through the
  // manager's reads while the connection is idle.
  std::optional<double> pingId;
  // pingId is recorded as -1 when missing, so it fails the check for a value greater than 0.
  manager->sendPingRequest([&](const std::shared_ptr<ZORVDataMap>& result, bool) {
    std::lock_guard<std::mutex> lock(m);
    pingId = result && result->data().count("pingId") ? result->data().at("pingId")->doubleValue() : -1;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    // A single wait covers both replies, since they may arrive in either order.
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return answer && pingId; }));
    EXPECT_EQ(*answer, 42);
    EXPECT_FALSE(answerIsError);
    EXPECT_GT(*pingId, 0);
  }

  // An event the server sends under a registered name reaches the delegate, and
  // the server's own ping is answered, while nothing is sent.
  auto conns = server.connections();
  ASSERT_FALSE(conns.empty());
  // Sent on the most recent connection, which is the manager's.
  server.sendCommand(conns.back().id, "onServerEvent", 0, {AmfValue::makeString("hello")});
  server.sendPing(conns.back().id, 0x01020304);
  ASSERT_TRUE(recorder->waitFor([&] { return !recorder->events_.empty(); }, kPatience));
  {
    std::lock_guard<std::mutex> lock(recorder->mutex_);
    EXPECT_EQ(recorder->events_[0]->eventName(), "onServerEvent");
    EXPECT_NE(recorder->events_[0]->eventMapParams(), nullptr);
  }
  // The reply recorded as type 4 must equal these six bytes, which end with the ping's value
  // 0x01020304.
  const Bytes pong = {0x00, 0x07, 0x01, 0x02, 0x03, 0x04};
  EXPECT_TRUE(
      server.waitForMessage([&](const RecordedMessage& msg) { return msg.type == 4 && msg.body == pong; }, kPatience));

  // After a disconnect nothing more is read.
  EXPECT_EQ(manager->disconnect(), std::nullopt);
}

}  // namespace
