/*
 * Shared helpers for the zorva subcommands: a registry of commands, a small --flag parser with
 * help text and ranged integers, connection config and password reading, device choice with
 * synthetic fallbacks, Ctrl-C handling and a once-a-second status printer. A command such as
 * broadcast defines its flags, parses them, reads values through get and getInt, builds its config
 * with connectionConfig, then waits in waitUntilStopped while a StatusPrinter prints. printLine
 * serializes output through one mutex, so status lines and callback lines never interleave. The
 * signal handler and the wait loop share only the gStop flag.
 */
#include "common.h"

#include "zorva/foundation/ZorvaConfig.h"

#include <zorva/platform/CapturePermissions.h>
#include <zorva/platform/Devices.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace zorvahost {

using zorva::platform::CaptureMediaType;
using zorva::platform::CapturePermissions;

// ---- subcommands ----

namespace {

// A function-local static is constructed on first use, so commands that register from other files'
// static initializers find it ready whatever the order of initialization.
std::vector<Command>& registry() {
  static std::vector<Command> list;
  return list;
}

std::mutex& printMutex() {
  static std::mutex m;
  return m;
}

// volatile sig_atomic_t is the type a signal handler may set portably; it is set once and never
// reset.
volatile std::sig_atomic_t gStop = 0;

void onStopSignal(int) { gStop = 1; }

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Always returns true, and duplicate names are not checked, so a second command with the same name
// is kept as well.
bool registerCommand(const Command& command) {
  registry().push_back(command);
  return true;
}

// Sorts a copy by name, so the registry keeps registration order while the returned list is
// alphabetical.
std::vector<Command> commands() {
  auto list = registry();
  std::sort(list.begin(), list.end(), [](const Command& a, const Command& b) { return std::string(a.name) < b.name; });
  return list;
}

// ---- flags ----

void Flags::add(const std::string& name, const std::string& valueName, const std::string& help,
                const std::string& defaultValue) {
  // Adding a name twice lists it twice in order_, and so in the help, while flags_ keeps the last
  // description.
  order_.push_back(name);
  flags_[name] = FlagInfo{valueName, help, defaultValue};
}

// Accepts --name=value, --name value, and switches (flags with an empty valueName), which get "1".
// --help or -h anywhere sets help_ and parsing goes on. The first error stops parsing and sets
// error_, and a repeated flag keeps its last value. For example, "--port=8080" splits at '=',
// while "--port 8080" takes the next argument.
bool Flags::parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help_ = true;
      continue;
    }
    if (!startsWith(arg, "--")) {
      error_ = "unexpected argument: " + arg;
      return false;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (flags_.find(name) == flags_.end()) {
      error_ = "unknown flag: --" + name;
      return false;
    }
    if (!value && flags_.at(name).valueName.empty()) value = "1";  // a switch
    if (!value) {
      if (i + 1 >= argc) {
        error_ = "--" + name + " needs a value";
        return false;
      }
      // The next argument is taken even if it starts with "--", so "--host --stream" sets host to
      // "--stream".
      value = argv[++i];
    }
    values_[name] = *value;
  }
  return true;
}

// Pads the name column to 28 characters, and a longer name part moves the help to the next line
// indented by 28. For example, "  --camera DEVICE" is 17 characters, so 11 spaces follow.
std::string Flags::helpText() const {
  std::ostringstream out;
  out << usage_ << "\n\nFlags:\n";
  for (const auto& name : order_) {
    const FlagInfo& flag = flags_.at(name);
    std::string left = "  --" + name + " " + flag.valueName;
    out << left;
    if (left.size() < 28)
      out << std::string(28 - left.size(), ' ');
    else
      out << "\n" << std::string(28, ' ');
    out << flag.help;
    // Flags with no default, such as host and stream, show none.
    if (!flag.defaultValue.empty()) out << " (default: " << flag.defaultValue << ")";
    out << "\n";
  }
  out << "  --help                    this text\n";
  return out.str();
}

bool Flags::has(const std::string& name) const { return values_.count(name) != 0; }

