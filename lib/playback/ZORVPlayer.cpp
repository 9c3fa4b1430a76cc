/*
 * Front end for playback that picks, for each play, either a QVEPlayer stream player or an
 * HLSPlayer fallback, guards a six-state machine, and passes player reports on to the
 * application's callback on the main queue after a 100 ms delay. play() checks that connecting is
 * allowed, starts a fresh PlayRelay so older players' reports are dropped, builds one player,
 * copies the remembered settings into it and swaps it in. Settings are kept in atomics or under
 * mutex_ and are also pushed to the live player. stateMutex_ guards the state and relayMutex_
 * guards the current relay.
 */
#include "zorva/playback/ZORVPlayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <zorva/platform/AudioSession.h>
#include <zorva/platform/MediaPlayer.h>
#include <zorva/platform/Queue.h>

#include "foundation/WeakTask.h"
#include "foundation/ZORVAppLifecycle.h"
#include "foundation/ZORVErrorMaker.h"
#include "playback/HLSPlayer.h"
#include "playback/QVEPlayer.h"
#include "zorva/foundation/ZORVDataEvent.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

using namespace platform;

namespace {

// The raw value indexes the table directly, so values 6 and above give "UNKNOWN"; eventName below
// follows the same rule.
const char* stateName(uint64_t state) {
  static const char* const kNames[] = {"IDLE", "CONNECTING", "PLAYING", "STOPPING", "BUFFERING", "PAUSED"};
  return state < 6 ? kNames[state] : "UNKNOWN";
}

const char* eventName(uint64_t event) {
  static const char* const kNames[] = {"None",          "LowBandwidth",  "BitrateReduced", "BitrateIncreased",
                                       "EncoderPaused", "EncoderResumed"};
  return event < 6 ? kNames[event] : "UNKNOWN";
}

// The wait on the main queue before deliverLater hands a report to the client callback.
constexpr auto kDeliveryDelay = std::chrono::milliseconds(100);

}  // namespace

// The status callback and data sink handed to the player of one play. What a
// player reports after a later play has begun (an event already on its way, or a
// player the application kept) is dropped: it would move the new play's state
// and count against it.
class ZORVPlayer::PlayRelay final : public ZORVPlayerStatusCallback,
                                    public ZORVPlayerStatusCallback::OnZORVEvent,
                                    public ZORVDataSink {
 public:
  // The facade is held weakly, so a player that keeps its relay does not keep the facade alive.
  explicit PlayRelay(std::weak_ptr<ZORVPlayer> facade) : facade_(std::move(facade)) {}

  void onZORVStatus(const std::shared_ptr<ZORVPlayerStatus>& status) override {
    forward([&](ZORVPlayer& facade) { facade.onZORVStatus(status); });
  }
  void onZORVEvent(const std::shared_ptr<ZORVPlayerStatus>& status) override {
    forward([&](ZORVPlayer& facade) { facade.onZORVEvent(status); });
  }
  void onZORVError(const std::shared_ptr<ZORVPlayerStatus>& status) override {
    forward([&](ZORVPlayer& facade) { facade.onZORVError(status); });
  }
  void onData(const std::shared_ptr<const ZORVDataEvent>& event) override {
    forward([&](ZORVPlayer& facade) { facade.onData(event); });
  }

 private:
  template <class Fn>
  void forward(Fn&& fn) {
    const std::shared_ptr<ZORVPlayer> facade = facade_.lock();
    if (!facade) return;
    // The identity check and the forwarded call both run under relayMutex_. This stops
    // beginPlayRelay from installing a new relay between the check and the call.
    MutexLock lock(facade->relayMutex_);
    if (facade->relay_.get() != this) {
      ZORV_LOG_VERBOSE("report of an earlier play dropped");
      return;
    }
    fn(*facade);
  }

  std::weak_ptr<ZORVPlayer> facade_;
};

struct ZORVPlayer::Players {
  std::shared_ptr<QVEPlayer> stream;
  std::shared_ptr<HLSPlayer> hls;

  void stop() const {
    if (stream) stream->stop();
    if (hls) hls->stop();
  }
};

