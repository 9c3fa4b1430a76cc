#pragma once

// A device list as hosts write it ("test:,v4l2:/dev/video2"): one place that
// reads it, for the capture devices it names and the permissions they need.

#include <string_view>
#include <vector>

namespace zorva::platform {

// The names of the list in order, split at the commas, spaces around each name
// dropped, empty names left out.
inline std::vector<std::string_view> deviceListEntries(std::string_view names) {
  std::vector<std::string_view> entries;
  while (!names.empty()) {
    const size_t comma = names.find(',');
    std::string_view entry = names.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (!entry.empty()) entries.push_back(entry);
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return entries;
}

}  // namespace zorva::platform
