/*
 * Reports the machine identifier from uname(), maps it to a readable device name through a fixed
 * lookup table with substring fallbacks, and builds an OS description from os-release plus the
 * kernel name and release. It also names the application after the running process. The lookup
 * table and the application name are built once, on first use, through function-local statics and
 * are never freed, so they stay valid even during static destruction. Everything else is read
 * fresh on each call, so string() runs uname() twice and reads os-release every time.
 */
#include "zorva/foundation/ZORVPlatformInfo.h"

#include <sys/utsname.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>

namespace zorva {

namespace {

// Friendly names of machine identifiers, built once from two parallel lists.
// On Linux i386 and x86_64 are real machines, not simulators: they have no
// friendly name.
const std::map<std::string, std::string>& deviceNamesByCode() {
  // A function-local static is initialised once, even when the first calls race. The map is
  // heap-allocated and never deleted, so no destructor runs at exit.
  static const std::map<std::string, std::string>* const table = [] {
    static const char* const kCodes[] = {
        "iPod1,1",   "iPod2,1",   "iPod3,1",   "iPod4,1",   "iPod7,1",   "iPhone1,1", "iPhone1,2", "iPhone2,1",
        "iPad1,1",   "iPad3,1",   "iPad3,4",   "iPad2,1",   "iPhone3,1", "iPhone3,3", "iPhone4,1", "iPhone5,1",
        "iPhone5,2", "iPhone5,3", "iPhone5,4", "iPhone6,1", "iPhone6,2", "iPhone7,1", "iPhone7,2", "iPhone8,1",
        "iPhone8,2", "iPhone8,4", "iPhone9,1", "iPhone9,3", "iPhone9,2", "iPhone9,4", "iPad2,5",   "iPad4,4",
        "iPad4,5",   "iPad4,7",   "iPad4,1",   "iPad4,2",   "iPad6,7",   "iPad6,8",   "iPad6,3",   "iPad6,4",
    };
    static const char* const kNames[] = {
        "iPod Touch",
        "iPod Touch",
        "iPod Touch",
        "iPod Touch",
        "iPod Touch",
        "iPhone",
        "iPhone",
        "iPhone",
        "iPad",
        "iPad",
        "iPad",
        "iPad 2",
        "iPhone 4",
        "iPhone 4",
        "iPhone 4S",
        "iPhone 5",
        "iPhone 5",
        "iPhone 5c",
        "iPhone 5c",
        "iPhone 5s",
        "iPhone 5s",
        "iPhone 6 Plus",
        "iPhone 6",
        "iPhone 6S",
        "iPhone 6S Plus",
        "iPhone SE",
        "iPhone 7",
        "iPhone 7",
        "iPhone 7 Plus",
        "iPhone 7 Plus",
        "iPad Mini",
        "iPad Mini",
        "iPad Mini",
        "iPad Mini",
        "iPad Air",
        "iPad Air",
        "iPad Pro (12.9\")",
        "iPad Pro (12.9\")",
        "iPad Pro (9.7\")",
        "iPad Pro (9.7\")",
    };
    // This ties the two parallel arrays together: a code added without a name, or a name without a
    // code, fails to compile instead of silently shifting every later pairing. The literal count
    // must be raised along with them.
    static_assert(std::size(kCodes) == 40 && std::size(kNames) == std::size(kCodes));
    auto* names = new std::map<std::string, std::string>();
    // emplace leaves an existing key untouched, so a code listed twice would keep its first name.
    for (size_t i = 0; i < std::size(kCodes); ++i) names->emplace(kCodes[i], kNames[i]);
    return names;
  }();
  return *table;
}

// The value of one key of os-release(5): shell-style, optionally quoted.
std::string osReleaseValue(const std::string& text, const std::string& key) {
  size_t start = 0;
  // Walks the text line by line; a last line without a trailing newline still counts, because npos
  // is clamped to the text's size.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // The key must start the line and be followed directly by '=', so the key "NAME" matches
    // neither "PRETTY_NAME=..." nor "NAMES=...". The first matching line wins.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string raw = line.substr(key.size() + 1);
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t')) raw.pop_back();
    std::string value;
    // A quoted value is copied up to its closing quote, and anything after that quote is ignored.
    // An unterminated quote takes the rest of the line, e.g. NAME="Example OS yields Example OS.
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char quote = raw.front();
      for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
        // Only inside double quotes does a backslash escape the next character, e.g. "a\"b" gives
        // a"b. Single quotes keep backslashes as they are.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    } else {
      value = raw;
    }
    return value;
  }
  // A missing key gives an empty string, which the callers treat as absent.
  return std::string();
}

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened and an empty file both give "", and iOSVersion() treats both
  // alike.
  if (!in) return std::string();
  std::string text;
  char chunk[4096];
  // os-release is a few hundred bytes; read no more than 64 KiB of it.
  while (text.size() < 65536 && in.read(chunk, sizeof chunk).gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
  }
  return text;
}

}  // namespace

std::string ZORVPlatformInfo::model() {
  struct utsname info {};
  // On failure the model is "", which friendlyModel() reports as "Unknown Device".
  if (uname(&info) != 0) return std::string();
  return info.machine;
}

std::string ZORVPlatformInfo::friendlyModel() { return friendlyModel(model()); }

// An exact table match comes first. Otherwise the family words are tested anywhere in the text, in
// the order shown; an empty or unrecognised code, such as x86_64, gives "Unknown Device".
std::string ZORVPlatformInfo::friendlyModel(const std::string& model) {
  const auto& names = deviceNamesByCode();
  auto it = names.find(model);
  if (it != names.end()) return it->second;
  if (model.find("iPod") != std::string::npos) return "iPod Touch (generation unknown)";
  if (model.find("iPad") != std::string::npos) return "iPad (generation unknown)";
  if (model.find("iPhone") != std::string::npos) return "iPhone (generation unknown)";
  return "Unknown Device";
}

std::string ZORVPlatformInfo::iOSVersion() {
  std::string osRelease = readFile("/etc/os-release");
  // The second path is tried only when the first is missing or empty.
  if (osRelease.empty()) osRelease = readFile("/usr/lib/os-release");
  std::string distribution = osReleaseValue(osRelease, "PRETTY_NAME");
  // Without PRETTY_NAME the name is NAME, plus " VERSION" when both are present. NAME alone is
  // kept when VERSION is missing, but VERSION alone gives nothing.
  if (distribution.empty()) {
    distribution = osReleaseValue(osRelease, "NAME");
    const std::string version = osReleaseValue(osRelease, "VERSION");
    if (!distribution.empty() && !version.empty()) distribution += " " + version;
  }

  std::string kernel;
  struct utsname info {};
  if (uname(&info) == 0) kernel = std::string(info.sysname) + " " + info.release;

  // This gives "<distribution>, <sysname> <release>", either part alone when the other failed, or
  // "" when both failed.
  if (distribution.empty()) return kernel;
  if (kernel.empty()) return distribution;
  return distribution + ", " + kernel;
}

std::string ZORVPlatformInfo::applicationName() {
  static const std::string* const name = [] {
    // Linux programs have no bundle identifier: the process name stands in.
    const char* shortName = program_invocation_short_name;
    return new std::string(shortName != nullptr ? shortName : "");
  }();
  return *name;
}

std::string ZORVPlatformInfo::string() {
  return "Device Model = " + model() + " [" + friendlyModel() + "], OS Version = " + iOSVersion();
}

}  // namespace zorva
