// The TCP socket against a plain loopback listener: connect results, writes
// against a full socket, and what a read reports when the peer closes or resets.

#include <fcntl.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "client/ZORVClient.h"
#include "client/ZORVSocket_TCP.h"
#include "client_test_util.h"

namespace zorva {
namespace {

using clienttest::Listener;

TEST(ZORVSocketTCP, ConnectsToLiteralsAndNamesAndSetsUpTheSocket) {
  struct Case {
    const char* host;
    bool ipv6Listener;
  };
  // "localhost" may resolve to ::1 first while only 127.0.0.1 listens: the
  // socket tries the next address.
  for (const Case& c : {Case{"127.0.0.1", false}, Case{"::1", true}, Case{"localhost", false}}) {
    SCOPED_TRACE(c.host);
    Listener listener(c.ipv6Listener);
    if (!listener.ok()) GTEST_SKIP() << "no loopback for " << c.host;
    ZORVSocket_TCP socket({});
    ASSERT_EQ(socket.connect(c.host, static_cast<uint32_t>(listener.port())), ZORVClientResultCodeSuccess);
    int fd = socket.descriptor();
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL, 0) & O_NONBLOCK, 0);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);
    EXPECT_GE(listener.accept(), 0);
    socket.close();
    EXPECT_EQ(socket.descriptor(), -1);
  }
}

TEST(ZORVSocketTCP, UnknownHostIsNotResolvedAndRefusedPortFailsToConnect) {
  ZORVSocket_TCP unknown({});
  EXPECT_EQ(unknown.connect("no-such-host.invalid", 1935), ZORVClientResultCodeHostNotResolved);
  EXPECT_EQ(unknown.descriptor(), -1);

  ZORVSocket_TCP tooLong({});
  EXPECT_EQ(tooLong.connect(std::string(1100, 'a'), 1935), ZORVClientResultCodeHostNotResolved);

  Listener listener;
  ASSERT_TRUE(listener.ok());
  int port = listener.port();
  listener.closeListener();
  ZORVSocket_TCP refused({});
  EXPECT_EQ(refused.connect("127.0.0.1", static_cast<uint32_t>(port)), ZORVClientResultCodeConnectFailed);
  // The descriptor stays until close.
  EXPECT_GE(refused.descriptor(), 0);
  refused.close();
  EXPECT_EQ(refused.descriptor(), -1);
}

TEST(ZORVSocketTCP, WriteOfNothingSucceedsAndWriteWithoutConnectionFails) {
  ZORVSocket_TCP socket({});
  uint32_t sent = 99;
  EXPECT_EQ(socket.writeBuffer(nullptr, 0, &sent), ZORVClientResultCodeSuccess);
  EXPECT_EQ(sent, 0u);
  uint8_t byte = 1;
  EXPECT_EQ(socket.writeBuffer(&byte, 1, &sent), ZORVClientResultCodeWriteFailed);
}

TEST(ZORVSocketTCP, FullSocketFailsAfterTheSendTimeoutAndReportsWhatWentOut) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  ZORVSocket_TCP socket({});
  ASSERT_EQ(socket.connect("127.0.0.1", static_cast<uint32_t>(listener.port())), ZORVClientResultCodeSuccess);
  int peer = listener.accept();
  ASSERT_GE(peer, 0);

  // Applies a short send time-out (the exchange itself fails: no client).
  struct timeval timeout = {0, 200000};
  EXPECT_EQ(socket.writeNalOrAAC(&timeout), ZORVClientResultCodeWriteFailed);
  EXPECT_EQ(socket.timeoutTxLast().tv_usec, 200000);

  // More than the two socket buffers hold while the peer does not read.
  std::vector<uint8_t> bytes(16 * 1024 * 1024);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  uint32_t sent = 0;
  EXPECT_EQ(socket.writeBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), &sent),
            ZORVClientResultCodeWriteFailed);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, bytes.size());

  // Exactly the bytes reported went out, in order.
  socket.close();
  std::vector<uint8_t> got = Listener::readAvailable(peer, 2000);
  ASSERT_EQ(got.size(), sent);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
}

// A connected client with a session, and the listener's end of its connection.
struct ConnectedClient {
  Listener listener;
  std::shared_ptr<ZORVClient> client = std::make_shared<ZORVClient>();
  int peer = -1;

  void open() {
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(client->connectTo("127.0.0.1", listener.port(), "app", "stream", nullptr), ZORVClientResultCodeSuccess);
    peer = listener.accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(client->prepareSession(0), ZORVClientResultCodeSuccess);
    client->preparePublish();
  }
};

TEST(ZORVSocketTCP, ReadReportsAQuietPeerAClosedPeerAndAResetPeer) {
  {
    ConnectedClient c;
    ASSERT_NO_FATAL_FAILURE(c.open());
    // Nothing arrives: the wait ends with success, having read nothing.
    EXPECT_EQ(c.client->readWithTimeout(10), ZORVClientResultCodeSuccess);
    // The handshake's first block was written by the wait.
    EXPECT_EQ(c.client->waitForEventWithTimeout(10), ZORVClientResultCodeSuccess);
    EXPECT_EQ(Listener::readAvailable(c.peer, 500).size(), 1537u);

    c.listener.closeAccepted(c.peer);
    EXPECT_EQ(c.client->readWithTimeout(2000), ZORVClientResultCodeReconnect);
    c.client->closeConnection();
  }
  {
    ConnectedClient c;
    ASSERT_NO_FATAL_FAILURE(c.open());
    c.listener.closeAccepted(c.peer, /*reset=*/true);
    EXPECT_EQ(c.client->readWithTimeout(2000), ZORVClientResultCodeReceiveFailed);
    c.client->closeConnection();
  }
}

}  // namespace
}  // namespace zorva
