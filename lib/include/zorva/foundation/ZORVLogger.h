#pragma once

// The object layer's logging path.
//
// Every class logs through ZORVLogVerbose and ZORVLogError (or the ZORV_LOG_VERBOSE
// and ZORV_LOG_ERROR macros, which pass the caller's file name, function and line).
// Lines pass a process-wide level gate and go to ZCTLogger, which routes them to
// the console, to a buffered log file, or to both. Applications control all of it
// through the ZORVLogger facade.

#include <cstdint>
#include <string>

#include <zorva/platform/Export.h>

namespace zorva {

// Process-wide log level: 0 off, 1 errors (default), 2 verbose (errors, verbose
// lines and the transport library's prints).
enum ZORVLogLevel : uint64_t {
  ZORVLogLevelOff = 0,
  ZORVLogLevelError = 1,
  ZORVLogLevelVerbose = 2,
};

// Where lines go: 0 console (default), 1 log file, 2 both. Any other value is
// stored unchanged and sends lines nowhere.
enum ZORVLogOutput : uint64_t {
  ZORVLogOutputConsole = 0,
  ZORVLogOutputFile = 1,
  ZORVLogOutputConsoleAndFile = 2,
};

// Logs "ZorvaCastrel: <file> <message>" when the level is 2. `func` and `line` are
// accepted and not printed. A message that formats to nothing prints nothing.
ZORVA_EXPORT void ZORVLogVerbose(const char* file, const char* func, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Logs "ZorvaCastrel: <message>" when the level is 1 or 2. `file`, `func` and
// `line` are accepted and not printed. A message that formats to nothing prints
// nothing.
ZORVA_EXPORT void ZORVLogError(const char* file, const char* func, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The application's control of logging. Class operations only.
class ZORVA_EXPORT ZORVLogger {
 public:
  ZORVLogger() = delete;

  // Hands the message unchanged to the logger's router: no level gate, no prefix.
  static void log(const std::string& message);

  // 0, 1 or 2; any other value is refused with a console line.
  static void setLogLevel(uint64_t level);

  // 0 console, 1 file, 2 both (see ZORVLogOutput).
  static void setLogOutput(uint64_t output);

  // Writes the log file's pending text out now (when logging to a file).
  static void flushLog();

  // Removes every entry of the log directory.
  static void deleteLogFiles();

  // Pending characters at which the log file's buffer is written out:
  // 1..10240000 (default 2048000); other values are refused with an error line.
  static void setFileThreshold(int64_t threshold);
  static int64_t getFileThreshold();

  // Bytes a log file may reach before a new file is begun: 1..10240000
  // (default 10240000); other values are refused with an error line.
  static void setMaximumLogfileSize(int64_t size);
  static int64_t getMaximumLogfileSize();

  // The directory under which log files are kept (in "CastrelLogs"). Defaults
  // to $XDG_DOCUMENTS_DIR, else $HOME/Documents, else the current directory.
  // An empty string restores the default. Takes effect with the next log file.
  static void setDocumentsDirectory(const std::string& path);
};

}  // namespace zorva

// The caller's source file name without its directories.
#if defined(__FILE_NAME__)
#define ZORV_SOURCE_FILE_NAME __FILE_NAME__
#else
#define ZORV_SOURCE_FILE_NAME (::zorva::detail::sourceBaseName(__FILE__))
namespace zorva::detail {
constexpr const char* sourceBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}
}  // namespace zorva::detail
#endif

// ZORV_LOG_VERBOSE("opened %s", name.c_str());
#define ZORV_LOG_VERBOSE(...) ::zorva::ZORVLogVerbose(ZORV_SOURCE_FILE_NAME, __func__, __LINE__, __VA_ARGS__)
#define ZORV_LOG_ERROR(...) ::zorva::ZORVLogError(ZORV_SOURCE_FILE_NAME, __func__, __LINE__, __VA_ARGS__)
