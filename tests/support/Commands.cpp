/*
 * Small helpers for tests that start shell commands through std::system and popen, report their
 * output or exit status, and quote words for the shell.
 */
#include "support/Commands.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zorva::testsupport {

bool haveCommands(const std::string& names) {
  std::istringstream in(names);
  std::string name;
  while (in >> name) {
    // Each name is quoted, so a name holding spaces or shell characters is looked up as one word;
    // an empty list returns true.
    if (std::system(("command -v " + shellQuote(name) + " >/dev/null 2>&1").c_str()) != 0) return false;
  }
  return true;
}

bool toolsRequired() {
  const char* value = std::getenv("ZORVA_REQUIRE_TOOLS");
  return value != nullptr && std::strcmp(value, "1") == 0;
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

CommandResult runCommandWithStatus(const std::string& command) {
  CommandResult r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
  const int status = pclose(pipe);
  // A command ended by a signal reports -1, the same as a popen failure.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // A quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
      // 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace zorva::testsupport
