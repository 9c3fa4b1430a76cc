/*
 * Formats an error for status descriptions. The error's own description is used when it has one,
 * otherwise a generic sentence built from its domain and code. statusErrorText() wraps that text
 * together with the code, ready to be appended after a state's text.
 */
#include "foundation/ZORVStatusDescription.h"

#include <cinttypes>
#include <cstdio>

namespace zorva::detail {

std::string statusErrorLocalizedDescription(const Error& error) {
  if (error.description) return *error.description;
  char code[32];
  // PRId64 prints the code as signed, e.g. -1 becomes "-1"; 32 bytes hold any 64-bit value.
  std::snprintf(code, sizeof code, "%" PRId64, error.code);
  return "The operation couldn't be completed. (" + error.domain + " error " + code + ".)";
}

std::string statusErrorText(const std::optional<Error>& error) {
  if (!error) return {};
  char code[32];
  std::snprintf(code, sizeof code, "%" PRId64, error->code);
  return ", error is \"" + statusErrorLocalizedDescription(*error) + "\" (code = " + code + ")";
}

}  // namespace zorva::detail
