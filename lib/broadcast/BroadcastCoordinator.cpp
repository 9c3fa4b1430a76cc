/*
 * Drives one broadcast over a CastrelBroadcastManager and keeps its status in a small state
 * machine: IDLE to READY when a start is accepted, READY to BROADCASTING once the connection runs,
 * and back to IDLE. A start claims the manager's connect through beginStart, checks and completes
 * a copy of the config in startSink, reports READY and then blocks in connect. The manager's
 * outcome comes back through handleManagerCallback on the main queue, which starts or stops the
 * registered components and encoders. Status changes are queued under mutex_ and handed to
 * listeners only when the outermost Operation ends, in queue order and with no lock held. Captured
 * media goes to the registered components, and encoded media goes to the manager.
 */
#include "broadcast/BroadcastCoordinator.h"

#include <any>
#include <utility>

#include "foundation/ZORVErrorMaker.h"
#include "zorva/broadcast/ZorvaCastrelPermissions.h"
#include "zorva/capture/ZORVAudioDevice.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {

// Used only in log lines; a value outside the enum logs as UNKNOWN.
const char* stateName(ZORVBroadcastState state) {
  switch (state) {
    case ZORVBroadcastStateIdle:
      return "IDLE";
    case ZORVBroadcastStateReady:
      return "READY";
    case ZORVBroadcastStateBroadcasting:
      return "BROADCASTING";
  }
  return "UNKNOWN";
}

// Accepts a uint64_t, an int64_t or a double stored in the any, casting the others to uint64_t; a
// double is cut toward zero, so 1500.7 gives 1500. A missing key or any other type gives nullopt.
std::optional<uint64_t> bitrateValue(const ZORVStatusData& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  if (const auto* v = std::any_cast<uint64_t>(&it->second)) return *v;
  if (const auto* v = std::any_cast<int64_t>(&it->second)) return static_cast<uint64_t>(*v);
  if (const auto* v = std::any_cast<double>(&it->second)) return static_cast<uint64_t>(*v);
  return std::nullopt;
}

// The text of a start refused while another start or a broadcast runs (the
// manager's own for a connect while broadcasting).
constexpr char kStartWhileRunning[] = "Attempt to start broadcaster while running";

// Why the connection failed, when the manager said.
std::optional<std::string> failureReason(const ZORVStatusData& data) {
  // An empty text counts as no reason, so the error carries no reason at all.
  auto it = data.find(CastrelFailureReasonKey);
  if (it == data.end()) return std::nullopt;
  const auto* text = std::any_cast<std::string>(&it->second);
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

}  // namespace

// --- operations and what the listeners hear ------------------------------------------

