// The host program built with ThreadSanitizer, run as a developer runs it: with
// no TSAN_OPTIONS of the tests' (whose suppressions file the tests' runs name).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/Commands.h"
#include "support/HlsTestServer.h"
#include "zorva_host_test_util.h"

namespace {

using zorva::testsupport::runCommandWithStatus;
using zorva::testsupport::shellQuote;

// A play that shows pictures draws them with Mesa's software renderer, which is
// not built with ThreadSanitizer: the program carries the suppressions for its
// own locking, so the play ends without a report and exits 0 (a report would
// make it exit 66). In other builds the same play ends the same way.
TEST(ZorvaHostThreads, APlayThatShowsPicturesEndsWithoutReports) {
  ZORVA_REQUIRE_COMMANDS("ffmpeg timeout");
  const auto dir = std::filesystem::temp_directory_path() / ("zorva-host-tsan-" + std::to_string(::getpid()));
  ASSERT_TRUE(zorva::testsupport::makeHlsFolder(dir.string(), 2));
  zorva::testsupport::HlsTestServer server(dir.string());
  ASSERT_TRUE(server.start());
  // The kill is only there so that a play that never ends fails the test.
  const auto r = runCommandWithStatus("env -u TSAN_OPTIONS timeout -s KILL 120 " + zorvahosttest::hostProgram() +
                                      " play --hls " + shellQuote(server.url()) + " --audio-out null: --no-window");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("zorva play: first picture"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("ThreadSanitizer"), std::string::npos) << r.output;
  std::filesystem::remove_all(dir);
}

}  // namespace
