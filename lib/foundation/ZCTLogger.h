#pragma once

// The process's log router: sends each line to the console, to the log file
// object, or to both, as the log output says. Holds the process-wide settings.

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <zorva/platform/Export.h>
#include <zorva/platform/ThreadAnnotations.h>

namespace zorva {

class ZORVLogFile;

class ZORVA_EXPORT ZCTLogger {
 public:
  // Receives one console line exactly as logged (the default sink writes it to
  // standard error, adding a newline when the text does not end with one).
  using ConsoleSink = void (*)(const char* text);

  // The one instance, created on first use and never destroyed. Creating it
  // installs the transport library's print hook.
  static ZCTLogger& sharedInstance();

  // The level argument is ignored. Output 0 or 2: console; output 1 or 2: the
  // log file object (nothing when there is none); other outputs: nowhere.
  void log(uint64_t level, const std::string& message);

  // Values below 3 become the level; others are refused with a console line.
  void setLoggingLevel(uint64_t level);

  // 1 or 2 create the log file object when there is none; 0 flushes and drops
  // it; other values leave it. The output becomes the value in every case.
  void setLogfileOutput(uint64_t output);

  // The current log file object, or null.
  std::shared_ptr<ZORVLogFile> logFile();

  // Process-wide settings (atomic; readable from any thread).
  static uint64_t logLevel();
  static uint64_t logOutput();
  static uint32_t threshold();
  static uint32_t maxSize();
  static void storeThreshold(uint32_t value);
  static void storeMaxSize(uint32_t value);

  // Writes one line to the console, whatever the level and output.
  static void console(const std::string& text);
  static void consolef(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // printf-style formatting; nullopt when the format is null or invalid.
  static std::optional<std::string> vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

  // Replaces the console sink (null restores the default). For tests.
  static void setConsoleSink(ConsoleSink sink);

  ZCTLogger(const ZCTLogger&) = delete;
  ZCTLogger& operator=(const ZCTLogger&) = delete;

 private:
  ZCTLogger();
  ~ZCTLogger() = default;

  // The output and the file object change together, so that a line sees both
  // from the same moment and is written exactly once.
  platform::Mutex mutex_;
  uint64_t output_ ZORVA_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<ZORVLogFile> buffer_ ZORVA_GUARDED_BY(mutex_);
};

}  // namespace zorva