// Moves both players out and leaves both members null; the caller must hold mutex_.
ZORVPlayer::Players ZORVPlayer::takePlayersLocked() { return {std::move(playerZORV_), std::move(playerHLS_)}; }

// The earlier play's player, of either kind, stopped already (a play starts
// from idle), is let go of: what it still holds (its picture, metadata and
// figures) is not this play's, and the queries and the HLS controls answer
// from this play.
void ZORVPlayer::replacePlayers(Players next) {
  // The earlier players are released when this function returns, after mutex_ has been unlocked.
  Players earlier;
  {
    MutexLock guard(mutex_);
    earlier = takePlayersLocked();
    playerZORV_ = std::move(next.stream);
    playerHLS_ = std::move(next.hls);
  }
}

std::shared_ptr<ZORVPlayer> ZORVPlayer::make() {
  // observeNotifications needs weak_from_this, which works only once a shared_ptr owns the object,
  // so it runs after construction and not inside the constructor.
  std::shared_ptr<ZORVPlayer> player(new ZORVPlayer());
  player->observeNotifications();
  return player;
}

ZORVPlayer::~ZORVPlayer() {
  // Removes every observer that observeNotifications registered.
  for (auto& token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
  Players players;
  {
    MutexLock guard(mutex_);
    clientCallback_.reset();
    // Taken under the lock and stopped outside it, the same way stop() does it.
    players = takePlayersLocked();
  }
  players.stop();
}

std::shared_ptr<HLSPlayer> ZORVPlayer::playerHLS() const {
  MutexLock guard(mutex_);
  return playerHLS_;
}

void ZORVPlayer::setHlsPlayer(std::shared_ptr<MediaPlayer> player) {
  MutexLock guard(mutex_);
  hlsPlayerProperty_ = std::move(player);
}

std::shared_ptr<MediaPlayer> ZORVPlayer::hlsPlayer() const {
  MutexLock guard(mutex_);
  return hlsPlayerProperty_;
}

void ZORVPlayer::setHlsVideoPlayerLayer(LayerRef layer) {
  MutexLock guard(mutex_);
  hlsVideoPlayerLayer_ = std::move(layer);
}

LayerRef ZORVPlayer::hlsVideoPlayerLayer() const {
  MutexLock guard(mutex_);
  return hlsVideoPlayerLayer_;
}

std::shared_ptr<ZORVPlayer::PlayRelay> ZORVPlayer::beginPlayRelay() {
  // Installing the new relay makes every older relay fail its identity check, so reports from any
  // earlier play are dropped from here on.
  auto relay = std::make_shared<PlayRelay>(weak_from_this());
  std::shared_ptr<PlayRelay> previous;
  {
    MutexLock lock(relayMutex_);
    previous = std::exchange(relay_, relay);
  }
  return relay;  // the previous relay goes here, outside the lock
}

void ZORVPlayer::observeNotifications() {
  // The closures capture only a weak pointer, so the notification center does not keep the facade
  // alive. A notification that arrives after the facade is gone does nothing.
  std::weak_ptr<ZORVPlayer> weakSelf = weak_from_this();
  auto& center = NotificationCenter::defaultCenter();
  auto on = [&](const char* name, std::function<void(ZORVPlayer&, const Notification&)> fn) {
    observers_.push_back(center.addObserver(name, nullptr, [weakSelf, fn = std::move(fn)](const Notification& n) {
      if (auto self = weakSelf.lock()) fn(*self, n);
    }));
  };
  on(ZORVApplicationDidReceiveMemoryWarningNotification,
     [](ZORVPlayer&, const Notification&) { ZORV_LOG_VERBOSE("notificationMemoryWarning"); });
  on(kAudioSessionInterruptionNotification, [](ZORVPlayer& self, const Notification& n) {
    // A missing type key falls through to the default log branch.
    const uint64_t* type = n.value<uint64_t>(kAudioSessionInterruptionTypeKey);
    if (type && *type == kAudioSessionInterruptionTypeBegan) {
      ZORV_LOG_VERBOSE("AVAudioSessionInterruptionTypeBegan");
      // An interruption that begins stops the current play.
      self.stop();
    } else if (type && *type == kAudioSessionInterruptionTypeEnded) {
      ZORV_LOG_VERBOSE("AVAudioSessionInterruptionTypeEnded");
    } else {
      ZORV_LOG_VERBOSE("Audio Session Interruption Notification case default");
    }
  });
  on(kAudioSessionRouteChangeNotification, [](ZORVPlayer&, const Notification& n) {
    const uint64_t* reason = n.value<uint64_t>(kAudioSessionRouteChangeReasonKey);
    // A missing reason is treated as 0. Slot 5 is null, so reason 5 logs "unknown:5", and reason 9
    // logs "unknown:9".
    const uint64_t r = reason ? *reason : 0;
    static const char* const kReasons[] = {
        "unknown", "new device available", "old device unavailable",        "category change", "override",
        nullptr,   "wake from sleep",      "no suitable route for category"};
    if (r < 8 && kReasons[r]) {
      ZORV_LOG_VERBOSE("routeChangeReason : %s", kReasons[r]);
    } else {
      ZORV_LOG_VERBOSE("routeChangeReason : unknown:%d", static_cast<int>(r));
    }
  });
  on(ZORVApplicationDidEnterBackgroundNotification, [](ZORVPlayer& self, const Notification&) {
    // The background flag is set in every case, but the play is stopped only when
    // shouldHandleBackground_ is set.
    self.backgroundState_.store(true);
    if (self.shouldHandleBackground_.load()) {
      ZORV_LOG_VERBOSE("shouldHandleBackgroundNotificationAndStopPlayer");
      self.stop();
    }
  });
  on(ZORVApplicationWillEnterForegroundNotification,
     [](ZORVPlayer& self, const Notification&) { self.backgroundState_.store(false); });
  on(ZORVApplicationWillResignActiveNotification,
     [](ZORVPlayer&, const Notification&) { ZORV_LOG_VERBOSE("notificationResignActive"); });
  on(ZORVApplicationDidBecomeActiveNotification,
     [](ZORVPlayer&, const Notification&) { ZORV_LOG_VERBOSE("notificationBecomeActive"); });
}

// --- state -------------------------------------------------------------------------

bool ZORVPlayer::canChangeStateLocked(uint64_t state) const {
  // Allowed moves: idle only from stopping, connecting only from idle, playing only from buffering
  // or paused, stopping from any state but idle, and buffering or paused from connecting, playing,
  // buffering or paused. Repeating the current state is refused. For example, connecting to
  // playing is refused, so a play has to report buffering or paused first.
  if (state > ZORVPlayerStatePaused || state == playState_) return false;
  switch (state) {
    case ZORVPlayerStateIdle:
      return playState_ == ZORVPlayerStateStopping;
    case ZORVPlayerStateConnecting:
      return playState_ == ZORVPlayerStateIdle;
    case ZORVPlayerStatePlaying:
      return playState_ == ZORVPlayerStateBuffering || playState_ == ZORVPlayerStatePaused;
    case ZORVPlayerStateStopping:
      return playState_ != ZORVPlayerStateIdle;
    case ZORVPlayerStateBuffering:
    case ZORVPlayerStatePaused:
      return playState_ == ZORVPlayerStateConnecting || playState_ == ZORVPlayerStatePlaying ||
             playState_ == ZORVPlayerStateBuffering || playState_ == ZORVPlayerStatePaused;
  }
  return false;
}

bool ZORVPlayer::canChangeState(uint64_t state) const {
  MutexLock guard(stateMutex_);
  return canChangeStateLocked(state);
}

bool ZORVPlayer::setPlayerState(uint64_t state) {
  MutexLock guard(stateMutex_);
  if (!canChangeStateLocked(state)) {
    ZORV_LOG_VERBOSE("invalid change %s ==> %s", stateName(playState_), stateName(state));
    return false;
  }
  ZORV_LOG_VERBOSE("changing state %s ==> %s", stateName(playState_), stateName(state));
  // The cast is in range because canChangeStateLocked refuses any value above paused.
  playState_ = static_cast<ZORVPlayerState>(state);
  return true;
}

ZORVPlayerState ZORVPlayer::currentPlayState() const {
  MutexLock guard(stateMutex_);
  return playState_;
}

std::string ZORVPlayer::description() const {
  // Longer text is cut to 159 characters by snprintf.
  char text[160];
  std::snprintf(text, sizeof text, "ZORVPlayer state:%s errors:%lld hls:%s", stateName(currentPlayState()),
                static_cast<long long>(playbackErrorCount_.load()), useHLSFallback_.load() ? "YES" : "NO");
  return text;
}

// --- play and stop -------------------------------------------------------------------

void ZORVPlayer::play(const ZorvaConfig& config, std::weak_ptr<ZORVPlayerStatusCallback> callback) {
  ZORV_LOG_VERBOSE("playbackErrorCount:%d +", static_cast<int>(playbackErrorCount_.load()));
  // Connecting is allowed only from idle, so a play started while another runs is ignored and the
  // callback is not replaced.
  if (!canChangeState(ZORVPlayerStateConnecting)) {
    ZORV_LOG_VERBOSE("play can't change state to connecting, returning.");
    return;
  }
  {
    MutexLock guard(mutex_);
    // Deliveries look up the callback when they run, so reports already scheduled for an earlier
    // play will reach this new callback.
    clientCallback_ = std::move(callback);
  }
  useHLSFallback_.store(config.allowHLSPlayback());

  // The HLS fallback is used only after more than two errors, that is from the third onward. The
  // count is reset here, so later plays use the stream player until three more errors arrive.
  if (useHLSFallback_.load() && playbackErrorCount_.load() > 2) {
    playbackErrorCount_.store(0);
    if (config.hlsURL().empty()) {
      onZORVError(ZORVPlayerStatus::statusWithStateAndError(
          ZORVPlayerStateStopping,
          ZORVErrorMaker::errorWithCode(ZORVErrorCodePlaybackFailed, "No HLS URL configured. Check credentials.")));
      onZORVStatus(ZORVPlayerStatus::statusWithState(ZORVPlayerStateStopping));
      stop();
      // No player will report idle: the facade must not stay in stopping.
      if (currentPlayState() == ZORVPlayerStateStopping) {
        onZORVStatus(ZORVPlayerStatus::statusWithState(ZORVPlayerStateIdle));
      }
      return;
    }
    ZORV_LOG_VERBOSE("play HLS:%s", config.hlsURL().c_str());
    // The relay is started before the player exists, so this player's reports pass the identity
    // check and the previous player's late reports do not.
    const auto relay = beginPlayRelay();
    auto hls = HLSPlayer::make(config, relay, relay);
    // The stream player slot is cleared, so the stream queries answer with their empty defaults
    // during an HLS play.
    replacePlayers({nullptr, hls});
    {
      // In place first, so a view the application sets meanwhile either is
      // the one read here or reaches this player after.
      MutexLock guard(mutex_);
      hls->setPlayerView(playerView_.lock());
      hls->setAudioOutputDevice(audioOutputDevice_);
    }
    // The remembered volume and mute carry over to the new player, even if they were set before
    // this play.
    hls->setVolume(volume_.load());
    hls->setMuted(muted_.load());
    // Connecting is reported before hls->play(), so a status reported during that call moves on
    // from connecting.
    onZORVStatus(ZORVPlayerStatus::statusWithState(ZORVPlayerStateConnecting));
    // A refused address reports its error and ends idle inside play.
    hls->play();
    return;
  }

  ZORV_LOG_VERBOSE("play ZORV:%s:%d", config.hostAddress().c_str(), static_cast<int>(config.portNumber()));
  const auto relay = beginPlayRelay();
  auto player = QVEPlayer::make(config, relay, relay);
  std::shared_ptr<View> view;
  {
    MutexLock guard(mutex_);
    view = playerView_.lock();
    player->setDisplayLinkDevice(displayLinkDevice_);
    player->setAudioOutputDevice(audioOutputDevice_);
  }
  // playerView_ is weak, so the view is set only if it is still alive.
  if (view) player->setPlayerView(view);
  player->setPlayerViewGravity(playerViewGravity_.load());
  player->setVolume(volume_.load());
  player->setMuted(muted_.load());
  player->setSyncOffset(syncOffset_.load());
  player->setCaptureLastRenderedFrame(captureLastRenderedFrame_.load());
  player->setPrerollDuration(prerollDuration_.load());
  player->setAudioMaxLatencySeconds(audioMaxLatency_.load());
  // The player is installed only after every setting has been copied into it.
  replacePlayers({player, nullptr});
  // As in the HLS branch, connecting is reported before play() so that reports made during the
  // call move on from it.
  onZORVStatus(ZORVPlayerStatus::statusWithState(ZORVPlayerStateConnecting));
  player->play();
}

void ZORVPlayer::stop() {
  Players players;
  {
    MutexLock guard(mutex_);
    // The state is not changed here. It moves to stopping and then idle only as the stopped player
    // reports them.
    players = takePlayersLocked();
  }
  players.stop();
}

// --- relay -----------------------------------------------------------------------------

void ZORVPlayer::deliverLater(Delivery kind, const std::shared_ptr<ZORVPlayerStatus>& status) {
  // player_desc is added when the delivery is scheduled, so it shows the facade's state at
  // queueing time, not at delivery.
  ZORVStatusData data = status->data();
  data["player_desc"] = std::make_any<std::string>(description());
  status->setData(std::move(data));
  // The callback is looked up when the delivery runs, 100 ms later, and nothing is delivered if
  // the callback is gone by then.
  asyncAfterWeakly(
      *mainQueue(), kDeliveryDelay, weak_from_this(),
      [kind, status](ZORVPlayer& self) {
        std::shared_ptr<ZORVPlayerStatusCallback> callback;
        {
          MutexLock guard(self.mutex_);
          callback = self.clientCallback_.lock();
        }
        if (!callback) {
          ZORV_LOG_VERBOSE("clientCallback is nil");
          return;
        }
        switch (kind) {
          case Delivery::Status:
            callback->onZORVStatus(status);
            break;
          case Delivery::Error:
            callback->onZORVError(status);
            break;
          case Delivery::Event:
            // Events reach only callbacks that also implement OnZORVEvent.
            if (auto events = std::dynamic_pointer_cast<ZORVPlayerStatusCallback::OnZORVEvent>(callback)) {
              events->onZORVEvent(status);
            }
            break;
        }
      },
      OwnerGone::Log);
}

void ZORVPlayer::onZORVStatus(const std::shared_ptr<ZORVPlayerStatus>& status) {
  // A status whose move is refused is not delivered, so a repeated playing report reaches the
  // client only once.
  if (!status || !setPlayerState(status->state())) return;
  deliverLater(Delivery::Status, status);
}

void ZORVPlayer::onZORVEvent(const std::shared_ptr<ZORVPlayerStatus>& status) {
  if (!status) return;
  ZORV_LOG_VERBOSE("event:%s", eventName(status->event()));
  // Events and errors are delivered even when their state move is refused.
  setPlayerState(status->state());
  deliverLater(Delivery::Event, status);
}

void ZORVPlayer::onZORVError(const std::shared_ptr<ZORVPlayerStatus>& status) {
  if (!status) return;
  ZORV_LOG_VERBOSE("error code:%d", status->error() ? static_cast<int>(status->error()->code) : 0);
  setPlayerState(status->state());
  // fetch_add returns the value before the add. For example, 2 becomes 3, which makes the next
  // play use HLS if the config allows it.
  const int64_t count = playbackErrorCount_.fetch_add(1) + 1;
  ZORV_LOG_VERBOSE("playbackErrorCount:%d", static_cast<int>(count));
  deliverLater(Delivery::Error, status);
}

void ZORVPlayer::onData(const std::shared_ptr<const ZORVDataEvent>& event) {
  // A line for the console, through the logging path: the application's stdout stays its own.
  ZORV_LOG_VERBOSE("%s", event ? event->description().c_str() : "(null data event)");
  if (dataSinks_.count() == 0) {
    ZORV_LOG_VERBOSE("with no data sinks");
    return;
  }
  if (!event) {
    ZORV_LOG_VERBOSE("data event is nil");
    return;
  }
  // An event whose name has not been registered is dropped.
  const auto names = dataEventNames();
  if (std::find(names.begin(), names.end(), event->eventName()) == names.end()) {
    ZORV_LOG_VERBOSE("not when dataEventNames does not contain:%s", event->eventName().c_str());
    return;
  }
  std::weak_ptr<ZORVPlayer> weakSelf = weak_from_this();
  // Each sink gets its own main-queue task. The sink is held weakly, so one destroyed before the
  // task runs is skipped.
  dataSinks_.enumerateObserversWithBlock([&](const std::shared_ptr<ZORVDataSink>& sink) {
    std::weak_ptr<ZORVDataSink> weakSink = sink;
    mainQueue()->async([weakSelf, weakSink, event] {
      if (weakSelf.expired()) {
        ZORV_LOG_VERBOSE("weak self is nil");
        return;
      }
      if (auto s = weakSink.lock()) s->onData(event);
    });
  });
}

// --- data sinks ----------------------------------------------------------------------------

void ZORVPlayer::registerDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName) {
  // Sinks and names are kept apart, so every sink receives events for every registered name, not
  // only the name it registered.
  dataSinks_.addObserver(sink);
  MutexLock guard(mutex_);
  if (std::find(dataEventNames_.begin(), dataEventNames_.end(), eventName) == dataEventNames_.end()) {
    dataEventNames_.push_back(eventName);
  }
}

