/*
 * Runs the process-wide broadcast pipeline: it owns the ZorvaManager, the H.264 and AAC encoders,
 * and the capture fronts that feed them (camera preview, audio device). A start asks the broadcast
 * coordinator for a claim, makes sure capture exists, records the dropped-frame baseline and hands
 * the claim to the manager with this object as the status callback. Statuses then come back
 * through relay(), which caches each one and forwards it to the application's callback. mutex_
 * guards the config, status, session, capture fronts and callback; calls into the manager,
 * encoders and devices are made after the lock is released. Audio sinks registered before a device
 * exists wait in audioObservers_ until prepareAudioDevice() makes one.
 */
#include "zorva/broadcast/ZorvaCastrel.h"

#include "broadcast/BroadcastCoordinator.h"
#include "broadcast/ZorvaManagerInternals.h"

#include <zorva/platform/AudioSession.h>

#include <utility>
#include <vector>

#include "zorva/capture/VideoDevice.h"
#include "zorva/capture/ZORVAACEncoder.h"
#include "zorva/capture/ZORVAudioDevice.h"
#include "zorva/capture/ZORVCameraPreview.h"
#include "zorva/capture/ZORVH264Encoder.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {

// Used by both bitrate setters in place of any value of zero or below.
constexpr int64_t kDefaultBitrate = 1500000;

// Selects which callback method relay() calls. An error, or any status whose state is idle, also
// completes an end that is awaited.
enum RelayKind { kRelayStatus, kRelayEvent, kRelayError };

// Gives null when there is no preview or the preview has no video device.
std::shared_ptr<CastrelCaptureManager> captureManagerOf(const std::shared_ptr<ZORVCameraPreview>& preview) {
  const std::shared_ptr<VideoDevice> device = preview ? preview->videoDevice() : nullptr;
  return device ? device->captureManager() : nullptr;
}

}  // namespace

// --- creation ------------------------------------------------------------------------

std::shared_ptr<ZorvaCastrel> ZorvaCastrel::sharedInstance() {
  // Never destroyed: the pipeline lives for the whole process.
  static auto* instance = [] {
    // The heap shared_ptr is never deleted, so the instance survives static destruction.
    // initUniqueInstance() runs only after this owning pointer exists, because it calls
    // weak_from_this(), which would be empty inside the constructor.
    auto* sdk = new std::shared_ptr<ZorvaCastrel>(new ZorvaCastrel());
    (*sdk)->initUniqueInstance();
    return sdk;
  }();
  return *instance;
}

ZorvaCastrel::ZorvaCastrel()
    : zorvaManager_(ZorvaManager::make()), h264Encoder_(ZORVH264Encoder::make()), aacEncoder_(ZORVAACEncoder::make()) {}

ZorvaCastrel::~ZorvaCastrel() { ZORV_LOG_VERBOSE("dealloc"); }

// Both encoders are registered by default; setConfig() later re-registers them according to the
// config. setCameraView(nullptr) tears down any capture fronts and installs none. The throughput
// observer captures only a weak self, so the notification center does not keep this object alive.
void ZorvaCastrel::initUniqueInstance() {
  ZORV_LOG_VERBOSE("initUniqueInstance");
  h264Encoder_->setIsUsingZorvaVideoCapture(true);
  zorvaManager_->registerBroadcastComponent(h264Encoder_);
  zorvaManager_->registerBroadcastComponent(aacEncoder_);
  {
    platform::MutexLock lock(mutex_);
    config_ = std::make_shared<ZorvaConfig>();
    status_ = ZORVBroadcastStatus::statusWithState(ZORVBroadcastStateIdle);
    session_ = std::make_shared<ZORVSession>();
  }
  setCameraView(nullptr);
  CastrelBroadcastManager::setAudioSessionOptions(platform::kAudioSessionCategoryOptionAllowBluetooth);
  std::weak_ptr<ZorvaCastrel> weakSelf = weak_from_this();
  throughputObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      ZORVBroadcastBitrateNetworkThroughputUpdate, nullptr, [weakSelf](const platform::Notification& n) {
        if (auto self = weakSelf.lock()) self->receivedBroadcastThroughputUpdate(n);
      });
}

