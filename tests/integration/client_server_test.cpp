// The client against the loopback test server: connecting, publishing, login by
// challenge, redirects, closed and reset connections, pings, server calls, data
// events both ways, and the routing of received media and metadata.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zorv/amf.h>
#include <zorv/testserver/TestServer.h>

#include "client/ZORVClient.h"
#include "client_server_util.h"
#include "support/Wait.h"

namespace zorva {
namespace {

using namespace std::chrono_literals;
using namespace clientserver;
using testserver::AmfValue;
using testserver::CloseMode;
using testserver::ConnectRule;
using testserver::FunctionReply;
using testserver::Options;
using testserver::RecordedMessage;
using testserver::TestServer;
using testsupport::kPatience;

// Options with only the host set; every other field keeps its default.
Options on(const std::string& host) {
  Options o;
  o.host = host;
  return o;
}

// Keeps the messages of one type, in recorded order, and leaves out protocol-control messages.
std::vector<RecordedMessage> ofType(const std::vector<RecordedMessage>& all, uint32_t type) {
  std::vector<RecordedMessage> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [type](const RecordedMessage& m) { return !m.isProtocol && m.type == type; });
  return out;
}

// a is taken by value, so it can be appended to and returned without changing the caller's copy.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- connecting and publishing ---------------------------------------------------

TEST(ClientServer, ConnectsAndPublishesOverIPv4IPv6AndAName) {
  struct Case {
    const char* clientHost;
    const char* serverHost;
  };
  // The third case resolves the name "localhost" on the client while the server listens on the
  // IPv4 loopback.
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}, Case{"localhost", "127.0.0.1"}}) {
    SCOPED_TRACE(c.clientHost);
    TestServer server(on(c.serverHost));
    if (!server.start()) {
      // Only the IPv6 case is skipped when its server cannot start; any other start failure fails
      // the test.
      if (std::string(c.serverHost) == "::1") continue;  // no IPv6 loopback here
      FAIL() << "server did not start";
    }
    auto client = std::make_shared<ZORVClient>();
    // Mode 0 publishes; later tests pass 1 and get the play state.
    EXPECT_EQ(attempt(*client, c.clientHost, server.port(), 0), ZORVClientResultCodeSuccess);
    EXPECT_EQ(client->publishState(), ZORVClientPublishStatePublish);
    auto infos = server.connections();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(infos[0].connected);
    EXPECT_EQ(infos[0].app, "live/");
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(infos[0].flashVer.rfind("Zorva Castrel SDK/", 0), 0u) << infos[0].flashVer;
    EXPECT_EQ(infos[0].published, std::vector<std::string>{"cam"});
    client->closeConnection();
  }
}

