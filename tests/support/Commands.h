#pragma once

// Running the peer tools (ffprobe, ffmpeg) from tests.

#include <string>

namespace zorva::testsupport {

// Whether every command named (space-separated) is on the PATH.
bool haveCommands(const std::string& names);

// Runs a shell command and returns what it printed on stdout.
std::string runCommand(const std::string& command);

// `text` in single quotes for the shell.
std::string shellQuote(const std::string& text);

}  // namespace zorva::testsupport
