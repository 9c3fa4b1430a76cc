// AudioInputQueue: buffers, the queue's thread, metering, volume and the AAC
// encoder in front of a recording device.

#include <zorva/platform/AudioInputQueue.h>
#include <zorva/platform/ThreadAnnotations.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "capture/audio_input_source.h"

namespace zorva::platform {

namespace {

// The upper bound allocateBuffer accepts for one buffer (16 MiB).
constexpr uint32_t kMaxBufferBytes = 16u << 20;
// Each encoded packet's sample time is its index times this, for example the third packet (index
// 2) starts at frame 2048.
constexpr uint32_t kAACFramesPerPacket = 1024;
// The input procedure's answer once it has handed over what it holds.
constexpr OSStatus kNoMoreInputNow = OSStatus(0x6E6D6921);  // 'nmi!'

// Guards the process-wide default device that newInput falls back to when it is given no name.
Mutex gDefaultMutex;
std::string gDefaultDevice ZORVA_GUARDED_BY(gDefaultMutex) = "alsa:default";

// In rising strength: a later request never weakens an earlier one.
enum class Request { None, Pause, Stop, Dispose };
// Paused and Stopped differ in what happens to buffers: stopping hands the enqueued ones back
// empty and resets sample time, pausing keeps both.
enum class Run { Stopped, Running, Paused };
// Who holds a buffer: the client (free to enqueue or free it), the queue (waiting in enqueued), or
// the queue's thread while filling it. enqueueBuffer and freeBuffer accept only Client.
enum class Holder { Client, Queue, Filling };

// Each slot owns its memory and sits behind a unique_ptr, so the AudioQueueBuffer pointers handed
// to the client and the pointers in enqueued stay valid as slots grows. description backs the
// buffer's single packet description in AAC mode.
struct BufferSlot {
  AudioQueueBuffer buffer;
  std::unique_ptr<uint8_t[]> memory;
  AudioStreamPacketDescription description;
  Holder holder = Holder::Client;
};

// The interleaved PCM form of the recording, at the same rate and channel count; its bytesPerFrame
// sizes every PCM copy.
AudioStreamBasicDescription pcmOf(double rate, uint32_t channels) {
  AudioStreamBasicDescription d;
  d.sampleRate = rate;
  d.formatID = kAudioFormatLinearPCM;
  d.channelsPerFrame = channels;
  // Rate and channels come from a format audioFormatFillInfo has already taken.
  (void)audioFormatFillInfo(d);
  return d;
}

// Makes the AAC encoder the policy allows, preferred kind first.
OSStatus makeEncoder(const AudioStreamBasicDescription& pcm, const AudioStreamBasicDescription& aac, uint32_t policy,
                     AudioConverterRef* out) {
  // Each entry says whether to try the software encoder (true) or the hardware one. A policy not
  // listed, the default included, tries hardware first and then software. The first success wins;
  // otherwise the last attempt's status is returned.
  std::vector<bool> order;  // software?
  switch (policy) {
    case kAudioQueueHardwareCodecPolicy_UseSoftwareOnly:
      order = {true};
      break;
    case kAudioQueueHardwareCodecPolicy_UseHardwareOnly:
      order = {false};
      break;
    case kAudioQueueHardwareCodecPolicy_PreferSoftware:
      order = {true, false};
      break;
    default:
      order = {false, true};
      break;
  }
  OSStatus status = kAudioConverterErr_FormatNotSupported;
  for (const bool software : order) {
    if (software) {
      const AudioClassDescription sw{kAudioEncoderComponentType, kAudioFormatMPEG4AAC,
                                     kAppleSoftwareAudioCodecManufacturer};
      status = AudioConverter::createSpecific(pcm, aac, std::span(&sw, 1), out);
    } else {
      status = AudioConverter::create(pcm, aac, out);
    }
    if (status == kAudioNoErr) return status;
  }
  return status;
}

}  // namespace

// Held through shared_ptr by the facade and by the queue's thread, whose lambda keeps its own
// reference. A thread detached during disposal therefore still has its Core after the facade is
// gone.
struct AudioInputQueue::Core : std::enable_shared_from_this<AudioInputQueue::Core> {
  // Fixed at creation.
  AudioStreamBasicDescription recordFormat;
  AudioStreamBasicDescription pcmFormat;
  bool aac = false;
  uint32_t channels = 0;
  double rate = 0;
  uint32_t maxPacketSize = 0;
  AudioQueueInputCallback callback;
  std::unique_ptr<audio_input::Source> source;
  AudioInputQueue* facade = nullptr;