TEST(ClientServer, PublishedMediaAndDataArriveWithChannelsStreamIdAndTimecodes) {
  TestServer server;
  ASSERT_TRUE(server.start());
  auto client = std::make_shared<ZORVClient>();
  ASSERT_EQ(attempt(*client, server.host(), server.port(), 0), ZORVClientResultCodeSuccess);
  auto timeout = sendTimeout();
  // Set before any video, so the decoder configuration message comes first, as video[0].
  client->prepareNALSPS(kSps, kPps);
  const Bytes key = accessUnit(0x65, 300, 1);
  const Bytes inter = accessUnit(0x41, 100, 2);
  const Bytes aac = {0x21, 0x10, 0x05, 0x00, 0x11};
  EXPECT_EQ(client->sendNalWithTimecode(1000, key.data(), static_cast<uint32_t>(key.size()), &timeout), 200);
  EXPECT_EQ(client->sendAACWithTimecode(1010, aac.data(), static_cast<uint32_t>(aac.size()), &timeout), 200);
  EXPECT_EQ(client->sendNalWithTimecode(1033, inter.data(), static_cast<uint32_t>(inter.size()), &timeout), 200);
  AMFDataListPtr list(amfDataListNew());
  EXPECT_EQ(0, amfDataListAddChild(list.get(), &amfDataItemNewChars("onTextData")->head));
  AMFDataObj* obj = amfDataObjNew();
  EXPECT_EQ(0, amfDataObjPutChild(obj, "text", &amfDataItemNewChars("hi")->head));
  EXPECT_EQ(0, amfDataListAddChild(list.get(), &obj->head));
  EXPECT_EQ(client->sendStreamEventData(list.get(), 1040, &timeout), 200);

  // The event is sent last, so waiting for it means the earlier messages have been recorded.
  ASSERT_TRUE(server.waitForMessage([](const RecordedMessage& m) { return m.name() == "onTextData"; }, kPatience));
  auto all = server.messages();
  auto publish = server.messagesNamed("publish");
  ASSERT_EQ(publish.size(), 1u);
  uint32_t streamId = publish[0].streamId;
  EXPECT_NE(streamId, 0u);

  auto video = ofType(all, 9);
  ASSERT_EQ(video.size(), 3u);  // decoder configuration, key frame, inter frame
  EXPECT_EQ(video[0].body.at(0), 0x17);
  EXPECT_EQ(video[0].body.at(1), 0x00);
  // The access unit follows a 5-byte header unchanged; the last three header bytes are a zero
  // offset.
  EXPECT_EQ(video[1].body, concat({0x17, 0x01, 0, 0, 0}, key));
  EXPECT_EQ(video[1].timecode, 1000u);
  EXPECT_EQ(video[2].body, concat({0x27, 0x01, 0, 0, 0}, inter));
  EXPECT_EQ(video[2].timecode, 1033u);
  auto audio = ofType(all, 8);
  ASSERT_EQ(audio.size(), 2u);  // AudioSpecificConfig, frame
  EXPECT_EQ(audio[0].body.at(1), 0x00);
  EXPECT_EQ(audio[1].body, concat({0xAF, 0x01}, aac));
  EXPECT_EQ(audio[1].timecode, 1010u);
  auto data = ofType(all, 18);
  ASSERT_EQ(data.size(), 2u);  // metadata, event
  EXPECT_EQ(data[0].name(), "@setDataFrame");
  EXPECT_EQ(data[1].name(), "onTextData");
  EXPECT_EQ(data[1].timecode, 1040u);
  EXPECT_EQ(data[1].values.at(1).getString("text"), "hi");
  // Each kind of message has its own channel: video 5, audio 4, data 6.
  for (const auto& m : video) EXPECT_EQ(m.channel, 5u);
  for (const auto& m : audio) EXPECT_EQ(m.channel, 4u);
  for (const auto& m : data) EXPECT_EQ(m.channel, 6u);
  // Media and data messages all carry the stream id that the publish command got.
  for (const auto* group : {&video, &audio, &data}) {
    for (const auto& m : *group) EXPECT_EQ(m.streamId, streamId);
  }
  client->closeConnection();
}

