/*
 * Sets up the shared audio session, owns an AACEncoder capture engine, and relays what that engine
 * reports (encoded frames, PCM frames and levels) to registered audio sinks. make configures and
 * activates the session and builds an engine only if activation succeeds; prepareForBroadcast
 * stops and rebuilds the engine for each broadcast and snaps the configured sample rate to an AAC
 * rate. startBroadcasting, when the engine is in PCM capture mode, asks the sinks in turn whether
 * they can convert the recorded format, and restarts in AAC mode once one refuses. mutex_ guards
 * config, status, engine and flags; muted_ and pcmAgreed_ are atomics, and the engine callbacks
 * take no lock.
 */
#include "zorva/capture/ZORVAudioDevice.h"

#include <zorv/push_publish_media.h>
#include <zorva/platform/AudioSession.h>
#include <zorva/platform/CapturePermissions.h>

#include <algorithm>

#include "foundation/ZORVErrorUtilities.h"
#include "zorva/capture/PCMToAACConverter.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZORVSinks.h"

namespace zorva {

namespace zp = platform;

namespace {

// Upper bound for the sample rate; configured rates above it are clamped before rounding.
constexpr uint64_t kMaxSampleRate = 48000;
constexpr int64_t kNanosPerSecond = 1000000000;

// Failures are only logged; make carries on with the next session step.
void logSessionFailure(const zp::AudioSessionError& error) {
  ZORV_LOG_VERBOSE("Error %d, %s", int(error.code), error.description.c_str());
}

// The AAC rate equal to `rate`, else the first above it; `rate` when none is.
uint64_t roundUpToAACRate(uint64_t rate) {
  // Room for up to 16 table entries; sizeof passes the array's size in bytes.
  uint32_t rates[16] = {};
  const uint32_t count = aacSampleRates(rates, sizeof rates);
  // Sorted so the first rate not below the request is the smallest such one: if the table held
  // 44100 and 48000, a request of 45000 gives 48000.
  std::sort(rates, rates + count);
  for (uint32_t i = 0; i < count; ++i) {
    if (rates[i] >= rate) return rates[i];
  }
  return rate;
}

// Asks for the microphone once, when its permission is not settled yet (a
// status other than restricted, denied or authorized); the answer is only logged.
void requestMicrophoneAccessIfUndetermined() {
  auto& permissions = zp::CapturePermissions::shared();
  switch (permissions.authorizationStatus(zp::CaptureMediaType::Audio)) {
    case zp::kCaptureAuthorizationRestricted:
    case zp::kCaptureAuthorizationDenied:
    case zp::kCaptureAuthorizationAuthorized:
      return;
    default:
      break;
  }
  permissions.requestAccess(zp::CaptureMediaType::Audio, [](bool granted) {
    ZORV_LOG_VERBOSE("Permission for microphone is %s", granted ? "granted" : "denied");
  });
}

}  // namespace

std::shared_ptr<ZORVAudioDevice> ZORVAudioDevice::make(uint64_t /*options*/) {
  // Owned by a shared_ptr before the engine is made, because makeEngineLocked needs weak_from_this
  // to work.
  std::shared_ptr<ZORVAudioDevice> device(new ZORVAudioDevice());
  auto& session = zp::AudioSession::shared();
  zp::AudioSessionError error;
  // The session is deactivated before the category and preferred rate change, then reactivated;
  // each step runs even if an earlier one failed.
  if (!session.setActive(false, 0, &error)) logSessionFailure(error);
  if (!session.setCategory(zp::kAudioSessionCategoryPlayAndRecord, kSessionCategoryOptions, &error)) {
    logSessionFailure(error);
  }
  if (!session.setPreferredSampleRate(kPreferredSampleRate, &error)) logSessionFailure(error);
  // Only this final activation decides audioActive_ and whether an engine exists.
  const bool active = session.setActive(true, 0, &error);
  if (!active) logSessionFailure(error);
  ZORV_LOG_VERBOSE("Sample Rate:%0.0fHz I/O Buffer Duration:%f", session.sampleRate(), session.ioBufferDuration());
  {
    Lock lock(device->mutex_);
    device->audioActive_ = active;
    if (active) device->aacEncoder_ = device->makeEngineLocked();
  }
  requestMicrophoneAccessIfUndetermined();
  return device;
}

ZORVAudioDevice::ZORVAudioDevice() : deviceStatus_(ZORVBroadcastStatus::statusWithState(ZORVBroadcastStateIdle)) {
  // One slot is made here so completedPCMFrameData can overwrite index 0 without resizing.
  pcmList_.buffers.resize(1);
}

ZORVAudioDevice::~ZORVAudioDevice() {
  std::shared_ptr<AACEncoder> engine;
  {
    Lock lock(mutex_);
    engine = std::move(aacEncoder_);
  }
  // The engine is stopped after mutex_ is released, using the reference moved out under the lock.
  if (engine) engine->stop();
}

std::shared_ptr<AACEncoder> ZORVAudioDevice::makeEngineLocked() {
  auto engine = AACEncoder::make();
  // The engine holds this device weakly, and gets inputDevice_ only here: setInputDevice affects
  // only engines made later.
  engine->setDelegate(weak_from_this());
  engine->setInputDevice(inputDevice_);
  return engine;
}

// --- settings -------------------------------------------------------------------

bool ZORVAudioDevice::muted() const { return muted_.load(); }

void ZORVAudioDevice::setMuted(bool muted) {
  Lock lock(mutex_);
  // Stored even with no engine, so startBroadcasting applies it to the next one.
  muted_.store(muted);
  if (aacEncoder_) aacEncoder_->mute(muted);
}

bool ZORVAudioDevice::audioActive() const {
  Lock lock(mutex_);
  return audioActive_;
}

bool ZORVAudioDevice::encoding() const {
  Lock lock(mutex_);
  return encoding_;
}

std::shared_ptr<const ZORVStreamConfig> ZORVAudioDevice::config() const {
  Lock lock(mutex_);
  if (!config_) return nullptr;
  // Returns a copy, so callers cannot change the device's own config.
  return std::dynamic_pointer_cast<const ZORVStreamConfig>(std::shared_ptr<const ZORVMediaConfig>(config_->copy()));
}

void ZORVAudioDevice::setConfig(const ZORVStreamConfig& config) {
  Lock lock(mutex_);
  config_ = std::dynamic_pointer_cast<ZORVStreamConfig>(config.copy());
  prepareSampleRateLocked();
}

void ZORVAudioDevice::prepareSampleRate() {
  Lock lock(mutex_);
  prepareSampleRateLocked();
}

void ZORVAudioDevice::prepareSampleRateLocked() {
  // Without a config or an active session the rate stays as configured.
  if (!config_ || !audioActive_) return;
  config_->setAudioSampleRate(snappedSampleRate(config_->audioSampleRate()));
}

uint64_t ZORVAudioDevice::snappedSampleRate(uint64_t configuredRate) {
  uint64_t rate = configuredRate;
  // 0 means use the session's current rate, truncated: 44100.0 becomes 44100.
  if (rate == 0) rate = uint64_t(zp::AudioSession::shared().sampleRate());
  // e.g. 96000 is clamped to 48000, then rounded up to the nearest AAC rate.
  if (rate > kMaxSampleRate) {
    rate = kMaxSampleRate;
    ZORV_LOG_VERBOSE("Changed self.config.audioSampleRate to the supported 48000");
  }
  return roundUpToAACRate(rate);
}

std::shared_ptr<AACEncoder> ZORVAudioDevice::aacEncoder() const {
  Lock lock(mutex_);
  return aacEncoder_;
}

std::string ZORVAudioDevice::inputDevice() const {
  Lock lock(mutex_);
  return inputDevice_;
}

void ZORVAudioDevice::setInputDevice(std::string device) {
  Lock lock(mutex_);
  inputDevice_ = std::move(device);
}

std::vector<uint64_t> ZORVAudioDevice::supportedBitratesForSampleRateAndChannels(double sampleRate, uint32_t channels) {
  return PCMToAACConverter::supportedBitratesForSampleRateAndChannels(sampleRate, channels);
}

// --- sinks ------------------------------------------------------------------------

void ZORVAudioDevice::registerSink(const std::shared_ptr<ZORVMediaSink>& sink) {
  if (!sink) return;
  // The broadcast's own sink goes last, every other first.
  if (std::dynamic_pointer_cast<ZORVAudioSinkInternal>(sink)) {
    // Appended after all current sinks.
    audioSinks_.addObserver(sink, audioSinks_.count());
  } else {
    // Inserted at the front, so the most recently registered ordinary sink comes first.
    audioSinks_.addObserver(sink, 0);
  }
}

void ZORVAudioDevice::unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) { audioSinks_.removeObserver(sink); }