void ZorvaCastrel::setLogLevel(uint64_t level) {
  ZORV_LOG_VERBOSE("level:%d", static_cast<int>(level));
  ZORVLogger::setLogLevel(level);
}

// The level is accepted and ignored.
void ZorvaCastrel::setNetworkLogLevel(uint64_t) {}

// --- configuration and view ----------------------------------------------------------------

void ZorvaCastrel::setConfig(const std::shared_ptr<const ZorvaConfig>& config) {
  // A null config is ignored. While streaming, both encoders are re-prepared with the copy and
  // their registration is left alone. Otherwise both are unregistered first, then each is
  // registered again only if its track is enabled, so a disabled track leaves its encoder out of
  // the manager.
  ZORV_LOG_VERBOSE("setConfig");
  if (!config) return;
  auto copy = copyConfig(*config);
  std::shared_ptr<ZORVCameraPreview> preview;
  {
    platform::MutexLock lock(mutex_);
    config_ = copy;
    preview = cameraPreview_;
  }
  if (preview) preview->setConfig(copy);
  if (isStreaming()) {
    aacEncoder_->prepareForBroadcast(copy);
    h264Encoder_->prepareForBroadcast(copy);
    return;
  }
  zorvaManager_->unregisterBroadcastComponent(aacEncoder_);
  zorvaManager_->unregisterBroadcastComponent(h264Encoder_);
  if (copy->audioEnabled()) zorvaManager_->registerBroadcastComponent(aacEncoder_);
  if (copy->videoEnabled()) zorvaManager_->registerBroadcastComponent(h264Encoder_);
}

// Returns the stored object itself, so changes the caller makes (as loadPreset at
// startStreamingWithPreset does) alter the SDK's config in place.
std::shared_ptr<ZorvaConfig> ZorvaCastrel::config() const {
  platform::MutexLock lock(mutex_);
  return config_;
}

// A running broadcast is ended first with the application's current callback, so that callback
// hears the end. The old preview and device are then taken out under the lock and torn down
// outside it.
void ZorvaCastrel::setCameraView(const std::shared_ptr<platform::View>& view) {
  ZORV_LOG_VERBOSE("setCameraView");
  if (isStreaming()) {
    std::shared_ptr<ZORVBroadcastStatusCallback> callback;
    {
      platform::MutexLock lock(mutex_);
      callback = clientCallback_;
    }
    endStreaming(callback);
  }
  std::shared_ptr<ZORVCameraPreview> preview;
  std::shared_ptr<ZORVAudioDevice> device;
  {
    platform::MutexLock lock(mutex_);
    preview = std::exchange(cameraPreview_, nullptr);
    device = std::exchange(audioDevice_, nullptr);
  }
  if (preview) {
    preview->stopPreview();
    zorvaManager_->unregisterEncoder(preview);
  }
  if (device) {
    zorvaManager_->unregisterBroadcastComponent(device);
    // The application's sinks wait for the next device.
    device->audioObservers().enumerateObserversWithBlock([this](const std::shared_ptr<ZORVMediaSink>& sink) {
      // Only sinks that are ZORVAudioSinks are kept for the next device; other media sinks are
      // dropped.
      if (auto audioSink = std::dynamic_pointer_cast<ZORVAudioSink>(sink)) audioObservers_.addObserver(audioSink);
    });
  }
  std::shared_ptr<ZorvaConfig> config;
  {
    platform::MutexLock lock(mutex_);
    cameraView_ = view;
    config = config_;
  }
  // With no view, or on the simulator, no preview or audio device is made here; startStreaming()
  // can still capture through prepareCaptureWithoutView().
  if (!view || ZORVSession::isSimulator()) return;
  installCameraPreview(view, config);
  if (config->audioEnabled()) prepareAudioDevice();
}

