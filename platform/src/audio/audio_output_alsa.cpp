// The "alsa:<pcm>" output: one render call per device period.

#include <zorva/platform/Clock.h>

#include <cmath>

#include "audio/alsa_pcm.h"
#include "audio/audio_output_backend.h"

namespace zorva::platform::audio_output {

namespace {

// This is only a request. run() uses the period the device actually granted.
constexpr unsigned kAlsaPeriodFrames = 1024;
// This bounds each wait, so stopRequested() is checked at least this often even when no wake()
// comes.
constexpr int kWaitMillis = 200;

class AlsaBackend final : public Backend {
 public:
  explicit AlsaBackend(std::unique_ptr<alsa::Pcm> pcm) : pcm_(std::move(pcm)) {}

  bool prepare() override {
    pcm_->clearWake();
    return pcm_->start();
  }

  // Renders one granted period at a time, then writes it out over as many passes as the
  // non-blocking device needs. It waits only when part of a period is still left over.
  void run(Renderer& renderer) override {
    const unsigned channels = pcm_->channels();
    const unsigned period = pcm_->periodFrames();
    const int16_t* pending = nullptr;
    unsigned long left = 0;
    while (!renderer.stopRequested()) {
      if (left == 0) {
        // A new period will play after what the device already holds, for example a delay of 2048
        // frames at 48000 Hz puts it 42,666,667 ns from now.
        const int64_t due = monotonicNanos() + std::llround(double(pcm_->delay()) * 1e9 / pcm_->rate());
        pending = renderer.render(period, due);
        left = period;
      }
      bool xrun = false;
      const long n = pcm_->write(pending, left, &xrun);
      // Only an unrecoverable device error ends the loop here; a recovered xrun returns 0 and is
      // retried.
      if (n < 0) break;
      pending += size_t(n) * channels;
      left -= static_cast<unsigned long>(n);
      // A wait that returns 0 (woken or timed out) goes back to the loop condition, which is where
      // a stop is noticed.
      if (left > 0 && pcm_->wait(kWaitMillis) < 0) break;
    }
    pcm_->drop();
  }

  void wake() override { pcm_->wake(); }

 private:
  std::unique_ptr<alsa::Pcm> pcm_;
};

}  // namespace

std::unique_ptr<Backend> makeAlsaBackend(const std::string& pcmName, const AudioStreamBasicDescription& format,
                                         std::string* error) {
  // The PCM takes an unsigned rate, so a fractional one such as 44100.5 is refused rather than
  // truncated.
  if (format.sampleRate != std::floor(format.sampleRate)) {
    if (error) *error = "ALSA needs a whole sample rate";
    return nullptr;
  }
  auto pcm = alsa::Pcm::open(pcmName.empty() ? "default" : pcmName, alsa::Pcm::Direction::Playback,
                             unsigned(format.sampleRate), format.channelsPerFrame, kAlsaPeriodFrames, error);
  if (!pcm) return nullptr;
  return std::make_unique<AlsaBackend>(std::move(pcm));
}

}  // namespace zorva::platform::audio_output
