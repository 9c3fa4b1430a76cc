// zorva broadcast: camera and microphone to a server.

#include <any>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common.h"
#include "trace.h"
#include "zorva/broadcast/ZorvaCastrel.h"
#include "zorva/capture/ZORVH264Encoder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Printed ahead of the flag list by helpText; the once-a-second line comes from the StatusPrinter
// in runBroadcast, and the exit status on error comes from its last line.
const char kUsage[] =
    "Usage: zorva broadcast --host HOST --stream NAME [flags]\n\n"
    "Broadcasts the camera and the microphone to a zorv media server until --seconds\n"
    "have passed or Ctrl-C. Prints one status line a second (state, seconds, frames\n"
    "sent, outgoing kbit/s, encoder bitrate, last ping round trip) and every event\n"
    "and error as it comes. Exits with 1 when the broadcast ended in an error.\n\n"
    "The password comes from --password-file or $ZORVA_PASSWORD, never from the\n"
    "command line. Without --camera and --mic the first V4L2 camera and ALSA's\n"
    "default microphone are used, or the synthetic camera and a 440 Hz tone when the\n"
    "machine has none.";

// The connection flags are added first, so they lead --help. Every default is text that getInt
// parses and range-checks later; an empty camera or mic is left for chooseDevices to decide.
void defineFlags(zorvahost::Flags& flags) {
  zorvahost::defineConnectionFlags(flags);
  flags.add("camera", "DEVICE", "camera: v4l2:/dev/videoN, test: (synthetic)");
  flags.add("mic", "DEVICE", "microphone: alsa:NAME, test: (440 Hz tone), test:hz=880");
  flags.add("width", "N", "video width", "640");
  flags.add("height", "N", "video height", "480");
  flags.add("fps", "N", "frames per second", "30");
  flags.add("video-bitrate", "BPS", "video bitrate in bit/s", "1500000");
  flags.add("audio-bitrate", "BPS", "audio bitrate in bit/s (0: chosen from the rate)", "0");
  flags.add("seconds", "N", "stop after this many seconds (0: until Ctrl-C)", "0");
  flags.add("log-level", "N", "SDK log level: 0 off, 1 errors, 2 verbose", "1");
  flags.add("trace", "FILE",
            "write every frame's way through capture, encoder and sender, and the bitrate events, "
            "as CSV to FILE at the end");
}

// Maps the SDK's broadcast state to the word shown on status lines; any other value prints
// "unknown".
const char* stateName(uint64_t state) {
  switch (state) {
    case zorva::ZORVBroadcastStateIdle:
      return "idle";
    case zorva::ZORVBroadcastStateReady:
      return "ready";
    case zorva::ZORVBroadcastStateBroadcasting:
      return "broadcasting";
  }
  return "unknown";
}

// Reads a bitrate from an event's data map. The result is 0 when the key is absent or holds
// anything but uint64_t, because any_cast on a pointer yields null on a type mismatch.
uint64_t bitrateOf(const zorva::ZORVStatusData& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return 0;
  const auto* v = std::any_cast<uint64_t>(&it->second);
  return v != nullptr ? *v : 0;
}

// Prints every status, event and error as it comes and remembers how the
// broadcast went.
class HostCallback : public zorva::ZORVBroadcastStatusCallback, public zorva::ZORVBroadcastStatusCallback::OnZORVEvent {
 public:
  // bitrate_ starts as --video-bitrate, so the status line shows the encoder's target before the
  // first bitrate event arrives.
  explicit HostCallback(uint64_t bitrate) : bitrate_(bitrate) {}