// Does nothing when a preview already exists, when there is no config, or when video is disabled.
void ZorvaCastrel::prepareCaptureWithoutView() {
  std::shared_ptr<ZorvaConfig> config;
  {
    platform::MutexLock lock(mutex_);
    if (cameraPreview_ || !config_ || !config_->videoEnabled()) return;
    config = config_;
  }
  // No view means no preview, not no video: the camera is captured and encoded
  // all the same, through a capture front that shows nothing.
  ZORV_LOG_VERBOSE("no camera view: capturing without a preview");
  installCameraPreview(nullptr, config);
}

// The preview is built outside the lock. If another thread installed one meanwhile, the new one is
// discarded without ever being registered as an encoder.
void ZorvaCastrel::installCameraPreview(const std::shared_ptr<platform::View>& view,
                                        const std::shared_ptr<ZorvaConfig>& config) {
  auto preview = ZORVCameraPreview::make(view, config);
  {
    platform::MutexLock lock(mutex_);
    // One front feeds the encoder: one set meanwhile (by a start on another
    // thread) stays.
    if (cameraPreview_) return;
    cameraPreview_ = preview;
  }
  zorvaManager_->registerEncoder(preview);
}

std::shared_ptr<platform::View> ZorvaCastrel::cameraView() const {
  platform::MutexLock lock(mutex_);
  return cameraView_;
}

// The check and the creation happen under one lock, so two callers cannot both create a device. A
// mute set before the device existed is applied to it, and waiting sinks are moved onto it and
// then cleared from the pending list.
void ZorvaCastrel::prepareAudioDevice() {
  ZORV_LOG_VERBOSE("prepareAudioDevice");
  std::shared_ptr<ZORVAudioDevice> device;
  bool muted = false;
  {
    platform::MutexLock lock(mutex_);
    if (audioDevice_) return;
    audioDevice_ = ZORVAudioDevice::make(CastrelBroadcastManager::audioSessionOptions());
    device = audioDevice_;
    muted = internalAudioMuted_;
  }
  zorvaManager_->registerBroadcastComponent(device);
  device->setPaused(muted);
  audioObservers_.enumerateObserversWithBlock(
      [&device](const std::shared_ptr<ZORVAudioSink>& sink) { device->registerSink(sink); });
  audioObservers_.removeAll();
}

bool ZorvaCastrel::isAudioMuted() const {
  platform::MutexLock lock(mutex_);
  // Before a device exists, this reports the remembered mute that the next device will start with.
  return audioDevice_ ? audioDevice_->paused() : internalAudioMuted_;
}

void ZorvaCastrel::setAudioMuted(bool muted) {
  ZORV_LOG_VERBOSE("muted:%s", muted ? "YES" : "NO");
  std::shared_ptr<ZORVAudioDevice> device;
  {
    platform::MutexLock lock(mutex_);
    // Stored even with no device, so prepareAudioDevice() can apply it later.
    internalAudioMuted_ = muted;
    device = audioDevice_;
  }
  if (device) device->setPaused(muted);
}

// --- broadcast ------------------------------------------------------------------------

