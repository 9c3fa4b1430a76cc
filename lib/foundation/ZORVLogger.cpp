/*
 * Public logging front end over ZCTLogger and ZORVLogFile. The printf-style entry points check the
 * shared logger's level and format through ZCTLogger::vformat. They then prefix "ZorvaCastrel: "
 * (plus the source file name for verbose calls) and hand the line to the shared ZCTLogger at
 * verbose level. Threshold and maximum file size are range-checked before they are stored; the
 * other calls forward unchanged.
 */
#include "zorva/foundation/ZORVLogger.h"

#include <cstdarg>
#include <exception>
#include <optional>

#include "foundation/ZCTLogger.h"
#include "foundation/ZORVLogFile.h"

namespace zorva {

namespace {

// Inclusive upper bound for both size settings; it fits in uint32_t, so the casts when storing
// keep the value.
constexpr int64_t kMaximumSetting = 10240000;

// Formats the message, wraps it and hands it to the router. Nothing escapes:
// a failure while formatting or logging is printed and swallowed.
__attribute__((format(printf, 3, 0))) void logFormatted(const char* file, bool verbose, const char* format,
                                                        va_list args) {
  try {
    std::optional<std::string> message = ZCTLogger::vformat(format, args);
    // A formatting failure or an empty message logs nothing.
    if (!message || message->empty()) return;
    std::string line = "ZorvaCastrel: ";
    if (verbose) {
      line += file != nullptr ? file : "(null)";
      line += ' ';
    }
    line += *message;
    // Both verbose and error lines go in at verbose level; the level filter is applied beforehand
    // by ZORVLogVerbose and ZORVLogError.
    ZCTLogger::sharedInstance().log(ZORVLogLevelVerbose, line);
  } catch (const std::exception& e) {
    ZCTLogger::consolef("reason:%s %s", e.what(), e.what());
  } catch (...) {
  }
}

// Checks a size setting; logs the refusal and returns false when out of range.
bool validSize(int64_t value) {
  // Zero is refused along with negative values.
  if (value <= 0) {
    ZORV_LOG_ERROR("invalid less than zero size:%lld", static_cast<long long>(value));
    return false;
  }
  if (value > kMaximumSetting) {
    ZORV_LOG_ERROR("invalid more than 10meg size:%lld", static_cast<long long>(value));
    return false;
  }
  return true;
}

}  // namespace

void ZORVLogVerbose(const char* file, const char* func, int line, const char* format, ...) {
  // Verbose output needs a level of at least verbose, while errors pass at every level except off.
  if (ZCTLogger::logLevel() < ZORVLogLevelVerbose) return;
  va_list args;
  va_start(args, format);
  logFormatted(file, true, format, args);
  va_end(args);
}

void ZORVLogError(const char* file, const char* func, int line, const char* format, ...) {
  if (ZCTLogger::logLevel() == ZORVLogLevelOff) return;
  va_list args;
  va_start(args, format);
  logFormatted(file, false, format, args);
  va_end(args);
}

void ZORVLogger::log(const std::string& message) { ZCTLogger::sharedInstance().log(ZORVLogLevelVerbose, message); }

void ZORVLogger::setLogLevel(uint64_t level) { ZCTLogger::sharedInstance().setLoggingLevel(level); }

void ZORVLogger::setLogOutput(uint64_t output) { ZCTLogger::sharedInstance().setLogfileOutput(output); }

void ZORVLogger::flushLog() {
  // When the shared logger has no log file, nothing happens.
  if (auto file = ZCTLogger::sharedInstance().logFile()) file->flush();
}

void ZORVLogger::deleteLogFiles() { ZORVLogFile::deleteFiles(); }

void ZORVLogger::setFileThreshold(int64_t threshold) {
  // An out-of-range value is logged and the previous setting is kept; for example, 0 and
  // 10,240,001 are both refused.
  if (validSize(threshold)) ZCTLogger::storeThreshold(static_cast<uint32_t>(threshold));
}

int64_t ZORVLogger::getFileThreshold() { return ZCTLogger::threshold(); }

void ZORVLogger::setMaximumLogfileSize(int64_t size) {
  if (validSize(size)) ZCTLogger::storeMaxSize(static_cast<uint32_t>(size));
}

int64_t ZORVLogger::getMaximumLogfileSize() { return ZCTLogger::maxSize(); }

void ZORVLogger::setDocumentsDirectory(const std::string& path) { ZORVLogFile::setDocumentsDirectory(path); }

}  // namespace zorva
