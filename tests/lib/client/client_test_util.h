// Helpers of the client tests: a plain loopback listener, and the test peer that
// reaches the client's session.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <zorv/push_publish_session.h>

#include "client/ZORVClient.h"
#include "client/ZORVSocket.h"

namespace zorva {

class ZORVClientTestPeer {
 public:
  static PushPublishSessionZORV* session(ZORVClient& client) ZORVA_NO_THREAD_SAFETY_ANALYSIS {
    return client.session_.get();
  }
  static ZORVSocket* socket(ZORVClient& client) { return client.currentSocket().get(); }
  static uint32_t streamIndex(ZORVClient& client) ZORVA_NO_THREAD_SAFETY_ANALYSIS { return client.streamIndex_; }
};

}  // namespace zorva

namespace clienttest {

// A TCP listener on a loopback address with an ephemeral port.
class Listener {
 public:
  explicit Listener(bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  }
  ~Listener() {
    for (int c : accepted_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

  // The next connection (the listener keeps and closes it), or -1 after 5 s.
  int accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) accepted_.push_back(c);
    return c;
  }

  // Closes the listening socket, so its port refuses connections.
  void closeListener() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads what arrives within `ms` (until the peer closes or stays quiet).
  static std::vector<uint8_t> readAvailable(int fd, int ms) {
    std::vector<uint8_t> out;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) break;
      uint8_t buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Closes an accepted connection, with a reset instead of a FIN when asked.
  void closeAccepted(int fd, bool reset = false) {
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    std::erase(accepted_, fd);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

}  // namespace clienttest
