#pragma once

// The AAC encoder component: the broadcast stage between microphone capture and
// the broadcast pipeline. Captured AAC access units pass through unchanged;
// captured 16-bit PCM goes through a PCMToAACConverter. Each access unit (raw, no
// ADTS header) then goes to the sinks as bytes (audioFrameWasEncoded) and, for
// sinks that take samples, as one shared MediaSample with an AAC format
// description (audioSampleWasEncoded); the first sample of each start carries
// a 0.1 s start trim.
//
//   auto aac = ZORVAACEncoder::make();
//   aac->registerSink(receiver);          // gets audioFrameWasEncoded / audioSampleWasEncoded
//   aac->prepareForBroadcast(config);     // ready; a new converter
//   aac->startBroadcasting();             // broadcasting
//   ... captured audio arrives through the ZORVAudioSink operations ...
//   aac->stopBroadcasting();              // idle
//
// The bytes and the sample's bytes are the caller's and valid for the call
// only: a sink that keeps them copies them (MediaSample::deepCopy).
//
// Threads: component operations and registration may come from any thread;
// captured audio arrives on the capture thread and is passed on synchronously.

#include <atomic>
#include <cstdint>
#include <memory>

#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "zorva/capture/AACConverterDelegate.h"
#include "zorva/capture/PCMToAACConverter.h"
#include "zorva/foundation/ObserverList.h"
#include "zorva/foundation/ZORVBroadcastComponent.h"
#include "zorva/foundation/ZORVBroadcastStatus.h"
#include "zorva/foundation/ZORVSinks.h"
#include "zorva/foundation/ZORVStreamConfig.h"

namespace zorva {

class ZORVA_EXPORT ZORVAACEncoder : public ZORVBroadcastComponent,
                                    public ZORVBroadcastComponent::SinkRegistration,
                                    public AACConverterDelegate,
                                    public ZORVAudioSink,
                                    public ZORVAudioSink::AudioFrameWasCaptured,
                                    public ZORVAudioSink::AudioPCMFrameWasCaptured,
                                    public ZORVAudioSink::CanConvertStreamWithDescription,
                                    public std::enable_shared_from_this<ZORVAACEncoder> {
 public:
  // The start trim of the first sample of a start.
  static constexpr double kStartTrimSeconds = 0.1;

  static std::shared_ptr<ZORVAACEncoder> make() { return std::make_shared<ZORVAACEncoder>(); }
  // Idle.
  ZORVAACEncoder();
  // Stops.
  ~ZORVAACEncoder() override;
  ZORVAACEncoder(const ZORVAACEncoder&) = delete;
  ZORVAACEncoder& operator=(const ZORVAACEncoder&) = delete;

  // --- component ------------------------------------------------------------
  // A copy of the status.
  std::shared_ptr<ZORVBroadcastStatus> getStatus() override;
  // Only when idle: keeps a copy of the configuration and makes a new converter
  // for it (ready). Returns the component's status object.
  std::shared_ptr<ZORVBroadcastStatus> prepareForBroadcast(
      const std::shared_ptr<const ZORVStreamConfig>& config) override;
  // Only when ready: starts the converter (broadcasting); the next sample made
  // gets the start trim. Returns the component's status object.
  std::shared_ptr<ZORVBroadcastStatus> startBroadcasting() override;
  // In any state: stops the converter (kept until the next preparation); idle,
  // error cleared. Returns a copy of the status.
  std::shared_ptr<ZORVBroadcastStatus> stopBroadcasting() override;

  void registerSink(const std::shared_ptr<ZORVMediaSink>& sink) override;
  void unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) override;
  ObserverList<ZORVMediaSink>& sinks() { return sinks_; }

  std::shared_ptr<const ZORVStreamConfig> config() const;
  std::shared_ptr<PCMToAACConverter> audioConverter() const;
  // Whether the next sample made gets the start trim.
  bool firstAudioBuffer() const { return firstAudioBuffer_.load(); }

  // --- audio sink (captured audio) -----------------------------------------------
  // The converter's answer (false before the first preparation); a refusal with
  // an error puts a copy of the error into the status.
  bool canConvertStreamWithDescription(const platform::AudioStreamBasicDescription& format) override;
  // One captured access unit: passed on unchanged while broadcasting.
  void audioFrameWasCaptured(const void* data, uint32_t size, platform::MediaTime time, double sampleRate) override;
  // PCM: converted (the converter ignores it unless running); a conversion error
  // goes into the status.
  void audioPCMFrameWasCaptured(const platform::AudioStreamBasicDescription& format,
                                const platform::AudioBufferList& bufferList, platform::MediaTime time,
                                double sampleRate) override;

  // --- converter delegate -------------------------------------------------------
  // One access unit to the sinks (only while broadcasting).
  void didConvertFrames(const void* data, uint32_t size, double sampleRate, platform::MediaTime time) override;

 private:
  platform::MediaSampleRef makeSample(const void* data, uint32_t size, double sampleRate, platform::MediaTime time);
  void setErrorFromConverter(const std::shared_ptr<PCMToAACConverter>& converter);

  mutable platform::Mutex mutex_;
  std::shared_ptr<ZORVBroadcastStatus> encoderStatus_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<ZORVStreamConfig> config_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<PCMToAACConverter> audioConverter_ ZORVA_GUARDED_BY(mutex_);
  // Read on the capture thread.
  std::atomic<uint64_t> state_{ZORVBroadcastStateIdle};
  std::atomic<uint32_t> channels_{0};
  std::atomic<bool> firstAudioBuffer_{false};

  ObserverList<ZORVMediaSink> sinks_;
};

}  // namespace zorva