// A server that stops reading cuts a large frame part way: the send fails at its
// time-out, and later sends go on from the first byte that did not go out. The
// server parses every message whole, in order, once.
TEST(ClientServer, ASendCutPartWayIsResumedWithoutLosingOrRepeatingBytes) {
  TestServer server;
  ASSERT_TRUE(server.start());
  auto client = std::make_shared<ZORVClient>();
  ASSERT_EQ(attempt(*client, server.host(), server.port(), 0), ZORVClientResultCodeSuccess);
  client->prepareNALSPS(kSps, kPps);
  // 0 seconds plus 200,000 microseconds: a 200 ms limit per send.
  struct timeval shortTimeout = {0, 200000};
  auto timeout = sendTimeout();

  // More than both loopback socket buffers hold, under the 24-bit message length.
  const Bytes big = accessUnit(0x65, 6 * 1024 * 1024, 3);
  const Bytes aac = {0x21, 0x10, 0x05, 0x00, 0x11};
  const Bytes inter = accessUnit(0x41, 5000, 9);
  // With the server not reading, the socket buffers fill and the big send stalls part way.
  server.setReading(false);
  EXPECT_EQ(client->sendNalWithTimecode(1000, big.data(), static_cast<uint32_t>(big.size()), &shortTimeout),
            ZORVClientResultCodeWriteFailed);
  // Still blocked: nothing more goes out, the audio frame waits behind the cut one.
  EXPECT_EQ(client->sendAACWithTimecode(1010, aac.data(), static_cast<uint32_t>(aac.size()), &shortTimeout),
            ZORVClientResultCodeWriteFailed);
  // After reading resumes, the next send first flushes the rest of the cut frame, then the queued
  // audio, then its own frame.
  server.setReading(true);
  EXPECT_EQ(client->sendNalWithTimecode(1033, inter.data(), static_cast<uint32_t>(inter.size()), &timeout), 200);

  // The frame at 1033 is sent last, so its arrival means the earlier ones have arrived too.
  ASSERT_TRUE(
      server.waitForMessage([](const RecordedMessage& m) { return m.type == 9 && m.timecode == 1033; }, kPatience));
  auto all = server.messages();
  auto video = ofType(all, 9);
  ASSERT_EQ(video.size(), 3u);  // decoder configuration, the cut frame, the next one
  EXPECT_EQ(video[1].timecode, 1000u);
  // EXPECT_TRUE with == is used so that a failure prints only the size, not megabytes of bytes.
  EXPECT_TRUE(video[1].body == concat({0x17, 0x01, 0, 0, 0}, big))
      << "cut frame arrived with " << video[1].body.size() << " bytes";
  EXPECT_EQ(video[2].body, concat({0x27, 0x01, 0, 0, 0}, inter));
  auto audio = ofType(all, 8);
  ASSERT_EQ(audio.size(), 2u);  // AudioSpecificConfig, frame
  EXPECT_EQ(audio[1].body, concat({0xAF, 0x01}, aac));
  EXPECT_EQ(audio[1].timecode, 1010u);
  // Sent order: the cut frame, the audio frame, the next video frame.
  auto at = [&](uint32_t type, uint64_t timecode) {
    return std::find_if(all.begin(), all.end(),
                        [&](const RecordedMessage& m) { return m.type == type && m.timecode == timecode; });
  };
  EXPECT_LT(at(9, 1000), at(8, 1010));
  EXPECT_LT(at(8, 1010), at(9, 1033));
  // The failed sends do not end publishing.
  EXPECT_EQ(client->publishState(), ZORVClientPublishStatePublish);
  client->closeConnection();
}

TEST(ClientServer, AnAccessUnitWithAnIDRSliceGoesOutAsAKeyFrame) {
  TestServer server;
  ASSERT_TRUE(server.start());
  auto client = std::make_shared<ZORVClient>();
  ASSERT_EQ(attempt(*client, server.host(), server.port(), 0), ZORVClientResultCodeSuccess);
  auto timeout = sendTimeout();
  client->prepareNALSPS(kSps, kPps);
  const Bytes aud = accessUnit(0x09, 1, 0xF0), sei = accessUnit(0x06, 6, 3);
  const Bytes sps = accessUnit(0x67, 9, 5), pps = accessUnit(0x68, 3, 7);
  const Bytes idr = accessUnit(0x65, 40, 1), slice = accessUnit(0x41, 20, 2);
  struct Case {
    const char* what;
    Bytes unit;
    uint8_t firstByte;  // frame type and codec of the FLV video body
  };
  const Case cases[] = {
      {"IDR slice first", idr, 0x17},
      {"SEI, SPS and PPS before the IDR slice", concat(concat(concat(sei, sps), pps), idr), 0x17},
      {"delimiter before the IDR slice", concat(aud, idr), 0x17},
      {"SEI before an inter slice", concat(sei, slice), 0x27},
      {"IDR type behind a unit that runs past the end", concat(Bytes{0, 0, 0, 99, 0x41}, idr), 0x27},
  };
  // Five cases at 40 ms steps use 1000 to 1160; after the loop timecode is 1200, so the wait looks
  // for 1160.
  uint64_t timecode = 1000;
  for (const auto& c : cases) {
    EXPECT_EQ(client->sendNalWithTimecode(timecode, c.unit.data(), static_cast<uint32_t>(c.unit.size()), &timeout), 200)
        << c.what;
    timecode += 40;
  }
  ASSERT_TRUE(server.waitForMessage(
      [&](const RecordedMessage& m) { return m.type == 9 && m.timecode == timecode - 40; }, kPatience));
  auto video = ofType(server.messages(), 9);
  std::vector<RecordedMessage> frames;
  for (const auto& m : video) {
    // Only bodies whose second byte is 1 are kept, which drops the decoder configuration (second
    // byte 0, as checked above).
    if (m.body.size() > 1 && m.body[1] == 1) frames.push_back(m);
  }
  ASSERT_EQ(frames.size(), std::size(cases));
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(frames[i].body[0], cases[i].firstByte);
    // In every case the whole unit is sent unchanged, including the SEI, SPS, PPS and delimiter
    // units.
    EXPECT_EQ(frames[i].body, concat({cases[i].firstByte, 0x01, 0, 0, 0}, cases[i].unit));
  }
  client->closeConnection();
}

