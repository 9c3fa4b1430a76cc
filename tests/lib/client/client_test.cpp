// The client's own logic: query string, URL and session set-up, login data,
// the state mapping, redirects, and the handler of results and data events.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zorv/amf.h>
#include <zorv/push_publish_session.h>

#include "client/ZORVClient.h"
#include "client_test_util.h"
#include "foundation/ZCTLogger.h"
#include "publish/session_p.h"
#include "zorva/foundation/ZORVDataList.h"
#include "zorva/foundation/ZORVDataMap.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZORVVersionInfo.h"

namespace zorva {
namespace {

using clienttest::Listener;
using Peer = ZORVClientTestPeer;

// ---- query string ----------------------------------------------------------------

TEST(ZORVClientQuery, BuildQueryStringTable) {
  using Map = std::shared_ptr<ZORVDataMap>;
  struct Case {
    const char* what;
    Map map;
    std::string expected;
  };
  auto make = [](auto fill) {
    auto m = std::make_shared<ZORVDataMap>();
    fill(*m);
    return m;
  };
  std::vector<Case> cases = {
      {"null map", nullptr, ""},
      {"empty map", std::make_shared<ZORVDataMap>(), ""},
      {"space, slash and question mark", make([](ZORVDataMap& m) { m.setString("a b/c?d", "s"); }), "?s=a%20b/c?d"},
      {"reserved characters", make([](ZORVDataMap& m) { m.setString("x&y=z%", "s"); }), "?s=x%26y%3Dz%25"},
      {"non-ASCII as UTF-8 bytes", make([](ZORVDataMap& m) { m.setString("\xC3\xA9", "s"); }), "?s=%C3%A9"},
      {"two entries, map order", make([](ZORVDataMap& m) {
         m.setInteger(-42, "b");
         m.setBool(true, "a");
       }),
       "?a=1&b=-42"},
      {"only a list", make([](ZORVDataMap& m) { m.setList(std::make_shared<ZORVDataList>(), "l"); }), "?"},
      {"null, map and list skipped", make([](ZORVDataMap& m) {
         m.setItem(std::make_shared<ZORVDataItem>(), "n");
         m.setMap(std::make_shared<ZORVDataMap>(), "m");
         m.setBool(false, "z");
       }),
       "?z=0"},
      {"date as milliseconds", make([](ZORVDataMap& m) {
         m.setDate(ZORVDate(std::chrono::duration_cast<ZORVDate::duration>(std::chrono::milliseconds(1500))), "d");
       }),
       "?d=1500"},
      {"float and double with six decimals", make([](ZORVDataMap& m) {
         m.setFloat(0.5f, "f");
         m.setDouble(-2.25, "g");
       }),
       "?f=0.500000&g=-2.250000"},
      {"string and date without value skipped", make([](ZORVDataMap& m) {
         m.setString(std::nullopt, "s");
         m.setDate(std::nullopt, "d");
         m.setInteger(7, "i");
       }),
       "?i=7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZORVClient::buildQueryString(c.map.get()), c.expected) << c.what;
  }
}

TEST(ZORVClientQuery, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(stringByAddingPercentEncodingQueryParams("AZaz09-._~/?"), "AZaz09-._~/?");
  EXPECT_EQ(stringByAddingPercentEncodingQueryParams(" !#+:@\n"), "%20%21%23%2B%3A%40%0A");
  EXPECT_EQ(stringByAddingPercentEncodingQueryParams(std::string("a\0b", 3)), "a%00b");
}

// ---- URL and session set-up ------------------------------------------------------------

struct Connected {
  Listener listener;
  std::shared_ptr<ZORVClient> client = std::make_shared<ZORVClient>();

  explicit Connected(bool ipv6 = false) : listener(ipv6) {}
  int connect(const std::string& host, const ZORVDataMap* params = nullptr) {
    int r = client->connectTo(host, listener.port(), "live", "cam", params);
    listener.accept();
    return r;
  }
};

TEST(ZORVClientSession, ConnectionURLAndSessionParts) {
  Connected c;
  ASSERT_TRUE(c.listener.ok());
  auto params = std::make_shared<ZORVDataMap>();
  params->setString("v 1", "token");
  ASSERT_EQ(c.connect("127.0.0.1", params.get()), ZORVClientResultCodeSuccess);
  EXPECT_EQ(c.client->connectionURL(), "zorv://127.0.0.1/live/?token=v%201");
  EXPECT_EQ(c.client->host(), "127.0.0.1");
  EXPECT_EQ(c.client->port(), c.listener.port());

  ASSERT_EQ(c.client->prepareSession(0), ZORVClientResultCodeSuccess);
  PushPublishSessionZORV* s = Peer::session(*c.client);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(pushPublishSessionZORVGetConnectionTcURLPrefix(s), "zorv");
  EXPECT_STREQ(pushPublishSessionZORVGetConnectionDomain(s), "127.0.0.1");
  // The application as the URL carries it: with the slash before the query.
  EXPECT_STREQ(pushPublishSessionZORVGetDstApplicationName(s), "live/");
  EXPECT_STREQ(pushPublishSessionZORVGetConnectionQueryStr(s), "token=v%201");
  EXPECT_EQ(s->direction, 0u);
  std::string version = "Zorva Castrel SDK/" + std::to_string(ZORVVersionInfo::majorVersion()) + "." +
                        std::to_string(ZORVVersionInfo::minorVersion()) + "." +
                        std::to_string(ZORVVersionInfo::revision()) + ":" +
                        std::to_string(ZORVVersionInfo::buildNumber());
  EXPECT_EQ(std::string(s->flashVersion), version);
  PushPublishStream* stream = pushPublishSessionZORVGetStream(s, Peer::streamIndex(*c.client));
  ASSERT_NE(stream, nullptr);
  EXPECT_STREQ(stream->name, "cam");

  // Playing: the version begins with "Playback ".
  ASSERT_EQ(c.client->prepareSession(1), ZORVClientResultCodeSuccess);
  s = Peer::session(*c.client);
  EXPECT_EQ(s->direction, 1u);
  EXPECT_EQ(std::string(s->flashVersion), "Playback " + version);
  c.client->closeConnection();
  EXPECT_EQ(Peer::session(*c.client), nullptr);
  EXPECT_EQ(Peer::socket(*c.client), nullptr);
}

TEST(ZORVClientSession, IPv6HostGoesInBrackets) {
  Connected c(/*ipv6=*/true);
  if (!c.listener.ok()) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(c.connect("::1"), ZORVClientResultCodeSuccess);
  EXPECT_EQ(c.client->connectionURL(), "zorv://[::1]/live/");
  ASSERT_EQ(c.client->prepareSession(0), ZORVClientResultCodeSuccess);
  PushPublishSessionZORV* s = Peer::session(*c.client);
  EXPECT_STREQ(pushPublishSessionZORVGetConnectionDomain(s), "[::1]");
  EXPECT_STREQ(pushPublishSessionZORVGetDstApplicationName(s), "live/");
  EXPECT_EQ(pushPublishSessionZORVGetConnectionQueryStr(s), nullptr);
  c.client->closeConnection();
}

TEST(ZORVClientSession, ClientNotOwnedBySharedPtrRefusesToConnect) {
  ZORVClient client;
  EXPECT_EQ(client.connectTo("127.0.0.1", 1, "live", "cam", nullptr), ZORVClientResultCodeHostNotResolved);
}

TEST(ZORVClientSession, LoginDataIsHandedToOneSessionOnly) {
  Connected c;
  ASSERT_TRUE(c.listener.ok());
  ASSERT_EQ(c.connect("127.0.0.1"), ZORVClientResultCodeSuccess);
  c.client->setUser("user");
  c.client->setPass("secret");
  c.client->setAuthSalt("salt");
  c.client->setAuthChallenge("challenge");
  c.client->setAuthOpaque("opaque");
  ASSERT_EQ(c.client->prepareSession(0), ZORVClientResultCodeSuccess);
  PushPublishSessionZORV* s = Peer::session(*c.client);
  EXPECT_STREQ(s->authUserName, "user");
  EXPECT_STREQ(s->authPassword, "secret");
  EXPECT_STREQ(s->authSalt, "salt");
  EXPECT_STREQ(s->authChallenge, "challenge");
  EXPECT_STREQ(s->authOpaque, "opaque");
  EXPECT_EQ(c.client->authSalt(), "");
  EXPECT_EQ(c.client->authChallenge(), "");
  EXPECT_EQ(c.client->authOpaque(), "");

  ASSERT_EQ(c.client->prepareSession(0), ZORVClientResultCodeSuccess);
  s = Peer::session(*c.client);
  EXPECT_STREQ(s->authUserName, "user");
  EXPECT_EQ(s->authSalt, nullptr);
  EXPECT_EQ(s->authChallenge, nullptr);
  EXPECT_EQ(s->authOpaque, nullptr);
  c.client->closeConnection();
  // What the next connection needs survives the close.
  EXPECT_EQ(c.client->user(), "user");
  EXPECT_EQ(c.client->pass(), "secret");
  EXPECT_EQ(c.client->host(), "127.0.0.1");
}

// Log lines of the client while alive (verbose level).
class LogLines {
 public:
  LogLines() {
    lines().clear();
    ZCTLogger::setConsoleSink(&LogLines::sink);
    ZORVLogger::setLogLevel(2);
  }
  ~LogLines() {
    ZORVLogger::setLogLevel(1);
    ZCTLogger::setConsoleSink(nullptr);
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mutex());
    std::string text;
    for (auto& l : lines()) text += l + "\n";
    return text;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(const char* text) {
    std::lock_guard<std::mutex> lock(mutex());
    lines().emplace_back(text);
  }
};

TEST(ZORVClientSession, ParameterAndLoginValuesStayOutOfTheLog) {
  Connected c;
  ASSERT_TRUE(c.listener.ok());
  LogLines log;
  auto params = std::make_shared<ZORVDataMap>();
  params->setString("hunter2", "token");
  ASSERT_EQ(c.connect("127.0.0.1", params.get()), ZORVClientResultCodeSuccess);
  c.client->setUser("someone");
  c.client->setPass("pa55word");
  c.client->setAuthChallenge("chall3nge");
  ASSERT_EQ(c.client->prepareSession(0), ZORVClientResultCodeSuccess);
  c.client->closeConnection();
  std::string text = log.all();
  EXPECT_NE(text.find("url:zorv://127.0.0.1/live/?token=***"), std::string::npos) << text;
  EXPECT_NE(text.find("query:token=***"), std::string::npos) << text;
  for (const char* secret : {"hunter2", "pa55word", "chall3nge"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// ---- states ----------------------------------------------------------------------

// A client with a prepared session whose states the test sets.
struct Prepared : Connected {
  PushPublishSessionZORV* session = nullptr;
  Prepared() {
    if (!listener.ok()) return;
    if (connect("127.0.0.1") != ZORVClientResultCodeSuccess) return;
    if (client->prepareSession(0) != ZORVClientResultCodeSuccess) return;
    session = Peer::session(*client);
  }
  void setStream(uint32_t state) { pushPublishSessionZORVStreamSetState(session, Peer::streamIndex(*client), state); }
};

TEST(ZORVClientStates, PublishStateMapsTheStreamState) {
  Prepared p;
  ASSERT_NE(p.session, nullptr);
  struct Case {
    uint32_t stream;
    ZORVClientPublishState expected;
  };
  for (const Case& c : {Case{0, ZORVClientPublishStateUndefined}, Case{100, ZORVClientPublishStateStart},
                        Case{200, ZORVClientPublishStatePublish}, Case{300, ZORVClientPublishStateUnpublish},
                        Case{400, ZORVClientPublishStatePlay}, Case{402, ZORVClientPublishStatePlayStopped},
                        Case{401, ZORVClientPublishStatePlayFailed}, Case{555, ZORVClientPublishStateUndefined}}) {
    p.setStream(c.stream);
    EXPECT_EQ(p.client->publishState(), c.expected) << c.stream;
  }
}

TEST(ZORVClientStates, SessionUpdateMapsStatesErrorsAndStreams) {
  struct Case {
    uint32_t session;
    uint32_t error;
    uint32_t stream;
    int expected;
  };
  const std::vector<Case> cases = {
      {SESSIONSTATE_CONNECTED, 0, STREAMSTATE_PUBLISH, 200},
      {SESSIONSTATE_CONNECTED, 0, STREAMSTATE_START, 200},
      {SESSIONSTATE_HANDSHAKE_SERVER0_SENT, 0, STREAMSTATE_UNDEFINED, 200},
      {SESSIONSTATE_CONNECTED, 0, STREAMSTATE_PLAY, 200},
      {SESSIONSTATE_CONNECTED, 0, STREAMSTATE_PLAYSTOP, 200},
      {SESSIONSTATE_CONNECTED, 0, STREAMSTATE_UNPUBLISH, 300},
      {SESSIONSTATE_CONNECTED, 0, STREAMSTATE_PLAYFAILED, 401},
      {SESSIONSTATE_CLOSED, 0, STREAMSTATE_PUBLISH, 200},
      {SESSIONSTATE_CONNECT_AUTH_AUTHREQ, 0, STREAMSTATE_START, 202},
      {SESSIONSTATE_CONNECT_REJECTED, 10, STREAMSTATE_START, 220},
      {SESSIONSTATE_CONNECT_REJECTED, 0, STREAMSTATE_START, 220},
      {SESSIONSTATE_PUBLISH_DENIED, 0, STREAMSTATE_START, 220},
      // A session error wins whatever the states say...
      {SESSIONSTATE_CONNECTED, SESSIONERROR_STREAMFAILURE, STREAMSTATE_PUBLISH, 220},
      {SESSIONSTATE_CONNECT_AUTH_NEEDAUTH, SESSIONERROR_NO_RESULT_HANDLER, STREAMSTATE_START, 220},
      // ...except refused credentials, which stay "bad user name or password".
      {SESSIONSTATE_CONNECT_AUTH_AUTHFAILED, SESSIONERROR_AUTH_FAILED, STREAMSTATE_START, 202},
      {SESSIONSTATE_CONNECT_AUTH_AUTHFAILED, 0, STREAMSTATE_START, 202},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.session << "/" << c.error << "/" << c.stream);
    Prepared p;
    ASSERT_NE(p.session, nullptr);
    pushPublishSessionZORVSetSessionState(p.session, c.session);
    if (c.error != 0) pushPublishSetSessionErrorText(p.session, c.error, "failure");
    p.setStream(c.stream);
    EXPECT_EQ(p.client->sessionUpdate(), c.expected);
    // An error is not cleared: it is reported again.
    EXPECT_EQ(p.client->sessionUpdate(), c.expected);
  }
}

TEST(ZORVClientStates, WithoutSessionThePlayFailed) {
  auto client = std::make_shared<ZORVClient>();
  EXPECT_EQ(client->sessionUpdate(), ZORVClientResultCodePlayFailed);
  EXPECT_EQ(client->publishState(), ZORVClientPublishStateUndefined);
}

TEST(ZORVClientStates, NeedAuthKeepsTheChallengeDataForTheNextSession) {
  Prepared p;
  ASSERT_NE(p.session, nullptr);
  pushPublishSessionZORVSetSessionState(p.session, SESSIONSTATE_CONNECT_AUTH_NEEDAUTH);
  pushPublishSessionZORVSetAuthSalt(p.session, "s4lt");
  pushPublishSessionZORVSetAuthChallenge(p.session, std::string(600, 'c').c_str());
  pushPublishSessionZORVSetAuthOpaque(p.session, "0paque");
  EXPECT_EQ(p.client->sessionUpdate(), ZORVClientResultCodeReconnect);
  EXPECT_EQ(p.client->authSalt(), "s4lt");
  EXPECT_EQ(p.client->authChallenge(), std::string(600, 'c'));  // whole: a cut value is another key
  EXPECT_EQ(p.client->authOpaque(), "0paque");

  ASSERT_EQ(p.client->prepareSession(0), ZORVClientResultCodeSuccess);
  EXPECT_STREQ(Peer::session(*p.client)->authSalt, "s4lt");
  EXPECT_EQ(p.client->authSalt(), "");
}

TEST(ZORVClientStates, RedirectReplacesHostAndPort) {
  const std::string longHost = std::string(1100, 'a') + ".example";
  const std::string longRedirect = "zorv://" + longHost + ":1940/live";
  struct Case {
    const char* url;
    int expected;
    const char* host;
    int port;
  };
  const std::vector<Case> cases = {
      {"zorvs://edge.example.com/live", 800, "edge.example.com", 443},
      {"rtmps://edge.example.com/live", 800, "edge.example.com", 443},
      {"zorv://edge.example.com/live", 800, "edge.example.com", 1935},
      {"zorvs://edge.example.com:1940/live", 800, "edge.example.com", 1940},
      {"zorv://[::1]:1941/live", 800, "::1", 1941},
      {"zorvs://[::1]/live", 800, "::1", 443},
      {"zorv://[::1]:0/live", 220, "127.0.0.1", -1},
      {"zorv://user@10.0.0.1:1942/live?x=1", 800, "10.0.0.1", 1942},
      // Nothing to reconnect to: the connection fails and the target stays.
      {"no url at all", 220, "127.0.0.1", -1},
      {"zorv:///live", 220, "127.0.0.1", -1},
      {"zorv://edge.example.com:99999/live", 220, "127.0.0.1", -1},
      // Read whole: cut at a fixed size, the host and port would be others.
      {longRedirect.c_str(), 800, longHost.c_str(), 1940},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Prepared p;
    ASSERT_NE(p.session, nullptr);
    pushPublishSessionZORVSetRedirectURL(p.session, c.url);
    pushPublishSessionZORVSetSessionState(p.session, SESSIONSTATE_CONNECT_REDIRECT);
    EXPECT_EQ(p.client->sessionUpdate(), c.expected);
    EXPECT_EQ(p.client->host(), c.host);
    EXPECT_EQ(p.client->port(), c.port == -1 ? p.listener.port() : c.port);
  }
}

TEST(ZORVClientStates, ARedirectsPasswordAndQueryValuesStayOutOfTheLog) {
  Prepared p;
  ASSERT_NE(p.session, nullptr);
  LogLines log;
  pushPublishSessionZORVSetRedirectURL(p.session, "zorv://someone:s3cret@10.0.0.1:1943/live?token=hunter2");
  pushPublishSessionZORVSetSessionState(p.session, SESSIONSTATE_CONNECT_REDIRECT);
  EXPECT_EQ(p.client->sessionUpdate(), ZORVClientResultCodeReconnect);
  EXPECT_EQ(p.client->host(), "10.0.0.1");
  const std::string text = log.all();
  EXPECT_NE(text.find("url:zorv://someone:***@10.0.0.1:1943/live?token=***"), std::string::npos) << text;
  for (const char* secret : {"s3cret", "hunter2"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// ---- results and data events ------------------------------------------------------

// A command list [name, id, Null, Null, {k: v}] or shorter.
AMFDataList* commandList(const char* name, double id, bool withObject) {
  AMFDataList* list = amfDataListNew();
  EXPECT_EQ(0, amfDataListAddChild(list, &amfDataItemNewChars(name)->head));
  EXPECT_EQ(0, amfDataListAddChild(list, &amfDataItemNewNumber(id)->head));
  EXPECT_EQ(0, amfDataListAddChild(list, &amfDataItemNewNull()->head));
  EXPECT_EQ(0, amfDataListAddChild(list, &amfDataItemNewNull()->head));
  if (withObject) {
    AMFDataObj* obj = amfDataObjNew();
    EXPECT_EQ(0, amfDataObjPutChild(obj, "answer", &amfDataItemNewNumber(42)->head));
    EXPECT_EQ(0, amfDataListAddChild(list, &obj->head));
  }
  return list;
}

using ListPtr = AMFDataListPtr;

class RecordingDelegate : public ZORVClientDataEventDelegate {
 public:
  void didReceiveDataEvent(ZORVClient&, AMFDataList* event, const std::optional<std::string>& name) override {
    names.push_back(name);
    counts.push_back(amfDataListGetCount(event));
  }
  std::vector<std::optional<std::string>> names;
  std::vector<uint32_t> counts;
};

TEST(ZORVClientHandler, ResultsReachTheirBlockOnceAndDataEventsTheDelegate) {
  Prepared p;
  ASSERT_NE(p.session, nullptr);
  struct timeval timeout = {1, 0};
  std::vector<std::pair<std::shared_ptr<ZORVDataMap>, bool>> first, second;

  // A reserved name is refused: its block hears an error at once and nothing waits.
  bool refusedCalled = false;
  EXPECT_EQ(p.client->callServerModuleNamed("publish", 0, nullptr, &timeout,
                                            [&](const std::shared_ptr<ZORVDataMap>& r, bool error) {
                                              refusedCalled = true;
                                              EXPECT_EQ(r, nullptr);
                                              EXPECT_TRUE(error);
                                            }),
            ZORVClientResultCodeWriteFailed);
  EXPECT_TRUE(refusedCalled);
  EXPECT_TRUE(p.client->serverFunctionCallbacks().empty());

  // Two calls (their exchanges meet a listener that says nothing).
  uint32_t firstId = pushPublishSessionZORVGetNextFunctionId(p.session);
  (void)p.client->callServerModuleNamed(
      "first", 0, AMFDataObjPtr(amfDataObjNew()), &timeout,
      [&](const std::shared_ptr<ZORVDataMap>& r, bool e) { first.emplace_back(r, e); });
  (void)p.client->callServerModuleNamed(
      "second", 0, nullptr, &timeout,
      [&](const std::shared_ptr<ZORVDataMap>& r, bool e) { second.emplace_back(r, e); });
  ASSERT_EQ(p.client->serverFunctionCallbacks().size(), 2u);
  EXPECT_EQ(p.client->serverFunctionCallbacks()[0].functionId, firstId);
  EXPECT_EQ(p.client->serverFunctionCallbacks()[1].functionId, firstId + 1);

  auto handle = [&](AMFDataList* list, uint32_t id, uint8_t isError) {
    return ZORVClient::handlePublishDataEventCallback(p.session, nullptr, list, PUSH_PUBLISH_NO_STREAM, id, isError,
                                                      p.client.get(), 0);
  };
  // An answer to an id nobody waits for is ignored.
  ListPtr stray(commandList("_result", 99, true));
  EXPECT_EQ(handle(stray.get(), 99, 0), 0u);
  EXPECT_TRUE(first.empty() && second.empty());

  // The second call's error answer without a result object.
  ListPtr err(commandList("_error", firstId + 1, false));
  handle(err.get(), firstId + 1, 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].first, nullptr);
  EXPECT_TRUE(second[0].second);

  // The first call's result: element 4 as a map.
  ListPtr ok(commandList("_result", firstId, true));
  handle(ok.get(), firstId, 0);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_NE(first[0].first, nullptr);
  EXPECT_DOUBLE_EQ(first[0].first->data().at("answer")->doubleValue(), 42.0);
  EXPECT_FALSE(first[0].second);
  EXPECT_TRUE(p.client->serverFunctionCallbacks().empty());
  // A second answer with the same id finds nothing.
  handle(ok.get(), firstId, 0);
  EXPECT_EQ(first.size(), 1u);

  // Data events: transaction number 0 and a string name reach the delegate.
  auto delegate = std::make_shared<RecordingDelegate>();
  p.client->setDataEventDelegate(delegate);
  ListPtr event(commandList("onCuePoint", 0, true));
  handle(event.get(), 0, 0);
  ListPtr nameless(amfDataListNew());
  EXPECT_EQ(0, amfDataListAddChild(nameless.get(), &amfDataItemNewNumber(1)->head));
  handle(nameless.get(), 0, 0);
  ASSERT_EQ(delegate->names.size(), 1u);
  EXPECT_EQ(delegate->names[0], std::optional<std::string>("onCuePoint"));
  EXPECT_EQ(delegate->counts[0], 5u);
  // Without a client context nothing is called and nothing breaks.
  EXPECT_EQ(ZORVClient::handlePublishDataEventCallback(p.session, nullptr, event.get(), 0, 0, 0, nullptr, 0), 0u);
  EXPECT_EQ(ZORVClient::handlePublishDataEventCallback(p.session, nullptr, ok.get(), 0, 3, 0, nullptr, 0), 0u);
}

TEST(ZORVClientHandler, BlockMayCloseTheConnection) {
  Prepared p;
  ASSERT_NE(p.session, nullptr);
  struct timeval timeout = {1, 0};
  uint32_t id = pushPublishSessionZORVGetNextFunctionId(p.session);
  int calls = 0;
  auto client = p.client;
  (void)p.client->callServerModuleNamed("f", 0, nullptr, &timeout,
                                        [&, client](const std::shared_ptr<ZORVDataMap>&, bool) {
                                          ++calls;
                                          client->closeConnection();
                                        });
  ListPtr ok(commandList("_result", id, false));
  ZORVClient::handlePublishDataEventCallback(p.session, nullptr, ok.get(), 0, id, 0, p.client.get(), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Peer::session(*p.client), nullptr);
}

TEST(ZORVClientSends, RefusedOrImpossibleSendsFail) {
  auto client = std::make_shared<ZORVClient>();
  struct timeval timeout = {1, 0};
  uint8_t frame[8] = {0, 0, 0, 4, 0x65, 1, 2, 3};
  // No session.
  EXPECT_EQ(client->sendNalWithTimecode(1, frame, sizeof frame, &timeout), ZORVClientResultCodeWriteFailed);
  EXPECT_EQ(client->sendAACWithTimecode(1, frame, sizeof frame, &timeout), ZORVClientResultCodeWriteFailed);
  EXPECT_EQ(client->sendPingRequest(nullptr, &timeout), ZORVClientResultCodeWriteFailed);
  ListPtr list(amfDataListNew());
  EXPECT_EQ(client->sendStreamEventData(list.get(), 1, &timeout), ZORVClientResultCodeWriteFailed);
  bool called = false;
  EXPECT_EQ(client->callServerModuleNamed("f", 0, AMFDataObjPtr(amfDataObjNew()), &timeout,
                                          [&](const std::shared_ptr<ZORVDataMap>&, bool error) { called = error; }),
            ZORVClientResultCodeWriteFailed);
  EXPECT_TRUE(called);
  EXPECT_EQ(client->waitForEventWithTimeout(1), ZORVClientResultCodeReceiveFailed);
  EXPECT_EQ(client->readWithTimeout(1), ZORVClientResultCodeReceiveFailed);

  // An access unit needs its length and first NAL header.
  Prepared p;
  ASSERT_NE(p.session, nullptr);
  EXPECT_EQ(p.client->sendNalWithTimecode(1, frame, 4, &timeout), ZORVClientResultCodeWriteFailed);
  EXPECT_EQ(p.client->sendNalWithTimecode(1, nullptr, 8, &timeout), ZORVClientResultCodeWriteFailed);
}

TEST(ZORVClientClose, CloseOfANeverConnectedClientKeepsItsSettings) {
  auto client = std::make_shared<ZORVClient>();
  client->setHost("h");
  client->setPort(5);
  client->setUser("u");
  client->setAuthOpaque("o");
  client->closeConnection();
  EXPECT_EQ(client->host(), "h");
  EXPECT_EQ(client->port(), 5);
  EXPECT_EQ(client->user(), "u");
  EXPECT_EQ(client->authOpaque(), "o");
  EXPECT_EQ(Peer::session(*client), nullptr);
}

}  // namespace
}  // namespace zorva
