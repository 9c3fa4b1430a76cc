/*
 * Records input audio through a platform audio input queue, either as 16-bit PCM or as AAC encoded
 * by the queue, and passes each buffer to a delegate and, if one is set, a preroll buffer. Each
 * start builds a new Capture that is shared with the queue callback. The callback drops audio
 * until the first buffer at sample time 0, substitutes silence while muted, and splits AAC buffers
 * into access units with their own timestamps. mutex_ guards the queue, capture, record format,
 * meter and timer, and delegateMutex_ guards the delegate, device, preroll buffer and player. A
 * repeating timer polls the queue's level meter and reports changes to the delegate.
 */
#include "zorva/capture/AACEncoder.h"

#include <cmath>
#include <cstring>
#include <span>

#include <zorva/platform/AudioConverter.h>
#include <zorva/platform/AudioSession.h>
#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Queue.h>

#include "foundation/ZORVErrorUtilities.h"
#include "playback/AudioUnitPlayer.h"
#include "playback/ZORVAudioDataPrerollBuffer.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZORVMediaConfig.h"

namespace zorva {

namespace zp = platform;

namespace {

// One AAC access unit holds 1024 frames; this size is used to build the silent unit and to space
// the timestamps of several units in one buffer.
constexpr uint32_t kAACFramesPerPacket = 1024;
// For example, stereo 16-bit PCM has 4 bytes per packet, so each buffer is 4 × 1024 = 4096 bytes.
constexpr uint32_t kPCMBufferFrames = 1024;

// Only the rate, format ID and channel count are set here; audioFormatFillInfo completes the
// remaining fields later.
zp::AudioStreamBasicDescription aacRecordFormat(double rate, uint32_t channels) {
  zp::AudioStreamBasicDescription d;
  d.sampleRate = rate;
  d.formatID = zp::kAudioFormatMPEG4AAC;
  d.channelsPerFrame = channels;
  return d;
}

std::string statusText(zp::OSStatus status) { return ZORVErrorUtilities::OSStatusToString(status); }

// One access unit of encoded silence in `aac`, what a muted AAC capture sends in
// place of each recorded unit. Empty when no encoder can make it.
std::vector<uint8_t> makeSilentUnit(const zp::AudioStreamBasicDescription& aac, uint64_t bitrate) {
  // The input is PCM at the AAC format's rate and channel count, so one packet of zeros encodes to
  // one AAC unit.
  zp::AudioStreamBasicDescription pcm = zp::interleavedPCM16Format(aac.sampleRate, aac.channelsPerFrame);
  zp::AudioConverterRef encoder;
  // The default converter is tried first; if it is refused, the software AAC encoder is requested
  // explicitly.
  if (zp::AudioConverter::create(pcm, aac, &encoder) != zp::kAudioNoErr) {
    const zp::AudioClassDescription software{zp::kAudioEncoderComponentType, zp::kAudioFormatMPEG4AAC,
                                             zp::kAppleSoftwareAudioCodecManufacturer};
    if (zp::AudioConverter::createSpecific(pcm, aac, std::span(&software, 1), &encoder) != zp::kAudioNoErr) return {};
  }
  // A rate the encoder refuses leaves it at its default: silence encodes all the same.
  if (bitrate != 0) (void)encoder->setEncodeBitRate(uint32_t(bitrate));
  // The input proc hands over the same zero buffer on every request: 1024 frames of samples, which
  // is 2048 int16 values for stereo.
  struct Zeros {
    std::vector<int16_t> frames;
    uint32_t channels;
    static zp::OSStatus proc(zp::AudioConverter*, uint32_t* n, zp::AudioBufferList* io,
                             zp::AudioStreamPacketDescription**, void* user) {
      auto* z = static_cast<Zeros*>(user);
      io->buffers[0].data = z->frames.data();
      // Two bytes per int16 sample.
      io->buffers[0].dataByteSize = uint32_t(z->frames.size() * 2);
      io->buffers[0].numberChannels = z->channels;
      *n = uint32_t(z->frames.size() / z->channels);
      return zp::kAudioNoErr;
    }
  } zeros{std::vector<int16_t>(size_t(kAACFramesPerPacket) * aac.channelsPerFrame), aac.channelsPerFrame};
  uint32_t maxPacket = 0;
  // The output buffer is sized to the largest packet the encoder can produce; an unknown size
  // gives up with an empty result.
  if (encoder->getMaximumOutputPacketSize(&maxPacket) != zp::kAudioNoErr || maxPacket == 0) return {};
  std::vector<uint8_t> unit(maxPacket);
  zp::AudioBufferList out;
  out.buffers = {{aac.channelsPerFrame, maxPacket, unit.data()}};
  zp::AudioStreamPacketDescription description;
  // Exactly one packet is requested; a different count or an empty packet returns an empty vector,
  // and muting then falls back to the first recorded unit.
  uint32_t packets = 1;
  if (encoder->fillComplexBuffer(Zeros::proc, &zeros, &packets, &out, &description) != zp::kAudioNoErr ||
      packets != 1 || description.dataByteSize == 0) {
    return {};
  }
  // Trims the buffer to the size the encoder actually wrote.
  unit.resize(description.dataByteSize);
  return unit;
}

}  // namespace

// What the queue's callback uses: made by each start, shared with the queue's
// callback so that it outlives a stop or an engine destroyed during a call.
struct AACEncoder::Capture {
  // A weak pointer, so the capture held by the queue callback does not keep the engine alive;
  // deliver drops buffers once the engine is gone.
  std::weak_ptr<AACEncoder> engine;
  // onInput reads this to decide whether to re-enqueue a buffer. It is set true before the queue
  // starts and set false by stop or by a start that replaces this capture.
  std::atomic<bool> running{false};
  // Counts only packets that are delivered; buffers dropped before sample time 0, or after the
  // engine is gone, are not counted.
  std::atomic<uint64_t> packetCount{0};
  // Fixed before the queue starts.
  bool pcm = true;
  zp::AudioStreamBasicDescription recordFormat;
  std::vector<uint8_t> silentUnit;  // AAC: one encoded silent access unit
  std::vector<uint8_t> zeros;       // PCM: a silent buffer
  // The queue's thread's.
  bool audioTrimmed = false;
  std::vector<uint8_t> firstBuffer;  // AAC: the first unit, sent while muted when no silent unit could be made