// A given value wins, then the default; an unknown name yields an empty string.
std::string Flags::get(const std::string& name) const {
  if (auto it = values_.find(name); it != values_.end()) return it->second;
  if (auto it = flags_.find(name); it != flags_.end()) return it->second.defaultValue;
  return {};
}

// Rejects empty text, trailing characters, overflow and values out of range; "12abc" fails because
// end stops at 'a'. errno is cleared first because strtoll sets it only on an error.
bool Flags::getInt(const std::string& name, int64_t min, int64_t max, int64_t& out) {
  const std::string text = get(name);
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE || value < min || value > max) {
    error_ = "--" + name + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
             ", not \"" + text + "\"";
    return false;
  }
  out = value;
  return true;
}

void defineConnectionFlags(Flags& flags) {
  flags.add("host", "HOST", "server host name or address");
  flags.add("port", "N", "server port", "1935");
  flags.add("app", "NAME", "application name", "live");
  flags.add("stream", "NAME", "stream name");
  flags.add("user", "NAME", "user name for the server's login");
  flags.add("password-file", "PATH", "file whose first line is the password (else $ZORVA_PASSWORD)");
}

// Strips the brackets around an IPv6 literal, so "[::1]" becomes "::1"; "[]" stays as it is
// because more than two characters are required.
std::string hostAddress(const Flags& flags) {
  std::string host = flags.get("host");
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Video and audio are always enabled here; sizes, rates and bitrates are left to the caller.
std::shared_ptr<zorva::ZorvaConfig> connectionConfig(const Flags& flags, int64_t port, const std::string& password) {
  auto config = std::make_shared<zorva::ZorvaConfig>();
  config->setHostAddress(hostAddress(flags));
  config->setPortNumber(static_cast<uint64_t>(port));
  config->setApplicationName(flags.get("app"));
  config->setStreamName(flags.get("stream"));
  config->setUsername(flags.get("user"));
  config->setPassword(password);
  config->setVideoEnabled(true);
  config->setAudioEnabled(true);
  return config;
}

// ---- password ----

std::optional<std::string> readPassword(const std::string& passwordFile, std::string& error, std::string& warning) {
  // Without a file the result is $ZORVA_PASSWORD or an empty string and is never nullopt. With a
  // file, an open, stat or read failure or a folder yields nullopt and sets error, and group or
  // other permission bits set warning. Only the first line is kept, without its '\n' or a trailing
  // '\r'.
  warning.clear();
  if (passwordFile.empty()) {
    if (const char* env = std::getenv("ZORVA_PASSWORD")) return std::string(env);
    return std::string();
  }
  const std::string cannot = "cannot read the password file " + passwordFile + ": ";
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
  const int fd = ::open(passwordFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = cannot + std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    error = cannot + (S_ISDIR(info.st_mode) ? "it is a folder" : std::strerror(errno));
    ::close(fd);
    return std::nullopt;
  }
  // Pipes (--password-file <(...)) have no mode worth warning about.
  if (S_ISREG(info.st_mode) && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    // The mode is printed as four octal digits, for example 0644.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    warning = "warning: the password file " + passwordFile + " is open to other users (mode " + mode +
              "); it should be readable by you alone (chmod 600)";
  }
  // The first line; a read that fails is an error, not an empty password.
  std::string line;
  char buffer[512];
  // Reads 512-byte chunks until a newline or end of file and retries on EINTR; bytes after the
  // newline are dropped, so "secret\r\nrest" yields "secret".
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = cannot + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    const auto* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<size_t>(n)));
    line.append(buffer, static_cast<size_t>((end != nullptr ? end : buffer + n) - buffer));
    if (n == 0 || end != nullptr) break;
  }
  ::close(fd);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ---- output files ----

bool makeWritableFolder(const std::string& path, std::string& error) {
  // Creates missing parents with the error_code overload, which reports instead of throwing; an
  // existing non-folder, or a folder this process cannot write to and enter, is also an error.
  std::error_code code;
  std::filesystem::create_directories(path, code);
  if (!code && !std::filesystem::is_directory(path, code)) code = std::make_error_code(std::errc::not_a_directory);
  if (!code && ::access(path.c_str(), W_OK | X_OK) != 0) code = std::error_code(errno, std::generic_category());
  if (code) {
    error = "cannot make the folder " + path + ": " + code.message();
    return false;
  }
  return true;
}

