#include "client/ZORVSocket_TCP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include <zorv/push_publish_receive.h>

#include "client/ZORVClient.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {

constexpr size_t kMaxHostLength = 1024;
constexpr int kSocketBufferSize = 1024000;
constexpr struct timeval kConnectTimeout = {8, 0};

using Clock = std::chrono::steady_clock;

// poll() on one descriptor, retried on EINTR with the time that remains. A
// negative time-out waits without limit. The result of poll().
int pollOne(int fd, short events, int timeoutMs) {
  const auto start = Clock::now();
  for (;;) {
    struct pollfd p = {fd, events, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r >= 0 || errno != EINTR) return r;
    if (timeoutMs > 0) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      timeoutMs = spent >= timeoutMs ? 0 : timeoutMs - static_cast<int>(spent);
    }
  }
}

int clampMs(int64_t ms) { return ms > INT_MAX ? INT_MAX : static_cast<int>(ms); }

// A blocking connect that finishes what an interrupted one began.
int connectBlocking(int fd, const struct addrinfo* ai) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return 0;
  if (errno != EINTR) return -1;
  // The connect goes on in the background: wait for its outcome.
  int r = pollOne(fd, POLLOUT, clampMs(kConnectTimeout.tv_sec * 1000));
  if (r != 1) {
    errno = r == 0 ? ETIMEDOUT : errno;
    return -1;
  }
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace

// A name lookup on a thread of its own, so that the connect waiting for it can
// be interrupted: getaddrinfo() itself cannot be. The thread frees the result
// when the connect has stopped waiting.
struct ZORVSocket_TCP::Resolution {
  platform::Mutex mutex;
  platform::ConditionVariable changed;
  bool done ZORVA_GUARDED_BY(mutex) = false;
  bool abandoned ZORVA_GUARDED_BY(mutex) = false;
  int result ZORVA_GUARDED_BY(mutex) = 0;
  struct addrinfo* list ZORVA_GUARDED_BY(mutex) = nullptr;
};

