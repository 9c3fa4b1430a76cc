// The loopback test server on its own, driven through raw sockets with bytes
// written out by hand here, so that a fault shared by the server and the
// client library cannot hide.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zorv/testserver/TestServer.h>

#include "support/Wait.h"
#include "support/WireBytes.h"

namespace {

using namespace std::chrono_literals;
using zorva::testserver::AmfValue;
using zorva::testserver::CloseMode;
using zorva::testserver::Options;
using zorva::testserver::RecordedMessage;
using zorva::testserver::TestServer;
using zorva::testsupport::kPatience;
using Bytes = std::vector<uint8_t>;

// The 64-byte signatures of protocol version 1, as published.
using zorva::testsupport::wire::fromHex;
const Bytes kClientSignature = fromHex(
    "6f9b5b87b6f21e57f3b5f8236ca5e70c7b9d2e3b6a6f2b5b7d5b0a5b7f9d5d0c"
    "8c2c8b1b1e8c5b2c8b3a7e8f7a0f1b9f0e5c5e3f7e6b2f6a3b6b7e7a3c5e5e33");
const Bytes kServerSignature = fromHex(zorva::testsupport::wire::kServerSignatureHex);

// The server's Start message: protocol header (flags 0x28, type 0, channel 0,
// length 22, absolute 0, stream 0), then msgType 1 and the intervals 250, 2500,
// 250, 2500.
const Bytes kServerStart = {
    0x28, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x00, 0x00, 0xfa, 0x00, 0x00, 0x09, 0xc4, 0x00, 0x00, 0x00, 0xfa, 0x00, 0x00, 0x09, 0xc4,
};

// "_result", 1, {fmsVer "FMS/3,5,7,7009", capabilities 31, mode 1},
// {level "status", code "NetConnection.Connect.Success", description
// "Connection succeeded.", objectEncoding 0}
const Bytes kConnectSuccessId1 = {
    0x02, 0x00, 0x07, 0x5f, 0x72, 0x65, 0x73, 0x75, 0x6c, 0x74, 0x00, 0x3f, 0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x03, 0x00, 0x06, 0x66, 0x6d, 0x73, 0x56, 0x65, 0x72, 0x02, 0x00, 0x0e, 0x46, 0x4d, 0x53, 0x2f, 0x33, 0x2c, 0x35,
    0x2c, 0x37, 0x2c, 0x37, 0x30, 0x30, 0x39, 0x00, 0x0c, 0x63, 0x61, 0x70, 0x61, 0x62, 0x69, 0x6c, 0x69, 0x74, 0x69,
    0x65, 0x73, 0x00, 0x40, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x6d, 0x6f, 0x64, 0x65, 0x00, 0x3f,
    0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x03, 0x00, 0x05, 0x6c, 0x65, 0x76, 0x65, 0x6c, 0x02,
    0x00, 0x06, 0x73, 0x74, 0x61, 0x74, 0x75, 0x73, 0x00, 0x04, 0x63, 0x6f, 0x64, 0x65, 0x02, 0x00, 0x1d, 0x4e, 0x65,
    0x74, 0x43, 0x6f, 0x6e, 0x6e, 0x65, 0x63, 0x74, 0x69, 0x6f, 0x6e, 0x2e, 0x43, 0x6f, 0x6e, 0x6e, 0x65, 0x63, 0x74,
    0x2e, 0x53, 0x75, 0x63, 0x63, 0x65, 0x73, 0x73, 0x00, 0x0b, 0x64, 0x65, 0x73, 0x63, 0x72, 0x69, 0x70, 0x74, 0x69,
    0x6f, 0x6e, 0x02, 0x00, 0x15, 0x43, 0x6f, 0x6e, 0x6e, 0x65, 0x63, 0x74, 0x69, 0x6f, 0x6e, 0x20, 0x73, 0x75, 0x63,
    0x63, 0x65, 0x65, 0x64, 0x65, 0x64, 0x2e, 0x00, 0x0e, 0x6f, 0x62, 0x6a, 0x65, 0x63, 0x74, 0x45, 0x6e, 0x63, 0x6f,
    0x64, 0x69, 0x6e, 0x67, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09,
};

// "_error", 1, Null, {level "error", code "NetConnection.Connect.Rejected",
// description "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth
// &salt=SALT1234&challenge=CHAL5678&opaque=OPAQUE123456"}
const Bytes kNeedAuthId1 = {
    0x02, 0x00, 0x06, 0x5f, 0x65, 0x72, 0x72, 0x6f, 0x72, 0x00, 0x3f, 0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
    0x03, 0x00, 0x05, 0x6c, 0x65, 0x76, 0x65, 0x6c, 0x02, 0x00, 0x05, 0x65, 0x72, 0x72, 0x6f, 0x72, 0x00, 0x04, 0x63,
    0x6f, 0x64, 0x65, 0x02, 0x00, 0x1e, 0x4e, 0x65, 0x74, 0x43, 0x6f, 0x6e, 0x6e, 0x65, 0x63, 0x74, 0x69, 0x6f, 0x6e,
    0x2e, 0x43, 0x6f, 0x6e, 0x6e, 0x65, 0x63, 0x74, 0x2e, 0x52, 0x65, 0x6a, 0x65, 0x63, 0x74, 0x65, 0x64, 0x00, 0x0b,
    0x64, 0x65, 0x73, 0x63, 0x72, 0x69, 0x70, 0x74, 0x69, 0x6f, 0x6e, 0x02, 0x00, 0x74, 0x5b, 0x20, 0x41, 0x63, 0x63,
    0x65, 0x73, 0x73, 0x4d, 0x61, 0x6e, 0x61, 0x67, 0x65, 0x72, 0x2e, 0x52, 0x65, 0x6a, 0x65, 0x63, 0x74, 0x20, 0x5d,
    0x20, 0x3a, 0x20, 0x5b, 0x20, 0x61, 0x75, 0x74, 0x68, 0x6d, 0x6f, 0x64, 0x3d, 0x61, 0x64, 0x6f, 0x62, 0x65, 0x20,
    0x5d, 0x20, 0x3a, 0x20, 0x3f, 0x72, 0x65, 0x61, 0x73, 0x6f, 0x6e, 0x3d, 0x6e, 0x65, 0x65, 0x64, 0x61, 0x75, 0x74,
    0x68, 0x26, 0x73, 0x61, 0x6c, 0x74, 0x3d, 0x53, 0x41, 0x4c, 0x54, 0x31, 0x32, 0x33, 0x34, 0x26, 0x63, 0x68, 0x61,
    0x6c, 0x6c, 0x65, 0x6e, 0x67, 0x65, 0x3d, 0x43, 0x48, 0x41, 0x4c, 0x35, 0x36, 0x37, 0x38, 0x26, 0x6f, 0x70, 0x61,
    0x71, 0x75, 0x65, 0x3d, 0x4f, 0x50, 0x41, 0x51, 0x55, 0x45, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x00, 0x00, 0x09,
};

// ---- what the test sends, from the shared wire helpers ----

namespace wire = zorva::testsupport::wire;
namespace amf0 = wire::amf0;
using wire::cat;

// "_error", 1, Null, {level "error", code "NetConnection.Connect.Rejected", description}
Bytes rejectionId1(const std::string& description) {
  return cat({amf0::string("_error"), amf0::number(1), amf0::kNull,
              amf0::object({{"level", amf0::string("error")},
                            {"code", amf0::string("NetConnection.Connect.Rejected")},
                            {"description", amf0::string(description)}})});
}

// A command on channel 3 with an absolute timestamp 0.
Bytes command(const Bytes& body, uint8_t streamId = 0) { return wire::command(streamId, {body}); }

Bytes connectCommand(const std::string& app) {
  return command(
      cat({amf0::string("connect"), amf0::number(1),
           amf0::object({{"app", amf0::string(app)}, {"tcUrl", amf0::string("zorv://127.0.0.1:1935/" + app)}})}));
}

Bytes nameIdNull(const std::string& name, double id) {
  return cat({amf0::string(name), amf0::number(id), amf0::kNull});
}

// ---- a raw client ----

class RawClient {
 public:
  RawClient(const std::string& host, uint16_t port) {
    sockaddr_storage address{};
    socklen_t length;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      length = sizeof *v4;
    } else {
      inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      length = sizeof *v6;
    }
    fd_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  bool connected() const { return connected_; }
  // Whether bytes (or the end) arrive within the time.
  bool readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  // Reads and drops what arrives until the line is quiet for 100 ms.
  void drain() {
    uint8_t sink[4096];
    while (readable(100) && recv(fd_, sink, sizeof sink, 0) > 0) {
    }
  }

