#pragma once

// The microphone as a broadcast component: configures the shared audio session
// for recording, snaps the configured sample rate to one AAC has, owns the
// capture engine (AACEncoder) and fans what it records out to the audio sinks:
// AAC access units, 16-bit PCM buffers and input levels.
//
//   auto device = ZORVAudioDevice::make();
//   device->registerSink(applicationSink);     // called before the coordinator
//   device->registerSink(coordinator);         // a ZORVAudioSinkInternal: always last
//   device->prepareForBroadcast(config);       // ready (or idle with the session's error)
//   device->startBroadcasting();               // broadcasting: sinks receive audio
//   device->setMuted(true);                    // silence, timing goes on
//   device->stopBroadcasting();
//
// Sink order: the broadcast's own sink (a ZORVAudioSinkInternal, the
// coordinator) is appended; every other sink is inserted first, so application
// sinks are called before the coordinator, the one registered last first.
//
// Threads: component operations, registration and mute may come from any
// thread. Captured audio reaches the sinks on the engine's capture thread, levels
// on the queue that started the broadcast (the main queue when it was started
// elsewhere); both synchronously and in list order.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "zorva/capture/AACEncoder.h"
#include "zorva/capture/AACEncoderDelegate.h"
#include "zorva/foundation/ObserverList.h"
#include "zorva/foundation/ZORVBroadcastComponent.h"
#include "zorva/foundation/ZORVBroadcastStatus.h"
#include "zorva/foundation/ZORVStreamConfig.h"

namespace zorva {

class ZORVA_EXPORT ZORVAudioDevice : public ZORVBroadcastComponent,
                                     public ZORVBroadcastComponent::SinkRegistration,
                                     public AACEncoderDelegate,
                                     public std::enable_shared_from_this<ZORVAudioDevice> {
 public:
  // The category options the device sets on the audio session: mix with others,
  // Bluetooth, default to speaker, Bluetooth A2DP.
  static constexpr uint64_t kSessionCategoryOptions = 0x2d;
  // The rate the device asks the audio session for.
  static constexpr double kPreferredSampleRate = 48000;

  // Configures and activates the shared audio session (failures are only
  // logged), makes a capture engine when the session is active, and asks for
  // microphone permission. `options` is accepted and not used.
  static std::shared_ptr<ZORVAudioDevice> make(uint64_t options = 4);
  ~ZORVAudioDevice() override;
  ZORVAudioDevice(const ZORVAudioDevice&) = delete;
  ZORVAudioDevice& operator=(const ZORVAudioDevice&) = delete;

  // --- component ------------------------------------------------------------
  // The device's own status object.
  std::shared_ptr<ZORVBroadcastStatus> getStatus() override;
  // Stops a running capture, keeps a copy of the configuration (sample rate
  // snapped), activates the session and makes a new engine that records AAC:
  // ready. When the session cannot be activated: idle with the session's error,
  // and a start is refused.
  std::shared_ptr<ZORVBroadcastStatus> prepareForBroadcast(
      const std::shared_ptr<const ZORVStreamConfig>& config) override;
  // Only when ready: starts capture with the configuration's bitrate, rate and
  // channels (broadcasting), or reports the platform status as the error (idle).
  std::shared_ptr<ZORVBroadcastStatus> startBroadcasting() override;
  // Stops capture; idle.
  std::shared_ptr<ZORVBroadcastStatus> stopBroadcasting() override;

  void registerSink(const std::shared_ptr<ZORVMediaSink>& sink) override;
  void unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) override;

  // --- settings ---------------------------------------------------------------
  bool muted() const;
  void setMuted(bool muted);
  bool paused() const { return muted(); }
  void setPaused(bool paused) { setMuted(paused); }

  // Whether the audio session could be activated (last attempt).
  bool audioActive() const;
  // Whether this device started the engine and has not stopped it.
  bool encoding() const;

  // A copy of the current configuration; null before the first.
  std::shared_ptr<const ZORVStreamConfig> config() const;
  // Keeps a copy and snaps its sample rate (prepareSampleRate).
  void setConfig(const ZORVStreamConfig& config);
  // Without a configuration or an active session nothing happens. Otherwise a
  // rate of 0 becomes the session's rate, a rate above 48000 becomes 48000, and
  // the rate is rounded up to the nearest AAC sampling rate.
  void prepareSampleRate();
  // The rate the microphone records at for a configured rate, by the rule above
  // (whether or not the session is active).
  static uint64_t snappedSampleRate(uint64_t configuredRate);

  // The sinks (also known as the audio observers).
  ObserverList<ZORVMediaSink>& audioSinks() { return audioSinks_; }
  ObserverList<ZORVMediaSink>& audioObservers() { return audioSinks_; }

  // The capture engine; null while the session has never been active.
  std::shared_ptr<AACEncoder> aacEncoder() const;

  // The microphone by device name for engines made from now on (empty: the
  // platform's default microphone).
  std::string inputDevice() const;
  void setInputDevice(std::string device);

  // The AAC bitrates the platform accepts for a rate and channel count.
  static std::vector<uint64_t> supportedBitratesForSampleRateAndChannels(double sampleRate, uint32_t channels);

  // --- capture engine delegate (the engine's capture thread) ---------------------
  void completedFrameData(AACEncoder& encoder, const void* data, uint32_t size, uint32_t packetCount,
                          uint64_t timeNanos, double sampleRate) override;
  void completedPCMFrameData(AACEncoder& encoder, const platform::AudioStreamBasicDescription& format, const void* data,
                             uint32_t size, uint32_t packetCount, uint64_t timeNanos, double sampleRate) override;
  void level(AACEncoder& encoder, float level) override;

 private:
  ZORVAudioDevice();
  // std::recursive_mutex as a capability the thread-safety analysis checks.
  class ZORVA_CAPABILITY("mutex") RecursiveMutex {
   public:
    void lock() ZORVA_ACQUIRE() { mutex_.lock(); }
    void unlock() ZORVA_RELEASE() { mutex_.unlock(); }

   private:
    std::recursive_mutex mutex_;
  };
  class ZORVA_SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(RecursiveMutex& mutex) ZORVA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Lock() ZORVA_RELEASE() { mutex_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    RecursiveMutex& mutex_;
  };

  std::shared_ptr<AACEncoder> makeEngineLocked() ZORVA_REQUIRES(mutex_);
  void prepareSampleRateLocked() ZORVA_REQUIRES(mutex_);

  // Component state; recursive so that a sink asked during a start may call back.
  mutable RecursiveMutex mutex_;
  std::atomic<bool> muted_{false};
  bool audioActive_ ZORVA_GUARDED_BY(mutex_) = false;
  bool encoding_ ZORVA_GUARDED_BY(mutex_) = false;
  // PCM reaches the sinks only once every sink has agreed to convert it; the
  // capture starts before the format it records in is known and asked about.
  std::atomic<bool> pcmAgreed_{false};
  std::shared_ptr<ZORVBroadcastStatus> deviceStatus_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<AACEncoder> aacEncoder_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<ZORVStreamConfig> config_ ZORVA_GUARDED_BY(mutex_);
  std::string inputDevice_ ZORVA_GUARDED_BY(mutex_);

  ObserverList<ZORVMediaSink> audioSinks_;
  // The capture thread's: the buffer list handed to PCM sinks.
  platform::AudioBufferList pcmList_;
};

}  // namespace zorva
