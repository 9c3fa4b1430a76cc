// The "test:" microphone: a sine tone, paced by its own steady clock so that a
// period is handed out when its last frame would have been recorded.

#include <zorva/platform/Clock.h>
#include <zorva/platform/ThreadAnnotations.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string_view>

#include "capture/audio_input_source.h"

namespace zorva::platform::audio_input {

namespace {

// read() hands out at most this many frames, and periodFrames() reports it.
constexpr uint32_t kTonePeriodFrames = 1024;

// The whole text must be one finite number: "0.25" and "1e3" pass; "", "3x" and "inf" fail.
bool parseNumber(std::string_view text, double* out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end && std::isfinite(*out);
}

class ToneSource final : public Source {
 public:
  // step_ is the phase advance per frame: 440 Hz at 48000 gives about 0.0576 rad. amplitude_ is
  // the peak in int16 units: level 0.5 gives 16383.5.
  ToneSource(double rate, uint32_t channels, double hz, double level)
      : rate_(rate), channels_(channels), step_(2 * std::numbers::pi * hz / rate), amplitude_(level * 32767.0) {}

  double sampleRate() const override { return rate_; }
  uint32_t periodFrames() const override { return kTonePeriodFrames; }

  bool start() override {
    MutexLock lock(mutex_);
    woken_ = false;
    startSteady_ = std::chrono::steady_clock::now();
    startHost_ = monotonicNanos();
    frames_ = 0;
    return true;
  }

  void halt() override {}

  // Each block is due when its last frame would have been recorded: with rate 48000, frames_ 0 and
  // 1024 frames, that is startSteady_ + 21,333,333 ns. Its host time is when its first frame
  // began.
  long read(int16_t* data, uint32_t maxFrames, int64_t* hostTime) override {
    const uint32_t frames = std::min(maxFrames, kTonePeriodFrames);
    if (frames == 0) return 0;
    {
      MutexLock lock(mutex_);
      const auto due = startSteady_ + std::chrono::nanoseconds(nanosFor(frames_ + frames));
      while (!woken_) {
        // The loop waits again while waitUntil returns true without a wake(); it leaves once
        // waitUntil returns false.
        if (!cv_.waitUntil(mutex_, due)) break;
      }
      // A woken read leaves frames_ as it was and writes neither data nor hostTime.
      if (woken_) return 0;
      *hostTime = startHost_ + nanosFor(frames_);
      frames_ += frames;
    }
    // Samples are made outside the lock because phase_ belongs to the reader alone. Each frame
    // copies one value to every channel.
    for (uint32_t i = 0; i < frames; ++i) {
      const auto v = static_cast<int16_t>(std::lround(amplitude_ * std::sin(phase_)));
      for (uint32_t c = 0; c < channels_; ++c) data[size_t(i) * channels_ + c] = v;
      phase_ += step_;
      // Keeping the phase below 2π stops it from growing without bound, which would cost sin
      // precision.
      if (phase_ >= 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
    }
    return long(frames);
  }

  // The flag stays set until start() clears it, so every later read returns 0 at once.
  void wake() override {
    MutexLock lock(mutex_);
    woken_ = true;
    cv_.notifyAll();
  }

 private:
  int64_t nanosFor(int64_t frames) const { return std::llround(double(frames) * 1e9 / rate_); }

  const double rate_;
  const uint32_t channels_;
  const double step_;
  const double amplitude_;
  double phase_ = 0;  // the reader's

  Mutex mutex_;
  ConditionVariable cv_;
  bool woken_ ZORVA_GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point startSteady_ ZORVA_GUARDED_BY(mutex_);
  int64_t startHost_ ZORVA_GUARDED_BY(mutex_) = 0;
  int64_t frames_ ZORVA_GUARDED_BY(mutex_) = 0;
};

}  // namespace

// Options are comma-separated "key=value" items applied in order, so a repeated key takes its last
// value. Empty options keep 440 Hz at level 0.5. Example: "hz=1000,level=0.25". A missing "=", an
// empty item such as a leading comma, a bad number, an unknown key or a value out of range fails.
// hz must stay below half the rate.
std::unique_ptr<Source> makeToneSource(const std::string& options, double rate, uint32_t channels, std::string* error) {
  double hz = 440, level = 0.5;
  std::string_view rest = options;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    double value = 0;
    if (eq == std::string_view::npos || !parseNumber(item.substr(eq + 1), &value)) {
      if (error) *error = "bad tone option \"" + std::string(item) + "\"";
      return nullptr;
    }
    if (key == "hz" && value > 0 && value < rate / 2) {
      hz = value;
    } else if (key == "level" && value >= 0 && value <= 1) {
      level = value;
    } else {
      if (error) *error = "bad tone option \"" + std::string(item) + "\"";
      return nullptr;
    }
  }
  return std::make_unique<ToneSource>(rate, channels, hz, level);
}

}  // namespace zorva::platform::audio_input
