// Hostile client bytes into the test server's side of a connection: the handshake
// blocks, the message loop (headers, protocol messages, pings), the commands
// (connect with its login, createStream, publish, play, stream ends, calls) and the
// media a publisher sends, relayed to a player on a second connection.
//
// Input: one control byte, then what one client sends. Bit 0: the server asks for
// a login; bit 1: the input follows a valid handshake (else it is the handshake);
// bit 2: players get the join burst; bits 3-5: the size of the pieces the bytes
// arrive in (1, 2, 7, 61, 512, 1500, 4096 or 65536). The bytes go through a
// socket pair into the server's own read, and the connection ends with the
// peer's close.
//
// Checked besides the sanitizers: the input not yet parsed stays within the
// server's bound, a closed connection holds nothing to send, and a stream's kept
// group stays within its bound.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Internal.h"
#include "Server.h"

namespace {

using zorva::testserver::Connection;
using zorva::testserver::Options;
using zorva::testserver::StreamSlot;
using zorva::testserver::TestServer;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t kPieceSizes[8] = {1, 2, 7, 61, 512, 1500, 4096, 65536};

// A connection of the server's, on the server's end of a socket pair.
Connection& addConnection(TestServer::Impl& server, int fd) {
  auto connection = std::make_unique<Connection>();
  connection->id = server.nextConnectionId++;
  connection->fd = fd;
  Connection& c = *connection;
  server.connections.emplace(c.id, std::move(connection));
  return c;
}

// Sends `bytes` to the server's end and lets the server read them.
void deliver(TestServer::Impl& server, Connection& c, int peer, const uint8_t* bytes, size_t size) {
  while (size > 0 && !c.closed) {
    const ssize_t n = ::send(peer, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<size_t>(n);
    while (!c.closed) {
      char probe = 0;
      if (::recv(c.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
      server.readFrom(c);
      check(c.inputStart <= c.input.size());
      check(c.input.size() - c.inputStart <= zorva::testserver::kMaxPendingInput + zorva::testserver::kReadChunk);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  ++data;
  --size;

  Options options;
  if (control & 0x01) {
    options.user = "alice";
    options.password = "secret";
  }
  options.joinBurst = (control & 0x04) != 0;
  options.recordLimit = 16;
  TestServer::Impl server(options);
  {
    zorva::testserver::Lock lock(server.configMutex);
    server.config.fixedSalt = "c2FsdA==";
    server.config.fixedChallenge = "Q1r3";
    server.config.fixedOpaque = "op4que";
  }

  // A player of "cam", connected and waiting for a key frame, whose output is
  // only queued (never written).
  Connection& player = addConnection(server, -1);
  player.phase = Connection::Phase::Messages;
  player.connected = true;
  player.streams[1] = StreamSlot{"cam", StreamSlot::Role::Player, true};

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  Connection& client = addConnection(server, pair[0]);

  if (control & 0x02) {
    std::vector<uint8_t> handshake{0x03};
    handshake.insert(handshake.end(), std::begin(zorva::testserver::wire::kClientSignature),
                     std::end(zorva::testserver::wire::kClientSignature));
    handshake.resize(zorva::testserver::wire::kClientBlock0Size + zorva::testserver::wire::kClientBlock1Size, 0x5a);
    deliver(server, client, pair[1], handshake.data(), handshake.size());
  }
  const size_t piece = kPieceSizes[(control >> 3) & 7];
  for (size_t at = 0; at < size && !client.closed; at += piece) {
    deliver(server, client, pair[1], data + at, std::min(piece, size - at));
  }
  ::close(pair[1]);
  if (!client.closed) server.readFrom(client);  // the peer's close ends the connection
  check(client.closed);
  check(client.output.empty());
  for (const auto& [name, stream] : server.streams) {
    check(stream.groupBytes <= zorva::testserver::kMaxGroupBytes);
    check(stream.publisher == 0);  // the only publisher has gone
  }
  return 0;
}