void ZORVPlayer::unregisterDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName) {
  dataSinks_.removeObserver(sink);
  MutexLock guard(mutex_);
  // The name is removed for all sinks, whichever sink registered it.
  std::erase(dataEventNames_, eventName);
}

std::vector<std::string> ZORVPlayer::dataEventNames() const {
  MutexLock guard(mutex_);
  return dataEventNames_;
}

// --- queries and settings ----------------------------------------------------------------

std::shared_ptr<QVEPlayer> ZORVPlayer::streamPlayer() const {
  MutexLock guard(mutex_);
  return playerZORV_;
}

std::shared_ptr<ZORVDataMap> ZORVPlayer::metaData() const {
  auto player = streamPlayer();
  return player ? player->metaData() : nullptr;
}

MediaTime ZORVPlayer::currentTime() const {
  auto player = streamPlayer();
  // With no stream player, the time is zero on a 1000 timescale.
  return player ? player->currentTime() : MediaTime::make(0, 1000);
}

float ZORVPlayer::currentInjestBitrate() const {
  auto player = streamPlayer();
  return player ? static_cast<float>(player->currentBPS()) : 0.0f;
}

ZORVPlayerStatistics ZORVPlayer::statistics() const {
  // A play holds one player, of one kind (play() lets go of the other).
  std::shared_ptr<QVEPlayer> stream;
  std::shared_ptr<HLSPlayer> hls;
  {
    MutexLock guard(mutex_);
    stream = playerZORV_;
    hls = playerHLS_;
  }
  ZORVPlayerStatistics figures;
  if (stream) {
    figures.framesRendered = stream->framesRendered();
    figures.framesDropped = stream->framesDropped();
    figures.bytesReceived = stream->bytesReceived();
    figures.audioClockSeconds = stream->audioClockSeconds();
    const double shown = stream->lastRenderedVideoSeconds();
    // The offset is computed only when both clocks are positive. For example, audio at 10.5 s and
    // video at 10.2 s give 0.3 s.
    if (figures.audioClockSeconds > 0 && shown > 0) figures.avOffsetSeconds = figures.audioClockSeconds - shown;
    figures.bufferedSeconds = stream->bufferedSeconds();
  } else if (hls) {
    figures.framesRendered = hls->framesRendered();
  }
  return figures;
}

