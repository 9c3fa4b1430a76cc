// Threads logging while another thread switches the output between console,
// file and both, and changes the file limits: every line lands exactly once.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zorv/zorv_log.h>

#include "foundation/ZCTLogger.h"
#include "foundation/ZORVAppLifecycle.h"
#include "foundation/ZORVLogFile.h"
#include "lib/foundation/console_capture.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {
namespace {

namespace fs = std::filesystem;

using loggingtest::captureConsole;
using loggingtest::takeConsole;

// Prefix of the workers' error lines. Verbose lines put the source file name after "ZorvaCastrel:
// " and so never match.
constexpr char kPrefix[] = "ZorvaCastrel: T";

TEST(LoggingThreads, EveryLineLandsExactlyOnceWhileTheOutputChanges) {
  char pattern[] = "/tmp/zorva-logging-threads-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string documents = pattern;
  takeConsole();  // drop what came before
  ZORVLogger::setDocumentsDirectory(documents);
  ZCTLogger::setConsoleSink(&captureConsole);
  ZORVLogger::setLogLevel(ZORVLogLevelError);
  ZORVLogger::setLogOutput(ZORVLogOutputFile);

  constexpr int kThreads = 4;
  constexpr int kLines = 1500;
  // Counts the workers still logging; the switcher keeps changing settings until it reaches zero.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t, &running] {
      for (int n = 0; n < kLines; ++n) {
        // Error lines pass at both levels the switcher sets, and every output it sets reaches the
        // console or a file. Each of these lines must therefore land somewhere.
        ZORV_LOG_ERROR("T%d-%d", t, n);
        ZORV_LOG_VERBOSE("verbose %d-%d", t, n);  // passes only while the level is 2
        if (n % 16 == 0) zorvPrintf("transport %d-%d\n", t, n);
      }
      running.fetch_sub(1);
    });
  }

  std::thread switcher([&running] {
    const uint64_t outputs[] = {ZORVLogOutputFile, ZORVLogOutputConsoleAndFile, ZORVLogOutputConsole,
                                ZORVLogOutputFile, ZORVLogOutputConsole,        ZORVLogOutputConsoleAndFile};
    const int64_t thresholds[] = {1, 64, 300, 4096};
    const int64_t sizes[] = {200, 1000, 20000, 10240000};
    for (unsigned i = 0; running.load() > 0; ++i) {
      ZORVLogger::setLogOutput(outputs[i % std::size(outputs)]);
      ZORVLogger::setFileThreshold(thresholds[i % std::size(thresholds)]);
      // The size index advances once every three rounds, so sizes and thresholds meet in changing
      // pairs.
      ZORVLogger::setMaximumLogfileSize(sizes[(i / 3) % std::size(sizes)]);
      ZORVLogger::setLogLevel(i % 2 == 0 ? ZORVLogLevelError : ZORVLogLevelVerbose);
      if (i % 5 == 0) ZORVLogger::flushLog();
      // The resign notification writes the buffer from outside the logging threads, concurrently
      // with their own writes.
      if (i % 7 == 0) ZORVAppLifecycle::postWillResignActive();
      std::this_thread::yield();
    }
  });
  for (auto& thread : loggers) thread.join();
  switcher.join();

  // Anything still buffered reaches the file here, before the files are read.
  ZORVLogger::setLogOutput(ZORVLogOutputConsole);  // writes out and drops the file object
  ZCTLogger::setConsoleSink(nullptr);
  ZORVLogger::setLogLevel(ZORVLogLevelError);
  ZORVLogger::setFileThreshold(2048000);
  ZORVLogger::setMaximumLogfileSize(10240000);
  ZORVLogger::setDocumentsDirectory("");

  std::map<std::string, int> onConsole;
  std::map<std::string, int> inFiles;
  for (const std::string& line : takeConsole()) {
    // sizeof counts the terminator, so subtracting one gives the prefix length 14 and leaves ids
    // like T0-5.
    if (line.rfind(kPrefix, 0) == 0) ++onConsole[line.substr(sizeof "ZorvaCastrel: " - 1)];
  }
  for (const auto& entry : fs::directory_iterator(documents + "/CastrelLogs")) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      // Every file line must hold the separator between timestamp and message.
      const size_t at = line.find(" : ");
      ASSERT_NE(at, std::string::npos) << line;
      const std::string message = line.substr(at + 3);
      if (message.rfind(kPrefix, 0) == 0) ++inFiles[message.substr(sizeof "ZorvaCastrel: " - 1)];
    }
  }
  fs::remove_all(documents);

  int inBoth = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kLines; ++n) {
      const std::string id = "T" + std::to_string(t) + "-" + std::to_string(n);
      const int console = onConsole.count(id) ? onConsole[id] : 0;
      const int file = inFiles.count(id) ? inFiles[id] : 0;
      ASSERT_LE(console, 1) << id;
      ASSERT_LE(file, 1) << id;
      ASSERT_GE(console + file, 1) << id << " was lost";
      // Lines sent while the output was console and file are counted in both maps.
      inBoth += console + file == 2;
    }
  }
  // Distinct ids on the console plus distinct ids in files, less those in both, must equal the
  // number sent, so no unexpected id matched the prefix.
  EXPECT_EQ(onConsole.size() + inFiles.size() - static_cast<size_t>(inBoth), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace zorva
