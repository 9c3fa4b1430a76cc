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
// Or the test sets the pace, with no thread and no clock: pushUntil(seconds)
// pushes, on the caller's thread, every frame whose media time has come by
// then. A test that plays the stream on the manual display link and audio
// output then judges the same thing on any machine, however slow.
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

// Media of another shape, made on each call: the picture's size and rate, the
// frames from one key frame to the next, and `seconds` of pictures and of the
// 440 Hz tone (44100 Hz stereo).
struct TestMediaShape {
  int width = 640;
  int height = 360;
  int framesPerSecond = 15;
  int keyFrameInterval = 15;
  double seconds = 8.0;
};
std::shared_ptr<const TestMedia> makeTestMedia(const TestMediaShape& shape);

// Pushes all of the media to the stream at once (a recording sent as fast as
// the socket allows), with the timecodes PacedFeeder gives it: the
// configurations, then audio and video interleaved by time.
void pushAllAtOnce(testserver::TestServer& server, const std::string& stream, const TestMedia& media);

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
  // Instead of start(): pushes the configurations (on the first call), then
  // every frame whose media time is at or before `seconds`, here and now.
  // Returns the media time of the last video frame pushed so far (-1: none).
  double pushUntil(double seconds);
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
  // The media time of the next frame to push (after a loop's end, the next
  // pass's first), or a negative number when the media is over.
  double nextTime();
  // Pushes the next frame, at media time `next`.
  void pushNext(double next);

  testserver::TestServer& server_;
  std::string stream_;
  std::shared_ptr<const TestMedia> media_;
  const bool loop_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<size_t> videoSent_{0};
  std::atomic<bool> finished_{false};
  // Where the run is: the next audio and video frame of the pass, and the
  // media time at which the pass began (each loop goes on where the longer of
  // the two streams ended). Touched by one thread: the run's, or pushUntil's
  // caller.
  bool configured_ = false;
  size_t v_ = 0, a_ = 0;
  double passStart_ = 0;
  double lastVideoTime_ = -1;
};

}  // namespace zorva::testsupport