namespace {

std::atomic<ZORVSocket_TCP::NameLookup> gNameLookup{nullptr};

int lookUp(const char* host, const char* port, const struct addrinfo* hints, struct addrinfo** list) {
  ZORVSocket_TCP::NameLookup lookup = gNameLookup.load();
  return lookup != nullptr ? lookup(host, port, hints, list) : ::getaddrinfo(host, port, hints, list);
}

int resolveInterruptibly(const std::shared_ptr<ZORVSocket_TCP::Resolution>& resolution, const char* host,
                         const char* port, const struct addrinfo& hints, const std::atomic<bool>& interrupted,
                         struct addrinfo** list) {
  std::string hostText = host;
  std::string portText = port;
  try {
    std::thread([resolution, hostText, portText, hints] {
      struct addrinfo* found = nullptr;
      const int r = lookUp(hostText.c_str(), portText.c_str(), &hints, &found);
      platform::MutexLock guard(resolution->mutex);
      if (resolution->abandoned) {
        if (r == 0) ::freeaddrinfo(found);
        return;
      }
      resolution->result = r;
      resolution->list = found;
      resolution->done = true;
      resolution->changed.notifyAll();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: look the name up here.
    return lookUp(host, port, &hints, list);
  }
  platform::MutexLock lock(resolution->mutex);
  while (!resolution->done && !interrupted.load()) resolution->changed.wait(resolution->mutex);
  if (!resolution->done) {
    resolution->abandoned = true;
    return EAI_AGAIN;
  }
  *list = resolution->list;
  return resolution->result;
}

void configure(int fd) {
  // In this order, results not checked: the connection works without them.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kConnectTimeout, sizeof kConnectTimeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kConnectTimeout, sizeof kConnectTimeout);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead.
  int size = 0;
  socklen_t len = sizeof size;
  int err = ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
  ZORV_LOG_VERBOSE("default socket buffer size: %d with err = %d", size, err);
  int wanted = kSocketBufferSize;
  err = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
  len = sizeof size;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
  ZORV_LOG_VERBOSE("updated socket buffer size: %d with err = %d", size, err);
}

}  // namespace

ZORVSocket_TCP::ZORVSocket_TCP(std::weak_ptr<ZORVClient> client) : ZORVSocket(std::move(client)) {}

void ZORVSocket_TCP::setNameLookup(NameLookup lookup) { gNameLookup.store(lookup); }

ZORVSocket_TCP::~ZORVSocket_TCP() {
  if (sock_ >= 0) {
    ::close(sock_);
    sock_ = -1;
  }
}

ZORVClientResultCode ZORVSocket_TCP::connect(const std::string& host, uint32_t port) {
  ZORV_LOG_VERBOSE("host:%s port:%d", host.c_str(), static_cast<int>(port));
  failure_.clear();
  if (host.size() > kMaxHostLength || host.find('\0') != std::string::npos) {
    ZORV_LOG_ERROR("host name longer than %zu bytes", kMaxHostLength);
    failure_ = "name not found: host name too long";
    return ZORVClientResultCodeHostNotResolved;
  }
  char hostText[kMaxHostLength + 1];
  std::memcpy(hostText, host.c_str(), host.size() + 1);
  char portText[16];
  std::snprintf(portText, sizeof portText, "%d", static_cast<int>(port));

  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  unsigned char literal[sizeof(struct in6_addr)];
  if (::inet_pton(AF_INET, hostText, literal) == 1) {
    hints.ai_family = AF_INET;
  } else if (::inet_pton(AF_INET6, hostText, literal) == 1) {
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_V4MAPPED;
  } else {
    hints.ai_family = AF_UNSPEC;
  }

  struct addrinfo* list = nullptr;
  int gai = 0;
  if (hints.ai_family == AF_UNSPEC) {
    // A name: the lookup may take long (a slow or unreachable resolver), and an
    // interrupt ends the wait for it at once.
    auto resolution = std::make_shared<Resolution>();
    {
      platform::MutexLock guard(fdMutex_);
      resolution_ = resolution;
    }
    gai = resolveInterruptibly(resolution, hostText, portText, hints, interrupted_, &list);
    platform::MutexLock guard(fdMutex_);
    resolution_.reset();
  } else {
    gai = ::getaddrinfo(hostText, portText, &hints, &list);
  }
  if (interrupted_.load()) {
    if (gai == 0) ::freeaddrinfo(list);
    ZORV_LOG_VERBOSE("interrupted while resolving");
    return ZORVClientResultCodeHostNotResolved;
  }
  if (gai != 0) {
    ZORV_LOG_VERBOSE("host not found --> %s\n", ::gai_strerror(gai));
    failure_ = std::string("name not found: ") + ::gai_strerror(gai);
    if (gai == EAI_SYSTEM) ZORV_LOG_ERROR("getaddrinfo failed");
    return ZORVClientResultCodeHostNotResolved;
  }

  {  // a socket is connected once; a second call starts afresh
    platform::MutexLock guard(fdMutex_);
    if (sock_ >= 0) {
      ::close(sock_);
      sock_ = -1;
    }
  }
  bool opened = false;
  bool connected = false;
  int lastError = 0;
  // Addresses in the resolver's order until one accepts: "localhost" may list
  // ::1 before 127.0.0.1 while the server listens on only one of them.
  for (struct addrinfo* ai = list; ai != nullptr && !connected; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    opened = true;
    {
      platform::MutexLock guard(fdMutex_);
      if (sock_ >= 0) ::close(sock_);
      sock_ = fd;
      if (interrupted_.load()) ::shutdown(fd, SHUT_RDWR);
    }
    if (interrupted_.load()) break;
    configure(fd);
    if (connectBlocking(fd, ai) == 0) {
      connected = true;
    } else {
      lastError = errno;
    }
  }
  ::freeaddrinfo(list);

  if (!opened) {
    ZORV_LOG_ERROR("Could not open socket");
    failure_ = std::string("no socket: ") + std::strerror(lastError);
    return ZORVClientResultCodeHostNotResolved;
  }
  if (!connected) {
    // The descriptor stays until close().
    ZORV_LOG_VERBOSE("Socket connect with err = %d", lastError);
    failure_ = lastError == ECONNREFUSED ? std::string("connection refused")
                                         : std::string("connect failed: ") + std::strerror(lastError);
    return ZORVClientResultCodeConnectFailed;
  }
  const int fd = descriptor();
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sendTimeout_ = kConnectTimeout;
  bytesWritten_ = 0;
  ZORV_LOG_VERBOSE("Connected");
  return ZORVClientResultCodeSuccess;
}

int ZORVSocket_TCP::descriptor() const {
  platform::MutexLock guard(fdMutex_);
  return sock_;
}

void ZORVSocket_TCP::close() {
  ZORV_LOG_VERBOSE("sockClose");
  client_.reset();
  platform::MutexLock guard(fdMutex_);
  if (sock_ >= 0) {
    ::close(sock_);
    sock_ = -1;
  }
}

void ZORVSocket_TCP::interrupt() {
  interrupted_.store(true);
  platform::MutexLock guard(fdMutex_);
  if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
  if (resolution_) {
    platform::MutexLock wake(resolution_->mutex);
    resolution_->changed.notifyAll();
  }
}

bool ZORVSocket_TCP::waitWritable(int fd) const {
  int timeoutMs = -1;  // {0, 0}: no limit, as SO_SNDTIMEO
  if (sendTimeout_.tv_sec != 0 || sendTimeout_.tv_usec != 0) {
    int64_t ms = static_cast<int64_t>(sendTimeout_.tv_sec) * 1000 + (sendTimeout_.tv_usec + 999) / 1000;
    timeoutMs = clampMs(ms < 0 ? 0 : ms);
  }
  return pollOne(fd, POLLOUT, timeoutMs) > 0;
}

std::optional<ZORVSendProgress> ZORVSocket_TCP::sendProgress() const {
  const int fd = descriptor();
  if (fd < 0) return std::nullopt;
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent < 0) return std::nullopt;
  return ZORVSendProgress{bytesWritten_, static_cast<uint64_t>(unsent)};
}

ZORVClientResultCode ZORVSocket_TCP::writeBuffer(const uint8_t* bytes, uint32_t length, uint32_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (length == 0) return ZORVClientResultCodeSuccess;
  // Only the owner's thread, this one, changes the descriptor.
  const int fd = descriptor();
  if (fd < 0 || bytes == nullptr) return ZORVClientResultCodeWriteFailed;
  uint32_t done = 0;
  ZORVClientResultCode result = ZORVClientResultCodeSuccess;
  while (done < length) {
    ssize_t n = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      bytesWritten_ += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket buffer is full: wait until the peer takes bytes, for at most
      // the send time-out without progress.
      if (waitWritable(fd)) continue;
      ZORV_LOG_ERROR("send timed out with %u of %u bytes sent", done, length);
      failure_ = "connection lost: the peer took nothing for the send time-out";
      result = ZORVClientResultCodeWriteFailed;
      break;
    }
    const int error = n < 0 ? errno : 0;
    ZORV_LOG_VERBOSE("send failed errno:%d", error);
    failure_ = std::string("connection lost: ") + (error != 0 ? std::strerror(error) : "nothing sent");
    result = ZORVClientResultCodeWriteFailed;
    break;
  }
  if (sent != nullptr) *sent = done;
  return result;
}

