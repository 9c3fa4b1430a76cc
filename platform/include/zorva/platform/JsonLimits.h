#pragma once

#include <cstddef>
#include <string_view>

#include <zorva/platform/Export.h>

namespace zorva::platform {

// Whether the brackets of a JSON text (those outside strings) nest no deeper
// than maxDepth. Checked on the raw text before a parser sees it, so a hostile
// document cannot drive a recursive parser deep.
ZORVA_EXPORT bool jsonNestingWithin(std::string_view text, size_t maxDepth);

}  // namespace zorva::platform
