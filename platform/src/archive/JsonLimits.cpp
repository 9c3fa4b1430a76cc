/*
 * Checks, without parsing, that JSON text never has more than maxDepth brackets open at once.
 * Quoted text, escapes included, is skipped, and a closer with nothing open is ignored rather than
 * refused.
 */
#include <zorva/platform/JsonLimits.h>

namespace zorva::platform {

bool jsonNestingWithin(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace zorva::platform
