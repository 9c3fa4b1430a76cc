#pragma once

#include <cstdint>
#include <string>

#include <zorva/platform/AudioSession.h>
#include <zorva/platform/Export.h>

#include "zorva/foundation/ZORVError.h"

namespace zorva {

// A platform status code; many are four printable characters read as one
// big-endian 32-bit value.
using OSStatus = int32_t;

// Turns platform status codes into text and errors for logging and reporting.
class ZORVA_EXPORT ZORVErrorUtilities {
 public:
  ZORVErrorUtilities() = delete;

  // The audio converter's name for its error codes, else NSStringFromOSStatus.
  static std::string OSStatusToString(OSStatus status);

  // "noErr" for 0; 'abcd' (with the quotes) when all four big-endian bytes are
  // printable; otherwise the signed decimal value.
  static std::string NSStringFromOSStatus(OSStatus status);

  // An error in ZORVOSStatusErrorDomain with the status as its code and no
  // description.
  static Error OSStatusToNSError(OSStatus status);

  // An audio-session failure as an error in ZORVOSStatusErrorDomain that keeps the
  // session's code and its description.
  static Error AudioSessionErrorToNSError(const platform::AudioSessionError& error);
};

}  // namespace zorva
