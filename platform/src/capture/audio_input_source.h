#pragma once

// The devices behind AudioInputQueue: each delivers 16-bit interleaved PCM at
// the rate and channel count it was opened with.

#include <cstdint>
#include <memory>
#include <string>

namespace zorva::platform::audio_input {

class Source {
 public:
  virtual ~Source() = default;

  // The rate the device records at.
  virtual double sampleRate() const = 0;
  // Frames one read() delivers at most.
  virtual uint32_t periodFrames() const = 0;

  // Begins recording; clears an earlier wake(). False when the device fails.
  // Called while no reader runs.
  virtual bool start() = 0;
  // Stops recording, dropping what the device holds. Called by the reader.
  virtual void halt() = 0;

  // On the reader thread: waits for audio and copies up to maxFrames frames
  // into data. Returns the frames copied with *hostTime the monotonic time in ns
  // at which the first of them was recorded; 0 when woken (or when nothing
  // came for a while); negative when the device failed for good.
  virtual long read(int16_t* data, uint32_t maxFrames, int64_t* hostTime) = 0;
  // From any thread: makes a waiting read() return 0 now, and every later one
  // until start().
  virtual void wake() = 0;
};

// "test:" options: "hz=<frequency>" and "level=<peak, 0..1>", comma separated.
std::unique_ptr<Source> makeToneSource(const std::string& options, double rate, uint32_t channels, std::string* error);
std::unique_ptr<Source> makeAlsaSource(const std::string& pcmName, double rate, uint32_t channels, std::string* error);

}  // namespace zorva::platform::audio_input
