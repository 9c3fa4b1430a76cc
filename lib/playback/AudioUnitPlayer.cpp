#include "playback/AudioUnitPlayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include <zorva/platform/Queue.h>

#include "foundation/WeakTask.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

using namespace platform;

namespace {
std::string fourChars(OSStatus status) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((static_cast<uint32_t>(status) >> (24 - 8 * i)) & 0xff);
    s[size_t(i)] = (c >= 32 && c < 127) ? c : '.';
  }
  return s;
}
}  // namespace

AudioUnitPlayerDelegate::~AudioUnitPlayerDelegate() = default;

AudioUnitPlayer::AudioUnitPlayer(std::weak_ptr<QVEPlayer> player) : player_(std::move(player)) {
  ZORV_LOG_VERBOSE("AudioUnitPlayer init setMaxSecondsOfAudioLatency default = 4 seconds");
  setMaxSecondsOfAudioLatency(4);
}

AudioUnitPlayer::~AudioUnitPlayer() {
  ZORV_LOG_VERBOSE("AudioUnitPlayer dealloc");
  stop();
}

void AudioUnitPlayer::setMaxSecondsOfAudioLatency(uint32_t seconds) {
  uint32_t count = 192;
  if (seconds < 2) {
    count = 48;
  } else if (seconds < 4) {
    count = seconds * 48;
  }
  maxSampleLatencyCount_.store(count);
  ZORV_LOG_VERBOSE("AudioUnitPlayer setMaxSecondsOfAudioLatency:%d", static_cast<int>(seconds));
}

void AudioUnitPlayer::setVolume(float volume) {
  volume_.store(volume);
  ZORV_LOG_VERBOSE("AudioUnitPlayer setVolume:%.02f", static_cast<double>(volume));
}

void AudioUnitPlayer::setMuted(bool muted) {
  muted_.store(muted);
  ZORV_LOG_VERBOSE("AudioUnitPlayer setMuted:%s", muted ? "YES" : "NO");
}

void AudioUnitPlayer::setAudioStreamEnabled(bool enabled) {
  audioStreamEnabled_.store(enabled);
  ZORV_LOG_VERBOSE("AudioUnitPlayer setAudioStreamEnabled:%s", enabled ? "YES" : "NO");
}

void AudioUnitPlayer::setPrerollBuffer(const std::shared_ptr<ZORVAudioDataPrerollBuffer>& buffer) {
  if (!buffer) return;
  prerollBuffer_ = buffer;
  buffer->setDelegate(weak_from_this());
  ZORV_LOG_VERBOSE("AudioUnitPlayer setPrerollBuffer:%s", buffer->uniqueId().c_str());
}

void AudioUnitPlayer::setDelegate(std::weak_ptr<AudioUnitPlayerDelegate> delegate) {
  std::lock_guard guard(feedMutex_);
  delegate_ = std::move(delegate);
}

int AudioUnitPlayer::prepareWithFormat(const AudioStreamBasicDescription* format) {
  ZORV_LOG_VERBOSE("AudioUnitPlayer prepareWithFormat");
  if (format == nullptr) return -1;
  std::lock_guard guard(feedMutex_);
  if (output_) return -1;  // prepared already
  useConverter_ = format->formatID != kAudioFormatLinearPCM;
  if (useConverter_) {
    auto converter = std::make_shared<AACToPCMConverter>(format->sampleRate);
    if (!converter->canConvert(*format)) return -1;
    converter->setDelegate(std::static_pointer_cast<PCMConverterDelegate>(shared_from_this()));
    converter_ = std::move(converter);
    sourceFormat_ = *format;
    inputFormat_ = *converter_->outputDescription();
  } else {
    ZORV_LOG_VERBOSE("AudioUnitPlayer prepareWithFormat w/o aac encoder");
    inputFormat_ = *format;
    if (audioFormatFillInfo(inputFormat_) != kAudioNoErr) return -1;
  }
  if (const OSStatus status = initializeAUGraph(); status != kAudioNoErr) return status;
  const OSStatus status = output_->start();
  if (status != kAudioNoErr) {
    ZORV_LOG_ERROR("AUGraphStart result %d %08X %4.4s\n", static_cast<int>(status), static_cast<unsigned>(status),
                   fourChars(status).c_str());
  }
  return status;
}