  // These atomics are read by the queue's thread without taking mutex.
  std::atomic<float> gain{1.0f};
  std::atomic<Request> request{Request::None};
  std::atomic<bool> metering{false};

  mutable Mutex mutex;
  ConditionVariable threadEnded;
  // slots owns every buffer. enqueued lists those marked Holder::Queue, oldest first.
  std::vector<std::unique_ptr<BufferSlot>> slots ZORVA_GUARDED_BY(mutex);
  std::deque<BufferSlot*> enqueued ZORVA_GUARDED_BY(mutex);
  Run run ZORVA_GUARDED_BY(mutex) = Run::Stopped;
  bool disposed ZORVA_GUARDED_BY(mutex) = false;
  // True from start() until runLoop finishes. The std::thread may still be joinable after it turns
  // false.
  bool threadActive ZORVA_GUARDED_BY(mutex) = false;
  std::thread thread ZORVA_GUARDED_BY(mutex);
  std::thread::id threadId ZORVA_GUARDED_BY(mutex);
  std::vector<AudioQueueLevelMeterState> levels ZORVA_GUARDED_BY(mutex);

  // The encoder: used by the queue's thread while it runs, replaced only while
  // stopped.
  Mutex codecMutex;
  AudioConverterRef encoder ZORVA_GUARDED_BY(codecMutex);
  uint32_t policy ZORVA_GUARDED_BY(codecMutex) = kAudioQueueHardwareCodecPolicy_Default;
  uint32_t bitRate ZORVA_GUARDED_BY(codecMutex) = 0;  // 0: the encoder's default

  // Stream state: the queue's thread's while it runs, otherwise the caller's
  // that holds no running thread (start after the join).
  std::vector<int16_t> fifo;   // recorded PCM not yet delivered
  int64_t fifoStartFrame = 0;  // sample time of fifo's first frame
  int64_t framesRecorded = 0;
  int64_t anchorFrame = 0;
  int64_t anchorHost = 0;
  int64_t packetsEncoded = 0;
  // The feed points the encoder straight into fifo, so frames it hands over are only erased after
  // fillComplexBuffer returns.
  size_t handed = 0;  // frames given to the encoder in one fill call
  std::vector<int16_t> chunk;
  std::vector<uint8_t> scratch;  // an access unit nobody has a buffer for

  // True only inside the running queue thread, for example in the client's callback, where joining
  // the thread would wait on itself.
  bool onQueueThread() const ZORVA_REQUIRES(mutex) { return threadActive && std::this_thread::get_id() == threadId; }

  // Maps a sample time to host time linearly from the latest anchor, for example at 48000 Hz with
  // anchorFrame 4800, frame 9600 maps to anchorHost + 100,000,000 ns.
  int64_t hostFor(int64_t frame) const { return anchorHost + std::llround(double(frame - anchorFrame) * 1e9 / rate); }

  size_t fifoFrames() const { return fifo.size() / channels; }
  // Moving fifoStartFrame with the erase keeps the sample time of fifo's first frame correct.
  void consume(size_t frames) {
    fifo.erase(fifo.begin(), fifo.begin() + std::ptrdiff_t(frames * channels));
    fifoStartFrame += int64_t(frames);
  }

  // Sample times restart at 0 after a stop, and the encoder loses whatever input it had buffered.
  void resetStream() {
    fifo.clear();
    fifoStartFrame = framesRecorded = anchorFrame = anchorHost = packetsEncoded = 0;
    MutexLock lock(codecMutex);
    if (encoder) encoder->reset();
  }

