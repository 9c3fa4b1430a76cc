// The logger: level and output gates, line formats, the buffered log file and
// its rollover, the settings' bounds and the transport library's prints.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zorv/zorv_log.h>
#include <zorva/platform/Clock.h>

#include "foundation/ZCTLogger.h"
#include "foundation/ZORVAppLifecycle.h"
#include "foundation/ZORVLogFile.h"
#include "lib/foundation/console_capture.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {
namespace {

namespace fs = std::filesystem;

using loggingtest::captureConsole;

// 2023-11-14 22:13:20 UTC.
constexpr int64_t kStartMillis = 1'700'000'000'000;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TZ is saved and set to UTC so timestamps and file names read the same on any machine;
    // TearDown restores it.
    const char* tz = std::getenv("TZ");
    savedTz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
    // mkdtemp replaces the XXXXXX in place, giving each test its own documents directory.
    char pattern[] = "/tmp/zorva-logging-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    documents_ = pattern;
    // The logger's settings are process-wide, so every test starts from the same sink, output,
    // level, threshold and size.
    ZORVLogger::setDocumentsDirectory(documents_);
    ZCTLogger::setConsoleSink(&captureConsole);
    ZORVLogger::setLogOutput(ZORVLogOutputConsole);
    ZORVLogger::setLogLevel(ZORVLogLevelError);
    ZORVLogger::setFileThreshold(2048000);
    ZORVLogger::setMaximumLogfileSize(10240000);
    console();  // drop what the setup printed
  }

  void TearDown() override {
    // Switching to console first writes any pending file text and drops the file object before the
    // directory is deleted below. The other resets leave the defaults for the next test.
    ZORVLogger::setLogOutput(ZORVLogOutputConsole);
    ZORVLogger::setLogLevel(ZORVLogLevelError);
    ZORVLogger::setFileThreshold(2048000);
    ZORVLogger::setMaximumLogfileSize(10240000);
    ZCTLogger::setConsoleSink(nullptr);
    // An empty documents directory hands the choice back to the environment, as
    // DefaultDocumentsDirectory shows.
    ZORVLogger::setDocumentsDirectory("");
    std::error_code ec;
    fs::remove_all(documents_, ec);
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // The console lines since the last call.
  static std::vector<std::string> console() { return loggingtest::takeConsole(); }

  // Console lines that are not the log file's own "LOGGING" lines.
  static std::vector<std::string> messages() {
    std::vector<std::string> lines = console();
    // rfind at position 0 tests the prefix.
    lines.erase(
        std::remove_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("LOGGING", 0) == 0; }),
        lines.end());
    return lines;
  }

  std::string logDir() const { return documents_ + "/CastrelLogs"; }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // File name -> content of every log file.
  std::vector<std::pair<std::string, std::string>> logFiles() const {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    // The error_code overloads make a missing log directory yield no files instead of throwing.
    for (fs::directory_iterator it(logDir(), ec), end; !ec && it != end; it.increment(ec)) {
      files.emplace_back(it->path().filename().string(), readFile(it->path().string()));
    }
    // Sorted by name so comparisons do not depend on directory order. Names carry the creation
    // minute in a fixed layout, so this is also creation order.
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string documents_;
  std::optional<std::string> savedTz_;
  // The manual clock starts at kStartMillis. Advancing it moves the timestamps and file names the
  // logger writes, as the tests below show.
  platform::ManualClock clock_{1'000'000'000, kStartMillis};
};

TEST_F(LoggingTest, LevelGatesEachKindOfLine) {
  struct Case {
    uint64_t level;
    bool verbose, error, transport;
  };
  // Level 0 passes neither kind of line. Level 1 passes error lines only. Level 2 also passes
  // verbose lines and transport prints.
  for (const Case& c : {Case{0, false, false, false}, Case{1, false, true, false}, Case{2, true, true, true}}) {
    SCOPED_TRACE(c.level);
    ZORVLogger::setLogLevel(c.level);
    console();
    ZORV_LOG_VERBOSE("verbose %d", 7);
    ZORV_LOG_ERROR("error %s", "text");
    zorvPrintf("transport %d\n", 3);
    ZORVLogger::log("facade");

    std::vector<std::string> expected;
    // Verbose lines name the source file and error lines do not. Transport text keeps its own
    // newline and gets a transport prefix instead of the SDK one.
    if (c.verbose) expected.push_back("ZorvaCastrel: logging_test.cpp verbose 7");
    if (c.error) expected.push_back("ZorvaCastrel: error text");
    if (c.transport) expected.push_back("[QMXTransport] transport 3\n");
    expected.push_back("facade");  // the facade's log has no gate
    EXPECT_EQ(console(), expected);
  }
}

TEST_F(LoggingTest, InvalidLevelIsRefusedAndKept) {
  ZORVLogger::setLogLevel(ZORVLogLevelVerbose);
  // 3 is above the highest level, 2. The refusal is printed and the earlier level stays in force.
  ZORVLogger::setLogLevel(3);
  EXPECT_EQ(console(), std::vector<std::string>{"ZORVLogger setLoggingLevel invalid 3"});
  EXPECT_EQ(ZCTLogger::logLevel(), 2u);
  ZORV_LOG_VERBOSE("still verbose");
  EXPECT_EQ(console(), std::vector<std::string>{"ZorvaCastrel: logging_test.cpp still verbose"});
}

TEST_F(LoggingTest, EmptyMessagePrintsNothing) {
  ZORVLogger::setLogLevel(ZORVLogLevelVerbose);
  ZORVLogger::setLogOutput(ZORVLogOutputConsoleAndFile);
  console();
  // An empty formatted message is dropped before it reaches either sink.
  ZORV_LOG_VERBOSE("%s", "");
  ZORV_LOG_ERROR("%s", "");
  ZORVLogger::flushLog();
  EXPECT_EQ(messages(), std::vector<std::string>{});
  // File output still creates the file, but nothing is written to it.
  ASSERT_EQ(logFiles().size(), 1u);
  EXPECT_EQ(logFiles()[0].second, "");
}

TEST_F(LoggingTest, OutputRoutesLines) {
  struct Case {
    uint64_t output;
    bool console, file;
  };
  // Output 0 is console only, 1 is file only, 2 is both.
  for (const Case& c : {Case{0, true, false}, Case{1, false, true}, Case{2, true, true}}) {
    SCOPED_TRACE(c.output);
    ZORVLogger::setLogOutput(c.output);
    console();
    ZORV_LOG_ERROR("routed %llu", static_cast<unsigned long long>(c.output));
    ZORVLogger::setLogOutput(ZORVLogOutputConsole);  // writes the file out
    const std::string line = "ZorvaCastrel: routed " + std::to_string(c.output);
    const std::vector<std::string> shown = messages();
    // messages() drops the logger's own LOGGING lines, so exactly one matching line means the
    // routed line reached the console.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), line), c.console ? 1 : 0);
    std::string files;
    for (const auto& [name, content] : logFiles()) files += content;
    EXPECT_EQ(files.find(line) != std::string::npos, c.file);
    // Deleting the files keeps one round's file text out of the next round's check.
    ZORVLogger::deleteLogFiles();
  }
}

TEST_F(LoggingTest, UnknownOutputSendsLinesNowhereAndKeepsTheFileObject) {
  ZORVLogger::setLogOutput(ZORVLogOutputFile);
  auto fileObject = ZCTLogger::sharedInstance().logFile();
  ASSERT_NE(fileObject, nullptr);
  ZORVLogger::log("before");
  // 3 is no known output, so lines reach neither sink. The file object and its buffered "before"
  // line still survive.
  ZORVLogger::setLogOutput(3);
  console();
  ZORVLogger::log("nowhere");
  EXPECT_EQ(messages(), std::vector<std::string>{});
  EXPECT_EQ(ZCTLogger::sharedInstance().logFile(), fileObject);
  ZORVLogger::flushLog();
  ASSERT_EQ(logFiles().size(), 1u);
  EXPECT_EQ(logFiles()[0].second, "2023-11-14 22:13:20 : before\n");
}

TEST_F(LoggingTest, FileNameAndLineFormat) {
  ZORVLogger::setLogLevel(ZORVLogLevelVerbose);
  ZORVLogger::setLogOutput(ZORVLogOutputFile);
  // File names use the minute of creation with an underscore and colons, so 22:13:20 gives
  // 2023-11-14_22:13.log.
  const std::string expectedPath = logDir() + "/2023-11-14_22:13.log";
  const std::vector<std::string> created = console();
  // Choosing file output makes the directory, creates the file and registers lifecycle listeners,
  // in that order.
  EXPECT_EQ(created, (std::vector<std::string>{"LOGGING CREATE DIR " + logDir(), "LOGGING CREATE " + expectedPath,
                                               "LOGGING LISTENERS"}));
  EXPECT_EQ(ZCTLogger::sharedInstance().logFile()->file(), expectedPath);

  // The UTF-8 bytes pass through unchanged.
  ZORV_LOG_VERBOSE("caf\xc3\xa9 %d", 1);
  // 65 seconds later the line is stamped 22:14:25 yet goes to the same file, because the name was
  // fixed when the file object was created.
  clock_.advanceMillis(65'000);
  ZORV_LOG_ERROR("second");
  ZORVLogger::flushLog();
  EXPECT_EQ(readFile(expectedPath),
            "2023-11-14 22:13:20 : ZorvaCastrel: logging_test.cpp caf\xc3\xa9 1\n"
            "2023-11-14 22:14:25 : ZorvaCastrel: second\n");

  struct stat st {};
  ASSERT_EQ(stat(logDir().c_str(), &st), 0);
  // The directory must be exactly 0700; for the file only the group and other bits are checked.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(expectedPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // nobody but the owner reads the log
}

TEST_F(LoggingTest, BufferIsWrittenOnTheLineAfterItReachesTheThreshold) {
  const std::string line = "2023-11-14 22:13:20 : m\n";
  // One line is 24 bytes: 19 of timestamp, the 3-byte " : ", the one-letter message and a newline.
  // The threshold is set to exactly that.
  ZORVLogger::setFileThreshold(static_cast<int64_t>(line.size()));
  ZORVLogger::setLogOutput(ZORVLogOutputFile);
  const std::string path = ZCTLogger::sharedInstance().logFile()->file();

  ZORVLogger::log("m");  // the buffer now holds exactly the threshold
  // A buffer holding exactly the threshold is not written yet.
  EXPECT_FALSE(fs::exists(path));
  console();
  ZORVLogger::log("m");
  // The next line writes the buffer and itself together, 48 bytes.
  EXPECT_EQ(readFile(path), line + line);
  const std::vector<std::string> shown = console();
  ASSERT_FALSE(shown.empty());
  // The report compares on-disk plus pending bytes, here 0 + 48, against the maximum file size.
  EXPECT_EQ(shown[0], "LOGGING FLUSH size:" + std::to_string(2 * line.size()) + " < maxSize:10240000");
}

TEST_F(LoggingTest, RolloverBySize) {
  const std::string line = "2023-11-14 22:13:20 : m\n";  // every line has this length
  const size_t length = line.size();
  for (bool sameMinute : {false, true}) {
    SCOPED_TRACE(sameMinute);
    // A fresh hour each round keeps this round's file names apart from the last round's.
    clock_.advanceMillis(3'600'000);  // a fresh hour for each round
    ZORVLogger::deleteLogFiles();
    ZORVLogger::setFileThreshold(1);
    // Threshold 1 writes the buffer on every line that finds it non-empty. The maximum is 24 * 5 /
    // 2 = 60 bytes, room for two lines but not four.
    ZORVLogger::setMaximumLogfileSize(static_cast<int64_t>(length * 5 / 2));
    ZORVLogger::setLogOutput(ZORVLogOutputFile);
    const std::string first = ZCTLogger::sharedInstance().logFile()->file();
    console();

    // A one-second step stays within the minute; a sixty-second step crosses into the next one.
    const int64_t step = sameMinute ? 1'000 : 60'000;
    ZORVLogger::log("m");  // buffered
    ZORVLogger::log("m");  // 0 on disk + 2 pending fit: written to the first file
    ZORVLogger::log("m");  // buffered (the buffer was empty before it)
    clock_.advanceMillis(step);
    ZORVLogger::log("m");  // 2 on disk + 2 pending exceed: a new file
    const std::string second = ZCTLogger::sharedInstance().logFile()->file();
    ZORVLogger::setLogOutput(ZORVLogOutputConsole);

    const std::vector<std::string> shown = console();
    // The report counts 4 * 24 = 96 bytes, two lines on disk and two pending, against the 60-byte
    // maximum.
    EXPECT_NE(std::find(shown.begin(), shown.end(),
                        "LOGGING FLUSH NEW FILE size:" + std::to_string(4 * length) +
                            " > maxSize:" + std::to_string(length * 5 / 2)),
              shown.end());
    const auto files = logFiles();
    if (sameMinute) {
      // Begun within the same minute, the new file has the same name and
      // continues the old one.
      EXPECT_EQ(second, first);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].second.size(), 4 * length);
    } else {
      EXPECT_NE(second, first);
      ASSERT_EQ(files.size(), 2u);
      // Each file holds just the two lines written to it.
      EXPECT_EQ(readFile(first).size(), 2 * length);
      EXPECT_EQ(readFile(second).size(), 2 * length);
    }
  }
}

