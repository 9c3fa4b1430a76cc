#include "playback/QVEPlayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <zorva/platform/Clock.h>

#include "client/ZORVSessionStart.h"
#include "foundation/WeakTask.h"
#include "foundation/ZORVAppLifecycle.h"
#include "foundation/ZORVDataConversion.h"
#include "foundation/ZORVErrorMaker.h"
#include "playback/PlaybackAudioSession.h"
#include "playback/VideoPlayerFactory.h"
#include "zorva/foundation/ZORVDataEvent.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZORVNotifications.h"

namespace zorva {

using namespace platform;

namespace {

const char* stateName(uint64_t state) {
  static const char* const kNames[] = {"IDLE", "CONNECTING", "PLAYING", "STOPPING", "BUFFERING", "PAUSED", "READY"};
  return state < 7 ? kNames[state] : "UNKNOWN";
}

constexpr uint32_t kReadTimeoutMs = 1000;

}  // namespace

std::shared_ptr<QVEPlayer> QVEPlayer::make(const ZorvaConfig& config, std::weak_ptr<ZORVPlayerStatusCallback> callback,
                                           std::weak_ptr<ZORVDataSink> dataSink) {
  std::shared_ptr<QVEPlayer> player(new QVEPlayer(config, std::move(callback), std::move(dataSink)));
  player->presenter_ = VideoPresenter::make(std::static_pointer_cast<VideoPresenterDelegate>(player));
  player->observeNotifications();
  return player;
}

QVEPlayer::QVEPlayer(const ZorvaConfig& config, std::weak_ptr<ZORVPlayerStatusCallback> callback,
                     std::weak_ptr<ZORVDataSink> dataSink)
    : config_(std::static_pointer_cast<ZorvaConfig>(config.copy())),
      clientCallback_(std::move(callback)),
      dataCallback_(std::move(dataSink)),
      clientReadQueue_(SerialQueue::make("read")),
      audioPreroll_(std::make_shared<ZORVAudioDataPrerollBuffer>("audio")) {}

QVEPlayer::~QVEPlayer() {
  ZORV_LOG_VERBOSE("dealloc");
  for (auto& token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
  clientCallback_.reset();
  dataCallback_.reset();
  stopped_.store(true);
  playing_.store(false);
  stopPlayer();
}

void QVEPlayer::observeNotifications() {
  std::weak_ptr<QVEPlayer> weakSelf = weak_from_this();
  auto& center = NotificationCenter::defaultCenter();
  observers_.push_back(
      center.addObserver(ZORVApplicationDidEnterBackgroundNotification, nullptr, [weakSelf](const Notification&) {
        if (auto self = weakSelf.lock()) self->notificationBackgrounded();
      }));
  observers_.push_back(
      center.addObserver(ZORVApplicationWillEnterForegroundNotification, nullptr, [weakSelf](const Notification&) {
        if (auto self = weakSelf.lock()) self->notificationForegrounded();
      }));
  observers_.push_back(center.addObserver(ZORVApplicationWillResignActiveNotification, nullptr,
                                          [](const Notification&) { ZORV_LOG_VERBOSE("notificationResignActive"); }));
  observers_.push_back(center.addObserver(ZORVApplicationDidBecomeActiveNotification, nullptr,
                                          [](const Notification&) { ZORV_LOG_VERBOSE("notificationBecomeActive"); }));
}

// --- settings -----------------------------------------------------------------

int64_t QVEPlayer::zvGravity2ContentMode(uint64_t gravity) {
  return gravity == 1 ? VideoPlayerContentModeScaleAspectFill : VideoPlayerContentModeScaleAspectFit;
}

void QVEPlayer::setPlayerView(const std::shared_ptr<View>& view) {
  std::shared_ptr<VideoPlayer> renderer = VideoPlayerFactory::makePlayer(config_->videoRenderingMethod());
  if (renderer) {
    renderer->setContentMode(zvGravity2ContentMode(playerViewGravity_.load()));
    (void)renderer->prepareWithView(view);
  }
  std::shared_ptr<VideoPlayer> old = presenter_->setRenderer(renderer);
  // The old renderer's picture leaves its view: left there, it would stay in
  // front of the new one (the same view set again) with the last frame it had.
  if (old) old->stop();
  playerView_ = view;
}

void QVEPlayer::setPlayerViewGravity(uint64_t gravity) {
  playerViewGravity_.store(gravity);
  if (auto renderer = presenter_->renderer()) renderer->setContentMode(zvGravity2ContentMode(gravity));
}

void QVEPlayer::setPrerollDuration(double seconds) {
  presenter_->setPrerollDuration(std::isnan(seconds) ? 0.0 : std::min(seconds, kMaxPrerollDuration));
}

void QVEPlayer::setAudioMaxLatencySeconds(uint32_t seconds) {
  audioMaxLatencySeconds_.store(seconds);
  if (auto audio = audioPlayer()) audio->setMaxSecondsOfAudioLatency(seconds);
}

void QVEPlayer::updateMaxLatencyInSecondsForAudio(uint32_t seconds) {
  if (auto audio = audioPlayer()) audio->setMaxSecondsOfAudioLatency(seconds);
}

void QVEPlayer::setVolume(float volume) {
  if (!(volume >= 0.0f && volume <= 1.0f)) {
    ZORV_LOG_VERBOSE("volume out of range:%.02f", static_cast<double>(volume));
    return;
  }
  volume_.store(volume);
  if (auto audio = audioPlayer()) {
    audio->setVolume(volume);
  } else {
    ZORV_LOG_VERBOSE("audioPlayer is nil");
  }
}

void QVEPlayer::setMuted(bool muted) {
  muted_.store(muted);
  if (auto audio = audioPlayer()) {
    audio->setMuted(muted);
  } else {
    ZORV_LOG_VERBOSE("audioPlayer is nil");
  }
}

std::shared_ptr<DisplayLink> QVEPlayer::displayLink() const {
  platform::MutexLock guard(objectsMutex_);
  return displayLink_;
}

std::shared_ptr<AudioUnitPlayer> QVEPlayer::audioPlayer() const {
  platform::MutexLock guard(objectsMutex_);
  return audioPlayer_;
}

ZORVPlayerState QVEPlayer::playState() const {
  platform::MutexLock guard(stateMutex_);
  return playState_;
}

std::shared_ptr<ZORVDataMap> QVEPlayer::metaData() const {
  platform::MutexLock guard(objectsMutex_);
  return metaData_;
}

PixelBufferRef QVEPlayer::getLastRenderedImage() const { return presenter_->lastRenderedImage(); }

double QVEPlayer::bufferedSeconds() const {
  const double video = presenter_->bufferedVideoSeconds();
  double audio = audioPreroll_->sampleCount() * audioFrameDuration_.load();
  if (auto player = audioPlayer()) {
    const auto& f = player->inputFormat();
    if (f.bytesPerFrame > 0 && f.sampleRate > 0) audio += player->ringFillCount() / f.bytesPerFrame / f.sampleRate;
  }
  return std::max(video, audio);
}

// --- status ---------------------------------------------------------------------

bool QVEPlayer::setState(ZORVPlayerState state) {
  platform::MutexLock guard(stateMutex_);
  if (state == playState_) return false;
  ZORV_LOG_VERBOSE("%s ==> %s", stateName(playState_), stateName(state));
  playState_ = state;
  return true;
}

void QVEPlayer::sendState(ZORVPlayerState state) {
  setState(state);
  if (auto callback = clientCallback_.lock()) {
    callback->onZORVStatus(ZORVPlayerStatus::statusWithState(state));
  } else {
    ZORV_LOG_VERBOSE("clientCallback is nil");
  }
}

void QVEPlayer::sendError(const std::shared_ptr<ZORVPlayerStatus>& status) {
  setState(status->state());
  if (auto callback = clientCallback_.lock()) {
    callback->onZORVError(status);
  } else {
    ZORV_LOG_VERBOSE("clientCallback is nil");
  }
}

void QVEPlayer::failAndStop(ZORVErrorCode code, const char* description, std::optional<std::string> reason) {
  {
    platform::MutexLock guard(lifecycleMutex_);
    if (stopped_.load()) return;  // stopped meanwhile: nothing more to say
    Error error = ZORVErrorMaker::errorWithCode(code, description);
    error.reason = std::move(reason);
    sendError(ZORVPlayerStatus::statusWithStateAndError(ZORVPlayerStateStopping, std::move(error)));
  }
  stop();
}

// --- session ----------------------------------------------------------------------

void QVEPlayer::play() {
  if (config_->audioEnabled()) startPlaybackAudioSession(OtherAudioLog::AtStart);
  asyncWeakly(
      *clientReadQueue_, weak_from_this(),
      [](QVEPlayer& self) {
        ZORVA_RUN_ON(self.onReadQueue_);
        self.connectZORV();
      },
      OwnerGone::Log);
}

bool QVEPlayer::connect(std::string& reason) {
  if (auto error = config_->validateForBroadcast()) {
    ZORV_LOG_ERROR("config is not valid, aborting");
    reason = "the configuration is not valid";
    return false;
  }
  auto client = std::make_shared<ZORVClient>();
  client->setPlaybackDelegate(std::static_pointer_cast<ZORVClientPlaybackDelegate>(shared_from_this()));
  client->setDataEventDelegate(std::static_pointer_cast<ZORVClientDataEventDelegate>(shared_from_this()));
  client->setPlaybackIsBuffered(true);
  {
    platform::MutexLock guard(objectsMutex_);
    if (client_) ZORV_LOG_VERBOSE("client dealloc now?");
    client_ = client;
  }
  if (stopped_.load()) client->interrupt();  // a stop that came first still wins

  ZORVSessionTarget target;
  target.host = config_->hostAddress();
  target.port = static_cast<int>(config_->portNumber());
  target.application = config_->applicationName();
  target.stream = config_->streamName();
  target.user = config_->username();
  target.pass = config_->password();
  target.direction = 1;
  const ZORVSessionStartResult start = startZORVSession(*client, target);
  if (start.result != ZORVClientResultCodeSuccess) {
    switch (start.stage) {
      case ZORVSessionStartResult::Stage::Connect:
        ZORV_LOG_ERROR("connectTo failed r:%d", static_cast<int>(start.result));
        break;
      case ZORVSessionStartResult::Stage::Prepare:
        ZORV_LOG_VERBOSE("prepareZORVClient prepareSession failed");
        break;
      case ZORVSessionStartResult::Stage::Wait:
        if (start.timedOut) {
          ZORV_LOG_VERBOSE("prepareZORVClient publish timed out");
        } else {
          ZORV_LOG_VERBOSE("waitForEventWithTimeout failed err:%d", static_cast<int>(start.result));
        }
        break;
    }
    reason = start.reason;
    return false;
  }
  return true;
}

void QVEPlayer::connectZORV() {
  if (stopped_.load()) return;
  timeline_.reset();
  setupDisplayLink();
  std::string reason;
  const bool connected = connect(reason);
  {
    platform::MutexLock guard(lifecycleMutex_);
    if (stopped_.load()) {
      // stop() came during the connect and reported already; what the connect
      // made after it looked is let go here, on the client's queue.
      ZORV_LOG_VERBOSE("stopped while connecting");
      std::shared_ptr<ZORVClient> client;
      std::shared_ptr<DisplayLink> link;
      {
        platform::MutexLock objects(objectsMutex_);
        client = std::move(client_);
        link = std::move(displayLink_);
      }
      if (link) link->invalidate();
      if (client) client->closeConnection();
      return;
    }
    if (connected) {
      lastMediaNanos_.store(monotonicNanos());
      playing_.store(true);
      sendState(ZORVPlayerStateBuffering);
    }
  }
  if (!connected) {
    ZORV_LOG_VERBOSE("connect failed");
    playing_.store(false);
    failAndStop(ZORVErrorCodePlaybackFailed, "Could not connect to host. Check credentials.",
                reason.empty() ? std::nullopt : std::optional<std::string>(reason));
    return;
  }
  asyncWeakly(*clientReadQueue_, weak_from_this(), [](QVEPlayer& self) {
    ZORVA_RUN_ON(self.onReadQueue_);
    self.connectZORVWait();
  });
}

bool QVEPlayer::clientRead() {
  std::shared_ptr<ZORVClient> client;
  {
    platform::MutexLock guard(objectsMutex_);
    client = client_;
  }
  int r = client ? client->readWithTimeout(kReadTimeoutMs) : static_cast<int>(ZORVClientResultCodeReceiveFailed);
  // A refused play (stream not found, play failed) is reported as such even
  // when the session error it raised makes the read return 220, or when the
  // read timed out without asking the session.
  if (client && client->publishState() == ZORVClientPublishStatePlayFailed) r = ZORVClientResultCodePlayFailed;
  if (client) {
    bytesReceived_.store(client->totalByteLength());
    platform::MutexLock guard(objectsMutex_);
    metaData_ = client->onMetaData();
  }
  if (!playing_.load()) {
    ZORV_LOG_VERBOSE("player = NO, exiting");
    return false;
  }
  if (r != ZORVClientResultCodeSuccess) {
    std::optional<std::string> reason;
    if (client && !client->failureReason().empty()) reason = client->failureReason();
    if (r == ZORVClientResultCodeUnpublished) {
      // The publisher ended the stream: the end of the broadcast, not a failure.
      failAndStop(ZORVErrorCodePlaybackRejectedOrEnded,
                  "ZorvPlayback EngineLevel: Connection Rejected or Terminated on Broadcast Side.",
                  std::string(ZORVErrorReasonBroadcastEnded));
    } else if (r == ZORVClientResultCodeRejected) {
      failAndStop(ZORVErrorCodePlaybackRejectedOrEnded,
                  "ZorvPlayback EngineLevel: Connection Rejected or Terminated on Broadcast Side.", reason);
    } else if (r == ZORVClientResultCodePlayFailed) {
      failAndStop(ZORVErrorCodePlaybackFailed, "ZorvPlayback: PLAY FAILED - no stream found.", reason);
    } else {
      failAndStop(ZORVErrorCodePlaybackFailed, "ZorvPlayback: Error.", reason);
    }
    return false;
  }
  return true;
}

void QVEPlayer::connectZORVWait() {
  if (!clientRead()) {
    ZORV_LOG_VERBOSE("clientRead returned NO");
    return;
  }
  asyncWeakly(*clientReadQueue_, weak_from_this(), [](QVEPlayer& self) {
    ZORVA_RUN_ON(self.onReadQueue_);
    self.readLoop();
  });
  presenter_->startPolling();
}

void QVEPlayer::readLoop() {
  if (!clientRead()) {
    ZORV_LOG_VERBOSE("clientRead returned NO");
    return;
  }
  if (!playing_.load()) {
    ZORV_LOG_VERBOSE("player = NO, exiting");
    return;
  }
  // Reads that time out keep the play open; a play that gets no media at all
  // for this long (a stalled server, a stream nobody publishes) is over.
  if (monotonicNanos() - lastMediaNanos_.load() >= kNoMediaTimeoutSeconds * 1'000'000'000) {
    ZORV_LOG_ERROR("no media received for %lld s, ending the play", static_cast<long long>(kNoMediaTimeoutSeconds));
    failAndStop(ZORVErrorCodePlaybackFailed, kNoMediaDescription);
    return;
  }
  if (!startTimerHasElapsed_) {
    startTimerHasElapsed_ = true;
    if (auto link = displayLink()) {
      ZORV_LOG_VERBOSE("displayLink setPaused:NO = START DATA PUMP");
      link->setPaused(false);
    }
  }
  asyncWeakly(*clientReadQueue_, weak_from_this(), [](QVEPlayer& self) {
    ZORVA_RUN_ON(self.onReadQueue_);
    self.readLoop();
  });
}

void QVEPlayer::setupDisplayLink() {
  platform::MutexLock guard(objectsMutex_);
  if (displayLink_) {
    ZORV_LOG_VERBOSE("already created, should never happen!");
  } else {
    ZORV_LOG_VERBOSE("lazy create +");
    std::weak_ptr<QVEPlayer> weakSelf = weak_from_this();
    // Ticks run on the present queue, where the display work is.
    // The ticks run one at a time: the time the sound has been dry is theirs.
    DisplayLink::Callback tick = [weakSelf, soundStarvedSeconds = 0.0](DisplayLink& link) mutable {
      auto self = weakSelf.lock();
      if (!self) return;
      if (self->backgroundState_.load()) return;
      self->presenter_->displayRefreshTimestamp(link.timestamp());
      self->feedAudio();  // the output plays on between packets
      self->checkSoundRunDry(link.duration(), soundStarvedSeconds);
    };
    // Empty: the process-wide default device ("test:..." a ManualDisplayLink).
    displayLink_ = DisplayLink::make(tick, presenter_->queue(), displayLinkDevice_);
    if (!displayLink_) {
      ZORV_LOG_ERROR("unknown display link device %s, using the default", displayLinkDevice_.c_str());
      displayLink_ = DisplayLink::make(std::move(tick), presenter_->queue());
    }
  }
  displayLink_->setPaused(true);
  displayLink_->setPreferredFramesPerSecond(30);
}

void QVEPlayer::stop() {
  {
    platform::MutexLock guard(lifecycleMutex_);
    stopped_.store(true);
    sendState(ZORVPlayerStateStopping);
  }
  stopPlayer();
  NotificationCenter::defaultCenter().post(ZORVBitrateUpdateNotification);
  sendState(ZORVPlayerStateIdle);
}

void QVEPlayer::stopPlayer() {
  std::shared_ptr<DisplayLink> link;
  std::shared_ptr<ZORVClient> client;
  std::shared_ptr<AudioUnitPlayer> audio;
  std::shared_ptr<VideoPlayer> renderer = presenter_->setRenderer(nullptr);
  {
    platform::MutexLock guard(objectsMutex_);
    link = std::move(displayLink_);
    client = std::move(client_);
    audio = std::move(audioPlayer_);
  }
  if (link) {
    ZORV_LOG_VERBOSE("displayLink setPaused:YES = STOP DATA PUMP");
    link->setPaused(true);
    link->invalidate();
  }
  playing_.store(false);
  if (client) {
    // Wake the read under way; the client is closed on its own queue, after it.
    client->interrupt();
    clientReadQueue_->asyncAfter(std::chrono::milliseconds(30), [client] { client->closeConnection(); });
  }
  if (audio) {
    audio->setMuted(true);
    audio->setPlaybackStarted(false);
    audio->stopAUGraph();
    audio->stop();
  }
  if (renderer) renderer->stop();
  presenter_->stop();
  audioPreroll_->reset();
  audioFrameDuration_.store(0);
  haveAudio_.store(false);
  if (config_->audioEnabled()) stopPlaybackAudioSession(OtherAudioLog::AtStart);
}

void QVEPlayer::notificationBackgrounded() {
  backgroundState_.store(true);
  if (haveAudio_.load()) backgroundedWithPlayingAudio_.store(true);
  if (presenter_->hasVideo()) {
    backgroundedStoppedVideo_.store(true);
    if (auto link = displayLink()) {
      ZORV_LOG_VERBOSE("displayLink setPaused:YES");
      link->setPaused(true);
    }
    presenter_->forgetVideo();
  }
}

void QVEPlayer::notificationForegrounded() {
  backgroundState_.store(false);
  if (backgroundedStoppedVideo_.exchange(false)) {
    ZORV_LOG_VERBOSE("start video");
    presenter_->recreateDecoder();
    if (auto link = displayLink()) {
      ZORV_LOG_VERBOSE("displayLink setPaused:NO");
      link->setPaused(false);
    }
  }
  backgroundedWithPlayingAudio_.store(false);
}

// --- data events ------------------------------------------------------------------

void QVEPlayer::didReceiveDataEvent(ZORVClient&, AMFDataList* event, const std::optional<std::string>& name) {
  std::shared_ptr<ZORVDataEvent> dataEvent = toZORVDataEvent(event, name.value_or(""), 0);
  if (!dataEvent) {
    ZORV_LOG_VERBOSE("data event without a name dropped");
    return;
  }
  ZORV_LOG_VERBOSE("%s %s", dataEvent->eventName().c_str(), dataEvent->description().c_str());
  if (dataCallback_.expired()) {
    ZORV_LOG_VERBOSE("dataCallback is nil");
    return;
  }
  asyncWeakly(*mainQueue(), weak_from_this(), [dataEvent](QVEPlayer& self) {
    if (auto sink = self.dataCallback_.lock()) sink->onData(dataEvent);
  });
}

// --- audio --------------------------------------------------------------------------

void QVEPlayer::didSetAudioFormatDescription(ZORVClient&, const AudioFormatDescriptionRef& format) {
  if (!format) {
    ZORV_LOG_ERROR("CMAudioFormatDescriptionGetStreamBasicDescription returned nil");
    return;
  }
  const AudioStreamBasicDescription asbd = format->streamBasicDescription();
  const double frameDuration = asbd.sampleRate > 0 ? asbd.framesPerPacket / asbd.sampleRate : 0.0;
  audioFrameDuration_.store(frameDuration);
  audioPreroll_->setAudioFrameDuration(frameDuration);

  auto player = std::make_shared<AudioUnitPlayer>(weak_from_this());
  player->setDelegate(std::static_pointer_cast<AudioUnitPlayerDelegate>(shared_from_this()));
  player->setAudioStreamEnabled(config_->audioEnabled());
  player->setPrerollBuffer(audioPreroll_);
  player->setMaxSecondsOfAudioLatency(audioMaxLatencySeconds_.load());
  player->setOutputDevice(audioOutputDevice_);
  const uint64_t generation = audioFormats_.fetch_add(1) + 1;
  // The sound output comes up off the read queue (a sound server can take a
  // while to open a device): the pictures are read and decoded meanwhile, and
  // the sound waits in the audio preroll until the player is there.
  std::weak_ptr<QVEPlayer> weakSelf = weak_from_this();
  globalAsync([weakSelf, player, asbd, generation] {
    // Prepared before it is published: other threads reach the player (its
    // output, its formats) through audioPlayer() alone.
    if (player->prepareWithFormat(&asbd) != 0) ZORV_LOG_ERROR("audio unit player failed to initialize");
    if (auto self = weakSelf.lock()) {
      self->publishAudioPlayer(player, generation);
    } else {
      player->stop();
    }
  });
}

void QVEPlayer::publishAudioPlayer(const std::shared_ptr<AudioUnitPlayer>& player, uint64_t generation) {
  std::shared_ptr<AudioUnitPlayer> gone;
  {
    platform::MutexLock guard(objectsMutex_);
    // A stop that has taken the players already would never see this one, and
    // a newer format has a player of its own coming.
    if (stopped_.load() || generation != audioFormats_.load()) {
      gone = player;
    } else {
      // The volume and mute as they are now, before the player is reachable:
      // nothing feeds it sound before, and a setter from here on finds it.
      player->setVolume(volume_.load());
      player->setMuted(muted_.load());
      gone = std::exchange(audioPlayer_, player);
    }
  }
  if (gone) gone->stop();
}

void QVEPlayer::didReceiveAudioData(ZORVClient&, const uint8_t* data, uint32_t length, MediaTime presentationTime,
                                    uint32_t) {
  ZORVA_RUN_ON(onReadQueue_);
  lastMediaNanos_.store(monotonicNanos());
  if (!haveAudio_.exchange(true)) ZORV_LOG_VERBOSE("haveAudio = YES");
  presentationTime = timeline_.map(StreamTimeline::Track::Audio, presentationTime,
                                   MediaTime::fromSeconds(audioFrameDuration_.load(), 1'000'000));
  std::lock_guard guard(audioPreroll_->lock());
  audioPreroll_->appendData(data, length, presentationTime);
  if (!playing_.load()) {
    ZORV_LOG_VERBOSE("didReceiveAudioData when playing = NO");
    return;
  }
  feedAudio();
}

void QVEPlayer::feedAudio() {
  auto audio = audioPlayer();
  // Packets wait for the audio format, for the preroll to end and for the
  // output's first render call (the player drops what comes before it).
  if (!audio || !playing_.load() || !presenter_->prerollCompleted() || !audio->hasRendered()) return;
  const AudioStreamBasicDescription& format = audio->inputFormat();
  const double bytesAhead = kAudioAheadSeconds * format.sampleRate * format.bytesPerFrame;
  // Oldest first, and only as far ahead of the output as it needs: a burst
  // (a server's cached group at the join, what a stall held back) is heard in
  // order rather than run past the player's latency cap and let go.
  std::lock_guard guard(audioPreroll_->lock());
  while (audioPreroll_->sampleCount() > 0 && !audio->ringIsFull() && double(audio->ringFillCount()) < bytesAhead) {
    audioPreroll_->popBuffer();
  }
}

void QVEPlayer::checkSoundRunDry(double tickSeconds, double& starvedSeconds) {
  // Pictures say when a stream with video runs dry; a stream with sound only
  // says it here: nothing waits and the output has less than it asks for, while
  // it plays (the state is asked only then: the sound flows at most ticks).
  if (config_->videoEnabled() && presenter_->hasVideo()) return;
  auto audio = audioPlayer();
  const uint32_t wanted = audio ? audio->inNumberFrames() * audio->inputFormat().bytesPerFrame : 0;
  if (!audio || audioPreroll_->sampleCount() > 0 || audio->ringFillCount() >= std::max<uint32_t>(wanted, 1) ||
      playState() != ZORVPlayerStatePlaying) {
    starvedSeconds = 0;
    return;
  }
  starvedSeconds += tickSeconds;
  if (starvedSeconds < kSoundStarvedSeconds) return;
  const double starved = std::exchange(starvedSeconds, 0.0);
  ZORV_LOG_VERBOSE("sound ran dry for %.1f s", starved);
  platform::MutexLock guard(lifecycleMutex_);
  if (!stopped_.load()) sendState(ZORVPlayerStateBuffering);
}

void QVEPlayer::didFinishConvertingAudioSampleAtTime(MediaTime) {
  if (config_->videoEnabled() && presenter_->hasVideo()) return;
  std::lock_guard guard(audioPreroll_->lock());
  auto audio = audioPlayer();
  const uint64_t queued = uint64_t(audioPreroll_->frameCount()) + (audio ? audio->ringFillCount() : 0);
  const ZORVPlayerState state = playState();
  if (state == ZORVPlayerStateBuffering && queued != 0) {
    sendState(ZORVPlayerStatePlaying);
  } else if (state == ZORVPlayerStatePlaying && queued == 0) {
    sendState(ZORVPlayerStateBuffering);
  }
}

void QVEPlayer::didRenderAudioSampleAtTime(MediaTime time) { presenter_->setAudioClock(time); }

// --- the presenter ----------------------------------------------------------------

void QVEPlayer::presenterReportsState(ZORVPlayerState state) {
  platform::MutexLock guard(lifecycleMutex_);
  if (!stopped_.load()) sendState(state);
}

void QVEPlayer::presenterFailed() {
  playing_.store(false);
  std::weak_ptr<QVEPlayer> weak = weak_from_this();
  globalAsync([weak] {
    if (auto self = weak.lock()) self->failAndStop(ZORVErrorCodePlaybackFailed, "ZorvPlayback: Error.");
  });
}

void QVEPlayer::presenterDidPoll() {
  if (auto audio = audioPlayer()) audio->setPlaybackStarted(true);
}

void QVEPlayer::presenterDidShowPicture() {
  auto audio = audioPlayer();
  if (audio && haveAudio_.load() && !audio->playbackStarted() && audio->minimumBufferAttained()) {
    audio->setPlaybackStarted(true);
    ZORV_LOG_VERBOSE("audioPlayer.playbackStarted = YES");
  }
}

// --- video --------------------------------------------------------------------------

void QVEPlayer::didSetVideoFormatDescription(ZORVClient&, const VideoFormatDescriptionRef& format) {
  presenter_->setFormat(format);
}

void QVEPlayer::didReceiveVideoSample(ZORVClient&, const MediaSampleRef& received, uint32_t frameType) {
  ZORVA_RUN_ON(onReadQueue_);
  lastMediaNanos_.store(monotonicNanos());
  if (!config_->videoEnabled() || !received) return;
  // The play's own time: time stamps that jumped back go on from where it was.
  MediaSampleRef sample = received;
  const MediaTime pts = received->presentationTimeStamp();
  const MediaTime played = timeline_.map(StreamTimeline::Track::Video, pts, received->duration());
  // In the background samples are dropped; the timeline still sees them, so a
  // jump back while away is noticed, but none is copied for nothing.
  if (backgroundState_.load()) return;
  if (played != pts) {
    SampleTiming timing = received->timing();
    const MediaTime shift = played - pts;
    timing.presentationTimeStamp = played;
    if (timing.decodeTimeStamp.isNumeric()) timing.decodeTimeStamp = timing.decodeTimeStamp + shift;
    sample = received->copyWithNewTiming(timing);
    if (!sample) return;
  }
  presenter_->receiveSample(sample, frameType);
}

}  // namespace zorva
