// `zorva broadcast` against the loopback test server, on the synthetic camera
// and the tone microphone.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zorv/testserver/TestServer.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

using namespace std::chrono_literals;
using zorva::testserver::TestServer;

namespace {

struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The host program of this build, beside the tests.
std::string hostProgram() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "examples" / "zorva").string();
}

size_t countLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ZorvaHostBroadcast, BroadcastsForFiveSeconds) {
  const std::string zorva = hostProgram();
  ASSERT_TRUE(std::filesystem::exists(zorva)) << zorva;
  TestServer server;
  ASSERT_TRUE(server.start());
  const auto r = run(zorva + " broadcast --host " + server.host() + " --port " + std::to_string(server.port()) +
                     " --stream cam --camera test: --mic test: --width 320 --height 240 --seconds 5");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("state: ready"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("state: broadcasting"), std::string::npos) << r.output;
  // About one status line a second.
  EXPECT_GE(countLines(r.output, " kbit/s"), 3u) << r.output;
  size_t video = 0, audio = 0;
  for (const auto& m : server.messages()) {
    video += (!m.isProtocol && m.type == 9) ? 1 : 0;
    audio += (!m.isProtocol && m.type == 8) ? 1 : 0;
  }
  EXPECT_GE(video, 60u);
  EXPECT_GE(audio, 100u);
  EXPECT_EQ(server.messagesNamed("publish").size(), 1u);
}

TEST(ZorvaHostBroadcast, UsageAndFailures) {
  const std::string zorva = hostProgram();
  TestServer server;
  server.setCredentials("user", "secret");
  ASSERT_TRUE(server.start());
  const std::string target = " broadcast --host " + server.host() + " --port " + std::to_string(server.port()) +
                             " --stream cam --camera test: --mic test: --seconds 3";
  struct Case {
    std::string command;
    int status;
    std::string printed;
  };
  const Case cases[] = {
      {zorva + " --help", 0, "broadcast"},
      {zorva + " broadcast --help", 0, "--password-file"},
      {zorva + " broadcast --stream cam", 2, "--host and --stream are required"},
      {zorva + " broadcast --host h --stream s --fps zero", 2, "--fps must be a whole number"},
      {zorva + " broadcast --host h --stream s --password secret", 2, "unknown flag: --password"},
      {"ZORVA_PASSWORD=wrong " + zorva + target + " --user user", 1, "error 5: The user name or password is invalid"},
      {"ZORVA_PASSWORD=secret " + zorva + target + " --user user --seconds 1", 0, "state: broadcasting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = run(c.command);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.printed), std::string::npos) << r.output;
  }
}

}  // namespace
