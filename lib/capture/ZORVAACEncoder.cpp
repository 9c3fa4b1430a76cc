/*
 * Sits between captured audio and the sinks that want encoded AAC: already-encoded frames pass
 * straight through, while PCM goes to a PCMToAACConverter, and encoded output fans out to the
 * registered sinks. prepareForBroadcast (from idle) builds the converter from a copy of the
 * config, startBroadcasting (from ready) makes this object its delegate and starts it, and
 * stopBroadcasting detaches and stops it from any state. encoderStatus_ and the converter are
 * guarded by mutex_, while state_, channels_ and firstAudioBuffer_ are atomics read on the audio
 * paths without the lock. Frame sinks get raw bytes; sample sinks share one media sample per
 * frame.
 */
#include "zorva/capture/ZORVAACEncoder.h"

#include <zorva/platform/FormatDescription.h>

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace zp = platform;

namespace {

// Each AAC packet carries 1024 frames; at 44100 Hz one packet lasts 1024 / 44100 s, about 23.2 ms.
constexpr uint32_t kAACFramesPerPacket = 1024;
constexpr int32_t kNanosTimescale = 1000000000;

}  // namespace

// Starting idle is what lets the first prepareForBroadcast through.
ZORVAACEncoder::ZORVAACEncoder() : encoderStatus_(ZORVBroadcastStatus::statusWithState(ZORVBroadcastStateIdle)) {}

// Stopping detaches the converter's delegate before this object goes away.
ZORVAACEncoder::~ZORVAACEncoder() { stopBroadcasting(); }

// --- component ------------------------------------------------------------------

std::shared_ptr<ZORVBroadcastStatus> ZORVAACEncoder::getStatus() {
  platform::MutexLock lock(mutex_);
  // Hands out a copy, as stopBroadcasting does, while prepareForBroadcast and startBroadcasting
  // return the live status object.
  return encoderStatus_->copy();
}

std::shared_ptr<ZORVBroadcastStatus> ZORVAACEncoder::prepareForBroadcast(
    const std::shared_ptr<const ZORVStreamConfig>& config) {
  platform::MutexLock lock(mutex_);
  // Outside idle, or with a null config, the current status returns unchanged, so a repeated
  // prepare keeps the existing converter.
  if (!encoderStatus_->isIdle() || !config) return encoderStatus_;
  encoderStatus_->setError(std::nullopt);
  encoderStatus_->setState(ZORVBroadcastStateReady);
  config_ = std::dynamic_pointer_cast<ZORVStreamConfig>(config->copy());
  // Cached atomically so makeSample can read the channel count without mutex_.
  channels_.store(uint32_t(config->audioChannels()));
  audioConverter_ = std::make_shared<PCMToAACConverter>(*config);
  state_.store(ZORVBroadcastStateReady);
  return encoderStatus_;
}

std::shared_ptr<ZORVBroadcastStatus> ZORVAACEncoder::startBroadcasting() {
  platform::MutexLock lock(mutex_);
  // Only a ready encoder starts; a second call while broadcasting changes nothing.
  if (!encoderStatus_->isReady()) return encoderStatus_;
  encoderStatus_->setError(std::nullopt);
  if (audioConverter_) {
    // weak_from_this gives the converter a weak reference, so it does not keep this encoder alive.
    audioConverter_->setDelegate(weak_from_this());
    audioConverter_->startConverting();
  }
  // Arms the start trim for the next sample that makeSample builds.
  firstAudioBuffer_.store(true);
  encoderStatus_->setState(ZORVBroadcastStateBroadcasting);
  state_.store(ZORVBroadcastStateBroadcasting);
  return encoderStatus_;
}

std::shared_ptr<ZORVBroadcastStatus> ZORVAACEncoder::stopBroadcasting() {
  platform::MutexLock lock(mutex_);
  encoderStatus_->setError(std::nullopt);
  // state_ drops to idle before the converter stops, so frames racing with the stop fail the state
  // checks and are discarded.
  state_.store(ZORVBroadcastStateIdle);
  if (audioConverter_) {
    // The delegate is cleared before stopping, so output the converter produces while stopping is
    // not handed back.
    audioConverter_->setDelegate({});
    audioConverter_->stopConverting();
  }
  encoderStatus_->setState(ZORVBroadcastStateIdle);
  return encoderStatus_->copy();
}

void ZORVAACEncoder::registerSink(const std::shared_ptr<ZORVMediaSink>& sink) { sinks_.addObserver(sink); }

void ZORVAACEncoder::unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) { sinks_.removeObserver(sink); }

std::shared_ptr<const ZORVStreamConfig> ZORVAACEncoder::config() const {
  platform::MutexLock lock(mutex_);
  return config_;
}

std::shared_ptr<PCMToAACConverter> ZORVAACEncoder::audioConverter() const {
  platform::MutexLock lock(mutex_);
  return audioConverter_;
}