OSStatus AudioUnitPlayer::initializeAUGraph() {
  ZORV_LOG_VERBOSE("AudioUnitPlayer initializeAUGraph");
  if (!TPCircularBufferInit(&circularBuffer_, kRingBytes)) {
    ZORV_LOG_ERROR("AudioUnitPlayer: Bad status: %d", static_cast<int>(kAudioParamError));
    return kAudioParamError;
  }
  ringReady_ = true;
  minimumBufferAttained_.store(false);
  {
    platform::MutexLock pts(ptsMutex_);
    ptsDict_.clear();
  }
  // Bytes of one second of the ring's PCM, for the backlog trim in render().
  const double bytesPerSecond = double(inputFormat_.bytesPerFrame) * inputFormat_.sampleRate;
  backlogTrimAboveBytes_ = static_cast<uint32_t>(bytesPerSecond * kBacklogTrimAboveSeconds);
  backlogKeepBytes_ = static_cast<uint32_t>(bytesPerSecond * kBacklogKeepSeconds);
  // The output belongs to this player and is destroyed before it.
  AudioUnitPlayer* self = this;
  const OSStatus status = AudioOutput::make(
      inputFormat_,
      [self](const AudioTimeStamp&, uint32_t frames, AudioBufferList& io) { return self->render(frames, io); },
      &output_, outputDevice_);
  if (status != kAudioNoErr) {
    ZORV_LOG_ERROR("AudioUnitPlayer: Bad status: %d", static_cast<int>(status));
    output_.reset();
    TPCircularBufferCleanup(&circularBuffer_);
    ringReady_ = false;
    return status;
  }
  ringLive_.store(true);
  return kAudioNoErr;
}

int AudioUnitPlayer::start() {
  std::lock_guard guard(feedMutex_);
  if (converter_) {
    converter_->startConverting();
  } else {
    ZORV_LOG_VERBOSE("AudioUnitPlayer start w/o aac encoder");
  }
  return 0;
}

OSStatus AudioUnitPlayer::startAUGraph() {
  ZORV_LOG_VERBOSE("AudioUnitPlayer startAUGraph");
  std::lock_guard guard(feedMutex_);
  if (!output_ || stopped_) return kAudioUnitErr_CannotDoInCurrentContext;
  const OSStatus status = output_->start();
  if (status != kAudioNoErr) {
    ZORV_LOG_ERROR("AUGraphStart result %d %08X %4.4s\n", static_cast<int>(status), static_cast<unsigned>(status),
                   fourChars(status).c_str());
  }
  return status;
}

OSStatus AudioUnitPlayer::stopAUGraph() {
  ZORV_LOG_VERBOSE("AudioUnitPlayer stopAUGraph");
  std::lock_guard guard(feedMutex_);
  if (!output_ || !output_->isRunning()) return kAudioNoErr;
  return output_->stop();
}

int AudioUnitPlayer::stop() {
  std::lock_guard guard(feedMutex_);
  if (!output_ || stopped_) {
    ZORV_LOG_VERBOSE("AudioUnitPlayer stop when graph is nil");
    return 0;
  }
  ZORV_LOG_VERBOSE("AudioUnitPlayer stop");
  stopped_ = true;
  // The render side first: once the output is stopped nothing reads the ring.
  // The stopped output itself stays until the player goes, so that output()
  // never changes under a caller holding the player.
  ringLive_.store(false);
  output_->stop();
  if (converter_) converter_->stopConverting();
  converter_.reset();
  if (ringReady_) TPCircularBufferCleanup(&circularBuffer_);
  ringReady_ = false;
  return 0;
}

bool AudioUnitPlayer::ringIsFull() const {
  std::lock_guard guard(feedMutex_);
  if (!ringReady_) return false;
  return static_cast<uint32_t>(circularBuffer_.fillCount.load()) == circularBuffer_.length;
}