  // Takes the oldest enqueued buffer for filling; null when there is none or
  // the queue is being stopped.
  BufferSlot* takeBuffer() ZORVA_EXCLUDES(mutex) {
    // A request is raised under this mutex by endThread, so once it is set no further buffer can
    // be taken, and finishStop receives every buffer still enqueued.
    MutexLock lock(mutex);
    if (request.load() != Request::None || enqueued.empty()) return nullptr;
    BufferSlot* slot = enqueued.front();
    enqueued.pop_front();
    slot->holder = Holder::Filling;
    return slot;
  }

  // The buffer goes back to the front, so the next fill uses it again and order is kept.
  void putBack(BufferSlot* slot) ZORVA_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    slot->holder = Holder::Queue;
    enqueued.push_front(slot);
  }

  // The holder returns to Client before the callback, so the callback may free the buffer or
  // enqueue it again. During disposal the callback is skipped, but the buffer is still marked as
  // the client's.
  void deliver(BufferSlot* slot, int64_t frame, uint32_t packets, const AudioStreamPacketDescription* descs)
      ZORVA_EXCLUDES(mutex) {
    {
      MutexLock lock(mutex);
      slot->holder = Holder::Client;
    }
    AudioTimeStamp ts;
    ts.sampleTime = double(frame);
    ts.hostTime = uint64_t(hostFor(frame));
    ts.rateScalar = 1.0;
    ts.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
    if (request.load() == Request::Dispose) return;
    callback(*facade, &slot->buffer, ts, packets, descs);
  }

  // Gain is applied in place with rounding to nearest and clamping, for example 1001 at 0.5 gives
  // 501. Metering then computes, per channel, the RMS and the peak scaled by 32768 and capped at
  // 1. This happens outside the mutex, and only the finished result is swapped in under it.
  void applyGainAndMeter(int16_t* data, size_t frames) ZORVA_EXCLUDES(mutex) {
    const float g = gain.load(std::memory_order_relaxed);
    if (g != 1.0f) {
      for (size_t i = 0; i < frames * channels; ++i) {
        data[i] = int16_t(std::clamp(std::lround(float(data[i]) * g), -32768L, 32767L));
      }
    }
    if (!metering.load(std::memory_order_relaxed) || frames == 0) return;
    std::vector<AudioQueueLevelMeterState> measured(channels);
    for (uint32_t c = 0; c < channels; ++c) {
      double energy = 0;
      int peak = 0;
      for (size_t i = 0; i < frames; ++i) {
        const int s = data[i * channels + c];
        energy += double(s) * s;
        peak = std::max(peak, std::abs(s));
      }
      // A steady sample of 16384 in every frame has an RMS of 16384 and so an average power of
      // 0.5.
      measured[c].averagePower = float(std::min(1.0, std::sqrt(energy / double(frames)) / 32768.0));
      measured[c].peakPower = float(std::min(1.0, peak / 32768.0));
    }
    MutexLock lock(mutex);
    levels = std::move(measured);
  }

  // Only a whole buffer's worth is delivered, and each buffer is filled to capacity, for example
  // 4096 bytes at 4 bytes per frame waits for 1024 frames. Leftover frames wait for the next
  // chunk.
  void deliverPCM() {
    const uint32_t bytesPerFrame = pcmFormat.bytesPerFrame;
    for (;;) {
      BufferSlot* slot = nullptr;
      {
        MutexLock lock(mutex);
        if (request.load() != Request::None) return;
        // The front buffer is only checked here. takeBuffer locks again and returns null if a
        // request arrived in between.
        if (enqueued.empty() || fifoFrames() < enqueued.front()->buffer.audioDataBytesCapacity / bytesPerFrame) {
          break;
        }
      }
      slot = takeBuffer();
      if (!slot) break;
      const size_t frames = slot->buffer.audioDataBytesCapacity / bytesPerFrame;
      std::memcpy(slot->buffer.audioData, fifo.data(), frames * bytesPerFrame);
      slot->buffer.audioDataByteSize = uint32_t(frames * bytesPerFrame);
      slot->buffer.packetDescriptionCount = 0;
      const int64_t frame = fifoStartFrame;
      consume(frames);
      deliver(slot, frame, uint32_t(frames), nullptr);
    }
    // Nobody takes the audio: keep half a second (or a buffer's worth), as a
    // device would before it overwrites.
    size_t keep = size_t(rate / 2);
    {
      MutexLock lock(mutex);
      for (const auto& s : slots) keep = std::max<size_t>(keep, s->buffer.audioDataBytesCapacity / bytesPerFrame);
    }
    if (fifoFrames() > keep) consume(fifoFrames() - keep);
  }