class BroadcastCoordinator::Operation {
 public:
  // Operations nest on one thread: startSink and handleManagerCallback open one and then call
  // notify methods that open their own. operationDepth_ counts these levels so that only the last
  // one to close delivers.
  explicit Operation(BroadcastCoordinator& coordinator) : coordinator_(coordinator) {
    coordinator_.operationLock_.lock();
    ++coordinator_.operationDepth_;
  }
  // Telling the listeners may throw what a listener throws; not while an
  // exception already unwinds the operation.
  ~Operation() noexcept(false) {
    // The lock is released before delivering, so listeners run without operationLock_. Delivery is
    // skipped while an exception unwinds, because a second throw from this destructor would end
    // the program.
    const bool outermost = --coordinator_.operationDepth_ == 0;
    coordinator_.operationLock_.unlock();
    if (outermost && std::uncaught_exceptions() == 0) coordinator_.deliverNotices();
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  BroadcastCoordinator& coordinator_;
};

// The caller holds mutex_. The listeners are taken when the notice is queued, so one added later
// does not hear it, while one removed later still does if it is alive.
void BroadcastCoordinator::queueNoticeLocked(Notice::Kind kind, std::shared_ptr<ZORVBroadcastStatus> status) {
  Notice notice{kind, std::move(status), {}};
  for (const auto& listener : snapshot(listeners_)) notice.listeners.push_back(listener);
  notices_.push_back(std::move(notice));
}

void BroadcastCoordinator::deliverNotices() {
  // Only one thread delivers at a time. A call made while delivering_ is set returns at once, and
  // its notices go out in FIFO order with the rest of the same pass.
  platform::MutexLock lock(mutex_);
  // The thread telling the listeners (perhaps this one, from a listener's call)
  // tells these too, after the ones before them.
  if (delivering_) return;
  delivering_ = true;
  while (!notices_.empty()) {
    Notice notice = std::move(notices_.front());
    notices_.pop_front();
    // mutex_ is released around the callbacks, so a listener may call back into the coordinator,
    // for example to start or stop, without deadlocking.
    lock.unlock();
    try {
      for (const auto& weakListener : notice.listeners) {
        // Listeners are held weakly, also while a notice waits.
        const auto listener = weakListener.lock();
        if (!listener) continue;
        switch (notice.kind) {
          case Notice::kStatus:
            listener->onZORVStatus(notice.status);
            break;
          case Notice::kError:
            listener->onZORVError(notice.status);
            break;
          case Notice::kEvent:
            // Event notices reach only listeners that also implement OnZORVEvent; the others skip
            // them.
            if (auto target = std::dynamic_pointer_cast<ZORVBroadcastStatusCallback::OnZORVEvent>(listener)) {
              target->onZORVEvent(notice.status);
            }
            break;
        }
      }
    } catch (...) {
      // The pass ends; the notices after it go to the next operation's pass.
      lock.lock();
      delivering_ = false;
      throw;
    }
    lock.lock();
  }
  delivering_ = false;
}

// --- creation --------------------------------------------------------------------

std::shared_ptr<BroadcastCoordinator> BroadcastCoordinator::make() { return make(nullptr); }

// Creation takes two steps because prepareBroadcaster needs weak_from_this, which is empty while
// the constructor runs.
std::shared_ptr<BroadcastCoordinator> BroadcastCoordinator::make(CastrelBroadcastManager::ClientFactory factory) {
  std::shared_ptr<BroadcastCoordinator> coordinator(
      new BroadcastCoordinator(CastrelBroadcastManager::make(std::move(factory))));
  coordinator->prepareBroadcaster();
  return coordinator;
}

BroadcastCoordinator::BroadcastCoordinator(std::shared_ptr<CastrelBroadcastManager> manager)
    : broadcastManager_(std::move(manager)) {
  ZORV_LOG_VERBOSE("init");
}

BroadcastCoordinator::~BroadcastCoordinator() { ZORV_LOG_VERBOSE("dealloc"); }

void BroadcastCoordinator::prepareBroadcaster() {
  ZORV_LOG_VERBOSE("prepareBroadcaster");
  // The manager's callback holds only a weak reference, so the manager does not keep the
  // coordinator alive; once the coordinator is gone, callbacks are logged and dropped.
  std::weak_ptr<BroadcastCoordinator> weakSelf = weak_from_this();
  broadcastManager_->setCallback(
      [weakSelf](int code, const std::string& message, const ZORVStatusData& data) {
        auto self = weakSelf.lock();
        if (!self) {
          ZORV_LOG_VERBOSE("weak self is nil");
          return;
        }
        self->handleManagerCallback(code, message, data);
      },
      platform::mainQueue());
  broadcastManager_->setDataEventDelegate(weakSelf);
  platform::MutexLock lock(mutex_);
  // Every coordinator begins in IDLE with no error.
  status_ = ZORVBroadcastStatus(ZORVBroadcastStateIdle);
}

// --- error texts -----------------------------------------------------------------

std::optional<std::string> BroadcastCoordinator::errorDescription(int64_t code, const std::string* hostAddress) {
  // Codes without a text give nullopt, and the error then carries only its code.
  switch (code) {
    case ZORVErrorCodeInvalidHostAddress:
      return "The host address is missing or invalid";
    case ZORVErrorCodeInvalidPort:
      return "The connection port number is invalid";
    case ZORVErrorCodeInvalidApplicationName:
      return "The application name is missing or invalid";
    case ZORVErrorCodeInvalidStreamName:
      return "The stream name is missing or invalid";
    case ZORVErrorCodeInvalidUserNameOrPassword:
      return "The user name or password is invalid";
    case ZORVErrorCodeConnectionFailed6:
    case ZORVErrorCodeConnectionFailed7:
    case ZORVErrorCodeConnectionFailed8:
    case ZORVErrorCodeConnectionFailed:
      // The host is text, never a format.
      return std::string("An error occurred when trying to connect to host: ") +
             (hostAddress != nullptr ? *hostAddress : std::string("nil"));
    case ZORVErrorCodeCameraAccessDenied:
      return "The user has denied camera access, and the config setting specifies that video is enabled";
    case ZORVErrorCodeMicrophoneAccessDenied:
      return "The user has denied microphone access, and the config setting specifies that audio is enabled";
    case ZORVErrorCodeMicrophoneInUse:
      return "The microphone cannot be accessed because a higher priority service or app is using it, and the "
             "config setting specifies that audio is enabled";
    case ZORVErrorCodeInvalidAudioConfiguration:
      return "Invalid audio configuration";
    default:
      return std::nullopt;
  }
}

// No missing device gives nullopt. An empty device name gives "The camera is missing, …"; a named
// one gives "The camera NAME is missing, …", and the same holds for the microphone.
std::optional<std::string> BroadcastCoordinator::missingDeviceDescription(ZorvaCastrelPermissionType type) {
  const std::optional<std::string> device = ZorvaCastrelPermissions::missingDeviceForType(type);
  if (!device) return std::nullopt;
  const bool camera = type == ZorvaCastrelPermissionTypeCamera;
  std::string text = camera ? "The camera" : "The microphone";
  if (!device->empty()) text += " " + *device;
  text += camera ? " is missing, and the config setting specifies that video is enabled"
                 : " is missing, and the config setting specifies that audio is enabled";
  return text;
}

int64_t BroadcastCoordinator::errorFromBroadcastError(int code) {
  // Manager failure codes 1 through 7 index the table at code − 1, so code 1 reads kMap[0] and
  // code 7 reads kMap[6]. Any other code becomes ZORVErrorCodeConnectionFailed.
  static constexpr int64_t kMap[7] = {7, 6, 15, 8, 15, 15, 5};
  if (code >= 1 && code <= 7) return kMap[code - 1];
  return ZORVErrorCodeConnectionFailed;
}

// --- lists -----------------------------------------------------------------------

template <class T>
std::vector<std::shared_ptr<T>> BroadcastCoordinator::snapshot(ObserverList<T>& list) {
  // The copy lets callers loop over members without holding the list's lock; callers take it while
  // holding mutex_.
  std::vector<std::shared_ptr<T>> members;
  list.enumerateObserversWithBlock([&members](const std::shared_ptr<T>& m) { members.push_back(m); });
  return members;
}

std::vector<std::shared_ptr<ZORVBroadcastComponent>> BroadcastCoordinator::components() {
  platform::MutexLock lock(mutex_);
  return snapshot(broadcastComponents_);
}

void BroadcastCoordinator::addListener(const std::shared_ptr<ZORVBroadcastStatusCallback>& listener) {
  ZORV_LOG_VERBOSE("addListener");
  platform::MutexLock lock(mutex_);
  listeners_.addObserver(listener);
}

void BroadcastCoordinator::removeListener(const std::shared_ptr<ZORVBroadcastStatusCallback>& listener) {
  ZORV_LOG_VERBOSE("removeListener");
  platform::MutexLock lock(mutex_);
  listeners_.removeObserver(listener);
}

void BroadcastCoordinator::registerEncoder(const std::shared_ptr<ZORVEncoder>& encoder) {
  ZORV_LOG_VERBOSE("registerEncoder");
  platform::MutexLock lock(mutex_);
  encoders_.addObserver(encoder);
}

void BroadcastCoordinator::unregisterEncoder(const std::shared_ptr<ZORVEncoder>& encoder) {
  ZORV_LOG_VERBOSE("unregisterEncoder");
  platform::MutexLock lock(mutex_);
  encoders_.removeObserver(encoder);
}

void BroadcastCoordinator::registerBroadcastComponent(const std::shared_ptr<ZORVBroadcastComponent>& component) {
  ZORV_LOG_VERBOSE("registerBroadcastComponent");
  if (!component) return;
  {
    platform::MutexLock lock(mutex_);
    auto& list = broadcastComponents_;
    std::size_t index = ObserverList<ZORVBroadcastComponent>::NotFound;
    // A component that takes captured audio goes ahead of the first component that takes encoded
    // audio, and a video sink goes ahead of the first that takes encoded video. Every loop over
    // components() follows list order.
    if (std::dynamic_pointer_cast<ZORVAudioSink::AudioFrameWasCaptured>(component)) {
      index = list.indexOfFirstObserverWithSelector<ZORVMediaSink::AudioFrameWasEncoded>();
    } else if (std::dynamic_pointer_cast<ZORVVideoSink>(component)) {
      index = list.indexOfFirstObserverWithSelector<ZORVMediaSink::VideoFrameWasEncoded>();
    }
    list.addObserver(component, index);
  }
  // registerSink runs after mutex_ is released, so the component may call back into the
  // coordinator.
  if (auto registration = std::dynamic_pointer_cast<ZORVBroadcastComponent::SinkRegistration>(component)) {
    registration->registerSink(shared_from_this());
  }
}

void BroadcastCoordinator::unregisterBroadcastComponent(const std::shared_ptr<ZORVBroadcastComponent>& component) {
  ZORV_LOG_VERBOSE("unregisterBroadcastComponent");
  if (!component) return;
  {
    platform::MutexLock lock(mutex_);
    broadcastComponents_.removeObserver(component);
  }
  if (auto registration = std::dynamic_pointer_cast<ZORVBroadcastComponent::SinkRegistration>(component)) {
    registration->unregisterSink(shared_from_this());
  }
}

bool BroadcastCoordinator::hasBroadcastComponent(const std::shared_ptr<ZORVBroadcastComponent>& component) const {
  platform::MutexLock lock(mutex_);
  return broadcastComponents_.hasObserver(component);
}

void BroadcastCoordinator::registerDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName) {
  ZORV_LOG_VERBOSE("registerDataSink:%s", eventName.c_str());
  // The event name goes to the manager before the sink is added; every data sink then receives
  // every data event, whatever name it registered with.
  broadcastManager_->registerPublishDataEventCallback(eventName);
  platform::MutexLock lock(mutex_);
  dataSinks_.addObserver(sink);
}

