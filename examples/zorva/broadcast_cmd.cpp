// zorva broadcast: camera and microphone to a server.

#include <cstdio>
#include <string>

#include "common.h"

namespace {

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

void defineFlags(zorvahost::Flags& flags) {
  flags.add("host", "HOST", "server host name or address");
  flags.add("port", "N", "server port", "1935");
  flags.add("app", "NAME", "application name", "live");
  flags.add("stream", "NAME", "stream name");
  flags.add("user", "NAME", "user name for the server's login");
  flags.add("password-file", "PATH", "file whose first line is the password (else $ZORVA_PASSWORD)");
  flags.add("camera", "DEVICE", "camera: v4l2:/dev/videoN, test: (synthetic)");
  flags.add("mic", "DEVICE", "microphone: alsa:NAME, test: (440 Hz tone), test:hz=880");
  flags.add("width", "N", "video width", "640");
  flags.add("height", "N", "video height", "480");
  flags.add("fps", "N", "frames per second", "30");
  flags.add("video-bitrate", "BPS", "video bitrate in bit/s", "1500000");
  flags.add("audio-bitrate", "BPS", "audio bitrate in bit/s (0: chosen from the rate)", "0");
  flags.add("seconds", "N", "stop after this many seconds (0: until Ctrl-C)", "0");
  flags.add("log-level", "N", "SDK log level: 0 off, 1 errors, 2 verbose", "1");
}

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
  std::fprintf(stderr, "zorva broadcast: not available in this build yet\n");
  return zorvahost::kExitFailed;
}

}  // namespace

ZORVA_COMMAND(broadcast, "broadcast camera and microphone to a server", runBroadcast);
