// AudioOutput: the render callback, volume, start and stop over a device
// backend (null, ALSA) or the manual output that tests pull.

#include <zorva/platform/AudioOutput.h>
#include <zorva/platform/Clock.h>
#include <zorva/platform/ThreadAnnotations.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "audio/audio_output_backend.h"

namespace zorva::platform {

namespace {

// Drives a PCM render callback either from a device backend's own thread or, for "test" devices,
// from explicit ManualAudioOutput::render calls. make() parses the device name, fills in the
// format and builds a shared Core holding the callback, sample buffer and backend, which every
// AudioOutput handle for that output shares. Core::render runs the callback into its buffer,
// copies or zero-fills the result, then applies gain. start() and stop() coordinate through Core's
// atomics and two mutexes: mutex guards the backend thread, and renderMutex serialises manual
// rendering with start, stop and close.
Mutex gDefaultMutex;
// Only names parseDeviceName accepts get stored here, since setDefaultDevice rejects others, so
// make() with an empty device never fails on parsing.
std::string gDefaultDevice ZORVA_GUARDED_BY(gDefaultMutex) = "alsa:default";

struct DeviceName {
  std::string scheme;
  std::string rest;
};

// Splits "scheme:rest"; false when the name is not one of the output's.
bool parseDeviceName(std::string_view name, DeviceName* out) {
  // Splits at the first colon, so "alsa:hw:0" gives scheme "alsa" and rest "hw:0"; a name with no
  // colon, such as "null", is rejected.
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) return false;
  DeviceName parsed{std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
  // null must be written "null:" with nothing after it, wav needs a non-empty path, and test or
  // alsa take any rest, including none.
  const bool ok = (parsed.scheme == "null" && parsed.rest.empty()) || parsed.scheme == "test" ||
                  parsed.scheme == "alsa" || (parsed.scheme == "wav" && !parsed.rest.empty());
  if (ok && out) *out = std::move(parsed);
  return ok;
}

}  // namespace

// The backend thread and name-found handles hold shared_ptrs to this, so it stays alive after the
// AudioOutput that made it until they let go.
struct AudioOutput::Core final : audio_output::Renderer, std::enable_shared_from_this<AudioOutput::Core> {
  // Fixed at creation.
  AudioStreamBasicDescription format;
  AudioOutputRenderCallback callback;
  std::unique_ptr<audio_output::Backend> backend;  // null: manual

  // Linear multiplier applied to every rendered sample; exactly 1.0 skips the scaling loop.
  std::atomic<float> gain{1.0f};
  std::string device;  // the name it was opened with
  // Set by stop() for a backend thread and cleared only by the next start(), so isRunning reads
  // false as soon as a stop is asked for.
  std::atomic<bool> stopping{false};
  // For manual outputs this alone decides whether render produces anything; for backends runThread
  // clears it when the backend's run returns.
  std::atomic<bool> running{false};
  // Set when the owning AudioOutput is destroyed; handles found by name
  // (ManualAudioOutput::find) cannot start it again.
  bool closed ZORVA_GUARDED_BY(renderMutex) = false;
  // The thread inside the render callback, for stop() and start() from it.
  std::atomic<std::thread::id> renderingThread{};

  // The render thread of a device backend.
  Mutex mutex;
  ConditionVariable threadEnded;
  // True from start() until runThread finishes; the thread can stay joinable after this turns
  // false, until someone joins it.
  bool threadActive ZORVA_GUARDED_BY(mutex) = false;
  std::thread thread ZORVA_GUARDED_BY(mutex);

  // Rendering state: the render thread's, or (manual) under renderMutex.
  Mutex renderMutex;
  // Sized in make() for the largest slice; render returns a pointer into it that the next render
  // overwrites.
  std::vector<int16_t> samples;
  AudioBufferList list;
  int64_t sampleTime = 0;

  // Lets start() and stop(), called from inside the callback, skip joining the thread or locking
  // what the caller already holds.
  bool onRenderThread() const { return renderingThread.load() == std::this_thread::get_id(); }

