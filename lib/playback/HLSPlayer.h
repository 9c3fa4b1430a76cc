#pragma once

// HLSPlayer: plays the configuration's HLS address (http or https only)
// through the platform's media player when the facade falls back from the
// stream player. It shows the video in a layer at the bottom of the player
// view, reports its states and errors to the status callback, treats a stall
// as an error, and posts "HLSPlaybackStarted" and "HLSPlaybackStopped". A play
// holds the playback audio session from its start to its stop.
//
// States: idle -> play -> buffering -> ready -> playing -> stop, failure, stall
// or the stream's end -> stopping -> idle. A failure or stall reports error 1
// with the media player's reason after the text; a stream that ends (a playlist
// with an end tag, played out) stops without an error. A play that cannot start
// (no address, an address that is not http or https) reports its error and
// ends idle.
//
// Threads: any thread may call; the media player's events arrive on the main
// queue, where a failure or stall also runs stop.

#include <atomic>
#include <memory>
#include <string>

#include <zorva/platform/Export.h>
#include <zorva/platform/MediaPlayer.h>
#include <zorva/platform/ThreadAnnotations.h>
#include <zorva/platform/View.h>

#include "zorva/foundation/ZORVDataSink.h"
#include "zorva/foundation/ZORVError.h"
#include "zorva/foundation/ZORVPlayerStatus.h"
#include "zorva/foundation/ZORVStatusCallbacks.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {

class ZORVA_EXPORT HLSPlayer : public std::enable_shared_from_this<HLSPlayer> {
 public:
  static std::shared_ptr<HLSPlayer> make(const ZorvaConfig& config, std::weak_ptr<ZORVPlayerStatusCallback> callback,
                                         std::weak_ptr<ZORVDataSink> dataSink);
  // Stops without reporting to anyone.
  ~HLSPlayer();
  HLSPlayer(const HLSPlayer&) = delete;
  HLSPlayer& operator=(const HLSPlayer&) = delete;

  void play();
  // Ends playback; nothing without a media player.
  void stop();
  void pause();
  void unpause();

  // Values outside 0..1 are ignored.
  void setVolume(float volume);
  float volume() const { return volume_.load(); }
  void setMuted(bool muted);
  bool muted() const { return muted_.load(); }

  // A view set during a play shows the play's picture from then on.
  void setPlayerView(const std::shared_ptr<platform::View>& view);
  std::shared_ptr<platform::View> playerView() const;
  // The video layer takes the player view's bounds (zero without a view).
  void updateViewLayouts();

  ZORVPlayerState playState() const;

  // Audio output and media player settings for the next play (tests, hosts).
  void setAudioOutputDevice(std::string device);
  void setMediaPlayerOptions(const platform::MediaPlayerOptions& options);
  // Pictures shown by the current play, or by the last one once it ended
  // (0 before the first).
  uint64_t framesRendered() const;

 private:
  HLSPlayer(const ZorvaConfig& config, std::weak_ptr<ZORVPlayerStatusCallback> callback,
            std::weak_ptr<ZORVDataSink> dataSink);
  bool setState(ZORVPlayerState state);
  void sendState(ZORVPlayerState state);
  void sendError(const std::shared_ptr<ZORVPlayerStatus>& status);
  // Reports the error (the system's text; `reason`, the media player's words
  // for what went wrong, as Error::reason when there are any), then stops.
  void failAndStop(ZORVErrorCode code, const char* description, const std::string& reason);
  // A media player event of the play numbered playId (events of earlier plays are dropped).
  void onEvent(uint64_t playId, platform::MediaPlayerEvent event, const std::string& message);
  // Puts the play's layer in the player view, sized to it (out of any view
  // without one); nothing without a play.
  void placeLayer();

  std::shared_ptr<ZorvaConfig> config_;
  std::weak_ptr<ZORVPlayerStatusCallback> clientCallback_;
  std::weak_ptr<ZORVDataSink> dataCallback_;

  mutable platform::Mutex stateMutex_;
  ZORVPlayerState playState_ ZORVA_GUARDED_BY(stateMutex_) = ZORVPlayerStateIdle;

  // The media player and what the next play is made with. Never held with
  // stateMutex_: reports go out after letting go.
  mutable platform::Mutex mutex_;
  // Held while the layer is put into a view (placeLayer) and while stop takes the player out.
  platform::Mutex placeMutex_ ZORVA_ACQUIRED_BEFORE(mutex_);
  std::unique_ptr<platform::MediaPlayer> player_ ZORVA_GUARDED_BY(mutex_);
  uint64_t playId_ ZORVA_GUARDED_BY(mutex_) = 0;                // numbers the plays
  uint64_t framesRenderedBefore_ ZORVA_GUARDED_BY(mutex_) = 0;  // what the ended play showed
  std::weak_ptr<platform::View> playerView_ ZORVA_GUARDED_BY(mutex_);
  platform::MediaPlayerOptions options_ ZORVA_GUARDED_BY(mutex_);

  std::atomic<float> volume_{1.0f};
  std::atomic<bool> muted_{false};
};

}  // namespace zorva
