// ALSA PCM access shared by the microphone input and the audio output.

#include "audio/alsa_pcm.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zorva::platform::alsa {

namespace {

// Applies the hardware parameters and then the software parameters, stopping at the first refusal.
// *period goes in as a requested size and is overwritten with the size the device granted only
// when everything succeeds. On failure, *error (when given) reads "step: ALSA message".
bool configure(snd_pcm_t* pcm, Pcm::Direction direction, unsigned rate, unsigned channels, unsigned* period,
               std::string* error) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  auto fail = [error](const char* what, int err) {
    if (error) *error = std::string(what) + ": " + snd_strerror(err);
    return false;
  };
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err < 0) return fail("no configurations", err);
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
    return fail("interleaved access", err);
  }
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16)) < 0) return fail("S16 samples", err);
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0) return fail("channel count", err);
  if ((err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0) return fail("sample rate", err);
  snd_pcm_uframes_t periodFrames = *period;
  int dir = 0;
  // The near setters may move the value to one the device supports, so periodFrames can differ
  // from the request after this call.
  if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &periodFrames, &dir)) < 0) {
    return fail("period size", err);
  }
  // The buffer is asked for as about four periods, for example 1024 granted gives 4096 requested;
  // the device may settle on another size.
  snd_pcm_uframes_t bufferFrames = periodFrames * 4;
  if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &bufferFrames)) < 0) {
    return fail("buffer size", err);
  }
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return fail("hardware parameters", err);
  // Once the parameters are installed, the granted period and buffer are read back, so the
  // software parameters below use the sizes actually in force.
  snd_pcm_hw_params_get_period_size(hw, &periodFrames, &dir);
  snd_pcm_hw_params_get_buffer_size(hw, &bufferFrames);

  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0) return fail("software parameters", err);
  // With avail_min at one period, the descriptors report readiness only when a whole period can
  // move, which is what wait() promises.
  snd_pcm_sw_params_set_avail_min(pcm, sw, periodFrames);
  // Playback begins once a period is written; capture is started by hand.
  snd_pcm_sw_params_set_start_threshold(pcm, sw, direction == Pcm::Direction::Playback ? periodFrames : bufferFrames);
  if ((err = snd_pcm_sw_params(pcm, sw)) < 0) return fail("software parameters", err);
  *period = unsigned(periodFrames);
  return true;
}

}  // namespace

// Opens in non-blocking mode so transfers return at once. On any later failure, p goes out of
// scope and ~Pcm closes the handle already opened.
std::unique_ptr<Pcm> Pcm::open(const std::string& name, Direction direction, unsigned rate, unsigned channels,
                               unsigned periodFrames, std::string* error) {
  std::unique_ptr<Pcm> p(new Pcm());
  p->direction_ = direction;
  const auto stream = direction == Direction::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  int err = snd_pcm_open(&p->pcm_, name.c_str(), stream, SND_PCM_NONBLOCK);
  if (err < 0) {
    // snd_pcm_open failed, so there is no handle; clearing it keeps ~Pcm from dropping or closing
    // one.
    p->pcm_ = nullptr;
    if (error) *error = "cannot open \"" + name + "\": " + snd_strerror(err);
    return nullptr;
  }
  unsigned period = periodFrames;
  if (!configure(p->pcm_, direction, rate, channels, &period, error)) return nullptr;
  // The eventfd is the wake channel: wake() adds to its counter and clearWake() empties it.
  p->wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (p->wakeFd_ < 0) {
    if (error) *error = "eventfd failed";
    return nullptr;
  }
  p->rate_ = rate;
  p->channels_ = channels;
  p->period_ = period;
  return p;
}

Pcm::~Pcm() {
  if (pcm_) {
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool Pcm::start() {
  // The stream is stopped and emptied before prepare, so every start begins from a freshly
  // prepared device whatever state the previous run left.
  snd_pcm_drop(pcm_);
  if (snd_pcm_prepare(pcm_) < 0) return false;
  // Capture does not start by itself, because its start threshold is the whole buffer, so it is
  // started here.
  if (direction_ == Direction::Capture && snd_pcm_start(pcm_) < 0) return false;
  return true;
}

void Pcm::drop() { snd_pcm_drop(pcm_); }

// The counter stays non-zero until clearWake(), so every wait() after a wake returns 0 at once
// until then.
void Pcm::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// A read on an empty non-blocking eventfd fails without blocking, so this may be called when no
// wake is pending.
void Pcm::clearWake() {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_, &value, sizeof value);
}

int Pcm::wait(int timeoutMs) {
  const int count = snd_pcm_poll_descriptors_count(pcm_);
  if (count < 0) return count;
  std::vector<pollfd> fds(size_t(count) + 1);
  // The wake descriptor sits at index 0 and the device's descriptors follow, so the device's
  // events are read from fds.data() + 1.
  fds[0] = {wakeFd_, POLLIN, 0};
  if (count > 0) {
    const int got = snd_pcm_poll_descriptors(pcm_, fds.data() + 1, unsigned(count));
    if (got < 0) return got;
  }
  const int r = ::poll(fds.data(), fds.size(), timeoutMs);
  // An interrupted poll counts as a time-out, so the caller simply loops.
  if (r < 0) return errno == EINTR ? 0 : -errno;
  if (r == 0) return 0;
  // A pending wake is reported as 0 even when the device is also ready, so a stop is seen before
  // any further transfer.
  if (fds[0].revents & POLLIN) return 0;
  unsigned short revents = 0;
  if (count > 0) {
    // ALSA turns the raw descriptor events into the stream's own POLLIN, POLLOUT or POLLERR.
    const int err = snd_pcm_poll_descriptors_revents(pcm_, fds.data() + 1, unsigned(count), &revents);
    if (err < 0) return err;
  }
  if (revents & POLLERR) {
    // An xrun or a suspend shows as an error on the descriptor; the transfer
    // that follows recovers it.
    return 1;
  }
  return (revents & (POLLIN | POLLOUT)) ? 1 : 0;
}

// -EAGAIN means no frames are ready and becomes 0. Overrun or underrun (-EPIPE), suspend
// (-ESTRPIPE) and -EINTR are recovered quietly and also give 0, with *xrun set. Any other error,
// or a failed recovery, is returned negative.
long Pcm::recover(long err, bool* xrun) {
  if (err == -EAGAIN) return 0;
  if (err == -EPIPE || err == -ESTRPIPE || err == -EINTR) {
    if (xrun) *xrun = true;
    const int r = snd_pcm_recover(pcm_, int(err), 1);
    if (r < 0) return r;
    // Recovery leaves capture prepared but not running, and with its buffer-sized start threshold
    // reads alone would not restart it.
    if (direction_ == Direction::Capture) snd_pcm_start(pcm_);
    return 0;
  }
  return err;
}

long Pcm::read(int16_t* data, unsigned long frames, bool* xrun) {
  const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, data, frames);
  return n < 0 ? recover(n, xrun) : long(n);
}

long Pcm::write(const int16_t* data, unsigned long frames, bool* xrun) {
  const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, frames);
  return n < 0 ? recover(n, xrun) : long(n);
}

// A failed query or a negative delay gives 0, so callers never shift a time backwards.
long Pcm::delay() {
  snd_pcm_sframes_t d = 0;
  if (snd_pcm_delay(pcm_, &d) < 0 || d < 0) return 0;
  return long(d);
}

}  // namespace zorva::platform::alsa