void ZorvaCastrel::startStreaming(const std::shared_ptr<ZORVBroadcastStatusCallback>& callback) {
  ZORV_LOG_VERBOSE("startStreaming");
  // An end from here on (another thread) cancels this start, also while the
  // capture is still being set up.
  const auto coordinator = ZorvaManagerInternals::broadcastCoordinator(*zorvaManager_);
  // A zero claim means another start is under way or a broadcast is running.
  const uint64_t claim = coordinator->beginStart();
  if (claim == 0) {
    // Another start or a broadcast is under way: this start is refused to its
    // own callback alone, and the one under way keeps its callback (and so its
    // later statuses), its figures and its session record.
    const auto refusal = coordinator->refusedStartStatus();
    if (callback) callback->onZORVError(refusal);
    return;
  }
  // Makes sure video capture exists before the manager starts; with a view already set this does
  // nothing.
  prepareCaptureWithoutView();
  std::shared_ptr<ZorvaConfig> config;
  std::shared_ptr<ZORVSession> session;
  {
    platform::MutexLock lock(mutex_);
    clientCallback_ = callback;
    // Cleared so that relay() keeps this start's callback, even if an earlier end was still
    // awaited.
    endAwaited_ = false;
    config = config_;
    session = session_;
    auto capture = captureManagerOf(cameraPreview_);
    // The capture manager and its drop count are recorded now, so droppedVideoFrameCount() counts
    // only this broadcast's drops.
    dropsCountedFrom_ = capture;
    dropsAtStart_ = capture ? capture->droppedFrameCount() : 0;
  }
  if (config->audioEnabled()) prepareAudioDevice();
  // The manager takes over the claim, and from here it owns ending the start.
  ZorvaManagerInternals::startStreaming(*zorvaManager_, config, shared_from_this(), claim);
  platform::MutexLock lock(mutex_);
  // Reads session_ under the lock rather than the local copy, so a session replaced meanwhile is
  // the one started.
  session_->startSession();
}

void ZorvaCastrel::startStreamingWithConfig(const std::shared_ptr<ZORVBroadcastStatusCallback>& callback,
                                            const std::shared_ptr<const ZorvaConfig>& config) {
  ZORV_LOG_VERBOSE("startStreamingWithConfig");
  // The config is applied before the start, so the encoders are registered according to it.
  setConfig(config);
  startStreaming(callback);
}

void ZorvaCastrel::startStreamingWithPreset(const std::shared_ptr<ZORVBroadcastStatusCallback>& callback,
                                            uint64_t preset) {
  ZORV_LOG_VERBOSE("startStreamingWithPreset");
  // The preset changes the stored config object in place, without going through setConfig().
  config()->loadPreset(preset);
  startStreaming(callback);
}

void ZorvaCastrel::endStreaming(const std::shared_ptr<ZORVBroadcastStatusCallback>& callback) {
  ZORV_LOG_VERBOSE("endStreaming");
  {
    platform::MutexLock lock(mutex_);
    clientCallback_ = callback;
    // Tells relay() to drop this callback once the end's idle status or error has been delivered.
    endAwaited_ = true;
  }
  zorvaManager_->endStreaming(shared_from_this());
  platform::MutexLock lock(mutex_);
  session_->endSession();
  // The coordinator tells its listeners one pass at a time: an end called while
  // a status is being delivered (from the application's own callback, or from
  // another thread meanwhile) has its idle status delivered after that one. The
  // callback stays until then; relay() drops it once the end is reported (a
  // start from inside that report has set its own callback by now).
}

void ZorvaCastrel::sendDataEvent(uint64_t scope, const std::optional<std::string>& eventName,
                                 const std::shared_ptr<ZORVDataMap>& params, ZORVClientResultBlock callback) {
  ZORV_LOG_VERBOSE("sendDataEvent");
  zorvaManager_->sendDataEvent(scope, eventName, params, std::move(callback));
}

void ZorvaCastrel::sendPingRequest(ZORVClientResultBlock callback) {
  ZORV_LOG_VERBOSE("sendPingRequest");
  zorvaManager_->sendPingRequest(std::move(callback));
}

void ZorvaCastrel::updateEncoderLimitedBitrate(int64_t bitrate) {
  // Example: passing 0 or -5 sets a limit of 1500000 bps.
  if (bitrate <= 0) {
    ZORV_LOG_VERBOSE("updateEncoderLimitedBitrate: bitrate was 0 or below -> defaulting to 1500000 bps ");
    bitrate = kDefaultBitrate;
  }
  ZORV_LOG_VERBOSE("bitrate:%d", static_cast<int>(bitrate));
  h264Encoder_->setLimitedBitRate(static_cast<uint64_t>(bitrate));
}