ZORVClientResultCode ZORVSocket_TCP::read() {
  // One call takes what had arrived when it began (at least one receive): a server
  // that keeps sending cannot hold the caller here, and what the session makes of
  // the bytes is looked at between calls.
  int available = 0;
  if (const int fd = descriptor(); fd >= 0 && ::ioctl(fd, FIONREAD, &available) != 0) available = 0;
  uint64_t budget = available > 0 ? static_cast<uint64_t>(available) : 1;
  uint64_t taken = 0;
  while (taken < budget) {
    // Read afresh each round: a message handled in the last one may have closed it.
    const int fd = descriptor();
    if (fd < 0 || pollOne(fd, POLLIN, 0) != 1) return ZORVClientResultCodeSuccess;

    std::shared_ptr<ZORVClient> client = client_.lock();
    if (!client) return ZORVClientResultCodeReconnect;
    // Inside a call into the client this nests; a read of the socket's own holds it too.
    ZORVA_SERIAL_USE(client->serialUse_);
    PushPublishSessionZORV* session = client->session_.get();
    // A send made while a received message is being handled lands here: the bytes
    // of that read are still in use, so nothing is read now; the outer read goes on.
    if (pushPublishSessionZORVIsParsing(session)) return ZORVClientResultCodeSuccess;
    uint32_t room = pushPublishSessionZORVGetInputBufferSize(session);
    uint8_t* at = pushPublishSessionZORVReadGetInputBufferPtr(session);
    if (at == nullptr || room == 0) {
      ZORV_LOG_VERBOSE("inputBufferPtr is nil");
      return ZORVClientResultCodeNoInputBuffer;
    }

    ssize_t received;
    do {
      received = ::recv(fd, at, room, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ZORVClientResultCodeSuccess;  // nothing yet
      const int error = errno;
      ZORV_LOG_VERBOSE("recv return -1, socket closed errno:%d", error);
      failure_ = std::string("connection lost: ") + std::strerror(error);
      return ZORVClientResultCodeReceiveFailed;
    }
    if (received == 0) {
      ZORV_LOG_VERBOSE("recv ZERO -");
      failure_ = "connection closed by the server";
      // A server that rejects a connection (login challenge, redirect, bad
      // credentials) closes at once: take what the rejection said first.
      const ZORVClientResultCode state = client->sessionUpdate();
      return state != ZORVClientResultCodeSuccess ? state : ZORVClientResultCodeReconnect;
    }
    taken += static_cast<uint64_t>(received);

    const ZORVClientResultCode result = client->sessionParseLength(static_cast<uint32_t>(received));
    if (result != ZORVClientResultCodeSuccess) {
      ZORV_LOG_VERBOSE("read sessionParseBuffer result :%d -", result);
      return result;
    }
    // A peer that does not speak the protocol: the parser has stopped for good.
    if (client->session_.get() == session &&
        pushPublishSessionZORVGetSessionError(session) == SESSIONERROR_PROTOCOL_INVALID) {
      const ZORVClientResultCode state = client->sessionUpdate();
      return state != ZORVClientResultCodeSuccess ? state : ZORVClientResultCodeRejected;
    }
  }
  return ZORVClientResultCodeSuccess;
}

ZORVClientResultCode ZORVSocket_TCP::readAndProcessEventsWithTimeout(uint32_t timeoutMs) {
  const int fd = descriptor();
  if (fd < 0) return ZORVClientResultCodeSuccess;
  if (pollOne(fd, POLLIN, clampMs(timeoutMs)) != 1) return ZORVClientResultCodeSuccess;
  ZORVClientResultCode result = read();
  if (result != ZORVClientResultCodeSuccess) {
    ZORV_LOG_VERBOSE("read failed");
    return result;
  }
  std::shared_ptr<ZORVClient> client = client_.lock();
  if (!client) return ZORVClientResultCodeReconnect;
  result = client->sessionUpdate();
  if (result != ZORVClientResultCodeSuccess) {
    ZORV_LOG_VERBOSE("sessionUpdate failed");
  }
  return result;
}

ZORVClientResultCode ZORVSocket_TCP::waitForProcessedEventWithTimeout(uint32_t timeoutMs) {
  ZORV_LOG_VERBOSE("timeout:%d +", static_cast<int>(timeoutMs));
  std::shared_ptr<ZORVClient> client = client_.lock();
  if (!client) return ZORVClientResultCodeReconnect;
  ZORVClientResultCode result = client->sessionWrite();
  if (result != ZORVClientResultCodeSuccess) {
    ZORV_LOG_VERBOSE("sessionWrite failed");
    return result;
  }
  return readAndProcessEventsWithTimeout(timeoutMs);
}

ZORVClientResultCode ZORVSocket_TCP::writeNalOrAAC(const struct timeval* timeout) {
  if (timeout != nullptr && (timeout->tv_sec != timeoutTxLast_.tv_sec || timeout->tv_usec != timeoutTxLast_.tv_usec)) {
    ZORV_LOG_VERBOSE("timeout changed from: %ld:%d to:%ld:%d", static_cast<long>(timeoutTxLast_.tv_sec),
                     static_cast<int>(timeoutTxLast_.tv_usec), static_cast<long>(timeout->tv_sec),
                     static_cast<int>(timeout->tv_usec));
    timeoutTxLast_ = *timeout;
    if (::setsockopt(descriptor(), SOL_SOCKET, SO_SNDTIMEO, timeout, sizeof *timeout) != 0) {
      ZORV_LOG_VERBOSE("setsockopt failed");
      return ZORVClientResultCodeWriteFailed;
    }
    sendTimeout_ = *timeout;
  }
  std::shared_ptr<ZORVClient> client = client_.lock();
  if (!client) return ZORVClientResultCodeWriteFailed;
  ZORVClientResultCode r = client->sessionWrite();
  if (r != ZORVClientResultCodeSuccess) {
    ZORV_LOG_VERBOSE("sessionWrite failed r:%d", r);
    return ZORVClientResultCodeWriteFailed;
  }
  r = read();
  if (r != ZORVClientResultCodeSuccess) {
    ZORV_LOG_VERBOSE("self read failed r:%d", r);
    return ZORVClientResultCodeWriteFailed;
  }
  r = client->sessionUpdate();
  if (r != ZORVClientResultCodeSuccess) {
    ZORV_LOG_VERBOSE("sessionUpdate failed r:%d", r);
    return ZORVClientResultCodeWriteFailed;
  }
  return ZORVClientResultCodeSuccess;
}

}  // namespace zorva