  // Offers every fifo frame not yet handed over in a single block; a PCM packet is one frame. When
  // nothing is left it returns 0 packets with kNoMoreInputNow, so the encoder stops asking and
  // returns what it has.
  static OSStatus feedEncoder(AudioConverter*, uint32_t* packets, AudioBufferList* io, AudioStreamPacketDescription**,
                              void* user) {
    auto* core = static_cast<Core*>(user);
    const size_t available = core->fifoFrames() - core->handed;
    if (available == 0) {
      *packets = 0;
      return kNoMoreInputNow;
    }
    io->buffers[0].data = core->fifo.data() + core->handed * core->channels;
    io->buffers[0].dataByteSize = uint32_t(available * core->pcmFormat.bytesPerFrame);
    io->buffers[0].numberChannels = core->channels;
    *packets = uint32_t(available);
    core->handed += available;
    return kAudioNoErr;
  }

  // Each pass asks the encoder for one packet. If no buffer is enqueued, the packet is encoded
  // into scratch and dropped, so the encoder keeps pace with the input and the packet count stays
  // right for later timestamps.
  void encodeAAC() {
    AudioBufferList list;
    list.buffers.resize(1);
    for (;;) {
      if (request.load() != Request::None) return;
      BufferSlot* slot = takeBuffer();
      AudioStreamPacketDescription description;
      list.buffers[0].numberChannels = channels;
      list.buffers[0].data = slot ? slot->buffer.audioData : scratch.data();
      list.buffers[0].dataByteSize = slot ? slot->buffer.audioDataBytesCapacity : uint32_t(scratch.size());
      uint32_t packets = 1;
      handed = 0;
      {
        MutexLock lock(codecMutex);
        // The status may be the feed's own kNoMoreInputNow; the packet count says what came out
        // (0 after a failure too).
        (void)encoder->fillComplexBuffer(feedEncoder, this, &packets, &list, &description);
      }
      // The frames handed over are consumed whether or not a packet came out, since the encoder
      // has already taken them.
      consume(handed);
      // No packet means the encoder needs more input. The buffer goes back unfilled and the next
      // chunk triggers another try.
      if (packets == 0) {
        if (slot) putBack(slot);
        return;
      }
      // The count advances for dropped packets too, so later packets keep correct sample times.
      const int64_t frame = packetsEncoded++ * kAACFramesPerPacket;
      if (!slot) continue;  // no buffer: the access unit is lost
      // The packet is the only one in the buffer and starts at its first byte.
      description.startOffset = 0;
      slot->description = description;
      slot->buffer.audioDataByteSize = description.dataByteSize;
      slot->buffer.packetDescriptionCount = 1;
      deliver(slot, frame, 1, &slot->description);
    }
  }