// The converter's error is read without mutex_; the lock is taken only when there is one to
// record.
void ZORVAACEncoder::setErrorFromConverter(const std::shared_ptr<PCMToAACConverter>& converter) {
  auto error = converter->error();
  if (!error) return;
  platform::MutexLock lock(mutex_);
  encoderStatus_->setError(std::move(error));
}

// --- captured audio -------------------------------------------------------------

bool ZORVAACEncoder::canConvertStreamWithDescription(const zp::AudioStreamBasicDescription& format) {
  // The converter is fetched under the lock and then used without it, so a concurrent prepare
  // swapping converters does not affect this call.
  const auto converter = audioConverter();
  if (!converter) return false;
  const bool can = converter->canConvert(format);
  if (!can) setErrorFromConverter(converter);
  return can;
}

void ZORVAACEncoder::audioFrameWasCaptured(const void* data, uint32_t size, zp::MediaTime time, double sampleRate) {
  if (state_.load() != ZORVBroadcastStateBroadcasting) return;
  didConvertFrames(data, size, sampleRate, time);
}

void ZORVAACEncoder::audioPCMFrameWasCaptured(const zp::AudioStreamBasicDescription& format,
                                              const zp::AudioBufferList& bufferList, zp::MediaTime time, double) {
  const auto converter = audioConverter();
  // An empty buffer list is ignored, and only its first buffer is converted.
  if (!converter || bufferList.buffers.empty()) return;
  const zp::AudioBuffer& buffer = bufferList.buffers[0];
  converter->convertPCMSample(&format, buffer.data, buffer.dataByteSize, time);
  setErrorFromConverter(converter);
}

// --- encoded audio ----------------------------------------------------------------

void ZORVAACEncoder::didConvertFrames(const void* data, uint32_t size, double sampleRate, zp::MediaTime time) {
  if (state_.load() != ZORVBroadcastStateBroadcasting) return;
  sinks_.enumerateObserversForSelector<ZORVMediaSink::AudioFrameWasEncoded>(
      [&](const std::shared_ptr<ZORVMediaSink::AudioFrameWasEncoded>& sink) {
        sink->audioFrameWasEncoded(data, size, time, sampleRate);
      });
  // One sample, made for the first sink that takes samples and shared by all.
  bool made = false;
  zp::MediaSampleRef sample;
  // When no sink takes samples, makeSample never runs and firstAudioBuffer_ stays armed for a
  // later frame.
  sinks_.enumerateObserversForSelector<ZORVMediaSink::AudioSampleWasEncoded>(
      [&](const std::shared_ptr<ZORVMediaSink::AudioSampleWasEncoded>& sink) {
        if (!made) {
          // makeSample can return null (no format, null data, zero size), and that null is still
          // passed to each sink.
          sample = makeSample(data, size, sampleRate, time);
          made = true;
        }
        sink->audioSampleWasEncoded(sample);
      });
}

zp::MediaSampleRef ZORVAACEncoder::makeSample(const void* data, uint32_t size, double sampleRate, zp::MediaTime time) {
  zp::AudioStreamBasicDescription asbd;
  // The rate is rounded through float precision; common rates such as 44100 and 48000 survive
  // exactly.
  asbd.sampleRate = double(float(sampleRate));
  asbd.formatID = zp::kAudioFormatMPEG4AAC;
  // The units are AAC-LC, and the description says so.
  asbd.formatFlags = zp::kMPEG4ObjectAACLC;
  asbd.framesPerPacket = kAACFramesPerPacket;
  asbd.channelsPerFrame = channels_.load();
  const auto format = zp::AudioFormatDescription::create(asbd);
  // Returning here before the trim check leaves firstAudioBuffer_ armed for the next sample.
  if (!format || !data || size == 0) return nullptr;
  auto sample = zp::MediaSample::createBorrowed(static_cast<const uint8_t*>(data), size, nullptr);
  sample->setFormatDescription(format);
  zp::SampleTiming timing;
  timing.presentationTimeStamp = time;
  // Duration is one packet at the truncated integer rate, e.g. 1024/48000 s ≈ 21.3 ms; below 1 Hz
  // it is left unset.
  if (sampleRate >= 1) timing.duration = zp::MediaTime::make(kAACFramesPerPacket, int32_t(sampleRate));
  sample->setTiming(timing);
  sample->setNumSamples(1);
  // A single packet description covers the whole payload from offset 0.
  sample->setPacketDescriptions({zp::AudioStreamPacketDescription{0, 0, size}});
  // exchange disarms the flag atomically, so only one sample per start carries the trim even if
  // frames arrive concurrently.
  if (firstAudioBuffer_.exchange(false)) {
    sample->mutableAttachments().trimDurationAtStart = zp::MediaTime::fromSeconds(kStartTrimSeconds, kNanosTimescale);
  }
  return sample;
}

}  // namespace zorva
