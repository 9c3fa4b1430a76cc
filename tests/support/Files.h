#pragma once

// Whole files as bytes, for tests that check what a tool or the code wrote.
// Header-only: the seed writer uses it without the test libraries.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace zorva::testsupport {

// The bytes of the file at `path` (none when it cannot be read).
inline std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zorva::testsupport
