#pragma once

// QVEPlayer: the native stream player, one per play of the player facade.
//
// It connects its own ZORVClient in play mode, reads on its read queue, hands
// video samples to its VideoPresenter (decode and display on the present queue,
// in step with the audio clock) and audio packets to the audio-unit player
// through the audio preroll buffer. It reports its states and errors to a
// status callback and received data events to a data sink.
//
//   client read loop (read queue)
//     video: VideoPresenter (present queue) -> renderer
//     audio: audio preroll -> AAC-to-PCM decoder -> ring -> audio output's
//            render thread (clock, back to the presenter)
//
// Threads:
// - read queue: owns the client (connect, every read and its delegate calls,
//   close), the play's start and the audio packets into the audio player;
//   what runs there is marked with onReadQueue_;
// - present queue: the presenter's (VideoPresenter.h); the display link ticks
//   on it;
// - the main queue: the audio clock and the data events to the sink;
// - any thread: play(), stop() and the settings. stop() wakes a blocked read
//   with ZORVClient::interrupt() and closes the client on the read queue; a stop
//   during the connect cancels it, and nothing reports buffering after a stop.
// Blocks that outlive their call hold the player weakly.
//
// Make with QVEPlayer::make().

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zorva/platform/DecompressionSession.h>
#include <zorva/platform/DisplayLink.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/FormatDescription.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/QueueChecker.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "client/ZORVClient.h"
#include "playback/AudioUnitPlayer.h"
#include "playback/StreamTimeline.h"
#include "playback/VideoPlayer.h"
#include "playback/VideoPresenter.h"
#include "playback/ZORVAudioDataPrerollBuffer.h"
#include "zorva/foundation/ZORVDataMap.h"
#include "zorva/foundation/ZORVDataSink.h"
#include "zorva/foundation/ZORVError.h"
#include "zorva/foundation/ZORVPlayerStatus.h"
#include "zorva/foundation/ZORVStatusCallbacks.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {

namespace platform {
class View;
}

