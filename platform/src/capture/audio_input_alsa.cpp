// The "alsa:<pcm>" microphone.

#include <zorva/platform/Clock.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "audio/alsa_pcm.h"
#include "capture/audio_input_source.h"

namespace zorva::platform::audio_input {

namespace {

// Passed to alsa::Pcm::open as the period size; periodFrames() reports pcm_->periodFrames(), not
// this constant.
constexpr unsigned kAlsaPeriodFrames = 1024;
// Each wait gives up after this long, and read() then returns what wait returned (0 or negative).
constexpr int kWaitMillis = 200;
// Host times follow the frame count; an estimate further off than this (frames
// lost, or a device clock far from ours) starts a new line.
constexpr int64_t kReanchorNanos = 20'000'000;

class AlsaSource final : public Source {
 public:
  explicit AlsaSource(std::unique_ptr<alsa::Pcm> pcm) : pcm_(std::move(pcm)) {}

  double sampleRate() const override { return pcm_->rate(); }
  uint32_t periodFrames() const override { return pcm_->periodFrames(); }

  bool start() override {
    pcm_->clearWake();
    anchored_ = false;
    frames_ = 0;
    return pcm_->start();
  }

  void halt() override { pcm_->drop(); }

  // Host times are laid along the frame count from an anchor, so blocks are spaced exactly by
  // their length. Re-anchoring happens on the first read after start(), after an xrun, or when the
  // clock estimate drifts past kReanchorNanos. Example: rate 48000, anchor at frame 0 and time T;
  // a block starting at frame 4096 gets T + 85,333,333 ns.
  long read(int16_t* data, uint32_t maxFrames, int64_t* hostTime) override {
    for (;;) {
      const int ready = pcm_->wait(kWaitMillis);
      if (ready <= 0) return ready;
      bool xrun = false;
      const long n = pcm_->read(data, maxFrames, &xrun);
      if (n < 0) return n;
      // Lost frames break the link between frame count and time, so the next estimate becomes a
      // new anchor.
      if (xrun) anchored_ = false;
      // An empty read is not reported as 0, which would mean woken; it waits again.
      if (n == 0) continue;
      // The first frame read was recorded (frames read + frames still in the
      // device) ago.
      const int64_t estimate = monotonicNanos() - nanosFor(n + pcm_->delay());
      const int64_t predicted = anchorHost_ + nanosFor(frames_ - anchorFrame_);
      if (!anchored_ || std::llabs(estimate - predicted) > kReanchorNanos) {
        // A re-anchor while already anchored stays above the last block's time, so reported times
        // never go backwards.
        anchorHost_ = anchored_ ? std::max(estimate, lastHost_ + 1) : estimate;
        anchorFrame_ = frames_;
        anchored_ = true;
      }
      *hostTime = lastHost_ = anchorHost_ + nanosFor(frames_ - anchorFrame_);
      frames_ += n;
      return n;
    }
  }

  void wake() override { pcm_->wake(); }

 private:
  int64_t nanosFor(int64_t frames) const { return std::llround(double(frames) * 1e9 / pcm_->rate()); }

  std::unique_ptr<alsa::Pcm> pcm_;
  // The reader's.
  bool anchored_ = false;
  int64_t frames_ = 0;
  int64_t anchorFrame_ = 0;
  int64_t anchorHost_ = 0;
  int64_t lastHost_ = 0;
};

}  // namespace

std::unique_ptr<Source> makeAlsaSource(const std::string& pcmName, double rate, uint32_t channels, std::string* error) {
  // The rate is passed to open as an unsigned integer, so a rate like 44100.5 is refused here.
  if (rate != std::floor(rate)) {
    if (error) *error = "ALSA needs a whole sample rate";
    return nullptr;
  }
  // An empty name opens "default".
  auto pcm = alsa::Pcm::open(pcmName.empty() ? "default" : pcmName, alsa::Pcm::Direction::Capture, unsigned(rate),
                             channels, kAlsaPeriodFrames, error);
  if (!pcm) return nullptr;
  return std::make_unique<AlsaSource>(std::move(pcm));
}

}  // namespace zorva::platform::audio_input