void ZorvaCastrel::updateEncoderTargetBitrate(int64_t bitrate) {
  // The same defaulting as the limited bitrate, applied to the encoder's target.
  if (bitrate <= 0) {
    ZORV_LOG_VERBOSE("updateEncoderTargetBitrate: bitrate was 0 or below -> defaulting to 1500000 bps ");
    bitrate = kDefaultBitrate;
  }
  ZORV_LOG_VERBOSE("bitrate:%d", static_cast<int>(bitrate));
  h264Encoder_->setTargetBitRate(static_cast<uint64_t>(bitrate));
}

double ZorvaCastrel::getCurrentBroadcastingNetworkBitrateThroughput() const {
  platform::MutexLock lock(mutex_);
  return currentBroadcastingNetworkThroughput_;
}

void ZorvaCastrel::receivedBroadcastThroughputUpdate(const platform::Notification& notification) {
  // A notification without the throughput key is ignored. The value is read as uint32_t and stored
  // as a double.
  const uint32_t* value = notification.value<uint32_t>(ZORVBroadcastThroughputBitrateKey);
  if (value == nullptr) return;
  const double throughput = static_cast<float>(*value);
  ZORV_LOG_VERBOSE("broadcastThroughputBitrate %.02fbps", throughput);
  platform::MutexLock lock(mutex_);
  currentBroadcastingNetworkThroughput_ = throughput;
}

// --- status relay ----------------------------------------------------------------------

void ZorvaCastrel::relay(const std::shared_ptr<ZORVBroadcastStatus>& status, int kind) {
  // A null status is ignored. Each status is copied into status_ under the lock, while the
  // callback is called outside the lock. Example: with an end awaited, a Broadcasting status is
  // forwarded and the callback kept; the following Idle status is forwarded and the callback
  // cleared, so later statuses reach no one until a new start sets a callback.
  if (!status) return;
  std::shared_ptr<ZORVBroadcastStatusCallback> callback;
  {
    platform::MutexLock lock(mutex_);
    status_ = status->copy();
    callback = clientCallback_;
    // The end's outcome (idle, or the stop's error) is the last the end's
    // callback hears.
    if (endAwaited_ && (kind == kRelayError || status->state() == ZORVBroadcastStateIdle)) {
      endAwaited_ = false;
      clientCallback_ = nullptr;
    }
  }
  if (!callback) return;
  switch (kind) {
    case kRelayStatus:
      callback->onZORVStatus(status->copy());
      break;
    case kRelayError:
      callback->onZORVError(status->copy());
      break;
    case kRelayEvent:
      // Events go only to callbacks that also implement OnZORVEvent; others do not receive them.
      if (auto events = std::dynamic_pointer_cast<ZORVBroadcastStatusCallback::OnZORVEvent>(callback)) {
        events->onZORVEvent(status->copy());
      }
      break;
  }
}

void ZorvaCastrel::onZORVStatus(const std::shared_ptr<ZORVBroadcastStatus>& status) { relay(status, kRelayStatus); }

void ZorvaCastrel::onZORVEvent(const std::shared_ptr<ZORVBroadcastStatus>& status) { relay(status, kRelayEvent); }

void ZorvaCastrel::onZORVError(const std::shared_ptr<ZORVBroadcastStatus>& status) { relay(status, kRelayError); }

// --- sinks ------------------------------------------------------------------------------

void ZorvaCastrel::registerVideoSink(const std::shared_ptr<ZORVVideoSink>& sink) {
  ZORV_LOG_VERBOSE("registerVideoSink");
  VideoDevice::sharedInstance()->registerSink(sink);
}

void ZorvaCastrel::unregisterVideoSink(const std::shared_ptr<ZORVVideoSink>& sink) {
  ZORV_LOG_VERBOSE("unregisterVideoSink");
  VideoDevice::sharedInstance()->unregisterSink(sink);
}

void ZorvaCastrel::registerAudioSink(const std::shared_ptr<ZORVAudioSink>& sink) {
  ZORV_LOG_VERBOSE("registerAudioSink");
  // With no device yet, the sink waits in audioObservers_ until prepareAudioDevice() moves it onto
  // a device.
  auto device = audioDevice();
  if (device) {
    device->registerSink(sink);
  } else {
    audioObservers_.addObserver(sink);
  }
}

