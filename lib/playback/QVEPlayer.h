#pragma once

// QVEPlayer: the native stream player, one per play of the player facade.
//
// It connects its own ZORVClient in play mode, reads on its read queue, keeps
// compressed video and audio in the preroll buffers, decodes video on its
// present queue into the display buffer and shows at most one frame per
// display-link tick, in step with the audio clock the audio-unit player reports
// (or by the frame duration without audio). It reports its states and errors to
// a status callback and received data events to a data sink.
//
//   client read loop (read queue) -> preroll buffers
//     video: decompression session -> display buffer -> display tick -> renderer
//     audio: AAC-to-PCM decoder -> ring -> audio output's render thread (clock)
//
// Threads:
// - read queue: owns the client (connect, every read and its delegate calls,
//   close); also the audio packets into the audio player;
// - present queue: the video poll, the decoder (created, used and torn down
//   there), the decoder's output, every display tick and the display pop; the
//   display link ticks on it;
// - the main queue: the audio clock (an atomic in nanoseconds) and the data
//   events to the sink;
// - any thread: play(), stop() and the settings. stop() wakes a blocked read
//   with ZORVClient::interrupt() and closes the client on the read queue; a stop
//   during the connect cancels it, and nothing reports buffering after a stop.
// Blocks that outlive their call hold the player weakly.
//
// Make with QVEPlayer::make().

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

#include "client/ZORVClient.h"
#include "foundation/ZORVDataMap.h"
#include "foundation/ZORVDataSink.h"
#include "foundation/ZORVPlayerStatus.h"
#include "foundation/ZORVStatusCallbacks.h"
#include "foundation/ZorvaConfig.h"
#include "playback/AudioUnitPlayer.h"
#include "playback/VideoPlayer.h"
#include "playback/ZORVAudioDataPrerollBuffer.h"
#include "playback/ZORVSampleBufferPrerollBuffer.h"
#include "playback/ZORVSampleDisplayBuffer.h"

