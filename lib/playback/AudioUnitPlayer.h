#pragma once

// AudioUnitPlayer: plays the audio of a received stream.
//
// Compressed blocks come from the audio preroll buffer (this player is its
// delegate); AAC goes through the AAC-to-PCM decoder, whose PCM lands in an
// 8 MiB ring. The audio output pulls PCM from the ring in its render callback,
// applies mute and volume with a soft clip, and, through the main queue, tells
// the delegate the presentation time of the block now being heard: the clock
// the stream player's video follows.
//
// Threads:
// - the feeding side (the stream player's read queue and its display ticks,
//   one at a time under the audio preroll's lock and feedMutex_): the preroll
//   delegate call, the decoder and the ring's producer side; it may request a
//   clear of the ring, which the consumer carries out;
// - the render thread: the ring's consumer; it takes no lock and allocates only
//   the block it posts to the main queue;
// - the main queue: the render-time block (the time map is read under a lock).
// Settings are atomic and may be set from any thread. stop() (and the
// destructor) first stop the output, then wait for a feeding call under way,
// and only then free the ring.
//
// The output device is chosen by name (AudioOutput's names: "null:", "test:",
// "alsa:default", "wav:PATH" where available; empty: the default).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <zorva/platform/AudioOutput.h>
#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "foundation/TPCircularBuffer.h"
#include "playback/AACToPCMConverter.h"
#include "playback/ZORVAudioDataPrerollBuffer.h"

