// The client's read against a hand-driven peer: sends made from the data-event
// delegate while a received message is handled, a peer that keeps sending, and a
// peer that does not speak the protocol.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zorv/amf.h>

#include "client/ZORVClient.h"
#include "client/ZORVSocket_TCP.h"
#include "client_test_util.h"
#include "support/WireBytes.h"

namespace zorva {
namespace {

using clienttest::Listener;
using Bytes = std::vector<uint8_t>;

// The handshake answer: version, signature (wrong when asked), filler.
using testsupport::wire::handshakeAnswer;

// A data message (type 18) on channel 5, stream 1: the name and an empty object.
Bytes dataMessage(const std::string& name) {
  Bytes body = {0x02, 0, static_cast<uint8_t>(name.size())};
  body.insert(body.end(), name.begin(), name.end());
  body.insert(body.end(), {0x03, 0, 0, 0x09});
  Bytes m = {0, 18, 5, 0, static_cast<uint8_t>(body.size()), 0, 1};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

void sendAll(int fd, const Bytes& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }

// A client connected to the listener, past the handshake answer.
struct Peer {
  Listener listener;
  std::shared_ptr<ZORVClient> client = std::make_shared<ZORVClient>();
  int fd = -1;

  void open(bool validAnswer = true) {
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(client->connectTo("127.0.0.1", listener.port(), "live", "cam", nullptr), ZORVClientResultCodeSuccess);
    fd = listener.accept();
    ASSERT_GE(fd, 0);
    int one = 1;  // each message goes out at once, as a busy server's would
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ASSERT_EQ(client->prepareSession(1), ZORVClientResultCodeSuccess);
    client->preparePublish();
    sendAll(fd, handshakeAnswer(validAnswer));
  }
  ~Peer() { client->closeConnection(); }
};

// Records the names of the data events; the action runs on each, with its count.
class Delegate : public ZORVClientDataEventDelegate {
 public:
  std::vector<std::string> names;
  std::function<void(ZORVClient&, size_t)> action;

  void didReceiveDataEvent(ZORVClient& client, AMFDataList* list, const std::optional<std::string>&) override {
    const char* name = nullptr;
    (void)amfDataListGetString(list, 0, &name);  // a first value that is no string is kept as "?"
    names.push_back(name != nullptr ? name : "?");
    if (action) action(client, names.size());
  }
};

TEST(ClientReceive, SendFromTheDataEventDelegateNeitherRestartsTheReadNorFails) {
  Peer p;
  ASSERT_NO_FATAL_FAILURE(p.open());
  ASSERT_EQ(p.client->readWithTimeout(1000), ZORVClientResultCodeSuccess);
  auto delegate = std::make_shared<Delegate>();
  std::vector<int> sendResults;
  delegate->action = [&](ZORVClient& client, size_t n) {
    if (n != 1) return;
    // More arrives while the event is handled, and the application sends.
    sendAll(p.fd, dataMessage("second"));
    struct timeval timeout = {1, 0};
    sendResults.push_back(client.sendPingRequest(nullptr, &timeout));
  };
  p.client->setDataEventDelegate(delegate);

  sendAll(p.fd, dataMessage("first"));
  for (int i = 0; i < 20 && delegate->names.size() < 2; i++) {
    ASSERT_EQ(p.client->readWithTimeout(200), ZORVClientResultCodeSuccess);
  }
  // Each message once, in order, and the ping is queued and sent: success.
  EXPECT_EQ(delegate->names, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(sendResults, std::vector<int>{ZORVClientResultCodeSuccess});
  EXPECT_EQ(p.client->readWithTimeout(50), ZORVClientResultCodeSuccess);
  EXPECT_EQ(delegate->names.size(), 2u);
}

TEST(ClientReceive, OneReadTakesWhatHadArrivedWhileThePeerKeepsSending) {
  Peer p;
  ASSERT_NO_FATAL_FAILURE(p.open());
  ASSERT_EQ(p.client->readWithTimeout(1000), ZORVClientResultCodeSuccess);
  constexpr size_t kEvents = 200;
  auto delegate = std::make_shared<Delegate>();
  // Every event handled brings the next one.
  delegate->action = [&](ZORVClient&, size_t n) {
    if (n < kEvents) sendAll(p.fd, dataMessage("e" + std::to_string(n)));
  };
  p.client->setDataEventDelegate(delegate);

  sendAll(p.fd, dataMessage("e0"));
  ASSERT_EQ(p.client->readWithTimeout(1000), ZORVClientResultCodeSuccess);
  EXPECT_LT(delegate->names.size(), 10u);

  // Later reads take the rest, none lost or repeated.
  for (size_t i = 0; i < 4 * kEvents && delegate->names.size() < kEvents; i++) {
    ASSERT_EQ(p.client->readWithTimeout(200), ZORVClientResultCodeSuccess);
  }
  ASSERT_EQ(delegate->names.size(), kEvents);
  for (size_t i = 0; i < kEvents; i++) EXPECT_EQ(delegate->names[i], "e" + std::to_string(i));
}

TEST(ClientReceive, ReadReportsAPeerThatDoesNotSpeakTheProtocol) {
  Peer p;
  ASSERT_NO_FATAL_FAILURE(p.open(/*validAnswer=*/false));
  sendAll(p.fd, dataMessage("after"));
  auto* socket = dynamic_cast<ZORVSocket_TCP*>(ZORVClientTestPeer::socket(*p.client));
  ASSERT_NE(socket, nullptr);
  pollfd in{socket->descriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&in, 1, 2000), 1);
  // The read itself ends with the session's verdict, before any caller's update.
  EXPECT_EQ(socket->read(), ZORVClientResultCodeRejected);
}

}  // namespace
}  // namespace zorva