  // Broadcasting records that the broadcast started; Idle records its end, which waitUntilStopped
  // polls through ended().
  void onZORVStatus(const std::shared_ptr<zorva::ZORVBroadcastStatus>& status) override {
    zorvahost::printLine(std::string("state: ") + stateName(status->state()));
    if (status->state() == zorva::ZORVBroadcastStateBroadcasting) broadcasting_ = true;
    if (status->state() == zorva::ZORVBroadcastStateIdle) ended_ = true;
  }
  // With no error object the line shows code 0 and empty text. An error ends the wait only when it
  // comes with the Idle state, while failed_ decides the exit status either way.
  void onZORVError(const std::shared_ptr<zorva::ZORVBroadcastStatus>& status) override {
    const auto& error = status->error();
    const int64_t code = error ? error->code : 0;
    std::string text = error && error->description ? *error->description : "";
    // The cause beside the SDK's own text: refused, name not found, no answer, the
    // server's words, connection lost.
    if (error && error->reason) text += " (" + *error->reason + ")";
    zorvahost::traceEvent("error", code);
    zorvahost::printLine("error " + std::to_string(code) + ": " + text);
    failed_ = true;
    if (status->state() == zorva::ZORVBroadcastStateIdle) ended_ = true;
  }
  // Both bitrate keys are read for every event and read as 0 when absent. Only the two bitrate
  // cases use them, and those cases store the new rate for the status line; any other event is
  // ignored.
  void onZORVEvent(const std::shared_ptr<zorva::ZORVBroadcastStatus>& status) override {
    const uint64_t now = bitrateOf(status->data(), zorva::ZORVBroadcastStatusNewBitrateKey);
    const uint64_t before = bitrateOf(status->data(), zorva::ZORVBroadcastStatusPreviousBitrateKey);
    switch (status->event()) {
      case zorva::ZORVBroadcastEventLowBandwidth:
        zorvahost::traceEvent("low_bandwidth", 0);
        zorvahost::printLine("event: low bandwidth");
        break;
      case zorva::ZORVBroadcastEventBitrateReduced:
        bitrate_ = now;
        zorvahost::traceEvent("bitrate", static_cast<int64_t>(now));
        zorvahost::printLine("event: bitrate lowered to " + std::to_string(now) + " (from " + std::to_string(before) +
                             ")");
        break;
      case zorva::ZORVBroadcastEventBitrateIncreased:
        bitrate_ = now;
        zorvahost::traceEvent("bitrate", static_cast<int64_t>(now));
        zorvahost::printLine("event: bitrate raised to " + std::to_string(now) + " (from " + std::to_string(before) +
                             ")");
        break;
      case zorva::ZORVBroadcastEventEncoderPaused:
        zorvahost::traceEvent("encoder_paused", 0);
        zorvahost::printLine("event: encoder paused");
        break;
      case zorva::ZORVBroadcastEventEncoderResumed:
        zorvahost::traceEvent("encoder_resumed", 0);
        zorvahost::printLine("event: encoder resumed");
        break;
      default:
        break;
    }
  }

  bool ended() const { return ended_.load(); }
  bool failed() const { return failed_.load(); }
  bool broadcasting() const { return broadcasting_.load(); }
  uint64_t bitrate() const { return bitrate_.load(); }

 private:
  // These are atomic because the SDK's callbacks write them while the status printer's thread and
  // runBroadcast's thread read them.
  std::atomic<bool> ended_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> broadcasting_{false};
  std::atomic<uint64_t> bitrate_;
};

// Round trip of the last answered ping, in ms (-1: none yet).
class PingMeter : public std::enable_shared_from_this<PingMeter> {
 public:
  // Keeps at most one ping outstanding: exchange sets inFlight_ and returns the old value, so a
  // call while a ping is waiting returns at once. The reply holds only a weak pointer, which needs
  // the meter owned by a shared_ptr, and a reply after the meter is gone is dropped. A failed ping
  // keeps the previous round trip but clears inFlight_ so that the next second tries again.
  void ping(zorva::ZorvaCastrel& sdk) {
    if (inFlight_.exchange(true)) return;
    const auto sent = Clock::now();
    std::weak_ptr<PingMeter> weak = weak_from_this();
    sdk.sendPingRequest([weak, sent](const std::shared_ptr<zorva::ZORVDataMap>&, bool error) {
      auto self = weak.lock();
      if (!self) return;
      if (!error) {
        self->lastMs_ = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      }
      self->inFlight_ = false;
    });
  }
  double lastMs() const { return lastMs_.load(); }

 private:
  std::atomic<bool> inFlight_{false};
  std::atomic<double> lastMs_{-1};
};

