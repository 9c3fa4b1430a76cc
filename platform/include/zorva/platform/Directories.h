#pragma once

// Directories of the user's that the SDK keeps files in.

#include <string>

#include <zorva/platform/Export.h>

namespace zorva::platform {

// The user's caches directory: $XDG_CACHE_HOME when it is set to an absolute
// path, else $HOME/.cache (the home directory from the user database when
// $HOME is not an absolute path). Created with mode 0700, missing parents
// included, when it does not exist. The empty string when there is no home
// directory, or the path cannot be created or is not a directory.
ZORVA_EXPORT std::string cachesDirectory();

}  // namespace zorva::platform
