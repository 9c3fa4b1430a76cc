#pragma once

// Encodes captured 16-bit interleaved linear PCM into raw AAC access units with
// one platform AudioConverter, for the AAC encoder component (its delegate).
//
//   auto converter = std::make_shared<PCMToAACConverter>(*config);
//   if (converter->canConvert(pcmFormat)) {      // prepares the encoder once
//     converter->setDelegate(receiver);
//     converter->startConverting();
//     converter->convertPCMSample(&pcmFormat, bytes, size, time);  // per capture buffer
//     ...
//     converter->stopConverting();
//   }
//
// The default (hardware) encoder is preferred; the software one is used when the
// default cannot be made, and replaces it when a conversion with it fails. A
// conversion failure on the software encoder leaves the converter idle until it
// is prepared and started again.
//
// Output: every access unit is handed to the delegate on its own (by its packet
// description), the first with the PCM sample's time and each later one of the
// same conversion 1024 / rate later. Nothing is handed over while the encoder
// primes.
//
// Threads: samples are converted on one thread at a time (the capture thread);
// canConvert, startConverting, stopConverting and the accessors may be called
// from any thread. The delegate is called outside the converter's lock, so it may
// stop the converter; a stop waits for a conversion in progress, and the output
// being delivered stays valid until the delivery ends.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zorva/platform/AudioConverter.h>
#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "zorva/capture/AACConverterDelegate.h"
#include "zorva/foundation/ZORVBroadcastStatus.h"
#include "zorva/foundation/ZORVError.h"

namespace zorva {

class ZORVMediaConfig;
class ZORVStreamConfig;

class ZORVA_EXPORT PCMToAACConverter {
 public:
  // The input procedure's answer once it has handed over the sample: no more
  // input for now.
  static constexpr platform::OSStatus kNoMoreInputNow = 100077;
  // AAC packets asked for per conversion.
  static constexpr uint32_t kOutputPackets = 2;

  // Idle, default (hardware) encoder preferred, bitrate chosen by rule.
  PCMToAACConverter();
  // The configuration's audioSampleRate and audioBitrate.
  explicit PCMToAACConverter(const ZORVStreamConfig& config);
  // bitRate 0 chooses by rule (channels x 64000 from 44100 Hz up, else x 32000).
  PCMToAACConverter(double sampleRate, int64_t bitRate);
  // Tears the converter down.
  ~PCMToAACConverter();
  PCMToAACConverter(const PCMToAACConverter&) = delete;
  PCMToAACConverter& operator=(const PCMToAACConverter&) = delete;

  // Whether PCM in this format can be converted: true at once when already
  // prepared (ready or running); otherwise prepares the encoder for it (a
  // converter started before this stays running).
  bool canConvert(const platform::AudioStreamBasicDescription& pcm);
  // Running (state 2): samples are converted from now on.
  void startConverting();
  // Tears the converter down (idle).
  void stopConverting();

  // Converts one PCM sample; nothing when data is null or the converter is not
  // running. The sample is read in place with the format the converter was
  // prepared with (`format` is not consulted); whole packets are taken and
  // trailing bytes of a partial packet are ignored.
  void convertPCMSample(const platform::AudioStreamBasicDescription* format, const void* data, uint32_t size,
                        platform::MediaTime time);

  // Makes the encoder from pcm to AAC (see the file comment); ready (1) on
  // success, torn down with the error set on failure. A format with 0 bytes per
  // packet is refused.
  bool prepareAudioConverter(const platform::AudioStreamBasicDescription& pcm, bool forceSoftwareEncoder);
  // Releases the encoder and the buffers; software flag cleared; idle.
  void teardownConverter();
  // Releases the encoder and the buffers.
  void releaseResources();

  bool isRunning() const;
  bool hasError() const;
  uint64_t state() const;
  // No effect when equal to the current state; mirrored into status() when set.
  void setState(uint64_t state);
  std::optional<Error> error() const;
  // Mirrored into status() when set.
  void setError(std::optional<Error> error);

  std::shared_ptr<AACConverterDelegate> delegate() const;
  void setDelegate(std::weak_ptr<AACConverterDelegate> delegate);
  // Optional mirror of every state change and error.
  std::shared_ptr<ZORVBroadcastStatus> status() const;
  void setStatus(std::shared_ptr<ZORVBroadcastStatus> status);

  bool usingSoftwareConverter() const;
  // The bitrate the prepared encoder applies (read back from it); 0 when none.
  uint32_t encodeBitRate() const;
  uint32_t bitRate() const;
  void setBitRate(uint32_t bitRate);
  double sampleRate() const;
  uint32_t numOutputPackets() const;
  uint32_t outputSizePerPacket() const;
  uint32_t aacBufferSize() const;
  // How often the input procedure was called in the last conversion.
  uint32_t fillProcCount() const;
  platform::AudioStreamBasicDescription pcmASBD() const;
  platform::AudioStreamBasicDescription aacASBD() const;