// --- component ------------------------------------------------------------------

std::shared_ptr<ZORVBroadcastStatus> ZORVAudioDevice::getStatus() {
  Lock lock(mutex_);
  // Returns the live status object rather than a copy.
  return deviceStatus_;
}

std::shared_ptr<ZORVBroadcastStatus> ZORVAudioDevice::prepareForBroadcast(
    const std::shared_ptr<const ZORVStreamConfig>& config) {
  Lock lock(mutex_);
  // A capture still running belongs to the previous broadcast.
  if (aacEncoder_) aacEncoder_->stop();
  encoding_ = false;
  if (config) {
    // A null config clears the stored one; startBroadcasting then returns without starting the
    // engine.
    config_ = std::dynamic_pointer_cast<ZORVStreamConfig>(config->copy());
  } else {
    config_.reset();
  }
  deviceStatus_->resetStatusWithState(ZORVBroadcastStateReady);
  zp::AudioSessionError error;
  // The session is reactivated for each broadcast, and the result decides whether an engine is
  // built.
  audioActive_ = zp::AudioSession::shared().setActive(true, 0, &error);
  prepareSampleRateLocked();
  if (audioActive_) {
    // A fresh engine in AAC capture mode replaces the stopped one.
    aacEncoder_ = makeEngineLocked();
    aacEncoder_->setCapturePCMFormat(false);
  } else {
    // On failure the status is idle with the session error, so startBroadcasting, which needs
    // ready, does nothing.
    deviceStatus_->setState(ZORVBroadcastStateIdle);
    deviceStatus_->setError(ZORVErrorUtilities::AudioSessionErrorToNSError(error));
  }
  return deviceStatus_;
}