class ZORVA_EXPORT QVEPlayer final : public ZORVClientPlaybackDelegate,
                                     public ZORVClientDataEventDelegate,
                                     public VideoPresenterDelegate,
                                     public AudioUnitPlayerDelegate,
                                     public std::enable_shared_from_this<QVEPlayer> {
 public:
  static constexpr double kMaxPrerollDuration = 60.0;
  // A play that receives no media (audio or video) for this long ends with
  // error 6 and kNoMediaDescription: a stalled server, a stream nobody publishes.
  static constexpr int64_t kNoMediaTimeoutSeconds = 15;
  // States kNoMediaTimeoutSeconds.
  static constexpr char kNoMediaDescription[] = "ZorvPlayback: No media received for 15 seconds.";
  // Decoded sound kept ready ahead of the audio output: more than its largest
  // request and a display tick, less than the backlog it lets go.
  static constexpr double kAudioAheadSeconds = 0.2;
  // Display-tick time a stream without pictures may have no sound to play
  // before it counts as buffering.
  static constexpr double kSoundStarvedSeconds = 0.5;

  static std::shared_ptr<QVEPlayer> make(const ZorvaConfig& config, std::weak_ptr<ZORVPlayerStatusCallback> callback,
                                         std::weak_ptr<ZORVDataSink> dataSink);
  ~QVEPlayer() override;
  QVEPlayer(const QVEPlayer&) = delete;
  QVEPlayer& operator=(const QVEPlayer&) = delete;

  // Starts the audio session (audio enabled) and connects on the read queue.
  void play();
  // Reports stopping, tears everything down, posts the bitrate notification and
  // reports idle. Any thread; more than once is fine.
  void stop();

  // Builds a renderer for the view; the previous one is stopped (its picture leaves its view).
  void setPlayerView(const std::shared_ptr<platform::View>& view);
  std::shared_ptr<platform::View> playerView() const { return playerView_.lock(); }
  void setPlayerViewGravity(uint64_t gravity);
  uint64_t playerViewGravity() const { return playerViewGravity_.load(); }
  // Capped at 60 s.
  void setPrerollDuration(double seconds);
  double prerollDuration() const { return presenter_->prerollDuration(); }
  void setSyncOffset(float seconds) { presenter_->setSyncOffset(seconds); }
  float syncOffset() const { return presenter_->syncOffset(); }
  void setAudioMaxLatencySeconds(uint32_t seconds);
  uint32_t audioMaxLatencySeconds() const { return audioMaxLatencySeconds_.load(); }
  void updateMaxLatencyInSecondsForAudio(uint32_t seconds);
  // 0.0 to 1.0; other values are ignored.
  void setVolume(float volume);
  float volume() const { return volume_.load(); }
  void setMuted(bool muted);
  bool muted() const { return muted_.load(); }
  void setCaptureLastRenderedFrame(bool capture) { presenter_->setCaptureLastRenderedFrame(capture); }
  bool captureLastRenderedFrame() const { return presenter_->captureLastRenderedFrame(); }

  // Devices, before play(): the display link and the audio output by name
  // (platform/Devices.h; "test:" or "test:NAME" the manual twins, which
  // ManualDisplayLink::find and ManualAudioOutput::find also reach). Empty: the
  // process-wide default.
  void setDisplayLinkDevice(std::string device) { displayLinkDevice_ = std::move(device); }
  void setAudioOutputDevice(std::string device) { audioOutputDevice_ = std::move(device); }
  std::shared_ptr<platform::DisplayLink> displayLink() const;
  std::shared_ptr<AudioUnitPlayer> audioPlayer() const;

  ZORVPlayerState playState() const;
  bool isPlaying() const { return playing_.load(); }
  std::shared_ptr<ZORVDataMap> metaData() const;
  platform::PixelBufferRef getLastRenderedImage() const;
  bool isAudioOnly() const { return !config_->videoEnabled(); }
  // kbit/s of the last report.
  uint32_t currentBPS() const { return presenter_->currentBPS(); }
  platform::MediaTime currentTime() const { return platform::MediaTime::zero(); }

  // Figures for a status line: frames drawn, frames received but never drawn
  // (let go late, before the first key frame, or failed in the decoder), the
  // audio clock and the time of the last popped frame (seconds, 0 before the
  // first), audio clock minus that time at the last tick, and what waits in the
  // buffers (seconds of video or audio, the larger).
  uint64_t framesRendered() const { return presenter_->framesRendered(); }
  uint64_t framesDropped() const { return presenter_->framesDropped(); }
  double audioClockSeconds() const { return presenter_->audioClockSeconds(); }
  double lastRenderedVideoSeconds() const { return presenter_->lastRenderedVideoSeconds(); }
  double currentDrift() const { return presenter_->currentDrift(); }
  double bufferedSeconds() const;
  // Decoded pictures waiting for the display (at most
  // VideoPresenter::kMostDecodedPicturesWaiting), and pictures waiting
  // compressed for the decoder.
  uint32_t decodedPicturesWaiting() const { return presenter_->decodedPicturesWaiting(); }
  uint32_t compressedPicturesWaiting() const { return presenter_->compressedPicturesWaiting(); }
  uint64_t bytesReceived() const { return bytesReceived_.load(); }

  // gravity 1 -> aspect fill (2); anything else -> aspect fit (1).
  static int64_t zvGravity2ContentMode(uint64_t gravity);

  // --- delegate operations ---
  void didSetAudioFormatDescription(ZORVClient& client, const platform::AudioFormatDescriptionRef& format) override;
  void didReceiveAudioData(ZORVClient& client, const uint8_t* data, uint32_t length,
                           platform::MediaTime presentationTime, uint32_t sampleType) override;
  void didSetVideoFormatDescription(ZORVClient& client, const platform::VideoFormatDescriptionRef& format) override;
  void didReceiveVideoSample(ZORVClient& client, const platform::MediaSampleRef& sample, uint32_t frameType) override;
  void didReceiveDataEvent(ZORVClient& client, AMFDataList* event, const std::optional<std::string>& name) override;
  void didFinishConvertingAudioSampleAtTime(platform::MediaTime time) override;
  void didRenderAudioSampleAtTime(platform::MediaTime time) override;
  bool presenterIsPlaying() const override { return playing_.load(); }
  bool presenterIsBackgrounded() const override { return backgroundState_.load(); }
  ZORVPlayerState presenterPlayState() const override { return playState(); }
  void presenterReportsState(ZORVPlayerState state) override;
  void presenterFailed() override;
  uint64_t presenterBytesReceived() const override { return bytesReceived_.load(); }
  void presenterDidPoll() override;
  void presenterDidShowPicture() override;

 private:
  QVEPlayer(const ZorvaConfig& config, std::weak_ptr<ZORVPlayerStatusCallback> callback,
            std::weak_ptr<ZORVDataSink> dataSink);
  void observeNotifications();

  // Session.
  // false when the play could not start; `reason` then says why.
  bool connect(std::string& reason) ZORVA_REQUIRES(onReadQueue_);
  void connectZORV() ZORVA_REQUIRES(onReadQueue_);
  void connectZORVWait() ZORVA_REQUIRES(onReadQueue_);
  bool clientRead() ZORVA_REQUIRES(onReadQueue_);
  void readLoop() ZORVA_REQUIRES(onReadQueue_);
  bool setState(ZORVPlayerState state);
  void sendState(ZORVPlayerState state);
  void sendError(const std::shared_ptr<ZORVPlayerStatus>& status);
  // `reason` goes beside the description (Error::reason).
  void failAndStop(ZORVErrorCode code, const char* description, std::optional<std::string> reason = std::nullopt);
  // Hands out the audio player prepared for the audio format `generation`,
  // unless the play stopped or a newer format came meanwhile (then it stops it).
  void publishAudioPlayer(const std::shared_ptr<AudioUnitPlayer>& player, uint64_t generation);
  // Hands the audio preroll's packets to the audio player, oldest first, until
  // it holds kAudioAheadSeconds of sound (read queue and display ticks).
  void feedAudio();
  // Display tick: a stream without pictures whose sound ran dry is buffering.
  // `starvedSeconds` is the tick's own count of the time it has been dry.
  void checkSoundRunDry(double tickSeconds, double& starvedSeconds);
  void setupDisplayLink() ZORVA_REQUIRES(onReadQueue_);
  void stopPlayer();
  void notificationBackgrounded();
  void notificationForegrounded();

  const std::shared_ptr<ZorvaConfig> config_;
  std::weak_ptr<ZORVPlayerStatusCallback> clientCallback_;
  std::weak_ptr<ZORVDataSink> dataCallback_;
  const std::shared_ptr<platform::SerialQueue> clientReadQueue_;
  // Code on the read queue says so with ZORVA_RUN_ON(onReadQueue_).
  platform::QueueChecker onReadQueue_{*clientReadQueue_};
  const std::shared_ptr<ZORVAudioDataPrerollBuffer> audioPreroll_;
  // Set in make(): it holds the player as its delegate.
  std::shared_ptr<VideoPresenter> presenter_;
  std::vector<platform::ObserverToken> observers_;
  std::string displayLinkDevice_;
  std::string audioOutputDevice_;

  // Settings.
  std::weak_ptr<platform::View> playerView_;
  std::atomic<uint64_t> playerViewGravity_{1};
  std::atomic<uint32_t> audioMaxLatencySeconds_{3};
  std::atomic<float> volume_{1.0f};
  std::atomic<bool> muted_{false};

  // Held from the look at stopped_ to the end of the report that depends on
  // it, so that nothing is reported after a stop's reports. Taken before the
  // two below.
  platform::Mutex lifecycleMutex_;
  std::atomic<bool> stopped_{false};

  // Objects shared between queues: pointers under objectsMutex_.
  mutable platform::Mutex objectsMutex_ ZORVA_ACQUIRED_AFTER(lifecycleMutex_);
  std::shared_ptr<ZORVClient> client_ ZORVA_GUARDED_BY(objectsMutex_);
  std::shared_ptr<AudioUnitPlayer> audioPlayer_ ZORVA_GUARDED_BY(objectsMutex_);
  std::atomic<uint64_t> audioFormats_{0};  // audio formats received; the player of the last one is published
  std::shared_ptr<platform::DisplayLink> displayLink_ ZORVA_GUARDED_BY(objectsMutex_);
  std::shared_ptr<ZORVDataMap> metaData_ ZORVA_GUARDED_BY(objectsMutex_);

  // Session state.
  mutable platform::Mutex stateMutex_ ZORVA_ACQUIRED_AFTER(lifecycleMutex_);
  ZORVPlayerState playState_ ZORVA_GUARDED_BY(stateMutex_) = ZORVPlayerStateIdle;
  std::atomic<bool> playing_{false};
  // The read loop has started the display link. A player plays once: the
  // flag is never reset.
  bool startTimerHasElapsed_ ZORVA_GUARDED_BY(onReadQueue_) = false;
  StreamTimeline timeline_ ZORVA_GUARDED_BY(onReadQueue_);
  std::atomic<bool> haveAudio_{false};
  std::atomic<bool> backgroundState_{false};
  std::atomic<bool> backgroundedWithPlayingAudio_{false};
  std::atomic<bool> backgroundedStoppedVideo_{false};
  std::atomic<uint64_t> bytesReceived_{0};
  // Monotonic time of the last media received, or of the connect's end.
  std::atomic<int64_t> lastMediaNanos_{0};
  std::atomic<double> audioFrameDuration_{0};
};

}  // namespace zorva
