// Helpers of the tests that run the host program `zorva`.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/Commands.h"
#include "support/HlsTestServer.h"

namespace zorvahosttest {

// The host program of this build, beside the tests.
inline std::string hostProgram() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "examples" / "zorva").string();
}

// `zorva play --hls` of a finished two-second stream (made by ffmpeg, served on
// loopback), to its end; `prefix` comes before the command (e.g. "env -u X"),
// `flags` after it. Nothing when the stream could not be made or served. The kill
// is only there so that a play that never ends fails the test.
inline std::optional<zorva::testsupport::CommandResult> playFinishedHlsStream(const std::string& name,
                                                                              const std::string& prefix = {},
                                                                              const std::string& flags = {}) {
  const auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::optional<zorva::testsupport::CommandResult> result;
  if (zorva::testsupport::makeHlsFolder(dir.string(), 2)) {
    zorva::testsupport::HlsTestServer server(dir.string());
    if (server.start()) {
      result = zorva::testsupport::runCommandWithStatus(prefix + "timeout -s KILL 120 " + hostProgram() +
                                                        " play --hls " + zorva::testsupport::shellQuote(server.url()) +
                                                        " --audio-out null: --no-window" + flags);
    }
  }
  std::filesystem::remove_all(dir);
  return result;
}

}  // namespace zorvahosttest
