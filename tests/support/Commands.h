#pragma once

// Running the peer tools (ffprobe, ffmpeg) from tests.

#include <gtest/gtest.h>

#include <string>

namespace zorva::testsupport {

// Whether every command named (space-separated) is on the PATH.
bool haveCommands(const std::string& names);

// Whether a missing peer tool fails the test rather than skipping it: set by
// ZORVA_REQUIRE_TOOLS=1 in the environment (scripts/test sets it).
bool toolsRequired();

// Runs a shell command and returns what it printed on stdout.
std::string runCommand(const std::string& command);

// A command's exit status and what it printed on stdout and stderr.
struct CommandResult {
  int status = -1;  // the exit code; -1 when it could not run or ended by a signal
  std::string output;
};
CommandResult runCommandWithStatus(const std::string& command);

// `text` in single quotes for the shell.
std::string shellQuote(const std::string& text);

}  // namespace zorva::testsupport

// In a test body: skips the test when a command named (space-separated) is not
// on the PATH, or fails it when ZORVA_REQUIRE_TOOLS=1, so a check judged by a
// peer tool never passes unseen under scripts/test.
#define ZORVA_REQUIRE_COMMANDS(names)                                                             \
  do {                                                                                            \
    if (!::zorva::testsupport::haveCommands(names)) {                                             \
      if (::zorva::testsupport::toolsRequired()) FAIL() << "needs " << (names) << " on the PATH"; \
      GTEST_SKIP() << "needs " << (names) << " on the PATH";                                      \
    }                                                                                             \
  } while (0)
