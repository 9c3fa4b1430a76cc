#pragma once

// Local TCP ports for tests that must reach nothing, get no answer, or get bytes
// that are not the protocol.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace zorva::testsupport {

// 127.0.0.1 with the port (0: any).
inline sockaddr_in loopbackAddress(uint16_t port = 0) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Binds `fd` to a port of 127.0.0.1 that the kernel picks, and listens with
// `backlog` unless it is negative. The port, or 0 when a step failed.
inline uint16_t bindLoopback(int fd, int backlog = -1) {
  sockaddr_in addr = loopbackAddress();
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog >= 0 && listen(fd, backlog) != 0) || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// A port on 127.0.0.1 where nothing listens (one the kernel just handed out and
// took back), or 0 when no socket could be bound.
inline uint16_t closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const uint16_t port = bindLoopback(fd);
  if (fd >= 0) close(fd);
  return port;
}

// A port on 127.0.0.1 whose connects get no answer: a listener that never
// accepts, its queue filled by a connection of its own, so the kernel drops the
// next connects' SYNs and they wait (until their time-out).
class SilentListener {
 public:
  SilentListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const uint16_t port = bindLoopback(listener_, 0);
    if (port == 0) return;
    const sockaddr_in addr = loopbackAddress(port);
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    if (filler_ < 0 || connect(filler_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
    port_ = port;
  }
  ~SilentListener() {
    if (filler_ >= 0) close(filler_);
    if (listener_ >= 0) close(listener_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // 0 when it could not be set up.
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

// A server on 127.0.0.1 that answers every connection with the same bytes once
// something arrives, then closes it: a peer that does not speak the protocol (an
// HTTP server's answer, say).
class ByteServer {
 public:
  ByteServer() = default;
  ~ByteServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  ByteServer(const ByteServer&) = delete;
  ByteServer& operator=(const ByteServer&) = delete;

  // Listens and starts answering; the port, or 0 when no socket could be bound.
  uint16_t start(std::string answer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bindLoopback(fd_, 8);
    if (port_ == 0) return 0;
    thread_ = std::thread([this, answer = std::move(answer)] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        pollfd in{c, POLLIN, 0};
        char buf[4096];
        if (poll(&in, 1, 5000) == 1 && recv(c, buf, sizeof buf, 0) > 0) {
          (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        close(c);
      }
    });
    return port_;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zorva::testsupport