  // Points the callback at the Core's own buffer, sized for the requested frames, and stamps it
  // with the running sampleTime and a hostTime clamped to be non-negative.
  const int16_t* render(uint32_t frames, int64_t hostTime) override {
    const uint32_t bytesPerFrame = format.bytesPerFrame;
    const size_t bytes = size_t(frames) * bytesPerFrame;
    if (list.buffers.size() != 1) list.buffers.resize(1);
    list.buffers[0] = {format.channelsPerFrame, uint32_t(bytes), samples.data()};
    AudioTimeStamp ts;
    ts.sampleTime = double(sampleTime);
    ts.hostTime = uint64_t(std::max<int64_t>(hostTime, 0));
    ts.rateScalar = 1.0;
    ts.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
    // Marks this thread for the callback's duration so start() and stop() called from inside it
    // take their re-entrant paths.
    renderingThread.store(std::this_thread::get_id());
    const OSStatus status = callback(ts, frames, list);
    renderingThread.store(std::thread::id());
    // Advances even when the callback fails, so timestamps keep moving: two 512-frame renders give
    // sample times 0 then 512.
    sampleTime += frames;

    auto* out = reinterpret_cast<uint8_t*>(samples.data());
    size_t produced = 0;
    // The callback may point the buffer elsewhere or shrink dataByteSize; its data is copied in up
    // to the requested size and the rest is silenced, so a failed callback yields all zeros.
    if (status == kAudioNoErr && !list.buffers.empty() && list.buffers[0].data) {
      produced = std::min<size_t>(list.buffers[0].dataByteSize, bytes);
      if (list.buffers[0].data != out) std::memmove(out, list.buffers[0].data, produced);
    }
    std::memset(out + produced, 0, bytes - produced);

    const float g = gain.load(std::memory_order_relaxed);
    if (g != 1.0f) {
      const size_t count = size_t(frames) * format.channelsPerFrame;
      for (size_t i = 0; i < count; ++i) {
        // Rounds and clamps to the int16 range: 1001 at gain 0.5 is 500.5, which lround turns into
        // 501.
        samples[i] = int16_t(std::clamp(std::lround(float(samples[i]) * g), -32768L, 32767L));
      }
    }
    return samples.data();
  }

  // Reports stop() requests through the Renderer interface that the backend runs against.
  bool stopRequested() const override { return stopping.load(); }

  // Returns only once the backend's run does, then marks the output stopped and wakes any caller
  // waiting in joinEndedThread.
  void runThread() {
    backend->run(*this);
    MutexLock lock(mutex);
    running.store(false);
    threadActive = false;
    threadEnded.notifyAll();
  }

  // Whether a render thread has been asked to stop (or ended by itself) and
  // not been joined yet.
  bool threadEnding() const ZORVA_REQUIRES(mutex) { return threadActive ? stopping.load() : thread.joinable(); }

