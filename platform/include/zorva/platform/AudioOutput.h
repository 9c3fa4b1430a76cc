#pragma once

// Audio output with a render callback: the player side's audio-unit graph
// (format converter, mixer and device output) folded into one unit that pulls
// 16-bit interleaved PCM from its callback.
//
//   AudioStreamBasicDescription pcm{.sampleRate = 44100, .formatID = kAudioFormatLinearPCM,
//                                   .channelsPerFrame = 2};
//   std::unique_ptr<AudioOutput> out;
//   AudioOutput::make(pcm, [](const AudioTimeStamp& t, uint32_t frames, AudioBufferList& io) {
//     // fill io.buffers[0] with `frames` frames
//     return kAudioNoErr;
//   }, &out);
//   out->start();
//
// The callback gets one interleaved buffer of `frames` frames in format()
// (dataByteSize = frames x bytes per frame), the sample time of its first frame
// counted from 0 at each start, and the host time (monotonic nanoseconds) at
// which that frame is due to be heard. It may lower dataByteSize (the rest is
// silence) or point the buffer at memory of its own; a non-zero result plays
// silence. Then the volume is applied. It runs on the output's render thread
// (the caller's thread for the manual output), never under a lock of the
// output's; it may call stop(), not destroy the output.
//
// Devices by name: "null:" discards the audio, paced by its own clock in
// slices of 1024 frames (a slice's host time is the last one's plus the
// duration of 1024 frames; a render thread more than four slices late skips
// ahead: the host time jumps forward, the sample time goes on counting); "wav:PATH" writes it to a WAV file at PATH
// (16-bit PCM in the output's format), paced like "null:"; "test:" or "test:NAME" the manual output
// (ManualAudioOutput), which renders only when render() is called; "alsa:<pcm name>" an ALSA playback PCM
// ("alsa:default", "alsa:null"; "alsa:" alone is "alsa:default") opened at the format's rate and channel count, called
// back once per device period. Devices.h chooses the default.
//
// The WAV file is created (or emptied) by make(); its header is brought up to
// date after every slice, so the file is whole at any time. Starting again
// after a stop goes on writing the same file.

#include <zorva/platform/AudioConverter.h>  // OSStatus, status codes
#include <zorva/platform/AudioTimeStamp.h>
#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/PixelBuffer.h>  // fourCC

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::platform {

// Status codes (AudioToolbox's values).
inline constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
inline constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourCC("!dev"));

// The most frames one render call asks for.
inline constexpr uint32_t kAudioOutputMaximumFramesPerSlice = 4096;

using AudioOutputRenderCallback =
    std::function<OSStatus(const AudioTimeStamp& time, uint32_t frames, AudioBufferList& ioData)>;

class ZORVA_EXPORT AudioOutput {
 public:
  // Opens the named output (empty: defaultDevice()) for a 16-bit signed
  // interleaved PCM format (completed as by audioFormatFillInfo).
  // kAudioUnitErr_FormatNotSupported for another format, kAudioHardwareBadDeviceError
  // for an unknown or unopenable device, kAudioParamError for an empty callback
  // or a null out. Not started.
  [[nodiscard]] static OSStatus make(const AudioStreamBasicDescription& format, AudioOutputRenderCallback callback,
                                     std::unique_ptr<AudioOutput>* output, const std::string& device = {});

  // The device make uses when given none; "alsa:default" unless set. False,
  // changing nothing, for a name that is not an output's (see above).
  static bool setDefaultDevice(std::string device);
  static std::string defaultDevice();
  // Whether the name is one of the output's (the device is not opened).
  static bool isDeviceName(std::string_view device);

  // Stops and closes the device. Not to be called from the render callback.
  virtual ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Starts pulling; sample times count from 0. Starting a running output does
  // nothing. kAudioHardwareBadDeviceError when the device does not start,
  // kAudioUnitErr_CannotDoInCurrentContext from the render callback after a
  // stop there.
  [[nodiscard]] OSStatus start();
  // Stops at once, dropping what the device still holds. Once it returns the
  // callback is not called again (from the callback itself: once it returns).
  OSStatus stop();
  bool isRunning() const;

  // Gain 0..1 on what the callback produced (default 1); kAudioParamError outside.
  OSStatus setVolume(float volume);
  float volume() const;

  // The format the callback is asked for (completed).
  const AudioStreamBasicDescription& format() const;
  // The device's rate (the format's: the device converts).
  double deviceSampleRate() const;
  // The name of the device it opened.
  const std::string& device() const;

  struct Core;

 protected:
  explicit AudioOutput(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  // False for a handle found by name: destroying it leaves the output open.
  bool owner_ = true;
};

// The "test:" output: renders when asked, on the caller's thread.
class ZORVA_EXPORT ManualAudioOutput : public AudioOutput {
 public:
  // The most recently made manual output with this device name that is still
  // open, or null: how a test reaches the output an object made inside
  // itself. The handle drives that same output (render, start, stop, volume);
  // destroying the handle leaves it open, and once its owner destroys it the
  // handle renders nothing and cannot start it.
  static std::shared_ptr<ManualAudioOutput> find(std::string_view device = "test:");

  // Calls the render callback once for `frames` frames and returns the
  // interleaved samples it produced (after the volume). Empty, without a
  // callback, while stopped or for 0 or more than
  // kAudioOutputMaximumFramesPerSlice frames.
  std::vector<int16_t> render(uint32_t frames);

 private:
  friend class AudioOutput;
  using AudioOutput::AudioOutput;
};

}  // namespace zorva::platform
