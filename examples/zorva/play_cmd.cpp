// zorva play: plays a live stream from a zorv media server through the SDK's
// player, into a window when the host has a display (else an off-screen view),
// with the sound on a chosen output.

#include <zorva/platform/AudioOutput.h>
#include <zorva/platform/ImageOps.h>
#include <zorva/platform/View.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "trace.h"
#include "window.h"
#include "zorva/broadcast/ZorvaCastrel.h"
#include "zorva/foundation/ZORVPlayerStatus.h"
#include "zorva/playback/ZORVPlayer.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "Usage: zorva play --host HOST --stream NAME [flags]\n"
    "       zorva play --hls URL [flags]\n\n"
    "Plays a live stream: the picture goes to a window when there is a display\n"
    "($DISPLAY), else to an off-screen view (see --no-window); either takes the\n"
    "stream's size, and --png-dir writes snapshots of it (the first picture, then\n"
    "one every --png-every seconds). The sound goes to\n"
    "--audio-out. One status line a second: state, seconds, frames rendered and\n"
    "dropped, ingest kbit/s, the A/V offset (audio clock minus the time of the\n"
    "frame shown) and the buffered seconds; states, errors and data events as\n"
    "they come, and once the time from play to the first picture.\n"
    "The password comes from --password-file or $ZORVA_PASSWORD, never from the\n"
    "command line.\n";

void defineFlags(zorvahost::Flags& flags) {
  zorvahost::defineConnectionFlags(flags);
  flags.add("hls", "URL", "play this http(s) HLS address through the HLS fallback player instead");
  flags.add("preroll", "SECONDS", "preroll before the first picture and sound (at most 60)", "0");
  flags.add("sync-offset", "SECONDS", "show video this much later than the sound (negative: earlier)", "0");
  flags.add("audio-out", "DEVICE",
            "sound output: alsa:NAME, null:, wav:PATH (default: alsa:default with a sound card, else null:)");
  flags.add("png-dir", "DIR", "write a PNG snapshot of the picture into this folder");
  flags.add("no-window", "", "draw off-screen even when there is a display");
  flags.add("png-every", "N", "seconds between snapshots", "1");
  flags.add("seconds", "N", "stop after this many seconds (0: until Ctrl-C)", "0");
  flags.add("log-level", "N", "SDK log level: 0 off, 1 errors, 2 verbose", "1");
  flags.add("latency", "", "also print glass-to-glass latency (right only for a zorva broadcast on this machine)");
  flags.add("trace", "FILE", "write every frame's way through receive, decoder and display as CSV to FILE at the end");
}

const char* stateName(uint64_t state) {
  static const char* const kNames[] = {"idle", "connecting", "playing", "stopping", "buffering", "paused"};
  return state < 6 ? kNames[state] : "unknown";
}

bool haveSoundCard() {
  std::ifstream cards("/proc/asound/cards");
  std::string line;
  return cards && std::getline(cards, line) && line.find("no soundcards") == std::string::npos && !line.empty();
}

// Opens the sound output once and closes it again: an unknown name, an ALSA
// device that is not there or a WAV file that cannot be made fails here.
bool checkAudioOutput(const std::string& device, std::string& error) {
  using namespace zorva::platform;
  if (!AudioOutput::isDeviceName(device)) {
    error = "--audio-out: '" + device + "' is not a sound output (alsa:NAME, null:, wav:PATH)";
    return false;
  }
  AudioStreamBasicDescription pcm{};
  pcm.sampleRate = 48000;
  pcm.formatID = kAudioFormatLinearPCM;
  pcm.channelsPerFrame = 2;
  std::unique_ptr<AudioOutput> output;
  const OSStatus status = AudioOutput::make(
      pcm, [](const AudioTimeStamp&, uint32_t, AudioBufferList&) { return kAudioNoErr; }, &output, device);
  if (status != kAudioNoErr) {
    error = "--audio-out: cannot open the sound output " + device +
            (device.rfind("wav:", 0) == 0 ? " (the file cannot be written)" : " (no such device)");
    return false;
  }
  return true;
}

bool parseSeconds(const std::string& text, double min, double max, double& out) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !(v >= min && v <= max)) return false;
  out = v;
  return true;
}

