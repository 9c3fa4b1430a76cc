/*
 * Buffers timestamped log lines in memory and appends them to a file named after the current
 * minute, inside a log directory under a documents directory that can be overridden process-wide.
 * log() appends under bufferMutex_. Only when the buffered character count had already reached
 * ZCTLogger's threshold before the new line does it take writeMutex_, begin a new file if the
 * current file plus pending bytes would pass the maximum size, and write the buffer out. flush()
 * and the terminate, resign-active and low-memory handlers write out on demand. make() must be
 * used, so that create() runs first and weak_from_this() works in observe().
 */
#include "foundation/ZORVLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <zorva/platform/Clock.h>
#include <zorva/platform/NotificationCenter.h>

#include "foundation/ZCTLogger.h"
#include "foundation/ZORVAppLifecycle.h"

namespace zorva {

namespace fs = std::filesystem;

namespace {

// Joined to the documents directory by logDirectory().
constexpr char kLogDirectoryName[] = "CastrelLogs";

// The override set through setDocumentsDirectory; while it is empty, every lookup falls back to
// the environment-based default.
struct DocumentsSetting {
  platform::Mutex mutex;
  std::string path ZORVA_GUARDED_BY(mutex);
};

DocumentsSetting& documentsSetting() {
  // Never destroyed: the log may be written out while the process exits.
  static DocumentsSetting* const setting = new DocumentsSetting();
  return *setting;
}

// Only a bare "~" or a "~/" prefix is replaced, so "~user/x" is returned unchanged, as is any path
// when HOME is unset or empty; with HOME=/home/a, "~/Docs" becomes "/home/a/Docs".
std::string expandTilde(const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + path.substr(1);
  }
  return path;
}

// Tries $XDG_DOCUMENTS_DIR (with tilde expansion), then $HOME/Documents, then the current
// directory, and "." if even that cannot be read; nothing is created here.
std::string defaultDocumentsDirectory() {
  const char* xdg = std::getenv("XDG_DOCUMENTS_DIR");
  if (xdg != nullptr && xdg[0] != '\0') return expandTilde(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/Documents";
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

// The local time of the injectable wall clock, formatted with strftime.
std::string localTime(const char* format) {
  const int64_t millis = platform::wallClockMillis();
  // Floor division, so instants before the epoch round down rather than toward zero: -1500 ms
  // gives (-1500 - 999) / 1000 = -2 s, where plain division would give -1.
  const time_t seconds = static_cast<time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  struct tm parts {};
  // A failed conversion, and (through strftime returning 0) output longer than 63 characters, both
  // yield an empty string.
  if (localtime_r(&seconds, &parts) == nullptr) return std::string();
  char text[64];
  const size_t length = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, length);
}

// Characters of UTF-8 text (code points: every byte that does not continue one).
uint64_t countCharacters(const std::string& text) {
  // Bytes of the form 10xxxxxx continue a sequence, so "é" (0xC3 0xA9) counts once: 0xA9 & 0xC0 is
  // 0x80.
  return static_cast<uint64_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

uint64_t fileSize(const std::string& path) {
  struct stat st {};
  // A file that does not exist yet, or cannot be stat'ed, counts as 0 bytes, so a fresh file name
  // starts at size zero.
  if (stat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// mkdir -p with owner-only permissions for what it creates.
void makeDirectories(const std::string& path) {
  std::string partial;
  partial.reserve(path.size());
  // Running i up to path.size() makes the last component get created too; a leading slash never
  // triggers a mkdir of an empty prefix, so "/x/y" creates "/x" and then "/x/y".
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      // An existing component is accepted, but any other failure stops the walk and leaves deeper
      // components uncreated.
      if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
    if (i < path.size()) partial.push_back(path[i]);
  }
}

bool appendToFile(const std::string& path, const std::string& data) {
  // This is where the log file first comes into being; 0600 applies only when it is created, and
  // O_APPEND puts every write at the current end.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // An interrupted write is retried, and a short write continues from `done`, so the whole
      // buffer is written unless a real error occurs.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Keeps the observer tokens alive for as long as the log file holds this struct.
struct ZORVLogFile::Observers {
  std::vector<platform::ObserverToken> tokens;
};

// The object is held by a shared_ptr before observe() runs, which weak_from_this() needs; create()
// comes first, so a file name is set before any handler can flush.
std::shared_ptr<ZORVLogFile> ZORVLogFile::make() {
  std::shared_ptr<ZORVLogFile> logFile(new ZORVLogFile());
  logFile->create();
  ZCTLogger::console("LOGGING LISTENERS");
  logFile->observe();
  return logFile;
}

void ZORVLogFile::observe() {
  using Handler = void (ZORVLogFile::*)();
  static constexpr struct {
    const char* name;
    Handler handler;
  } kObserved[] = {
      {ZORVApplicationWillTerminateNotification, &ZORVLogFile::notificationTerminate},
      {ZORVApplicationWillResignActiveNotification, &ZORVLogFile::notificationResignActive},
      {ZORVApplicationDidBecomeActiveNotification, &ZORVLogFile::notificationBecomeActive},
      {ZORVApplicationDidEnterBackgroundNotification, &ZORVLogFile::notificationBackgrounded},
      {ZORVApplicationWillEnterForegroundNotification, &ZORVLogFile::notificationForegrounded},
      {ZORVApplicationDidReceiveMemoryWarningNotification, &ZORVLogFile::notificationLowMemory},
  };
  auto observers = std::make_unique<Observers>();
  // The handlers capture only a weak pointer, so the notification center never keeps the log file
  // alive; once it is destroyed, lock() fails and the notification is ignored.
  std::weak_ptr<ZORVLogFile> weak = weak_from_this();
  for (const auto& entry : kObserved) {
    const Handler handler = entry.handler;
    observers->tokens.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        entry.name, nullptr, [weak, handler](const platform::Notification&) {
          if (auto self = weak.lock()) ((*self).*handler)();
        }));
  }
  observers_ = std::move(observers);
}

ZORVLogFile::~ZORVLogFile() {
  ZCTLogger::console("LOGGING LISTENERS STOP");
  // The observers are dropped before the final flush, so no handler is left attached during or
  // after teardown.
  observers_.reset();
  flush();
}

void ZORVLogFile::create() {
  platform::MutexLock lock(writeMutex_);
  createLocked();
}

void ZORVLogFile::createLocked() {
  const std::string directory = logDirectory();
  struct stat st {};
  bool exists = ::stat(directory.c_str(), &st) == 0;
  // A non-directory entry at the log path would block mkdir, so it is removed and the path is
  // rebuilt as a directory.
  if (exists && !S_ISDIR(st.st_mode)) {
    ZCTLogger::console("LOGGING CREATE REMOVING BOGUS FILE");
    std::error_code ec;
    fs::remove(directory, ec);
    exists = false;
  }
  if (!exists) {
    ZCTLogger::consolef("LOGGING CREATE DIR %s", directory.c_str());
    makeDirectories(directory);
  }
  // The name has minute resolution (<year>-<month>-<day>_<hour>:<minute>.log). Only the path is
  // set here; the file is created by the next appendToFile.
  file_ = directory + "/" + localTime("%Y-%m-%d_%H:%M") + ".log";
  ZCTLogger::consolef("LOGGING CREATE %s", file_.c_str());
}

void ZORVLogFile::log(const std::string& message) {
  // The timestamp is taken when the line is logged, not when it is written out.
  const std::string line = localTime("%Y-%m-%d %H:%M:%S") + " : " + message + "\n";
  uint64_t before;
  {
    platform::MutexLock lock(bufferMutex_);
    // The check uses the count before this line. With a threshold of 100, a buffer at 90 plus a
    // 30-character line returns early, and the next line sees 120 and writes out.
    before = bufferChars_;
    buffer_ += line;
    bufferChars_ += countCharacters(line);
  }
  const uint32_t threshold = ZCTLogger::threshold();
  if (before < threshold) return;

  // writeMutex_ is taken before bufferMutex_, keeping the declared lock order, and it serialises
  // the size check, the file switch and the write.
  platform::MutexLock write(writeMutex_);
  uint64_t pendingBytes;
  {
    platform::MutexLock lock(bufferMutex_);
    // Another line has written the buffer out while this one waited.
    if (bufferChars_ < threshold) return;
    // Bytes, not characters, because they are added to a size on disk.
    pendingBytes = buffer_.size();
  }
  // Example: a 9,900-byte file, 200 pending bytes and a maxSize of 10,000 give 10,100, so a new
  // file is begun and all pending text goes into it.
  const uint64_t size = fileSize(file_) + pendingBytes;
  const uint32_t maxSize = ZCTLogger::maxSize();
  if (size > maxSize) {
    ZCTLogger::consolef("LOGGING FLUSH NEW FILE size:%llu > maxSize:%u", static_cast<unsigned long long>(size),
                        maxSize);
    createLocked();
  } else {
    ZCTLogger::consolef("LOGGING FLUSH size:%llu < maxSize:%u", static_cast<unsigned long long>(size), maxSize);
  }
  flushLocked();
}

void ZORVLogFile::flush() {
  platform::MutexLock lock(writeMutex_);
  flushLocked();
}

void ZORVLogFile::flushLocked() {
  std::string data;
  {
    platform::MutexLock lock(bufferMutex_);
    // Swapping takes the text and empties the buffer in one step, so other threads can keep
    // appending while the disk write runs outside bufferMutex_.
    data.swap(buffer_);
    bufferChars_ = 0;
  }
  ZCTLogger::consolef("LOGGING FLUSH len:%zu file:%s +", data.size(), file_.c_str());
  // An empty buffer still opens the file, creating it if it is missing.
  appendToFile(file_, data);
  ZCTLogger::consolef("LOGGING FLUSH len:%zu -", data.size());
}

std::string ZORVLogFile::file() {
  platform::MutexLock lock(writeMutex_);
  return file_;
}

void ZORVLogFile::notificationTerminate() {
  ZCTLogger::console("LOGGING LISTENERS TERMINATE");
  flush();
}

void ZORVLogFile::notificationResignActive() {
  ZCTLogger::console("LOGGING LISTENERS RESIGN");
  flush();
}

void ZORVLogFile::notificationLowMemory() {
  ZCTLogger::console("LOGGING LISTENERS LOW MEMORY");
  flush();
}

void ZORVLogFile::notificationBecomeActive() { ZCTLogger::console("LOGGING LISTENERS ACTIVE"); }

void ZORVLogFile::notificationForegrounded() { ZCTLogger::console("LOGGING LISTENERS FOREGROUND"); }

void ZORVLogFile::notificationBackgrounded() { ZCTLogger::console("LOGGING LISTENERS BACKGROUND"); }

void ZORVLogFile::deleteFiles() {
  std::error_code ec;
  // The error_code overloads let a missing directory end the call quietly instead of throwing.
  fs::directory_iterator it(logDirectory(), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // remove_all also removes subdirectories; removing the current file is fine for later writes,
    // because the next flush recreates it with O_CREAT.
    fs::remove_all(it->path(), ignored);
  }
}

void ZORVLogFile::listFiles() {
  std::error_code ec;
  fs::directory_iterator it(logDirectory(), ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (names.empty()) return;
  // The zero-padded timestamp names sort in chronological order.
  std::sort(names.begin(), names.end());
  ZCTLogger::console("LOGGING FILES:");
  for (const std::string& name : names) ZCTLogger::console(name);
}

// Rebuilt on each call, so a changed documents directory affects the next create(), not the file_
// already chosen.
std::string ZORVLogFile::logDirectory() { return documentsDirectory() + "/" + kLogDirectoryName; }

void ZORVLogFile::setDocumentsDirectory(const std::string& path) {
  DocumentsSetting& setting = documentsSetting();
  platform::MutexLock lock(setting.mutex);
  // Tilde expansion happens once, here; an empty path stays empty and so restores the default.
  setting.path = expandTilde(path);
}

std::string ZORVLogFile::documentsDirectory() {
  DocumentsSetting& setting = documentsSetting();
  {
    platform::MutexLock lock(setting.mutex);
    // The lock is released before the default is computed, since that reads only the environment.
    if (!setting.path.empty()) return setting.path;
  }
  return defaultDocumentsDirectory();
}

}  // namespace zorva