  // Reads one device period at a time, then applies gain and metering, stamps and appends the
  // chunk, and delivers what it can. A read error ends the loop as a stop would. On the way out it
  // records the state that was requested and wakes any waiter.
  void runLoop() {
    const uint32_t period = source->periodFrames();
    chunk.resize(size_t(period) * channels);
    bool failed = false;
    while (request.load() == Request::None) {
      int64_t host = 0;
      const long n = source->read(chunk.data(), period, &host);
      if (n < 0) {
        failed = true;
        break;
      }
      // Nothing was ready, or an xrun was recovered. The loop goes round again and checks the
      // request.
      if (n == 0) continue;
      applyGainAndMeter(chunk.data(), size_t(n));
      // The host time from read anchors the chunk's first frame, which hostFor uses for every
      // later timestamp.
      anchorFrame = framesRecorded;
      anchorHost = host;
      framesRecorded += n;
      fifo.insert(fifo.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(size_t(n) * channels));
      if (aac) {
        encodeAAC();
      } else {
        deliverPCM();
      }
    }
    source->halt();
    Request why = request.load();
    if (failed && why == Request::None) why = Request::Stop;
    // A stop runs finishStop here, after the source has halted, so the enqueued buffers come back
    // from the queue's thread.
    if (why == Request::Stop) finishStop();
    MutexLock lock(mutex);
    // endThread raises the request under this mutex, so a stop either shows up here or comes after
    // threadActive is false. In that case stop() finishes the paused queue itself.
    if (request.load() == Request::Stop && why != Request::Stop) {
      // A stop came while the thread was ending for a pause.
      lock.unlock();
      finishStop();
      lock.lock();
      why = Request::Stop;
    }
    // Dispose, and a failure that became a stop, both end in Stopped.
    run = why == Request::Pause ? Run::Paused : Run::Stopped;
    threadActive = false;
    threadEnded.notifyAll();
  }

  // Hands every buffer enqueued when the stop took effect back empty (those
  // enqueued from now on wait for the next start) and forgets the stream.
  void finishStop() ZORVA_EXCLUDES(mutex) {
    // Under the mutex the whole list is taken at once, so buffers enqueued by the callbacks below
    // go into a fresh enqueued list.
    std::deque<BufferSlot*> back;
    {
      MutexLock lock(mutex);
      back.swap(enqueued);
      for (BufferSlot* slot : back) slot->holder = Holder::Client;
    }
    for (BufferSlot* slot : back) {
      {
        MutexLock lock(mutex);
        // Once disposal has begun, the remaining buffers are not handed back through the callback.
        if (disposed || request.load() == Request::Dispose) break;
      }
      slot->buffer.audioDataByteSize = 0;
      slot->buffer.packetDescriptionCount = 0;
      AudioTimeStamp ts;
      callback(*facade, &slot->buffer, ts, 0, nullptr);
    }
    // The next start begins again at sample time 0.
    resetStream();
  }

  // Ends the queue's thread for `why` and waits for it (unless called on it).
  void endThread(Request why) ZORVA_EXCLUDES(mutex) {
    // Raises the request, wakes the source and waits for the thread, except on the thread itself,
    // which cannot join itself.
    MutexLock lock(mutex);
    if (!threadActive) {
      if (thread.joinable()) joinEndedThread();  // it ended by itself
      return;
    }
    Request was = request.load();
    // The request only gets stronger, for example Pause then Stop gives Stop, while Stop then
    // Pause stays Stop. A failed exchange reloads was and tries again.
    while (was < why && !request.compare_exchange_weak(was, why)) {
    }
    // Wakes a read that is blocked in the source so the loop sees the request promptly.
    source->wake();
    if (onQueueThread()) {
      // On disposal from a callback, the thread is detached because nobody will be left to join
      // it. Its own shared_ptr keeps Core alive.
      if (why == Request::Dispose) thread.detach();
      return;
    }
    if (thread.joinable()) {
      // The thread is moved out and the mutex released before joining, because runLoop needs the
      // mutex to finish.
      std::thread t = std::move(thread);
      lock.unlock();
      t.join();
      return;
    }
    while (threadActive) threadEnded.wait(mutex);
  }

  // Whether a thread has been asked to end (or ended by itself) and not been
  // joined yet.
  bool threadEnding() const ZORVA_REQUIRES(mutex) {
    return threadActive ? request.load() != Request::None : thread.joinable();
  }

  // Joins a thread that has ended or is ending (a stop from its own callback).
  void joinEndedThread() ZORVA_REQUIRES(mutex) {
    // Loops because the mutex is released during a join or wait, and the state may change in the
    // meantime.
    while (threadEnding()) {
      if (thread.joinable()) {
        std::thread t = std::move(thread);
        mutex.unlock();
        t.join();
        mutex.lock();
      } else {
        threadEnded.wait(mutex);
      }
    }
  }
};

// The back-pointer lets callbacks pass the facade to the client.
AudioInputQueue::AudioInputQueue(std::shared_ptr<Core> core) : core_(std::move(core)) { core_->facade = this; }