// Parsing, help, ranges, required flags, password, trace file and devices are all settled before
// anything connects, and each failure exits with kExitUsage.
int runBroadcast(int argc, char** argv) {
  zorvahost::Flags flags(kUsage);
  defineFlags(flags);
  if (!flags.parse(argc, argv)) {
    std::fprintf(stderr, "zorva broadcast: %s\n", flags.error().c_str());
    return zorvahost::kExitUsage;
  }
  if (flags.helpRequested()) {
    std::fputs(flags.helpText().c_str(), stdout);
    return zorvahost::kExitOk;
  }
  int64_t port = 0, width = 0, height = 0, fps = 0, videoBitrate = 0, audioBitrate = 0, seconds = 0, logLevel = 0;
  // getInt falls back to the default when a flag is absent, so these ranges apply to the defaults
  // too; the chain stops at the first failure, whose text is in flags.error().
  if (!flags.getInt("port", 1, 65535, port) || !flags.getInt("width", 16, 7680, width) ||
      !flags.getInt("height", 16, 4320, height) || !flags.getInt("fps", 1, 120, fps) ||
      !flags.getInt("video-bitrate", 10000, 100000000, videoBitrate) ||
      !flags.getInt("audio-bitrate", 0, 512000, audioBitrate) || !flags.getInt("seconds", 0, 86400 * 365, seconds) ||
      !flags.getInt("log-level", 0, 2, logLevel)) {
    std::fprintf(stderr, "zorva broadcast: %s\n", flags.error().c_str());
    return zorvahost::kExitUsage;
  }
  // host and stream have no defaults, so get returns empty unless they are given.
  if (flags.get("host").empty() || flags.get("stream").empty()) {
    std::fprintf(stderr, "zorva broadcast: --host and --stream are required (see --help)\n");
    return zorvahost::kExitUsage;
  }
  std::string passwordError, passwordWarning;
  // The result is empty only when reading the file fails; with neither a file nor $ZORVA_PASSWORD
  // it is an empty string.
  auto password = zorvahost::readPassword(flags.get("password-file"), passwordError, passwordWarning);
  if (!password) {
    std::fprintf(stderr, "zorva broadcast: %s\n", passwordError.c_str());
    return zorvahost::kExitUsage;
  }
  // A loose file mode only warns, and the broadcast goes on.
  if (!passwordWarning.empty()) std::fprintf(stderr, "zorva broadcast: %s\n", passwordWarning.c_str());
  const std::string tracePath = flags.get("trace");
  std::string traceError;
  // The trace file is opened now, so an unwritable path fails before any connection is made.
  if (!tracePath.empty() && !zorvahost::openFrameTraceFile(tracePath, traceError)) {
    std::fprintf(stderr, "zorva broadcast: --trace: %s\n", traceError.c_str());
    return zorvahost::kExitUsage;
  }

  zorva::ZorvaCastrel::setLogLevel(static_cast<uint64_t>(logLevel));
  std::string deviceError;
  // Besides returning the names, chooseDevices sets the SDK's default devices and falls back to
  // the test: devices when the machine has none.
  const auto devices = zorvahost::chooseDevices(flags.get("camera"), flags.get("mic"), deviceError);
  if (!devices) {
    std::fprintf(stderr, "zorva broadcast: %s\n", deviceError.c_str());
    return zorvahost::kExitUsage;
  }
  // The handlers are installed only after every usage exit, so Ctrl-C before this point still ends
  // the process the default way.
  zorvahost::installStopSignals();

  auto config = zorvahost::connectionConfig(flags, port, *password);
  config->setVideoWidth(static_cast<uint64_t>(width));
  config->setVideoHeight(static_cast<uint64_t>(height));
  config->setVideoFrameRate(static_cast<uint64_t>(fps));
  config->setVideoBitrate(static_cast<uint64_t>(videoBitrate));
  config->setAudioBitrate(static_cast<uint64_t>(audioBitrate));
  config->setAudioSampleRate(0);
  config->setAudioChannels(1);

  // No camera view: nothing here shows a preview, and a view would bring up GL
  // (the renderer's libraries and a context) for pictures nobody sees. The SDK
  // captures and sends the camera without one.
  auto sdk = zorva::ZorvaCastrel::sharedInstance();
  sdk->setConfig(config);
  // The starter thread and the printer both hold these; the meter must be a shared_ptr for its
  // weak_from_this.
  auto callback = std::make_shared<HostCallback>(static_cast<uint64_t>(videoBitrate));
  auto pings = std::make_shared<PingMeter>();

  zorvahost::printLine("zorva broadcast: " + flags.get("host") + ":" + std::to_string(port) + "/" + flags.get("app") +
                       "/" + flags.get("stream") + " camera " + devices->camera + ", microphone " +
                       devices->microphone);
  // The first bitrate event records the starting rate, so later bitrate rows in the CSV have a
  // baseline.
  if (!tracePath.empty()) {
    zorvahost::startFrameTrace();
    zorvahost::traceEvent("bitrate", videoBitrate);
  }
  // Taken before the start thread, so the seconds shown and the --seconds deadline both include
  // the connect time.
  const auto started = Clock::now();
  // The start blocks while it connects (a name lookup, the TCP connect, the
  // login): it runs beside this thread, so Ctrl-C and --seconds end the
  // broadcast at any time; the end cancels a connect under way.
  std::thread starter([sdk, callback] { sdk->startStreaming(callback); });
  {
    // Runs once a second on the printer's thread and captures locals by reference, so the printer
    // must stop before they go; stop() below and the end of the block see to that.
    zorvahost::StatusPrinter printer([&] {
      // Pings go out only while streaming, and until the first answer the line shows "ping -".
      if (sdk->isStreaming()) pings->ping(*sdk);
      const double secs = std::chrono::duration<double>(Clock::now() - started).count();
      char line[256];
      const double rtt = pings->lastMs();
      if (!tracePath.empty()) {
        zorvahost::traceEvent("throughput_kbps",
                              static_cast<int64_t>(std::lround(sdk->getCurrentBroadcastingNetworkBitrateThroughput())));
        if (rtt >= 0) zorvahost::traceEvent("ping_ms", static_cast<int64_t>(std::lround(rtt)));
      }
      // Frames count as sent once the system has put them on the wire.
      std::snprintf(line, sizeof line,
                    "%-12s %6.1f s  frames %6" PRIu64 "  out %6.0f kbit/s  encoder %7" PRIu64 " bit/s  ping %s",
                    stateName(sdk->status()->state()), secs, sdk->zorvaManager()->statistics().videoFramesSent,
                    sdk->getCurrentBroadcastingNetworkBitrateThroughput(), callback->bitrate(),
                    rtt < 0 ? "-" : (std::to_string(std::lround(rtt)) + " ms").c_str());
      // The line holds at most 255 characters, and snprintf cuts off anything longer.
      return std::string(line);
    });
    // With --seconds 0 there is no deadline, and only Ctrl-C or the callback's end stops the wait.
    std::optional<Clock::time_point> deadline;
    if (seconds > 0) deadline = started + std::chrono::seconds(seconds);
    zorvahost::waitUntilStopped(deadline, [&] { return callback->ended(); });
    // stop() joins the printer thread, so no status line comes after the closing summary.
    printer.stop();
  }
  // The frame count is read before the broadcast is ended.
  const uint64_t frames = sdk->zorvaManager()->statistics().videoFramesSent;
  // An end during the start cancels it; a start whose thread had not begun by
  // then is ended once it returns.
  sdk->endStreaming(callback);
  // The join comes after the end, which cancels a start still blocked in its connect, so the join
  // does not wait out that connect.
  starter.join();
  if (sdk->status()->state() != zorva::ZORVBroadcastStateIdle) sdk->endStreaming(callback);
  sdk->setCameraView(nullptr);
  // The trace is written only when asked for, and a failed write turns the exit into a failure.
  const bool traceWritten = tracePath.empty() || zorvahost::writeFrameTrace();
  zorvahost::printLine("zorva broadcast: ended after " +
                       std::to_string(std::chrono::duration<double>(Clock::now() - started).count()) + " s, " +
                       std::to_string(frames) + " video frames sent" + (callback->failed() ? ", with an error" : ""));
  return callback->failed() || !traceWritten ? zorvahost::kExitFailed : zorvahost::kExitOk;
}

}  // namespace

ZORVA_COMMAND(broadcast, "broadcast camera and microphone to a server", runBroadcast);
