// The session's handling of texts that can come from the server: a redirect URL
// given to the connection-URL split, the salt, challenge and opaque of a login
// rejection built into the next connect, and Base64 text.
// Input: NUL-separated pieces: URL, salt, challenge, opaque, user, password.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zorv/push_publish_session.h>

#include "publish/base64.h"
#include "publish/session_p.h"

namespace {

std::vector<std::string> pieces(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      out.emplace_back();
    } else {
      out.back().push_back(static_cast<char>(data[i]));
    }
  }
  out.resize(6);
  return out;
}

const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// Walks the framed messages of a queued buffer; aborts when they do not tile it.
void checkFraming(const PushPublishMessage* m) {
  size_t pos = 0;
  while (pos < m->length) {
    uint8_t flags = m->data[pos];
    size_t headerSize = zorvSessionGetHeaderSize(flags);
    size_t lengthAt = pos + 2 + ((flags & 0x01) ? 3 : 1);
    size_t lengthBytes = (flags & 0x02) ? 3 : 2;
    if (lengthAt + lengthBytes > m->length) std::abort();
    size_t length = 0;
    for (size_t i = 0; i < lengthBytes; i++) length = (length << 8) | m->data[lengthAt + i];
    pos += headerSize + length;
  }
  if (pos != m->length) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = pieces(data, size);
  PushPublishSessionZORV* s = pushPublishSessionZORVNew();
  if (s == nullptr) return 0;
  pushPublishSessionZORVSetTestRandomSeed(s, 1);
  const uint8_t challenge[4] = {1, 2, 3, 4};
  pushPublishSessionZORVSetTestClientChallenge(s, challenge);

  int result = pushPublishSessionZORVSetConnectionURL(s, p[0].c_str());
  if (result != 0 && result != 1) std::abort();
  uint32_t port = pushPublishSessionZORVGetConnectionPort(s);
  if (port > 65535) std::abort();
  if (result == 0 && s->dstApplicationName != nullptr && port == 0) std::abort();

  pushPublishSessionZORVSetAuthSalt(s, orNull(p[1]));
  pushPublishSessionZORVSetAuthChallenge(s, orNull(p[2]));
  pushPublishSessionZORVSetAuthOpaque(s, orNull(p[3]));
  pushPublishSessionZORVSetAuthUserName(s, orNull(p[4]));
  pushPublishSessionZORVSetAuthPassword(s, orNull(p[5]));
  char small[7];
  pushPublishSessionZORVGetAuthOpaque(s, small, sizeof small);
  if (strnlen(small, sizeof small) >= sizeof small) std::abort();

  if (pushPublishMessageSendConnect(s, orNull(p[3])) != 0) std::abort();
  PushPublishMessage* m = pushPublishSessionZORVGetMessagesToWrite(s);
  if (m == nullptr || m->next != nullptr) std::abort();
  checkFraming(m);
  pushPublishSessionZORVDestroy(s);

  uint32_t n = 0;
  uint8_t* decoded = unbase64(p[0].c_str(), static_cast<uint32_t>(p[0].size()), &n);
  if (decoded != nullptr) {
    char* again = base64(decoded, n, nullptr);
    if (again == nullptr) std::abort();
    free(again);
    free(decoded);
  }
  return 0;
}
