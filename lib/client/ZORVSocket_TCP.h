#pragma once

// The TCP connection of a ZORVClient and the synchronous pump that joins it to the
// client's push-publish session.
//
// The connect blocks (bounded by the 8 s socket time-outs); afterwards the socket
// is non-blocking and is read only after poll() reports input. Sends use
// MSG_NOSIGNAL, so a closed peer is a failed write, never a SIGPIPE. A send that
// meets a full socket buffer waits for it to drain, failing only when no byte
// could be sent for the send time-out (the one writeNalOrAAC last applied, 8 s
// before that; {0, 0} waits without limit, as SO_SNDTIMEO does).
//
// Results are ZORVClientResultCode values. No thread or timer of its own: one
// thread or serial queue at a time, the client's owner's, uses it; only
// interrupt() comes from any thread, and a lock (fdMutex_) keeps the descriptor
// and the pending name lookup consistent for it.

#include <netdb.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <zorva/platform/Export.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "client/ZORVSocket.h"

namespace zorva {

class ZORVA_EXPORT ZORVSocket_TCP final : public ZORVSocket {
 public:
  explicit ZORVSocket_TCP(std::weak_ptr<ZORVClient> client);
  ~ZORVSocket_TCP() override;

  // Resolves the host (an IPv4 literal as AF_INET, an IPv6 literal as AF_INET6
  // with AI_V4MAPPED, a name as AF_UNSPEC) and connects to its addresses in the
  // resolver's order until one accepts. 200; -2 when the host does not resolve
  // (or is longer than 1024 bytes) or no socket could be opened; -3 when no
  // address accepted (the last descriptor stays open until close()).
  [[nodiscard]] ZORVClientResultCode connect(const std::string& host, uint32_t port) override;
  // Closes the descriptor (when open) and forgets the client.
  void close() override;
  // shutdown() of the descriptor (under a lock against close and connect), now
  // and for a descriptor the connect opens later; a connect waiting for its name
  // lookup stops waiting (-2, no failure reason of its own: the client that
  // interrupted says "stopped") and leaves the lookup to end on its own.
  void interrupt() override;
  // "timeout:%d +": the client's sessionWrite, then readAndProcessEventsWithTimeout.
  [[nodiscard]] ZORVClientResultCode waitForProcessedEventWithTimeout(uint32_t timeoutMs) override;
  // Applies the send time-out when it changed, then sessionWrite, read and
  // sessionUpdate; any failure is -4.
  [[nodiscard]] ZORVClientResultCode writeNalOrAAC(const struct timeval* timeout) override;
  [[nodiscard]] ZORVClientResultCode writeBuffer(const uint8_t* bytes, uint32_t length,
                                                 uint32_t* sent = nullptr) override;
  // Takes what had arrived when the call began into the session (at least one
  // receive), parsing after each receive: 200 when that is done or nothing more is
  // there now, and also when called while a received message is being handled (a
  // send from a delegate; nothing is read then); 800 when the peer closed (or a
  // more telling state code of the session, such as 202 or 220, when the peer
  // closed after rejecting the connection); 220 (the client's mapping of the
  // session error) as soon as the parser stops on a peer that does not speak the
  // protocol; -5 when receiving failed, -1000 without an input buffer, or the
  // failure of the client's sessionParseLength.
  [[nodiscard]] ZORVClientResultCode read() override;
  // Waits up to `timeoutMs` for input; 200 when none came. Otherwise read() and
  // the client's sessionUpdate; the first result other than 200 is returned.
  [[nodiscard]] ZORVClientResultCode readAndProcessEventsWithTimeout(uint32_t timeoutMs) override;

  // The bytes written since the connect and those the kernel has not sent yet
  // (SIOCOUTQNSD); none without a connection.
  std::optional<ZORVSendProgress> sendProgress() const override;

  // "name not found: ...", "connection refused", "connect failed: ...",
  // "connection closed by the server", "connection lost: ...": the last failure of
  // the connection (a connect starts afresh). Read on the owner's thread.
  std::string failureReason() const override { return failure_; }

  // The descriptor, -1 when none.
  int descriptor() const ZORVA_EXCLUDES(fdMutex_);
  // The send time-out writeNalOrAAC last applied ({0, 0} at creation).
  const struct timeval& timeoutTxLast() const { return timeoutTxLast_; }

 public:
  struct Resolution;

  // The name lookup of every connect (getaddrinfo's signature; freeaddrinfo frees
  // its result). Null, the default, is getaddrinfo itself. Process-wide, for
  // tests that need a lookup that does not answer.
  using NameLookup = int (*)(const char* host, const char* port, const struct addrinfo* hints,
                             struct addrinfo** result);
  static void setNameLookup(NameLookup lookup);

 private:
  // Waits until the socket `fd` takes more bytes; false when the send time-out passes.
  bool waitWritable(int fd) const;

  // Guards the descriptor, which the owner's thread changes and interrupt()
  // reads from any thread.
  mutable platform::Mutex fdMutex_;
  int sock_ ZORVA_GUARDED_BY(fdMutex_) = -1;
  // The name lookup the connect waits for, so that interrupt() can wake it.
  std::shared_ptr<Resolution> resolution_ ZORVA_GUARDED_BY(fdMutex_);
  std::atomic<bool> interrupted_{false};
  struct timeval timeoutTxLast_ = {0, 0};
  // Bytes the connection took since the connect.
  uint64_t bytesWritten_ = 0;
  // What SO_SNDTIMEO holds now: 8 s from connect, then writeNalOrAAC's value.
  struct timeval sendTimeout_ = {8, 0};
  std::string failure_;
};

}  // namespace zorva
