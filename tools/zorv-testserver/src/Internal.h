#ifndef ZORV_TESTSERVER_INTERNAL_H
#define ZORV_TESTSERVER_INTERNAL_H

// Pieces of the test server shared between its source files: the annotated mutex,
// the hand-written wire replies and the login check.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <zorv/testserver/TestServer.h>

// The SDK's annotated mutex and its ZORVA_ thread-safety macros, header-only, so
// that -Wthread-safety checks the server's shared state the same way.
#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::testserver {

using Mutex = zorva::platform::Mutex;
using Lock = zorva::platform::MutexLock;

namespace wire {

// The 64-byte signatures of protocol version 1, written out here on their own
// rather than taken from the client library, so that a wrong constant there
// shows up as a failed handshake.
extern const uint8_t kClientSignature[64];
extern const uint8_t kServerSignature[64];

constexpr size_t kClientBlock0Size = 1537;
constexpr size_t kClientBlock1Size = 1536;
constexpr size_t kAnswerSize = 3073;

// Is the client's first block 0x03 followed by the client signature?
bool isClientBlock0(const uint8_t* block);
// The 3073-byte answer to the client's first block: 0x03; the server signature
// and `filler` (1472 bytes); then the client's bytes 1..1536 echoed.
std::vector<uint8_t> handshakeAnswer(const uint8_t* clientBlock0, const uint8_t* filler);

// A hand-rolled AMF0 writer for the server's own replies (independent of the
// transport's serializer).
class Amf0Writer {
public:
    Amf0Writer& number(double value);
    Amf0Writer& boolean(bool value);
    Amf0Writer& string(std::string_view text);  // String, or Long string past 65535 bytes
    Amf0Writer& null();
    Amf0Writer& objectBegin();
    Amf0Writer& key(std::string_view name);  // a property name inside an object
    Amf0Writer& objectEnd();
    Amf0Writer& raw(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> take()
    {
        return std::move(bytes_);
    }

private:
    std::vector<uint8_t> bytes_;
};

// Bodies (AMF0 value sequences) of the key replies.
std::vector<uint8_t> connectSuccess(double transactionId);
// "_error", id, Null, {level "error", code, description[, ex {code 302, redirect}]}
std::vector<uint8_t> connectError(double transactionId, std::string_view code, std::string_view description,
                                  std::string_view redirect);
std::vector<uint8_t> createStreamResult(double transactionId, double streamId);
// "_error", id, Null, {level "error", code "NetConnection.Call.Failed", description}
std::vector<uint8_t> callFailed(double transactionId, std::string_view description);
// "onStatus", 0, Null, {level, code, description, details, clientid}
std::vector<uint8_t> onStatus(std::string_view level, std::string_view code, std::string_view description,
                              std::string_view details, double clientId);
// User control payloads: ping request (event 6) and ping reply (event 7).
std::vector<uint8_t> pingRequest(uint32_t id);
std::vector<uint8_t> pingReply(const uint8_t idBytes[4]);

}  // namespace wire

namespace auth {

// The login texts of the adobe challenge scheme.
std::string base64Of(const uint8_t* bytes, size_t length);
// base64(md5(text))
std::string md5Base64(std::string_view text);
// The response a client must send: base64(md5(base64(md5(user + salt + password))
// + challenge + clientChallenge)).
std::string expectedResponse(std::string_view user, std::string_view password, std::string_view salt,
                             std::string_view challenge, std::string_view clientChallenge);
// Compares without an early exit.
bool equalConstantTime(std::string_view a, std::string_view b);
// Base64 of `count` random bytes from the OS.
std::string randomToken(size_t count);

// The query of connect's "app" ("live?authmod=adobe&user=u"): its pairs in order.
struct QueryPair {
    std::string key;
    std::string value;
};
std::vector<QueryPair> parseQuery(std::string_view app);
const std::string* findQueryValue(const std::vector<QueryPair>& pairs, std::string_view key);

}  // namespace auth

// AmfValue <-> bytes through the transport's AMF0 codec.
std::vector<uint8_t> encodeValues(const std::vector<AmfValue>& values);

}  // namespace zorva::testserver

#endif
