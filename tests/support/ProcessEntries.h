#pragma once

// What the process holds, for tests that check nothing is left behind: the
// number of entries in a /proc/self directory ("task": threads, "fd":
// descriptors), and the names of the threads for the message when one is left.

#include <dirent.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace zorva::testsupport {

inline size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

inline std::string threadNames() {
  std::string names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names += name + "\n";
    }
    closedir(d);
  }
  return names;
}

}  // namespace zorva::testsupport
