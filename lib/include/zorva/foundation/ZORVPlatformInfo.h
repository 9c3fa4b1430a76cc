#pragma once

#include <string>

#include <zorva/platform/Export.h>

namespace zorva {

// Describes the machine and the host application. Class operations only; any
// thread.
class ZORVA_EXPORT ZORVPlatformInfo {
 public:
  ZORVPlatformInfo() = delete;

  // The machine's hardware name (uname's machine field, e.g. "x86_64").
  static std::string model();

  // The friendly name of model(), or a fallback for unknown machines.
  static std::string friendlyModel();
  // The friendly name of a machine identifier (what friendlyModel() uses).
  static std::string friendlyModel(const std::string& model);

  // The operating system's name and version, e.g. "Debian GNU/Linux 12 (bookworm)
  // (Linux 6.1.0-18-amd64)"; the kernel's name and release alone when the
  // distribution does not describe itself.
  static std::string iOSVersion();

  // The host program's name (the process name); the empty string when unknown.
  // Worked out once and cached.
  static std::string applicationName();

  // "Device Model = <model> [<friendlyModel>], OS Version = <iOSVersion>".
  static std::string string();
};

}  // namespace zorva
