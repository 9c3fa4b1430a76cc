#pragma once

// The logger's console lines, kept for the logging tests: give captureConsole to
// ZCTLogger::setConsoleSink(), then takeConsole() hands over the lines printed
// since the last call. Any thread may print.

#include <mutex>
#include <string>
#include <vector>

namespace zorva::loggingtest {

inline std::mutex gConsoleMutex;
inline std::vector<std::string> gConsole;

inline void captureConsole(const char* text) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  gConsole.emplace_back(text);
}

inline std::vector<std::string> takeConsole() {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  std::vector<std::string> lines;
  lines.swap(gConsole);
  return lines;
}

}  // namespace zorva::loggingtest
