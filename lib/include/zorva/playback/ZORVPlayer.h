#pragma once

// ZORVPlayer: the application's player. Each play creates a stream player
// (QVEPlayer), or, with HLS fallback allowed after more than two errors, the
// HLS path. The facade is the status callback and data sink of the player it
// made: every reported state passes its transition check, errors are counted,
// and statuses, events and errors reach the application's callback on the main
// queue 100 ms after they were reported; data events go to the sinks
// registered for their names.
//
// Threads: the application may call from any thread (the main thread in
// practice); players report from theirs. The state's check-and-store is one
// step under a lock; the error count is atomic; everything handed to the
// application runs on the main queue. Make with ZORVPlayer::make().
//
// How a play goes, for a status line or a health check:
//
//   const ZORVPlayerStatistics s = player->statistics();
//   std::printf("shown %" PRIu64 ", dropped %" PRIu64 ", A/V %+.3f s, buffered %.2f s\n",
//               s.framesRendered, s.framesDropped, s.avOffsetSeconds, s.bufferedSeconds);

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zorva/platform/Export.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/ThreadAnnotations.h>
#include <zorva/platform/View.h>

#include "zorva/foundation/ObserverList.h"
#include "zorva/foundation/ZORVDataMap.h"
#include "zorva/foundation/ZORVDataSink.h"
#include "zorva/foundation/ZORVPlayerStatus.h"
#include "zorva/foundation/ZORVStatusCallbacks.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {

namespace platform {
class MediaPlayer;
}

class QVEPlayer;
class HLSPlayer;
struct ZORVPlayerInternals;

// The figures of the current play, as ZORVPlayer::statistics() reads them: those
// of the play's player (the stream player, or the HLS player after a fallback),
// all 0 before the first play and after stop(). Each play starts them from 0
// again. A play that ended by itself (an error, the end of the stream) keeps its
// counts (frames, bytes) until the next play or stop(); its audio clock, A/V
// offset and buffered seconds are 0 from its end.
struct ZORVPlayerStatistics {
  // Pictures drawn into the view.
  uint64_t framesRendered = 0;
  // Pictures received but never drawn: let go late against the sound, received
  // before the first key frame, or failed in the decoder. 0 on the HLS path.
  uint64_t framesDropped = 0;
  // Bytes read from the server. 0 on the HLS path.
  uint64_t bytesReceived = 0;
  // The audio clock: the presentation time, in seconds, of the sound played
  // last, which the pictures follow. 0 before the first sound and on the HLS path.
  double audioClockSeconds = 0;
  // The audio clock minus the presentation time of the picture drawn last, in
  // seconds: how far the picture trails the sound (negative: it is ahead). 0
  // until there is both a sound and a picture.
  double avOffsetSeconds = 0;
  // Media waiting in the player's buffers, in seconds: of video or of audio,
  // whichever is more. 0 on the HLS path.
  double bufferedSeconds = 0;
};

