// `zorva broadcast` against the loopback test server, on the synthetic camera
// and the tone microphone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zorv/testserver/TestServer.h>

#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/SyntheticCamera.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/ZORVClient.h"
#include "client_server_util.h"
#include "support/Commands.h"
#include "support/Files.h"
#include "support/HlsTestServer.h"
#include "support/PacedFeeder.h"
#include "support/Ports.h"
#include "support/Wait.h"
#include "zorva_host_test_util.h"

using namespace std::chrono_literals;
using clientserver::publishCam;
using zorva::platform::PixelBuffer;
using zorva::platform::SyntheticCamera;
using zorva::testserver::TestServer;
using zorva::testsupport::kPatience;
using zorva::testsupport::runCommand;
using zorva::testsupport::shellQuote;
using zorvahosttest::hostProgram;
using zorvahosttest::playFinishedHlsStream;

namespace {

using zorva::testsupport::runCommandWithStatus;

// The flags that point the host program at a test server, for the stream "cam".
std::string serverFlags(const TestServer& server) {
  return " --host " + server.host() + " --port " + std::to_string(server.port()) + " --stream cam";
}

std::string textOf(const std::filesystem::path& path) {
  const auto bytes = zorva::testsupport::readFile(path);
  return {bytes.begin(), bytes.end()};
}

// The memory map of the running process `pid` ("" when there is none to read).
std::string memoryMapOf(pid_t pid) {
  if (pid <= 0) return {};
  return textOf("/proc/" + std::to_string(pid) + "/maps");
}

size_t countLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A host program run in the background, its output going to a file the test reads
// while it runs. The test ends it with Ctrl-C (SIGINT), as a user would, once it
// has seen what it waits for: how long the program takes to get there on a loaded
// machine does not matter. Its --seconds only ends a run that never gets there.
// The command may start with settings of the environment (NAME=value).
class HostRun {
 public:
  explicit HostRun(const std::string& command) {
    static std::atomic<int> runs{0};
    const auto base = std::filesystem::temp_directory_path() /
                      ("zorva-run-" + std::to_string(getpid()) + "-" + std::to_string(runs++));
    pidFile_ = base.string() + ".pid";
    logFile_ = base.string() + ".log";
    ended_ = std::async(std::launch::async, [command, pid = pidFile_, log = logFile_] {
      return runCommandWithStatus("echo $$ > " + shellQuote(pid) + "; exec env " + command + " >" + shellQuote(log) +
                                  " 2>&1")
          .status;
    });
  }
  ~HostRun() {
    if (ended_.valid()) {
      interrupt();
      ended_.wait();
    }
    std::error_code error;
    std::filesystem::remove(pidFile_, error);
    std::filesystem::remove(logFile_, error);
  }
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  std::string output() const { return textOf(logFile_); }
  bool running() const { return ended_.valid() && ended_.wait_for(0s) != std::future_status::ready; }
  // True once the output shows `text`; false when the program ended without it.
  bool waitForOutput(const std::string& text) const {
    zorva::testsupport::waitUntil([&] { return !running() || output().find(text) != std::string::npos; });
    return output().find(text) != std::string::npos;
  }
  // The program's process id, once it is known (0 before).
  pid_t pid() const {
    std::ifstream in(pidFile_);
    pid_t pid = 0;
    return in >> pid ? pid : 0;
  }
  void interrupt() const {
    if (const pid_t p = pid(); p > 0) ::kill(p, SIGINT);
  }
  // Waits for the program to end: its exit status and all it printed.
  zorva::testsupport::CommandResult finish() {
    zorva::testsupport::CommandResult r;
    r.status = ended_.get();
    r.output = output();
    return r;
  }