std::shared_ptr<ZORVBroadcastStatus> ZORVAudioDevice::startBroadcasting() {
  Lock lock(mutex_);
  if (!deviceStatus_->isReady()) return deviceStatus_;
  deviceStatus_->setError(std::nullopt);
  encoding_ = false;
  // With no engine or no config the status stays ready but encoding_ stays false.
  if (!aacEncoder_ || !config_) return deviceStatus_;
  const uint64_t bitrate = config_->audioBitrate();
  const uint64_t rate = config_->audioSampleRate();
  const uint64_t channels = config_->audioChannels();
  // Muted from the first buffer on.
  aacEncoder_->mute(muted_.load());
  // Keeps completedPCMFrameData closed until the sinks have accepted the PCM format below.
  pcmAgreed_.store(false);
  // A nonzero OSStatus means the start failed: the status goes idle with that error.
  if (zp::OSStatus s = aacEncoder_->startWithBitrate(bitrate, rate, channels)) {
    ZORV_LOG_ERROR("the PCM encoder could not be started with the specified audio settings");
    deviceStatus_->setError(ZORVErrorUtilities::OSStatusToNSError(s));
    deviceStatus_->setState(ZORVBroadcastStateIdle);
    return deviceStatus_;
  }
  if (aacEncoder_->capturePCMFormat()) {
    const zp::AudioStreamBasicDescription format = aacEncoder_->audioQueueRecordFormat();
    bool refused = false;
    audioSinks_.enumerateObserversForSelector<ZORVAudioSink::CanConvertStreamWithDescription>(
        [&](const std::shared_ptr<ZORVAudioSink::CanConvertStreamWithDescription>& sink) {
          // Once one sink refuses, the remaining sinks are not asked.
          if (!refused && !sink->canConvertStreamWithDescription(format)) refused = true;
        });
    if (refused) {
      // On refusal the engine is stopped, switched to AAC capture and started again with the same
      // bitrate, rate and channels.
      aacEncoder_->stop();
      aacEncoder_->setCapturePCMFormat(false);
      if (zp::OSStatus s = aacEncoder_->startWithBitrate(bitrate, rate, channels)) {
        ZORV_LOG_ERROR("the AAC encoder could not be started with the specified audio settings");
        deviceStatus_->setError(ZORVErrorUtilities::OSStatusToNSError(s));
        deviceStatus_->setState(ZORVBroadcastStateIdle);
        return deviceStatus_;
      }
    } else {
      // Every sink accepted the PCM format, so PCM frames from now on are relayed.
      pcmAgreed_.store(true);
    }
    ZORV_LOG_VERBOSE("Audio Capture initiated with capture format %s", aacEncoder_->capturePCMFormat() ? "PCM" : "AAC");
  }
  encoding_ = true;
  deviceStatus_->setState(ZORVBroadcastStateBroadcasting);
  // Mute is applied again once the engine is running, which also covers the engine restarted in
  // AAC mode.
  aacEncoder_->mute(muted_.load());
  return deviceStatus_;
}