  void send(const Bytes& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Exactly n bytes, or fewer when the peer closed or 5 s passed.
  Bytes read(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) {
        break;
      }
      const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) {
        break;
      }
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // How the connection ends: 0 for an orderly close, else the errno of recv
  // (ECONNRESET for a reset); ETIMEDOUT when it stays open for 5 s. Bytes
  // before the end are skipped.
  int waitForEnd() {
    uint8_t sink[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) {
        return ETIMEDOUT;
      }
      const ssize_t r = recv(fd_, sink, sizeof sink, 0);
      if (r == 0) {
        return 0;
      }
      if (r < 0) {
        return errno;
      }
    }
  }

  // The handshake: the first block (0x03, signature, filler), the answer, the
  // second block. Returns the answer.
  Bytes handshake() {
    Bytes block0{0x03};
    block0.insert(block0.end(), kClientSignature.begin(), kClientSignature.end());
    for (int i = 0; i < 1472; ++i) {
      block0.push_back(static_cast<uint8_t>(i * 7 + 1));
    }
    send(block0);
    Bytes answer = read(3073);
    send(Bytes(1536, 0x5a));
    block0_ = block0;
    return answer;
  }
  const Bytes& block0() const { return block0_; }

  struct Frame {
    Bytes header;
    uint8_t flags = 0;
    uint32_t type = 0, channel = 0, streamId = 0;
    uint64_t timestamp = 0;
    Bytes body;
  };

