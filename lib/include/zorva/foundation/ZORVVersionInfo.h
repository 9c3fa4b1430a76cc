#pragma once

#include <string>
#include <vector>

#include <zorva/platform/Export.h>

namespace zorva {

// The SDK's version. Class operations only; any thread.
class ZORVA_EXPORT ZORVVersionInfo {
 public:
  ZORVVersionInfo() = delete;

  // "major.minor.patch", e.g. "1.9.0".
  static std::string string();
  // "major.minor.patch.build", e.g. "1.9.0.1234".
  static std::string verboseString();
  // verboseString() split at ".".
  static std::vector<std::string> components();

  // Components 0..3 as integers; 0 when there are fewer components.
  static unsigned majorVersion();
  static unsigned minorVersion();
  static unsigned revision();
  static unsigned buildNumber();

  // The integer value of component `index` of a version text; 0 when the text
  // has fewer components. (What the accessors above apply to verboseString().)
  static unsigned componentValue(const std::string& version, size_t index);
};

}  // namespace zorva