 private:
  std::string pidFile_, logFile_;
  std::future<int> ended_;
};

// A broadcast (its command without --seconds) that runs until it printed
// "state: broadcasting" and is then ended with Ctrl-C.
zorva::testsupport::CommandResult broadcastUntilLive(const std::string& command) {
  HostRun run(command + " --seconds 300");
  run.waitForOutput("state: broadcasting");
  run.interrupt();
  return run.finish();
}

TEST(ZorvaHostBroadcast, BroadcastsForFiveSeconds) {
  const std::string zorva = hostProgram();
  ASSERT_TRUE(std::filesystem::exists(zorva)) << zorva;
  TestServer server;
  ASSERT_TRUE(server.start());
  const auto r = runCommandWithStatus(zorva + " broadcast" + serverFlags(server) +
                                      " --camera test: --mic test: --width 320 --height 240 --seconds 5");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("state: ready"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("state: broadcasting"), std::string::npos) << r.output;
  // About one status line a second (of the program's own clock).
  EXPECT_GE(countLines(r.output, " kbit/s"), 3u) << r.output;
  EXPECT_EQ(server.messagesNamed("publish").size(), 1u);

  // The frames it says it sent all reached the server (read to the connection's end).
  std::smatch sent;
  ASSERT_TRUE(std::regex_search(r.output, sent, std::regex(R"((\d+) video frames sent)"))) << r.output;
  ASSERT_TRUE(
      server.waitUntil([&] { return !server.connections().empty() && !server.connections()[0].open; }, kPatience));
  size_t frames = 0;
  for (const auto& m : server.messages()) {
    frames += (!m.isProtocol && m.type == 9 && m.body.size() > 1 && m.body[1] == 1) ? 1 : 0;
  }
  const uint64_t said = std::stoull(sent[1].str());
  EXPECT_GT(said, 0u);
  EXPECT_LE(said, frames) << r.output;
  // Sound came with the pictures, each in time order. How many frames five
  // seconds make is how fast the machine captures and encodes, which
  // bench/figures.sh measures: no count of them here.
  std::vector<uint64_t> video, audio;
  for (const auto& m : server.messages()) {
    if (!m.isProtocol && m.type == 9) video.push_back(m.timecode);
    if (!m.isProtocol && m.type == 8) audio.push_back(m.timecode);
  }
  EXPECT_FALSE(audio.empty());
  EXPECT_TRUE(std::is_sorted(video.begin(), video.end()));
  EXPECT_TRUE(std::is_sorted(audio.begin(), audio.end()));
}

// The frame index the synthetic camera drew into each of `pngs`, in their
// order (nullopt for a picture without one), all read by one ffmpeg run: an
// ffmpeg start costs more processor time than decoding a picture, and a loaded
// machine gives it that time slowly (two starts a snapshot cost minutes). Empty
// when ffmpeg does not give one picture a file (a file cut short).
std::vector<std::optional<uint64_t>> frameIndicesOfPngs(const std::vector<std::filesystem::path>& pngs) {
  std::string files;
  for (const auto& png : pngs) files += " " + shellQuote(png.string());
  // The PNGs one after another into ffmpeg, each out again as a PPM with its size.
  const std::string ppm = runCommand("cat" + files +
                                     " | ffmpeg -v error -f image2pipe -c:v png -i - -fps_mode passthrough"
                                     " -f image2pipe -c:v ppm -pix_fmt rgb24 - 2>/dev/null");
  std::vector<std::optional<uint64_t>> indices;
  size_t at = 0;
  while (at < ppm.size() && indices.size() < pngs.size()) {
    int width = 0, height = 0, headerLength = 0;
    // "P6\nWIDTH HEIGHT\n255\n", then the RGB pixels.
    if (std::sscanf(ppm.c_str() + at, "P6 %d %d 255%n", &width, &height, &headerLength) != 2 || headerLength == 0 ||
        width <= 0 || height <= 0) {
      return {};
    }
    if (at + size_t(headerLength) >= ppm.size()) return {};  // nothing after the header's "255"
    at += size_t(headerLength) + 1;
    const size_t bytes = size_t(width) * size_t(height) * 3;
    auto buffer = PixelBuffer::allocate(size_t(width), size_t(height));
    if (!buffer || ppm.size() - at < bytes) return {};
    for (size_t y = 0; y < size_t(height); ++y) {
      uint8_t* row = buffer->baseAddress() + y * buffer->bytesPerRow();
      const char* rgb = ppm.data() + at + y * size_t(width) * 3;
      for (size_t x = 0; x < size_t(width); ++x) {
        row[x * 4 + 0] = uint8_t(rgb[x * 3 + 2]);
        row[x * 4 + 1] = uint8_t(rgb[x * 3 + 1]);
        row[x * 4 + 2] = uint8_t(rgb[x * 3 + 0]);
        row[x * 4 + 3] = 255;
      }
    }
    at += bytes;
    indices.push_back(SyntheticCamera::readFrameIndex(*buffer));
  }
  if (indices.size() != pngs.size() || at != ppm.size()) return {};
  return indices;
}

// The snapshots in a folder, oldest first (their names count up); none when there
// is no folder.
std::vector<std::filesystem::path> pngsIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> pngs;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) pngs.push_back(entry.path());
  std::sort(pngs.begin(), pngs.end());
  return pngs;
}

