#include "playback/QVEPlayer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include <zorva/platform/AudioSession.h>
#include <zorva/platform/Clock.h>
#include <zorva/platform/FrameTrace.h>

#include "foundation/WeakTask.h"
#include "foundation/ZORVAppLifecycle.h"
#include "foundation/ZORVDataConversion.h"
#include "foundation/ZORVDataEvent.h"
#include "foundation/ZORVErrorMaker.h"
#include "foundation/ZORVLogger.h"
#include "playback/VideoPlayerFactory.h"

namespace zorva {

using namespace platform;

namespace {

const char* stateName(uint64_t state) {
  static const char* const kNames[] = {"IDLE", "CONNECTING", "PLAYING", "STOPPING", "BUFFERING", "PAUSED", "READY"};
  return state < 7 ? kNames[state] : "UNKNOWN";
}

constexpr uint32_t kReadTimeoutMs = 1000;
constexpr uint32_t kVideoHighMark = 6;
constexpr uint32_t kVideoLowMark = 0;
// The video poll never runs more often than this (no spinning before the
// first sample, or on a stream without video).
constexpr double kMinPollDelaySeconds = 0.005;
// Video has run dry when nothing was shown for this long with both buffers empty.
constexpr double kStarvedSeconds = 0.5;
// Frame duration assumed for late-frame skipping before a sample has told it.
constexpr double kDefaultFrameSeconds = 1.0 / 30;
// The audio clock paces video only while it moves: when it has stood still
// this long (the stream's sound stopped or stalled while its pictures go on),
// pictures are paced by their duration, as on a stream without sound, until
// the clock moves again.
constexpr double kAudioClockStallSeconds = 1.0;

int64_t toNanos(MediaTime t) {
  if (!t.isNumeric()) return 0;
  return static_cast<int64_t>(std::llround(t.seconds() * 1e9));
}

}  // namespace

std::shared_ptr<QVEPlayer> QVEPlayer::make(const ZorvaConfig& config, std::weak_ptr<ZORVPlayerStatusCallback> callback,
                                           std::weak_ptr<ZORVDataSink> dataSink) {
  std::shared_ptr<QVEPlayer> player(new QVEPlayer(config, std::move(callback), std::move(dataSink)));
  player->videoPreroll_->setDelegate(std::static_pointer_cast<ZORVSampleBufferPrerollBufferDelegate>(player));
  player->displayBuffer_->setDelegate(std::static_pointer_cast<ZORVSampleDisplayBufferDelegate>(player));
  player->observeNotifications();
  return player;
}

QVEPlayer::QVEPlayer(const ZorvaConfig& config, std::weak_ptr<ZORVPlayerStatusCallback> callback,
                     std::weak_ptr<ZORVDataSink> dataSink)
    : config_(std::static_pointer_cast<ZorvaConfig>(config.copy())),
      clientCallback_(std::move(callback)),
      dataCallback_(std::move(dataSink)),
      clientReadQueue_(SerialQueue::make("read")),
      presentationQueue_(SerialQueue::make("present")),
      videoPreroll_(std::make_shared<ZORVSampleBufferPrerollBuffer>("video")),
      audioPreroll_(std::make_shared<ZORVAudioDataPrerollBuffer>("audio")),
      displayBuffer_(std::make_shared<ZORVSampleDisplayBuffer>("videoRender")) {
  resetPlayer();
}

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
  std::shared_ptr<VideoPlayer> old;
  {
    std::lock_guard guard(objectsMutex_);
    old = std::move(videoPlayer_);  // dropped without a stop
    videoPlayer_ = renderer;
  }
  playerView_ = view;
}

void QVEPlayer::setPlayerViewGravity(uint64_t gravity) {
  playerViewGravity_.store(gravity);
  std::shared_ptr<VideoPlayer> renderer;
  {
    std::lock_guard guard(objectsMutex_);
    renderer = videoPlayer_;
  }
  if (renderer) renderer->setContentMode(zvGravity2ContentMode(gravity));
}

void QVEPlayer::setPrerollDuration(double seconds) {
  prerollDuration_.store(std::isnan(seconds) ? 0.0 : std::min(seconds, kMaxPrerollDuration));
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
  std::lock_guard guard(objectsMutex_);
  return displayLink_;
}

std::shared_ptr<AudioUnitPlayer> QVEPlayer::audioPlayer() const {
  std::lock_guard guard(objectsMutex_);
  return audioPlayer_;
}

ZORVPlayerState QVEPlayer::playState() const {
  std::lock_guard guard(stateMutex_);
  return playState_;
}

std::shared_ptr<ZORVDataMap> QVEPlayer::metaData() const {
  std::lock_guard guard(objectsMutex_);
  return metaData_;
}

