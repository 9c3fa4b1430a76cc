/*
 * Encodes PCM audio to AAC packets through a platform audio converter and hands each packet to a
 * delegate, with all instance state behind mutex_ and each *Locked helper expecting it held. The
 * state moves from Idle to Ready in prepareLocked, to Broadcasting in startConverting, and back to
 * Idle in teardownLocked; every change and error is mirrored to the optional status object.
 * canConvert prepares lazily once the sample format is known, and convertPCMSample drives
 * fillComplexBuffer, whose callback feeds the current sample once and whose output is split into
 * timed packets. A hardware converter failure is retried once with a software one. Static members
 * build throwaway converters to query and pick bitrates.
 */
#include "zorva/capture/PCMToAACConverter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <zorva/platform/AudioTypes.h>

#include "foundation/ZORVErrorUtilities.h"
#include "zorva/capture/AACEncoder.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZORVMediaConfig.h"
#include "zorva/foundation/ZORVStreamConfig.h"

namespace zorva {

namespace zp = platform;

namespace {

// Frames in one AAC packet, used to space packet timestamps.
constexpr uint32_t kAACFramesPerPacket = 1024;
// Output buffer size used when the converter reports a maximum packet size of 0.
constexpr uint32_t kDefaultOutputBufferSize = 32768;
// Seconds of output the computed buffer is sized to hold.
constexpr float kOutputBufferSeconds = 0.5f;

std::string statusText(zp::OSStatus status) { return ZORVErrorUtilities::OSStatusToString(status); }

// Only rate, format, flags and channel count are set here; each caller completes the description
// with audioFormatFillInfo before building a converter.
zp::AudioStreamBasicDescription aacRequestFor(double rate, uint32_t channels) {
  zp::AudioStreamBasicDescription d;
  d.sampleRate = rate;
  d.formatID = zp::kAudioFormatMPEG4AAC;
  d.formatFlags = 1;
  d.channelsPerFrame = channels;
  return d;
}

// The pointer lives only as long as the string, so it is used inside one log call, where a
// temporary argument outlives the call.
const char* text(const std::string& s) { return s.c_str(); }

}  // namespace

PCMToAACConverter::PCMToAACConverter() = default;

PCMToAACConverter::PCMToAACConverter(const ZORVStreamConfig& config)
    : PCMToAACConverter(double(config.audioSampleRate()), int64_t(config.audioBitrate())) {}

// A bitRate_ of 0 means a default is picked from the rate and channel count when the converter is
// prepared.
PCMToAACConverter::PCMToAACConverter(double sampleRate, int64_t bitRate)
    : bitRate_(uint32_t(bitRate)), sampleRate_(sampleRate) {}

PCMToAACConverter::~PCMToAACConverter() {
  // Tearing down also returns the state to Idle, which notifies the status object if one is set.
  platform::MutexLock lock(mutex_);
  teardownLocked();
}

// --- state ------------------------------------------------------------------

bool PCMToAACConverter::isRunning() const {
  platform::MutexLock lock(mutex_);
  return state_ == ZORVBroadcastStateBroadcasting;
}

bool PCMToAACConverter::hasError() const {
  platform::MutexLock lock(mutex_);
  return error_.has_value();
}

uint64_t PCMToAACConverter::state() const {
  platform::MutexLock lock(mutex_);
  return state_;
}

void PCMToAACConverter::setState(uint64_t state) {
  platform::MutexLock lock(mutex_);
  setStateLocked(state);
}

void PCMToAACConverter::setStateLocked(uint64_t state) {
  // Repeated states are ignored, so the status object sees each change once.
  if (state == state_) return;
  ZORV_LOG_VERBOSE("state:%d", int(state));
  state_ = state;
  if (status_) status_->setState(ZORVBroadcastState(state));
}

std::optional<Error> PCMToAACConverter::error() const {
  platform::MutexLock lock(mutex_);
  return error_;
}

void PCMToAACConverter::setError(std::optional<Error> error) {
  platform::MutexLock lock(mutex_);
  setErrorLocked(std::move(error));
}

void PCMToAACConverter::setErrorLocked(std::optional<Error> error) {
  error_ = std::move(error);
  // Forwarded even when clearing, so the status object also sees the error go away.
  if (status_) status_->setError(error_);
}

std::shared_ptr<AACConverterDelegate> PCMToAACConverter::delegate() const {
  platform::MutexLock lock(mutex_);
  // Held weakly; null once the receiver is gone, and conversion output is then dropped.
  return delegate_.lock();
}

void PCMToAACConverter::setDelegate(std::weak_ptr<AACConverterDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ZORVBroadcastStatus> PCMToAACConverter::status() const {
  platform::MutexLock lock(mutex_);
  return status_;
}

void PCMToAACConverter::setStatus(std::shared_ptr<ZORVBroadcastStatus> status) {
  platform::MutexLock lock(mutex_);
  status_ = std::move(status);
}

bool PCMToAACConverter::usingSoftwareConverter() const {
  platform::MutexLock lock(mutex_);
  return usingSoftwareConverter_;
}

uint32_t PCMToAACConverter::encodeBitRate() const {
  platform::MutexLock lock(mutex_);
  uint32_t applied = 0;
  // 0 when there is no converter or it cannot say.
  if (audioConverter_) (void)audioConverter_->getEncodeBitRate(&applied);
  return applied;
}

uint32_t PCMToAACConverter::bitRate() const {
  platform::MutexLock lock(mutex_);
  return bitRate_;
}

void PCMToAACConverter::setBitRate(uint32_t bitRate) {
  platform::MutexLock lock(mutex_);
  bitRate_ = bitRate;
}

double PCMToAACConverter::sampleRate() const {
  platform::MutexLock lock(mutex_);
  return sampleRate_;
}

uint32_t PCMToAACConverter::numOutputPackets() const {
  platform::MutexLock lock(mutex_);
  return numOutputPackets_;
}

uint32_t PCMToAACConverter::outputSizePerPacket() const {
  platform::MutexLock lock(mutex_);
  return outputSizePerPacket_;
}

uint32_t PCMToAACConverter::aacBufferSize() const {
  platform::MutexLock lock(mutex_);
  return aacBufferSize_;
}

uint32_t PCMToAACConverter::fillProcCount() const {
  platform::MutexLock lock(mutex_);
  return fillProcCount_;
}

zp::AudioStreamBasicDescription PCMToAACConverter::pcmASBD() const {
  platform::MutexLock lock(mutex_);
  return pcmASBD_;
}

zp::AudioStreamBasicDescription PCMToAACConverter::aacASBD() const {
  platform::MutexLock lock(mutex_);
  return aacASBD_;
}

// --- life cycle ---------------------------------------------------------------

bool PCMToAACConverter::canConvert(const zp::AudioStreamBasicDescription& pcm) {
  platform::MutexLock lock(mutex_);
  // Ready or Broadcasting with a converter means already prepared; otherwise the converter is
  // built from this format.
  if (state_ != ZORVBroadcastStateIdle && audioConverter_) return true;
  // Started before it was prepared (the component starts before capture asks):
  // prepared now, and running on.
  const bool started = state_ == ZORVBroadcastStateBroadcasting;
  if (!prepareLocked(pcm, false)) return false;
  // prepareLocked leaves the state Ready, so a converter that was already Broadcasting is put
  // back; on failure it has been torn down to Idle instead.
  if (started) setStateLocked(ZORVBroadcastStateBroadcasting);
  return true;
}

void PCMToAACConverter::startConverting() {
  platform::MutexLock lock(mutex_);
  // Only the state changes; samples are encoded only once a converter is also prepared, since
  // convertPCMSample needs both.
  setStateLocked(ZORVBroadcastStateBroadcasting);
}

void PCMToAACConverter::stopConverting() {
  platform::MutexLock lock(mutex_);
  teardownLocked();
}

void PCMToAACConverter::teardownConverter() {
  platform::MutexLock lock(mutex_);
  teardownLocked();
}

void PCMToAACConverter::releaseResources() {
  platform::MutexLock lock(mutex_);
  releaseLocked();
}

void PCMToAACConverter::teardownLocked() {
  releaseLocked();
  // Beyond releasing, forgets the software choice so the next prepare tries hardware first.
  usingSoftwareConverter_ = false;
  setStateLocked(ZORVBroadcastStateIdle);
}

void PCMToAACConverter::releaseLocked() {
  // The buffer is shared, so a delivery in progress keeps its own reference alive.
  aacBuffer_.reset();
  aacBufferSize_ = 0;
  audioConverter_.reset();
}

bool PCMToAACConverter::prepareAudioConverter(const zp::AudioStreamBasicDescription& pcm, bool forceSoftwareEncoder) {
  platform::MutexLock lock(mutex_);
  return prepareLocked(pcm, forceSoftwareEncoder);
}

bool PCMToAACConverter::prepareLocked(const zp::AudioStreamBasicDescription& pcm, bool forceSoftwareEncoder) {
  // Recorded before validation, so pcmASBD() reports the last format asked for even after a
  // failure.
  pcmASBD_ = pcm;
  // The input procedure divides by the packet size.
  if (pcm.bytesPerPacket == 0) {
    setErrorLocked(ZORVErrorUtilities::OSStatusToNSError(zp::kAudioFormatUnsupportedDataFormatError));
    ZORV_LOG_ERROR("ERROR: PCM input format with 0 bytes per packet: \n%s", text(audioFormatToString(pcm)));
    teardownLocked();
    return false;
  }
  aacASBD_ = aacRequestFor(pcm.sampleRate, pcm.channelsPerFrame);
  // Lets the platform fill the AAC fields the request left unset.
  if (zp::OSStatus s = zp::audioFormatFillInfo(aacASBD_)) {
    setErrorLocked(ZORVErrorUtilities::OSStatusToNSError(s));
    ZORV_LOG_ERROR("ERROR: AudioFormatGetProperty(kAudioFormatProperty_FormatInfo) returned %s", text(statusText(s)));
    ZORV_LOG_ERROR("AAC output format: \n%s", text(audioFormatToString(aacASBD_)));
    teardownLocked();
    return false;
  }
  if (!createAudioConverterLocked(forceSoftwareEncoder)) {
    teardownLocked();
    return false;
  }
  // applyBitRateLocked tears down on its own failure paths.
  if (!applyBitRateLocked()) return false;

  if (zp::OSStatus s = audioConverter_->getMaximumOutputPacketSize(&outputSizePerPacket_)) {
    ZORV_LOG_ERROR("AudioConverterGetProperty(kAudioConverterPropertyMaximumOutputPacketSize) returned %s",
                   text(statusText(s)));
    teardownLocked();
    return false;
  }
  uint32_t size = kDefaultOutputBufferSize;
  // A maximum packet size of 0 means unknown, and the fixed default is kept; otherwise the buffer
  // holds kOutputBufferSeconds of packets at that size.
  if (outputSizePerPacket_ != 0) {
    const int computed = AACEncoder::computeRecordBufferSize(aacASBD_, int(outputSizePerPacket_), kOutputBufferSeconds);
    if (computed <= 0) {
      ZORV_LOG_ERROR("calculated audio converter buffer size = 0");
      teardownLocked();
      return false;
    }
    size = uint32_t(computed);
  }
  aacBuffer_ = std::make_shared<std::vector<uint8_t>>(size);
  aacBufferSize_ = size;
  // Each conversion asks for up to kOutputPackets packets, and the description array is cleared
  // for them.
  numOutputPackets_ = kOutputPackets;
  outputPacketDescriptions_ = {};

  uint32_t applied = 0;
  (void)audioConverter_->getEncodeBitRate(&applied);  // for the log line below; 0 when unknown
  ZORV_LOG_VERBOSE("Using %s audio encoder", usingSoftwareConverter_ ? "software" : "hardware");
  ZORV_LOG_VERBOSE("PCM input format: \n%s", text(audioFormatToString(pcmASBD_)));
  ZORV_LOG_VERBOSE("AAC output format: \n%s", text(audioFormatToString(aacASBD_)));
  ZORV_LOG_VERBOSE("AAC converter bitrate = %u", applied);
  ZORV_LOG_VERBOSE("AAC buffer size = %u", aacBufferSize_);
  // Ready, not Broadcasting: startConverting or canConvert moves it on.
  setStateLocked(ZORVBroadcastStateReady);
  return true;
}

bool PCMToAACConverter::createAudioConverterLocked(bool forceSoftwareEncoder) {
  // Hardware first unless forced; its error is logged and then cleared, so only a failure of the
  // software attempt stays recorded.
  if (!forceSoftwareEncoder) {
    setErrorLocked(std::nullopt);
    const zp::OSStatus s = zp::AudioConverter::create(pcmASBD_, aacASBD_, &audioConverter_);
    if (s == zp::kAudioNoErr) {
      usingSoftwareConverter_ = false;
      return true;
    }
    setErrorLocked(ZORVErrorUtilities::OSStatusToNSError(s));
    ZORV_LOG_ERROR(
        "WARNING: AudioConverterNew returned %s creating a hardware-based audio converter. Attempting to create a "
        "software-based audio converter",
        text(statusText(s)));
    ZORV_LOG_ERROR("Hardware encoder PCM input format: \n%s", text(audioFormatToString(pcmASBD_)));
    ZORV_LOG_ERROR("Hardware encoder AAC output format: \n%s", text(audioFormatToString(aacASBD_)));
  }
  setErrorLocked(std::nullopt);
  const auto description =
      getAudioClassDescriptionWithType(zp::kAudioFormatMPEG4AAC, zp::kAppleSoftwareAudioCodecManufacturer);
  // With no software AAC encoder listed this returns false with no error recorded; the caller
  // tears down.
  if (!description) return false;
  const zp::OSStatus s =
      zp::AudioConverter::createSpecific(pcmASBD_, aacASBD_, std::span(&*description, 1), &audioConverter_);
  if (s != zp::kAudioNoErr) {
    setErrorLocked(ZORVErrorUtilities::OSStatusToNSError(s));
    ZORV_LOG_ERROR("ERROR: AudioConverterNewSpecific returned %s attempting to create a software-based audio converter",
                   text(statusText(s)));
    ZORV_LOG_ERROR("Software encoder PCM input format: \n%s", text(audioFormatToString(pcmASBD_)));
    ZORV_LOG_ERROR("Software encoder AAC output format: \n%s", text(audioFormatToString(aacASBD_)));
    return false;
  }
  // Recorded so a later conversion failure tears down instead of retrying software.
  usingSoftwareConverter_ = true;
  return true;
}

bool PCMToAACConverter::applyBitRateLocked() {
  const uint32_t channels = aacASBD_.channelsPerFrame;
  uint32_t rate = bitRate_;
  // Default bitrate is 64000 per channel at 44.1 kHz and above, else 32000: stereo at 48 kHz gives
  // 128000, mono at 22.05 kHz gives 32000.
  if (rate == 0) rate = channels * (aacASBD_.sampleRate >= 44100.0 ? 64000u : 32000u);
  ZORV_LOG_ERROR("Attempting to set audio bitrate to %u", rate);
  zp::OSStatus s = audioConverter_->setEncodeBitRate(rate);
  if (s != zp::kAudioNoErr) {
    setErrorLocked(ZORVErrorUtilities::OSStatusToNSError(s));
    ZORV_LOG_ERROR(
        "AudioConverterSetProperty(kAudioConverterEncodeBitRate) returned %s attempting to set audio "
        "bitrate to %u",
        text(statusText(s)), rate);
    // One retry, at the default rate or, where the encoder cannot apply that, at
    // the applicable rate nearest to it.
    const uint32_t fallback = channels * 64000u;
    uint32_t retry = closestBitrateSupportedByAACConverter(audioConverter_.get(), fallback);
    if (retry == 0) {
      const auto supported = getSupportedBitratesForConverter(audioConverter_.get());
      // Rates are sorted ascending, so back() is the largest: with {32000, 64000, 96000} and a
      // stereo fallback of 128000, nothing reaches it and 96000 is retried.
      if (!supported.empty()) retry = uint32_t(supported.back());
    }
    if (retry == 0) {
      teardownLocked();
      return false;
    }
    ZORV_LOG_ERROR("Attempting to set audio bitrate to default value of %u", retry);
    s = audioConverter_->setEncodeBitRate(retry);
    if (s != zp::kAudioNoErr) {
      setErrorLocked(ZORVErrorUtilities::OSStatusToNSError(s));
      ZORV_LOG_ERROR(
          "AudioConverterSetProperty(kAudioConverterEncodeBitRate) returned %s attempting to set audio "
          "bitrate to %u",
          text(statusText(s)), retry);
      teardownLocked();
      return false;
    }
  }
  uint32_t applied = 0;
  // Reading the rate back confirms the converter accepts the setting; the value itself is not kept
  // here.
  s = audioConverter_->getEncodeBitRate(&applied);
  if (s != zp::kAudioNoErr) {
    setErrorLocked(ZORVErrorUtilities::OSStatusToNSError(s));
    ZORV_LOG_ERROR("AudioConverterGetProperty(kAudioConverterEncodeBitRate) returned %s", text(statusText(s)));
    teardownLocked();
    return false;
  }
  return true;
}

// --- conversion ---------------------------------------------------------------

zp::OSStatus PCMToAACConverter::fillComplexBufferProc(zp::AudioConverter*, uint32_t* ioNumberDataPackets,
                                                      zp::AudioBufferList* ioData, zp::AudioStreamPacketDescription**,
                                                      void* inUserData) {
  // inUserData is the converter object that convertPCMSample passes as this.
  auto* self = static_cast<PCMToAACConverter*>(inUserData);
  // Called back from inside fillComplexBuffer, which convertPCMSample calls with mutex_ held.
  self->mutex_.assertHeld();
  return self->putPCMSamplesInBufferList(ioData, ioNumberDataPackets);
}

// Runs inside fillComplexBuffer, on the converting thread, with mutex_ held.
zp::OSStatus PCMToAACConverter::putPCMSamplesInBufferList(zp::AudioBufferList* ioData, uint32_t* ioNumberDataPackets) {
  ++fillProcCount_;
  // Whole packets only: 4099 bytes of 16-bit stereo at 4 bytes a packet give 1024 packets, and the
  // last 3 bytes are not handed over.
  const uint32_t packets = pcmASBD_.bytesPerPacket ? pcmDataSize_ / pcmASBD_.bytesPerPacket : 0;
  // Only the first call of a conversion hands the sample over. A sample without a
  // whole packet is "nothing for now" too: 0 packets with no error would end the
  // encoder's stream.
  if (fillProcCount_ > 1 || packets == 0) {
    *ioNumberDataPackets = 0;
    return kNoMoreInputNow;
  }
  // The converter may pass an empty list; one buffer entry is added to carry the interleaved
  // sample.
  if (ioData->buffers.empty()) ioData->buffers.resize(1);
  ioData->buffers[0].numberChannels = pcmASBD_.channelsPerFrame;
  ioData->buffers[0].dataByteSize = packets * pcmASBD_.bytesPerPacket;
  // The pointer is valid only during this fillComplexBuffer call; convertPCMSample clears pcmData_
  // right after it returns.
  ioData->buffers[0].data = const_cast<void*>(pcmData_);
  *ioNumberDataPackets = packets;
  return zp::kAudioNoErr;
}

void PCMToAACConverter::convertPCMSample(const zp::AudioStreamBasicDescription*, const void* data, uint32_t size,
                                         zp::MediaTime time) {
  // Null data is ignored before the lock is taken.
  if (!data) return;
  platform::MutexLock lock(mutex_);
  // Runs at most twice: a hardware failure re-prepares with software and loops, and a software
  // failure tears down and returns.
  for (;;) {
    // Re-checked on each pass, since a failed retry leaves no converter.
    if (state_ != ZORVBroadcastStateBroadcasting || !audioConverter_ || !aacBuffer_) return;
    // Cleared each pass so the status reflects only this sample's outcome.
    setErrorLocked(std::nullopt);
    pcmData_ = data;
    pcmDataSize_ = size;
    // Resets the callback count so the first callback of this conversion hands over the sample.
    fillProcCount_ = 0;

    outputList_.buffers.resize(1);
    // The output entry is reset to the full AAC buffer each time, since the converter rewrites
    // dataByteSize with the bytes it produced.
    outputList_.buffers[0] = zp::AudioBuffer{aacASBD_.channelsPerFrame, aacBufferSize_, aacBuffer_->data()};
    uint32_t packets = numOutputPackets_;
    const zp::OSStatus s = audioConverter_->fillComplexBuffer(fillComplexBufferProc, this, &packets, &outputList_,
                                                              outputPacketDescriptions_.data());
    pcmData_ = nullptr;
    // kNoMoreInputNow is the callback's own "nothing more now" answer, so it counts as success
    // with whatever was produced.
    if (s == zp::kAudioNoErr || s == kNoMoreInputNow) {
      const uint32_t produced = outputList_.buffers[0].dataByteSize;
      auto delegate = delegate_.lock();
      if (!delegate || produced == 0 || packets == 0) return;
      // Deliver outside the lock; the buffer stays alive through `output` even if
      // a receiver tears the converter down.
      const std::shared_ptr<std::vector<uint8_t>> output = aacBuffer_;
      // Descriptions are copied before unlocking so another conversion cannot overwrite them
      // mid-delivery.
      const auto descriptions = outputPacketDescriptions_;
      const double rate = aacASBD_.sampleRate;
      lock.unlock();
      const uint32_t count = std::min<uint32_t>(packets, kOutputPackets);
      for (uint32_t k = 0; k < count; ++k) {
        const zp::AudioStreamPacketDescription& d = descriptions[k];
        // Skips descriptions that are empty or would read outside the produced bytes.
        if (d.startOffset < 0 || d.dataByteSize == 0 || uint64_t(d.startOffset) + d.dataByteSize > produced) {
          continue;
        }
        zp::MediaTime unitTime = time;
        // A time that is not numeric is passed unchanged to every packet, and packet 0 always gets
        // the sample's own time.
        if (time.isNumeric() && k > 0) {
          // Packet k is k x 1024 frames after the sample's time: at timescale 1e9 and 44100 Hz,
          // packet 1 is 1024e9 / 44100 ≈ 23219954.6 later, rounded to 23219955.
          const double step = double(k) * kAACFramesPerPacket * double(time.timescale) / rate;
          unitTime = zp::MediaTime::make(time.value + std::llround(step), time.timescale);
        }
        delegate->didConvertFrames(output->data() + d.startOffset, d.dataByteSize, rate, unitTime);
      }
      return;
    }

    setErrorLocked(ZORVErrorUtilities::OSStatusToNSError(s));
    ZORV_LOG_ERROR("ERROR: AudioConverterFillComplexBuffer returned %s", text(statusText(s)));
    ZORV_LOG_ERROR("data size = %u, no. of output packets = %u, time = %lld", size, packets,
                   static_cast<long long>(time.value));
    if (usingSoftwareConverter_) {
      ZORV_LOG_ERROR("ERROR: Audio conversion failed with softare hardware converter.");
      teardownLocked();
      return;
    }
    ZORV_LOG_ERROR("WARNING: Audio conversion failed with hardware converter, trying with software converter.");
    setErrorLocked(std::nullopt);
    // Drops the hardware converter but leaves the state as it is until the software prepare sets
    // Ready.
    releaseLocked();
    if (!prepareLocked(pcmASBD_, true)) return;  // the sample is dropped
    // prepareLocked left it Ready; it goes back to Broadcasting and the same sample is converted
    // again on the next pass.
    setStateLocked(ZORVBroadcastStateBroadcasting);
  }
}

// --- class operations -----------------------------------------------------------

std::optional<zp::AudioClassDescription> PCMToAACConverter::getAudioClassDescriptionWithType(uint32_t type,
                                                                                             uint32_t manufacturer) {
  std::vector<zp::AudioClassDescription> encoders;
  // Lists encoders for the format type; a failure to list is logged and treated as no match.
  if (zp::OSStatus s = zp::audioFormatEncoders(type, &encoders)) {
    ZORV_LOG_ERROR(
        "AudioFormatGetPropertyInfo(kAudioFormatProperty_Encoders) returned %s attempting to determine "
        "the no. of available audio encoders",
        text(statusText(s)));
    return std::nullopt;
  }
  for (const zp::AudioClassDescription& d : encoders) {
    // The first entry with both the subtype and the manufacturer wins.
    if (d.componentSubType == type && d.componentManufacturer == manufacturer) return d;
  }
  return std::nullopt;
}

zp::AudioConverterRef PCMToAACConverter::createAACConverterWithConfig(const ZORVMediaConfig& config) {
  // The PCM side is interleaved 16-bit at the config's rate and channel count, so the converter
  // matches that layout rather than any capture format.
  zp::AudioStreamBasicDescription pcm =
      zp::interleavedPCM16Format(double(config.audioSampleRate()), uint32_t(config.audioChannels()));
  zp::AudioStreamBasicDescription aac = aacRequestFor(pcm.sampleRate, pcm.channelsPerFrame);
  if (zp::OSStatus s = zp::audioFormatFillInfo(pcm)) {
    ZORV_LOG_ERROR("ERROR: AudioFormatGetProperty(kAudioFormatProperty_FormatInfo) returned %s for PCM input format",
                   text(statusText(s)));
    ZORV_LOG_ERROR("PCM input format: \n%s", text(audioFormatToString(pcm)));
    return nullptr;
  }
  if (zp::OSStatus s = zp::audioFormatFillInfo(aac)) {
    ZORV_LOG_ERROR("ERROR: AudioFormatGetProperty(kAudioFormatProperty_FormatInfo) returned %s for AAC output format",
                   text(statusText(s)));
    ZORV_LOG_ERROR("AAC output format: \n%s", text(audioFormatToString(aac)));
    return nullptr;
  }
  zp::AudioConverterRef converter;
  const zp::OSStatus s = zp::AudioConverter::create(pcm, aac, &converter);
  // Hardware first, then the software AAC encoder; the returned converter belongs to the caller,
  // and it is null on any failure.
  if (s == zp::kAudioNoErr) return converter;
  ZORV_LOG_ERROR(
      "WARNING: Could not locate a compatible hardware audio encoder for the specified audio configuration. "
      "AudioConverterNew returned %s. Attempting to locate a compatible software-based audio converter",
      text(statusText(s)));
  ZORV_LOG_ERROR("PCM input format \n%s", text(audioFormatToString(pcm)));
  ZORV_LOG_ERROR("AAC output format \n%s", text(audioFormatToString(aac)));
  const auto description =
      getAudioClassDescriptionWithType(zp::kAudioFormatMPEG4AAC, zp::kAppleSoftwareAudioCodecManufacturer);
  if (!description) {
    ZORV_LOG_ERROR(
        "WARNING: Could not locate a compatible software audio encoder for the specified audio "
        "configuration.");
    return nullptr;
  }
  const zp::OSStatus soft = zp::AudioConverter::createSpecific(pcm, aac, std::span(&*description, 1), &converter);
  if (soft != zp::kAudioNoErr) {
    ZORV_LOG_ERROR(
        "ERROR: Could not locate a compatible software audio encoder for the specified audio "
        "configuration. AudioConverterNewSpecific returned %s.",
        text(statusText(soft)));
    ZORV_LOG_ERROR("PCM input format \n%s", text(audioFormatToString(pcm)));
    ZORV_LOG_ERROR("AAC output format \n%s", text(audioFormatToString(aac)));
    return nullptr;
  }
  return converter;
}

std::vector<uint64_t> PCMToAACConverter::getSupportedBitratesForConverter(const zp::AudioConverter* converter) {
  std::vector<uint64_t> rates;
  if (!converter) return rates;
  std::vector<zp::AudioValueRange> ranges;
  if (converter->getApplicableEncodeBitRates(&ranges) != zp::kAudioNoErr) return rates;
  for (const zp::AudioValueRange& r : ranges) {
    // Only each range's minimum is kept, truncated to an integer; zeros are dropped and duplicates
    // kept.
    const auto minimum = uint64_t(r.minimum);
    if (minimum != 0) rates.push_back(minimum);
  }
  // Ascending order is what closestBitrateSupportedByAACConverter and the retry in
  // applyBitRateLocked rely on.
  std::sort(rates.begin(), rates.end());
  return rates;
}

std::vector<uint64_t> PCMToAACConverter::getSupportedBitratesForConfig(const ZORVMediaConfig& config) {
  // The converter exists only for this query and is released on return; a null one gives an empty
  // list.
  const zp::AudioConverterRef converter = createAACConverterWithConfig(config);
  return getSupportedBitratesForConverter(converter.get());
}

std::vector<uint64_t> PCMToAACConverter::supportedBitratesForSampleRateAndChannels(double sampleRate,
                                                                                   uint32_t channels) {
  ZORVMediaConfig config;
  config.setAudioSampleRate(uint64_t(sampleRate));
  config.setAudioChannels(channels);
  return getSupportedBitratesForConfig(config);
}

uint32_t PCMToAACConverter::calculateBitrateWithSampleRateAndChannels(uint64_t sampleRate, uint64_t channels) {
  // Same default as applyBitRateLocked, with 44099 as the integer cutoff matching >= 44100.
  return uint32_t(channels * (sampleRate > 44099 ? 64000u : 32000u));
}

uint32_t PCMToAACConverter::closestBitrateSupportedByAACConverter(const zp::AudioConverter* converter,
                                                                  uint32_t bitrate) {
  for (uint64_t r : getSupportedBitratesForConverter(converter)) {
    // The first rate at or above the request is the smallest such; 0 when none qualifies or the
    // converter is null.
    if (r >= bitrate) return uint32_t(r);
  }
  return 0;
}

bool PCMToAACConverter::isBitrateSupportedByAACConverter(const zp::AudioConverter* converter, uint32_t bitrate) {
  const auto rates = getSupportedBitratesForConverter(converter);
  // Exact match only, and only against range minimums.
  return std::find(rates.begin(), rates.end(), uint64_t(bitrate)) != rates.end();
}

std::shared_ptr<ZORVMediaConfig> PCMToAACConverter::generateAACOutputConfig(const ZORVMediaConfig& config) {
  const zp::AudioConverterRef converter = createAACConverterWithConfig(config);
  if (!converter) return nullptr;
  uint32_t bitrate = uint32_t(config.audioBitrate());
  // Zero asks for the smallest supported rate at or above the computed default.
  if (bitrate == 0) {
    bitrate = closestBitrateSupportedByAACConverter(
        converter.get(), calculateBitrateWithSampleRateAndChannels(config.audioSampleRate(), config.audioChannels()));
  }
  if (zp::OSStatus s = converter->setEncodeBitRate(bitrate)) {
    ZORV_LOG_ERROR("ERROR: Could not set the AAC audio converter bitrate to %u. AudioConverterSetProperty returned %s.",
                   bitrate, text(statusText(s)));
    return nullptr;
  }
  uint32_t applied = 0;
  if (zp::OSStatus s = converter->getEncodeBitRate(&applied)) {
    ZORV_LOG_ERROR("ERROR: Could not get the AAC audio converter bitrate. AudioConverterGetProperty returned %s.",
                   text(statusText(s)));
    return nullptr;
  }
  auto result = config.copy();
  result->setAudioChannels(config.audioChannels());
  result->setAudioSampleRate(config.audioSampleRate());
  // The bitrate the converter reports after setting, which may differ from the one asked for.
  result->setAudioBitrate(applied);
  return result;
}

std::string PCMToAACConverter::audioFormatToString(const zp::AudioStreamBasicDescription& format) {
  char line[128];
  std::string out;
  auto add = [&](int n) {
    // snprintf returns the untruncated length, so it is clamped to what fits in line; a negative
    // return adds nothing.
    if (n > 0) out.append(line, std::min<size_t>(size_t(n), sizeof line - 1));
  };
  add(std::snprintf(line, sizeof line, "Sample Rate:         %10.0f \n", format.sampleRate));
  add(std::snprintf(line, sizeof line, "Format ID:           %10s \n", zp::formatIDToString(format.formatID).c_str()));
  add(std::snprintf(line, sizeof line, "Format Flags:        %10X \n", format.formatFlags));
  add(std::snprintf(line, sizeof line, "Bytes per Packet:    %10d \n", int(format.bytesPerPacket)));
  add(std::snprintf(line, sizeof line, "Frames per Packet:   %10d \n", int(format.framesPerPacket)));
  add(std::snprintf(line, sizeof line, "Bytes per Frame:     %10d \n", int(format.bytesPerFrame)));
  add(std::snprintf(line, sizeof line, "Channels per Frame:  %10d \n", int(format.channelsPerFrame)));
  add(std::snprintf(line, sizeof line, "Bits per Channel:    %10d \n", int(format.bitsPerChannel)));
  // The names of the set flags follow the fields.
  return out + descriptionForStandardFlags(format.formatFlags);
}

std::string PCMToAACConverter::descriptionForStandardFlags(uint32_t flags) {
  struct Named {
    uint32_t value;
    const char* name;
  };
  static constexpr uint32_t kAllClear = 0x80000000u;
  static constexpr Named kNames[] = {
      {1, "kAudioFormatFlagIsFloat"},
      {2, "kAudioFormatFlagIsBigEndian"},
      {4, "kAudioFormatFlagIsSignedInteger"},
      {8, "kAudioFormatFlagIsPacked"},
      {16, "kAudioFormatFlagIsAlignedHigh"},
      {32, "kAudioFormatFlagIsNonInterleaved"},
      {64, "kAudioFormatFlagIsNonMixable"},
      {kAllClear, "kAudioFormatFlagsAreAllClear"},
      {1, "kLinearPCMFormatFlagIsFloat"},
      {2, "kLinearPCMFormatFlagIsBigEndian"},
      {4, "kLinearPCMFormatFlagIsSignedInteger"},
      {8, "kLinearPCMFormatFlagIsPacked"},
      {16, "kLinearPCMFormatFlagIsAlignedHigh"},
      {32, "kLinearPCMFormatFlagIsNonInterleaved"},
      {64, "kLinearPCMFormatFlagIsNonMixable"},
      {7, "kLinearPCMFormatFlagsSampleFractionShift"},
      {0x1F80, "kLinearPCMFormatFlagsSampleFractionMask"},
      {kAllClear, "kLinearPCMFormatFlagsAreAllClear"},
      {1, "kAppleLosslessFormatFlag_16BitSourceData"},
      {2, "kAppleLosslessFormatFlag_20BitSourceData"},
      {3, "kAppleLosslessFormatFlag_24BitSourceData"},
      {4, "kAppleLosslessFormatFlag_32BitSourceData"},
  };
  std::string out;
  for (const Named& n : kNames) {
    // Every entry sharing any bit with flags is listed, so one bit can name entries in several
    // families: flags 8 yields both IsPacked names, and 0 yields an empty string.
    if ((flags & n.value) != 0) {
      out += n.name;
      out += " \n";
    }
  }
  return out;
}

}  // namespace zorva