// A WAV file's sound as 16-bit mono samples at kWavRate, read by ffmpeg
// (none when there is no file or no sound in it).
constexpr int kWavRate = 48000;
std::vector<int16_t> monoSamples(const std::filesystem::path& wav) {
  const auto raw = runCommand("ffmpeg -v error -i " + shellQuote(wav.string()) + " -f s16le -ac 1 -ar " +
                              std::to_string(kWavRate) + " - 2>/dev/null");
  std::vector<int16_t> samples(raw.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * 2);
  return samples;
}

// The tone's frequency: the median over 0.1 s blocks that hold sound throughout
// (blocks with a gap of silence, as at the start, are skipped). 0 without such blocks.
double toneFrequency(const std::filesystem::path& wav) {
  constexpr size_t kBlock = kWavRate / 10;
  const std::vector<int16_t> samples = monoSamples(wav);
  std::vector<double> found;
  for (size_t start = 0; start + kBlock <= samples.size(); start += kBlock) {
    size_t quiet = 0, longestQuiet = 0, rising = 0;
    for (size_t i = start; i < start + kBlock; ++i) {
      quiet = std::abs(samples[i]) < 64 ? quiet + 1 : 0;
      longestQuiet = std::max(longestQuiet, quiet);
      if (i > start && samples[i - 1] < 0 && samples[i] >= 0) ++rising;
    }
    if (longestQuiet < 48) found.push_back(double(rising) * kWavRate / kBlock);
  }
  if (found.empty()) return 0;
  std::sort(found.begin(), found.end());
  return found[found.size() / 2];
}