// ---- rejections, login, redirects ----------------------------------------------------

TEST(ClientServer, RejectionsMapToTheirResults) {
  struct Case {
    ConnectRule::Answer answer;
    int expected;
  };
  // Both a reject and a fail give 220; an access-manager reject gives 202.
  for (const Case& c : {Case{ConnectRule::Answer::Reject, 220}, Case{ConnectRule::Answer::Fail, 220},
                        Case{ConnectRule::Answer::AccessManagerReject, 202}}) {
    TestServer server;
    ASSERT_TRUE(server.start());
    ConnectRule rule;
    rule.answer = c.answer;
    rule.description = "go away";
    server.setConnectRule(rule);
    auto client = std::make_shared<ZORVClient>();
    EXPECT_EQ(attempt(*client, server.host(), server.port(), 0), c.expected) << static_cast<int>(c.answer);
    // The server closes after its answer: a read of the closed socket still
    // reports the rejection, not a plain close (800).
    ASSERT_TRUE(
        server.waitUntil([&] { return !server.connections().empty() && !server.connections()[0].open; }, kPatience));
    EXPECT_EQ(client->readWithTimeout(500), c.expected) << static_cast<int>(c.answer);
    client->closeConnection();
  }
  // A denied publish.
  TestServer server;
  ASSERT_TRUE(server.start());
  // The connect succeeds, but the publish is answered with a denial, and attempt reports 220.
  server.setPublishStatus("NetStream.Publish.Denied", "no");
  auto client = std::make_shared<ZORVClient>();
  EXPECT_EQ(attempt(*client, server.host(), server.port(), 0), 220);
  client->closeConnection();
}

TEST(ClientServer, LoginByChallengeTakesTwoConnectionsAndBadCredentialsGive202) {
  Options options;
  options.user = "broadcaster";
  options.password = "s3cret";
  {
    TestServer server(options);
    ASSERT_TRUE(server.start());
    auto client = std::make_shared<ZORVClient>();
    client->setUser("broadcaster");
    client->setPass("s3cret");
    int attempts = 0;
    // The first connection only gets the challenge; the second logs in with it.
    EXPECT_EQ(connectWithRetry(*client, server.host(), server.port(), 0, &attempts), 200);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(client->publishState(), ZORVClientPublishStatePublish);
    auto infos = server.connections();
    ASSERT_EQ(infos.size(), 2u);
    // The first session never reached the connected state on the server.
    EXPECT_FALSE(infos[0].connected);
    EXPECT_TRUE(infos[1].connected);
    // The challenge was used up by the second session.
    EXPECT_EQ(client->authChallenge(), "");
    client->closeConnection();

    // Login values are kept whole, however long: a cut one makes another key.
    const std::string salt(700, 's'), challenge(900, 'c'), opaque(600, 'o');
    server.setAuthValues(salt, challenge, opaque);
    auto second = std::make_shared<ZORVClient>();
    second->setUser("broadcaster");
    second->setPass("s3cret");
    // The first attempt returns Reconnect and stores the three values for the next one.
    EXPECT_EQ(attempt(*second, server.host(), server.port(), 0), ZORVClientResultCodeReconnect);
    EXPECT_TRUE(second->authSalt() == salt);
    EXPECT_TRUE(second->authChallenge() == challenge);
    EXPECT_TRUE(second->authOpaque() == opaque);
    second->closeConnection();
    // The second attempt succeeds only if the key was made from the whole values.
    EXPECT_EQ(attempt(*second, server.host(), server.port(), 0), ZORVClientResultCodeSuccess);
    second->closeConnection();
  }
  {
    TestServer server(options);
    ASSERT_TRUE(server.start());
    server.setAuthValues("salt1", "chal1", "opaq1");
    auto client = std::make_shared<ZORVClient>();
    client->setUser("broadcaster");
    client->setPass("wrong");
    // The server sends the challenge and closes at once: the client keeps it.
    EXPECT_EQ(attempt(*client, server.host(), server.port(), 0), ZORVClientResultCodeReconnect);
    EXPECT_EQ(client->authSalt(), "salt1");
    EXPECT_EQ(client->authChallenge(), "chal1");
    EXPECT_EQ(client->authOpaque(), "opaq1");
    client->closeConnection();
    // authfailed, then the close: "bad user name or password".
    EXPECT_EQ(attempt(*client, server.host(), server.port(), 0), ZORVClientResultCodeAuthFailed);
    client->closeConnection();
  }
}