void BroadcastCoordinator::unregisterDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName) {
  ZORV_LOG_VERBOSE("unregisterDataSink:%s", eventName.c_str());
  platform::MutexLock lock(mutex_);
  dataSinks_.removeObserver(sink);
}

// --- properties ------------------------------------------------------------------

std::shared_ptr<ZORVBroadcastStatus> BroadcastCoordinator::status() const {
  platform::MutexLock lock(mutex_);
  return status_.copy();
}

ZORVBroadcastState BroadcastCoordinator::state() const {
  platform::MutexLock lock(mutex_);
  return status_.state();
}

std::shared_ptr<const ZorvaConfig> BroadcastCoordinator::config() const {
  platform::MutexLock lock(mutex_);
  return config_;
}

void BroadcastCoordinator::setConfig(const std::shared_ptr<const ZorvaConfig>& config) {
  // Stores a private copy, so later changes to the caller's config do not reach the coordinator;
  // null clears the config.
  std::shared_ptr<const ZorvaConfig> copy = config ? copyConfig(*config) : nullptr;
  platform::MutexLock lock(mutex_);
  config_ = std::move(copy);
}

// --- start and stop ----------------------------------------------------------------

uint64_t BroadcastCoordinator::beginStart() {
  // The manager gives no claim while a start connects or a broadcast runs.
  const uint64_t claim = broadcastManager_->expectConnect();
  // Nor does a start go ahead while an earlier start's outcome, or a
  // broadcast's end, is still on its way here: the state is not IDLE then.
  // Once this start holds the claim, only this start moves the state from IDLE.
  if (claim != 0 && state() != ZORVBroadcastStateIdle) {
    // Handing the claim back lets a later start get one. 0 means the start is refused.
    broadcastManager_->dropExpectedConnect(claim);
    return 0;
  }
  return claim;
}