class HostCallback : public zorva::ZORVPlayerStatusCallback, public zorva::ZORVPlayerStatusCallback::OnZORVEvent {
 public:
  void onZORVStatus(const std::shared_ptr<zorva::ZORVPlayerStatus>& status) override {
    const auto state = status->state();
    if (state == zorva::ZORVPlayerStatePlaying) reachedPlaying_.store(true);
    if (state == zorva::ZORVPlayerStateIdle) ended_.store(true);
    zorvahost::printLine(std::string("state: ") + stateName(state));
  }
  void onZORVEvent(const std::shared_ptr<zorva::ZORVPlayerStatus>& status) override {
    zorvahost::printLine("event: " + std::to_string(static_cast<int>(status->event())));
  }
  void onZORVError(const std::shared_ptr<zorva::ZORVPlayerStatus>& status) override {
    const auto& error = status->error();
    if (error && error->code == 13 && error->reason == std::string(zorva::ZORVErrorReasonBroadcastEnded)) {
      // The publisher ended the stream: the play is over, and nothing failed.
      zorvahost::printLine("zorva play: the broadcast ended");
      return;
    }
    failed_.store(true);
    // The cause beside the SDK's own text: refused, name not found, no answer,
    // the server's words, connection lost.
    zorvahost::printLine("error: " + std::to_string(error ? error->code : 0) + " " +
                         (error ? error->description.value_or("") : std::string()) +
                         (error && error->reason ? " (" + *error->reason + ")" : std::string()));
  }
  bool reachedPlaying() const { return reachedPlaying_.load(); }
  bool failed() const { return failed_.load(); }
  bool ended() const { return ended_.load(); }

 private:
  std::atomic<bool> reachedPlaying_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> ended_{false};
};