TEST(ZorvaHostBroadcast, PlaysWhatIsBroadcast) {
  ZORVA_REQUIRE_COMMANDS("ffmpeg");
  const std::string zorva = hostProgram();
  TestServer server;
  ASSERT_TRUE(server.start());
  const std::string target = serverFlags(server);
  const auto dir = std::filesystem::temp_directory_path() / ("zorva-play-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The player makes the snapshot folder, parents included.
  const auto pngDir = dir / "png" / "snapshots";

  // Both programs run until the test ends them with Ctrl-C (--seconds only ends a
  // hung run), so a loaded machine that is slow to start them or to show a picture
  // makes the test longer, not wrong: the broadcast lasts until the play is over,
  // and the play until its snapshots, a second apart, show the picture moving on.
  HostRun broadcast(zorva + " broadcast" + target + " --camera test: --mic test: --seconds 300");
  const bool published =
      server
          .waitForMessage([](const zorva::testserver::RecordedMessage& m) { return m.name() == "publish"; }, kPatience)
          .has_value();
  ASSERT_TRUE(published) << broadcast.output();
  {
    // The broadcaster shows no preview, so it has not brought up GL: no EGL
    // driver is mapped into it.
    const std::string mapped = memoryMapOf(broadcast.pid());
    ASSERT_FALSE(mapped.empty());
    EXPECT_EQ(mapped.find("libEGL_mesa"), std::string::npos);
    EXPECT_EQ(mapped.find("_dri.so"), std::string::npos);
  }

  const auto wav = dir / "sound.wav";
  HostRun play(zorva + " play" + target + " --png-dir " + shellQuote(pngDir.string()) + " --png-every 1 --audio-out " +
               shellQuote("wav:" + wav.string()) +
               " --seconds 300 --no-window");  // off-screen also where a display exists
  // Three snapshots at least, the newest showing a later picture than the first
  // (a stalled machine may show one picture in several), read once for each new
  // snapshot. A snapshot still being written does not read (ffmpeg gives no
  // picture of a PNG cut short) and is read again with the next.
  size_t snapshotsSeen = 0;
  auto pictureMovedOn = [&] {
    const auto pngs = pngsIn(pngDir);
    if (pngs.size() < 3 || pngs.size() == snapshotsSeen) return false;
    snapshotsSeen = pngs.size();
    const auto shown = frameIndicesOfPngs({pngs.front(), pngs.back()});
    return shown.size() == 2 && shown[0] && shown[1] && *shown[1] > *shown[0];
  };
  zorva::testsupport::waitUntil([&] { return !play.running() || pictureMovedOn(); });

  // The ingest rate on the status line is the last second's: once the server
  // sends the player nothing, a line shows 0 kbit/s (an average since the start
  // would stay well above it).
  const auto logSize = play.output().size();
  uint64_t player = 0;
  for (const auto& c : server.connections()) {
    if (!c.playing.empty()) player = c.id;
  }
  ASSERT_NE(player, 0u);
  // Beside it, a play off-screen with no snapshots: nothing reads its view
  // back, so it shows its pictures without bringing up GL.
  HostRun plain(zorva + " play" + target + " --audio-out null: --seconds 300 --no-window");
  server.setStalled(player, true);
  const std::regex idleLine(R"(  in +0 kbit/s)");
  bool idleShown = false;
  zorva::testsupport::waitUntil([&] {
    idleShown = std::regex_search(play.output().substr(logSize), idleLine);
    return idleShown || !play.running();
  });
  server.setStalled(player, false);
  play.interrupt();
  const auto playResult = play.finish();
  const std::string& played = playResult.output;
  EXPECT_EQ(playResult.status, 0) << played;
  EXPECT_TRUE(idleShown) << played;
  const std::regex shownLine(R"(rendered +[1-9])");
  zorva::testsupport::waitUntil([&] { return !plain.running() || std::regex_search(plain.output(), shownLine); });
  {
    const std::string mapped = memoryMapOf(plain.pid());
    EXPECT_FALSE(mapped.empty());
    EXPECT_EQ(mapped.find("libEGL_mesa"), std::string::npos);
    EXPECT_EQ(mapped.find("_dri.so"), std::string::npos);
    plain.interrupt();
    const auto plainResult = plain.finish();
    EXPECT_EQ(plainResult.status, 0) << plainResult.output;  // it showed pictures
  }
  broadcast.interrupt();
  const auto broadcasted = broadcast.finish();
  EXPECT_EQ(broadcasted.status, 0) << broadcasted.output;
  EXPECT_NE(played.find("state: playing"), std::string::npos) << played;
  // The time from play to the first picture, printed once.
  const std::regex firstPicture(R"(zorva play: first picture [0-9]+ ms after play)");
  EXPECT_EQ(std::distance(std::sregex_iterator(played.begin(), played.end(), firstPicture), std::sregex_iterator()), 1)
      << played;

  // The snapshots show the broadcast pictures in order, and the picture moves on
  // (two snapshots a second apart may show one picture when the machine stalls the
  // player, never an older one).
  ASSERT_TRUE(std::filesystem::is_directory(pngDir)) << played;
  const auto pngs = pngsIn(pngDir);
  ASSERT_GE(pngs.size(), 3u) << played;
  // The summary counts the snapshots written.
  EXPECT_NE(played.find(", " + std::to_string(pngs.size()) + " snapshots"), std::string::npos) << played;
  const auto shown = frameIndicesOfPngs(pngs);
  ASSERT_EQ(shown.size(), pngs.size()) << "ffmpeg could not read every snapshot in " << pngDir;
  std::optional<uint64_t> first, previous;
  for (size_t i = 0; i < pngs.size(); ++i) {
    SCOPED_TRACE(pngs[i].string());
    ASSERT_TRUE(shown[i].has_value());
    if (previous) EXPECT_GE(*shown[i], *previous);
    if (!first) first = shown[i];
    previous = shown[i];
  }
  EXPECT_GT(*previous, *first) << played;
  // And the sound is the microphone's tone.
  EXPECT_NEAR(toneFrequency(wav), 440.0, 10.0);
  std::filesystem::remove_all(dir);
}

TEST(ZorvaHostBroadcast, UsageAndFailures) {
  const std::string zorva = hostProgram();
  TestServer server;
  server.setCredentials("user", "secret");
  ASSERT_TRUE(server.start());
  // A failed login ends the run by itself (--seconds only ends a hung one); one
  // that logs in runs until it is live.
  const std::string target = " broadcast" + serverFlags(server) + " --camera test: --mic test:";
  struct Case {
    std::string command;
    int status;
    std::string printed;
    bool untilLive = false;
  };
  const Case cases[] = {
      {zorva + " --help", 0, "broadcast"},
      {zorva + " broadcast --help", 0, "--password-file"},
      {zorva + " broadcast --stream cam", 2, "--host and --stream are required"},
      {zorva + " broadcast --host h --stream s --fps zero", 2, "--fps must be a whole number"},
      {zorva + " broadcast --host h --stream s --password secret", 2, "unknown flag: --password"},
      {"ZORVA_PASSWORD=wrong " + zorva + target + " --user user --seconds 60", 1,
       "error 5: The user name or password is invalid"},
      {"ZORVA_PASSWORD=secret " + zorva + target + " --user user", 0, "state: broadcasting", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = c.untilLive ? broadcastUntilLive(c.command) : runCommandWithStatus(c.command);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.printed), std::string::npos) << r.output;
  }
}