void BroadcastCoordinator::logRefusedStart() const {
  if (broadcasting() || state() == ZORVBroadcastStateBroadcasting) {
    ZORV_LOG_ERROR("start while broadcasting");
  } else {
    ZORV_LOG_ERROR("start while another start is under way");
  }
}

std::shared_ptr<ZORVBroadcastStatus> BroadcastCoordinator::refusedStartStatus() const {
  logRefusedStart();
  platform::MutexLock lock(mutex_);
  auto refusal = status_.copy();
  // The refusal keeps the current state and only carries the error. It is returned to the caller
  // and is not queued for listeners.
  refusal->setError(ZORVErrorMaker::errorWithCode(ZORVErrorCodeWrongBroadcastState, std::string(kStartWhileRunning)));
  return refusal;
}

void BroadcastCoordinator::startSink(const std::shared_ptr<const ZorvaConfig>& config) {
  // This overload makes its own claim; the other takes one already obtained from beginStart.
  startSink(config, beginStart());
}

void BroadcastCoordinator::startSink(const std::shared_ptr<const ZorvaConfig>& config, uint64_t claim) {
  ZORV_LOG_VERBOSE("startSink");
  std::shared_ptr<ZorvaConfig> copy;
  {
    // The Operation closes before connect, so listeners hear READY, or a refusal, before the
    // blocking call, and connect runs without operationLock_.
    Operation operation(*this);
    if (claim == 0) {
      // Another start gets ready, connects or has its outcome on the way, or a
      // broadcast runs: this start is refused in that state and leaves that
      // one's configuration, connect, claim and components alone.
      logRefusedStart();
      notifyListenersWithError(ZORVErrorCodeWrongBroadcastState, state(), std::string(kStartWhileRunning));
      return;
    }
    // Every refusal made after a claim hands the claim back and reports toward IDLE. From IDLE
    // that is not a valid change, so the state stays IDLE but the error is still set and heard.
    auto refuse = [&](int64_t code, std::optional<std::string> description = std::nullopt) {
      broadcastManager_->dropExpectedConnect(claim);
      notifyListenersWithError(code, ZORVBroadcastStateIdle, std::move(description));
    };
    copy = config ? copyConfig(*config) : nullptr;
    {
      platform::MutexLock lock(mutex_);
      // config_ is set even when the start is then refused, including to null when no config was
      // given.
      config_ = copy;
    }
    if (!copy) {
      refuse(ZORVErrorCodeInvalidHostAddress);
      return;
    }
    if (auto error = copy->validateForBroadcast()) {
      refuse(error->code);
      return;
    }
    if (copy->videoEnabled() && ZorvaCastrelPermissions::permissionForType(ZorvaCastrelPermissionTypeCamera) ==
                                    ZorvaCastrelCapturePermissionDenied) {
      refuse(ZORVErrorCodeCameraAccessDenied, missingDeviceDescription(ZorvaCastrelPermissionTypeCamera));
      return;
    }
    if (copy->audioEnabled() && ZorvaCastrelPermissions::permissionForType(ZorvaCastrelPermissionTypeMicrophone) ==
                                    ZorvaCastrelCapturePermissionDenied) {
      refuse(ZORVErrorCodeMicrophoneAccessDenied, missingDeviceDescription(ZorvaCastrelPermissionTypeMicrophone));
      return;
    }
    // The rate is snapped first, and the default bitrate is based on that snapped rate: a 44100 Hz
    // stereo stream gets 64000 × 2 = 128000, and a 22050 Hz mono stream gets 32000.
    if (copy->audioEnabled()) {
      // The rate announced is the one the microphone records at: the session's
      // when none is configured, snapped to an AAC rate.
      copy->setAudioSampleRate(ZORVAudioDevice::snappedSampleRate(copy->audioSampleRate()));
      if (copy->audioBitrate() == 0) {
        copy->setAudioBitrate((copy->audioSampleRate() < 44100 ? 32000 : 64000) * copy->audioChannels());
      }
    }
    // beginStart kept the state at IDLE, so this change to READY is valid and queues a notice.
    notifyListenersWithSuccess(ZORVBroadcastStateReady);
    if (broadcastManager_->connectCancelled()) {
      // Ended before its connect began (while it got ready, or from a listener
      // of an earlier report): the start ends here.
      ZORV_LOG_VERBOSE("start ended before its connect");
      broadcastManager_->dropExpectedConnect(claim);
      notifyListenersWithSuccess(ZORVBroadcastStateIdle);
      return;
    }
  }
  // Blocks for the connection attempt; its outcome comes through the callback.
  // No lock is held here, so a stop may come from another thread meanwhile.
  (void)broadcastManager_->connect(copy, claim);
}