uint32_t AudioUnitPlayer::ringFillCount() const {
  std::lock_guard guard(feedMutex_);
  if (!ringReady_) return 0;
  return static_cast<uint32_t>(circularBuffer_.fillCount.load());
}

void AudioUnitPlayer::prerollBuffer(ZORVAudioDataPrerollBuffer&, const uint8_t* data, uint32_t length,
                                    MediaTime presentationTime) {
  std::unique_lock guard(feedMutex_);
  if (!ringReady_) return;
  if (converter_) {
    auto converter = converter_;
    // The decoder calls didConvertFrames on this thread, under this lock.
    converter->convertAACSample(sourceFormat_, data, length, presentationTime);
    return;
  }
  // A linear PCM source goes through the ring like decoded audio (the render
  // call's own buffers are gone once that call returned).
  if (data == nullptr || length == 0) return;
  if (!muted_.load() && audioStreamEnabled_.load()) {
    storeBlock(data, length, presentationTime);
  } else {
    std::vector<uint8_t> silence(length, 0);
    storeBlock(silence.data(), length, presentationTime);
  }
}

void AudioUnitPlayer::didConvertFrames(const uint8_t* pcm, uint32_t size, double, MediaTime time) {
  // Called by the decoder from prerollBuffer(), which holds feedMutex_.
  if (pcm == nullptr || size == 0 || !ringReady_) return;
  storeBlock(pcm, size, time);
}

void AudioUnitPlayer::storeBlock(const uint8_t* pcm, uint32_t size, MediaTime time) {
  if (!rendered_.load()) return;  // no render call yet: dropped
  const uint32_t length = circularBuffer_.length;
  uint32_t fill = static_cast<uint32_t>(circularBuffer_.fillCount.load());
  uint32_t freeBytes = length - fill;
  const uint32_t held = (kRingBytes - std::min(freeBytes, kRingBytes)) / size;
  bool cleared = false;
  if (freeBytes <= size || held > maxSampleLatencyCount_.load()) {
    ZORV_LOG_VERBOSE("ran out of available bytes on Circular Buffer or hit maxSampleLatencyCount");
    TPCircularBufferRequestClear(&circularBuffer_);
    cleared = true;
    platform::MutexLock pts(ptsMutex_);
    ptsDict_.clear();
  }
  const uint32_t writeOffset = circularBuffer_.head;
  uint32_t available = 0;
  void* space = TPCircularBufferWriteSpace(&circularBuffer_, &available);
  if (space != nullptr && available >= size) {
    std::memcpy(space, pcm, size);
    TPCircularBufferProduce(&circularBuffer_, size);
  } else {
    return;  // no room until the consumer carried out the clear
  }
  lastConvertedTime_ = time;
  // After a requested clear the ring's fill still counts the dropped bytes until
  // the render side carries the clear out: count only this block then.
  fill = cleared ? size : static_cast<uint32_t>(circularBuffer_.fillCount.load());
  if (!minimumBufferAttained_.load() && fill > size) minimumBufferAttained_.store(true);
  blockBytes_.store(size);
  {
    platform::MutexLock pts(ptsMutex_);
    // The blocks whose first bytes this one overwrote are gone.
    const auto forget = [this](uint32_t from, uint32_t to) {
      ptsMutex_.assertHeld();  // the caller's lock
      ptsDict_.erase(ptsDict_.lower_bound(from), ptsDict_.lower_bound(to));
    };
    const uint64_t end = uint64_t(writeOffset) + size;
    if (end <= length) {
      forget(writeOffset, uint32_t(end));
    } else {
      forget(writeOffset, length);
      forget(0, uint32_t(end - length));
    }
    ptsDict_[writeOffset] = StoredBlock{time, size, ++storedBlocks_};
  }
  if (auto d = delegate_.lock()) d->didFinishConvertingAudioSampleAtTime(time);
}

