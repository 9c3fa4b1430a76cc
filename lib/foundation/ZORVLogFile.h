#pragma once

// A buffered log file under <documents>/CastrelLogs. Lines are kept in memory
// and written out when the buffer has reached the threshold, when the
// application terminates, resigns active or runs low on memory, and on request.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zorva/platform/Export.h>
#include <zorva/platform/ThreadAnnotations.h>

namespace zorva {

class ZORVA_EXPORT ZORVLogFile : public std::enable_shared_from_this<ZORVLogFile> {
 public:
  // Begins a new current file and observes the application's life cycle.
  static std::shared_ptr<ZORVLogFile> make();

  // Stops observing and writes out what is pending.
  ~ZORVLogFile();

  ZORVLogFile(const ZORVLogFile&) = delete;
  ZORVLogFile& operator=(const ZORVLogFile&) = delete;

  // Begins a new current file (created on disk by the next flush).
  void create();

  // Buffers "<yyyy-MM-dd HH:mm:ss> : <message>\n" and writes out when due.
  void log(const std::string& message);

  // Appends the pending text to the current file.
  void flush();

  // Full path of the current file.
  std::string file();

  // Life-cycle handlers (each prints its console line; the first three flush).
  void notificationTerminate();
  void notificationResignActive();
  void notificationLowMemory();
  void notificationBecomeActive();
  void notificationForegrounded();
  void notificationBackgrounded();

  // Removes every entry of the log directory (errors ignored).
  static void deleteFiles();
  // Prints "LOGGING FILES:" and each entry name of the log directory.
  static void listFiles();

  // <documents>/CastrelLogs.
  static std::string logDirectory();
  // The documents directory; an empty path restores the default
  // ($XDG_DOCUMENTS_DIR, else $HOME/Documents, else the current directory).
  static void setDocumentsDirectory(const std::string& path);
  static std::string documentsDirectory();

 private:
  ZORVLogFile() = default;
  void observe();
  void createLocked() ZORVA_REQUIRES(writeMutex_);
  void flushLocked() ZORVA_REQUIRES(writeMutex_);

  // Held for the size check, beginning a new file and each write, in that
  // order, so writes reach the files in the order lines were buffered.
  platform::Mutex writeMutex_ ZORVA_ACQUIRED_BEFORE(bufferMutex_);
  std::string file_ ZORVA_GUARDED_BY(writeMutex_);

  // Held only to append a line or to take the pending text.
  platform::Mutex bufferMutex_;
  std::string buffer_ ZORVA_GUARDED_BY(bufferMutex_);
  uint64_t bufferChars_ ZORVA_GUARDED_BY(bufferMutex_) = 0;

  struct Observers;
  std::unique_ptr<Observers> observers_;
};

}  // namespace zorva