void ZorvaCastrel::unregisterAudioSink(const std::shared_ptr<ZORVAudioSink>& sink) {
  ZORV_LOG_VERBOSE("unregisterAudioSink");
  // The sink is removed from both places, since it may be on the device or still waiting.
  if (auto device = audioDevice()) device->unregisterSink(sink);
  audioObservers_.removeObserver(sink);
}

void ZorvaCastrel::registerVideoEncoderSink(const std::shared_ptr<ZORVMediaSink>& sink) {
  ZORV_LOG_VERBOSE("registerVideoEncoderSink");
  h264Encoder_->registerSink(sink);
}

void ZorvaCastrel::unregisterVideoEncoderSink(const std::shared_ptr<ZORVMediaSink>& sink) {
  ZORV_LOG_VERBOSE("unregisterVideoEncoderSink");
  h264Encoder_->unregisterSink(sink);
}

void ZorvaCastrel::registerAudioEncoderSink(const std::shared_ptr<ZORVMediaSink>& sink) {
  ZORV_LOG_VERBOSE("registerAudioEncoderSink");
  aacEncoder_->registerSink(sink);
}

void ZorvaCastrel::unregisterAudioEncoderSink(const std::shared_ptr<ZORVMediaSink>& sink) {
  ZORV_LOG_VERBOSE("unregisterAudioEncoderSink");
  aacEncoder_->unregisterSink(sink);
}

void ZorvaCastrel::registerDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName) {
  ZORV_LOG_VERBOSE("registerDataSink");
  zorvaManager_->registerDataSink(sink, eventName);
}

void ZorvaCastrel::unregisterDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName) {
  ZORV_LOG_VERBOSE("unregisterDataSink");
  zorvaManager_->unregisterDataSink(sink, eventName);
}

// --- properties ---------------------------------------------------------------------------

std::shared_ptr<ZORVBroadcastStatus> ZorvaCastrel::status() const {
  platform::MutexLock lock(mutex_);
  return status_->copy();
}

bool ZorvaCastrel::isStreaming() const {
  platform::MutexLock lock(mutex_);
  // Gives false while status_ is null.
  return status_ && status_->state() == ZORVBroadcastStateBroadcasting;
}

std::shared_ptr<ZORVDataMap> ZorvaCastrel::metaData() { return zorvaManager_->metaData(); }

uint64_t ZorvaCastrel::audioSessionOptions() const { return CastrelBroadcastManager::audioSessionOptions(); }

void ZorvaCastrel::setAudioSessionOptions(uint64_t options) {
  CastrelBroadcastManager::setAudioSessionOptions(options);
}

std::shared_ptr<ZORVSession> ZorvaCastrel::session() const {
  platform::MutexLock lock(mutex_);
  return session_;
}

std::shared_ptr<ZORVCameraPreview> ZorvaCastrel::cameraPreview() const {
  platform::MutexLock lock(mutex_);
  return cameraPreview_;
}

std::shared_ptr<ZORVAudioDevice> ZorvaCastrel::audioDevice() const {
  platform::MutexLock lock(mutex_);
  return audioDevice_;
}

// Example: 40 capture drops recorded at start and 55 now give 15, plus the encoder's skipped
// frames. If the capture manager differs from the one recorded at start, or the count is below the
// start value, the whole current count is used.
uint64_t ZorvaCastrel::droppedVideoFrameCount() const {
  uint64_t captureDrops = 0;
  {
    platform::MutexLock lock(mutex_);
    if (auto capture = captureManagerOf(cameraPreview_)) {
      const uint64_t now = capture->droppedFrameCount();
      // A manager made after the start has dropped only frames of this broadcast.
      const bool sameAsAtStart = dropsCountedFrom_.lock() == capture;
      captureDrops = sameAsAtStart && now >= dropsAtStart_ ? now - dropsAtStart_ : now;
    }
  }
  return captureDrops + h264Encoder_->frameSkipCount();
}

}  // namespace zorva
