/*
 * Turns the build's version macros into a short "major.minor.patch" string and a verbose string
 * that adds the build number; compilation stops if any macro is missing. The numeric accessors
 * split the verbose string at dots and parse one component each time they are called.
 */
#include "zorva/foundation/ZORVVersionInfo.h"

#include <charconv>

#if !defined(ZORVA_VERSION_MAJOR) || !defined(ZORVA_VERSION_MINOR) || !defined(ZORVA_VERSION_PATCH) || \
    !defined(ZORVA_BUILD_NUMBER)
#error "the SDK's version numbers are set by the build (ZORVA_VERSION_MAJOR ... ZORVA_BUILD_NUMBER)"
#endif

// The two levels let the argument expand before it is stringified: with ZORVA_VERSION_MAJOR
// defined as 2, ZORVA_STRINGIFY(ZORVA_VERSION_MAJOR) gives "2", not the macro's name.
#define ZORVA_STRINGIFY_(x) #x
#define ZORVA_STRINGIFY(x) ZORVA_STRINGIFY_(x)

namespace zorva {

namespace {

// Adjacent string literals are joined at compile time, so the version strings need no runtime
// work.
constexpr char kShortVersion[] = ZORVA_STRINGIFY(ZORVA_VERSION_MAJOR) "." ZORVA_STRINGIFY(
    ZORVA_VERSION_MINOR) "." ZORVA_STRINGIFY(ZORVA_VERSION_PATCH);
constexpr char kVersion[] = ZORVA_STRINGIFY(ZORVA_VERSION_MAJOR) "." ZORVA_STRINGIFY(
    ZORVA_VERSION_MINOR) "." ZORVA_STRINGIFY(ZORVA_VERSION_PATCH) "." ZORVA_STRINGIFY(ZORVA_BUILD_NUMBER);

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // Empty parts are kept: "1..2" gives {"1", "", "2"}, and "" gives {""}.
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The leading whole number of a component (after spaces); 0 when there is none
// or it does not fit.
unsigned integerValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  // from_chars rejects a leading '+', so it is skipped here. A '-' still fails and gives 0.
  // "12abc" gives 12, while "abc" or a number too large for unsigned gives 0.
  if (i < text.size() && text[i] == '+') ++i;
  unsigned value = 0;
  const auto result = std::from_chars(text.data() + i, text.data() + text.size(), value);
  return result.ec == std::errc() ? value : 0;
}

}  // namespace

std::string ZORVVersionInfo::string() { return kShortVersion; }

std::string ZORVVersionInfo::verboseString() { return kVersion; }

std::vector<std::string> ZORVVersionInfo::components() { return split(verboseString()); }

unsigned ZORVVersionInfo::componentValue(const std::string& version, size_t index) {
  const std::vector<std::string> parts = split(version);
  // An index past the last part gives 0, e.g. componentValue("1.2", 3) is 0.
  return index < parts.size() ? integerValue(parts[index]) : 0;
}

// Each accessor splits and parses the verbose string again.
unsigned ZORVVersionInfo::majorVersion() { return componentValue(verboseString(), 0); }
unsigned ZORVVersionInfo::minorVersion() { return componentValue(verboseString(), 1); }
unsigned ZORVVersionInfo::revision() { return componentValue(verboseString(), 2); }
unsigned ZORVVersionInfo::buildNumber() { return componentValue(verboseString(), 3); }

}  // namespace zorva