PixelBufferRef QVEPlayer::getLastRenderedImage() const {
  std::lock_guard guard(objectsMutex_);
  if (!lastRenderedImage_) ZORV_LOG_VERBOSE("lastRenderedImage is nil");
  return lastRenderedImage_;
}

double QVEPlayer::audioClockSeconds() const { return double(latestAudioRenderNanos_.load()) / 1e9; }

double QVEPlayer::lastRenderedVideoSeconds() const { return double(lastRenderedVideoBufferNanos_.load()) / 1e9; }

double QVEPlayer::bufferedSeconds() const {
  const double video = (displayBuffer_->sampleCount() + videoPreroll_->sampleCount()) * videoFrameDuration_.load();
  double audio = audioPreroll_->sampleCount() * audioFrameDuration_.load();
  if (auto player = audioPlayer()) {
    const auto& f = player->inputFormat();
    if (f.bytesPerFrame > 0 && f.sampleRate > 0) audio += player->ringFillCount() / f.bytesPerFrame / f.sampleRate;
  }
  return std::max(video, audio);
}

// --- status ---------------------------------------------------------------------

bool QVEPlayer::setState(ZORVPlayerState state) {
  std::lock_guard guard(stateMutex_);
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

void QVEPlayer::failAndStop(int64_t code, const char* description) {
  {
    std::lock_guard guard(lifecycleMutex_);
    if (stopped_.load()) return;  // stopped meanwhile: nothing more to say
    sendError(ZORVPlayerStatus::statusWithStateAndError(ZORVPlayerStateStopping,
                                                        ZORVErrorMaker::errorWithCode(code, description)));
  }
  stop();
}

// --- session ----------------------------------------------------------------------

void QVEPlayer::play() {
  if (config_->audioEnabled()) audioSessionStart();
  asyncWeakly(
      *clientReadQueue_, weak_from_this(), [](QVEPlayer& self) { self.connectZORV(); }, OwnerGone::Log);
}

bool QVEPlayer::connect() {
  if (auto error = config_->validateForBroadcast()) {
    ZORV_LOG_ERROR("config is not valid, aborting");
    return false;
  }
  auto client = std::make_shared<ZORVClient>();
  client->setPlaybackDelegate(std::static_pointer_cast<ZORVClientPlaybackDelegate>(shared_from_this()));
  client->setDataEventDelegate(std::static_pointer_cast<ZORVClientDataEventDelegate>(shared_from_this()));
  client->setPlaybackIsBuffered(true);
  {
    std::lock_guard guard(objectsMutex_);
    if (client_) ZORV_LOG_VERBOSE("client dealloc now?");
    client_ = client;
  }
  if (stopped_.load()) client->interrupt();  // a stop that came first still wins

  int r = client->connectTo(config_->hostAddress(), static_cast<int>(config_->portNumber()), config_->applicationName(),
                            config_->streamName(), nullptr);
  if (r != ZORVClientResultCodeSuccess) {
    ZORV_LOG_ERROR("connectTo failed r:%d", r);
    return false;
  }
  client->setUser(config_->username());
  client->setPass(config_->password());
  if (client->prepareSession(1) != ZORVClientResultCodeSuccess) {
    ZORV_LOG_VERBOSE("prepareZORVClient prepareSession failed");
    return false;
  }
  client->preparePublish();
  ZORV_LOG_VERBOSE("preparePublish state:%u", static_cast<unsigned>(client->publishState()));
  const int64_t begun = monotonicNanos();
  if (client->publishState() != ZORVClientPublishStateStart) return true;
  for (;;) {
    r = client->waitForEventWithTimeout(kReadTimeoutMs);
    // A play the server refused has left the start state: the connect is over,
    // and the next read reports the refusal. The refusal also records a session
    // error, so the wait that saw it may return 220 rather than 401.
    if (r == ZORVClientResultCodePlayFailed || client->publishState() == ZORVClientPublishStatePlayFailed) return true;
    if (r != ZORVClientResultCodeSuccess) {
      ZORV_LOG_VERBOSE("waitForEventWithTimeout failed err:%d", r);
      return false;
    }
    if (double(monotonicNanos() - begun) / 1e9 > kConnectTimeoutSeconds) {
      ZORV_LOG_VERBOSE("prepareZORVClient publish timed out");
      return false;
    }
    if (client->publishState() != ZORVClientPublishStateStart) return true;
  }
}

void QVEPlayer::connectZORV() {
  if (stopped_.load()) return;
  setupDisplayLink();
  const bool connected = connect();
  {
    std::lock_guard guard(lifecycleMutex_);
    if (stopped_.load()) {
      // stop() came during the connect and reported already; what the connect
      // made after it looked is let go here, on the client's queue.
      ZORV_LOG_VERBOSE("stopped while connecting");
      std::shared_ptr<ZORVClient> client;
      std::shared_ptr<DisplayLink> link;
      {
        std::lock_guard objects(objectsMutex_);
        client = std::move(client_);
        link = std::move(displayLink_);
      }
      if (link) link->invalidate();
      if (client) client->closeConnection();
      return;
    }
    if (connected) {
      playing_.store(true);
      sendState(ZORVPlayerStateBuffering);
    }
  }
  if (!connected) {
    ZORV_LOG_VERBOSE("connect failed");
    playing_.store(false);
    failAndStop(6, "Could not connect to host. Check credentials.");
    return;
  }
  asyncWeakly(*clientReadQueue_, weak_from_this(), [](QVEPlayer& self) { self.connectZORVWait(); });
}

bool QVEPlayer::clientRead() {
  std::shared_ptr<ZORVClient> client;
  {
    std::lock_guard guard(objectsMutex_);
    client = client_;
  }
  int r = client ? client->readWithTimeout(kReadTimeoutMs) : static_cast<int>(ZORVClientResultCodeReceiveFailed);
  // A refused play (stream not found, play failed) is reported as such even
  // when the session error it raised makes the read return 220, or when the
  // read timed out without asking the session.
  if (client && client->publishState() == ZORVClientPublishStatePlayFailed) r = ZORVClientResultCodePlayFailed;
  if (client) {
    bytesReceived_.store(client->totalByteLength());
    std::lock_guard guard(objectsMutex_);
    metaData_ = client->onMetaData();
  }
  if (!playing_.load()) {
    ZORV_LOG_VERBOSE("player = NO, exiting");
    return false;
  }
  if (r != ZORVClientResultCodeSuccess) {
    if (r == ZORVClientResultCodeRejected) {
      failAndStop(13, "ZorvPlayback EngineLevel: Connection Rejected or Terminated on Broadcast Side.");
    } else if (r == ZORVClientResultCodePlayFailed) {
      failAndStop(6, "ZorvPlayback: PLAY FAILED - no stream found.");
    } else {
      failAndStop(6, "ZorvPlayback: Error.");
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
  asyncWeakly(*clientReadQueue_, weak_from_this(), [](QVEPlayer& self) { self.readLoop(); });
  asyncWeakly(*presentationQueue_, weak_from_this(), [](QVEPlayer& self) { self.pollVideo(); });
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
  if (!startTimerHasElapsed_) {
    startTimerHasElapsed_ = true;
    if (auto link = displayLink()) {
      ZORV_LOG_VERBOSE("displayLink setPaused:NO = START DATA PUMP");
      link->setPaused(false);
    }
  }
  asyncWeakly(*clientReadQueue_, weak_from_this(), [](QVEPlayer& self) { self.readLoop(); });
}

void QVEPlayer::setupDisplayLink() {
  std::lock_guard guard(objectsMutex_);
  if (displayLink_) {
    ZORV_LOG_VERBOSE("already created, should never happen!");
  } else {
    ZORV_LOG_VERBOSE("lazy create +");
    std::weak_ptr<QVEPlayer> weakSelf = weak_from_this();
    // Ticks run on the present queue, where the display work is.
    DisplayLink::Callback tick = [weakSelf](DisplayLink& link) {
      auto self = weakSelf.lock();
      if (!self) return;
      if (self->backgroundState_.load()) return;
      self->displayRefreshTimestamp(link.timestamp());
    };
    // Empty: the process-wide default device ("test:..." a ManualDisplayLink).
    displayLink_ = DisplayLink::make(tick, presentationQueue_, displayLinkDevice_);
    if (!displayLink_) {
      ZORV_LOG_ERROR("unknown display link device %s, using the default", displayLinkDevice_.c_str());
      displayLink_ = DisplayLink::make(std::move(tick), presentationQueue_);
    }
  }
  displayLink_->setPaused(true);
  displayLink_->setPreferredFramesPerSecond(30);
}

void QVEPlayer::audioSessionStart() {
  auto& session = AudioSession::shared();
  ZORV_LOG_VERBOSE("otherAudioPlaying:%s", session.isOtherAudioPlaying() ? "YES" : "NO");
  AudioSessionError error;
  if (!session.setCategory(kAudioSessionCategoryPlayback, kAudioSessionModeMoviePlayback,
                           kAudioSessionCategoryOptionMixWithOthers, &error)) {
    ZORV_LOG_VERBOSE("AVAudioSession setCategory failed err:%s", error.description.c_str());
  }
  if (!session.setActive(true, 0, &error)) {
    ZORV_LOG_VERBOSE("AVAudioSession setActive YES failed err:%s", error.description.c_str());
  }
}

void QVEPlayer::audioSessionStop() {
  AudioSessionError error;
  if (!AudioSession::shared().setActive(false, kAudioSessionSetActiveOptionNotifyOthersOnDeactivation, &error)) {
    ZORV_LOG_VERBOSE("AVAudioSession setActive NO failed err:%s", error.description.c_str());
  }
}

void QVEPlayer::stop() {
  {
    std::lock_guard guard(lifecycleMutex_);
    stopped_.store(true);
    sendState(ZORVPlayerStateStopping);
  }
  stopPlayer();
  NotificationCenter::defaultCenter().post(QVEPlayerBitrateUpdateNotification);
  sendState(ZORVPlayerStateIdle);
}

void QVEPlayer::stopPlayer() {
  std::shared_ptr<DisplayLink> link;
  std::shared_ptr<ZORVClient> client;
  std::shared_ptr<AudioUnitPlayer> audio;
  std::shared_ptr<VideoPlayer> renderer;
  {
    std::lock_guard guard(objectsMutex_);
    link = std::move(displayLink_);
    client = std::move(client_);
    audio = std::move(audioPlayer_);
    renderer = std::move(videoPlayer_);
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
  runOnPresentQueue([this] {
    cleanupPlayer();
    resetPlayer();
  });
  if (config_->audioEnabled()) audioSessionStop();
}

void QVEPlayer::runOnPresentQueue(const Task& task) {
  if (presentationQueue_->isCurrent()) {
    task();
  } else {
    presentationQueue_->sync(task);
  }
}

void QVEPlayer::cleanupPlayer() {
  decoderGeneration_.fetch_add(1);
  if (decompressionSession_) {
    decompressionSession_->waitForAsynchronousFrames();
    decompressionSession_->invalidate();
    decompressionSession_.reset();
  }
  startTimerFireCount_ = 0;
  totalPlaybackBitrateTimer_ = 0;
  videoPreroll_->reset();
  audioPreroll_->reset();
  displayBuffer_->flush();
}

void QVEPlayer::resetPlayer() {
  currentDrift_.store(0);
  syncOffset_.store(0);
  firstKeyFrameShown_ = false;
  firstVideoKeyFrameSamplePTS_.store(0);
  {
    std::lock_guard guard(keyFramesMutex_);
    keyFramesNotYetShown_.clear();
  }
  lastRenderedVideoBufferNanos_.store(0);
  latestAudioRenderNanos_.store(0);
  audioFrameDuration_.store(0);
  videoFrameDuration_.store(0);
  timeTillPoll_.store(0);
  nextDeltaTimeZero_ = true;
  previousDisplayLinkTimestamp_ = 0;
  currentBPS_.store(0);
  startTimerFireCount_ = 0;
  totalPlaybackBitrateTimer_ = 0;
  bitrateReportThreshold_ = 0;
  startTimerHasElapsed_ = false;
  preRollCompleted_.store(false);
  haveAudio_.store(false);
  haveVideo_.store(false);
  secondsSinceShown_ = 0;
  audioClockSeenNanos_ = 0;
  secondsSinceAudioClockMoved_ = 0;
  shownWhileBuffering_ = 0;
  shownEnoughWhileBuffering_.store(false);
}

void QVEPlayer::notificationBackgrounded() {
  backgroundState_.store(true);
  if (haveAudio_.load()) backgroundedWithPlayingAudio_.store(true);
  if (haveVideo_.load()) {
    backgroundedStoppedVideo_.store(true);
    if (auto link = displayLink()) {
      ZORV_LOG_VERBOSE("displayLink setPaused:YES");
      link->setPaused(true);
    }
    haveVideo_.store(false);
  }
}

void QVEPlayer::notificationForegrounded() {
  backgroundState_.store(false);
  if (backgroundedStoppedVideo_.exchange(false)) {
    ZORV_LOG_VERBOSE("start video");
    asyncWeakly(*presentationQueue_, weak_from_this(), [](QVEPlayer& self) { self.videoDecompressorCreate(); });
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
  player->setVolume(volume_.load());
  player->setMuted(muted_.load());
  player->setOutputDevice(audioOutputDevice_);
  std::shared_ptr<AudioUnitPlayer> previous;
  {
    std::lock_guard guard(objectsMutex_);
    previous = std::exchange(audioPlayer_, player);
  }
  if (previous) previous->stop();
  if (player->prepareWithFormat(&asbd) != 0) ZORV_LOG_ERROR("audio unit player failed to initialize");
}

void QVEPlayer::didReceiveAudioData(ZORVClient&, const uint8_t* data, uint32_t length, MediaTime presentationTime,
                                    uint32_t) {
  if (!haveAudio_.exchange(true)) ZORV_LOG_VERBOSE("haveAudio = YES");
  std::lock_guard guard(audioPreroll_->lock());
  audioPreroll_->appendData(data, length, presentationTime);
  if (!playing_.load()) {
    ZORV_LOG_VERBOSE("didReceiveAudioData when playing = NO");
    return;
  }
  auto audio = audioPlayer();
  if (!audio) return;  // packets wait for the audio format
  if (!audio->ringIsFull() && prerollDuration_.load() <= 0 && preRollCompleted_.load()) {
    audioPreroll_->popBufferWith(data, length, presentationTime);
    audioPreroll_->removeSampleAtIndex(audioPreroll_->sampleCount() - 1);
    return;
  }
  if (preRollCompleted_.load()) audioPreroll_->popBuffer();
}

void QVEPlayer::didFinishConvertingAudioSampleAtTime(MediaTime) {
  if (config_->videoEnabled() && haveVideo_.load()) return;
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

void QVEPlayer::didRenderAudioSampleAtTime(MediaTime time) { latestAudioRenderNanos_.store(toNanos(time)); }

// --- video --------------------------------------------------------------------------

void QVEPlayer::didSetVideoFormatDescription(ZORVClient&, const VideoFormatDescriptionRef& format) {
  {
    std::lock_guard guard(objectsMutex_);
    videoFormat_ = format;
  }
  asyncWeakly(*presentationQueue_, weak_from_this(), [](QVEPlayer& self) { self.videoDecompressorCreate(); });
}

void QVEPlayer::videoDecompressorCreate() {
  VideoFormatDescriptionRef format;
  {
    std::lock_guard guard(objectsMutex_);
    format = videoFormat_;
  }
  if (!format || !playing_.load()) return;
  if (decompressionSession_) {
    decompressionSession_->invalidate();
    decompressionSession_.reset();
  }
  const uint64_t generation = decoderGeneration_.fetch_add(1) + 1;
  std::weak_ptr<QVEPlayer> weakSelf = weak_from_this();
  std::shared_ptr<SerialQueue> present = presentationQueue_;
  auto output = [weakSelf, present, format, generation](int32_t status, uint32_t, const PixelBufferRef& image,
                                                        MediaTime pts, MediaTime duration) {
    // A frame the decoder failed on is a frame the viewer never sees: dropped.
    const auto dropped = [&weakSelf, generation] {
      auto self = weakSelf.lock();
      if (self && self->decoderGeneration_.load() == generation) self->framesDropped_.fetch_add(1);
    };
    if (status != 0) {
      ZORV_LOG_VERBOSE("Decompressed err:%d", static_cast<int>(status));
      dropped();
      return;
    }
    if (!image) {
      ZORV_LOG_VERBOSE("imageBuffer is nil");
      dropped();
      return;
    }
    markFrame(FramePoint::Decoded, pts);
    present->async([weakSelf, format, generation, image, pts, duration] {
      auto self = weakSelf.lock();
      if (!self || self->decoderGeneration_.load() != generation) return;
      SampleTiming timing;
      timing.duration = duration;
      timing.presentationTimeStamp = pts;
      auto imageFormat = VideoFormatDescription::createForImageBuffer(*image);
      if (!imageFormat) {
        ZORV_LOG_ERROR("CMVideoFormatDescriptionCreateForImageBuffer failed err:%d", -12710);
        self->framesDropped_.fetch_add(1);
        return;
      }
      auto sample = MediaSample::createForImageBuffer(image, imageFormat, timing);
      if (!sample) {
        ZORV_LOG_ERROR("CMSampleBufferCreateForImageBuffer failed err:%d", -12710);
        self->framesDropped_.fetch_add(1);
        return;
      }
      self->displayBuffer_->appendSampleBuffer(sample, 0);
    });
  };
  int32_t status = 0;
  decompressionSession_ = DecompressionSession::create(format, std::move(output), &status);
  if (!decompressionSession_) {
    ZORV_LOG_VERBOSE("VTDecompressionSessionCreate failed, should never happen!");
    playing_.store(false);
    std::weak_ptr<QVEPlayer> weak = weak_from_this();
    globalAsync([weak] {
      if (auto self = weak.lock()) self->failAndStop(6, "ZorvPlayback: Error.");
    });
  }
}

void QVEPlayer::didReceiveVideoSample(ZORVClient&, const MediaSampleRef& sample, uint32_t frameType) {
  if (!config_->videoEnabled() || !sample) return;
  if (backgroundState_.load()) return;
  if (!haveVideo_.exchange(true)) ZORV_LOG_VERBOSE("hasVideo = YES");
  {
    std::lock_guard guard(videoPreroll_->lock());
    if (frameType == 1 && firstVideoKeyFrameSamplePTS_.load() == 0.0) {
      firstVideoKeyFrameSamplePTS_.store(sample->presentationTimeStamp().seconds());
    }
    if (frameType == 1 && !firstKeyFrameShown_.load()) {
      std::lock_guard keyGuard(keyFramesMutex_);
      constexpr size_t kMostKeyFramesKept = 16;
      if (keyFramesNotYetShown_.size() >= kMostKeyFramesKept)
        keyFramesNotYetShown_.erase(keyFramesNotYetShown_.begin());
      keyFramesNotYetShown_.push_back(sample->presentationTimeStamp().seconds());
    }
    videoPreroll_->appendSampleBuffer(sample, frameType);
  }
  markFrame(FramePoint::Prerolled, sample->presentationTimeStamp());
  if (videoFrameDuration_.load() == 0.0) {
    const double d = sample->duration().isNumeric() ? sample->duration().seconds() : 0.0;
    videoFrameDuration_.store(d);
    timeTillPoll_.store(d);
  }
}

void QVEPlayer::pollVideo() {
  if (!playing_.load()) {
    ZORV_LOG_VERBOSE("pollVideo when playing = NO");
    return;
  }
  {
    std::lock_guard guard(videoPreroll_->lock());
    if (videoPreroll_->sampleCount() > 1499) ZORV_LOG_VERBOSE("Reached Max Preroll");
    videoPreroll_->popBuffer();
    if (auto audio = audioPlayer()) audio->setPlaybackStarted(true);
  }
  const double delay = std::max(videoFrameDuration_.load() / 1.9, kMinPollDelaySeconds);
  asyncAfterWeakly(*presentationQueue_, std::chrono::nanoseconds(static_cast<int64_t>(delay * 1e9)), weak_from_this(),
                   [](QVEPlayer& self) { self.pollVideo(); });
}

bool QVEPlayer::prerollBuffer(ZORVSampleBufferPrerollBuffer&, const MediaSampleRef& sample) {
  std::lock_guard guard(videoPreroll_->lock());
  decodeImage(sample);
  // The popped sample has left the preroll buffer already.
  const uint32_t displayCount = displayBuffer_->sampleCount();
  const uint32_t prerollCount = videoPreroll_->sampleCount();
  applyVideoBufferingRule(displayCount + prerollCount, displayCount, prerollCount);
  return true;
}

void QVEPlayer::applyVideoBufferingRule(uint32_t total, uint32_t displayCount, uint32_t prerollCount) {
  const ZORVPlayerState state = playState();
  if (state == ZORVPlayerStateBuffering && total >= kVideoHighMark) {
    ZORV_LOG_VERBOSE("video %d <= %d [%d:%d] <= %d", kVideoLowMark, total, displayCount, prerollCount, kVideoHighMark);
    std::lock_guard guard(lifecycleMutex_);
    if (!stopped_.load()) sendState(ZORVPlayerStatePlaying);
  } else if (state == ZORVPlayerStatePlaying && total == kVideoLowMark && secondsSinceShown_ >= kStarvedSeconds) {
    ZORV_LOG_VERBOSE("video %d <= %d [%d:%d] <= %d", kVideoLowMark, total, displayCount, prerollCount, kVideoHighMark);
    std::lock_guard guard(lifecycleMutex_);
    if (!stopped_.load()) sendState(ZORVPlayerStateBuffering);
  }
}

void QVEPlayer::decodeImage(const MediaSampleRef& sample) {
  if (!playing_.load()) {
    ZORV_LOG_VERBOSE("when playing = NO");
    return;
  }
  if (!decompressionSession_) videoDecompressorCreate();  // a format that arrived just now
  if (!decompressionSession_) {
    ZORV_LOG_ERROR("decompressionSession is nil");
    playing_.store(false);
    std::weak_ptr<QVEPlayer> weak = weak_from_this();
    globalAsync([weak] {
      if (auto self = weak.lock()) self->failAndStop(6, "ZorvPlayback: Error.");
    });
    return;
  }
  markFrame(FramePoint::Decoding, sample->presentationTimeStamp());
  const int32_t status = decompressionSession_->decodeFrame(
      sample, kVTDecodeFrameEnableAsynchronousDecompression | kVTDecodeFrame1xRealTimePlayback);
  if (status == kVTInvalidSessionErr) {
    if (backgroundState_.load()) {
      ZORV_LOG_VERBOSE("VTDecompressionSessionDecodeFrame returned kVTInvalidSessionErr when backgrounded");
      return;
    }
    ZORV_LOG_VERBOSE("VTDecompressionSessionDecodeFrame returned kVTInvalidSessionErr, should never happen!");
    playing_.store(false);
    std::weak_ptr<QVEPlayer> weak = weak_from_this();
    globalAsync([weak] {
      if (auto self = weak.lock()) self->failAndStop(6, "ZorvPlayback: Error.");
    });
  } else if (status != 0) {
    // Refused before decoding: no output callback comes for it.
    ZORV_LOG_ERROR("VTDecompressionSessionDecodeFrame failed err:%d", static_cast<int>(status));
    framesDropped_.fetch_add(1);
  }
}

void QVEPlayer::displayRefreshTimestamp(double t) {
  double delta = 0;
  if (nextDeltaTimeZero_ || previousDisplayLinkTimestamp_ <= 0) {
    nextDeltaTimeZero_ = false;
  } else {
    delta = t - previousDisplayLinkTimestamp_;
    bitrateReportThreshold_ += static_cast<float>(delta);
  }
  startTimerFireCount_ += static_cast<float>(delta);
  totalPlaybackBitrateTimer_ += static_cast<float>(delta);
  previousDisplayLinkTimestamp_ = t;

  if (startTimerFireCount_ <= prerollDuration_.load()) {
    ZORV_LOG_VERBOSE("startTimerFireCount (%d) <= prerollDuration (%d)", static_cast<int>(startTimerFireCount_),
                     static_cast<int>(prerollDuration_.load()));
    return;
  }
  if (!preRollCompleted_.exchange(true)) ZORV_LOG_VERBOSE("preRollCompleted = YES");

  if (bitrateReportThreshold_ > 3.0f) {
    const float bitrate =
        totalPlaybackBitrateTimer_ > 0 ? float(bytesReceived_.load()) * 8.0f / totalPlaybackBitrateTimer_ / 1000.0f : 0;
    ZORV_LOG_VERBOSE("video bitrate:%.02f", static_cast<double>(bitrate));
    bitrateReportThreshold_ = 0;
    currentBPS_.store(static_cast<uint32_t>(bitrate));
    mainQueue()->async([] { NotificationCenter::defaultCenter().post(QVEPlayerBitrateUpdateNotification); });
  }

  // Run dry: both video buffers empty and no frame shown for a while (the
  // stream stalled). Evaluated here, since no sample is popped while it lasts.
  if (haveVideo_.load()) {
    secondsSinceShown_ += delta;
    const uint32_t displayCount = displayBuffer_->sampleCount();
    const uint32_t prerollCount = videoPreroll_->sampleCount();
    if (displayCount + prerollCount == 0) applyVideoBufferingRule(0, displayCount, prerollCount);
  }

  const int64_t clock = latestAudioRenderNanos_.load();
  if (clock != audioClockSeenNanos_) {
    if (secondsSinceAudioClockMoved_ >= kAudioClockStallSeconds && clock > 0)
      ZORV_LOG_VERBOSE("audio clock moves again: video paced by audio");
    audioClockSeenNanos_ = clock;
    secondsSinceAudioClockMoved_ = 0;
  } else if (clock > 0) {
    const bool wasMoving = secondsSinceAudioClockMoved_ < kAudioClockStallSeconds;
    secondsSinceAudioClockMoved_ += delta;
    if (wasMoving && secondsSinceAudioClockMoved_ >= kAudioClockStallSeconds)
      ZORV_LOG_VERBOSE("audio clock stalled for %.1f s: video paced by frame duration", secondsSinceAudioClockMoved_);
  }
  if (clock > 0 && secondsSinceAudioClockMoved_ < kAudioClockStallSeconds) {
    const double drift = double(clock - lastRenderedVideoBufferNanos_.load()) / 1e9;
    currentDrift_.store(drift);
    if (drift >= syncOffset_.load()) {
      skipLateFrames(clock);
      displayBuffer_->popBuffer();
    }
  } else {
    double left = timeTillPoll_.load() - delta;
    if (left <= 0) {
      displayBuffer_->popBuffer();
      left = videoFrameDuration_.load();
    }
    timeTillPoll_.store(left);
  }

  // Six frames shown while buffering: noted by displayImage under the display
  // buffer's lock, applied here with no buffer lock held. The decoder path takes
  // the preroll lock before the display buffer's, so the display path must never
  // take them the other way round.
  if (shownEnoughWhileBuffering_.exchange(false)) {
    const uint32_t displayCount = displayBuffer_->sampleCount();
    const uint32_t prerollCount = videoPreroll_->sampleCount();
    applyVideoBufferingRule(kVideoHighMark, displayCount, prerollCount);
  }
}

void QVEPlayer::skipLateFrames(int64_t clockNanos) {
  // One frame leaves the display buffer per tick. A tick that came late (a busy
  // queue, a display slower than the stream) is never made up that way, so the
  // picture would fall further behind the sound for the rest of the play.
  // Frames whose successor is already more than a frame late are let go
  // unshown instead, counted as dropped; the first key frame is always shown.
  if (!firstKeyFrameShown_) return;
  const double frame = videoFrameDuration_.load() > 0 ? videoFrameDuration_.load() : kDefaultFrameSeconds;
  const double due = double(clockNanos) / 1e9 - syncOffset_.load() - frame;
  std::lock_guard guard(displayBuffer_->lock());
  while (displayBuffer_->sampleCount() >= 2) {
    const MediaTime next = displayBuffer_->presentationTimeAt(1);
    if (!next.isNumeric() || next.seconds() > due) break;
    lastRenderedVideoBufferNanos_.store(toNanos(displayBuffer_->presentationTimeAt(0)));
    displayBuffer_->dropFirst();
    framesDropped_.fetch_add(1);
  }
}

bool QVEPlayer::displayBuffer(ZORVSampleDisplayBuffer&, const MediaSampleRef& sample) {
  std::lock_guard guard(displayBuffer_->lock());
  lastRenderedVideoBufferNanos_.store(toNanos(sample->presentationTimeStamp()));
  displayImage(sample->imageBuffer(), sample->presentationTimeStamp(), sample->duration());
  secondsSinceShown_ = 0;
  return true;
}

void QVEPlayer::displayImage(const PixelBufferRef& image, MediaTime presentationTime, MediaTime duration) {
  const double firstKey = firstVideoKeyFrameSamplePTS_.load();
  const double pts = presentationTime.seconds();
  if (firstKey == 0.0) {
    framesDropped_.fetch_add(1);
    return;
  }
  double shownKey = firstKey;
  if (!firstKeyFrameShown_) {
    std::lock_guard keyGuard(keyFramesMutex_);
    if (pts != firstKey) {
      // Pictures leave in time order: a later key frame here means the first
      // one was lost on its way (a frame the decoder failed on). Waiting for it
      // would keep the picture dark for the rest of the play; that key frame
      // starts it instead.
      const bool laterKeyFrame = pts > firstKey && std::find(keyFramesNotYetShown_.begin(), keyFramesNotYetShown_.end(),
                                                             pts) != keyFramesNotYetShown_.end();
      if (!laterKeyFrame) {
        ZORV_LOG_VERBOSE("firstKeyFrameShown still NO when firstVideoKeyFrameSamplePTS:%ld != presentationTime:%ld",
                         static_cast<long>(firstKey), static_cast<long>(pts));
        framesDropped_.fetch_add(1);
        return;
      }
      ZORV_LOG_VERBOSE("first key frame lost; showing from the key frame at presentationTime:%ld",
                       static_cast<long>(pts));
      firstVideoKeyFrameSamplePTS_.store(pts);
      shownKey = pts;
    }
    keyFramesNotYetShown_.clear();
    firstKeyFrameShown_ = true;
    ZORV_LOG_VERBOSE("firstKeyFrameShown = YES");
  }
  if (shownKey > pts) {
    ZORV_LOG_VERBOSE("firstVideoKeyFrameSamplePTS:%ld > presentationTime:%ld", static_cast<long>(shownKey),
                     static_cast<long>(pts));
    framesDropped_.fetch_add(1);
    return;
  }
  std::shared_ptr<VideoPlayer> renderer;
  {
    std::lock_guard guard(objectsMutex_);
    renderer = videoPlayer_;
  }
  if (frameTraceEnabled()) {
    const int64_t clock = latestAudioRenderNanos_.load();
    const int64_t offsetMicros = clock > 0 ? (clock - toNanos(presentationTime)) / 1000 : INT64_MIN;
    markFrame(FramePoint::Shown, presentationTime, offsetMicros);
  }
  if (renderer) renderer->renderImage(image, presentationTime, duration);
  framesRendered_.fetch_add(1);
  // A stream that is shown as it arrives never piles up six frames: six frames
  // shown while buffering also mean it plays.
  if (playState() == ZORVPlayerStateBuffering) {
    if (++shownWhileBuffering_ >= kVideoHighMark) {
      shownWhileBuffering_ = 0;
      shownEnoughWhileBuffering_.store(true);
    }
  } else {
    shownWhileBuffering_ = 0;
  }
  if (captureLastRenderedFrame_.load()) {
    std::lock_guard guard(objectsMutex_);
    lastRenderedImage_ = image;
  }
  auto audio = audioPlayer();
  if (audio && haveAudio_.load() && !audio->playbackStarted() && audio->minimumBufferAttained()) {
    audio->setPlaybackStarted(true);
    ZORV_LOG_VERBOSE("audioPlayer.playbackStarted = YES");
  }
}

}  // namespace zorva