// Outputs and inputs that cannot be used are found at the start (exit 2, with a
// message naming them), before anything connects; a password file others may
// read is used with a warning.
TEST(ZorvaHostBroadcast, BadFilesAndOutputsEndAtStart) {
  const std::string zorva = hostProgram();
  TestServer server;
  server.setCredentials("user", "secret");
  ASSERT_TRUE(server.start());
  const auto dir = std::filesystem::temp_directory_path() / ("zorva-inputs-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "folder");
  const auto openPassword = dir / "open-password";
  std::ofstream(openPassword) << "secret\n";
  std::filesystem::permissions(openPassword, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::others_read);
  const auto unreadable = dir / "unreadable";
  std::ofstream(unreadable) << "secret\n";
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);

  // A play that got past its start would run for its seconds against a closed
  // port and exit 1.
  const std::string play = zorva + " play --host 127.0.0.1 --port " + std::to_string(zorva::testsupport::closedPort()) +
                           " --stream s --seconds 2 --no-window";
  // A broadcast that gets past its start runs until it is live.
  const std::string broadcast = zorva + " broadcast" + serverFlags(server) + " --camera test: --mic test:";
  const std::string folder = shellQuote((dir / "folder").string());
  struct Case {
    std::string command;
    int status;
    std::string printed;
    bool untilLive = false;
  };
  std::vector<Case> cases = {
      {play + " --audio-out foo", 2, "--audio-out: 'foo' is not a sound output"},
      {play + " --audio-out wav:/nonexistent/x.wav", 2, "cannot open the sound output wav:/nonexistent/x.wav"},
      {play + " --audio-out alsa:zorva-no-such-device", 2, "cannot open the sound output alsa:zorva-no-such-device"},
      {play + " --png-dir /dev/null/png", 2, "--png-dir: cannot make the folder /dev/null/png"},
      {play + " --trace /nonexistent/t.csv", 2, "--trace: cannot write the trace to /nonexistent/t.csv"},
      {broadcast + " --trace /nonexistent/t.csv", 2, "--trace: cannot write the trace to /nonexistent/t.csv"},
      {play + " --password-file " + folder, 2, "cannot read the password file " + (dir / "folder").string()},
      {broadcast + " --user user --password-file " + folder, 2,
       "cannot read the password file " + (dir / "folder").string() + ": it is a folder"},
      {broadcast + " --user user --password-file " + shellQuote(openPassword.string()), 0,
       "warning: the password file " + openPassword.string() + " is open to other users (mode 0644)", true},
  };
  // Permissions do not stop root from reading.
  if (geteuid() != 0) {
    cases.push_back({broadcast + " --user user --password-file " + shellQuote(unreadable.string()), 2,
                     "cannot read the password file " + unreadable.string()});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = c.untilLive ? broadcastUntilLive(c.command) : runCommandWithStatus(c.command);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.printed), std::string::npos) << r.output;
  }
  // Nothing was broadcast with a password that was not read.
  EXPECT_EQ(server.messagesNamed("publish").size(), 1u);
  std::filesystem::remove_all(dir);
}

