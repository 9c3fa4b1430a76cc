// The "null:" output: discards the audio, pulling it at the format's rate by
// its own steady clock (ALSA's null device does not pace itself). The "wav:"
// output is the same device with a file behind it.

#include <zorva/platform/Clock.h>
#include <zorva/platform/ThreadAnnotations.h>

#include <chrono>
#include <cmath>

#include "audio/audio_output_backend.h"

namespace zorva::platform::audio_output {

namespace {

constexpr uint32_t kNullSliceFrames = 1024;
// A render thread this many slices late skips ahead rather than catching up.
constexpr int64_t kMaxLateSlices = 4;

class NullBackend final : public Backend {
 public:
  NullBackend(double rate, std::unique_ptr<SliceSink> sink) : rate_(rate), sink_(std::move(sink)) {}

  bool prepare() override {
    MutexLock lock(mutex_);
    woken_ = false;
    return true;
  }

  void run(Renderer& renderer) override {
    using Clock = std::chrono::steady_clock;
    auto anchorSteady = Clock::now();
    int64_t anchorHost = monotonicNanos();
    int64_t frames = 0;  // since the anchor
    while (!renderer.stopRequested()) {
      const int16_t* samples = renderer.render(kNullSliceFrames, anchorHost + nanosFor(frames));
      if (sink_) sink_->write(samples, kNullSliceFrames);
      frames += kNullSliceFrames;
      const auto due = anchorSteady + std::chrono::nanoseconds(nanosFor(frames));
      const auto now = Clock::now();
      if (now - due > std::chrono::nanoseconds(nanosFor(kMaxLateSlices * kNullSliceFrames))) {
        anchorSteady = now;
        anchorHost = monotonicNanos();
        frames = 0;
        continue;
      }
      MutexLock lock(mutex_);
      while (!woken_) {
        if (!cv_.waitUntil(mutex_, due)) break;
      }
    }
    if (sink_) sink_->flush();
  }

  void wake() override {
    MutexLock lock(mutex_);
    woken_ = true;
    cv_.notifyAll();
  }

 private:
  int64_t nanosFor(int64_t frames) const { return std::llround(double(frames) * 1e9 / rate_); }

  const double rate_;
  const std::unique_ptr<SliceSink> sink_;
  Mutex mutex_;
  ConditionVariable cv_;
  bool woken_ ZORVA_GUARDED_BY(mutex_) = false;
};

}  // namespace

std::unique_ptr<Backend> makeNullBackend(const AudioStreamBasicDescription& format) {
  return std::make_unique<NullBackend>(format.sampleRate, nullptr);
}

std::unique_ptr<Backend> makeClockedBackend(const AudioStreamBasicDescription& format,
                                            std::unique_ptr<SliceSink> sink) {
  return std::make_unique<NullBackend>(format.sampleRate, std::move(sink));
}

}  // namespace zorva::platform::audio_output
