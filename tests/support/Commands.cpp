#include "support/Commands.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace zorva::testsupport {

bool haveCommands(const std::string& names) {
  std::istringstream in(names);
  std::string name;
  while (in >> name) {
    if (std::system(("command -v " + shellQuote(name) + " >/dev/null 2>&1").c_str()) != 0) return false;
  }
  return true;
}

std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace zorva::testsupport
