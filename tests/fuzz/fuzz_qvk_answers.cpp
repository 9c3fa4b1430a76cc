// The cloud service's answers as the connection-code resolver reads them. The
// first byte picks transcoder (even) or stream-target (odd) reading; the rest is
// the answer body. Every reader must return a value or a message, never both
// and never neither, and must not quote the body in its message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/QVKTokenAnswersPrivate.h"

namespace {

template <typename T>
void check(const std::optional<T>& value, const std::string& error) {
  if (value.has_value() == !error.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace zorva::qvk;
  const bool streamTarget = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string error;
  std::optional<Json> answer = parseAnswer(body, error);
  check(answer, error);
  if (!answer) return 0;
  (void)outline(*answer);

  std::string e1;
  check(longTokenFrom(*answer, streamTarget, e1), e1);
  std::string e2;
  std::optional<Json> target = targetFrom(*answer, streamTarget, e2);
  check(target, e2);
  std::string e3;
  check(ullEnabledFrom(*answer, e3), e3);
  if (target) {
    (void)outline(*target);
    std::string e4, e5, e6;
    check(publishSettingsFrom(*target, e4), e4);
    check(stateFrom(*target, e5), e5);
    check(targetIdFrom(*target, e6), e6);
  }
  return 0;
}