// An IPv6 address in brackets, as in a URL, is the address itself.
TEST(ZorvaHostBroadcast, BracketedIPv6Host) {
  const std::string zorva = hostProgram();
  zorva::testserver::Options options;
  options.host = "::1";
  TestServer server(options);
  if (!server.start()) GTEST_SKIP() << "no IPv6 loopback";
  const std::string target = " --host [::1] --port " + std::to_string(server.port()) + " --stream cam";
  const auto broadcast = broadcastUntilLive(zorva + " broadcast" + target + " --camera test: --mic test:");
  EXPECT_EQ(broadcast.status, 0) << broadcast.output;
  EXPECT_NE(broadcast.output.find("state: broadcasting"), std::string::npos) << broadcast.output;
  EXPECT_EQ(server.messagesNamed("publish").size(), 1u);
  // The player asks for the stream (which has ended: whether it plays is not the point).
  HostRun play(zorva + " play" + target + " --seconds 300 --no-window --audio-out null:");
  const bool asked =
      server.waitUntil([&] { return !play.running() || !server.messagesNamed("play").empty(); }, kPatience);
  play.interrupt();
  const auto played = play.finish();
  EXPECT_TRUE(asked) << played.output;
  EXPECT_EQ(server.messagesNamed("play").size(), 1u) << played.output;
}

