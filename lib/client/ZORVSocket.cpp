#include "client/ZORVSocket.h"

#include <utility>

namespace zorva {

ZORVSocket::ZORVSocket(std::weak_ptr<ZORVClient> client) : client_(std::move(client)) {}

ZORVSocket::~ZORVSocket() = default;

int ZORVSocket::connect(const std::string& /*host*/, uint32_t /*port*/) { return 0; }

void ZORVSocket::close() {}

int ZORVSocket::waitForProcessedEventWithTimeout(uint32_t /*timeoutMs*/) { return 0; }

int ZORVSocket::writeNalOrAAC(const struct timeval* /*timeout*/) { return 0; }

int ZORVSocket::writeBuffer(const uint8_t* /*bytes*/, uint32_t /*length*/, uint32_t* sent) {
  if (sent != nullptr) *sent = 0;
  return 0;
}

int ZORVSocket::read() { return 0; }

void ZORVSocket::interrupt() {}

int ZORVSocket::readAndProcessEventsWithTimeout(uint32_t /*timeoutMs*/) { return 0; }

}  // namespace zorva