  // --- class operations -----------------------------------------------------
  // The first installed encoder of `type` from `manufacturer`; nullopt when none
  // or when the platform cannot list them.
  static std::optional<platform::AudioClassDescription> getAudioClassDescriptionWithType(uint32_t type,
                                                                                         uint32_t manufacturer);
  // An encoder from the configuration's 16-bit PCM (audioSampleRate,
  // audioChannels) to AAC, default first, then software; null on failure.
  static platform::AudioConverterRef createAACConverterWithConfig(const ZORVMediaConfig& config);
  // The converter's applicable encode bitrates, ascending (each range's minimum,
  // ranges with a minimum of 0 left out); empty when none or unreadable.
  static std::vector<uint64_t> getSupportedBitratesForConverter(const platform::AudioConverter* converter);
  static std::vector<uint64_t> getSupportedBitratesForConfig(const ZORVMediaConfig& config);
  static std::vector<uint64_t> supportedBitratesForSampleRateAndChannels(double sampleRate, uint32_t channels);
  // channels x 64000 when the rate is above 44099, else channels x 32000.
  static uint32_t calculateBitrateWithSampleRateAndChannels(uint64_t sampleRate, uint64_t channels);
  // The first supported bitrate at least `bitrate`; 0 when none.
  static uint32_t closestBitrateSupportedByAACConverter(const platform::AudioConverter* converter, uint32_t bitrate);
  static bool isBitrateSupportedByAACConverter(const platform::AudioConverter* converter, uint32_t bitrate);
  // A copy of the configuration with audioChannels, audioSampleRate and the
  // bitrate the encoder accepted; null when no encoder takes it.
  static std::shared_ptr<ZORVMediaConfig> generateAACOutputConfig(const ZORVMediaConfig& config);
  // The description as lines for the logs.
  static std::string audioFormatToString(const platform::AudioStreamBasicDescription& format);
  static std::string descriptionForStandardFlags(uint32_t flags);

 private:
  static platform::OSStatus fillComplexBufferProc(platform::AudioConverter* converter, uint32_t* ioNumberDataPackets,
                                                  platform::AudioBufferList* ioData,
                                                  platform::AudioStreamPacketDescription** outDataPacketDescription,
                                                  void* inUserData);
  // Runs inside fillComplexBuffer, which convertPCMSample calls under mutex_.
  platform::OSStatus putPCMSamplesInBufferList(platform::AudioBufferList* ioData, uint32_t* ioNumberDataPackets)
      ZORVA_REQUIRES(mutex_);

  // The *Locked operations expect mutex_ held.
  bool prepareLocked(const platform::AudioStreamBasicDescription& pcm, bool forceSoftwareEncoder)
      ZORVA_REQUIRES(mutex_);
  bool createAudioConverterLocked(bool forceSoftwareEncoder) ZORVA_REQUIRES(mutex_);
  bool applyBitRateLocked() ZORVA_REQUIRES(mutex_);
  void teardownLocked() ZORVA_REQUIRES(mutex_);
  void releaseLocked() ZORVA_REQUIRES(mutex_);
  void setStateLocked(uint64_t state) ZORVA_REQUIRES(mutex_);
  void setErrorLocked(std::optional<Error> error) ZORVA_REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  // The output buffer, shared with a delivery in progress so that a teardown
  // during the delivery does not free it.
  std::shared_ptr<std::vector<uint8_t>> aacBuffer_ ZORVA_GUARDED_BY(mutex_);
  uint32_t aacBufferSize_ ZORVA_GUARDED_BY(mutex_) = 0;
  bool usingSoftwareConverter_ ZORVA_GUARDED_BY(mutex_) = false;
  uint32_t bitRate_ ZORVA_GUARDED_BY(mutex_) = 0;
  uint32_t numOutputPackets_ ZORVA_GUARDED_BY(mutex_) = kOutputPackets;
  uint32_t outputSizePerPacket_ ZORVA_GUARDED_BY(mutex_) = 0;
  uint32_t pcmDataSize_ ZORVA_GUARDED_BY(mutex_) = 0;
  uint32_t fillProcCount_ ZORVA_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<ZORVBroadcastStatus> status_ ZORVA_GUARDED_BY(mutex_);
  std::optional<Error> error_ ZORVA_GUARDED_BY(mutex_);
  std::weak_ptr<AACConverterDelegate> delegate_ ZORVA_GUARDED_BY(mutex_);
  double sampleRate_ ZORVA_GUARDED_BY(mutex_) = 0;
  platform::AudioConverterRef audioConverter_ ZORVA_GUARDED_BY(mutex_);
  std::array<platform::AudioStreamPacketDescription, kOutputPackets> outputPacketDescriptions_
      ZORVA_GUARDED_BY(mutex_){};
  platform::AudioBufferList outputList_ ZORVA_GUARDED_BY(mutex_);
  const void* pcmData_ ZORVA_GUARDED_BY(mutex_) = nullptr;
  uint64_t state_ ZORVA_GUARDED_BY(mutex_) = ZORVBroadcastStateIdle;
  platform::AudioStreamBasicDescription pcmASBD_ ZORVA_GUARDED_BY(mutex_);
  platform::AudioStreamBasicDescription aacASBD_ ZORVA_GUARDED_BY(mutex_);
};

}  // namespace zorva
