/*
 * Builds Error values in the SDK's error domain and maps foreign errors to SDK codes.
 */
#include "foundation/ZORVErrorMaker.h"

namespace zorva {

namespace {
// '!pri': the audio session refused the microphone to a lower-priority user.
constexpr int64_t kInsufficientPriority = 0x21707269;
}  // namespace

Error ZORVErrorMaker::errorWithCode(int64_t code, std::optional<std::string> description) {
  return Error{ZorvaCastrelSDKErrorDomain, code, std::move(description)};
}

Error ZORVErrorMaker::errorWithCode(int64_t code) { return errorWithCode(code, std::nullopt); }

int64_t ZORVErrorMaker::nsErrorToZORVError(const Error& error) {
  // Only the code is compared, not the domain, so an error from any domain with this code maps to
  // microphone-in-use.
  return error.code == kInsufficientPriority ? ZORVErrorCodeMicrophoneInUse : ZORVErrorCodeConnectionFailed;
}

bool ZORVErrorMaker::isZorvaCastrelSDKErrorDomain(const Error& error) {
  // The match is exact equality of the domain value; the code is not consulted.
  return error.domain == ZorvaCastrelSDKErrorDomain;
}

}  // namespace zorva
