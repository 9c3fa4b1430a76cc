#pragma once

// The devices behind AudioOutput that pace themselves: each runs on the
// output's render thread and pulls audio through a Renderer.

#include <zorva/platform/AudioTypes.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zorva::platform::audio_output {

class Renderer {
 public:
  // Calls the render callback for `frames` frames (at most
  // kAudioOutputMaximumFramesPerSlice) due at `hostTime`; returns the
  // interleaved samples to play, valid until the next call.
  virtual const int16_t* render(uint32_t frames, int64_t hostTime) = 0;
  // Whether the device should stop pulling.
  virtual bool stopRequested() const = 0;

 protected:
  ~Renderer() = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Readies the device for run(); clears an earlier wake(). Called while no
  // render thread runs. False when the device fails.
  virtual bool prepare() = 0;
  // The render thread: pulls and plays until stopRequested() (after a wake())
  // or until the device fails; then drops what the device holds.
  virtual void run(Renderer& renderer) = 0;
  // From any thread: makes run() look at stopRequested() now.
  virtual void wake() = 0;
};

// Where a device paced by its own clock puts what it pulls. Called on the
// render thread only.
class SliceSink {
 public:
  virtual ~SliceSink() = default;
  virtual void write(const int16_t* samples, uint32_t frames) = 0;
  // The end of a run: everything written is to be in place.
  virtual void flush() = 0;
};

std::unique_ptr<Backend> makeNullBackend(const AudioStreamBasicDescription& format);
// The null device's pacing, handing every slice to `sink`.
std::unique_ptr<Backend> makeClockedBackend(const AudioStreamBasicDescription& format, std::unique_ptr<SliceSink> sink);
// The null device's pacing with a WAV file behind it; null (with *error set)
// when the file cannot be created.
std::unique_ptr<Backend> makeWavBackend(const std::string& path, const AudioStreamBasicDescription& format,
                                        std::string* error);
std::unique_ptr<Backend> makeAlsaBackend(const std::string& pcmName, const AudioStreamBasicDescription& format,
                                         std::string* error);

}  // namespace zorva::platform::audio_output
