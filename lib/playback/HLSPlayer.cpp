/*
 * Drives one platform media player at a time for an HLS address. play() checks the address, builds
 * the player with the stored options, volume and mute, numbers the play and hands its layer to
 * placeLayer(). The player's events come back through onEvent() tagged with that number.
 * placeMutex_ serialises layer placement against stop(), mutex_ guards the player and settings,
 * and stateMutex_ guards only the state, which sendState() sets before it calls the status
 * callback outside any lock. stop() takes the player out, stops it, keeps its frame count and ends
 * the audio session that play() began.
 */
#include "playback/HLSPlayer.h"

#include <zorva/platform/NotificationCenter.h>

#include "foundation/ZORVErrorMaker.h"
#include "playback/PlaybackAudioSession.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZORVNotifications.h"

namespace zorva {

using namespace platform;

namespace {

const char* stateName(uint64_t state) {
  static const char* const kNames[] = {"IDLE", "CONNECTING", "PLAYING", "STOPPING", "BUFFERING", "PAUSED"};
  // Indexes by the state's numeric value, so 4 gives BUFFERING, while 6 and above, for example 9,
  // give UNKNOWN instead of reading past the table.
  return state < 6 ? kNames[state] : "UNKNOWN";
}

constexpr char kNoAddress[] = "No HLS URL configured. Check credentials.";
constexpr char kItemFailed[] = "HLSPlayback: Check your settings and potentially host IP.";
constexpr char kStalled[] = "HLSPlayback: HLSStream stalled.";

}  // namespace

std::shared_ptr<HLSPlayer> HLSPlayer::make(const ZorvaConfig& config, std::weak_ptr<ZORVPlayerStatusCallback> callback,
                                           std::weak_ptr<ZORVDataSink> dataSink) {
  // The constructor is private, so std::make_shared cannot reach it; the object must be owned by a
  // shared_ptr because play() takes weak_from_this() for the event handler.
  return std::shared_ptr<HLSPlayer>(new HLSPlayer(config, std::move(callback), std::move(dataSink)));
}

HLSPlayer::HLSPlayer(const ZorvaConfig& config, std::weak_ptr<ZORVPlayerStatusCallback> callback,
                     std::weak_ptr<ZORVDataSink> dataSink)
    : config_(std::static_pointer_cast<ZorvaConfig>(config.copy())),
      clientCallback_(std::move(callback)),
      dataCallback_(std::move(dataSink)) {}

HLSPlayer::~HLSPlayer() {
  // With both callbacks dropped first, each sendState inside stop() finds no callback and only
  // logs.
  clientCallback_.reset();
  dataCallback_.reset();
  stop();
}

// --- status ---------------------------------------------------------------------

bool HLSPlayer::setState(ZORVPlayerState state) {
  MutexLock guard(stateMutex_);
  // A repeated state returns false, but sendState and sendError ignore the result and still report
  // it to the callback.
  if (state == playState_) return false;
  ZORV_LOG_VERBOSE("%s ==> %s", stateName(playState_), stateName(state));
  playState_ = state;
  return true;
}

ZORVPlayerState HLSPlayer::playState() const {
  MutexLock guard(stateMutex_);
  return playState_;
}

void HLSPlayer::sendState(ZORVPlayerState state) {
  setState(state);
  // setState's lock is already released here, so the callback can call playState() without waiting
  // on stateMutex_.
  if (auto callback = clientCallback_.lock()) {
    callback->onZORVStatus(ZORVPlayerStatus::statusWithState(state));
  } else {
    ZORV_LOG_VERBOSE("clientCallback is nil");
  }
}

void HLSPlayer::sendError(const std::shared_ptr<ZORVPlayerStatus>& status) {
  ZORV_LOG_VERBOSE("%s", status->description().c_str());
  setState(status->state());
  if (auto callback = clientCallback_.lock()) {
    callback->onZORVError(status);
  } else {
    ZORV_LOG_VERBOSE("clientCallback is nil");
  }
}

void HLSPlayer::failAndStop(ZORVErrorCode code, const char* description, const std::string& reason) {
  Error error = ZORVErrorMaker::errorWithCode(code, description);
  // An empty reason leaves whatever reason errorWithCode produced.
  if (!reason.empty()) error.reason = reason;
  // The error carries Stopping; stop() then reports Stopping once more, followed by Idle.
  sendError(ZORVPlayerStatus::statusWithStateAndError(ZORVPlayerStateStopping, std::move(error)));
  stop();
}

// --- play and stop ----------------------------------------------------------------

void HLSPlayer::play() {
  const std::string address = config_->hlsURL();
  // Both cases fail, with different codes: an empty address gets PlaybackFailed with kNoAddress,
  // and a refused one gets HLSPlaybackFailed with kItemFailed.
  if (address.empty() || !MediaPlayer::isPlayableAddress(address)) {
    if (address.empty()) {
      sendError(ZORVPlayerStatus::statusWithStateAndError(
          ZORVPlayerStateStopping, ZORVErrorMaker::errorWithCode(ZORVErrorCodePlaybackFailed, kNoAddress)));
    } else {
      ZORV_LOG_ERROR("HLS address refused: only http:// and https:// are played");
      sendError(ZORVPlayerStatus::statusWithStateAndError(
          ZORVPlayerStateStopping, ZORVErrorMaker::errorWithCode(ZORVErrorCodeHLSPlaybackFailed, kItemFailed)));
    }
    stop();
    // No media player exists, so stop reports nothing: end idle, not in stopping.
    sendState(ZORVPlayerStateIdle);
    return;
  }
  ZORV_LOG_VERBOSE("HLS url:%s", address.c_str());
  std::unique_ptr<MediaPlayer> player;
  uint64_t playId = 0;
  {
    MutexLock guard(mutex_);
    // Checking and building under mutex_ keeps options_ steady during the build and lets only one
    // of two racing plays make a player. The id bump makes every earlier play's events stale:
    // after plays 1 and 2, an event tagged 1 is dropped in onEvent.
    if (player_) return;  // already playing
    player = MediaPlayer::make(address, options_);
    playId = ++playId_;
    framesRenderedBefore_ = 0;
  }
  // A null player returns without reporting anything; the audio session has not been started yet,
  // so there is nothing to undo.
  if (!player) return;
  startPlaybackAudioSession(OtherAudioLog::BeforeEachStep);
  LayerRef layer = player->layer();
  layer->setHidden(true);  // until the first picture
  player->setVolume(volume_.load());
  player->setMuted(muted_.load());
  std::weak_ptr<HLSPlayer> weakSelf = weak_from_this();
  // Kept for the play() call at the end, because the unique_ptr itself is moved into player_
  // first.
  MediaPlayer* raw = player.get();
  // The handler holds only a weak reference, so it never keeps this object alive, and events
  // arriving after its destruction are dropped.
  player->setEventHandler([weakSelf, playId](MediaPlayerEvent event, const std::string& message) {
    if (auto self = weakSelf.lock()) self->onEvent(playId, event, message);
  });
  {
    MutexLock guard(mutex_);
    player_ = std::move(player);
  }
  // placeLayer() finds the layer through player_, so it has to come after the move above.
  placeLayer();
  sendState(ZORVPlayerStateBuffering);
  raw->play();
}

void HLSPlayer::placeLayer() {
  // One placement at a time, each with the view set last: a play and a
  // setPlayerView that race leave the layer in the view that was set last.
  MutexLock place(placeMutex_);
  LayerRef layer;
  std::shared_ptr<View> view;
  {
    MutexLock guard(mutex_);
    if (!player_) return;
    layer = player_->layer();
    view = playerView_.lock();
  }
  // With no view, whether never set or destroyed since, the layer is taken out of any view that
  // holds it.
  if (!view) {
    layer->removeFromSuperlayer();
    return;
  }
  layer->setFrame(view->bounds());
  view->insertLayer(layer, 0);  // at the back; a layer in another view moves
}

void HLSPlayer::onEvent(uint64_t playId, MediaPlayerEvent event, const std::string& message) {
  LayerRef layer;
  {
    MutexLock guard(mutex_);
    if (!player_ || playId != playId_) return;  // an earlier play's
    layer = player_->layer();
  }
  switch (event) {
    case MediaPlayerEvent::ReadyToPlay:
      ZORV_LOG_VERBOSE("hlsVideoPlayer started");
      // The layer that play() hid appears only once the item is ready.
      layer->setHidden(false);
      sendState(ZORVPlayerStatePlaying);
      NotificationCenter::defaultCenter().post(HLSPlaybackStartedNotification);
      break;
    case MediaPlayerEvent::Failed:
      ZORV_LOG_VERBOSE("HLS failed: %s", message.c_str());
      failAndStop(ZORVErrorCodeHLSPlaybackFailed, kItemFailed, message);
      break;
    case MediaPlayerEvent::Stalled:
      ZORV_LOG_VERBOSE("playerItemStalled %s", message.c_str());
      failAndStop(ZORVErrorCodeHLSPlaybackFailed, kStalled, message);
      break;
    case MediaPlayerEvent::Ended:
      // The stream's own end: stopping, then idle, without an error.
      ZORV_LOG_VERBOSE("hlsVideoPlayer reached the end of the stream");
      // stop() reports Stopping, posts the stopped notification and ends in Idle.
      stop();
      break;
  }
}

void HLSPlayer::stop() {
  std::unique_ptr<MediaPlayer> player;
  {
    // Taken out between placements: one under way has put the layer in its view
    // already, and one after finds no player, so the stop below takes it out for good.
    MutexLock place(placeMutex_);
    MutexLock guard(mutex_);
    player = std::move(player_);
    // Read here as well, so framesRendered() has a value while player_ is already null and the
    // player is still stopping; the read below gives the final count.
    if (player) framesRenderedBefore_ = player->framesRendered();
  }
  // Without a player, as after an earlier stop or a start that failed, there are no reports, no
  // notification and no audio-session stop, which keeps the session's stop paired with play()'s
  // start.
  if (!player) return;
  sendState(ZORVPlayerStateStopping);
  player->stop();  // joins its threads and takes the layer out of the view
  {
    // The count stays readable once the play ended (its own end or a stop).
    MutexLock guard(mutex_);
    framesRenderedBefore_ = player->framesRendered();
  }
  player.reset();
  // Idle is reported only after the player is destroyed, and the audio session is released last.
  NotificationCenter::defaultCenter().post(HLSPlaybackStoppedNotification);
  sendState(ZORVPlayerStateIdle);
  stopPlaybackAudioSession(OtherAudioLog::BeforeEachStep);
}

void HLSPlayer::pause() {
  MutexLock guard(mutex_);
  // The player is called while mutex_ is held; unpause resumes through the player's play().
  if (player_) player_->pause();
}

void HLSPlayer::unpause() {
  MutexLock guard(mutex_);
  if (player_) player_->play();
}

// --- settings ---------------------------------------------------------------------

void HLSPlayer::setVolume(float volume) {
  // Written as a negation so that NaN, for which both comparisons are false, is refused as well.
  if (!(volume >= 0.0f && volume <= 1.0f)) {
    ZORV_LOG_VERBOSE("volume:%.02f", static_cast<double>(volume));
    return;
  }
  // Stored even without a player, so the next play() applies it.
  volume_.store(volume);
  MutexLock guard(mutex_);
  if (player_) player_->setVolume(volume);
}

void HLSPlayer::setMuted(bool muted) {
  ZORV_LOG_VERBOSE("muted:%s", muted ? "YES" : "NO");
  muted_.store(muted);
  MutexLock guard(mutex_);
  if (player_) player_->setMuted(muted);
}

void HLSPlayer::setPlayerView(const std::shared_ptr<View>& view) {
  {
    MutexLock guard(mutex_);
    // A repeated view does nothing; an expired view compared with null also counts as the same,
    // because lock() gives null.
    if (playerView_.lock() == view) return;
    playerView_ = view;
  }
  placeLayer();  // a view set during a play takes the picture over
}

std::shared_ptr<View> HLSPlayer::playerView() const {
  MutexLock guard(mutex_);
  return playerView_.lock();
}

void HLSPlayer::updateViewLayouts() {
  MutexLock guard(mutex_);
  if (!player_) return;
  auto view = playerView_.lock();
  player_->layer()->setFrame(view ? view->bounds() : Rect{});
}

void HLSPlayer::setAudioOutputDevice(std::string device) {
  MutexLock guard(mutex_);
  // Read only when play() makes the player, so a change takes effect on the next play, not the
  // current one.
  options_.audioDevice = std::move(device);
}

void HLSPlayer::setMediaPlayerOptions(const MediaPlayerOptions& options) {
  MutexLock guard(mutex_);
  options_ = options;
}

uint64_t HLSPlayer::framesRendered() const {
  MutexLock guard(mutex_);
  // Between stop()'s two reads, this is the count taken at the moment the player was removed.
  return player_ ? player_->framesRendered() : framesRenderedBefore_;
}

}  // namespace zorva
