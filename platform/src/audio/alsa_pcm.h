#pragma once

// A 16-bit interleaved ALSA PCM in non-blocking mode with a wake-up event, so
// that the thread that waits on it can be stopped from another thread at once.
// One thread does the I/O; wake() may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>

typedef struct _snd_pcm snd_pcm_t;

namespace zorva::platform::alsa {

class Pcm {
 public:
  enum class Direction { Capture, Playback };

  // Opens `name` at exactly `rate` and `channels` with periods near
  // `periodFrames`. Null (with *error set) when ALSA refuses.
  static std::unique_ptr<Pcm> open(const std::string& name, Direction direction, unsigned rate, unsigned channels,
                                   unsigned periodFrames, std::string* error);
  ~Pcm();
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;

  unsigned rate() const { return rate_; }
  unsigned channels() const { return channels_; }
  unsigned periodFrames() const { return period_; }

  // Prepares the device (and starts it for capture). False on failure.
  bool start();
  // Drops what the device holds.
  void drop();

  // Waits until at least one period can be transferred, wake() is called or
  // the time-out passes. 1 ready, 0 woken or timed out, negative on error.
  int wait(int timeoutMs);
  void wake();
  void clearWake();

  // Transfer up to `frames` frames without blocking. Frames moved (0 when none
  // are ready or after a recovered over/underrun, then *xrun is set), or a
  // negative errno when the device failed for good.
  long read(int16_t* data, unsigned long frames, bool* xrun);
  long write(const int16_t* data, unsigned long frames, bool* xrun);
  // Frames between the application and the converters (snd_pcm_delay), 0 when
  // unknown.
  long delay();

 private:
  Pcm() = default;
  long recover(long err, bool* xrun);

  snd_pcm_t* pcm_ = nullptr;
  int wakeFd_ = -1;
  Direction direction_ = Direction::Capture;
  unsigned rate_ = 0;
  unsigned channels_ = 0;
  unsigned period_ = 0;
};

}  // namespace zorva::platform::alsa
