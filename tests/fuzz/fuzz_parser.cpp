// Hostile server bytes into a session's reader, after a valid handshake answer.
//
// Input: one control byte, then what the server sends after its handshake answer.
// The control byte picks publish or play, one or two streams, and the size of the
// reads the bytes arrive in. Registered handlers (a ping waiting
// for its answer, "onCall", a named call) see every dispatch path.
//
// Checked besides the sanitizers: every message handed out lies inside the input
// buffer's filled part, the buffer never holds more than has arrived, and the
// parse never hands out more payload bytes than arrived.
#include <zorv/push_publish_receive.h>
#include <zorv/push_publish_session.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "publish/session_p.h"
#include "support/WireBytes.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The server's signature of protocol version 1 (the tests' table).
const zorva::testsupport::wire::Bytes kServerSignature =
    zorva::testsupport::wire::fromHex(zorva::testsupport::wire::kServerSignatureHex);

uint32_t countCall(PushPublishSessionZORV*, AMFObj*, AMFDataList* values, uint32_t, uint32_t, uint8_t, void* ctx,
                   uint64_t) {
  // Touch what a handler would read.
  const char* name = nullptr;
  (void)amfDataListGetString(values, 0, &name);
  if (name != nullptr) check(std::strlen(name) < (1u << 20));
  ++*static_cast<uint32_t*>(ctx);
  return 0;
}

void drain(PushPublishSessionZORV* s) {
  while (PushPublishMessage* m = pushPublishSessionZORVGetMessagesToWrite(s)) {
    if (pushPublishSessionZORVIncrementMessageBytesWritten(s, m, pushPublishSessionZORVGetMessagesToWriteLen(s, m)) !=
        0)
      break;
  }
}

// One read of n bytes; returns the payload bytes handed out.
uint64_t readOnce(PushPublishSessionZORV* s, const uint8_t* bytes, size_t n) {
  const uint32_t room = pushPublishSessionZORVGetInputBufferSize(s);
  uint8_t* at = pushPublishSessionZORVReadGetInputBufferPtr(s);
  check(room >= n && at != nullptr);
  std::memcpy(at, bytes, n);
  uint32_t parser = 0;
  pushPublishSessionZORVParserInit(s, &parser, static_cast<uint32_t>(n));
  check(parser == n);
  const ByteBuffer* input = s->inputBuffer;
  uint64_t handedOut = 0;
  for (;;) {
    PushPublishMessageHolder holder;
    std::memset(&holder, 0, sizeof holder);
    if (pushPublishSessionZORVParserNextMessage(s, &parser, &holder) != 0) break;
    const uint8_t* base = byteBufferGetBuffer(input);
    check(holder.bufferPtr >= base);
    check(static_cast<uint64_t>(holder.bufferPtr - base) + holder.bufferLen <= byteBufferGetLimit(input));
    check(holder.messageObj != nullptr && holder.objectEncoding == 0);
    handedOut += holder.bufferLen;
  }
  pushPublishSessionZORVParserDone(s, &parser);
  return handedOut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t control = data[0];
  const uint8_t* server = data + 1;
  const size_t serverSize = size - 1;
  // Reads of 61 to 3843 bytes, or 65000 (the read room of a session) for 0.
  const size_t chunk = (control >> 2) == 0 ? 65000 : static_cast<size_t>(control >> 2) * 61;

  PushPublishSessionZORV* s = pushPublishSessionZORVNew();
  if (s == nullptr) return 0;
  pushPublishSessionZORVSetDirection(s, (control & 1) ? PushPublishDirectionPlay : PushPublishDirectionPublish);
  (void)pushPublishSessionZORVAddStream(s);
  if (control & 2) (void)pushPublishSessionZORVAddStream(s);
  uint32_t calls = 0;
  (void)pushPublishSessionAddFunctionCallback(s, "onCall", countCall, &calls);
  (void)pushPublishSessionAddFunctionCallback(s, "onTest", countCall, &calls);
  check(pushPublishSessionZORVPrepare(s) == 0);

  uint8_t answer[3073];
  answer[0] = 0x03;
  std::memcpy(answer + 1, kServerSignature.data(), kServerSignature.size());
  for (size_t i = 65; i < sizeof answer; ++i) answer[i] = static_cast<uint8_t>(i);
  readOnce(s, answer, sizeof answer);
  check(pushPublishSessionZORVGetSessionState(s) == SESSIONSTATE_CONNECT_SENT);
  // Ids 2 and 3 wait for answers (connect took 1).
  (void)pushPublishMessageSendPing(s, countCall, &calls);
  (void)pushPublishMessageSendPing(s, nullptr, nullptr);
  drain(s);

  uint64_t handedOut = 0;
  for (size_t at = 0; at < serverSize;) {
    const size_t n = std::min(chunk, serverSize - at);
    handedOut += readOnce(s, server + at, n);
    at += n;
    // Never more kept than arrived.
    check(byteBufferGetLimit(s->inputBuffer) <= at);
    drain(s);
  }
  check(handedOut <= serverSize);
  pushPublishSessionZORVDestroy(s);
  return 0;
}