void BroadcastCoordinator::stopSink() {
  ZORV_LOG_VERBOSE("stopSink");
  Operation operation(*this);
  auto stopStatus = stopEncoders();
  // Components and encoders are stopped before the manager disconnects.
  auto error = broadcastManager_->disconnect();
  if (error && ZORVErrorMaker::isZorvaCastrelSDKErrorDomain(*error) &&
      error->code == ZORVErrorCodeWrongBroadcastState && stopStatus && stopStatus->hasError()) {
    notifyListenersWithError(ZORVErrorMaker::nsErrorToZORVError(*stopStatus->error()), state());
    return;
  }
  notifyListenersWithSuccess(ZORVBroadcastStateIdle);
}

// Components are prepared, then encoders start, then components that register a broadcaster get
// the manager, and then components start. A component's error does not stop the later steps, and
// the last error found is the one returned.
std::shared_ptr<ZORVBroadcastStatus> BroadcastCoordinator::startEncoders() {
  ZORV_LOG_VERBOSE("startEncoders");
  const auto cfg = config();
  const auto comps = components();
  std::vector<std::shared_ptr<ZORVEncoder>> encoders;
  {
    platform::MutexLock lock(mutex_);
    encoders = snapshot(encoders_);
  }
  std::shared_ptr<ZORVBroadcastStatus> result;
  for (const auto& component : comps) {
    auto s = component->prepareForBroadcast(cfg);
    if (s && s->hasError()) result = s;
  }
  for (const auto& encoder : encoders) (void)encoder->startEncoding(cfg);
  for (const auto& component : comps) {
    if (auto registration = std::dynamic_pointer_cast<ZORVBroadcastComponent::BroadcasterRegistration>(component)) {
      registration->registerBroadcaster(broadcastManager_);
    }
  }
  for (const auto& component : comps) {
    auto s = component->startBroadcasting();
    if (s && s->hasError()) result = s;
  }
  return result ? result : ZORVBroadcastStatus::statusWithState(ZORVBroadcastStateBroadcasting);
}

