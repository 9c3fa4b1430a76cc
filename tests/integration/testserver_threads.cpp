// The test server used from several threads at once: knobs, pushes and the
// accessors race with its own thread while a raw client talks to it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zorv/testserver/TestServer.h>

#include "support/Ports.h"

namespace {

using namespace std::chrono_literals;
using zorva::testserver::RecordedMessage;
using zorva::testserver::TestServer;
using Bytes = std::vector<uint8_t>;

TEST(TestServerThreads, KnobsAndAccessorsRaceWithTheServerThread) {
  TestServer server;
  ASSERT_TRUE(server.start());

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = zorva::testsupport::loopbackAddress(server.port());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // The handshake's first block: 0x03, the client signature, filler.
  static const uint8_t signature[64] = {
      0x6f, 0x9b, 0x5b, 0x87, 0xb6, 0xf2, 0x1e, 0x57, 0xf3, 0xb5, 0xf8, 0x23, 0x6c, 0xa5, 0xe7, 0x0c,
      0x7b, 0x9d, 0x2e, 0x3b, 0x6a, 0x6f, 0x2b, 0x5b, 0x7d, 0x5b, 0x0a, 0x5b, 0x7f, 0x9d, 0x5d, 0x0c,
      0x8c, 0x2c, 0x8b, 0x1b, 0x1e, 0x8c, 0x5b, 0x2c, 0x8b, 0x3a, 0x7e, 0x8f, 0x7a, 0x0f, 0x1b, 0x9f,
      0x0e, 0x5c, 0x5e, 0x3f, 0x7e, 0x6b, 0x2f, 0x6a, 0x3b, 0x6b, 0x7e, 0x7a, 0x3c, 0x5e, 0x5e, 0x33,
  };
  Bytes wire(1537 + 1536, 0x11);
  wire[0] = 0x03;
  std::copy(std::begin(signature), std::end(signature), wire.begin() + 1);
  // 200 ping requests (channel 2, type 4, absolute 0, event 6, id i).
  constexpr int kPings = 200;
  for (int i = 0; i < kPings; ++i) {
    const Bytes ping{0x08, 0x04, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, static_cast<uint8_t>(i)};
    wire.insert(wire.end(), ping.begin(), ping.end());
  }

  std::atomic<bool> done{false};
  std::thread knobs([&] {
    bool flip = false;
    while (!done) {
      flip = !flip;
      server.setStalled(flip);
      server.setReading(!flip);
      server.setAnswerDelay(flip ? 1ms : 0ms);
      server.pushAudio("cam", 10, {0xaf, 0x01, 0x00});
      std::this_thread::sleep_for(1ms);
    }
    server.setStalled(false);
    server.setReading(true);
  });
  std::thread readers([&] {
    while (!done) {
      (void)server.messages();
      (void)server.connections();
      (void)server.messagesNamed("connect");
    }
  });

  size_t sent = 0;
  while (sent < wire.size()) {
    const ssize_t n = send(fd, wire.data() + sent, std::min<size_t>(500, wire.size() - sent), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  const bool allRecorded = server.waitUntil(
      [&] {
        size_t pings = 0;
        for (const RecordedMessage& m : server.messages()) {
          pings += m.type == 4 ? 1 : 0;
        }
        return pings == kPings;
      },
      20s);
  done = true;
  knobs.join();
  readers.join();
  EXPECT_TRUE(allRecorded);

  // Every answer arrives once stalls are over: the handshake answer, then one
  // ping reply (00 07 and the id) per ping, in order, among the server's Start
  // and any flow reports.
  Bytes got;
  uint8_t chunk[4096];
  std::vector<uint8_t> replies;
  size_t at = 3073;
  while (replies.size() < kPings) {
    // Frames are read by their flags: here only 1-byte channels, 2-byte
    // lengths, 4-byte absolute timestamps and 1-byte stream ids occur.
    while (got.size() >= at + 10) {
      ASSERT_EQ(got[at] & 0xdf, 0x08) << "unexpected header form at " << at;
      const size_t length = (static_cast<size_t>(got[at + 3]) << 8) | got[at + 4];
      if (got.size() < at + 10 + length) {
        break;
      }
      if (got[at + 1] == 4) {
        ASSERT_EQ(length, 6u);
        EXPECT_EQ(got[at + 11], 0x07);
        replies.push_back(got[at + 15]);
      }
      at += 10 + length;
    }
    pollfd p{fd, POLLIN, 0};
    if (replies.size() == kPings || poll(&p, 1, 5000) != 1) {
      break;
    }
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      break;
    }
    got.insert(got.end(), chunk, chunk + n);
  }
  ASSERT_EQ(replies.size(), static_cast<size_t>(kPings));
  for (int i = 0; i < kPings; ++i) {
    EXPECT_EQ(replies[static_cast<size_t>(i)], static_cast<uint8_t>(i));
  }
  close(fd);
}

}  // namespace