namespace zorva {

namespace platform {
class View;
}

// Posted (no user info) on the default centre with every bitrate report and at
// every stop.
inline constexpr char QVEPlayerBitrateUpdateNotification[] = "ZORVBitrateUpdate";

class ZORVA_EXPORT QVEPlayer final : public ZORVClientPlaybackDelegate,
                                     public ZORVClientDataEventDelegate,
                                     public ZORVSampleBufferPrerollBufferDelegate,
                                     public ZORVSampleDisplayBufferDelegate,
                                     public AudioUnitPlayerDelegate,
                                     public std::enable_shared_from_this<QVEPlayer> {
 public:
  static constexpr double kMaxPrerollDuration = 60.0;
  static constexpr double kConnectTimeoutSeconds = 15.0;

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

  // Builds a renderer for the view (the previous one is dropped).
  void setPlayerView(const std::shared_ptr<platform::View>& view);
  std::shared_ptr<platform::View> playerView() const { return playerView_.lock(); }
  void setPlayerViewGravity(uint64_t gravity);
  uint64_t playerViewGravity() const { return playerViewGravity_.load(); }
  // Capped at 60 s.
  void setPrerollDuration(double seconds);
  double prerollDuration() const { return prerollDuration_.load(); }
  void setSyncOffset(float seconds) { syncOffset_.store(seconds); }
  float syncOffset() const { return syncOffset_.load(); }
  void setAudioMaxLatencySeconds(uint32_t seconds);
  uint32_t audioMaxLatencySeconds() const { return audioMaxLatencySeconds_.load(); }
  void updateMaxLatencyInSecondsForAudio(uint32_t seconds);
  // 0.0 to 1.0; other values are ignored.
  void setVolume(float volume);
  float volume() const { return volume_.load(); }
  void setMuted(bool muted);
  bool muted() const { return muted_.load(); }
  void setCaptureLastRenderedFrame(bool capture) { captureLastRenderedFrame_.store(capture); }
  bool captureLastRenderedFrame() const { return captureLastRenderedFrame_.load(); }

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
  uint32_t currentBPS() const { return currentBPS_.load(); }
  platform::MediaTime currentTime() const { return platform::MediaTime::zero(); }

  // Figures for a status line: frames drawn, frames received but never drawn
  // (let go late, before the first key frame, or failed in the decoder), the
  // audio clock and the time of the last popped frame (seconds, 0 before the
  // first), audio clock minus that time at the last tick, and what waits in the
  // buffers (seconds of video or audio, the larger).
  uint64_t framesRendered() const { return framesRendered_.load(); }
  uint64_t framesDropped() const { return framesDropped_.load(); }
  double audioClockSeconds() const;
  double lastRenderedVideoSeconds() const;
  double currentDrift() const { return currentDrift_.load(); }
  double bufferedSeconds() const;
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
  bool prerollBuffer(ZORVSampleBufferPrerollBuffer& buffer, const platform::MediaSampleRef& sample) override;
  bool displayBuffer(ZORVSampleDisplayBuffer& buffer, const platform::MediaSampleRef& sample) override;
  void didFinishConvertingAudioSampleAtTime(platform::MediaTime time) override;
  void didRenderAudioSampleAtTime(platform::MediaTime time) override;

  // One display tick at the link's timestamp (present queue).
  void displayRefreshTimestamp(double timestamp);

 private:
  QVEPlayer(const ZorvaConfig& config, std::weak_ptr<ZORVPlayerStatusCallback> callback,
            std::weak_ptr<ZORVDataSink> dataSink);
  void observeNotifications();
  // Present queue: lets go, unshown, the frames the audio clock has left behind.
  void skipLateFrames(int64_t clockNanos);

  // Session.
  bool connect();
  void connectZORV();
  void connectZORVWait();
  bool clientRead();
  void readLoop();
  bool setState(ZORVPlayerState state);
  void sendState(ZORVPlayerState state);
  void sendError(const std::shared_ptr<ZORVPlayerStatus>& status);
  void failAndStop(int64_t code, const char* description);
  void audioSessionStart();
  void audioSessionStop();
  void setupDisplayLink();
  void stopPlayer();
  void cleanupPlayer();  // present queue
  void resetPlayer();    // present queue (or before any work exists)
  void notificationBackgrounded();
  void notificationForegrounded();

  // Media (present queue unless said).
  void videoDecompressorCreate();
  void pollVideo();
  void decodeImage(const platform::MediaSampleRef& sample);
  void displayImage(const platform::PixelBufferRef& image, platform::MediaTime presentationTime,
                    platform::MediaTime duration);
  void applyVideoBufferingRule(uint32_t total, uint32_t displayCount, uint32_t prerollCount);
  void runOnPresentQueue(const platform::Task& task);

  const std::shared_ptr<ZorvaConfig> config_;
  std::weak_ptr<ZORVPlayerStatusCallback> clientCallback_;
  std::weak_ptr<ZORVDataSink> dataCallback_;
  std::shared_ptr<platform::SerialQueue> clientReadQueue_;
  std::shared_ptr<platform::SerialQueue> presentationQueue_;
  const std::shared_ptr<ZORVSampleBufferPrerollBuffer> videoPreroll_;
  const std::shared_ptr<ZORVAudioDataPrerollBuffer> audioPreroll_;
  const std::shared_ptr<ZORVSampleDisplayBuffer> displayBuffer_;
  std::vector<platform::ObserverToken> observers_;
  std::string displayLinkDevice_;
  std::string audioOutputDevice_;

  // Settings.
  std::weak_ptr<platform::View> playerView_;
  std::atomic<uint64_t> playerViewGravity_{1};
  std::atomic<double> prerollDuration_{0.0};
  std::atomic<float> syncOffset_{0.0f};
  std::atomic<uint32_t> audioMaxLatencySeconds_{3};
  std::atomic<float> volume_{1.0f};
  std::atomic<bool> muted_{false};
  std::atomic<bool> captureLastRenderedFrame_{false};

  // Objects shared between queues: pointers under objectsMutex_.
  mutable std::mutex objectsMutex_;
  std::shared_ptr<ZORVClient> client_;
  std::shared_ptr<VideoPlayer> videoPlayer_;
  std::shared_ptr<AudioUnitPlayer> audioPlayer_;
  std::shared_ptr<platform::DisplayLink> displayLink_;
  platform::VideoFormatDescriptionRef videoFormat_;
  std::shared_ptr<ZORVDataMap> metaData_;
  platform::PixelBufferRef lastRenderedImage_;

  // Session state.
  mutable std::mutex stateMutex_;
  ZORVPlayerState playState_ = ZORVPlayerStateIdle;
  std::mutex lifecycleMutex_;  // stopped_ and the reports that depend on it
  std::atomic<bool> stopped_{false};
  std::atomic<bool> playing_{false};
  bool startTimerHasElapsed_ = false;  // read queue
  std::atomic<bool> haveAudio_{false};
  std::atomic<bool> haveVideo_{false};
  std::atomic<bool> backgroundState_{false};
  std::atomic<bool> backgroundedWithPlayingAudio_{false};
  std::atomic<bool> backgroundedStoppedVideo_{false};
  std::atomic<uint64_t> bytesReceived_{0};

  // Media state. Present queue unless atomic.
  platform::DecompressionSessionRef decompressionSession_;
  std::atomic<uint64_t> decoderGeneration_{0};
  double previousDisplayLinkTimestamp_ = 0;
  bool nextDeltaTimeZero_ = true;
  float startTimerFireCount_ = 0;
  std::atomic<bool> preRollCompleted_{false};
  float bitrateReportThreshold_ = 0;
  float totalPlaybackBitrateTimer_ = 0;
  std::atomic<uint32_t> currentBPS_{0};
  std::atomic<double> audioFrameDuration_{0};
  std::atomic<double> videoFrameDuration_{0};
  std::atomic<double> timeTillPoll_{0};
  // Seconds; 0 means none yet.
  std::atomic<double> firstVideoKeyFrameSamplePTS_{0};
  std::atomic<bool> firstKeyFrameShown_{false};
  // Seconds of the key frames received while none was shown yet: when the
  // first one never reaches the display (its decode failed), the next of them
  // that does starts the picture.
  std::mutex keyFramesMutex_;
  std::vector<double> keyFramesNotYetShown_;
  double secondsSinceShown_ = 0;  // display-tick time since a frame left the display buffer
  uint32_t shownWhileBuffering_ = 0;
  std::atomic<bool> shownEnoughWhileBuffering_{false};  // set under the display lock, applied by the tick
  std::atomic<int64_t> lastRenderedVideoBufferNanos_{0};
  std::atomic<int64_t> latestAudioRenderNanos_{0};  // the audio clock
  // Display-tick bookkeeping of the audio clock: its value at the last tick and
  // tick time since it last moved (it stands still when the sound stops).
  int64_t audioClockSeenNanos_ = 0;
  double secondsSinceAudioClockMoved_ = 0;
  std::atomic<double> currentDrift_{0};
  std::atomic<uint64_t> framesRendered_{0};
  std::atomic<uint64_t> framesDropped_{0};
};

}  // namespace zorva
