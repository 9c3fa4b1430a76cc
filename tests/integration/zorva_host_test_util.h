// Helpers of the tests that run the host program `zorva`.
#pragma once

#include <filesystem>
#include <string>

namespace zorvahosttest {

// The host program of this build, beside the tests.
inline std::string hostProgram() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "examples" / "zorva").string();
}

}  // namespace zorvahosttest
