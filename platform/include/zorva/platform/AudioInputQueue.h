#pragma once

// A recording audio queue in the shape of AudioToolbox's AudioQueue input: the
// microphone of the capture side.
//
//   AudioStreamBasicDescription pcm{.sampleRate = 44100, .formatID = kAudioFormatLinearPCM,
//                                   .channelsPerFrame = 1};
//   std::unique_ptr<AudioInputQueue> q;
//   OSStatus s = AudioInputQueue::newInput(pcm, [](AudioInputQueue& q, AudioQueueBuffer* b,
//       const AudioTimeStamp& t, uint32_t packets, const AudioStreamPacketDescription* d) {
//         ... use b->audioData / b->audioDataByteSize ...
//         q.enqueueBuffer(b);
//       }, &q);
//   for (int i = 0; i < 3; ++i) { AudioQueueBuffer* b; q->allocateBuffer(2048, &b); q->enqueueBuffer(b); }
//   q->start();
//   ...
//   q->stop();
//   q.reset();   // AudioQueueDispose
//
// Formats: 16-bit signed interleaved linear PCM, or AAC (kAudioFormatMPEG4AAC),
// which the queue encodes itself through AudioConverter (default converter
// first, software second; see setHardwareCodecPolicy). Both are completed as by
// audioFormatFillInfo; converterOutputFormat() answers the completed format.
//
// Buffers: the queue fills the oldest enqueued buffer and hands it to the
// callback, which owns it until it enqueues it again. A PCM buffer is filled
// whole (its capacity in whole frames; packets = frames, no descriptions). An
// AAC buffer carries exactly one raw access unit of 1024 frames (no ADTS
// header) with one packet description; AAC buffers must hold at least
// maximumOutputPacketSize() bytes. Audio that arrives while no buffer is
// enqueued is lost, as with a real device; its frames still count in the
// sample times that follow.
//
// Times: the callback's time stamp has the sample time of the buffer's first
// frame (AAC: access unit k of the run has sample time k x 1024, the encoder's
// priming unit first), counted from 0 at each start from the stopped state (a
// start after pause() goes on counting), and the host time of that frame in
// nanoseconds on the monotonic clock.
//
// Threads: the callback runs on the queue's own thread, never under a lock of
// the queue's, so it may call any operation of the queue except destroying
// it. Operations may be called from any thread. stop() and pause() return once
// the queue's thread has ended (called from the callback, they return at once
// and the thread ends when the callback returns).
//
// Devices by name: "test:" a sine tone paced by its own clock
// ("test:hz=880,level=0.25": frequency in Hz, default 440, and peak amplitude
// as a fraction of full scale, default 0.5); "alsa:<pcm name>" an ALSA capture
// PCM ("alsa:default", "alsa:plughw:1,0"; "alsa:" alone is "alsa:default"),
// opened at the format's rate and channel count.

#include <zorva/platform/AudioConverter.h>  // OSStatus, status codes
#include <zorva/platform/AudioTimeStamp.h>
#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Export.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zorva::platform {

// Status codes (AudioToolbox's values).
inline constexpr OSStatus kAudioQueueErr_InvalidBuffer = -66687;
inline constexpr OSStatus kAudioQueueErr_InvalidProperty = -66684;
inline constexpr OSStatus kAudioQueueErr_InvalidParameter = -66682;
inline constexpr OSStatus kAudioQueueErr_CannotStart = -66681;
inline constexpr OSStatus kAudioQueueErr_InvalidDevice = -66680;
inline constexpr OSStatus kAudioQueueErr_BufferInQueue = -66679;
inline constexpr OSStatus kAudioQueueErr_InvalidRunState = -66678;
inline constexpr OSStatus kAudioQueueErr_InvalidPropertyValue = -66675;

// kAudioQueueProperty_HardwareCodecPolicy values.
inline constexpr uint32_t kAudioQueueHardwareCodecPolicy_Default = 0;
inline constexpr uint32_t kAudioQueueHardwareCodecPolicy_UseSoftwareOnly = 1;
inline constexpr uint32_t kAudioQueueHardwareCodecPolicy_UseHardwareOnly = 2;
inline constexpr uint32_t kAudioQueueHardwareCodecPolicy_PreferSoftware = 3;
inline constexpr uint32_t kAudioQueueHardwareCodecPolicy_PreferHardware = 4;

// AudioQueueBuffer. The queue owns the memory; audioDataByteSize and the packet
// description count are set by the queue before each callback.
struct AudioQueueBuffer {
  uint32_t audioDataBytesCapacity = 0;
  void* audioData = nullptr;
  uint32_t audioDataByteSize = 0;
  void* userData = nullptr;
  uint32_t packetDescriptionCapacity = 0;
  AudioStreamPacketDescription* packetDescriptions = nullptr;
  uint32_t packetDescriptionCount = 0;
};

// One channel of kAudioQueueProperty_CurrentLevelMeter: linear 0..1 of full
// scale over the most recent period the device delivered; average is the RMS
// level (a full-scale sine reads 0.707), peak the largest magnitude.
struct AudioQueueLevelMeterState {
  float averagePower = 0;
  float peakPower = 0;
};

class AudioInputQueue;

// The input callback (AudioQueueInputCallback). packetCount 0 with an empty
// buffer means the buffer is handed back by stop() unfilled.
using AudioQueueInputCallback =
    std::function<void(AudioInputQueue& queue, AudioQueueBuffer* buffer, const AudioTimeStamp& startTime,
                       uint32_t packetCount, const AudioStreamPacketDescription* packetDescriptions)>;

