/*
 * Models an audio session in process: category, mode and options, preferred, hardware and current
 * sample rates, an active flag, input channels and other-audio state, all under mutex_. Setters
 * validate their arguments, then consult failures_, where setFailure can plant an error per
 * operation that is returned instead of applying the change. The current rate follows the
 * preferred one only while active and when it lies between 8 and 192 kHz, otherwise the hardware
 * rate. Interruptions and route changes are posted to the NotificationCenter the session was built
 * with, and reset restores the defaults.
 */
#include <zorva/platform/AudioSession.h>

#include <cmath>

namespace zorva::platform {

namespace {

constexpr double kDefaultRate = 48000;
constexpr double kLowestRate = 8000;
constexpr double kHighestRate = 192000;
constexpr double kFramesPerIOBuffer = 1024;

// Copies the error only when the caller gave somewhere to put it, and always returns false so
// callers can return its result directly.
bool fail(AudioSessionError* out, const AudioSessionError& error) {
  if (out) *out = error;
  return false;
}

AudioSessionError badParam(const char* what) { return AudioSessionError{kAudioSessionErrorBadParam, what}; }

// Accepts any value whose integer lies between Ambient and MultiRoute inclusive.
bool validCategory(AudioSessionCategory category) {
  return static_cast<int>(category) >= static_cast<int>(AudioSessionCategory::Ambient) &&
         static_cast<int>(category) <= static_cast<int>(AudioSessionCategory::MultiRoute);
}

bool validMode(AudioSessionMode mode) {
  return static_cast<int>(mode) >= static_cast<int>(AudioSessionMode::Default) &&
         static_cast<int>(mode) <= static_cast<int>(AudioSessionMode::SpokenAudio);
}

}  // namespace

AudioSession& AudioSession::shared() {
  // Created on first use and never deleted, bound to the default notification center.
  static auto* session = new AudioSession(NotificationCenter::defaultCenter());
  return *session;
}

AudioSession::AudioSession(NotificationCenter& center) : center_(center) {}

bool AudioSession::setCategory(AudioSessionCategory category, AudioSessionMode mode, uint64_t options,
                               AudioSessionError* error) {
  if (!validCategory(category)) return fail(error, badParam("The audio session category is not valid."));
  if (!validMode(mode)) return fail(error, badParam("The audio session mode is not valid."));
  // Any bit outside kAudioSessionCategoryOptionsAll rejects the whole call.
  if (options & ~kAudioSessionCategoryOptionsAll) {
    return fail(error, badParam("The audio session category options are not valid."));
  }
  MutexLock lock(mutex_);
  // A planted failure is returned and category, mode and options stay as they were.
  if (const auto& failure = failures_[static_cast<int>(AudioSessionOperation::SetCategory)]) {
    return fail(error, *failure);
  }
  category_ = category;
  mode_ = mode;
  options_ = options;
  return true;
}

bool AudioSession::setCategory(AudioSessionCategory category, uint64_t options, AudioSessionError* error) {
  // mode() takes the lock separately, so a concurrent setCategory may change the mode between this
  // read and the set.
  return setCategory(category, mode(), options, error);
}

AudioSessionCategory AudioSession::category() const {
  MutexLock lock(mutex_);
  return category_;
}

AudioSessionMode AudioSession::mode() const {
  MutexLock lock(mutex_);
  return mode_;
}

uint64_t AudioSession::categoryOptions() const {
  MutexLock lock(mutex_);
  return options_;
}

bool AudioSession::setPreferredSampleRate(double rate, AudioSessionError* error) {
  // Zero and out-of-range rates are still stored; they just never become the current rate, so 4000
  // leaves an active session on the hardware rate.
  if (!std::isfinite(rate) || rate < 0) return fail(error, badParam("The preferred sample rate is not valid."));
  MutexLock lock(mutex_);
  if (const auto& failure = failures_[static_cast<int>(AudioSessionOperation::SetPreferredSampleRate)]) {
    return fail(error, *failure);
  }
  preferredRate_ = rate;
  return true;
}

double AudioSession::preferredSampleRate() const {
  MutexLock lock(mutex_);
  return preferredRate_;
}

bool AudioSession::setActive(bool active, uint64_t /*options*/, AudioSessionError* error) {
  MutexLock lock(mutex_);
  const auto op = active ? AudioSessionOperation::Activate : AudioSessionOperation::Deactivate;
  // Planted failures are checked before the no-op case, so activating an already active session
  // still fails while one is set.
  if (const auto& failure = failures_[static_cast<int>(op)]) return fail(error, *failure);
  if (active == active_) return true;
  active_ = active;
  // With preferred 44100 and hardware 48000, activating gives 44100; deactivating always returns
  // to the hardware rate.
  if (active && preferredRate_ >= kLowestRate && preferredRate_ <= kHighestRate) {
    currentRate_ = preferredRate_;
  } else {
    currentRate_ = hardwareRate_;
  }
  return true;
}

bool AudioSession::isActive() const {
  MutexLock lock(mutex_);
  return active_;
}

double AudioSession::sampleRate() const {
  MutexLock lock(mutex_);
  return currentRate_;
}

double AudioSession::ioBufferDuration() const {
  MutexLock lock(mutex_);
  // 1024 frames at 48000 Hz gives about 21.3 ms.
  return kFramesPerIOBuffer / currentRate_;
}

int64_t AudioSession::inputNumberOfChannels() const {
  MutexLock lock(mutex_);
  return inputChannels_;
}

bool AudioSession::isOtherAudioPlaying() const {
  MutexLock lock(mutex_);
  return otherAudioPlaying_;
}

void AudioSession::setHardwareSampleRate(double rate) {
  if (!std::isfinite(rate) || rate <= 0) return;
  MutexLock lock(mutex_);
  // Decided before hardwareRate_ changes: while a valid preferred rate is in force the current
  // rate stays put, and the new hardware rate applies only on deactivation.
  const bool preferredApplies = active_ && preferredRate_ >= kLowestRate && preferredRate_ <= kHighestRate;
  hardwareRate_ = rate;
  if (!preferredApplies) currentRate_ = rate;
}

void AudioSession::setInputNumberOfChannels(int64_t channels) {
  MutexLock lock(mutex_);
  inputChannels_ = channels;
}

void AudioSession::setOtherAudioPlaying(bool playing) {
  MutexLock lock(mutex_);
  otherAudioPlaying_ = playing;
}

void AudioSession::setFailure(AudioSessionOperation operation, std::optional<AudioSessionError> error) {
  const int i = static_cast<int>(operation);
  // Values below 0 or above SetPreferredSampleRate are ignored; passing nullopt clears a planted
  // failure.
  if (i < 0 || i > static_cast<int>(AudioSessionOperation::SetPreferredSampleRate)) return;
  MutexLock lock(mutex_);
  failures_[i] = std::move(error);
}

void AudioSession::postInterruption(uint64_t type, uint64_t options) {
  // A begun interruption deactivates the session and drops to the hardware rate; an ended one
  // leaves it inactive until setActive is called.
  if (type == kAudioSessionInterruptionTypeBegan) {
    MutexLock lock(mutex_);
    active_ = false;
    currentRate_ = hardwareRate_;
  }
  UserInfo info{{kAudioSessionInterruptionTypeKey, type}};
  if (type == kAudioSessionInterruptionTypeEnded) info.emplace(kAudioSessionInterruptionOptionKey, options);
  // Posted after the lock is released, so observers can call back into the session without
  // deadlocking.
  center_.post(kAudioSessionInterruptionNotification, std::move(info));
}

void AudioSession::postRouteChange(uint64_t reason) {
  center_.post(kAudioSessionRouteChangeNotification, {{kAudioSessionRouteChangeReasonKey, reason}});
}

void AudioSession::reset() {
  MutexLock lock(mutex_);
  // These are the defaults: no preferred rate, 48 kHz hardware and current rates, inactive, one
  // input channel, and no planted failures.
  category_ = AudioSessionCategory::SoloAmbient;
  mode_ = AudioSessionMode::Default;
  options_ = 0;
  preferredRate_ = 0;
  hardwareRate_ = kDefaultRate;
  currentRate_ = kDefaultRate;
  active_ = false;
  inputChannels_ = 1;
  otherAudioPlaying_ = false;
  for (auto& failure : failures_) failure.reset();
}

}  // namespace zorva::platform