  // One framed message from the server, read with a header reader of its own.
  Frame frame() {
    Frame f;
    f.header = read(1);
    if (f.header.empty()) {
      return f;
    }
    f.flags = f.header[0];
    const size_t channelBytes = (f.flags & 0x01) ? 3 : 1;
    const size_t lengthBytes = (f.flags & 0x02) ? 3 : 2;
    static const size_t timestampBytes[4] = {1, 3, 4, 8};
    const size_t tsBytes = timestampBytes[(f.flags >> 2) & 3];
    const size_t streamBytes = (f.flags & 0x10) ? 4 : 1;
    const Bytes rest = read(1 + channelBytes + lengthBytes + tsBytes + streamBytes);
    f.header.insert(f.header.end(), rest.begin(), rest.end());
    size_t at = 1;
    auto take = [&](size_t n) {
      uint64_t v = 0;
      for (size_t i = 0; i < n && at < f.header.size(); ++i) {
        v = (v << 8) | f.header[at++];
      }
      return v;
    };
    f.type = static_cast<uint32_t>(take(1));
    f.channel = static_cast<uint32_t>(take(channelBytes));
    const auto length = static_cast<size_t>(take(lengthBytes));
    f.timestamp = take(tsBytes);
    f.streamId = static_cast<uint32_t>(take(streamBytes));
    f.body = read(length);
    return f;
  }