class ZORVA_EXPORT AudioInputQueue {
 public:
  // AudioQueueNewInput on the named device (empty: defaultDevice()). Opens the
  // device; records nothing until start(). kAudioFormatUnsupportedDataFormatError
  // or kAudioParamError for a format that cannot be recorded (as
  // audioFormatFillInfo, or an AAC format the encoder refuses),
  // kAudioQueueErr_InvalidDevice for an unknown or unopenable device,
  // kAudioParamError for an empty callback or a null out.
  [[nodiscard]] static OSStatus newInput(const AudioStreamBasicDescription& format, AudioQueueInputCallback callback,
                                         std::unique_ptr<AudioInputQueue>* queue, const std::string& device = {});

  // The record format (converterOutputFormat()) that newInput would give a queue
  // for `format`, found without opening a device, so it answers on a machine
  // without a microphone: the format completed as by audioFormatFillInfo (for AAC,
  // as the queue's encoder completes it). Fails as newInput does for a format the
  // queue cannot record; kAudioParamError for a null out.
  [[nodiscard]] static OSStatus recordFormatForInput(const AudioStreamBasicDescription& format,
                                                     AudioStreamBasicDescription* out);

  // The device newInput uses when given none; "alsa:default" unless set (see
  // also Devices.h). False, changing nothing, for a name that is not an input's.
  static bool setDefaultDevice(std::string device);
  static std::string defaultDevice();
  // Whether the name is one of the input's (the device is not opened).
  static bool isDeviceName(std::string_view device);

  // AudioQueueDispose (immediate): stops without handing buffers back and frees
  // them. Not to be called from the queue's own callback.
  ~AudioInputQueue();
  AudioInputQueue(const AudioInputQueue&) = delete;
  AudioInputQueue& operator=(const AudioInputQueue&) = delete;

  // AudioQueueAllocateBuffer. kAudioParamError for a size of 0, above 16 MiB,
  // below one frame (PCM) or below maximumOutputPacketSize() (AAC).
  [[nodiscard]] OSStatus allocateBuffer(uint32_t byteSize, AudioQueueBuffer** buffer);
  // AudioQueueFreeBuffer. kAudioQueueErr_BufferInQueue while it is enqueued,
  // kAudioQueueErr_InvalidBuffer when it is not this queue's.
  OSStatus freeBuffer(AudioQueueBuffer* buffer);
  // AudioQueueEnqueueBuffer. kAudioQueueErr_InvalidBuffer when it is not this
  // queue's, kAudioQueueErr_BufferInQueue when it is already enqueued.
  [[nodiscard]] OSStatus enqueueBuffer(AudioQueueBuffer* buffer);

  // AudioQueueStart (at once). Starting a running queue does nothing.
  // kAudioQueueErr_CannotStart when the device does not start,
  // kAudioQueueErr_InvalidRunState when called from the queue's own callback
  // after a stop there.
  [[nodiscard]] OSStatus start();
  // AudioQueueStop (immediate): the device stops, audio not yet delivered is
  // dropped and every enqueued buffer comes back through the callback with 0
  // packets (on the queue's thread). The next start counts from sample time 0.
  OSStatus stop();
  // AudioQueuePause: the device stops; buffers stay enqueued and the encoder
  // keeps its state, so start() resumes the stream.
  OSStatus pause();
  // kAudioQueueProperty_IsRunning.
  bool isRunning() const;

  // kAudioQueueParam_Volume: a gain 0..1 applied to what the device records
  // (default 1). kAudioParamError outside 0..1.
  OSStatus setVolume(float volume);
  float volume() const;

  // kAudioQueueProperty_EnableLevelMetering (off by default).
  OSStatus setLevelMeteringEnabled(bool enabled);
  bool isLevelMeteringEnabled() const;
  // kAudioQueueProperty_CurrentLevelMeter: fills one entry per channel (entries
  // beyond the channel count are zeroed); all zero before the first period of a
  // start. kAudioQueueErr_InvalidPropertyValue while metering is off,
  // kAudioParamError for an empty span.
  [[nodiscard]] OSStatus getCurrentLevelMeter(std::span<AudioQueueLevelMeterState> levels) const;

  // kAudioQueueDeviceProperty_SampleRate: the rate the device records at.
  double deviceSampleRate() const;
  // kAudioConverterCurrentOutputStreamDescription: the completed record format.
  const AudioStreamBasicDescription& converterOutputFormat() const;
  // kAudioQueueProperty_MaximumOutputPacketSize: bytes per packet for PCM; for
  // AAC the largest access unit (768 bytes a channel).
  uint32_t maximumOutputPacketSize() const;
  // kAudioConverterEncodeBitRate: the encoder's bit rate (AudioConverter's
  // rules). Accepted and without effect for PCM.
  [[nodiscard]] OSStatus setEncodeBitRate(uint32_t bitsPerSecond);
  // kAudioQueueProperty_HardwareCodecPolicy: which AAC encoder the queue uses
  // (default: the default converter, the software one when it cannot be made).
  // kAudioQueueErr_InvalidPropertyValue for an unknown policy,
  // kAudioQueueErr_InvalidRunState while running, or the converter's status
  // when no allowed encoder can be made (the old one is kept then).
  [[nodiscard]] OSStatus setHardwareCodecPolicy(uint32_t policy);
  // Whether the AAC encoder in use is the software one (false for PCM).
  bool usesSoftwareCodec() const;

  struct Core;

 private:
  explicit AudioInputQueue(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace zorva::platform