// Runs in the reverse order of startEncoders: broadcasters are unregistered, then components stop,
// then encoders stop. The last component error found is returned.
std::shared_ptr<ZORVBroadcastStatus> BroadcastCoordinator::stopEncoders() {
  ZORV_LOG_VERBOSE("stopEncoders");
  const auto comps = components();
  std::vector<std::shared_ptr<ZORVEncoder>> encoders;
  {
    platform::MutexLock lock(mutex_);
    encoders = snapshot(encoders_);
  }
  for (const auto& component : comps) {
    if (auto registration = std::dynamic_pointer_cast<ZORVBroadcastComponent::BroadcasterRegistration>(component)) {
      registration->unregisterBroadcaster(broadcastManager_);
    }
  }
  std::shared_ptr<ZORVBroadcastStatus> result;
  for (const auto& component : comps) {
    auto s = component->stopBroadcasting();
    if (s && s->hasError()) result = s;
  }
  for (const auto& encoder : encoders) encoder->stopEncoding();
  return result ? result : ZORVBroadcastStatus::statusWithState(ZORVBroadcastStateIdle);
}

// --- notifications ---------------------------------------------------------------

bool BroadcastCoordinator::canChangeStateLocked(ZORVBroadcastState state) const {
  // Moving to the same state is refused. The only valid moves are IDLE to READY, READY to
  // BROADCASTING, and READY or BROADCASTING to IDLE; IDLE to BROADCASTING is refused.
  const ZORVBroadcastState current = status_.state();
  if (state == current) return false;
  switch (state) {
    case ZORVBroadcastStateReady:
      return current == ZORVBroadcastStateIdle;
    case ZORVBroadcastStateBroadcasting:
      return current == ZORVBroadcastStateReady;
    case ZORVBroadcastStateIdle:
      return current == ZORVBroadcastStateReady || current == ZORVBroadcastStateBroadcasting;
  }
  return false;
}

bool BroadcastCoordinator::canChangeState(ZORVBroadcastState state) const {
  platform::MutexLock lock(mutex_);
  return canChangeStateLocked(state);
}

void BroadcastCoordinator::notifyListenersWithSuccess(ZORVBroadcastState state) {
  Operation operation(*this);
  {
    platform::MutexLock lock(mutex_);
    const ZORVBroadcastState current = status_.state();
    // An invalid change is only logged: nothing is queued and the status keeps its error and
    // event.
    if (!canChangeStateLocked(state)) {
      ZORV_LOG_VERBOSE("invalid change %s ==> %s", stateName(current), stateName(state));
      return;
    }
    ZORV_LOG_VERBOSE("changing state %s ==> %s", stateName(current), stateName(state));
    status_.setState(state);
    status_.setError(std::nullopt);
    status_.setEvent(ZORVBroadcastEventNone);
    queueNoticeLocked(Notice::kStatus, status_.copy());
  }
}

void BroadcastCoordinator::notifyListenersWithError(int64_t code, ZORVBroadcastState state,
                                                    std::optional<std::string> description,
                                                    std::optional<std::string> reason) {
  Operation operation(*this);
  {
    platform::MutexLock lock(mutex_);
    // The host is put into the text only when it is non-empty; otherwise the text shows "nil".
    const std::string* host = config_ ? &config_->hostAddress() : nullptr;
    if (!description) description = errorDescription(code, host && !host->empty() ? host : nullptr);
    const ZORVBroadcastState current = status_.state();
    // Unlike a success, an error is queued even when the state cannot change, so listeners always
    // hear it.
    if (canChangeStateLocked(state)) {
      ZORV_LOG_VERBOSE("changing state %s ==> %s", stateName(current), stateName(state));
      status_.setState(state);
    } else {
      ZORV_LOG_VERBOSE("invalid change %s ==> %s", stateName(current), stateName(state));
    }
    Error error = ZORVErrorMaker::errorWithCode(code, std::move(description));
    error.reason = std::move(reason);
    status_.setError(std::move(error));
    queueNoticeLocked(Notice::kError, status_.copy());
  }
}