// Any name under "alsa:" is accepted. A "test:" name is accepted only when its tone options parse
// at 192000 Hz with one channel.
bool AudioInputQueue::isDeviceName(std::string_view device) {
  const size_t colon = device.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = device.substr(0, colon);
  if (scheme == "alsa") return true;
  if (scheme != "test") return false;
  // The tone's options are checked at the highest rate a queue records at.
  return audio_input::makeToneSource(std::string(device.substr(colon + 1)), 192000, 1, nullptr) != nullptr;
}

bool AudioInputQueue::setDefaultDevice(std::string device) {
  if (!isDeviceName(device)) return false;
  MutexLock lock(gDefaultMutex);
  gDefaultDevice = std::move(device);
  return true;
}

std::string AudioInputQueue::defaultDevice() {
  MutexLock lock(gDefaultMutex);
  return gDefaultDevice;
}

// Completes the format, builds the AAC encoder if one is needed and opens the source named by
// device or by the default. recordFormat then becomes the encoder's own output description.
OSStatus AudioInputQueue::newInput(const AudioStreamBasicDescription& format, AudioQueueInputCallback callback,
                                   std::unique_ptr<AudioInputQueue>* queue, const std::string& device) {
  if (!callback || !queue) return kAudioParamError;
  auto core = std::make_shared<Core>();
  core->recordFormat = format;
  if (OSStatus s = audioFormatFillInfo(core->recordFormat)) return s;
  core->aac = core->recordFormat.formatID == kAudioFormatMPEG4AAC;
  core->rate = core->recordFormat.sampleRate;
  core->channels = core->recordFormat.channelsPerFrame;
  core->pcmFormat = pcmOf(core->rate, core->channels);
  core->callback = std::move(callback);
  if (core->aac) {
    MutexLock lock(core->codecMutex);
    if (OSStatus s = makeEncoder(core->pcmFormat, core->recordFormat, core->policy, &core->encoder)) return s;
    core->recordFormat = core->encoder->outputStreamDescription();
    if (OSStatus s = core->encoder->getMaximumOutputPacketSize(&core->maxPacketSize)) return s;
    core->scratch.resize(core->maxPacketSize);
  } else {
    core->maxPacketSize = core->recordFormat.bytesPerPacket;
  }

  const std::string name = device.empty() ? defaultDevice() : device;
  const size_t colon = name.find(':');
  const std::string scheme = name.substr(0, colon);
  const std::string rest = colon == std::string::npos ? std::string() : name.substr(colon + 1);
  std::string error;
  // A name without a colon is refused. A scheme other than "test" or "alsa" leaves source null and
  // is refused below.
  if (colon == std::string::npos) {
    return kAudioQueueErr_InvalidDevice;
  } else if (scheme == "test") {
    core->source = audio_input::makeToneSource(rest, core->rate, core->channels, &error);
  } else if (scheme == "alsa") {
    core->source = audio_input::makeAlsaSource(rest, core->rate, core->channels, &error);
  }
  if (!core->source) return kAudioQueueErr_InvalidDevice;
  queue->reset(new AudioInputQueue(std::move(core)));
  return kAudioNoErr;
}

// Reports the format newInput would record, using the default codec policy, without opening a
// device.
OSStatus AudioInputQueue::recordFormatForInput(const AudioStreamBasicDescription& format,
                                               AudioStreamBasicDescription* out) {
  if (!out) return kAudioParamError;
  AudioStreamBasicDescription completed = format;
  if (OSStatus s = audioFormatFillInfo(completed)) return s;
  if (completed.formatID == kAudioFormatMPEG4AAC) {
    AudioConverterRef encoder;
    const AudioStreamBasicDescription pcm = pcmOf(completed.sampleRate, completed.channelsPerFrame);
    if (OSStatus s = makeEncoder(pcm, completed, kAudioQueueHardwareCodecPolicy_Default, &encoder)) return s;
    completed = encoder->outputStreamDescription();
  }
  *out = completed;
  return kAudioNoErr;
}