class ZORVA_EXPORT ZORVPlayer final : public ZORVPlayerStatusCallback,
                                      public ZORVPlayerStatusCallback::OnZORVEvent,
                                      public ZORVDataSink,
                                      public std::enable_shared_from_this<ZORVPlayer> {
 public:
  static std::shared_ptr<ZORVPlayer> make();
  ~ZORVPlayer() override;
  ZORVPlayer(const ZORVPlayer&) = delete;
  ZORVPlayer& operator=(const ZORVPlayer&) = delete;

  // Plays the configuration's stream; ignored unless idle.
  void play(const ZorvaConfig& config, std::weak_ptr<ZORVPlayerStatusCallback> callback);
  void stop();

  bool canChangeState(uint64_t state) const;
  bool setPlayerState(uint64_t state);
  ZORVPlayerState currentPlayState() const;

  std::shared_ptr<ZORVDataMap> metaData() const;
  platform::MediaTime currentTime() const;
  float currentInjestBitrate() const;
  platform::PixelBufferRef getLastRenderedImage() const;
  // The current play's figures (see ZORVPlayerStatistics). From any thread; each
  // figure is read as it is at that moment, so two of them may be a picture apart.
  ZORVPlayerStatistics statistics() const;

  void registerDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName);
  void unregisterDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName);
  // The registered sinks (held weakly) and the one list of event names they receive.
  ObserverList<ZORVDataSink>& dataSinks() { return dataSinks_; }
  std::vector<std::string> dataEventNames() const;

  void setPlayerView(const std::shared_ptr<platform::View>& view);
  std::shared_ptr<platform::View> playerView() const;
  void setPlayerViewGravity(uint64_t gravity);
  uint64_t playerViewGravity() const { return playerViewGravity_.load(); }
  void setPrerollDuration(double seconds);  // capped at 60
  double prerollDuration() const { return prerollDuration_.load(); }
  void setSyncOffset(float seconds);
  float syncOffset() const { return syncOffset_.load(); }
  void updateMaxLatencyInSecondsForAudio(uint32_t seconds);
  uint32_t audioMaxLatency() const { return audioMaxLatency_.load(); }
  void setVolume(float volume);  // 0.0 to 1.0; other values are ignored
  float volume() const { return volume_.load(); }
  void setMuted(bool muted);
  bool muted() const { return muted_.load(); }
  void setCaptureLastRenderedFrame(bool capture);
  bool captureLastRenderedFrame() const { return captureLastRenderedFrame_.load(); }
  void setShouldHandleBackgroundNotificationAndStopPlayer(bool v) { shouldHandleBackground_.store(v); }
  bool shouldHandleBackgroundNotificationAndStopPlayer() const { return shouldHandleBackground_.load(); }
  void setUseHLSFallback(bool v) { useHLSFallback_.store(v); }
  bool useHLSFallback() const { return useHLSFallback_.load(); }
  bool backgroundState() const { return backgroundState_.load(); }

  void setPlaybackErrorCount(int64_t count) { playbackErrorCount_.store(count); }
  int64_t currentPlaybackErrorCount() const { return playbackErrorCount_.load(); }
  void resetPlaybackErrorCount() { playbackErrorCount_.store(0); }

  // HLS controls, forwarded to the HLS player of the current play (each logs
  // "playerHLS is nil" without one).
  void setupHLSWithView(const std::shared_ptr<platform::View>& view);
  void startHLSPlayback();
  void stopHLSPlayback();
  void pauseHLSPlayback();
  void updateViewLayouts();

  // Devices for the stream players this facade makes (see QVEPlayer).
  void setDisplayLinkDevice(std::string device);
  void setAudioOutputDevice(std::string device);

  // Plain properties for the application, null at first; the facade neither
  // fills nor uses them. The platform's media player is one object that plays
  // an address and shows it in its layer: it has no separate item to hold.
  void setHlsPlayer(std::shared_ptr<platform::MediaPlayer> player);
  std::shared_ptr<platform::MediaPlayer> hlsPlayer() const;
  void setHlsVideoPlayerLayer(platform::LayerRef layer);
  platform::LayerRef hlsVideoPlayerLayer() const;

  // The facade's own description ("player_desc" of every status it hands on).
  std::string description() const;

  // ZORVPlayerStatusCallback, OnZORVEvent, ZORVDataSink: called by the players.
  void onZORVStatus(const std::shared_ptr<ZORVPlayerStatus>& status) override;
  void onZORVEvent(const std::shared_ptr<ZORVPlayerStatus>& status) override;
  void onZORVError(const std::shared_ptr<ZORVPlayerStatus>& status) override;
  void onData(const std::shared_ptr<const ZORVDataEvent>& event) override;

 private:
  // Reports of one play's player reach the facade through the play's relay.
  class PlayRelay;
  friend class PlayRelay;
  // The SDK's own code and its tests reach the players through it
  // (playback/ZORVPlayerInternals.h).
  friend struct ZORVPlayerInternals;

  // The player of the current play, or null: the stream player or the HLS
  // player, never both (a play lets go of an earlier play's of the other kind).
  std::shared_ptr<QVEPlayer> streamPlayer() const;
  std::shared_ptr<HLSPlayer> playerHLS() const;

  ZORVPlayer() = default;
  // Both players, taken out of the facade: stopped or let go of after mutex_ is let go.
  struct Players;
  Players takePlayersLocked() ZORVA_REQUIRES(mutex_);
  // Puts a new play's player in place of both, and lets go of the earlier
  // play's after mutex_.
  void replacePlayers(Players next);
  void observeNotifications();
  std::shared_ptr<PlayRelay> beginPlayRelay();
  enum class Delivery { Status, Event, Error };
  void deliverLater(Delivery kind, const std::shared_ptr<ZORVPlayerStatus>& status);
  bool canChangeStateLocked(uint64_t state) const ZORVA_REQUIRES(stateMutex_);

  // Held while a relay hands on a report and while a play puts its relay in
  // place, so no report of an earlier play lands after the new one began. The
  // report it carries takes the state and object locks below: they come after.
  platform::Mutex relayMutex_;

  mutable platform::Mutex stateMutex_ ZORVA_ACQUIRED_AFTER(relayMutex_);
  ZORVPlayerState playState_ ZORVA_GUARDED_BY(stateMutex_) = ZORVPlayerStateIdle;
  std::atomic<int64_t> playbackErrorCount_{0};

  // Players, callback, view, devices and event names. Never held with stateMutex_.
  mutable platform::Mutex mutex_ ZORVA_ACQUIRED_AFTER(relayMutex_);
  std::shared_ptr<QVEPlayer> playerZORV_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<HLSPlayer> playerHLS_ ZORVA_GUARDED_BY(mutex_);
  std::weak_ptr<ZORVPlayerStatusCallback> clientCallback_ ZORVA_GUARDED_BY(mutex_);
  std::weak_ptr<platform::View> playerView_ ZORVA_GUARDED_BY(mutex_);
  std::string displayLinkDevice_ ZORVA_GUARDED_BY(mutex_);
  std::string audioOutputDevice_ ZORVA_GUARDED_BY(mutex_);
  std::vector<std::string> dataEventNames_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<platform::MediaPlayer> hlsPlayerProperty_ ZORVA_GUARDED_BY(mutex_);
  platform::LayerRef hlsVideoPlayerLayer_ ZORVA_GUARDED_BY(mutex_);
  ObserverList<ZORVDataSink> dataSinks_;  // locks itself
  // Filled by make() before the facade is shared, emptied by the destructor.
  std::vector<platform::ObserverToken> observers_;

  std::shared_ptr<PlayRelay> relay_ ZORVA_GUARDED_BY(relayMutex_);

  std::atomic<bool> backgroundState_{false};
  std::atomic<uint32_t> audioMaxLatency_{3};
  std::atomic<bool> shouldHandleBackground_{true};
  std::atomic<bool> muted_{false};
  std::atomic<bool> useHLSFallback_{false};
  std::atomic<bool> captureLastRenderedFrame_{false};
  std::atomic<float> volume_{1.0f};
  std::atomic<float> syncOffset_{0.0f};
  std::atomic<uint64_t> playerViewGravity_{1};
  std::atomic<double> prerollDuration_{0.0};
};

}  // namespace zorva