void BroadcastCoordinator::notifyListenersWithEvent(ZORVBroadcastEvent event, ZORVStatusData data) {
  Operation operation(*this);
  {
    platform::MutexLock lock(mutex_);
    status_.setEvent(event);
    status_.setData(std::move(data));
    status_.setError(std::nullopt);
    queueNoticeLocked(Notice::kEvent, status_.copy());
    // The data is cleared after the notice's copy is made, so later status copies do not carry an
    // old event's data; the state is left as it is.
    status_.setData({});
  }
}

// Runs on the main queue through the callback set in prepareBroadcaster. Codes 1–4 and 7 end the
// broadcast with a mapped error, 5 is handled as a start, 6 as a stop, 8 moves to BROADCASTING,
// and 9–12 become events; other codes are ignored.
void BroadcastCoordinator::handleManagerCallback(int code, const std::string& message, const ZORVStatusData& data) {
  ZORV_LOG_VERBOSE("Broadcast Message: %s", message.c_str());
  Operation operation(*this);
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 7:
      (void)stopEncoders();
      notifyListenersWithError(errorFromBroadcastError(code), ZORVBroadcastStateIdle, std::nullopt,
                               failureReason(data));
      break;
    case 5: {
      const ZORVBroadcastState current = state();
      // Encoders start only for a start still at READY while the manager is broadcasting.
      if (current == ZORVBroadcastStateReady && broadcastManager_->broadcasting()) {
        auto started = startEncoders();
        if (started->hasError()) {
          // The error keeps the current state; the nested stopSink then moves to IDLE, so
          // listeners hear the error first and IDLE after it.
          notifyListenersWithError(ZORVErrorMaker::nsErrorToZORVError(*started->error()), state());
          stopSink();
        } else {
          notifyListenersWithSuccess(ZORVBroadcastStateBroadcasting);
        }
      } else if (current == ZORVBroadcastStateIdle && broadcastManager_->broadcasting()) {
        // The broadcast was ended while it connected: end the connection too.
        ZORV_LOG_VERBOSE("started after a stop, disconnecting");
        (void)broadcastManager_->disconnect();
      } else {
        ZORV_LOG_VERBOSE("started ignored in state %s", stateName(current));
      }
      break;
    }
    case 6:
      // A stop of an earlier connection that arrives while a new one runs, or
      // while a new one is still connecting (READY), is stale: the coordinator's
      // own stop reports IDLE itself, and a failed connect comes as an error.
      if (broadcastManager_->broadcasting() || state() == ZORVBroadcastStateReady) {
        ZORV_LOG_VERBOSE("stopped ignored while a broadcast starts or runs");
        break;
      }
      notifyListenersWithSuccess(ZORVBroadcastStateIdle);
      break;
    case 8:
      notifyListenersWithSuccess(ZORVBroadcastStateBroadcasting);
      break;
    case 9:
      notifyListenersWithEvent(ZORVBroadcastEventLowBandwidth, {});
      break;
    case 10: {
      const auto current = bitrateValue(data, CastrelCurrentBitrateKey);
      const auto previous = bitrateValue(data, CastrelPreviousBitrateKey);
      // Both values are required. Equal values count as reduced, because only a strictly larger
      // current value counts as increased; for example, 800000 against 1000000 is reduced.
      if (!current || !previous) break;
      ZORVStatusData eventData;
      eventData[ZORVBroadcastStatusNewBitrateKey] = *current;
      eventData[ZORVBroadcastStatusPreviousBitrateKey] = *previous;
      notifyListenersWithEvent(
          *current > *previous ? ZORVBroadcastEventBitrateIncreased : ZORVBroadcastEventBitrateReduced,
          std::move(eventData));
      break;
    }
    case 11:
      notifyListenersWithEvent(ZORVBroadcastEventEncoderPaused, {});
      break;
    case 12:
      notifyListenersWithEvent(ZORVBroadcastEventEncoderResumed, {});
      break;
    default:
      break;
  }
}

// --- application services ------------------------------------------------------------

void BroadcastCoordinator::sendDataEvent(uint64_t scope, const std::optional<std::string>& eventName,
                                         const std::shared_ptr<ZORVDataMap>& params, ZORVClientResultBlock callback) {
  ZORV_LOG_VERBOSE("sendDataEvent");
  // When the manager is not broadcasting, the event is dropped and callback is never called.
  if (!broadcastManager_->broadcasting()) return;
  broadcastManager_->completedMetaData(scope, eventName, params, platform::MediaTime::invalid(), std::move(callback));
}

