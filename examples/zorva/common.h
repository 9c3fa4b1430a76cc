#pragma once

// What the subcommands of the host program share: their registration, flag
// parsing, the password, the choice of camera and microphone, Ctrl-C, and a
// status line printed once a second.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorva {
class ZorvaConfig;
}

namespace zorvahost {

// ---- subcommands ----

struct Command {
  const char* name;
  const char* summary;                // one line for the top-level --help
  int (*run)(int argc, char** argv);  // argv[0] is the subcommand's name
};

// Adds a subcommand to the program (before main runs, see ZORVA_COMMAND).
bool registerCommand(const Command& command);
// Every registered subcommand, sorted by name.
std::vector<Command> commands();

// ZORVA_COMMAND(broadcast, "Broadcast camera and microphone to a server", runBroadcast);
#define ZORVA_COMMAND(name, summary, fn) \
  static const bool zorvaCommandRegistered_##name = ::zorvahost::registerCommand({#name, summary, fn})

// Exit codes every subcommand uses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the job ran and ended in an error
inline constexpr int kExitUsage = 2;   // bad flags

// ---- flags ----

// "--name value" or "--name=value"; "--help" and "-h" ask for help.
class Flags {
 public:
  explicit Flags(std::string usage) : usage_(std::move(usage)) {}

  // Declares a flag taking a value; defaultValue empty means "no default". A
  // flag with an empty valueName is a switch: given alone it has the value "1".
  void add(const std::string& name, const std::string& valueName, const std::string& help,
           const std::string& defaultValue = {});

  // false on a bad command line (the reason is in error()); helpRequested()
  // tells whether --help was given.
  bool parse(int argc, char** argv);
  bool helpRequested() const { return help_; }
  const std::string& error() const { return error_; }
  std::string helpText() const;

  bool has(const std::string& name) const;
  std::string get(const std::string& name) const;
  // A whole number in [min, max]; false (with error()) when the text is not one.
  bool getInt(const std::string& name, int64_t min, int64_t max, int64_t& out);

 private:
  struct FlagInfo {
    std::string valueName, help, defaultValue;
  };
  std::string usage_;
  std::vector<std::string> order_;
  std::map<std::string, FlagInfo> flags_;
  std::map<std::string, std::string> values_;
  bool help_ = false;
  std::string error_;
};

// Declares the flags that say where the server is and who logs in: --host,
// --port, --app, --stream, --user and --password-file.
void defineConnectionFlags(Flags& flags);

// The --host flag as an address the SDK connects to: an IPv6 address may be
// given in brackets, "[::1]", as in a URL.
std::string hostAddress(const Flags& flags);

// A configuration holding those flags (port already checked, password already
// read), with video and audio on.
std::shared_ptr<zorva::ZorvaConfig> connectionConfig(const Flags& flags, int64_t port, const std::string& password);

// ---- password ----

// From the first line of passwordFile when given, else from $ZORVA_PASSWORD,
// else empty. Never from the command line, where every user of the machine can
// read it. nullopt (with the reason in error) when the file cannot be read or
// is a folder. A regular file that other users may read or write gives a
// warning (as ssh gives for a key), else warning stays empty.
std::optional<std::string> readPassword(const std::string& passwordFile, std::string& error, std::string& warning);

// ---- output files ----

// Makes the folder and its parents (as mkdir -p) and checks that files can be
// made in it; false with the reason in error.
bool makeWritableFolder(const std::string& path, std::string& error);

// ---- devices ----

struct DeviceChoice {
  std::string camera;      // "v4l2:/dev/video0", "test:", ...
  std::string microphone;  // "alsa:default", "test:", ...
  bool syntheticCamera = false;
  bool syntheticMicrophone = false;
};

// The camera and microphone to use: the ones asked for, else the V4L2 cameras
// and ALSA's default when the machine has them, else the synthetic camera and
// the tone microphone, each with a one-line notice on stderr. Makes the choice
// the process default, and answers the capture permission of a synthetic device
// as authorized. nullopt (with the reason in error) for a name that is not a
// device name.
std::optional<DeviceChoice> chooseDevices(const std::string& camera, const std::string& microphone, std::string& error);

// ---- Ctrl-C ----

// SIGINT and SIGTERM set the stop flag from here on.
void installStopSignals();
bool stopRequested();
// Sleeps until the stop flag is set, the deadline passes (none: forever) or
// done() holds; checked every 50 ms.
void waitUntilStopped(std::optional<std::chrono::steady_clock::time_point> deadline,
                      const std::function<bool()>& done = {});

// ---- status line ----

// Prints line() to stdout once a second on a thread of its own until stopped.
class StatusPrinter {
 public:
  explicit StatusPrinter(std::function<std::string()> line);
  ~StatusPrinter();
  StatusPrinter(const StatusPrinter&) = delete;
  StatusPrinter& operator=(const StatusPrinter&) = delete;
  void stop();

 private:
  std::function<std::string()> line_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Prints one line to stdout at once (under the lock the printer uses).
void printLine(const std::string& line);

}  // namespace zorvahost