int runPlay(int argc, char** argv) {
  zorvahost::Flags flags(kUsage);
  defineFlags(flags);
  if (!flags.parse(argc, argv)) {
    std::fprintf(stderr, "zorva play: %s\n", flags.error().c_str());
    return zorvahost::kExitUsage;
  }
  if (flags.helpRequested()) {
    std::fputs(flags.helpText().c_str(), stdout);
    return zorvahost::kExitOk;
  }
  int64_t port = 0, seconds = 0, logLevel = 0, pngEvery = 0;
  if (!flags.getInt("port", 1, 65535, port) || !flags.getInt("seconds", 0, 86400 * 365, seconds) ||
      !flags.getInt("log-level", 0, 2, logLevel) || !flags.getInt("png-every", 1, 3600, pngEvery)) {
    std::fprintf(stderr, "zorva play: %s\n", flags.error().c_str());
    return zorvahost::kExitUsage;
  }
  double preroll = 0, syncOffset = 0;
  if (!parseSeconds(flags.get("preroll"), 0, 60, preroll) ||
      !parseSeconds(flags.get("sync-offset"), -10, 10, syncOffset)) {
    std::fprintf(stderr, "zorva play: --preroll takes 0 to 60 seconds, --sync-offset -10 to 10\n");
    return zorvahost::kExitUsage;
  }
  const std::string hls = flags.get("hls");
  if (hls.empty() && (flags.get("host").empty() || flags.get("stream").empty())) {
    std::fprintf(stderr, "zorva play: --host and --stream (or --hls) are required (see --help)\n");
    return zorvahost::kExitUsage;
  }
  std::string passwordError, passwordWarning;
  auto password = zorvahost::readPassword(flags.get("password-file"), passwordError, passwordWarning);
  if (!password) {
    std::fprintf(stderr, "zorva play: %s\n", passwordError.c_str());
    return zorvahost::kExitUsage;
  }
  if (!passwordWarning.empty()) std::fprintf(stderr, "zorva play: %s\n", passwordWarning.c_str());
  std::string audioOut = flags.get("audio-out");
  if (audioOut.empty()) {
    audioOut = haveSoundCard() ? "alsa:default" : "null:";
    if (audioOut == "null:") std::fprintf(stderr, "zorva play: no sound card, the sound goes to null:\n");
  }
  // Outputs that cannot be written are found now, not after the stream started.
  std::string outputError;
  if (!checkAudioOutput(audioOut, outputError)) {
    std::fprintf(stderr, "zorva play: %s\n", outputError.c_str());
    return zorvahost::kExitUsage;
  }
  const std::string pngDir = flags.get("png-dir");
  if (!pngDir.empty() && !zorvahost::makeWritableFolder(pngDir, outputError)) {
    std::fprintf(stderr, "zorva play: --png-dir: %s\n", outputError.c_str());
    return zorvahost::kExitUsage;
  }
  const std::string tracePath = flags.get("trace");
  if (!tracePath.empty() && !zorvahost::openFrameTraceFile(tracePath, outputError)) {
    std::fprintf(stderr, "zorva play: --trace: %s\n", outputError.c_str());
    return zorvahost::kExitUsage;
  }
  const bool latency = flags.get("latency") == "1";
  if (latency || !tracePath.empty()) zorvahost::startFrameTrace();

  zorva::ZorvaCastrel::setLogLevel(static_cast<uint64_t>(logLevel));
  zorvahost::installStopSignals();

  auto config = zorvahost::connectionConfig(flags, port, *password);
  if (!hls.empty()) {
    config->setAllowHLSPlayback(true);
    config->setHlsURL(hls);
  }

  const std::string source = !hls.empty() ? hls + " (HLS)"
                                          : flags.get("host") + ":" + std::to_string(port) + "/" + flags.get("app") +
                                                "/" + flags.get("stream");
  auto player = zorva::ZORVPlayer::make();
  player->setAudioOutputDevice(audioOut);
  player->setPrerollDuration(preroll);
  player->setSyncOffset(static_cast<float>(syncOffset));
  // The picture's size sizes a window, and the view for snapshots.
  if (!flags.has("no-window") || !pngDir.empty()) player->setCaptureLastRenderedFrame(true);
  auto callback = std::make_shared<HostCallback>();
  // The player falls back to HLS once this many plays of the live stream failed.
  if (!hls.empty()) player->setPlaybackErrorCount(3);

  // A window when the host has a display, else off-screen (shown through
  // snapshots). The window outlives the view drawn into it. A view's GL comes
  // up on its render thread (a software renderer takes about a second to
  // start) while the play connects and waits for the stream's first key frame;
  // an off-screen view's only when snapshots are written.
  std::unique_ptr<zorvahost::HostWindow> window;
  std::string viewError;
  std::shared_ptr<zorva::platform::View> view;
  if (!flags.has("no-window")) {
    std::string why;
    window = zorvahost::HostWindow::open(640, 360, "zorva play: " + source, &why);
    if (window) view = zorva::platform::View::make(window->viewOptions(), &viewError);
  }
  if (!view) view = zorva::platform::View::makeHeadless(640, 360, &viewError);
  if (view) player->setPlayerView(view);
  const auto started = Clock::now();
  player->play(*config, callback);
  // The time from play to the first picture in the view, watched closely (the
  // status line comes once a second) and printed once.
  std::atomic<bool> watchFirstPicture{true};
  std::thread firstPictureWatch([&] {
    const auto rendered = [&player] { return player->statistics().framesRendered; };
    while (watchFirstPicture.load()) {
      if (rendered() > 0) {
        char line[96];
        std::snprintf(line, sizeof line, "zorva play: first picture %.0f ms after play",
                      std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        zorvahost::printLine(line);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // A window whose GL does not come up gives way to an off-screen view. Each
  // view is waited for once. An off-screen view without snapshots to write is
  // never read back: its GL stays down (the player still paces and counts its
  // pictures).
  const bool readBack = !pngDir.empty();
  std::shared_ptr<zorva::platform::View> failedView;
  if (view && (window || readBack) && !view->waitForContext(&viewError)) {
    if (window) {
      std::fprintf(stderr, "zorva play: no view in the window (%s), drawing off-screen\n", viewError.c_str());
      failedView = std::exchange(view, zorva::platform::View::makeHeadless(640, 360, &viewError));
      if (view) player->setPlayerView(view);
      if (view && readBack && !view->waitForContext(&viewError)) view.reset();
    } else {
      view.reset();
    }
  }
  if (!view) std::fprintf(stderr, "zorva play: no view, the picture is not drawn: %s\n", viewError.c_str());
  if (failedView) {
    failedView.reset();
    window.reset();
  }
  zorvahost::printLine("zorva play: " + source + ", sound to " + audioOut + (window ? ", in a window" : ""));
  int snapshots = 0;      // written
  int snapshotIndex = 0;  // names the next file
  size_t latencySeen = 0;
  // The ingest rate shown is the last second's: bytes since the previous line
  // (the run's one play counts them from 0).
  uint64_t rateBytes = 0;
  auto rateSince = started;
  // Snapshots: one of the first picture the view can be read for, then one every
  // --png-every seconds. The first may come before the status lines do: a short
  // stream can end before the first of them.
  auto nextSnapshot = started;
  const auto snapshotIfDue = [&](uint64_t framesRendered) {
    if (!view || pngDir.empty() || framesRendered == 0 || Clock::now() < nextSnapshot) return;
    nextSnapshot = Clock::now() + std::chrono::seconds(pngEvery);
    // The view takes the picture's size, so a snapshot shows the stream pixel for pixel.
    if (auto image = player->getLastRenderedImage()) {
      const zorva::platform::Size size{double(image->width()), double(image->height())};
      if (!window && !(view->bounds().size == size)) view->setSize(size.width, size.height);
    }
    char name[64];
    std::snprintf(name, sizeof name, "/frame-%04d.png", snapshotIndex++);
    auto snapshot = view->snapshot();
    if (snapshot && snapshot->writePNG(pngDir + name)) {
      ++snapshots;
    } else {
      std::fprintf(stderr, "zorva play: cannot write %s%s\n", pngDir.c_str(), name);
    }
  };
  snapshotIfDue(player->statistics().framesRendered);
  bool windowSized = false;   // on the printer's thread
  uint64_t mostRendered = 0;  // on the printer's thread; read once it stopped
  {
    zorvahost::StatusPrinter printer([&] {
      const zorva::ZORVPlayerStatistics stats = player->statistics();
      const double secs = std::chrono::duration<double>(Clock::now() - started).count();
      // The window takes the stream's picture size once it is known.
      if (window && !windowSized && stats.framesRendered > 0) {
        if (auto image = player->getLastRenderedImage()) {
          window->resize(int(image->width()), int(image->height()));
          windowSized = true;
        }
      }
      snapshotIfDue(stats.framesRendered);
      const auto now = Clock::now();
      const uint64_t bytes = stats.bytesReceived;
      const double rateSeconds = std::chrono::duration<double>(now - rateSince).count();
      const double kbps = rateSeconds > 0 ? static_cast<double>(bytes - rateBytes) * 8 / 1000 / rateSeconds : 0;
      rateBytes = bytes;
      rateSince = now;
      char line[320];
      mostRendered = std::max(mostRendered, stats.framesRendered);
      std::snprintf(line, sizeof line,
                    "%-10s %6.1f s  rendered %6" PRIu64 "  dropped %4" PRIu64
                    "  in %6.0f kbit/s  A/V %+6.3f s  buffered %5.2f s",
                    stateName(player->currentPlayState()), secs, stats.framesRendered, stats.framesDropped, kbps,
                    stats.avOffsetSeconds, stats.bufferedSeconds);
      if (latency) {
        // The pictures shown since the last line.
        const auto all = zorvahost::shownLatenciesMs();
        const std::vector<double> recent(all.begin() + static_cast<std::ptrdiff_t>(std::min(latencySeen, all.size())),
                                         all.end());
        latencySeen = all.size();
        if (!recent.empty()) {
          const size_t used = std::strlen(line);
          std::snprintf(line + used, sizeof line - used, "  latency %4.0f ms", zorvahost::percentile(recent, 0.5));
        }
      }
      return std::string(line);
    });
    std::optional<Clock::time_point> deadline;
    if (seconds > 0) deadline = started + std::chrono::seconds(seconds);
    // Closing the window ends the play as Ctrl-C does.
    zorvahost::waitUntilStopped(deadline, [&] { return callback->ended() || (window && window->pollClosed()); });
    printer.stop();
  }
  watchFirstPicture.store(false);
  firstPictureWatch.join();
  // A play that showed no picture did not do its job, whatever else it did (the
  // status lines saw the count; a play that ended takes its player's with it).
  const bool showedPicture = mostRendered > 0 || player->statistics().framesRendered > 0;
  player->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last states arrive 100 ms late
  const bool ok = callback->reachedPlaying() && !callback->failed() && showedPicture;
  if (latency) {
    const auto all = zorvahost::shownLatenciesMs();
    char line[200];
    std::snprintf(
        line, sizeof line, "zorva play: glass-to-glass latency p50 %.0f ms, p90 %.0f ms, p99 %.0f ms over %zu pictures",
        zorvahost::percentile(all, 0.5), zorvahost::percentile(all, 0.9), zorvahost::percentile(all, 0.99), all.size());
    zorvahost::printLine(line);
  }
  if (!tracePath.empty() && !zorvahost::writeFrameTrace()) return zorvahost::kExitFailed;
  zorvahost::printLine(
      "zorva play: ended after " + std::to_string(std::chrono::duration<double>(Clock::now() - started).count()) +
      " s, " + std::to_string(snapshots) + " snapshots" + (callback->failed() ? ", with an error" : "") +
      (callback->reachedPlaying() ? "" : ", never playing") + (showedPicture ? "" : ", no picture shown"));
  return ok ? zorvahost::kExitOk : zorvahost::kExitFailed;
}

}  // namespace

ZORVA_COMMAND(play, "play a live stream from a server", runPlay);
