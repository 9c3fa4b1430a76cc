/*
 * Default bodies of the socket interface: each operation does nothing, and each that returns a
 * code gives kNoResult (0), which is never 200, so callers testing for success treat these calls
 * as failed.
 */
#include "client/ZORVSocket.h"

#include <utility>

namespace zorva {

namespace {
// The base socket does nothing and reports 0, a value no code names.
constexpr auto kNoResult = static_cast<ZORVClientResultCode>(0);
}  // namespace

ZORVSocket::ZORVSocket(std::weak_ptr<ZORVClient> client) : client_(std::move(client)) {}

ZORVSocket::~ZORVSocket() = default;

// startZORVSession would end at once here, finishing with result 0.
ZORVClientResultCode ZORVSocket::connect(const std::string& /*host*/, uint32_t /*port*/) { return kNoResult; }

void ZORVSocket::close() {}

ZORVClientResultCode ZORVSocket::waitForProcessedEventWithTimeout(uint32_t /*timeoutMs*/) { return kNoResult; }

ZORVClientResultCode ZORVSocket::writeNalOrAAC(const struct timeval* /*timeout*/) { return kNoResult; }

ZORVClientResultCode ZORVSocket::writeBuffer(const uint8_t* /*bytes*/, uint32_t /*length*/, uint32_t* sent) {
  // Still zeroed, so a caller counting written bytes sees none went out.
  if (sent != nullptr) *sent = 0;
  return kNoResult;
}

ZORVClientResultCode ZORVSocket::read() { return kNoResult; }

void ZORVSocket::interrupt() {}

ZORVClientResultCode ZORVSocket::readAndProcessEventsWithTimeout(uint32_t /*timeoutMs*/) { return kNoResult; }

// No connection, so no progress to report.
std::optional<ZORVSendProgress> ZORVSocket::sendProgress() const { return std::nullopt; }

std::string ZORVSocket::failureReason() const { return {}; }

}  // namespace zorva