// Disposal outlasts any request. Called from the queue's own callback, the thread has been
// detached and still reads slots, so only enqueued is cleared.
AudioInputQueue::~AudioInputQueue() {
  core_->endThread(Request::Dispose);
  MutexLock lock(core_->mutex);
  core_->disposed = true;
  core_->enqueued.clear();
  if (core_->onQueueThread()) return;  // the detached thread still reads the queue's state
  core_->slots.clear();
}

// The buffer must hold one AAC packet of the maximum size, or at least one PCM frame, and at most
// kMaxBufferBytes. Its memory starts zeroed and it begins with the client.
OSStatus AudioInputQueue::allocateBuffer(uint32_t byteSize, AudioQueueBuffer** buffer) {
  if (!buffer || byteSize == 0 || byteSize > kMaxBufferBytes) return kAudioParamError;
  if (core_->aac ? byteSize < core_->maxPacketSize : byteSize < core_->pcmFormat.bytesPerFrame) {
    return kAudioParamError;
  }
  auto slot = std::make_unique<BufferSlot>();
  slot->memory.reset(new uint8_t[byteSize]());
  slot->buffer.audioData = slot->memory.get();
  slot->buffer.audioDataBytesCapacity = byteSize;
  if (core_->aac) {
    slot->buffer.packetDescriptions = &slot->description;
    slot->buffer.packetDescriptionCapacity = 1;
  }
  *buffer = &slot->buffer;
  MutexLock lock(core_->mutex);
  core_->slots.push_back(std::move(slot));
  return kAudioNoErr;
}

OSStatus AudioInputQueue::freeBuffer(AudioQueueBuffer* buffer) {
  MutexLock lock(core_->mutex);
  auto& slots = core_->slots;
  auto it = std::find_if(slots.begin(), slots.end(), [buffer](const auto& s) { return &s->buffer == buffer; });
  if (it == slots.end()) return kAudioQueueErr_InvalidBuffer;
  // A buffer that is enqueued or being filled cannot be freed.
  if ((*it)->holder != Holder::Client) return kAudioQueueErr_BufferInQueue;
  slots.erase(it);
  return kAudioNoErr;
}

OSStatus AudioInputQueue::enqueueBuffer(AudioQueueBuffer* buffer) {
  MutexLock lock(core_->mutex);
  for (const auto& s : core_->slots) {
    if (&s->buffer != buffer) continue;
    if (s->holder != Holder::Client) return kAudioQueueErr_BufferInQueue;
    s->holder = Holder::Queue;
    // Buffers are filled in the order they were enqueued.
    core_->enqueued.push_back(s.get());
    return kAudioNoErr;
  }
  return kAudioQueueErr_InvalidBuffer;
}

OSStatus AudioInputQueue::start() {
  Core& c = *core_;
  MutexLock lock(c.mutex);
  // Called from a callback, the thread is already running; start succeeds only if it has not been
  // asked to end.
  if (c.onQueueThread()) return c.request.load() == Request::None ? kAudioNoErr : kAudioQueueErr_InvalidRunState;
  // A thread that ended, or is ending, is joined first, so the old thread is gone before a new one
  // starts.
  c.joinEndedThread();
  if (c.threadActive) return kAudioNoErr;  // running
  // Meters restart on a start from Stopped; resuming from a pause keeps the last readings.
  if (c.run == Run::Stopped) c.levels.assign(c.channels, AudioQueueLevelMeterState{});
  // If the source cannot start, the state stays as it was.
  if (!c.source->start()) return kAudioQueueErr_CannotStart;
  c.request.store(Request::None);
  c.run = Run::Running;
  c.threadActive = true;
  auto self = c.shared_from_this();
  // The lambda holds its own shared_ptr, which keeps Core alive for as long as the thread runs.
  c.thread = std::thread([self] { self->runLoop(); });
  c.threadId = c.thread.get_id();
  return kAudioNoErr;
}