  // Joins a render thread that has ended or is ending.
  void joinEndedThread() ZORVA_REQUIRES(mutex) {
    // A live thread counts as ending only once stopping is set; a finished one counts while it is
    // still joinable.
    while (threadEnding()) {
      if (thread.joinable()) {
        std::thread t = std::move(thread);
        // The lock is dropped while joining because runThread must take mutex to finish; holding
        // it would deadlock.
        mutex.unlock();
        t.join();
        mutex.lock();
      } else {
        // Ending but not joinable means another caller has already taken the thread and is joining
        // it, so this one waits for runThread's notification.
        threadEnded.wait(mutex);
      }
    }
  }
};

namespace {

// The manual outputs made by name, oldest first, for ManualAudioOutput::find.
Mutex gManualMutex;
// Weak pointers, so the registry never keeps a Core alive; expired entries are pruned on each
// registration.
std::vector<std::weak_ptr<AudioOutput::Core>> gManualOutputs ZORVA_GUARDED_BY(gManualMutex);

void registerManualOutput(const std::shared_ptr<AudioOutput::Core>& core) {
  MutexLock lock(gManualMutex);
  std::erase_if(gManualOutputs, [](const auto& w) { return w.expired(); });
  gManualOutputs.push_back(core);
}

}  // namespace

AudioOutput::AudioOutput(std::shared_ptr<Core> core) : core_(std::move(core)) {}

bool AudioOutput::isDeviceName(std::string_view device) { return parseDeviceName(device, nullptr); }

// An unparseable name leaves the previous default in place.
bool AudioOutput::setDefaultDevice(std::string device) {
  if (!isDeviceName(device)) return false;
  MutexLock lock(gDefaultMutex);
  gDefaultDevice = std::move(device);
  return true;
}

std::string AudioOutput::defaultDevice() {
  MutexLock lock(gDefaultMutex);
  return gDefaultDevice;
}

// Fails with kAudioParamError on a missing callback or output pointer, with
// kAudioUnitErr_FormatNotSupported for non-PCM or unfillable formats, and with
// kAudioHardwareBadDeviceError for a bad name or a backend that cannot be built; *output is only
// set on success.
OSStatus AudioOutput::make(const AudioStreamBasicDescription& format, AudioOutputRenderCallback callback,
                           std::unique_ptr<AudioOutput>* output, const std::string& device) {
  if (!callback || !output) return kAudioParamError;
  auto core = std::make_shared<Core>();
  core->format = format;
  if (format.formatID != kAudioFormatLinearPCM || audioFormatFillInfo(core->format) != kAudioNoErr) {
    return kAudioUnitErr_FormatNotSupported;
  }
  core->callback = std::move(callback);
  core->samples.resize(size_t(kAudioOutputMaximumFramesPerSlice) * core->format.channelsPerFrame);

  core->device = device.empty() ? defaultDevice() : device;
  DeviceName name;
  if (!parseDeviceName(core->device, &name)) return kAudioHardwareBadDeviceError;
  std::string error;
  if (name.scheme == "test") {
    // Test outputs get no backend and are registered so ManualAudioOutput::find can reach them by
    // name.
    registerManualOutput(core);
    output->reset(new ManualAudioOutput(std::move(core)));
    return kAudioNoErr;
  }
  if (name.scheme == "null") {
    core->backend = audio_output::makeNullBackend(core->format);
  } else if (name.scheme == "wav") {
    core->backend = audio_output::makeWavBackend(name.rest, core->format, &error);
  } else if (name.scheme == "alsa") {
    core->backend = audio_output::makeAlsaBackend(name.rest, core->format, &error);
  }
  if (!core->backend) return kAudioHardwareBadDeviceError;
  output->reset(new AudioOutput(std::move(core)));
  return kAudioNoErr;
}

AudioOutput::~AudioOutput() {
  if (!owner_) return;  // a handle found by name: the output lives on
  stop();
  // Marks the Core closed after stopping it, under renderMutex, so a name-found handle can no
  // longer start it and find no longer returns it.
  MutexLock lock(core_->renderMutex);
  core_->closed = true;
}

OSStatus AudioOutput::start() {
  Core& c = *core_;
  // From inside the callback no thread can be started or joined, so this only reports whether the
  // output is already running.
  if (c.onRenderThread()) {
    return c.running.load() && !c.stopping.load() ? kAudioNoErr : kAudioUnitErr_CannotDoInCurrentContext;
  }
  if (!c.backend) {
    MutexLock render(c.renderMutex);
    if (c.closed) return kAudioHardwareBadDeviceError;
    // Starting a running manual output keeps its sampleTime; only a fresh start rewinds it to 0.
    if (c.running.load()) return kAudioNoErr;
    c.sampleTime = 0;
    c.running.store(true);
    return kAudioNoErr;
  }
  MutexLock lock(c.mutex);
  // Reaps a thread that has stopped or is stopping before deciding whether one is still running.
  c.joinEndedThread();
  if (c.threadActive) return kAudioNoErr;  // running
  // A failed prepare leaves the output stopped with its flags untouched.
  if (!c.backend->prepare()) return kAudioHardwareBadDeviceError;
  c.sampleTime = 0;
  c.stopping.store(false);
  c.running.store(true);
  c.threadActive = true;
  auto self = c.shared_from_this();
  // The thread holds its own reference to Core, so Core outlives the thread however the handles
  // are released.
  c.thread = std::thread([self] { self->runThread(); });
  return kAudioNoErr;
}

OSStatus AudioOutput::stop() {
  Core& c = *core_;
  if (!c.backend) {
    // Inside the callback ManualAudioOutput::render already holds renderMutex, so only the flag is
    // cleared.
    if (c.onRenderThread()) {
      c.running.store(false);
      return kAudioNoErr;
    }
    MutexLock render(c.renderMutex);  // waits for a render under way
    c.running.store(false);
    return kAudioNoErr;
  }
  MutexLock lock(c.mutex);
  if (!c.threadActive) {
    if (!c.onRenderThread()) c.joinEndedThread();  // it may have ended by itself
    return kAudioNoErr;
  }
  // stopping is set before wake so the backend sees the request once woken.
  c.stopping.store(true);
  c.backend->wake();
  // The render thread cannot join itself; it exits after the callback returns, and a later start()
  // or stop() joins it.
  if (c.onRenderThread()) return kAudioNoErr;
  c.joinEndedThread();
  return kAudioNoErr;
}

// Reads false as soon as stop() is requested, even while the backend thread is still winding down.
bool AudioOutput::isRunning() const { return core_->running.load() && !core_->stopping.load(); }

OSStatus AudioOutput::setVolume(float volume) {
  // The range is 0 to 1 inclusive; writing the test negated also rejects NaN.
  if (!(volume >= 0.0f && volume <= 1.0f)) return kAudioParamError;
  core_->gain.store(volume);
  return kAudioNoErr;
}

float AudioOutput::volume() const { return core_->gain.load(); }

const AudioStreamBasicDescription& AudioOutput::format() const { return core_->format; }

double AudioOutput::deviceSampleRate() const { return core_->format.sampleRate; }

const std::string& AudioOutput::device() const { return core_->device; }

// Returns the newest live, unclosed test output with exactly this name, as a handle with owner_
// cleared whose destruction leaves the output running.
std::shared_ptr<ManualAudioOutput> ManualAudioOutput::find(std::string_view device) {
  std::vector<std::weak_ptr<Core>> made;
  {
    MutexLock lock(gManualMutex);
    made = gManualOutputs;
  }
  // Locked outside the registry's lock: a core released here runs the
  // owner's callback destructor.
  std::shared_ptr<Core> found;
  // Scanned newest first, so the most recent output opened under a repeated name wins.
  for (auto it = made.rbegin(); it != made.rend() && !found; ++it) {
    auto core = it->lock();
    if (core && core->device == device) found = std::move(core);
  }
  if (!found) return nullptr;
  {
    MutexLock lock(found->renderMutex);
    if (found->closed) return nullptr;
  }
  std::shared_ptr<ManualAudioOutput> handle(new ManualAudioOutput(std::move(found)));
  handle->owner_ = false;
  return handle;
}

std::vector<int16_t> ManualAudioOutput::render(uint32_t frames) {
  Core& c = *core_;
  // Zero or oversized frame counts, and calls from inside the callback, which would lock
  // renderMutex again, return an empty vector.
  if (frames == 0 || frames > kAudioOutputMaximumFramesPerSlice || c.onRenderThread()) return {};
  MutexLock lock(c.renderMutex);
  // A stopped manual output returns an empty vector rather than silence.
  if (!c.running.load()) return {};
  const int16_t* samples = c.render(frames, monotonicNanos());
  return std::vector<int16_t>(samples, samples + size_t(frames) * c.format.channelsPerFrame);
}

}  // namespace zorva::platform
