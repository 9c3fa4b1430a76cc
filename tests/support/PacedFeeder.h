#pragma once

// A live stream for playback tests: H.264 of the synthetic camera's pattern
// (the frame index drawn in each frame) and a 440 Hz AAC tone, made once, then
// pushed by the test server to a stream's players in real time, audio and video
// interleaved by time.
//
//   auto media = testsupport::liveTestMedia();   // shared by the tests of a run
//   testsupport::PacedFeeder feeder(server, "cam", *media);
//   feeder.start();
//   ...
//   feeder.setPaused(true);  // the stream goes quiet (no bytes) until resumed
//   feeder.stop();
//
// The media lasts a few seconds. A test whose steps take real time (a player
// that must reach playing, a stall, playing again) sets `loop`: the stream then
// goes on for as long as the test runs, however slow the machine, instead of
// ending under it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorva::testserver {
class TestServer;
}

namespace zorva::testsupport {

struct TestMedia {
  int width = 0;
  int height = 0;
  int framesPerSecond = 0;
  double sampleRate = 0;
  uint32_t channels = 0;
  // FLV bodies: the configurations, then one body per access unit.
  std::vector<uint8_t> videoConfig;
  std::vector<uint8_t> audioConfig;
  struct Frame {
    uint64_t index = 0;  // the index drawn in the picture
    bool key = false;
    std::vector<uint8_t> body;
  };
  std::vector<Frame> video;
  std::vector<std::vector<uint8_t>> audio;  // 1024 frames each
};

// 640x360 at 15 frames a second with a key frame every second, and 44100 Hz
// stereo AAC: `seconds` of each. Made on the first call of a run for the
// largest duration asked so far.
std::shared_ptr<const TestMedia> liveTestMedia(double seconds = 8.0);

class PacedFeeder {
 public:
  // Wire timecodes start at 1000 ms (a timecode of 0 is dropped by players).
  static constexpr uint64_t kTimecodeBase = 1000;

  // With `loop`, the media starts again from its first frame (a key frame) each
  // time it ends, the times going on; the indexes drawn in the pictures start
  // again too.
  PacedFeeder(testserver::TestServer& server, std::string stream, std::shared_ptr<const TestMedia> media,
              bool loop = false);
  ~PacedFeeder();  // stop()
  PacedFeeder(const PacedFeeder&) = delete;
  PacedFeeder& operator=(const PacedFeeder&) = delete;

  // Pushes the configurations, then the media as its time comes.
  void start();
  void stop();
  // While paused nothing is pushed; afterwards the stream goes on where it
  // stopped, its times shifted by the pause.
  void setPaused(bool paused);
  // Video frames pushed so far.
  size_t videoFramesSent() const { return videoSent_.load(); }
  // The run is over: all the media pushed (never while looping), or stopped.
  bool finished() const { return finished_.load(); }

 private:
  void run();

  testserver::TestServer& server_;
  std::string stream_;
  std::shared_ptr<const TestMedia> media_;
  const bool loop_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<size_t> videoSent_{0};
  std::atomic<bool> finished_{false};
};

}  // namespace zorva::testsupport