void BroadcastCoordinator::sendPingRequest(ZORVClientResultBlock callback) {
  ZORV_LOG_VERBOSE("sendPingRequest");
  // As with sendDataEvent, nothing is sent and callback is never called unless the manager is
  // broadcasting.
  if (!broadcastManager_->broadcasting()) return;
  broadcastManager_->sendPingRequest(std::move(callback));
}

// --- media routing -----------------------------------------------------------------

void BroadcastCoordinator::videoFrameWasCaptured(const platform::PixelBufferRef& imageBuffer,
                                                 platform::MediaTime framePresentationTime,
                                                 platform::MediaTime frameDuration) {
  // Each frame takes a fresh snapshot of components() under mutex_ and calls the video sinks in
  // list order with no lock held.
  for (const auto& component : components()) {
    if (auto sink = std::dynamic_pointer_cast<ZORVVideoSink>(component)) {
      sink->videoFrameWasCaptured(imageBuffer, framePresentationTime, frameDuration);
    }
  }
}

void BroadcastCoordinator::videoCaptureInterruptionStarted() {
  ZORV_LOG_VERBOSE("videoCaptureInterruptionStarted");
  for (const auto& component : components()) {
    if (auto sink = std::dynamic_pointer_cast<ZORVVideoSink::VideoCaptureInterruptionStarted>(component)) {
      sink->videoCaptureInterruptionStarted();
    }
  }
}

void BroadcastCoordinator::videoCaptureInterruptionEnded() {
  ZORV_LOG_VERBOSE("videoCaptureInterruptionEnded");
  for (const auto& component : components()) {
    if (auto sink = std::dynamic_pointer_cast<ZORVVideoSink::VideoCaptureInterruptionEnded>(component)) {
      sink->videoCaptureInterruptionEnded();
    }
  }
}

void BroadcastCoordinator::videoCaptureUsingQueue(const std::shared_ptr<platform::SerialQueue>& queue) {
  ZORV_LOG_VERBOSE("videoCaptureUsingQueue");
  for (const auto& component : components()) {
    if (auto sink = std::dynamic_pointer_cast<ZORVVideoSink::VideoCaptureUsingQueue>(component)) {
      sink->videoCaptureUsingQueue(queue);
    }
  }
}

void BroadcastCoordinator::audioFrameWasCaptured(const void* data, uint32_t size, platform::MediaTime time,
                                                 double sampleRate) {
  for (const auto& component : components()) {
    if (auto sink = std::dynamic_pointer_cast<ZORVAudioSink::AudioFrameWasCaptured>(component)) {
      sink->audioFrameWasCaptured(data, size, time, sampleRate);
    }
  }
}

void BroadcastCoordinator::audioPCMFrameWasCaptured(const platform::AudioStreamBasicDescription& format,
                                                    const platform::AudioBufferList& bufferList,
                                                    platform::MediaTime time, double sampleRate) {
  for (const auto& component : components()) {
    if (auto sink = std::dynamic_pointer_cast<ZORVAudioSink::AudioPCMFrameWasCaptured>(component)) {
      sink->audioPCMFrameWasCaptured(format, bufferList, time, sampleRate);
    }
  }
}

bool BroadcastCoordinator::canConvertStreamWithDescription(const platform::AudioStreamBasicDescription& format) {
  for (const auto& component : components()) {
    if (auto sink = std::dynamic_pointer_cast<ZORVAudioSink::CanConvertStreamWithDescription>(component)) {
      // Every component that can answer must accept the format; with none of them, the answer is
      // true.
      if (!sink->canConvertStreamWithDescription(format)) return false;
    }
  }
  return true;
}

void BroadcastCoordinator::videoFrameWasEncoded(const platform::MediaSampleRef& sample) {
  ProcessVideoSample(sample, broadcastManager_.get());
}

void BroadcastCoordinator::audioFrameWasEncoded(const void* data, uint32_t size, platform::MediaTime time,
                                                double sampleRate) {
  // The time is rescaled to a scale of 1,000,000,000 before its value is handed over, matching the
  // nanosecond times used elsewhere.
  const platform::MediaTime ns = time.convertScale(1000000000);
  broadcastManager_->completedAudioFrameData(data, size, static_cast<uint64_t>(ns.value), sampleRate);
}

void BroadcastCoordinator::didReceiveDataEvent(const std::shared_ptr<ZORVDataEvent>& event) {
  std::vector<std::shared_ptr<ZORVDataSink>> sinks;
  {
    platform::MutexLock lock(mutex_);
    // Sinks are copied under mutex_ and called outside it, so a sink may register or unregister
    // during onData.
    sinks = snapshot(dataSinks_);
  }
  for (const auto& sink : sinks) sink->onData(event);
}

}  // namespace zorva