PixelBufferRef ZORVPlayer::getLastRenderedImage() const {
  auto player = streamPlayer();
  PixelBufferRef image = player ? player->getLastRenderedImage() : nullptr;
  if (!image) ZORV_LOG_VERBOSE("lastRenderedImage is nil");
  return image;
}

void ZORVPlayer::setPlayerView(const std::shared_ptr<View>& view) {
  std::shared_ptr<QVEPlayer> player;
  {
    MutexLock guard(mutex_);
    // The view is remembered for later plays and held weakly.
    playerView_ = view;
    player = playerZORV_;
  }
  if (player) player->setPlayerView(view);
  if (auto hls = playerHLS()) hls->setPlayerView(view);
}

std::shared_ptr<View> ZORVPlayer::playerView() const {
  MutexLock guard(mutex_);
  return playerView_.lock();
}

void ZORVPlayer::setPlayerViewGravity(uint64_t gravity) {
  playerViewGravity_.store(gravity);
  if (auto player = streamPlayer()) player->setPlayerViewGravity(gravity);
}

void ZORVPlayer::setPrerollDuration(double seconds) {
  // NaN becomes 0, and values above kMaxPrerollDuration are capped to it.
  const double capped = std::isnan(seconds) ? 0.0 : std::min(seconds, QVEPlayer::kMaxPrerollDuration);
  prerollDuration_.store(capped);
  if (auto player = streamPlayer()) player->setPrerollDuration(capped);
}