TEST_F(LoggingTest, SwitchingToConsoleWritesPendingTextAndANewFileObjectNamesANewFile) {
  ZORVLogger::setLogOutput(ZORVLogOutputFile);
  const auto firstObject = ZCTLogger::sharedInstance().logFile();
  const std::string first = firstObject->file();
  ZORVLogger::log("pending");
  ZORVLogger::setLogOutput(ZORVLogOutputConsole);
  // Console output drops the file object after writing its pending text.
  EXPECT_EQ(ZCTLogger::sharedInstance().logFile(), nullptr);
  EXPECT_EQ(readFile(first), "2023-11-14 22:13:20 : pending\n");

  // Within the same minute: a new object, the same name.
  ZORVLogger::setLogOutput(ZORVLogOutputFile);
  // Returning to file output builds a fresh object even though the name is unchanged.
  EXPECT_NE(ZCTLogger::sharedInstance().logFile(), firstObject);
  EXPECT_EQ(ZCTLogger::sharedInstance().logFile()->file(), first);
  ZORVLogger::setLogOutput(ZORVLogOutputConsole);

  clock_.advanceMillis(60'000);
  ZORVLogger::setLogOutput(ZORVLogOutputConsoleAndFile);
  // A minute later the new object gets the new minute's name.
  EXPECT_EQ(ZCTLogger::sharedInstance().logFile()->file(), logDir() + "/2023-11-14_22:14.log");
  // Switching between file outputs keeps the object.
  const auto object = ZCTLogger::sharedInstance().logFile();
  ZORVLogger::setLogOutput(ZORVLogOutputFile);
  // Only a switch to console alone drops the object.
  EXPECT_EQ(ZCTLogger::sharedInstance().logFile(), object);
}

TEST_F(LoggingTest, SettingBounds) {
  struct Case {
    int64_t value;
    const char* refusal;  // null when accepted
  };
  // Accepted values run from 1 to 10240000 inclusive; 0 is refused along with negatives.
  const Case cases[] = {
      {-5, "ZorvaCastrel: invalid less than zero size:-5"},
      {0, "ZorvaCastrel: invalid less than zero size:0"},
      {1, nullptr},
      {10240000, nullptr},
      {10240001, "ZorvaCastrel: invalid more than 10meg size:10240001"},
  };
  using Setter = void (*)(int64_t);
  using Getter = int64_t (*)();
  const std::pair<Setter, Getter> settings[] = {
      {&ZORVLogger::setFileThreshold, &ZORVLogger::getFileThreshold},
      {&ZORVLogger::setMaximumLogfileSize, &ZORVLogger::getMaximumLogfileSize},
  };
  for (const auto& [set, get] : settings) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      set(777);
      console();
      set(c.value);
      if (c.refusal != nullptr) {
        EXPECT_EQ(get(), 777);
        EXPECT_EQ(console(), std::vector<std::string>{c.refusal});
      } else {
        EXPECT_EQ(get(), c.value);
        EXPECT_EQ(console(), std::vector<std::string>{});
      }
    }
  }
  // The refusal is an error line: silent at level 0.
  ZORVLogger::setLogLevel(ZORVLogLevelOff);
  ZORVLogger::setFileThreshold(0);
  EXPECT_EQ(console(), std::vector<std::string>{});
}