namespace zorva {

class QVEPlayer;

class ZORVA_EXPORT AudioUnitPlayerDelegate {
 public:
  virtual ~AudioUnitPlayerDelegate();
  // A block was decoded into the ring (feeding thread).
  virtual void didFinishConvertingAudioSampleAtTime(platform::MediaTime time) = 0;
  // The block of this presentation time is being heard (main queue).
  virtual void didRenderAudioSampleAtTime(platform::MediaTime time) = 0;
};

class ZORVA_EXPORT AudioUnitPlayer final : public ZORVAudioDataPrerollBufferDelegate,
                                           public PCMConverterDelegate,
                                           public std::enable_shared_from_this<AudioUnitPlayer> {
 public:
  static constexpr uint32_t kRingBytes = 0x800000;
  // A render call that finds more than this much audio beyond what it asks for
  // lets the oldest go, down to the reserve (so jitter still has a cushion).
  static constexpr double kBacklogTrimAboveSeconds = 0.3;
  static constexpr double kBacklogKeepSeconds = 0.15;

  // Make with std::make_shared. Latency cap 4 s, volume 1, not muted, enabled.
  explicit AudioUnitPlayer(std::weak_ptr<QVEPlayer> player = {});
  ~AudioUnitPlayer() override;
  AudioUnitPlayer(const AudioUnitPlayer&) = delete;
  AudioUnitPlayer& operator=(const AudioUnitPlayer&) = delete;

  // 48 blocks a second of latency: 48 below 2 s, 96 or 144 for 2 and 3, 192 from 4.
  void setMaxSecondsOfAudioLatency(uint32_t seconds);
  // The block cap (48 to 192), not seconds.
  uint32_t maxSecondsOfAudioLatency() const { return maxSampleLatencyCount_.load(); }

  void setVolume(float volume);
  float volume() const { return volume_.load(); }
  void setMuted(bool muted);
  bool muted() const { return muted_.load(); }
  void setAudioStreamEnabled(bool enabled);
  bool audioStreamEnabled() const { return audioStreamEnabled_.load(); }
  bool playbackStarted() const { return playbackStarted_.load(); }
  void setPlaybackStarted(bool started) { playbackStarted_.store(started); }
  bool minimumBufferAttained() const { return minimumBufferAttained_.load(); }
  void setMinimumBufferAttained(bool v) { minimumBufferAttained_.store(v); }
  bool useConverter() const { return useConverter_; }
  uint32_t inNumberFrames() const { return inNumberFrames_.load(); }
  // The output has asked for sound at least once: blocks stored before that
  // are dropped.
  bool hasRendered() const { return rendered_.load(); }

  // Keeps the buffer weakly and becomes its delegate.
  void setPrerollBuffer(const std::shared_ptr<ZORVAudioDataPrerollBuffer>& buffer);
  // Before prepareWithFormat.
  void setDelegate(std::weak_ptr<AudioUnitPlayerDelegate> delegate);

  // The output device (before prepareWithFormat).
  void setOutputDevice(std::string device) { outputDevice_ = std::move(device); }
  // The output, once prepared (a platform::ManualAudioOutput for "test:"). It
  // is made by prepareWithFormat and lives as long as the player (stop() only
  // stops it): read it on the thread that prepared, or after receiving the
  // player from that thread (the stream player hands out only prepared ones).
  platform::AudioOutput* output() const { return output_.get(); }

  // Makes the decoder (for a compressed source), builds the output and starts
  // it. 0, -1 when the decoder refuses the format, or the failing status.
  int prepareWithFormat(const platform::AudioStreamBasicDescription* format);
  int start();
  int stop();
  platform::OSStatus startAUGraph();
  platform::OSStatus stopAUGraph();

  // The ring as the stream player looks at it: whether it is full, and how
  // many decoded bytes wait in it (0 without a ring).
  bool ringIsFull() const;
  uint32_t ringFillCount() const;
  const platform::AudioStreamBasicDescription& inputFormat() const { return inputFormat_; }

  // ZORVAudioDataPrerollBufferDelegate (feeding thread).
  void prerollBuffer(ZORVAudioDataPrerollBuffer& buffer, const uint8_t* data, uint32_t length,
                     platform::MediaTime presentationTime) override;
  // PCMConverterDelegate (feeding thread).
  void didConvertFrames(const uint8_t* pcm, uint32_t size, double sampleRate, platform::MediaTime time) override;

  // The render callback (render thread).
  platform::OSStatus render(uint32_t frames, platform::AudioBufferList& ioData);

 private:
  platform::OSStatus initializeAUGraph();
  struct StoredBlock {
    platform::MediaTime time;
    uint32_t bytes = 0;
    uint64_t sequence = 0;  // order of storing: a block of an earlier lap is older
  };

  void storeBlock(const uint8_t* pcm, uint32_t size, platform::MediaTime time);
  void postRenderedOffset(uint32_t offset, uint32_t ringLength);
  // The block that holds the ring byte at `offset`, or null.
  const StoredBlock* blockAt(uint32_t offset, uint32_t ringLength) const ZORVA_REQUIRES(ptsMutex_);

  std::weak_ptr<QVEPlayer> player_;
  std::weak_ptr<AudioUnitPlayerDelegate> delegate_;
  std::weak_ptr<ZORVAudioDataPrerollBuffer> prerollBuffer_;

  std::atomic<bool> muted_{false};
  std::atomic<bool> audioStreamEnabled_{true};
  std::atomic<bool> minimumBufferAttained_{false};
  std::atomic<bool> playbackStarted_{false};
  std::atomic<float> volume_{1.0f};
  std::atomic<uint32_t> inNumberFrames_{0};
  std::atomic<uint32_t> maxSampleLatencyCount_{192};
  std::atomic<bool> rendered_{false};  // a render call has happened

  bool useConverter_ = false;
  std::string outputDevice_;
  platform::AudioStreamBasicDescription sourceFormat_;
  platform::AudioStreamBasicDescription inputFormat_;

  // The feeding side and the ring's life: held by each feeding call and by stop().
  mutable std::recursive_mutex feedMutex_;
  std::shared_ptr<AACToPCMConverter> converter_;
  std::unique_ptr<platform::AudioOutput> output_;
  TPCircularBuffer circularBuffer_;
  bool ringReady_ = false;
  bool stopped_ = false;               // stop() has run: the output stays stopped
  std::atomic<bool> ringLive_{false};  // the render side may use the ring
  // Set before the output starts; read by the render side only.
  uint32_t backlogTrimAboveBytes_ = 0;
  uint32_t backlogKeepBytes_ = 0;
  // Size of the last block stored (the decoder's output per access unit, or a
  // PCM source's block): the render side trims a backlog in steps of it.
  std::atomic<uint32_t> blockBytes_{0};
  platform::MediaTime lastConvertedTime_ = platform::MediaTime::invalid();

  // Ring offset of a block's first byte -> its presentation time and size.
  // A block may wrap past the ring's end; storing a block removes the entries
  // of the blocks it overwrites.
  platform::Mutex ptsMutex_;
  std::map<uint32_t, StoredBlock> ptsDict_ ZORVA_GUARDED_BY(ptsMutex_);
  uint64_t storedBlocks_ ZORVA_GUARDED_BY(ptsMutex_) = 0;
  uint64_t renderedSequence_ ZORVA_GUARDED_BY(ptsMutex_) = 0;  // the last block reported as heard
};

}  // namespace zorva