OSStatus AudioUnitPlayer::render(uint32_t frames, AudioBufferList& io) {
  inNumberFrames_.store(frames);
  rendered_.store(true);
  if (io.buffers.empty()) return kAudioNoErr;
  auto zeroAll = [&io] {
    for (auto& b : io.buffers) {
      if (b.data) std::memset(b.data, 0, b.dataByteSize);
    }
  };
  if (!playbackStarted_.load() || !ringLive_.load()) {
    zeroAll();
    return kAudioNoErr;
  }
  const uint32_t requested = io.buffers[0].dataByteSize;
  uint32_t available = 0;
  void* readPtr = TPCircularBufferReadSpace(&circularBuffer_, &available);
  // The output consumes at the device's pace and never catches up: audio that
  // piled up (held while playback had not started, a burst after a network
  // stall, a render thread that came late and skipped ahead) would delay the
  // sound, and the video that follows its clock, for the rest of the play.
  // Past the limit the oldest audio is let go, down to a small reserve, in
  // steps of the blocks being stored, so the read offset stays on a block's
  // start (and on a whole frame).
  const uint32_t block = blockBytes_.load();
  if (backlogTrimAboveBytes_ > 0 && block > 0 && readPtr != nullptr && available > requested + backlogTrimAboveBytes_) {
    uint32_t drop = available - requested - backlogKeepBytes_;
    drop -= drop % block;
    if (drop > 0) {
      TPCircularBufferConsume(&circularBuffer_, drop);
      readPtr = TPCircularBufferReadSpace(&circularBuffer_, &available);
    }
  }
  if (requested > available || readPtr == nullptr) {
    zeroAll();  // underrun: nothing consumed
  } else {
    for (auto& b : io.buffers) {
      if (b.data) std::memcpy(b.data, readPtr, std::min(requested, b.dataByteSize));
    }
    TPCircularBufferConsume(&circularBuffer_, requested);
    postRenderedOffset(circularBuffer_.tail, circularBuffer_.length);
  }
  AudioBuffer& first = io.buffers[0];
  if (muted_.load() || !audioStreamEnabled_.load()) {
    if (first.data) std::memset(first.data, 0, first.dataByteSize);
    return kAudioNoErr;
  }
  const float volume = volume_.load();
  if (volume == 1.0f || first.dataByteSize < 2 || first.data == nullptr) return kAudioNoErr;
  auto* s = static_cast<int16_t*>(first.data);
  const size_t count = first.dataByteSize / 2;
  for (size_t i = 0; i < count; ++i) {
    double x = s[i] / 32767.0 * volume;
    x = std::clamp(x, -1.0, 1.0);
    const double y = 1.5 * x - 0.5 * x * x * x;
    s[i] = static_cast<int16_t>(y * 32767.0);
  }
  return kAudioNoErr;
}

void AudioUnitPlayer::postRenderedOffset(uint32_t offset, uint32_t ringLength) {
  if (delegate_.expired()) return;
  asyncWeakly(*mainQueue(), weak_from_this(), [offset, ringLength](AudioUnitPlayer& self) {
    MediaTime time = MediaTime::invalid();
    {
      platform::MutexLock pts(self.ptsMutex_);
      const StoredBlock* block = self.blockAt(offset, ringLength);
      // A block older than one already heard is what a past lap of the ring
      // left where nothing new has been stored yet (the ring ran dry).
      if (block == nullptr || block->sequence < self.renderedSequence_) return;
      self.renderedSequence_ = block->sequence;
      time = block->time;
    }
    if (auto d = self.delegate_.lock()) d->didRenderAudioSampleAtTime(time);
  });
}

const AudioUnitPlayer::StoredBlock* AudioUnitPlayer::blockAt(uint32_t offset, uint32_t ringLength) const {
  if (ptsDict_.empty() || ringLength == 0) return nullptr;
  // The last block starting at or before the offset; before the first one, the
  // last block of the ring, which may wrap round to the offset.
  auto it = ptsDict_.upper_bound(offset);
  it = it == ptsDict_.begin() ? std::prev(ptsDict_.end()) : std::prev(it);
  const uint32_t into = (offset + ringLength - it->first) % ringLength;
  return into < it->second.bytes ? &it->second : nullptr;
}

}  // namespace zorva
