// The host program built with ThreadSanitizer, run as a developer runs it: with
// no TSAN_OPTIONS (the caller's, such as scripts/test's halt_on_error, unset).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/Commands.h"
#include "zorva_host_test_util.h"

namespace {

// A play that shows pictures draws them with Mesa's software renderer, which is
// not built with ThreadSanitizer: the program carries the suppressions for its
// own locking, so the play ends without a report and exits 0 (a report would
// make it exit 66). In other builds the same play ends the same way.
TEST(ZorvaHostThreads, APlayThatShowsPicturesEndsWithoutReports) {
  ZORVA_REQUIRE_COMMANDS("ffmpeg timeout");
  // Snapshots bring the off-screen view's GL up (without them it stays down). The
  // first picture's is written however late the view's GL came up and however
  // short the stream is; with --png-every 3600 it is the only one.
  const auto png = std::filesystem::temp_directory_path() / ("zorva-host-tsan-png-" + std::to_string(::getpid()));
  const auto played = zorvahosttest::playFinishedHlsStream(
      "zorva-host-tsan", "env -u TSAN_OPTIONS ",
      " --png-every 3600 --png-dir " + zorva::testsupport::shellQuote(png.string()));
  size_t snapshots = 0;
  if (std::filesystem::exists(png)) {
    for (const auto& entry : std::filesystem::directory_iterator(png)) snapshots += entry.path().extension() == ".png";
  }
  std::filesystem::remove_all(png);
  ASSERT_TRUE(played.has_value());
  const auto& r = *played;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("zorva play: first picture"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("ThreadSanitizer"), std::string::npos) << r.output;
  EXPECT_EQ(snapshots, 1U) << r.output;  // GL drew the first picture
}

}  // namespace