TEST(ClientServer, RedirectReachesTheSecondListener) {
  TestServer target;
  ASSERT_TRUE(target.start());
  TestServer first;
  ASSERT_TRUE(first.start());
  ConnectRule rule;
  rule.answer = ConnectRule::Answer::Redirect;
  rule.redirectUrl = target.url("live");
  first.setConnectRule(rule);

  auto client = std::make_shared<ZORVClient>();
  int attempts = 0;
  // One attempt is answered with the redirect, the second goes to the target.
  EXPECT_EQ(connectWithRetry(*client, first.host(), first.port(), 0, &attempts), 200);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(client->host(), target.host());
  EXPECT_EQ(client->port(), target.port());
  // Only the redirected connection reached the target.
  EXPECT_EQ(target.connections().size(), 1u);
  EXPECT_EQ(target.messagesNamed("publish").size(), 1u);
  client->closeConnection();

  // A redirect to nowhere fails instead of reconnecting; so does one with a NUL
  // byte inside, which cut there would name a target the server never named
  // (here the listening target itself).
  for (const std::string& url :
       {std::string("zorv:///live"),
        "zorv://" + target.host() + ":" + std::to_string(target.port()) + std::string("\0.evil:1/live", 13)}) {
    SCOPED_TRACE(url);
    rule.redirectUrl = url;
    first.setConnectRule(rule);
    // Both URLs are refused as Rejected rather than followed.
    EXPECT_EQ(attempt(*client, first.host(), first.port(), 0), ZORVClientResultCodeRejected);
    client->closeConnection();
  }
  // Still one connection: neither bad URL made the client connect to the target.
  EXPECT_EQ(target.connections().size(), 1u);
}

// ---- closed connections --------------------------------------------------------------

int readUntilFailure(ZORVClient& client) {
  // At most 100 reads of 50 ms, about five seconds. Returns Success if none of them failed.
  int r = ZORVClientResultCodeSuccess;
  for (int i = 0; i < 100 && r == ZORVClientResultCodeSuccess; i++) r = client.readWithTimeout(50);
  return r;
}

TEST(ClientServer, PeerCloseGives800ResetGivesMinus5AndSendsThenFail) {
  struct Case {
    CloseMode mode;
    int expected;
  };
  // A graceful close gives 800, a reset gives -5.
  for (const Case& c : {Case{CloseMode::Graceful, 800}, Case{CloseMode::Reset, -5}}) {
    TestServer server;
    ASSERT_TRUE(server.start());
    auto client = std::make_shared<ZORVClient>();
    ASSERT_EQ(attempt(*client, server.host(), server.port(), 0), 200);
    // The mode is set before closeConnections, so it applies to this close.
    server.setCloseMode(c.mode);
    server.closeConnections();
    EXPECT_EQ(readUntilFailure(*client), c.expected);
    auto timeout = sendTimeout();
    Bytes key = accessUnit(0x65, 100, 3);
    // Once a read has failed, a send fails with -4 whichever way the peer closed.
    EXPECT_EQ(client->sendNalWithTimecode(5, key.data(), static_cast<uint32_t>(key.size()), &timeout), -4);
    client->closeConnection();
  }
}