// `zorva play --hls` of a finished stream plays it to its end and exits by
// itself, successfully (no --seconds: only the stream's end can end it).
TEST(ZorvaHostPlay, HlsOfAFinishedStreamEndsWithTheStream) {
  ZORVA_REQUIRE_COMMANDS("ffmpeg timeout");
  const auto played = playFinishedHlsStream("zorva-host-hls");
  ASSERT_TRUE(played.has_value());
  const auto& r = *played;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("state: playing"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("state: idle"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
}

// Video messages the server has sent to the connections that play.
uint64_t videoSentToPlayers(const TestServer& server) {
  uint64_t sent = 0;
  for (const auto& conn : server.connections()) {
    if (!conn.playing.empty()) sent += server.sentTo(conn.id).video;
  }
  return sent;
}

// How a connect ends, as the host program prints it: the SDK's own text and the
// cause beside it; a stop during a connect that gets no answer is the user's.
TEST(ZorvaHostBroadcast, ConnectFailuresSayWhyAndAStopDuringTheConnectIsNoFailure) {
  const std::string zorva = hostProgram();
  TestServer server;
  ASSERT_TRUE(server.start());
  const uint16_t refused = zorva::testsupport::closedPort();
  zorva::testsupport::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string devices = " --camera test: --mic test: --width 320 --height 240";
  auto publisher = publishCam(server);
  ASSERT_NE(publisher, nullptr);
  struct Case {
    std::string flags;
    std::function<void()> arrange;
    int status;
    std::string printed;
  };
  const Case cases[] = {
      {" --host 127.0.0.1 --port " + std::to_string(refused) + " --stream cam --seconds 20", nullptr, 1,
       "error 15: An error occurred when trying to connect to host: 127.0.0.1 (connection refused)"},
      {" --host no-such-host.invalid --stream cam --seconds 20", nullptr, 1, "(name not found"},
      {serverFlags(server) + " --seconds 20", nullptr, 1,
       "error 15: An error occurred when trying to connect to host: 127.0.0.1 (cam is already publishing.)"},
      // --seconds ends a connect that waits for a TCP answer, or for the server's.
      {" --host 127.0.0.1 --port " + std::to_string(silent.port()) + " --stream cam --seconds 1", nullptr, 0,
       "state: idle"},
      {serverFlags(server) + " --stream other --seconds 1", [&] { server.setStalled(true); }, 0, "state: idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    if (c.arrange) c.arrange();
    std::string command = zorva + " broadcast";
    command += c.flags;
    command += devices;
    const auto r = runCommandWithStatus(command);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.printed), std::string::npos) << r.output;
    if (c.status == 0) EXPECT_EQ(r.output.find("\nerror "), std::string::npos) << r.output;
  }
  server.setStalled(false);
  publisher->closeConnection();
}

TEST(ZorvaHostPlay, LoginFailuresAndTheEndOfTheBroadcast) {
  const std::string zorva = hostProgram();
  TestServer server;
  server.setCredentials("alice", "pw");
  ASSERT_TRUE(server.start());
  zorva::testsupport::PacedFeeder feeder(server, "cam", zorva::testsupport::liveTestMedia(), true);
  feeder.start();
  const std::string play = zorva + " play" + serverFlags(server) + " --user alice --audio-out null: --no-window";
  struct Case {
    std::string command;
    int status;
    std::string printed;
  };
  // Played until the server has sent the player a few seconds of pictures, then Ctrl-C.
  HostRun playing("ZORVA_PASSWORD=pw " + play + " --seconds 300");
  const bool fed = server.waitUntil([&] { return videoSentToPlayers(server) >= 45; }, kPatience);
  playing.interrupt();
  const auto loggedIn = playing.finish();
  ASSERT_TRUE(fed) << loggedIn.output;
  EXPECT_EQ(loggedIn.status, 0) << loggedIn.output;
  EXPECT_NE(loggedIn.output.find("state: playing"), std::string::npos) << loggedIn.output;

  const Case cases[] = {
      // Each ends by itself when the login fails (--seconds only ends a hung one).
      {"ZORVA_PASSWORD=nope " + play + " --seconds 60", 1, "error: 6 Could not connect to host. Check credentials."},
      {play + " --seconds 60", 1, "error: 6 Could not connect to host. Check credentials."},
      {zorva + " play --host 127.0.0.1 --port " + std::to_string(zorva::testsupport::closedPort()) +
           " --stream cam --audio-out null: --no-window --seconds 60",
       1, "error: 6 Could not connect to host. Check credentials. (connection refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = runCommandWithStatus(c.command);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.printed), std::string::npos) << r.output;
  }

  // The publisher ends the stream while the play shows it: the play is over, not failed.
  TestServer live;
  ASSERT_TRUE(live.start());
  auto publisher = publishCam(live);
  ASSERT_NE(publisher, nullptr);
  // The feeder after the publish, which starts the stream afresh.
  zorva::testsupport::PacedFeeder liveFeeder(live, "cam", zorva::testsupport::liveTestMedia(), true);
  liveFeeder.start();
  auto played = std::async(std::launch::async, [&] {
    return runCommandWithStatus(zorva + " play" + serverFlags(live) + " --audio-out null: --no-window --seconds 300");
  });
  // Seconds of pictures sent to the player: it plays.
  const bool pictures = live.waitUntil([&] { return videoSentToPlayers(live) >= 45; }, kPatience);
  publisher->closeConnection();
  const auto r = played.get();
  ASSERT_TRUE(pictures) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("zorva play: the broadcast ended"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("\nerror:"), std::string::npos) << r.output;
}

// Seconds of a 440 Hz tone in a WAV file: its 0.1 s blocks that hold the tone
// throughout.
double toneSeconds(const std::filesystem::path& wav) {
  constexpr size_t kBlock = kWavRate / 10;
  const std::vector<int16_t> samples = monoSamples(wav);
  double seconds = 0;
  for (size_t start = 0; start + kBlock <= samples.size(); start += kBlock) {
    size_t rising = 0;
    int16_t loudest = 0;
    for (size_t i = start + 1; i < start + kBlock; ++i) {
      if (samples[i - 1] < 0 && samples[i] >= 0) ++rising;
      loudest = std::max<int16_t>(loudest, int16_t(std::abs(samples[i])));
    }
    if (loudest > 1000 && std::abs(double(rising) * kWavRate / kBlock - 440.0) < 10) seconds += 0.1;
  }
  return seconds;
}

// The figure after `label` in the last status line that has it ("rendered 180").
std::optional<double> lastFigure(const std::string& output, const std::string& label) {
  const size_t at = output.rfind(label + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(output.c_str() + at + label.size() + 1, nullptr);
}

// A server that sends a short clip at once when the play joins (a cached group
// of pictures that is the whole clip): its sound is heard and its pictures are
// shown at the clip's rate.
TEST(ZorvaHostPlay, AClipSentAtOnceIsHeardAndShownWhole) {
  ZORVA_REQUIRE_COMMANDS("ffmpeg");
  const std::string zorva = hostProgram();
  TestServer server;
  server.setJoinBurst(true);
  ASSERT_TRUE(server.start());
  zorva::testsupport::TestMediaShape shape;
  shape.width = 320;
  shape.height = 240;
  shape.framesPerSecond = 30;
  shape.keyFrameInterval = 1000;  // one group of pictures
  shape.seconds = 6.0;
  const auto media = zorva::testsupport::makeTestMedia(shape);
  ASSERT_EQ(media->video.size(), 180u);
  zorva::testsupport::pushAllAtOnce(server, "cam", *media);
  const auto dir = std::filesystem::temp_directory_path() / ("zorva-burst-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto wav = dir / "sound.wav";
  // The play runs until its status lines account for 95 % of the clip's
  // pictures (shown, or let go late: a real-time play on a loaded machine lets
  // some go), and one status line more for the sound of the last ones; however
  // long the program takes to come up. That the pictures are shown at the
  // clip's rate is judged on the manual display link (the stream player's tests).
  HostRun run(zorva + " play" + serverFlags(server) + " --audio-out " + shellQuote("wav:" + wav.string()) +
              " --seconds 300 --no-window");
  const auto accounted = [&run] {
    const std::string out = run.output();
    const auto shown = lastFigure(out, "rendered");
    const auto letGo = lastFigure(out, "dropped");
    return shown && letGo ? *shown + *letGo : 0.0;
  };
  const auto statusLines = [&run] {
    const std::string out = run.output();
    size_t lines = 0;
    for (size_t at = out.find("rendered "); at != std::string::npos; at = out.find("rendered ", at + 1)) ++lines;
    return lines;
  };
  zorva::testsupport::waitUntil([&] { return !run.running() || accounted() >= 171; });
  const size_t linesThen = statusLines();
  zorva::testsupport::waitUntil([&] { return !run.running() || statusLines() > linesThen; });
  run.interrupt();
  const auto r = run.finish();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_GE(toneSeconds(wav), 5.5) << r.output;
  const auto rendered = lastFigure(r.output, "rendered");
  const auto dropped = lastFigure(r.output, "dropped");
  ASSERT_TRUE(rendered.has_value() && dropped.has_value()) << r.output;
  EXPECT_GE(*rendered + *dropped, 171) << r.output;  // 95 % of the 180 pictures
  EXPECT_GT(*rendered, 0) << r.output;
  std::filesystem::remove_all(dir);
}

// A play that showed no picture is a failed play, whatever else it did: here a
// stream with sound only that plays until the user ends it.
TEST(ZorvaHostPlay, APlayThatShowedNoPictureExitsNonZero) {
  const std::string zorva = hostProgram();
  TestServer server;
  ASSERT_TRUE(server.start());
  auto media = std::make_shared<zorva::testsupport::TestMedia>(*zorva::testsupport::liveTestMedia());
  media->video.clear();
  zorva::testsupport::PacedFeeder feeder(server, "cam", media, true);
  feeder.start();
  HostRun run(zorva + " play" + serverFlags(server) + " --audio-out null: --seconds 300 --no-window");
  run.waitForOutput("state: playing");
  run.interrupt();
  const auto r = run.finish();
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("state: playing"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("no picture"), std::string::npos) << r.output;
}

}  // namespace