TEST_F(LoggingTest, TransportPrintsNeverGoToTheFile) {
  ZORVLogger::setLogLevel(ZORVLogLevelVerbose);
  ZORVLogger::setLogOutput(ZORVLogOutputFile);
  console();
  // No newline is added, and the console line shows the text exactly as formatted.
  zorvPrintf("%s %d", "hello", 42);  // the transport's text goes out as it is
  ZORVLogger::flushLog();
  EXPECT_EQ(messages(), std::vector<std::string>{"[QMXTransport] hello 42"});
  ASSERT_EQ(logFiles().size(), 1u);
  // Even with file output the file stays empty.
  EXPECT_EQ(logFiles()[0].second, "");
}

TEST_F(LoggingTest, LifecycleNotifications) {
  struct Case {
    void (*post)();
    const char* line;
    bool flushes;
  };
  // Terminate, resign active and memory warning write the buffer. The other three events only
  // print their line.
  const Case cases[] = {
      {&ZORVAppLifecycle::postWillTerminate, "LOGGING LISTENERS TERMINATE", true},
      {&ZORVAppLifecycle::postWillResignActive, "LOGGING LISTENERS RESIGN", true},
      {&ZORVAppLifecycle::postDidReceiveMemoryWarning, "LOGGING LISTENERS LOW MEMORY", true},
      {&ZORVAppLifecycle::postDidBecomeActive, "LOGGING LISTENERS ACTIVE", false},
      {&ZORVAppLifecycle::postWillEnterForeground, "LOGGING LISTENERS FOREGROUND", false},
      {&ZORVAppLifecycle::postDidEnterBackground, "LOGGING LISTENERS BACKGROUND", false},
  };
  ZORVLogger::setLogOutput(ZORVLogOutputFile);
  const std::string path = ZCTLogger::sharedInstance().logFile()->file();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Flushing first makes "before" the whole file, so any growth after the event comes from the
    // "x" line.
    ZORVLogger::flushLog();
    const size_t before = readFile(path).size();
    // Under the default threshold of 2048000 bytes, "x" stays buffered until something writes it.
    ZORVLogger::log("x");
    console();
    c.post();
    const std::vector<std::string> shown = console();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0], c.line);
    EXPECT_EQ(readFile(path).size() > before, c.flushes);
  }

  // A dropped file object no longer listens.
  ZORVLogger::setLogOutput(ZORVLogOutputConsole);
  console();
  ZORVAppLifecycle::postWillTerminate();
  // Nothing prints, because the dropped object's listeners are gone.
  EXPECT_EQ(console(), std::vector<std::string>{});
}