TEST(ClientServer, SendsAfterTheServerUnpublishedTheStreamFail) {
  TestServer server;
  ASSERT_TRUE(server.start());
  auto client = std::make_shared<ZORVClient>();
  ASSERT_EQ(attempt(*client, server.host(), server.port(), 0), 200);
  auto publish = server.messagesNamed("publish");
  ASSERT_EQ(publish.size(), 1u);
  // Transaction 0 on the publish stream id, sent unasked, while the client is only sending.
  server.sendCommand(server.connections().back().id, "onStatus", 0,
                     {AmfValue::makeObject({{"level", AmfValue::makeString("status")},
                                            {"code", AmfValue::makeString("NetStream.Unpublish.Success")}})},
                     publish[0].streamId);
  // The status arrives inside one of the sends; the exchange that sees the
  // stream unpublished (300) reports the send as failed.
  auto timeout = sendTimeout();
  const Bytes aac = {0x21, 0x10, 0x05};
  int result = ZORVClientResultCodeSuccess;
  // Up to 200 sends, 10 ms apart, until one sees the status and fails.
  for (int i = 0; i < 200 && result == ZORVClientResultCodeSuccess; i++) {
    result = client->sendAACWithTimecode(10 + i, aac.data(), static_cast<uint32_t>(aac.size()), &timeout);
    if (result == ZORVClientResultCodeSuccess) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(result, ZORVClientResultCodeWriteFailed);
  EXPECT_EQ(client->publishState(), ZORVClientPublishStateUnpublish);
  EXPECT_EQ(client->sessionUpdate(), ZORVClientResultCodeUnpublished);
  client->closeConnection();
}

// ---- pings, server calls, data events -----------------------------------------------

struct Answer {
  // The last answer delivered to the block; the block captures this, so the Answer must outlive
  // the call it was passed to.
  bool called = false;
  std::shared_ptr<ZORVDataMap> result;
  bool error = false;
  ZORVClientResultBlock block() {
    return [this](const std::shared_ptr<ZORVDataMap>& r, bool e) {
      called = true;
      result = r;
      error = e;
    };
  }
};

TEST(ClientServer, PingsAndServerCallsAreAnswered) {
  TestServer server;
  ASSERT_TRUE(server.start());
  FunctionReply sum;
  // The server answers "sum" with an object whose total is 5; "nope" has no reply set.
  sum.result = AmfValue::makeObject({{"total", AmfValue::makeNumber(5)}});
  server.setFunctionReply("sum", sum);
  auto client = std::make_shared<ZORVClient>();
  ASSERT_EQ(attempt(*client, server.host(), server.port(), 0), 200);
  auto timeout = sendTimeout();

  Answer ping;
  EXPECT_EQ(client->sendPingRequest(ping.block(), &timeout), 200);
  ASSERT_TRUE(readUntil(*client, [&] { return ping.called; }));
  ASSERT_NE(ping.result, nullptr);
  EXPECT_FALSE(ping.error);
  // Each of the four timing keys must appear exactly once in the ping result.
  for (const char* key : {"pingId", "timeSent", "timeReceived", "responseTime"}) {
    EXPECT_EQ(ping.result->data().count(key), 1u) << key;
  }

  // A reserved name: refused at once, and the next call's answer reaches the
  // next call's block.
  Answer refused, good, failed;
  // A reserved name is refused before sending: -4, with the block already called with an error.
  EXPECT_EQ(client->callServerModuleNamed("publish", 0, nullptr, &timeout, refused.block()), -4);
  EXPECT_TRUE(refused.called && refused.error);
  AMFDataObjPtr args(amfDataObjNew());
  EXPECT_EQ(0, amfDataObjPutChild(args.get(), "a", &amfDataItemNewNumber(2)->head));
  EXPECT_EQ(client->callServerModuleNamed("sum", 0, std::move(args), &timeout, good.block()), 200);
  EXPECT_EQ(client->callServerModuleNamed("nope", 0, nullptr, &timeout, failed.block()), 200);
  // Both answers arrive through later reads, each to its own call's block.
  ASSERT_TRUE(readUntil(*client, [&] { return good.called && failed.called; }));
  ASSERT_NE(good.result, nullptr);
  EXPECT_FALSE(good.error);
  EXPECT_DOUBLE_EQ(good.result->data().at("total")->doubleValue(), 5.0);
  EXPECT_TRUE(failed.error);
  // After both answers, no block is still waiting.
  EXPECT_TRUE(client->serverFunctionCallbacks().empty());
  auto calls = server.messagesNamed("sum");
  ASSERT_EQ(calls.size(), 1u);
  // The arguments object is the fourth value of the recorded call.
  EXPECT_EQ(calls[0].values.at(3).getNumber("a"), 2.0);
  client->closeConnection();
}

TEST(ClientServer, ABlockMayCloseTheConnectionInsideTheRead) {
  TestServer server;
  ASSERT_TRUE(server.start());
  auto client = std::make_shared<ZORVClient>();
  ASSERT_EQ(attempt(*client, server.host(), server.port(), 0), 200);
  auto timeout = sendTimeout();
  bool called = false;
  // The block holds only a weak reference, so it does not keep the client alive.
  std::weak_ptr<ZORVClient> weak = client;
  // The answer is held back until the send has returned, so the block runs (and
  // closes) inside a later read, never inside the send itself.
  server.setStalled(true);
  ASSERT_EQ(client->sendPingRequest(
                [&called, weak](const std::shared_ptr<ZORVDataMap>&, bool) {
                  called = true;
                  if (auto c = weak.lock()) c->closeConnection();
                },
                &timeout),
            200);
  server.setStalled(false);
  // The read that delivers the answer runs the block, which closes the connection; the reads after
  // it fail.
  int r = readUntilFailure(*client);
  EXPECT_TRUE(called);
  EXPECT_NE(r, 200);
  EXPECT_EQ(client->readWithTimeout(10), ZORVClientResultCodeReceiveFailed);  // no socket any more
}

class EventRecorder : public ZORVClientDataEventDelegate {
 public:
  // Records the name it is given (empty for a data message) and the first value of the list.
  void didReceiveDataEvent(ZORVClient&, AMFDataList* event, const std::optional<std::string>& name) override {
    const char* first = nullptr;
    (void)amfDataListGetString(event, 0, &first);  // a first value that is no string is kept as ""
    events.emplace_back(name, first != nullptr ? first : "");
  }
  std::vector<std::pair<std::optional<std::string>, std::string>> events;
};

TEST(ClientServer, DataEventsFromTheServerReachTheDelegate) {
  TestServer server;
  ASSERT_TRUE(server.start());
  auto client = std::make_shared<ZORVClient>();
  auto recorder = std::make_shared<EventRecorder>();
  client->setDataEventDelegate(recorder);
  // The name list is passed to attempt; the first event expected below is reported as
  // "onCuePoint".
  ASSERT_EQ(attempt(*client, server.host(), server.port(), 0, {"onCuePoint"}), 200);
  uint64_t connection = server.connections().at(0).id;
  uint32_t streamId = server.messagesNamed("publish").at(0).streamId;

  // Transaction 3 with nothing pending is dropped; 0 is a data event.
  server.sendCommand(connection, "onCuePoint", 3, {AmfValue::makeString("late answer")});
  server.sendCommand(connection, "onCuePoint", 0, {AmfValue::makeString("cue")});
  // A data message, not a command: it reaches the delegate with no name, and its map is kept as
  // onMetaData.
  server.sendData(
      connection, streamId, 500,
      {AmfValue::makeString("onMetaData"),
       AmfValue::makeEcmaArray({{"width", AmfValue::makeNumber(640)}, {"title", AmfValue::makeString("t")}})});
  ASSERT_TRUE(readUntil(*client, [&] { return recorder->events.size() >= 2; }));
  (void)client->readWithTimeout(100);
  ASSERT_EQ(recorder->events.size(), 2u);
  EXPECT_EQ(recorder->events[0].first, std::optional<std::string>("onCuePoint"));
  EXPECT_EQ(recorder->events[1].first, std::nullopt);
  EXPECT_EQ(recorder->events[1].second, "onMetaData");
  ASSERT_NE(client->onMetaData(), nullptr);
  EXPECT_DOUBLE_EQ(client->onMetaData()->data().at("width")->doubleValue(), 640.0);
  client->closeConnection();
}

// ---- playback ----------------------------------------------------------------------------

TEST(ClientServer, PlayingClientRoutesReceivedMediaAndMetadata) {
  TestServer server;
  ASSERT_TRUE(server.start());
  auto client = std::make_shared<ZORVClient>();
  auto recorder = std::make_shared<EventRecorder>();
  client->setDataEventDelegate(recorder);
  // Mode 1 plays instead of publishing.
  ASSERT_EQ(attempt(*client, server.host(), server.port(), 1), 200);
  EXPECT_EQ(client->publishState(), ZORVClientPublishStatePlay);
  // In play mode the flashVer carries the "Playback " prefix.
  EXPECT_EQ(server.connections().at(0).flashVer.rfind("Playback Zorva Castrel SDK/", 0), 0u);

  server.pushData(
      "cam", 0,
      {AmfValue::makeString("onMetaData"), AmfValue::makeEcmaArray({{"audiocodecid", AmfValue::makeString("mp4a")}})});
  server.pushAudio("cam", 0, {0xAF, 0x00, 0x12, 0x10});  // AAC LC, 44100 Hz, stereo
  server.pushAudio("cam", 90, {0xAF, 0x01});             // too short: ignored
  server.pushVideo("cam", 95, {0x17, 0x00});             // two bytes: only logged
  server.pushAudio("cam", 100, {0xAF, 0x01, 1, 2, 3, 4, 5});
  // The five raw bytes arrive as one ADTS frame (7-byte header).
  ASSERT_TRUE(readUntil(*client, [&] { return client->totalByteLength() >= 12; }));
  (void)client->readWithTimeout(100);
  // Exactly 12 after the extra read, so neither the configuration message nor the two short
  // messages added bytes.
  EXPECT_EQ(client->totalByteLength(), 12u);
  ASSERT_NE(client->onMetaData(), nullptr);
  EXPECT_EQ(client->onMetaData()->data().at("audiocodecid")->stringValue(), std::optional<std::string>("mp4a"));
  ASSERT_FALSE(recorder->events.empty());
  EXPECT_EQ(recorder->events[0].first, std::nullopt);

  // A video key frame after its decoder configuration adds its access unit.
  const Bytes config = avcC(kSps, kPps);
  server.pushVideo("cam", 110, concat({0x17, 0x00, 0, 0, 0}, config));
  server.pushVideo("cam", 133, concat({0x17, 0x01, 0, 0, 0}, accessUnit(0x65, 50, 9)));
  // The key frame's unit must add more than its 50 payload bytes on top of the 12.
  ASSERT_TRUE(readUntil(*client, [&] { return client->totalByteLength() > 12 + 50; }));
  client->closeConnection();
}

// Presentation times of the video samples a playing client delivers.
class VideoTimes : public ZORVClientPlaybackDelegate {
 public:
  void didSetAudioFormatDescription(ZORVClient&, const platform::AudioFormatDescriptionRef&) override {}
  void didReceiveAudioData(ZORVClient&, const uint8_t*, uint32_t, platform::MediaTime, uint32_t) override {}
  void didSetVideoFormatDescription(ZORVClient&, const platform::VideoFormatDescriptionRef&) override {}
  void didReceiveVideoSample(ZORVClient&, const platform::MediaSampleRef& sample, uint32_t) override {
    // Only the presentation value is kept; audio and format callbacks are ignored.
    times.push_back(sample->presentationTimeStamp().value);
  }
  std::vector<int64_t> times;
};

TEST(ClientServer, ReceivedVideoIsPresentedAtItsTimecodePlusItsCompositionOffset) {
  TestServer server;
  ASSERT_TRUE(server.start());
  auto client = std::make_shared<ZORVClient>();
  auto times = std::make_shared<VideoTimes>();
  client->setPlaybackDelegate(times);
  ASSERT_EQ(attempt(*client, server.host(), server.port(), 1), 200);
  const Bytes unit = accessUnit(0x65, 20, 4);
  const Bytes config = avcC(kSps, kPps);
  // The configuration message at 990 produces no sample, so four times are expected from five
  // messages.
  server.pushVideo("cam", 990, concat({0x17, 0x00, 0, 0, 0}, config));
  server.pushVideo("cam", 1000, concat({0x17, 0x01, 0x00, 0x00, 0x28}, unit));  // +40 ms
  server.pushVideo("cam", 1040, concat({0x17, 0x01, 0x01, 0x00, 0x00}, unit));  // +65536 ms
  server.pushVideo("cam", 1080, concat({0x17, 0x01, 0xFF, 0xFF, 0xD8}, unit));  // -40 ms: not applied
  server.pushVideo("cam", 1120, concat({0x17, 0x01, 0x00, 0x00, 0x00}, unit));
  ASSERT_TRUE(readUntil(*client, [&] { return times->times.size() >= 4; }));
  // Traced: 1000 + 40 = 1040, 1040 + 65536 = 66576, 1080 kept as it is, and 1120 + 0 = 1120.
  EXPECT_EQ(times->times, (std::vector<int64_t>{1040, 1040 + 65536, 1080, 1120}));
  client->closeConnection();
}

}  // namespace
}  // namespace zorva