// ---- devices ----

std::optional<DeviceChoice> chooseDevices(const std::string& camera, const std::string& microphone,
                                          std::string& error) {
  using zorva::platform::DeviceKind;
  // For each device, an empty flag means the real default and an unknown name is rejected. Only
  // when nothing was asked and the real device is missing does it fall back to test:, printing a
  // notice; a device named explicitly is kept even when unavailable.
  DeviceChoice choice;
  struct Pick {
    DeviceKind kind;
    // These refer to the caller's strings, which outlive picks because picks lives only during
    // this call.
    const std::string& asked;
    const char* real;
    const char* twin;
    const char* notice;
    std::string* chosen;
  };
  const Pick picks[] = {
      {DeviceKind::Camera, camera, "v4l2:", "test:", "no camera found, using the synthetic camera (test:)",
       &choice.camera},
      {DeviceKind::Microphone, microphone, "alsa:default",
       "test:", "no microphone found, using the tone microphone (test:)", &choice.microphone},
  };
  for (const auto& pick : picks) {
    std::string name = pick.asked.empty() ? pick.real : pick.asked;
    if (!zorva::platform::setDefaultDevice(pick.kind, name)) {
      error = std::string("unknown ") + zorva::platform::deviceKindName(pick.kind) + " '" + name + "'";
      return std::nullopt;
    }
    if (pick.asked.empty() && !zorva::platform::isDeviceAvailable(pick.kind)) {
      std::fprintf(stderr, "zorva: %s\n", pick.notice);
      name = pick.twin;
      zorva::platform::setDefaultDevice(pick.kind, name);
    }
    *pick.chosen = name;
  }
  // Any name with the test: prefix counts, so "test:hz=880" is synthetic too.
  choice.syntheticCamera = startsWith(choice.camera, "test:");
  choice.syntheticMicrophone = startsWith(choice.microphone, "test:");
  // Nobody needs to consent to a synthetic device.
  if (choice.syntheticCamera) {
    CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Video,
                                                zorva::platform::kCaptureAuthorizationAuthorized);
  }
  if (choice.syntheticMicrophone) {
    CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Audio,
                                                zorva::platform::kCaptureAuthorizationAuthorized);
  }
  return choice;
}

// ---- Ctrl-C ----

void installStopSignals() {
  // Replaces the default ending on SIGINT and SIGTERM, so the signal only sets gStop and the
  // command shuts down through waitUntilStopped.
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stopRequested() { return gStop != 0; }

// Every 50 ms it checks, in order, the stop flag, the deadline and done; an empty done is skipped,
// and it returns at once if a stop was already requested.
void waitUntilStopped(std::optional<std::chrono::steady_clock::time_point> deadline,
                      const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  while (!stopRequested()) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return;
    if (done && done()) return;
    std::this_thread::sleep_for(50ms);
  }
}

// ---- status line ----

void printLine(const std::string& line) {
  // One mutex covers every line, and the flush makes each line appear at once even when stdout is
  // a pipe.
  std::lock_guard<std::mutex> lock(printMutex());
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The thread wakes every 20 ms to check stop_, so stop() returns within about 20 ms. The first
// line comes one second after construction, and next advances by exactly one second so lines do
// not drift, though a slow line_ call makes the following lines come back to back.
StatusPrinter::StatusPrinter(std::function<std::string()> line) : line_(std::move(line)) {
  thread_ = std::thread([this] {
    using namespace std::chrono_literals;
    auto next = std::chrono::steady_clock::now() + 1s;
    while (!stop_.load()) {
      std::this_thread::sleep_for(20ms);
      if (std::chrono::steady_clock::now() < next) continue;
      next += 1s;
      printLine(line_());
    }
  });
}

// Stopping here keeps the thread from outliving line_ and whatever it captured.
StatusPrinter::~StatusPrinter() { stop(); }

// A second call only stores true again; the thread is no longer joinable, so the join is skipped.
void StatusPrinter::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace zorvahost