  // Frames until one of the type arrives (Start and Info reports skipped).
  Frame frameOfType(uint32_t type) {
    for (int i = 0; i < 50; ++i) {
      Frame f = frame();
      if (f.header.empty() || f.type == type) {
        return f;
      }
    }
    return {};
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  Bytes block0_;
};

// The Start a client sends first (22-byte body behind a protocol header).
const Bytes kClientStart = kServerStart;

bool contains(const Bytes& haystack, const std::string& text) {
  return std::search(haystack.begin(), haystack.end(), text.begin(), text.end()) != haystack.end();
}

// ---- tests ----

class TestServerOn : public ::testing::TestWithParam<const char*> {};

TEST_P(TestServerOn, AnswersTheHandshakeAndAcceptsConnect) {
  Options options;
  options.host = GetParam();
  TestServer server(options);
  ASSERT_TRUE(server.start());
  ASSERT_NE(server.port(), 0);
  RawClient client(server.host(), server.port());
  ASSERT_TRUE(client.connected());

  const Bytes answer = client.handshake();
  ASSERT_EQ(answer.size(), 3073u);
  EXPECT_EQ(answer[0], 0x03);
  EXPECT_EQ(Bytes(answer.begin() + 1, answer.begin() + 65), kServerSignature);
  // The second half echoes the client's first block after its version byte.
  EXPECT_EQ(Bytes(answer.begin() + 1537, answer.end()), Bytes(client.block0().begin() + 1, client.block0().end()));

  client.send(cat({kClientStart, connectCommand("live")}));
  // Start, window acknowledgement size 2500000, peer bandwidth 2500000 dynamic,
  // then the result, all on absolute timestamp 0.
  EXPECT_EQ(client.read(kServerStart.size()), kServerStart);
  EXPECT_EQ(client.read(14),
            (Bytes{0x08, 0x05, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x26, 0x25, 0xa0}));
  EXPECT_EQ(client.read(15),
            (Bytes{0x08, 0x06, 0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x26, 0x25, 0xa0, 0x02}));
  EXPECT_EQ(client.read(10), (Bytes{0x08, 0x14, 0x03, 0x00, 0xce, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(client.read(kConnectSuccessId1.size()), kConnectSuccessId1);

  ASSERT_TRUE(server.waitUntil(
      [&] {
        auto c = server.connections();
        return c.size() == 1 && c[0].connected;
      },
      5s));
  EXPECT_EQ(server.connections()[0].app, "live");
}

INSTANTIATE_TEST_SUITE_P(Loopback, TestServerOn, ::testing::Values("127.0.0.1", "::1"));

TEST(TestServer, ClosesAFirstBlockWithoutTheClientSignature) {
  TestServer server;
  ASSERT_TRUE(server.start());
  RawClient client(server.host(), server.port());
  Bytes block0(1537, 0x00);
  block0[0] = 0x03;
  client.send(block0);
  EXPECT_EQ(client.waitForEnd(), 0);
}

TEST(TestServer, LoginByChallengeAndResponse) {
  TestServer server(Options{.user = "alice", .password = "secret"});
  server.setAuthValues("SALT1234", "CHAL5678", "OPAQUE123456");
  ASSERT_TRUE(server.start());

  auto attempt = [&](const std::string& app) {
    RawClient client(server.host(), server.port());
    client.handshake();
    client.send(cat({kClientStart, connectCommand(app)}));
    RawClient::Frame reply = client.frameOfType(20);
    const int end = reply.body == kConnectSuccessId1 ? ETIMEDOUT : client.waitForEnd();
    return std::make_pair(reply.body, end);
  };

  // Without the login query: rejected without a challenge, connection closed.
  auto [plain, plainEnd] = attempt("live");
  EXPECT_EQ(plain, rejectionId1("[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] : "));
  EXPECT_EQ(plainEnd, 0);

  // First step: the needauth rejection with salt, challenge and opaque; closed.
  auto [needAuth, needAuthEnd] = attempt("live?authmod=adobe&user=alice");
  EXPECT_EQ(needAuth, kNeedAuthId1);
  EXPECT_EQ(rejectionId1("[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth&salt=SALT1234"
                         "&challenge=CHAL5678&opaque=OPAQUE123456"),
            kNeedAuthId1);
  EXPECT_EQ(needAuthEnd, 0);

  // Second step. The response was computed apart from the code under test:
  //   hash1=$(printf '%s' 'aliceSALT1234secret' | openssl md5 -binary | openssl base64)
  //     -> 8w36A9xd9w5dt7Co7Ea4Ug==
  //   printf '%s' "${hash1}CHAL5678CLNT0001" | openssl md5 -binary | openssl base64
  //     -> fvYGp5ewVaN5P+HIWrR3iQ==
  const std::string good =
      "live?authmod=adobe&user=alice&challenge=CLNT0001&response=fvYGp5ewVaN5P+HIWrR3iQ==&opaque=OPAQUE123456";
  auto [accepted, acceptedEnd] = attempt(good);
  EXPECT_EQ(accepted, kConnectSuccessId1);

  const Bytes authFailed = rejectionId1("[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=authfailed");
  // A challenge answers one attempt only: the same response again is refused.
  EXPECT_EQ(attempt(good), std::make_pair(authFailed, 0));

  struct Case {
    const char* what;
    std::string app;
  };
  const Case refused[] = {
      {"wrong response",
       "live?authmod=adobe&user=alice&challenge=CLNT0001&response=AAAAAAAAAAAAAAAAAAAAAA==&opaque=OPAQUE123456"},
      {"wrong user",
       "live?authmod=adobe&user=bob&challenge=CLNT0001&response=fvYGp5ewVaN5P+HIWrR3iQ==&opaque=OPAQUE123456"},
      {"other client challenge",
       "live?authmod=adobe&user=alice&challenge=CLNT0002&response=fvYGp5ewVaN5P+HIWrR3iQ==&opaque=OPAQUE123456"},
      {"no opaque", "live?authmod=adobe&user=alice&challenge=CLNT0001&response=fvYGp5ewVaN5P+HIWrR3iQ=="},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    attempt("live?authmod=adobe&user=alice");  // a fresh challenge under the same opaque
    EXPECT_EQ(attempt(c.app), std::make_pair(authFailed, 0));
  }
}

TEST(TestServer, AnswersAPingWithItsId) {
  TestServer server;
  ASSERT_TRUE(server.start());
  RawClient client(server.host(), server.port());
  client.handshake();
  // Ping request id 7: channel 2, type 4, absolute 0, event 6.
  client.send(cat({kClientStart, Bytes{0x08, 0x04, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00,
                                       0x00, 0x00, 0x07}}));
  EXPECT_EQ(client.read(kServerStart.size()), kServerStart);
  EXPECT_EQ(client.read(16),
            (Bytes{0x08, 0x04, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x07}));
}

TEST(TestServer, RecordsMessagesWithAbsoluteTimecodes) {
  TestServer server;
  ASSERT_TRUE(server.start());
  RawClient client(server.host(), server.port());
  client.handshake();
  const Bytes body{0xaf, 0x01, 0x21};
  Bytes wire = kClientStart;
  // Channel 4, stream 1: absolute 1000, delta 23, delta 300 (3 bytes), then an
  // absolute 2^32 + 5 (8 bytes), and an absolute 40 after it (a clock reset).
  for (const Bytes& header : {
           Bytes{0x08, 0x08, 0x04, 0x00, 0x03, 0x00, 0x00, 0x03, 0xe8, 0x01},
           Bytes{0x00, 0x08, 0x04, 0x00, 0x03, 0x17, 0x01},
           Bytes{0x04, 0x08, 0x04, 0x00, 0x03, 0x00, 0x01, 0x2c, 0x01},
           Bytes{0x0c, 0x08, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01},
           Bytes{0x08, 0x08, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00, 0x28, 0x01},
       }) {
    wire.insert(wire.end(), header.begin(), header.end());
    wire.insert(wire.end(), body.begin(), body.end());
  }
  // A video message on channel 5 with a wide stream id (flag 0x10): 300.
  wire.insert(wire.end(), {0x18, 0x09, 0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x01, 0x2c, 0x17, 0x02});
  // Sent in two pieces split inside a header, as a socket may deliver them.
  const Bytes first(wire.begin(), wire.begin() + 45);
  const Bytes second(wire.begin() + 45, wire.end());
  client.send(first);
  client.send(second);

  ASSERT_TRUE(server.waitUntil([&] { return server.messages().size() == 7; }, kPatience));
  const auto messages = server.messages();
  EXPECT_TRUE(messages[0].isProtocol);
  EXPECT_EQ(messages[0].type, 0u);
  EXPECT_EQ(messages[0].body, Bytes(kClientStart.begin() + 10, kClientStart.end()));
  const uint64_t expected[] = {1000, 1023, 1323, (1ull << 32) + 5, 40};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const RecordedMessage& m = messages[i + 1];
    EXPECT_FALSE(m.isProtocol);
    EXPECT_EQ(m.connection, 1u);
    EXPECT_EQ(m.channel, 4u);
    EXPECT_EQ(m.type, 8u);
    EXPECT_EQ(m.streamId, 1u);
    EXPECT_EQ(m.timecode, expected[i]);
    EXPECT_EQ(m.body, body);
  }
  EXPECT_EQ(messages[6].channel, 5u);
  EXPECT_EQ(messages[6].streamId, 300u);
  EXPECT_EQ(messages[6].timecode, 7u);
}

TEST(TestServer, ServesPushedAndRelayedMediaToAPlayer) {
  TestServer server;
  ASSERT_TRUE(server.start());

  auto open = [&](RawClient& c) {
    c.handshake();
    c.send(cat({kClientStart, connectCommand("live")}));
    ASSERT_EQ(c.frameOfType(20).body, kConnectSuccessId1);
    c.send(command(nameIdNull("createStream", 2)));
    // "_result", 2, Null, 1 on channel 3.
    const Bytes result = cat({nameIdNull("_result", 2), amf0::number(1)});
    RawClient::Frame f = c.frameOfType(20);
    EXPECT_EQ(f.channel, 3u);
    EXPECT_EQ(f.body, result);
  };

  RawClient player(server.host(), server.port());
  open(player);
  const Bytes play = cat({nameIdNull("play", 3), amf0::string("cam")});
  player.send(command(play, 1));
  RawClient::Frame status = player.frameOfType(20);
  EXPECT_EQ(status.streamId, 1u);
  EXPECT_TRUE(contains(status.body, "onStatus"));
  EXPECT_TRUE(contains(status.body, "NetStream.Play.Start"));

  // An inter frame before any key frame is held back from the player.
  server.pushVideo("cam", 100, {0x27, 0x01, 0x00, 0x00, 0x00, 0xaa});
  server.pushVideo("cam", 140, {0x17, 0x01, 0x00, 0x00, 0x00, 0xbb});
  RawClient::Frame video = player.frameOfType(9);
  // Channel 5, stream 1, a one-byte delta of 140 from the channel's start at 0.
  EXPECT_EQ(video.header, (Bytes{0x00, 0x09, 0x05, 0x00, 0x06, 0x8c, 0x01}));
  EXPECT_EQ(video.body, (Bytes{0x17, 0x01, 0x00, 0x00, 0x00, 0xbb}));

  // A publisher's audio reaches the player on its own audio channel.
  RawClient publisher(server.host(), server.port());
  open(publisher);
  const Bytes publish = cat({nameIdNull("publish", 3), amf0::string("cam")});
  publisher.send(command(publish, 1));
  RawClient::Frame published = publisher.frameOfType(20);
  EXPECT_TRUE(contains(published.body, "NetStream.Publish.Start"));
  publisher.send({0x08, 0x08, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0xc8, 0x01, 0xaf, 0x00, 0x12, 0x10});
  RawClient::Frame audio = player.frameOfType(8);
  EXPECT_EQ(audio.channel, 4u);
  EXPECT_EQ(audio.streamId, 1u);
  EXPECT_EQ(audio.timestamp, 200u);
  EXPECT_EQ(audio.body, (Bytes{0xaf, 0x00, 0x12, 0x10}));

  // The publisher leaving is announced to the player.
  publisher.send(command(cat({nameIdNull("deleteStream", 0), amf0::number(1)})));
  RawClient::Frame gone = player.frameOfType(20);
  EXPECT_TRUE(contains(gone.body, "NetStream.Play.UnpublishNotify"));
}

TEST(TestServer, ClosesAfterAChosenMessageGracefullyOrByReset) {
  for (CloseMode mode : {CloseMode::Graceful, CloseMode::Reset}) {
    SCOPED_TRACE(mode == CloseMode::Reset ? "reset" : "graceful");
    TestServer server;
    server.setCloseMode(mode);
    server.closeAfter([](const RecordedMessage& m) { return m.name() == "connect"; });
    ASSERT_TRUE(server.start());
    RawClient client(server.host(), server.port());
    client.handshake();
    client.send(cat({kClientStart, connectCommand("live")}));
    EXPECT_EQ(client.waitForEnd(), mode == CloseMode::Reset ? ECONNRESET : 0);
    ASSERT_TRUE(server.waitUntil([&] { return !server.connections().at(0).open; }, kPatience));
  }
}

// A raw client that connects as "live", makes stream 1 and plays "cam" on it.
void openPlayer(RawClient& c) {
  c.handshake();
  c.send(cat({kClientStart, connectCommand("live")}));
  ASSERT_EQ(c.frameOfType(20).body, kConnectSuccessId1);
  c.send(command(nameIdNull("createStream", 2)));
  c.frameOfType(20);
  const Bytes play = cat({nameIdNull("play", 3), amf0::string("cam")});
  c.send(command(play, 1));
  ASSERT_TRUE(contains(c.frameOfType(20).body, "NetStream.Play.Start"));
}

// Ping request id 7 (user control event 6) after the Start message was sent.
const Bytes kPing7{0x08, 0x04, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07};

TEST(TestServer, KnobsOfOneConnectionLeaveTheOthersAlone) {
  TestServer server;
  ASSERT_TRUE(server.start());
  RawClient a(server.host(), server.port()), b(server.host(), server.port());
  openPlayer(a);
  openPlayer(b);
  ASSERT_EQ(server.connections().size(), 2u);
  const uint64_t idA = server.connections()[0].id, idB = server.connections()[1].id;

  // A stalled connection gets nothing until the stall ends; the other plays on.
  // The inter frame before the first key frame is held back from both.
  a.drain();
  server.setStalled(idA, true);
  server.pushVideo("cam", 100, {0x27, 0x01, 0x00, 0x00, 0x00, 0xaa});
  server.pushVideo("cam", 140, {0x17, 0x01, 0x00, 0x00, 0x00, 0xbb});
  EXPECT_EQ(b.frameOfType(9).body, (Bytes{0x17, 0x01, 0x00, 0x00, 0x00, 0xbb}));
  EXPECT_FALSE(a.readable(300));
  server.setStalled(idA, false);
  EXPECT_EQ(a.frameOfType(9).body, (Bytes{0x17, 0x01, 0x00, 0x00, 0x00, 0xbb}));

  // What was sent to each: the same media, counted per connection.
  // The count follows the send that delivered the frame.
  zorva::testsupport::waitUntil([&] { return server.sentTo(idA).bytesSent == server.sentTo(idA).bytesQueued; });
  EXPECT_EQ(server.sentTo(idA).bytesSent, server.sentTo(idA).bytesQueued);
  for (uint64_t id : {idA, idB}) {
    const auto sent = server.sentTo(id);
    EXPECT_EQ(sent.video, 1u);
    EXPECT_EQ(sent.videoKeyFrames, 1u);
    EXPECT_EQ(sent.videoHeldBack, 1u);
    EXPECT_EQ(sent.audio, 0u);
    EXPECT_GE(sent.other, 3u);  // window size, peer bandwidth, connect, createStream, play answers
    EXPECT_GT(sent.bytesQueued, 0u);
  }
  EXPECT_EQ(server.connections()[1].sent.bytesQueued, server.sentTo(idB).bytesQueued);

  // A connection that is not read: its ping waits, the other's is answered.
  a.drain();
  server.setReading(idA, false);
  a.send(kPing7);
  b.send(kPing7);
  EXPECT_EQ(b.frameOfType(4).body, (Bytes{0x00, 0x07, 0x00, 0x00, 0x00, 0x07}));
  EXPECT_FALSE(a.readable(300));
  server.setReading(idA, true);
  EXPECT_EQ(a.frameOfType(4).body, (Bytes{0x00, 0x07, 0x00, 0x00, 0x00, 0x07}));

  // One connection reset, the other left open and closed gracefully later.
  server.closeConnections(idA, CloseMode::Reset);
  EXPECT_EQ(a.waitForEnd(), ECONNRESET);
  ASSERT_TRUE(server.waitUntil([&] { return !server.connections()[0].open; }, kPatience));
  EXPECT_TRUE(server.connections()[1].open);
  server.closeConnections(idB);
  EXPECT_EQ(b.waitForEnd(), 0);
}

// Audio and video frames with their absolute timecodes, as a player reads them:
// the header's deltas added up per channel, over every read of one connection.
struct TimedFrame {
  uint32_t type = 0;
  uint64_t timecode = 0;
  Bytes body;
  bool operator==(const TimedFrame&) const = default;
};
class MediaReader {
 public:
  explicit MediaReader(RawClient& client) : client_(client) {}
  // The next `count` audio and video frames (fewer when the line goes quiet).
  std::vector<TimedFrame> next(size_t count) {
    std::vector<TimedFrame> out;
    for (int i = 0; i < 200 && out.size() < count; ++i) {
      RawClient::Frame f = client_.frame();
      if (f.header.empty()) break;
      const bool absolute = ((f.flags >> 2) & 3) >= 2;
      uint64_t& at = clock_[f.channel];
      at = absolute ? f.timestamp : at + f.timestamp;
      if (f.type == 8 || f.type == 9) out.push_back({f.type, at, f.body});
    }
    return out;
  }

 private:
  RawClient& client_;
  std::map<uint32_t, uint64_t> clock_;
};

// A server with a group-of-pictures cache: a joining player gets at once what
// came since the last key frame, after the configurations; one without the
// burst starts at the live edge.
TEST(TestServer, JoinBurstSendsTheGroupSinceTheLastKeyFrame) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const Bytes audioConfig{0xaf, 0x00, 0x12, 0x10}, videoConfig{0x17, 0x00, 0x00, 0x00, 0x00, 0x01};
  const Bytes keyA{0x17, 0x01, 0x00, 0x00, 0x00, 0xa0}, interA{0x27, 0x01, 0x00, 0x00, 0x00, 0xa1};
  const Bytes keyB{0x17, 0x01, 0x00, 0x00, 0x00, 0xb0}, interB{0x27, 0x01, 0x00, 0x00, 0x00, 0xb1};
  const Bytes sound1{0xaf, 0x01, 0x01}, sound2{0xaf, 0x01, 0x02}, sound3{0xaf, 0x01, 0x03};
  server.pushAudio("cam", 1000, audioConfig);
  server.pushVideo("cam", 1000, videoConfig);
  server.pushAudio("cam", 1000, sound1);  // before any key frame: not held
  server.pushVideo("cam", 1000, keyA);
  server.pushVideo("cam", 1040, interA);
  server.pushVideo("cam", 2000, keyB);  // the group starts again here
  server.pushAudio("cam", 2010, sound2);
  server.pushVideo("cam", 2040, interB);

  server.setJoinBurst(true);
  server.setJoinBurst(2, false);  // the second connection keeps to the live edge
  RawClient burst(server.host(), server.port()), live(server.host(), server.port());
  openPlayer(burst);
  openPlayer(live);
  MediaReader burstMedia(burst), liveMedia(live);
  const std::vector<TimedFrame> expected{
      {8, 1000, audioConfig}, {9, 1000, videoConfig}, {9, 2000, keyB}, {8, 2010, sound2}, {9, 2040, interB}};
  EXPECT_EQ(burstMedia.next(expected.size()), expected);
  EXPECT_EQ(liveMedia.next(2), (std::vector<TimedFrame>{{8, 1000, audioConfig}, {9, 1000, videoConfig}}));
  const uint64_t idBurst = server.connections().at(0).id;
  EXPECT_EQ(server.sentTo(idBurst).videoKeyFrames, 1u);
  EXPECT_EQ(server.sentTo(idBurst).audio, 2u);

  // Then both go on live; the inter frame is held back from the one that has no
  // key frame yet.
  server.pushAudio("cam", 2050, sound3);
  EXPECT_EQ(burstMedia.next(1), (std::vector<TimedFrame>{{8, 2050, sound3}}));
  EXPECT_EQ(liveMedia.next(1), (std::vector<TimedFrame>{{8, 2050, sound3}}));
}

// A publisher that restarts its clock behind a server that keeps the play open:
// the timecodes of one connection jump back, the other's do not.
TEST(TestServer, TimecodeShiftMovesOneConnectionsMedia) {
  TestServer server;
  ASSERT_TRUE(server.start());
  RawClient a(server.host(), server.port()), b(server.host(), server.port());
  openPlayer(a);
  openPlayer(b);
  MediaReader aMedia(a), bMedia(b);
  const uint64_t idA = server.connections().at(0).id;
  const Bytes key{0x17, 0x01, 0x00, 0x00, 0x00, 0x01}, inter{0x27, 0x01, 0x00, 0x00, 0x00, 0x02};
  const Bytes sound{0xaf, 0x01, 0x01};
  server.pushVideo("cam", 30000, key);
  server.pushAudio("cam", 30010, sound);
  EXPECT_EQ(aMedia.next(2), (std::vector<TimedFrame>{{9, 30000, key}, {8, 30010, sound}}));
  server.setTimecodeShift(idA, -29000);
  server.pushVideo("cam", 30040, inter);
  server.pushAudio("cam", 30050, sound);
  EXPECT_EQ(aMedia.next(2), (std::vector<TimedFrame>{{9, 1040, inter}, {8, 1050, sound}}));
  EXPECT_EQ(bMedia.next(4),
            (std::vector<TimedFrame>{{9, 30000, key}, {8, 30010, sound}, {9, 30040, inter}, {8, 30050, sound}}));
  // Kept within the wire's range: never below 0.
  server.setTimecodeShift(idA, -40000);
  server.pushAudio("cam", 30100, sound);
  EXPECT_EQ(aMedia.next(1), (std::vector<TimedFrame>{{8, 0, sound}}));
}

TEST(TestServer, SendsNoFasterThanTheConnectionsRate) {
  TestServer server;
  ASSERT_TRUE(server.start());
  RawClient player(server.host(), server.port());
  openPlayer(player);
  const uint64_t id = server.connections().at(0).id;
  constexpr uint64_t kRate = 20000;  // bytes a second; a bucket of 2000
  server.setSendRate(id, kRate);
  const auto begun = std::chrono::steady_clock::now();
  Bytes frame{0x17, 0x01, 0x00, 0x00, 0x00};
  frame.resize(10000, 0x42);
  for (int i = 0; i < 3; ++i) {
    server.pushVideo("cam", 100 + 40 * uint64_t(i), frame);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(player.frameOfType(9).body.size(), frame.size()) << i;
  }
  // 30 kB at 20 kB/s after a full bucket: at least 1.4 s, however fast the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 1400ms);

  // Lifted: the same again comes at once (well within the limited time).
  server.setSendRate(id, 0);
  const auto again = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    server.pushVideo("cam", 300 + 40 * uint64_t(i), frame);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(player.frameOfType(9).body.size(), frame.size()) << i;
  }
  RecordProperty(
      "unlimited_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - again).count()));
}

TEST(TestServer, KeepsOnlyTheLastMessagesWhenBounded) {
  for (size_t limit : {size_t(0), size_t(3)}) {
    SCOPED_TRACE(limit);
    Options options;
    options.recordLimit = limit;
    TestServer server(options);
    ASSERT_TRUE(server.start());
    RawClient client(server.host(), server.port());
    client.handshake();
    client.send(kClientStart);
    // Five pings with ids 1..5: the answers show each was handled.
    for (uint8_t n = 1; n <= 5; ++n) {
      Bytes ping = kPing7;
      ping.back() = n;
      client.send(ping);
      EXPECT_EQ(client.frameOfType(4).body, (Bytes{0x00, 0x07, 0x00, 0x00, 0x00, n}));
    }
    const auto kept = server.messages();
    ASSERT_EQ(kept.size(), limit);
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].body.back(), 5 - limit + 1 + i);  // the most recent, in order
    }
    // A wait sees what is still kept and what comes next.
    if (limit > 0) {
      EXPECT_TRUE(server.waitForMessage([](const RecordedMessage& m) { return m.body.back() == 4; }, kPatience));
      EXPECT_FALSE(server.waitForMessage([](const RecordedMessage& m) { return m.body.back() == 1; }, 100ms));
      Bytes ping = kPing7;
      ping.back() = 9;
      client.send(ping);
      EXPECT_TRUE(server.waitForMessage([](const RecordedMessage& m) { return m.body.back() == 9; }, kPatience));
      EXPECT_EQ(server.messages().size(), limit);
    }
  }
}

}  // namespace