void ZORVPlayer::setSyncOffset(float seconds) {
  syncOffset_.store(seconds);
  if (auto player = streamPlayer()) player->setSyncOffset(seconds);
}

void ZORVPlayer::updateMaxLatencyInSecondsForAudio(uint32_t seconds) {
  audioMaxLatency_.store(seconds);
  if (auto player = streamPlayer()) player->setAudioMaxLatencySeconds(seconds);
}

void ZORVPlayer::setVolume(float volume) {
  // NaN fails both comparisons, so it is ignored along with values outside 0 to 1.
  if (!(volume >= 0.0f && volume <= 1.0f)) return;
  volume_.store(volume);
  if (auto player = streamPlayer()) player->setVolume(volume);
  if (auto hls = playerHLS()) hls->setVolume(volume);
}

void ZORVPlayer::setMuted(bool muted) {
  muted_.store(muted);
  if (auto player = streamPlayer()) player->setMuted(muted);
  if (auto hls = playerHLS()) hls->setMuted(muted);
}

void ZORVPlayer::setCaptureLastRenderedFrame(bool capture) {
  captureLastRenderedFrame_.store(capture);
  if (auto player = streamPlayer()) player->setCaptureLastRenderedFrame(capture);
}

void ZORVPlayer::setDisplayLinkDevice(std::string device) {
  MutexLock guard(mutex_);
  // The device strings are passed to a player only when play() builds it.
  displayLinkDevice_ = std::move(device);
}

void ZORVPlayer::setAudioOutputDevice(std::string device) {
  MutexLock guard(mutex_);
  audioOutputDevice_ = std::move(device);
}

void ZORVPlayer::setupHLSWithView(const std::shared_ptr<View>& view) {
  // The HLS controls act only on the current play's HLS player. Without one they just log.
  if (auto hls = playerHLS())
    hls->setPlayerView(view);
  else
    ZORV_LOG_VERBOSE("playerHLS is nil");
}
void ZORVPlayer::startHLSPlayback() {
  if (auto hls = playerHLS())
    hls->unpause();
  else
    ZORV_LOG_VERBOSE("playerHLS is nil");
}
void ZORVPlayer::stopHLSPlayback() {
  if (auto hls = playerHLS())
    hls->stop();
  else
    ZORV_LOG_VERBOSE("playerHLS is nil");
}
void ZORVPlayer::pauseHLSPlayback() {
  if (auto hls = playerHLS())
    hls->pause();
  else
    ZORV_LOG_VERBOSE("playerHLS is nil");
}
void ZORVPlayer::updateViewLayouts() {
  if (auto hls = playerHLS()) hls->updateViewLayouts();
}

}  // namespace zorva
