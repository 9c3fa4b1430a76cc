#pragma once

// The socket of a ZORVClient: the connection that carries one push-publish
// session. ZORVSocket is the interface (every operation of this base does nothing
// and returns 0); ZORVSocket_TCP is the only kind that is made.
//
// A socket holds its client weakly; the client owns the socket. Everything is
// synchronous: each operation runs to its end on the caller's thread, and the
// client's owner makes every call from one thread or serial queue at a time.

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <zorva/platform/Export.h>

#include "client/ZORVClientResultCode.h"

namespace zorva {

class ZORVClient;

// How far the bytes written to a connection have got: `written` counts every byte
// the connection took since it opened, `unsent` those of them the system still
// holds and has not put on the wire (they wait for the peer or the link).
struct ZORVSendProgress {
  uint64_t written = 0;
  uint64_t unsent = 0;
};

class ZORVA_EXPORT ZORVSocket {
 public:
  // initWithClient:
  explicit ZORVSocket(std::weak_ptr<ZORVClient> client);
  virtual ~ZORVSocket();

  ZORVSocket(const ZORVSocket&) = delete;
  ZORVSocket& operator=(const ZORVSocket&) = delete;

  // Opens the connection: 200, -2 (not resolved, no socket) or -3 (connect failed).
  [[nodiscard]] virtual ZORVClientResultCode connect(const std::string& host, uint32_t port);
  // Closes the connection and forgets the client.
  virtual void close();
  // From any thread: shuts the connection down so that a wait under way wakes
  // and fails. Idempotent.
  virtual void interrupt();
  // Writes what the session has queued, then waits up to `timeoutMs` for input
  // and processes it.
  [[nodiscard]] virtual ZORVClientResultCode waitForProcessedEventWithTimeout(uint32_t timeoutMs);
  // One exchange after a message was queued: applies the send time-out, writes,
  // reads what has arrived and polls the states. 200 or -4.
  [[nodiscard]] virtual ZORVClientResultCode writeNalOrAAC(const struct timeval* timeout);
  // Sends `length` bytes. `sent` (when given) receives how many bytes went out,
  // also when the write fails part way. 200 or -4.
  [[nodiscard]] virtual ZORVClientResultCode writeBuffer(const uint8_t* bytes, uint32_t length,
                                                         uint32_t* sent = nullptr);
  // Reads and parses everything that has arrived.
  [[nodiscard]] virtual ZORVClientResultCode read();
  // Waits up to `timeoutMs` for input, then reads and polls the states.
  [[nodiscard]] virtual ZORVClientResultCode readAndProcessEventsWithTimeout(uint32_t timeoutMs);
  // Where the written bytes are; none when the connection cannot tell.
  virtual std::optional<ZORVSendProgress> sendProgress() const;
  // Why the connection's last connect, receive or send failed, in words for the
  // user ("connection refused", "connection lost: ..."); empty when none did.
  virtual std::string failureReason() const;

 protected:
  std::weak_ptr<ZORVClient> client_;
};

}  // namespace zorva
