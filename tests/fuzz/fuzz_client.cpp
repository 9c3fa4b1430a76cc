// Hostile server bytes through the client's pump: sessionParseLength routes every
// message (media rebuilds, data messages and onMetaData, results and data events
// to the client's handler), and sessionUpdate maps the states, taking login
// challenge data and redirect targets from what the server sent.
//
// Input: one control byte, then what the server sends after its handshake answer.
// Bit 0 of the control byte picks play over publish; the rest the size of the
// reads the bytes arrive in (as fuzz_parser, whose seeds fit here too).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <zorv/push_publish_receive.h>
#include <zorv/push_publish_session.h>

#include "client/ZORVClient.h"
#include "support/WireBytes.h"

namespace zorva {

class ZORVClientTestPeer {
 public:
  static PushPublishSessionZORV* session(ZORVClient& client) ZORVA_NO_THREAD_SAFETY_ANALYSIS {
    return client.session_.get();
  }
};

}  // namespace zorva

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The server's signature of protocol version 1 (the tests' table).
const zorva::testsupport::wire::Bytes kServerSignature =
    zorva::testsupport::wire::fromHex(zorva::testsupport::wire::kServerSignatureHex);

class Delegate : public zorva::ZORVClientDataEventDelegate {
 public:
  void didReceiveDataEvent(zorva::ZORVClient&, AMFDataList* event, const std::optional<std::string>& name) override {
    const char* first = nullptr;
    (void)amfDataListGetString(event, 0, &first);
    if (first != nullptr) check(std::strlen(first) < (1u << 24));
    if (name) check(name->size() < (1u << 24));
    ++events;
  }
  uint64_t events = 0;
};

void drain(PushPublishSessionZORV* s) {
  while (PushPublishMessage* m = pushPublishSessionZORVGetMessagesToWrite(s)) {
    if (pushPublishSessionZORVIncrementMessageBytesWritten(s, m, pushPublishSessionZORVGetMessagesToWriteLen(s, m)) !=
        0)
      break;
  }
}

// One receive of n bytes into the session, then the client's parse and update.
void receive(zorva::ZORVClient& client, const uint8_t* bytes, size_t n) {
  PushPublishSessionZORV* s = zorva::ZORVClientTestPeer::session(client);
  if (s == nullptr) return;
  const uint32_t room = pushPublishSessionZORVGetInputBufferSize(s);
  uint8_t* at = pushPublishSessionZORVReadGetInputBufferPtr(s);
  check(at != nullptr && room >= n);
  std::memcpy(at, bytes, n);
  drain(s);  // no socket: what the session queued is taken as written
  (void)client.sessionParseLength(static_cast<uint32_t>(n));
  if ((s = zorva::ZORVClientTestPeer::session(client)) != nullptr) drain(s);
  (void)client.sessionUpdate();
  client.publishState();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t control = data[0];
  const size_t chunk = (control >> 2) == 0 ? 65000 : static_cast<size_t>(control >> 2) * 61;

  auto client = std::make_shared<zorva::ZORVClient>();
  auto delegate = std::make_shared<Delegate>();
  client->setDataEventDelegate(delegate);
  client->setConnectionURL("zorv://127.0.0.1/live/");
  check(client->prepareSession((control & 1) ? 1 : 0) == zorva::ZORVClientResultCodeSuccess);
  client->registerPublishDataEventCallback("onTest");
  client->preparePublish();

  uint8_t answer[3073];
  answer[0] = 0x03;
  std::memcpy(answer + 1, kServerSignature.data(), kServerSignature.size());
  for (size_t i = 65; i < sizeof answer; ++i) answer[i] = static_cast<uint8_t>(i);
  receive(*client, answer, sizeof answer);

  // A call and a ping wait for answers (ids 2 and 3; connect took 1). Without a
  // socket their exchanges fail, but the blocks stay pending.
  struct timeval timeout = {0, 0};
  uint64_t answers = 0;
  auto block = [&answers](const std::shared_ptr<zorva::ZORVDataMap>& result, bool) {
    if (result) zorva::ZORVClient::logZORVDataMap(result.get());
    ++answers;
  };
  (void)client->callServerModuleNamed("onTest", 0, nullptr, &timeout, block);
  (void)client->sendPingRequest(block, &timeout);

  for (size_t at = 1; at < size;) {
    const size_t n = std::min(chunk, size - at);
    receive(*client, data + at, n);
    at += n;
  }
  check(answers <= 2);
  return 0;
}
