#include "foundation/ZCTLogger.h"

#include <locale.h>

#include <atomic>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <zorv/zorv_log.h>

#include "foundation/ZORVLogFile.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {

std::atomic<uint64_t> gLogLevel{ZORVLogLevelError};
std::atomic<uint64_t> gLogOutput{ZORVLogOutputConsole};
std::atomic<uint32_t> gThreshold{2048000};
std::atomic<uint32_t> gMaxSize{10240000};
std::atomic<ZCTLogger::ConsoleSink> gConsoleSink{nullptr};

// One fwrite per line: stdio locks the stream for the call, so lines from
// different threads never interleave.
void writeToStandardError(const char* text) {
  const size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == '\n') {
    std::fwrite(text, 1, length, stderr);
    return;
  }
  std::string line(text, length);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The transport library's prints: only at the verbose level, never to the file.
void transportPrintHook(const char* text) {
  if (text == nullptr || gLogLevel.load(std::memory_order_relaxed) < ZORVLogLevelVerbose) return;
  ZCTLogger::console(std::string("[QMXTransport] ") + text);
}

// A process that ends without posting the will-terminate notification still
// gets its pending log text written out.
void flushAtExit() {
  if (auto file = ZCTLogger::sharedInstance().logFile()) file->flush();
}

}  // namespace

ZCTLogger::ZCTLogger() {
  zorvSetPrintHook(&transportPrintHook);
  std::atexit(&flushAtExit);
}

ZCTLogger& ZCTLogger::sharedInstance() {
  // Never destroyed: lines may be logged from any thread until the very end.
  static ZCTLogger* const instance = new ZCTLogger();
  return *instance;
}

void ZCTLogger::log(uint64_t /*level*/, const std::string& message) {
  uint64_t output;
  std::shared_ptr<ZORVLogFile> file;
  {
    platform::MutexLock lock(mutex_);
    output = output_;
    if (output == ZORVLogOutputFile || output == ZORVLogOutputConsoleAndFile) file = buffer_;
  }
  if (output == ZORVLogOutputConsole || output == ZORVLogOutputConsoleAndFile) console(message);
  if (file) file->log(message);
}

void ZCTLogger::setLoggingLevel(uint64_t level) {
  if (level < 3) {
    gLogLevel.store(level, std::memory_order_relaxed);
    return;
  }
  consolef("ZORVLogger setLoggingLevel invalid %llu", static_cast<unsigned long long>(level));
}

void ZCTLogger::setLogfileOutput(uint64_t output) {
  std::shared_ptr<ZORVLogFile> dropped;
  {
    platform::MutexLock lock(mutex_);
    if (output == ZORVLogOutputFile || output == ZORVLogOutputConsoleAndFile) {
      if (!buffer_) buffer_ = ZORVLogFile::make();
    } else if (output == ZORVLogOutputConsole) {
      dropped = std::move(buffer_);
      buffer_.reset();
    }
    output_ = output;
    gLogOutput.store(output, std::memory_order_relaxed);
  }
  if (dropped) {
    // A line that took the object just before the switch is still written:
    // the object writes out what is pending once more when the last user
    // lets it go.
    dropped->flush();
  }
}

std::shared_ptr<ZORVLogFile> ZCTLogger::logFile() {
  platform::MutexLock lock(mutex_);
  return buffer_;
}

uint64_t ZCTLogger::logLevel() { return gLogLevel.load(std::memory_order_relaxed); }
uint64_t ZCTLogger::logOutput() { return gLogOutput.load(std::memory_order_relaxed); }
uint32_t ZCTLogger::threshold() { return gThreshold.load(std::memory_order_relaxed); }
uint32_t ZCTLogger::maxSize() { return gMaxSize.load(std::memory_order_relaxed); }
void ZCTLogger::storeThreshold(uint32_t value) { gThreshold.store(value, std::memory_order_relaxed); }
void ZCTLogger::storeMaxSize(uint32_t value) { gMaxSize.store(value, std::memory_order_relaxed); }

void ZCTLogger::console(const std::string& text) {
  ConsoleSink sink = gConsoleSink.load(std::memory_order_acquire);
  (sink != nullptr ? sink : &writeToStandardError)(text.c_str());
}

void ZCTLogger::consolef(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::optional<std::string> text = vformat(format, args);
  va_end(args);
  if (text) console(*text);
}

std::optional<std::string> ZCTLogger::vformat(const char* format, va_list args) {
  if (format == nullptr) return std::nullopt;
  // Numbers are formatted the same whatever locale the host has set.
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  const locale_t previous =
      cLocale != static_cast<locale_t>(nullptr) ? uselocale(cLocale) : static_cast<locale_t>(nullptr);
  struct RestoreLocale {
    locale_t previous;
    ~RestoreLocale() {
      if (previous != static_cast<locale_t>(nullptr)) uselocale(previous);
    }
  } restore{previous};
  char small[512];
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return std::nullopt;
  if (static_cast<size_t>(length) < sizeof small) return std::string(small, static_cast<size_t>(length));
  std::string text(static_cast<size_t>(length), '\0');
  va_copy(copy, args);
  const int again = std::vsnprintf(text.data(), text.size() + 1, format, copy);
  va_end(copy);
  if (again != length) return std::nullopt;
  return text;
}

void ZCTLogger::setConsoleSink(ConsoleSink sink) { gConsoleSink.store(sink, std::memory_order_release); }

}  // namespace zorva
