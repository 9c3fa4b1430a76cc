#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <zorva/platform/Export.h>

#include "zorva/foundation/ZORVError.h"

namespace zorva {

// Builds every error the SDK reports, in the SDK's error domain.
class ZORVA_EXPORT ZORVErrorMaker {
 public:
  ZORVErrorMaker() = delete;

  // SDK-domain error with the code; the description, when given, is carried.
  static Error errorWithCode(int64_t code, std::optional<std::string> description);
  // SDK-domain error with the code and no description.
  static Error errorWithCode(int64_t code);

  // Maps a foreign error to an SDK code: the audio session's insufficient-priority
  // status ('!pri', the microphone is held by a higher-priority user) gives 13,
  // anything else 15 (connection failure).
  static int64_t nsErrorToZORVError(const Error& error);

  // True when the error is in the SDK's error domain.
  static bool isZorvaCastrelSDKErrorDomain(const Error& error);
};

}  // namespace zorva