TEST_F(LoggingTest, ListAndDeleteFiles) {
  ZORVLogger::setLogOutput(ZORVLogOutputFile);
  ZORVLogger::flushLog();
  clock_.advanceMillis(60'000);
  // create() on the existing object starts a second file, named for the new minute.
  ZCTLogger::sharedInstance().logFile()->create();
  ZORVLogger::flushLog();
  // A nested directory shows that listing gives entries by name and that deletion also removes
  // things that are not plain files.
  fs::create_directory(logDir() + "/nested");
  std::ofstream(logDir() + "/nested/inner") << "x";
  console();

  ZORVLogFile::listFiles();
  EXPECT_EQ(console(),
            (std::vector<std::string>{"LOGGING FILES:", "2023-11-14_22:13.log", "2023-11-14_22:14.log", "nested"}));
  ZORVLogger::deleteLogFiles();
  EXPECT_TRUE(fs::is_directory(logDir()));
  // Deletion empties the directory but keeps it.
  EXPECT_TRUE(fs::is_empty(logDir()));
  ZORVLogFile::listFiles();
  // An empty directory lists nothing, not even the header.
  EXPECT_EQ(console(), std::vector<std::string>{});

  fs::remove(logDir());
  ZORVLogger::deleteLogFiles();  // a missing directory is fine
  ZORVLogFile::listFiles();
  EXPECT_EQ(console(), std::vector<std::string>{});
}

TEST_F(LoggingTest, BogusFileInPlaceOfTheDirectoryIsReplaced) {
  // Puts a plain file where the log directory belongs.
  std::ofstream(logDir()) << "not a directory";
  ZORVLogger::setLogOutput(ZORVLogOutputFile);
  const std::vector<std::string> shown = console();
  ASSERT_GE(shown.size(), 2u);
  // The logger removes that file before creating the directory in its place.
  EXPECT_EQ(shown[0], "LOGGING CREATE REMOVING BOGUS FILE");
  EXPECT_EQ(shown[1], "LOGGING CREATE DIR " + logDir());
  ZORVLogger::log("ok");
  ZORVLogger::flushLog();
  EXPECT_EQ(readFile(ZCTLogger::sharedInstance().logFile()->file()), "2023-11-14 22:13:20 : ok\n");
}

TEST_F(LoggingTest, FlushWritesLogLinesAroundTheWrite) {
  ZORVLogger::setLogOutput(ZORVLogOutputFile);
  const std::string path = ZCTLogger::sharedInstance().logFile()->file();
  ZORVLogger::log("abc");
  console();
  ZORVLogger::flushLog();
  // 26 bytes: the 19-character timestamp, the 3-byte separator, "abc" and a newline.
  const std::string bytes = std::to_string(std::string("2023-11-14 22:13:20 : abc\n").size());
  // The "+" line comes before the write and names the target path; the "-" line comes after it.
  EXPECT_EQ(console(), (std::vector<std::string>{"LOGGING FLUSH len:" + bytes + " file:" + path + " +",
                                                 "LOGGING FLUSH len:" + bytes + " -"}));
}

TEST_F(LoggingTest, DefaultDocumentsDirectory) {
  // Clearing the set directory lets the environment decide.
  ZORVLogger::setDocumentsDirectory("");
  const char* xdg = std::getenv("XDG_DOCUMENTS_DIR");
  const std::string savedXdg = xdg != nullptr ? xdg : "";
  const char* home = std::getenv("HOME");
  const std::string savedHome = home != nullptr ? home : "";

  setenv("XDG_DOCUMENTS_DIR", "/srv/docs", 1);
  // XDG_DOCUMENTS_DIR wins when set, then HOME with Documents appended, then the current
  // directory.
  EXPECT_EQ(ZORVLogFile::logDirectory(), "/srv/docs/CastrelLogs");
  unsetenv("XDG_DOCUMENTS_DIR");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(ZORVLogFile::logDirectory(), "/home/someone/Documents/CastrelLogs");
  unsetenv("HOME");
  EXPECT_EQ(ZORVLogFile::logDirectory(), fs::current_path().string() + "/CastrelLogs");

  ZORVLogger::setDocumentsDirectory("/data/app");
  // A set documents directory takes precedence over all of these.
  EXPECT_EQ(ZORVLogFile::logDirectory(), "/data/app/CastrelLogs");

  if (!savedXdg.empty()) setenv("XDG_DOCUMENTS_DIR", savedXdg.c_str(), 1);
  if (!savedHome.empty()) setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace zorva
