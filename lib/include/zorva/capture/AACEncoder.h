#pragma once

// The microphone capture engine: one recording audio queue that records either
// AAC (encoded inside the queue) or 16-bit interleaved linear PCM, and hands
// every filled buffer to its delegate with the host time of its first frame (ns,
// monotonic clock) and the rate it records at. It also reports a 0..1 input
// level 30 times a second. (The class is named AACEncoder although it is a
// capture engine.)
//
//   auto engine = AACEncoder::make();
//   engine->setDelegate(receiver);
//   engine->setCapturePCMFormat(false);                 // record AAC
//   if (engine->startWithBitrate(64000, 44100, 1) != 0) { ... the platform status ... }
//   engine->mute(true);                                 // silence, timing goes on
//   engine->stop();
//
// Delivery begins with the first buffer recorded at sample time 0. AAC is
// delivered one access unit per call (times 1024 / rate apart). While muted, PCM
// is replaced by zeros and each AAC access unit by an encoded silent one, so a
// muted broadcast keeps its audio timing; the queue's own buffers are never
// written to.
//
// Each engine keeps its own queue and state. The microphone is one device: a
// host captures with one engine at a time (a second engine on the same ALSA
// device may fail to start; the "test:" microphone gives every engine its own
// tone).
//
// Threads: the delegate's capture calls run on the queue's own thread; the
// level calls on the serial queue that called startWithBitrate (the main queue
// when it was called elsewhere). Every operation may be called from any thread,
// stop() and destruction also from inside a delegate call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zorva/platform/AudioInputQueue.h>
#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/ThreadAnnotations.h>
#include <zorva/platform/Timer.h>

#include "zorva/capture/AACEncoderDelegate.h"

namespace zorva {

class AudioUnitPlayer;
class ZORVAudioDataPrerollBuffer;
class ZORVMediaConfig;

// The level meter of a capture: a (channel count, level array) pair, one
// AudioQueueLevelMeterState per channel; the count is the array's size.
class ZORVA_EXPORT AACLevelUtils {
 public:
  using LevelMeter = std::vector<platform::AudioQueueLevelMeterState>;
  // channelCount zeroed entries.
  static void setupLevelMeter(LevelMeter& meter, uint32_t channelCount);
  // No channels, nothing held.
  static void teardownLevelMeter(LevelMeter& meter);
};

class ZORVA_EXPORT AACEncoder : public std::enable_shared_from_this<AACEncoder> {
 public:
  // Seconds between two level readings.
  static constexpr double kLevelInterval = 1.0 / 30.0;
  // Buffers the queue records into.
  static constexpr int kQueueBuffers = 3;

  // A stopped engine that records PCM (capturePCMFormat true).
  static std::shared_ptr<AACEncoder> make();
  // Stops capture.
  ~AACEncoder();
  AACEncoder(const AACEncoder&) = delete;
  AACEncoder& operator=(const AACEncoder&) = delete;

  // Record 16-bit linear PCM (true) or AAC (false); read by the next start.
  bool capturePCMFormat() const { return capturePCMFormat_.load(); }
  void setCapturePCMFormat(bool pcm) { capturePCMFormat_.store(pcm); }

  // The microphone by device name ("test:", "alsa:default", ...); empty (the
  // default) means AudioInputQueue's default device. Read by the next start.
  std::string inputDevice() const;
  void setInputDevice(std::string device);

  std::shared_ptr<AACEncoderDelegate> delegate() const;
  void setDelegate(std::weak_ptr<AACEncoderDelegate> delegate);

  // Optional: when set, every PCM buffer delivered (zeros while muted) is also
  // appended to it, with time zero, after the delegate's call (capture thread).
  std::shared_ptr<ZORVAudioDataPrerollBuffer> prerollBuffer() const;
  void setPrerollBuffer(std::shared_ptr<ZORVAudioDataPrerollBuffer> buffer);
  // Optional: when set, it is sent start() after a stop() that ended a capture.
  std::shared_ptr<AudioUnitPlayer> auPlayer() const;
  void setAuPlayer(std::shared_ptr<AudioUnitPlayer> player);

  // Starts capture at `sampleRate` Hz with `channelCount` channels; the bitrate
  // applies to AAC. A running capture is stopped first; a failed start leaves
  // nothing behind. Returns the platform status (0 on success).
  [[nodiscard]] platform::OSStatus startWithBitrate(uint64_t bitrate, uint64_t sampleRate, uint64_t channelCount);
  // Stops and disposes the queue; nothing when not running.
  void stop();
  bool isRunning() const;