std::shared_ptr<ZORVBroadcastStatus> ZORVAudioDevice::stopBroadcasting() {
  Lock lock(mutex_);
  // The engine is stopped only while encoding; the status goes idle in every case.
  if (encoding_ && aacEncoder_) {
    aacEncoder_->stop();
    encoding_ = false;
  }
  deviceStatus_->setState(ZORVBroadcastStateIdle);
  return deviceStatus_;
}

// --- capture engine delegate --------------------------------------------------------

void ZORVAudioDevice::completedFrameData(AACEncoder&, const void* data, uint32_t size, uint32_t, uint64_t timeNanos,
                                         double sampleRate) {
  // Engine timestamps are nanoseconds: 1,500,000,000 becomes 1.5 s at a 1e9 timescale.
  const zp::MediaTime time = zp::MediaTime::make(int64_t(timeNanos), kNanosPerSecond);
  audioSinks_.enumerateObserversForSelector<ZORVAudioSink::AudioFrameWasCaptured>(
      [&](const std::shared_ptr<ZORVAudioSink::AudioFrameWasCaptured>& sink) {
        sink->audioFrameWasCaptured(data, size, time, sampleRate);
      });
}

void ZORVAudioDevice::completedPCMFrameData(AACEncoder&, const zp::AudioStreamBasicDescription& format,
                                            const void* data, uint32_t size, uint32_t, uint64_t timeNanos,
                                            double sampleRate) {
  if (!pcmAgreed_.load()) return;  // recorded before the sinks were asked
  const zp::MediaTime time = zp::MediaTime::make(int64_t(timeNanos), kNanosPerSecond);
  // pcmList_ is a member reused by every callback, so its buffer changes with the next PCM frame.
  pcmList_.buffers[0] = zp::AudioBuffer{format.channelsPerFrame, size, const_cast<void*>(data)};
  audioSinks_.enumerateObserversForSelector<ZORVAudioSink::AudioPCMFrameWasCaptured>(
      [&](const std::shared_ptr<ZORVAudioSink::AudioPCMFrameWasCaptured>& sink) {
        sink->audioPCMFrameWasCaptured(format, pcmList_, time, sampleRate);
      });
}

void ZORVAudioDevice::level(AACEncoder&, float level) {
  audioSinks_.enumerateObserversForSelector<ZORVAudioSink::AudioLevelDidChange>(
      [&](const std::shared_ptr<ZORVAudioSink::AudioLevelDidChange>& sink) { sink->audioLevelDidChange(level); });
}

}  // namespace zorva