OSStatus AudioInputQueue::stop() {
  Core& c = *core_;
  c.endThread(Request::Stop);
  bool finishHere = false;
  {
    MutexLock lock(c.mutex);
    // From a callback, the thread itself finishes the stop after the callback returns.
    if (c.onQueueThread()) return kAudioNoErr;
    if (c.run == Run::Paused) {
      c.run = Run::Stopped;
      finishHere = true;
    }
  }
  // Stopped while paused: nothing runs, so the caller hands the buffers back.
  if (finishHere) c.finishStop();
  return kAudioNoErr;
}

OSStatus AudioInputQueue::pause() {
  core_->endThread(Request::Pause);
  return kAudioNoErr;
}

bool AudioInputQueue::isRunning() const {
  MutexLock lock(core_->mutex);
  // False as soon as any request is pending, even before the thread has ended.
  return core_->run == Run::Running && core_->request.load() == Request::None;
}

OSStatus AudioInputQueue::setVolume(float volume) {
  // Written as a negation, the test also rejects NaN.
  if (!(volume >= 0.0f && volume <= 1.0f)) return kAudioParamError;
  core_->gain.store(volume);
  return kAudioNoErr;
}

float AudioInputQueue::volume() const { return core_->gain.load(); }

OSStatus AudioInputQueue::setLevelMeteringEnabled(bool enabled) {
  core_->metering.store(enabled);
  return kAudioNoErr;
}

bool AudioInputQueue::isLevelMeteringEnabled() const { return core_->metering.load(); }

OSStatus AudioInputQueue::getCurrentLevelMeter(std::span<AudioQueueLevelMeterState> levels) const {
  if (levels.empty()) return kAudioParamError;
  if (!core_->metering.load()) return kAudioQueueErr_InvalidPropertyValue;
  MutexLock lock(core_->mutex);
  for (size_t i = 0; i < levels.size(); ++i) {
    // Entries past the channel count come back zeroed.
    levels[i] = i < core_->levels.size() ? core_->levels[i] : AudioQueueLevelMeterState{};
  }
  return kAudioNoErr;
}

double AudioInputQueue::deviceSampleRate() const { return core_->source->sampleRate(); }

const AudioStreamBasicDescription& AudioInputQueue::converterOutputFormat() const { return core_->recordFormat; }

uint32_t AudioInputQueue::maximumOutputPacketSize() const { return core_->maxPacketSize; }

OSStatus AudioInputQueue::setEncodeBitRate(uint32_t bitsPerSecond) {
  // PCM recording has no encoder, so the call does nothing and succeeds.
  if (!core_->aac) return kAudioNoErr;
  MutexLock lock(core_->codecMutex);
  const OSStatus s = core_->encoder->setEncodeBitRate(bitsPerSecond);
  // The rate is remembered only when accepted, so setHardwareCodecPolicy can apply it to a
  // replacement encoder.
  if (s == kAudioNoErr) core_->bitRate = bitsPerSecond;
  return s;
}

OSStatus AudioInputQueue::setHardwareCodecPolicy(uint32_t policy) {
  if (policy > kAudioQueueHardwareCodecPolicy_PreferHardware) return kAudioQueueErr_InvalidPropertyValue;
  Core& c = *core_;
  {
    MutexLock lock(c.mutex);
    // A paused queue has no thread, so the policy may change; a running one refuses.
    if (c.run == Run::Running || c.threadActive) return kAudioQueueErr_InvalidRunState;
  }
  MutexLock lock(c.codecMutex);
  if (!c.aac) {
    c.policy = policy;
    return kAudioNoErr;
  }
  AudioConverterRef made;
  // The current encoder stays in place unless its replacement was built.
  if (OSStatus s = makeEncoder(c.pcmFormat, c.recordFormat, policy, &made)) return s;
  // The rate was taken by the encoder this one replaces, of the same formats.
  if (c.bitRate) (void)made->setEncodeBitRate(c.bitRate);
  c.encoder = std::move(made);
  c.policy = policy;
  return kAudioNoErr;
}

bool AudioInputQueue::usesSoftwareCodec() const {
  MutexLock lock(core_->codecMutex);
  // False when there is no encoder, as with PCM recording.
  return core_->encoder && core_->encoder->isSoftware();
}

}  // namespace zorva::platform