  // Takes effect with the next buffer and lasts until changed (also across
  // starts).
  void mute(bool muted);
  bool isMuted() const { return muted_.load(); }

  // The queue's gain, 0..1 (applies to a running capture).
  void setVolume(double volume);
  double volume() const;

  // The last level reported; -1 after each start until the first reading.
  float audioLevel() const { return audioLevel_.load(); }
  // Reads the level meter and reports a changed level to the delegate (the
  // level timer's work).
  void getLevels();

  // Packets delivered since the start.
  uint64_t packetCount() const;
  // The format the queue records in (completed by the platform); zero before
  // the first start.
  platform::AudioStreamBasicDescription audioQueueRecordFormat() const;

  // --- class operations -----------------------------------------------------
  // Input channels and sample rate of the shared audio session.
  static int64_t getChannelCount();
  static double getSampleRate();
  // Bytes of a buffer that holds `seconds` of audio in `format` (0 or less, or
  // not a number, means 0.03 s): whole frames for a format with a frame size,
  // else whole packets (at least one) of the format's packet size or, when that
  // is 0, of maxPacketSize.
  static int computeRecordBufferSize(const platform::AudioStreamBasicDescription& format, int maxPacketSize,
                                     float seconds);
  // A copy of the configuration with the sample rate (the configuration's, or
  // the audio session's when 0) that PCM capture at its audioChannels would
  // record at; null when it cannot be recorded. Opens no device.
  static std::shared_ptr<ZORVMediaConfig> generatePCMOutputConfig(const ZORVMediaConfig& config);
  // The queue's maximum output packet size; 0 (with an error line) when unknown.
  static uint32_t MaxPacketSize(const platform::AudioInputQueue& queue);

  struct Capture;

 private:
  AACEncoder();
  // Who a delivery goes to, read under one lock.
  struct Receivers {
    std::shared_ptr<AACEncoderDelegate> delegate;
    std::shared_ptr<ZORVAudioDataPrerollBuffer> preroll;
  };
  Receivers receivers() const;
  platform::OSStatus setupQueue(const std::shared_ptr<Capture>& capture, uint64_t bitrate, uint64_t sampleRate,
                                uint64_t channelCount, std::unique_ptr<platform::AudioInputQueue>* queue);
  float GetAudioMeterLevel();

  std::atomic<bool> capturePCMFormat_{true};
  std::atomic<bool> muted_{false};
  std::atomic<float> audioLevel_{-1.0f};

  mutable platform::Mutex delegateMutex_;
  std::weak_ptr<AACEncoderDelegate> delegate_ ZORVA_GUARDED_BY(delegateMutex_);
  std::string inputDevice_ ZORVA_GUARDED_BY(delegateMutex_);
  std::shared_ptr<ZORVAudioDataPrerollBuffer> prerollBuffer_ ZORVA_GUARDED_BY(delegateMutex_);
  std::shared_ptr<AudioUnitPlayer> auPlayer_ ZORVA_GUARDED_BY(delegateMutex_);

  // Guards what start installs; queues are stopped and disposed outside it, so
  // that a delegate call may stop the engine while another thread does too.
  mutable platform::Mutex mutex_;
  std::unique_ptr<platform::AudioInputQueue> queue_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<Capture> capture_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<platform::Timer> levelsTimer_ ZORVA_GUARDED_BY(mutex_);
  AACLevelUtils::LevelMeter levelMeter_ ZORVA_GUARDED_BY(mutex_);
  platform::AudioStreamBasicDescription recordFormat_ ZORVA_GUARDED_BY(mutex_);
};

// The engine's C helpers. The volume is the gain of the engine's queue, 0..1
// (GetAudioVolume gives 0 while it does not capture; SetAudioVolume does nothing
// then); the channel count and sample rate are the shared audio session's input
// channels and rate (AACEncoder::getChannelCount and getSampleRate).
ZORVA_EXPORT float GetAudioVolume(const AACEncoder& engine);
ZORVA_EXPORT void SetAudioVolume(AACEncoder& engine, float volume);
ZORVA_EXPORT int64_t GetAudioChannelCount();
ZORVA_EXPORT double GetAudioSampleRate();

}  // namespace zorva