  // A buffer with no packets is not delivered but is still re-enqueued. Once running is false, the
  // buffer stays with the queue, so no buffers keep circulating after a stop.
  void onInput(zp::AudioInputQueue& queue, zp::AudioQueueBuffer* buffer, const zp::AudioTimeStamp& start,
               uint32_t packets, const zp::AudioStreamPacketDescription* descriptions) {
    if (packets > 0) deliver(*buffer, start, packets, descriptions);
    if (running.load()) {
      if (queue.enqueueBuffer(buffer) != zp::kAudioNoErr) ZORV_LOG_ERROR("AudioQueueEnqueueBuffer failed");
    }
  }

  void deliver(const zp::AudioQueueBuffer& buffer, const zp::AudioTimeStamp& start, uint32_t packets,
               const zp::AudioStreamPacketDescription* descriptions) {
    const uint64_t nanos = start.hostTime;
    // Delivery begins with the first buffer recorded at sample time 0.
    if (start.sampleTime == 0.0) {
      audioTrimmed = true;
    } else if (!audioTrimmed) {
      return;
    }
    const auto owner = engine.lock();
    if (!owner) return;
    // Both receivers are read under one lock, so one delivery sees them as they were at the same
    // moment.
    const auto [receiver, preroll] = owner->receivers();
    const bool muted = owner->muted_.load();
    packetCount.fetch_add(packets);
    // The rate the queue records at, which is what the bytes are.
    const double rate = recordFormat.sampleRate;
    const auto* bytes = static_cast<const uint8_t*>(buffer.audioData);

    // PCM goes out as one call per buffer, with the packet count used as the frame count.
    if (pcm) {
      const void* data = buffer.audioData;
      if (muted) {
        // The zero buffer only grows, so after a larger buffer it covers any later length.
        if (zeros.size() < buffer.audioDataByteSize) zeros.assign(buffer.audioDataByteSize, 0);
        data = zeros.data();
      }
      if (receiver) {
        receiver->completedPCMFrameData(*owner, recordFormat, data, buffer.audioDataByteSize, packets, nanos, rate);
      }
      if (preroll) {
        // The preroll buffer receives the same bytes as the delegate, which are silence when
        // muted, with a zero media time.
        preroll->appendData(static_cast<const uint8_t*>(data), buffer.audioDataByteSize, zp::MediaTime::zero());
      }
      return;
    }

    // AAC: one access unit per call, by its packet description.
    const uint32_t units = descriptions ? packets : 1;
    for (uint32_t k = 0; k < units; ++k) {
      const uint8_t* data = bytes;
      uint32_t size = buffer.audioDataByteSize;
      if (descriptions) {
        const zp::AudioStreamPacketDescription& d = descriptions[k];
        // Empty descriptions, and descriptions that reach past the buffer, are skipped; for
        // example, offset 900 with size 200 in a 1000-byte buffer.
        if (d.startOffset < 0 || d.dataByteSize == 0 ||
            uint64_t(d.startOffset) + d.dataByteSize > buffer.audioDataByteSize) {
          continue;
        }
        data = bytes + d.startOffset;
        size = d.dataByteSize;
      }
      // Keeps the first valid unit received, which is used as the muted substitute when no silent
      // unit could be made.
      if (firstBuffer.empty()) firstBuffer.assign(data, data + size);
      if (muted) {
        const std::vector<uint8_t>& substitute = silentUnit.empty() ? firstBuffer : silentUnit;
        data = substitute.data();
        size = uint32_t(substitute.size());
      }
      // Unit k is placed k × 1024 frames after the buffer's start; at 48000 Hz, unit 2 is 2048 /
      // 48000 s later, which is about 42,666,667 ns.
      const uint64_t time = nanos + uint64_t(std::llround(double(k) * kAACFramesPerPacket * 1e9 / rate));
      if (receiver) receiver->completedFrameData(*owner, data, size, 1, time, rate);
    }
  }
};

// Built through shared_ptr because startWithBitrate relies on weak_from_this.
std::shared_ptr<AACEncoder> AACEncoder::make() { return std::shared_ptr<AACEncoder>(new AACEncoder()); }

AACEncoder::AACEncoder() = default;

// Destruction stops any running queue and level timer.
AACEncoder::~AACEncoder() { stop(); }

std::string AACEncoder::inputDevice() const {
  platform::MutexLock lock(delegateMutex_);
  return inputDevice_;
}

void AACEncoder::setInputDevice(std::string device) {
  platform::MutexLock lock(delegateMutex_);
  inputDevice_ = std::move(device);
}

std::shared_ptr<AACEncoderDelegate> AACEncoder::delegate() const {
  platform::MutexLock lock(delegateMutex_);
  return delegate_.lock();
}

void AACEncoder::setDelegate(std::weak_ptr<AACEncoderDelegate> delegate) {
  platform::MutexLock lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

AACEncoder::Receivers AACEncoder::receivers() const {
  platform::MutexLock lock(delegateMutex_);
  return {delegate_.lock(), prerollBuffer_};
}

std::shared_ptr<ZORVAudioDataPrerollBuffer> AACEncoder::prerollBuffer() const {
  platform::MutexLock lock(delegateMutex_);
  return prerollBuffer_;
}

void AACEncoder::setPrerollBuffer(std::shared_ptr<ZORVAudioDataPrerollBuffer> buffer) {
  platform::MutexLock lock(delegateMutex_);
  prerollBuffer_ = std::move(buffer);
}

std::shared_ptr<AudioUnitPlayer> AACEncoder::auPlayer() const {
  platform::MutexLock lock(delegateMutex_);
  return auPlayer_;
}

void AACEncoder::setAuPlayer(std::shared_ptr<AudioUnitPlayer> player) {
  platform::MutexLock lock(delegateMutex_);
  auPlayer_ = std::move(player);
}

bool AACEncoder::isRunning() const {
  platform::MutexLock lock(mutex_);
  // False before the first start and after stop, because stop drops capture_.
  return capture_ && capture_->running.load();
}

uint64_t AACEncoder::packetCount() const {
  platform::MutexLock lock(mutex_);
  // Reports the count for the current capture: zero after a stop, and counting from zero again
  // after each new start.
  return capture_ ? capture_->packetCount.load() : 0;
}

zp::AudioStreamBasicDescription AACEncoder::audioQueueRecordFormat() const {
  platform::MutexLock lock(mutex_);
  return recordFormat_;
}

// Atomic and read once per buffer, so a change takes effect from the next delivered buffer.
void AACEncoder::mute(bool muted) { muted_.store(muted); }

void AACEncoder::setVolume(double volume) {
  platform::MutexLock lock(mutex_);
  // Has no effect when no queue exists; volume() then returns 0.
  if (queue_) queue_->setVolume(float(volume));
}

double AACEncoder::volume() const {
  platform::MutexLock lock(mutex_);
  return queue_ ? double(queue_->volume()) : 0.0;
}

// Returns the first failing status. On failure nothing new is installed, and whatever ran before
// has already been stopped.
zp::OSStatus AACEncoder::startWithBitrate(uint64_t bitrate, uint64_t sampleRate, uint64_t channelCount) {
  // Whatever runs now is stopped and disposed first.
  stop();
  // Set to -1 so that the first reading is reported, unless that reading is exactly -1.
  audioLevel_.store(-1.0f);

  auto capture = std::make_shared<Capture>();
  capture->engine = weak_from_this();
  // The format choice is read once per start; changing it affects only the next start.
  capture->pcm = capturePCMFormat_.load();
  std::unique_ptr<zp::AudioInputQueue> queue;
  if (zp::OSStatus s = setupQueue(capture, bitrate, sampleRate, channelCount, &queue)) return s;

  // Running before the first buffer can come back, so that every buffer is
  // enqueued again.
  capture->running.store(true);
  if (zp::OSStatus s = queue->start()) {
    ZORV_LOG_ERROR("AudioQueueStart returned %s.", statusText(s).c_str());
    // The queue that failed to start was never installed and is destroyed when this function
    // returns.
    capture->running.store(false);
    return s;
  }

  // The timer fires on the serial queue that is current at the call, every kLevelInterval seconds.
  // It reaches the encoder through a weak pointer, so it does not keep the encoder alive.
  std::shared_ptr<zp::SerialQueue> timerQueue = zp::SerialQueue::current();
  std::weak_ptr<AACEncoder> weak = weak_from_this();
  auto timer = zp::Timer::make(
      timerQueue, std::chrono::nanoseconds(std::llround(kLevelInterval * 1e9)),
      [weak] {
        if (auto self = weak.lock()) self->getLevels();
      },
      true);

  std::unique_ptr<zp::AudioInputQueue> replaced;
  std::shared_ptr<Capture> replacedCapture;
  std::shared_ptr<zp::Timer> replacedTimer;
  {
    platform::MutexLock lock(mutex_);
    // A start on another thread may have installed its queue meanwhile.
    replaced = std::move(queue_);
    replacedCapture = std::move(capture_);
    replacedTimer = std::move(levelsTimer_);
    queue_ = std::move(queue);
    capture_ = capture;
    recordFormat_ = capture->recordFormat;
    // The level meter gets one entry per recorded channel, matching the installed queue.
    AACLevelUtils::setupLevelMeter(levelMeter_, capture->recordFormat.channelsPerFrame);
    levelsTimer_ = timer;
  }
  if (replacedTimer) replacedTimer->invalidate();
  if (replacedCapture) replacedCapture->running.store(false);
  if (replaced) replaced->stop();
  replaced.reset();
  // The timer starts only after installation, so its first tick finds this queue.
  timer->start();
  return zp::kAudioNoErr;
}

// Fills the capture's record format and either its zero buffer or its silent unit; out is set only
// on success, and a failing queue is destroyed here.
zp::OSStatus AACEncoder::setupQueue(const std::shared_ptr<Capture>& capture, uint64_t bitrate, uint64_t sampleRate,
                                    uint64_t channelCount, std::unique_ptr<zp::AudioInputQueue>* out) {
  const auto rate = double(sampleRate);
  const auto channels = uint32_t(channelCount);
  zp::AudioStreamBasicDescription format =
      capture->pcm ? zp::interleavedPCM16Format(rate, channels) : aacRecordFormat(rate, channels);
  if (zp::OSStatus s = zp::audioFormatFillInfo(format)) {
    ZORV_LOG_ERROR("AudoFormatGetProperty failed using defaults");
    return s;
  }
  std::unique_ptr<zp::AudioInputQueue> queue;
  auto callback = [capture](zp::AudioInputQueue& q, zp::AudioQueueBuffer* buffer, const zp::AudioTimeStamp& start,
                            uint32_t packets, const zp::AudioStreamPacketDescription* descriptions) {
    capture->onInput(q, buffer, start, packets, descriptions);
  };
  if (zp::OSStatus s = zp::AudioInputQueue::newInput(format, callback, &queue, inputDevice())) {
    ZORV_LOG_ERROR("AudioQueueNewInput failed - cannot add new input");
    return s;
  }
  // This is the format the queue actually produces, and the buffer size and silent unit below are
  // computed from it rather than from the requested format.
  capture->recordFormat = queue->converterOutputFormat();
  // A refused codec policy aborts setup, while metering and bitrate failures are only logged.
  if (zp::OSStatus s = queue->setHardwareCodecPolicy(zp::kAudioQueueHardwareCodecPolicy_PreferHardware)) {
    ZORV_LOG_ERROR("Error setting audio codec");
    return s;
  }
  if (queue->setLevelMeteringEnabled(true) != zp::kAudioNoErr) ZORV_LOG_ERROR("Could not enable metering");
  if (queue->setEncodeBitRate(uint32_t(bitrate)) != zp::kAudioNoErr) {
    ZORV_LOG_ERROR("Could not set audio bit rate to target of &d");
  }

  uint32_t bufferSize = 0;
  if (capture->pcm) {
    bufferSize = capture->recordFormat.bytesPerPacket * kPCMBufferFrames;
    capture->zeros.assign(bufferSize, 0);
  } else {
    // Passing 0 seconds selects the 30 ms default in computeRecordBufferSize.
    bufferSize = uint32_t(computeRecordBufferSize(capture->recordFormat, int(MaxPacketSize(*queue)), 0));
    // The silent unit is encoded with the same format and bitrate; it is empty if it cannot be
    // made.
    capture->silentUnit = makeSilentUnit(capture->recordFormat, bitrate);
  }
  // All kQueueBuffers buffers are queued before the queue starts, so it has somewhere to record
  // from the first moment.
  for (int i = 0; i < kQueueBuffers; ++i) {
    zp::AudioQueueBuffer* buffer = nullptr;
    if (zp::OSStatus s = queue->allocateBuffer(bufferSize, &buffer)) {
      ZORV_LOG_ERROR("AudioQueueAllocateBuffer failed");
      return s;
    }
    if (zp::OSStatus s = queue->enqueueBuffer(buffer)) {
      ZORV_LOG_ERROR("AudioQueueEnqueueBuffer failed");
      return s;
    }
  }
  *out = std::move(queue);
  return zp::kAudioNoErr;
}

// A repeated call finds nothing installed and returns after the timer check.
void AACEncoder::stop() {
  std::unique_ptr<zp::AudioInputQueue> queue;
  std::shared_ptr<Capture> capture;
  std::shared_ptr<zp::Timer> timer;
  {
    platform::MutexLock lock(mutex_);
    queue = std::move(queue_);
    capture = std::move(capture_);
    timer = std::move(levelsTimer_);
    // The meter is cleared under the lock, so GetAudioMeterLevel sees it empty and returns 0
    // afterwards.
    AACLevelUtils::teardownLevelMeter(levelMeter_);
  }
  if (timer) timer->invalidate();
  // With no queue, nothing further happens and the player is not restarted.
  if (!queue) return;
  // Not running before the queue stops: the buffers it hands back stay out.
  if (capture) capture->running.store(false);
  if (queue->stop() != zp::kAudioNoErr) ZORV_LOG_ERROR("AudioQueueStop failed");
  queue.reset();
  // After the queue is gone, the registered player, if there is one, is started again and its
  // status is ignored.
  if (const auto player = auPlayer()) (void)player->start();
}

// Returns the mean averagePower across channels; for example, -20 and -30 give -25. Any error
// returns 0.
float AACEncoder::GetAudioMeterLevel() {
  platform::MutexLock lock(mutex_);
  zp::OSStatus s = zp::kAudioQueueErr_InvalidRunState;
  // A missing queue or an empty meter counts as an invalid run state and is logged as an error.
  if (queue_ && !levelMeter_.empty()) s = queue_->getCurrentLevelMeter(levelMeter_);
  if (s != zp::kAudioNoErr) {
    ZORV_LOG_ERROR("AudioQueueGetProperty error: %d", int(s));
    return 0;
  }
  float sum = 0;
  for (const auto& channel : levelMeter_) sum += channel.averagePower;
  return sum / float(levelMeter_.size());
}

void AACEncoder::getLevels() {
  const float level = GetAudioMeterLevel();
  // Only a change in level is reported to the delegate.
  if (level == audioLevel_.load()) return;
  audioLevel_.store(level);
  if (auto receiver = delegate()) receiver->level(*this, level);
}

// --- level meter -----------------------------------------------------------------

void AACLevelUtils::setupLevelMeter(LevelMeter& meter, uint32_t channelCount) {
  meter.assign(channelCount, zp::AudioQueueLevelMeterState{});
}

void AACLevelUtils::teardownLevelMeter(LevelMeter& meter) {
  meter.clear();
  // Also releases the meter's storage.
  meter.shrink_to_fit();
}

// --- class operations ---------------------------------------------------------

int64_t AACEncoder::getChannelCount() { return zp::AudioSession::shared().inputNumberOfChannels(); }

double AACEncoder::getSampleRate() { return zp::AudioSession::shared().sampleRate(); }

// For example, 44100 Hz AAC with 1024 frames per packet and seconds 0 uses 0.03 s, giving 1323
// frames, then 1 packet of maxPacketSize bytes. PCM at 4 bytes per frame gives 5292 bytes.
int AACEncoder::computeRecordBufferSize(const zp::AudioStreamBasicDescription& format, int maxPacketSize,
                                        float seconds) {
  if (!(seconds > 0)) seconds = 0.03f;
  const auto frames = static_cast<int>(std::ceil(double(seconds) * format.sampleRate));
  if (format.bytesPerFrame > 0) return frames * int(format.bytesPerFrame);
  const int packetSize = format.bytesPerPacket > 0 ? int(format.bytesPerPacket) : maxPacketSize;
  int packets = format.framesPerPacket > 0 ? frames / int(format.framesPerPacket) : frames;
  // At least one packet is used when the duration is shorter than a packet.
  if (packets == 0) packets = 1;
  return packets * packetSize;
}

// Asks the platform which rate an input queue would record at for this PCM format, and returns a
// copy of the config with that rate; returns null on failure. A rate of 0 falls back to the audio
// session's rate.
std::shared_ptr<ZORVMediaConfig> AACEncoder::generatePCMOutputConfig(const ZORVMediaConfig& config) {
  double rate = double(config.audioSampleRate());
  if (rate == 0) rate = getSampleRate();
  zp::AudioStreamBasicDescription format = zp::interleavedPCM16Format(rate, uint32_t(config.audioChannels()));
  if (zp::OSStatus s = zp::audioFormatFillInfo(format)) {
    ZORV_LOG_ERROR("AudioFormatGetProperty(kAudioFormatProperty_FormatInfo) returned %s", statusText(s).c_str());
    return nullptr;
  }
  zp::AudioStreamBasicDescription recorded;
  if (zp::OSStatus s = zp::AudioInputQueue::recordFormatForInput(format, &recorded)) {
    ZORV_LOG_ERROR("AudioQueueNewInput returned %s", statusText(s).c_str());
    return nullptr;
  }
  auto result = config.copy();
  result->setAudioChannels(config.audioChannels());
  result->setAudioSampleRate(uint64_t(recorded.sampleRate));
  return result;
}

uint32_t AACEncoder::MaxPacketSize(const zp::AudioInputQueue& queue) {
  // Zero means the size is unknown; it is logged and returned as is.
  const uint32_t size = queue.maximumOutputPacketSize();
  if (size == 0) ZORV_LOG_ERROR("Couldn't get queue's maximum output packet size");
  return size;
}

// --- C helpers --------------------------------------------------------------------

float GetAudioVolume(const AACEncoder& engine) { return float(engine.volume()); }

// These helpers forward to the engine's instance methods or the class's static methods.
void SetAudioVolume(AACEncoder& engine, float volume) { engine.setVolume(volume); }

int64_t GetAudioChannelCount() { return AACEncoder::getChannelCount(); }

double GetAudioSampleRate() { return AACEncoder::getSampleRate(); }

}  // namespace zorva
