/*
 * Drives one publishing connection at a time: connect() builds a client through the factory,
 * starts the session on the sender queue and sets broadcasting_ once the server accepts the
 * publish, while disconnect() and send failures end it through endConnection(). Every use of the
 * client runs on the serial sender queue; media arrives from capture and encoder threads, audio
 * waits in avQueue_ under avLock_ and leaves in time order ahead of each video packet. A
 * generation counter, bumped on each connect, turns tasks queued for an earlier connection into
 * no-ops. Outcomes reach the owner as codes posted on the caller's queue, with transitionLock_
 * keeping start and stop reports from crossing. A claim protocol (expectConnect, connecting_,
 * connectCancelled_) lets a stop cancel a connect even before it begins.
 */
#include "broadcast/CastrelBroadcastManager.h"

#include <zorva/platform/AudioSession.h>
#include <zorva/platform/Clock.h>
#include <zorva/platform/FrameTrace.h>
#include <zorva/platform/Geometry.h>

#include <any>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <utility>

#include "capture/ZORVOrientationUtilities.h"
#include "client/ZORVSessionStart.h"
#include "foundation/TransportHandles.h"
#include "foundation/WeakTask.h"
#include "foundation/ZCTUtils.h"
#include "foundation/ZORVAppLifecycle.h"
#include "foundation/ZORVDataConversion.h"
#include "foundation/ZORVErrorMaker.h"
#include "zorva/foundation/ZORVDataList.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZORVVersionInfo.h"

namespace zorva {

BroadcastManagerDataEventDelegate::~BroadcastManagerDataEventDelegate() = default;

namespace {

// Process-wide options shared by every manager; the default allows Bluetooth, and
// audioSessionStart() adds mix-with-others on top whatever is stored here.
std::atomic<uint64_t> gAudioSessionOptions{platform::kAudioSessionCategoryOptionAllowBluetooth};

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

// A random (version 4) UUID in its standard upper-case form.
std::string newUUIDString() {
  // One engine per thread, seeded with 64 bits from two random_device draws, so concurrent callers
  // need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32)};
  uint64_t hi = engine();
  uint64_t lo = engine();
  // The mask clears bits 12-15 of hi, the top nibble of the third group, and the OR sets that
  // nibble to 4; every other bit is kept.
  hi = (hi & UINT64_C(0xFFFFFFFFFFFF0FFF)) | UINT64_C(0x4000);              // version 4
  // The top two bits of lo become binary 10, so the fourth group always starts with the hex digit
  // 8, 9, A or B.
  lo = (lo & UINT64_C(0x3FFFFFFFFFFFFFFF)) | UINT64_C(0x8000000000000000);  // RFC 4122 variant
  // 36 characters plus the terminator: 8-4-4-4-12 hex digits joined by four dashes.
  char text[37];
  // hi is split into 32, 16 and 16 bits and lo into 16 and 48, each printed zero-padded in
  // upper-case hex.
  std::snprintf(text, sizeof text, "%08" PRIX64 "-%04" PRIX64 "-%04" PRIX64 "-%04" PRIX64 "-%012" PRIX64, hi >> 32,
                (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48, lo & UINT64_C(0xFFFFFFFFFFFF));
  return text;
}

// Log names for route-change reason codes; 5 and any code outside the table give null, which the
// observer then logs as a number.
const char* routeChangeReasonName(uint64_t reason) {
  switch (reason) {
    case 0:
      return "AVAudioSessionRouteChangeReasonUnknown";
    case 1:
      return "AVAudioSessionRouteChangeReasonNewDeviceAvailable";
    case 2:
      return "AVAudioSessionRouteChangeReasonOldDeviceUnavailable";
    case 3:
      return "AVAudioSessionRouteChangeReasonCategoryChange";
    case 4:
      return "AVAudioSessionRouteChangeReasonOverride";
    case 6:
      return "AVAudioSessionRouteChangeReasonWakeFromSleep";
    case 7:
      return "AVAudioSessionRouteChangeReasonNoSuitableRouteForCategory";
    default:
      return nullptr;
  }
}

// Clamps rather than wraps: 5000000000 becomes 4294967295 instead of 705032704.
uint32_t toU32(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

}  // namespace

// --- rescaling -------------------------------------------------------------------

int64_t rescale_rnd(uint64_t a, uint64_t b) {
  // a is a signed time carried in an unsigned word. The magnitude of any int64,
  // INT64_MIN included, fits a uint64, and its product with b fits 128 bits, so
  // the rounding is exact over the whole range; a result past int64 saturates.
  const bool negative = static_cast<int64_t>(a) < 0;
  // Negation in unsigned arithmetic: for INT64_MIN it yields 2^63, which has no int64 form but
  // fits a uint64.
  const uint64_t magnitude = negative ? 0 - a : a;
  // Scales by b/1e9 and rounds half up: with b = 1000, 1500000 gives (1500000000 + 500000000) /
  // 1e9 = 2, while 1499999 gives 1.
  const unsigned __int128 rounded = (static_cast<unsigned __int128>(magnitude) * b + 500000000u) / 1000000000u;
  if (negative) {
    constexpr unsigned __int128 kMinMagnitude = static_cast<unsigned __int128>(INT64_MAX) + 1;
    // A magnitude of exactly 2^63 is INT64_MIN itself, and anything larger saturates there too.
    return rounded >= kMinMagnitude ? INT64_MIN : -static_cast<int64_t>(rounded);
  }
  return rounded > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(rounded);
}

// --- creation --------------------------------------------------------------------

std::shared_ptr<CastrelBroadcastManager> CastrelBroadcastManager::make() { return make(makeZORVBroadcastClient); }

// Registers the notification observers once the shared_ptr owns the manager, so weak_from_this()
// already works in every task it later queues.
std::shared_ptr<CastrelBroadcastManager> CastrelBroadcastManager::make(ClientFactory factory) {
  std::shared_ptr<CastrelBroadcastManager> manager(new CastrelBroadcastManager(std::move(factory)));
  manager->observeNotifications();
  return manager;
}

// A null factory falls back to makeZORVBroadcastClient, so clientFactory_ is never empty;
// sender_queue_ is the one queue every client call runs on.
CastrelBroadcastManager::CastrelBroadcastManager(ClientFactory factory)
    : clientFactory_(factory ? std::move(factory) : ClientFactory(makeZORVBroadcastClient)),
      sender_queue_(platform::SerialQueue::make("com.zorva.castrel.broadcast.sender")) {
  ZORV_LOG_VERBOSE("init");
}

void CastrelBroadcastManager::observeNotifications() {
  auto& center = platform::NotificationCenter::defaultCenter();
  // center and this are captured only for the registration itself; each observer lambda captures
  // just its line text.
  auto logOnly = [&center, this](const char* name, const char* line) {
    observers_.push_back(
        center.addObserver(name, nullptr, [line](const platform::Notification&) { ZORV_LOG_VERBOSE("%s", line); }));
  };
  logOnly(ZORVApplicationDidReceiveMemoryWarningNotification, "didReceiveMemoryWarning");
  logOnly(ZORVApplicationDidEnterBackgroundNotification, "applicationDidEnterBackground");
  logOnly(ZORVApplicationWillEnterForegroundNotification, "applicationWillEnterForeground");
  logOnly(ZORVApplicationWillResignActiveNotification, "applicationWillResignActive");
  logOnly(ZORVApplicationDidBecomeActiveNotification, "applicationDidBecomeActive");
  observers_.push_back(
      center.addObserver(platform::kAudioSessionRouteChangeNotification, nullptr, [](const platform::Notification& n) {
        // A missing reason key counts as 0 and is logged under that code's name.
        const uint64_t* reason = n.value<uint64_t>(platform::kAudioSessionRouteChangeReasonKey);
        const uint64_t value = reason != nullptr ? *reason : 0;
        if (const char* name = routeChangeReasonName(value)) {
          ZORV_LOG_VERBOSE("routeChangeReason : %s", name);
        } else {
          ZORV_LOG_VERBOSE("routeChangeReason : unknown:%d", static_cast<int>(value));
        }
      }));
}

// Clears observers_ first, then ends a broadcast still marked live through the same path as an
// owner's stop.
CastrelBroadcastManager::~CastrelBroadcastManager() {
  ZORV_LOG_VERBOSE("dealloc");
  observers_.clear();
  if (broadcasting_.load()) disconnect();
}

void CastrelBroadcastManager::setCallback(CastrelBroadcastManagerCallback callback,
                                          std::shared_ptr<platform::SerialQueue> queue) {
  // A null queue means the main queue; postCallback() applies the same fallback when no queue was
  // ever set.
  if (!queue) {
    ZORV_LOG_VERBOSE("dqueue is nil, using main_queue");
    queue = platform::mainQueue();
  }
  platform::MutexLock lock(mutex_);
  caller_callback_ = std::move(callback);
  caller_queue_ = std::move(queue);
}

void CastrelBroadcastManager::postCallback(int code, const std::string& message, ZORVStatusData data) {
  std::shared_ptr<platform::SerialQueue> queue;
  {
    platform::MutexLock lock(mutex_);
    queue = caller_queue_;
  }
  if (!queue) {
    ZORV_LOG_VERBOSE("dqueue is nil, using main_queue");
    queue = platform::mainQueue();
  }
  // The task holds the manager weakly and looks the callback up when it runs, not now, so a
  // callback replaced in between also receives codes posted earlier.
  asyncWeakly(
      *queue, weak_from_this(),
      [code, message, data = std::move(data)](CastrelBroadcastManager& self) {
        CastrelBroadcastManagerCallback callback;
        {
          platform::MutexLock lock(self.mutex_);
          callback = self.caller_callback_;
        }
        // Called outside mutex_, so the owner's callback may call back into the manager.
        if (callback) callback(code, message, data);
      },
      OwnerGone::Log);
}

// --- properties ------------------------------------------------------------------

std::shared_ptr<BroadcastManagerDataEventDelegate> CastrelBroadcastManager::dataEventDelegate() const {
  platform::MutexLock lock(mutex_);
  // The delegate is held weakly; once it is released this returns null and incoming data events
  // are dropped.
  return dataEventDelegate_.lock();
}

void CastrelBroadcastManager::setDataEventDelegate(std::weak_ptr<BroadcastManagerDataEventDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  dataEventDelegate_ = std::move(delegate);
}

std::shared_ptr<const ZorvaConfig> CastrelBroadcastManager::config() const {
  platform::MutexLock lock(mutex_);
  return config_;
}

std::shared_ptr<CastrelBroadcastClient> CastrelBroadcastManager::zorvClient() const {
  platform::MutexLock lock(mutex_);
  return zorvClient_;
}

std::vector<std::string> CastrelBroadcastManager::dataEventNames() const {
  platform::MutexLock lock(mutex_);
  return dataEventNames_;
}

std::shared_ptr<ZORVDataMap> CastrelBroadcastManager::metaData() {
  // The client belongs to the sender queue.
  std::shared_ptr<ZORVDataMap> result;
  // Blocks the caller until the sender queue runs this task, since the client is touched only
  // there; the result is null without a connection.
  sender_queue_->sync([this, &result] {
    ZORVA_RUN_ON(onSenderQueue_);
    auto client = zorvClient();
    if (client) result = client->onMetaData();
  });
  return result;
}

size_t CastrelBroadcastManager::queuedAudioCount() {
  platform::MutexLock lock(avLock_);
  return avQueue_.size();
}

// --- ZorvaBroadcaster ------------------------------------------------------------

uint64_t CastrelBroadcastManager::broadcastedVideoFrameCount() { return frameDeliveredCount_.load(); }

bool CastrelBroadcastManager::isBroadcasting() { return broadcasting_.load(); }

void CastrelBroadcastManager::processBandwidthError() {
  ZORV_LOG_VERBOSE("processBandwidthError");
  postCallback(CastrelBroadcastManagerCallbackCodeLimitedBandwidth, "Limited Bandwidth");
}

void CastrelBroadcastManager::videoBitrateDidChange(uint64_t newBitrate, uint64_t previousBitrate) {
  // The int casts shape only the log text; the posted data keeps the full 64-bit values.
  ZORV_LOG_VERBOSE("prev:%d ==> new:%d", static_cast<int>(previousBitrate), static_cast<int>(newBitrate));
  ZORVStatusData data;
  data[CastrelCurrentBitrateKey] = newBitrate;
  data[CastrelPreviousBitrateKey] = previousBitrate;
  postCallback(CastrelBroadcastManagerCallbackCodeBitrateChanged, "Bitrate Changed", std::move(data));
}

void CastrelBroadcastManager::encodingDidPause() {
  postCallback(CastrelBroadcastManagerCallbackCodeEncodingPaused, "Encoding Paused");
}

void CastrelBroadcastManager::encodingDidResume() {
  postCallback(CastrelBroadcastManagerCallbackCodeEncodingResumed, "Encoding Resumed");
}

// --- audio session ----------------------------------------------------------------

void CastrelBroadcastManager::setAudioSessionOptions(uint64_t options) { gAudioSessionOptions.store(options); }

uint64_t CastrelBroadcastManager::audioSessionOptions() { return gAudioSessionOptions.load(); }

void CastrelBroadcastManager::audioSessionStart() {
  auto& session = platform::AudioSession::shared();
  ZORV_LOG_VERBOSE("otherAudioPlaying:%s", yesNo(session.isOtherAudioPlaying()));
  const uint64_t options = audioSessionOptions();
  std::string names;
  if ((options & platform::kAudioSessionCategoryOptionMixWithOthers) != 0) names += "MixWithOthers ";
  if ((options & platform::kAudioSessionCategoryOptionDuckOthers) != 0) names += "DuckOthers ";
  if ((options & platform::kAudioSessionCategoryOptionAllowBluetooth) != 0) names += "Bluetooth ";
  if ((options & platform::kAudioSessionCategoryOptionDefaultToSpeaker) != 0) names += "DefaultToSpeaker ";
  // This option is made of several bits, so all of them must be present, unlike the single-bit
  // tests around it.
  if ((options & platform::kAudioSessionCategoryOptionInterruptSpokenAudioAndMixWithOthers) ==
      platform::kAudioSessionCategoryOptionInterruptSpokenAudioAndMixWithOthers) {
    names += "SpokenAudioMixWithOthers ";
  }
  if ((options & platform::kAudioSessionCategoryOptionAllowBluetoothA2DP) != 0) names += "BluetoothA2DP ";
  if ((options & platform::kAudioSessionCategoryOptionAllowAirPlay) != 0) names += "AirPlay ";
  ZORV_LOG_VERBOSE("%s", names.c_str());

  platform::AudioSessionError error;
  // Mix-with-others is forced on whatever the stored options say; failures here are only logged
  // and the connect goes on.
  if (!session.setCategory(platform::kAudioSessionCategoryRecord, platform::kAudioSessionModeVideoRecording,
                           options | platform::kAudioSessionCategoryOptionMixWithOthers, &error)) {
    ZORV_LOG_ERROR("AVAudioSession setCategory failed err:%s", error.description.c_str());
  }
  if (!session.setActive(true, 0, &error)) {
    ZORV_LOG_ERROR("AVAudioSession setActive YES failed err:%s", error.description.c_str());
  }
}

void CastrelBroadcastManager::audioSessionStop() {
  auto& session = platform::AudioSession::shared();
  ZORV_LOG_VERBOSE("otherAudioPlaying:%s", yesNo(session.isOtherAudioPlaying()));
  platform::AudioSessionError error;
  // Deactivation asks the session to notify other audio; a failure is only logged.
  if (!session.setActive(false, platform::kAudioSessionSetActiveOptionNotifyOthersOnDeactivation, &error)) {
    ZORV_LOG_ERROR("AVAudioSession setActive NO failed err:%s", error.description.c_str());
  }
}

// --- connection ------------------------------------------------------------------

uint64_t CastrelBroadcastManager::claimConnectLocked() {
  // A new claim clears any earlier cancel and takes the next number; callers use 0 to mean no
  // claim.
  connecting_ = true;
  connectCancelled_ = false;
  return ++connectClaim_;
}

void CastrelBroadcastManager::endClaimLocked(uint64_t claim) {
  // Only the current claim ends the connect: a zero or stale claim, such as 3 after a newer claim
  // 4, leaves connecting_ alone.
  if (claim != 0 && claim == connectClaim_) connecting_ = false;
}

uint64_t CastrelBroadcastManager::expectConnect() {
  platform::MutexLock lock(mutex_);
  // No claim beside a running broadcast (which turns on only inside a connect,
  // under this lock): a start then has nothing to connect.
  return connecting_ || broadcasting_.load() ? 0 : claimConnectLocked();
}

void CastrelBroadcastManager::dropExpectedConnect(uint64_t claim) {
  platform::MutexLock lock(mutex_);
  // Only the owner ends a claim: a start that claimed nothing (a connect was
  // under way already) must not take that connect's cancel away.
  endClaimLocked(claim);
}

// A cancel counts only while a connect is under way; a flag left over after the connect ended
// reads false.
bool CastrelBroadcastManager::connectCancelled() const {
  platform::MutexLock lock(mutex_);
  return connecting_ && connectCancelled_;
}

std::optional<Error> CastrelBroadcastManager::connect(const std::shared_ptr<const ZorvaConfig>& config,
                                                      uint64_t claim) {
  ZORV_LOG_VERBOSE("connect");
  // Refused at once, giving back the start's claim so it does not hold connecting_ open.
  if (broadcasting_.load()) {
    ZORV_LOG_ERROR("connect when already broadcasting, should never happen!");
    dropExpectedConnect(claim);
    return ZORVErrorMaker::errorWithCode(ZORVErrorCodeWrongBroadcastState,
                                         "Attempt to start broadcaster while running");
  }
  bool cancelledBefore = false;
  {
    // A connect the start announced keeps a cancel that came before it began.
    platform::MutexLock lock(mutex_);
    // Taking a fresh claim here also clears connectCancelled_, so a cancel can be found below only
    // when the start announced this connect through expectConnect().
    if (!connecting_) {
      claim = claimConnectLocked();
    } else if (claim != connectClaim_) {
      claim = 0;  // another connect's claim: it stays that connect's to end
    }
    if (connectCancelled_) {
      // Only the claim's owner clears connecting_; a connect riding on another's claim reports the
      // stop but leaves that claim's state alone.
      if (claim != 0) connecting_ = false;
      cancelledBefore = true;
    }
  }
  if (cancelledBefore) {
    ZORV_LOG_VERBOSE("connect cancelled before it began");
    // Posted under transitionLock_ like every start or stop report, so it cannot interleave with
    // the reports of endConnection().
    platform::MutexLock lock(transitionLock_);
    postCallback(CastrelBroadcastManagerCallbackCodeStopped, "Stopped");
    return std::nullopt;
  }
  audioSessionStart();

  std::shared_ptr<const ZorvaConfig> copy;
  // The configuration is copied so later changes by the owner do not reach this connection; a copy
  // that is not a ZorvaConfig casts to null and fails below as a missing configuration.
  if (config)
    copy = std::dynamic_pointer_cast<const ZorvaConfig>(std::shared_ptr<const ZORVMediaConfig>(config->copy()));

  // Tasks still queued for an earlier connection become no-ops from here on.
  const uint64_t generation = ++generation_;
  int result = ZORVClientResultCodeReceiveFailed;
  std::string reason;
  bool published = false;
  // The whole setup runs synchronously on the sender queue, so the caller blocks for the attempt
  // and no task of the old connection runs in the middle of it.
  sender_queue_->sync([&] {
    ZORVA_RUN_ON(onSenderQueue_);
    // Audio of an earlier broadcast never goes out first with its old timecode.
    {
      platform::MutexLock lock(avLock_);
      avQueue_.clear();
    }
    // Counters and stall tracking restart for each connection; the stall clock starts from this
    // moment.
    frameSendCount_.store(0);
    frameDeliveredCount_.store(0);
    undelivered_.clear();
    undeliveredVideoFrames_ = 0;
    stallGone_ = 0;
    stallSinceNanos_ = platform::monotonicNanos();
    lastSentSampleTime_.store(0);
    lastBeaconSentMs_ = 0;
    bitRateCalc_.reset();
    {
      platform::MutexLock lock(mutex_);
      // Stored even when null, so config() reflects this attempt rather than the previous one.
      config_ = copy;
    }
    if (!copy) {
      ZORV_LOG_ERROR("connect without a configuration");
      // A missing configuration ends up as the ZORV Connection Error report below.
      result = ZORVClientResultCodeHostNotResolved;
      return;
    }
    result = setupZORVTCPConnection(copy, reason, published);
    noteExchange();
    // A connection that does not publish (or that a disconnect already ended)
    // is released at once.
    if (!broadcasting_.load()) releaseClient();
  });

  bool cancelled = false;
  {
    // The cancel is read and the claim ended in one step under mutex_, so a disconnect either sees
    // connecting_ and cancels, or finds the connect over.
    platform::MutexLock lock(mutex_);
    cancelled = connectCancelled_;
    endClaimLocked(claim);
  }
  ZORVStatusData failure;
  // The client's failure reason travels with a failure report under CastrelFailureReasonKey.
  if (!reason.empty()) failure[CastrelFailureReasonKey] = reason;
  bool failed = false;
  {
    // At most one report per connect, picked in order: cancelled before a publish gives Stopped;
    // published but ended since leaves the report to that end; published and live gives Started
    // and starts the idle reads; an auth failure gives Bad user/pass; anything else, success
    // without a publish included, gives ZORV Connection Error.
    platform::MutexLock lock(transitionLock_);
    if (cancelled && !published) {
      // The owner ended the broadcast while it connected: its stop, not a failure.
      ZORV_LOG_VERBOSE("connect cancelled");
      postCallback(CastrelBroadcastManagerCallbackCodeStopped, "Stopped");
      failed = true;
    } else if (published && (cancelled || !broadcasting_.load())) {
      // A disconnect came after the publish: it ends the broadcast (or a failed
      // send did) and reports that end; this connect reports nothing.
      ZORV_LOG_VERBOSE("disconnected while connecting");
    } else if (result == ZORVClientResultCodeSuccess && published) {
      postCallback(CastrelBroadcastManagerCallbackCodeStarted, "Started");
      // Idle reads run only for a connection that went live, and are tied to its generation.
      scheduleIdleRead(generation);
    } else if (result == ZORVClientResultCodeAuthFailed) {
      postCallback(CastrelBroadcastManagerCallbackCodeBadCredentials, "Bad user/pass", std::move(failure));
      failed = true;
    } else {
      if (result == ZORVClientResultCodeSuccess) ZORV_LOG_ERROR("connect ended without a publish");
      postCallback(CastrelBroadcastManagerCallbackCodeError, "ZORV Connection Error", std::move(failure));
      failed = true;
    }
  }
  // Only failed or cancelled connects release the audio session here; a live broadcast keeps it
  // until endConnection().
  if (failed) audioSessionStop();
  return std::nullopt;
}

int CastrelBroadcastManager::setupZORVTCPConnection(const std::shared_ptr<const ZorvaConfig>& config,
                                                    std::string& reason, bool& published) {
  published = false;
  std::string host = config->hostAddress();
  int port = static_cast<int>(config->portNumber());

  // A null client from the factory gives NoSession and leaves zorvClient_ as it was.
  auto client = clientFactory_();
  if (!client) return ZORVClientResultCodeNoSession;
  std::shared_ptr<CastrelBroadcastClient> previous;
  {
    platform::MutexLock lock(mutex_);
    // Installing the new client under mutex_ before the session starts lets a disconnect that
    // arrives meanwhile find and interrupt it.
    previous = std::exchange(zorvClient_, client);
    if (connectCancelled_) client->interrupt();  // a stop that came first still wins
  }
  // The previous connection is closed outside the lock.
  if (previous) previous->closeConnection();
  // The manager registers itself as the client's data event delegate, handed over as a weak
  // reference.
  client->setDataEventDelegate(std::static_pointer_cast<ZORVClientDataEventDelegate>(shared_from_this()));

  ZORVSessionTarget target;
  target.host = host;
  target.port = port;
  target.application = config->applicationName();
  target.stream = config->streamName();
  target.connectionParameters = config->connectionParameters().get();
  target.user = config->username();
  target.pass = config->password();
  target.direction = 0;
  // Handed to startZORVSession as the setup step: it registers every stored data event name,
  // prepares video only when enabled, and always prepares audio.
  const ZORVSessionStartResult start = startZORVSession(*client, target, [&] {
    for (const auto& name : dataEventNames()) client->registerPublishDataEventCallback(name);
    if (config->videoEnabled()) {
      const platform::Size size = ZORVOrientationUtilities::normalizedVideoSizeForConfig(*config);
      const auto width = static_cast<uint32_t>(size.width);
      const auto height = static_cast<uint32_t>(size.height);
      client->prepareVideo(width, height, static_cast<double>(config->videoFrameRate()),
                           static_cast<float>(config->videoBitrate()));
      ZORV_LOG_VERBOSE(
          "Preparing to broadcast : video { w:%d h:%d frameRate:%d bitRate:%d } audio { sampleRate:%d biRrate:%d }",
          static_cast<int>(width), static_cast<int>(height), static_cast<int>(config->videoFrameRate()),
          static_cast<int>(config->videoBitrate()), static_cast<int>(config->audioSampleRate()),
          static_cast<int>(config->audioBitrate()));
    }
    // Values past 32 bits are clamped by toU32 rather than wrapped.
    client->prepareAudio(toU32(config->audioSampleRate()), toU32(config->audioBitrate()),
                         toU32(config->audioChannels()));
  });
  if (start.timedOut) ZORV_LOG_ERROR("publish wait timed out");
  const int result = start.result;
  reason = start.reason;
  // A success code alone is not enough: the client must also be in the publish state, otherwise
  // the connect counts as not published.
  if (result == ZORVClientResultCodeSuccess && client->publishState() == ZORVClientPublishStatePublish) {
    // Against the cancel of a disconnect, which comes before its end: either
    // the cancel is seen here, or the end finds the broadcast.
    platform::MutexLock lock(mutex_);
    // broadcasting_ turns on only here, under mutex_ and only without a cancel, which is what
    // expectConnect() relies on.
    if (!connectCancelled_) {
      broadcasting_.store(true);
      published = true;
    }
  }
  return result;
}

// Detaches the client under the lock and closes it outside; a second call finds null and does
// nothing.
void CastrelBroadcastManager::releaseClient() {
  std::shared_ptr<CastrelBroadcastClient> client;
  {
    platform::MutexLock lock(mutex_);
    client = std::exchange(zorvClient_, nullptr);
  }
  if (client) client->closeConnection();
}

std::optional<Error> CastrelBroadcastManager::disconnect() {
  return disconnectInternal(CastrelBroadcastManagerCallbackCodeStopped);
}

std::optional<Error> CastrelBroadcastManager::disconnectWithError(int reason) {
  ZORV_LOG_VERBOSE("error:%d", reason);
  return disconnectInternal(reason);
}

std::optional<Error> CastrelBroadcastManager::disconnectInternal(int reason) {
  {
    // A connect under way is cancelled first: it ends within a wait and
    // reports the stop, or it has published already and the end below ends
    // the broadcast. (Cancelled after the end, a connect that published in
    // between would go on broadcasting and report its start.)
    platform::MutexLock lock(mutex_);
    // A second disconnect while the first's cancel is pending does not interrupt again.
    if (connecting_ && !connectCancelled_) {
      ZORV_LOG_VERBOSE("cancelling the connect");
      connectCancelled_ = true;
      if (zorvClient_) zorvClient_->interrupt();
    }
  }
  // Runs even when only a connect was cancelled: if the broadcast never went live, endConnection()
  // reports nothing and returns a wrong-state error.
  return endConnection(reason, {});
}

void CastrelBroadcastManager::failConnection(const CastrelBroadcastClient* client, std::string cause) {
  // The cause is picked in order: the given text, then the client's failureReason(), then
  // "connection lost".
  if (cause.empty() && client != nullptr) cause = client->failureReason();
  if (cause.empty()) cause = "connection lost";
  endConnection(CastrelBroadcastManagerCallbackCodeError, std::move(cause));
}

std::optional<Error> CastrelBroadcastManager::endConnection(int reason, std::string cause) {
  {
    platform::MutexLock lock(transitionLock_);
    // The exchange lets only one end go through: of a stop and a send failure arriving together,
    // only the first posts a report and releases the client, and the rest return a wrong-state
    // error.
    if (!broadcasting_.exchange(false)) {
      ZORV_LOG_VERBOSE("not broadcasting");
      return ZORVErrorMaker::errorWithCode(ZORVErrorCodeWrongBroadcastState);
    }
    // A stream error carries its cause; Stopped carries none, and any other code is posted as
    // "Unknown Error".
    if (reason == CastrelBroadcastManagerCallbackCodeError) {
      ZORVStatusData data;
      if (!cause.empty()) data[CastrelFailureReasonKey] = std::move(cause);
      postCallback(reason, "Stream Error", std::move(data));
    } else if (reason == CastrelBroadcastManagerCallbackCodeStopped) {
      postCallback(reason, "Stopped");
    } else {
      postCallback(reason, "Unknown Error");
    }
  }
  // The close waits for a send in flight; on the sender queue itself nothing is
  // in flight but the caller.
  if (sender_queue_->isCurrent()) {
    ZORVA_RUN_ON(onSenderQueue_);
    releaseClient();
  } else {
    // Off the sender queue, the release waits behind the tasks already queued there and then runs.
    sender_queue_->sync([this] {
      ZORVA_RUN_ON(onSenderQueue_);
      releaseClient();
    });
  }
  {
    // Queued audio is dropped after the release; completedAudioFrameData() checks broadcasting_
    // again under avLock_, so nothing of this broadcast is queued after this clear.
    platform::MutexLock lock(avLock_);
    avQueue_.clear();
  }
  // The audio session is released on every end, matching the start done by connect().
  audioSessionStop();
  return std::nullopt;
}

void CastrelBroadcastManager::registerPublishDataEventCallback(const std::string& name) {
  ZORV_LOG_VERBOSE("event:'%s'", name.c_str());
  // The name is stored on the sender queue so it stays in order with the setup pass in connect():
  // either that pass sees it, or it reaches the live client here; duplicates are ignored.
  asyncWeakly(
      *sender_queue_, weak_from_this(),
      [name](CastrelBroadcastManager& self) {
        ZORVA_RUN_ON(self.onSenderQueue_);
        {
          platform::MutexLock lock(self.mutex_);
          for (const auto& existing : self.dataEventNames_) {
            if (existing == name) {
              ZORV_LOG_VERBOSE("when dataEventNames already contains :%s", name.c_str());
              return;
            }
          }
          self.dataEventNames_.push_back(name);
        }
        if (auto client = self.zorvClient()) {
          client->registerPublishDataEventCallback(name);
        } else {
          ZORV_LOG_VERBOSE("when zorvClient is nil");
        }
      },
      OwnerGone::Log);
}

void CastrelBroadcastManager::unregisterPublishDataEventCallback(const std::string& name) {
  ZORV_LOG_VERBOSE("event:'%s'", name.c_str());
  // The name is only removed from the stored list, so later connections skip it; a live connection
  // keeps its registration.
  asyncWeakly(*sender_queue_, weak_from_this(), [name](CastrelBroadcastManager& self) {
    ZORVA_RUN_ON(self.onSenderQueue_);
    platform::MutexLock lock(self.mutex_);
    std::erase(self.dataEventNames_, name);
  });
}

// --- media ------------------------------------------------------------------------

void ProcessVideoSample(const platform::MediaSampleRef& sample, CastrelBroadcastManager* manager) {
  // Dropped before any copying when there is no manager, no sample or no live broadcast.
  if (manager == nullptr || !sample || !manager->broadcasting()) return;

  auto packet = std::make_shared<AVPacket>();
  // The encoder stamps its samples in nanoseconds; anything else is brought there.
  platform::MediaTime pts = sample->presentationTimeStamp();
  // Brings the time to nanoseconds, e.g. 3003 in timescale 90000 becomes about 33366667.
  if (pts.timescale != 1000000000 && pts.isNumeric()) pts = pts.convertScale(1000000000);
  // A negative time keeps its bits as a large unsigned value; rescale_rnd() reads it back as
  // signed.
  const uint64_t time = static_cast<uint64_t>(pts.value);

  // A key frame: hand the parameter sets over with it.
  const platform::SampleAttachments* attachments = sample->attachments();
  // An attachment without a dependency flag counts as a key frame; a sample without attachments,
  // or marked as depending on others, gets no parameter sets.
  if (attachments != nullptr && attachments->dependsOnOthers != std::optional<bool>(true)) {
    if (auto format = sample->videoFormatDescription()) {
      // Parameter set 0 is taken as the SPS and 1 as the PPS.
      auto sps = format->parameterSetAtIndex(0);
      auto pps = format->parameterSetAtIndex(1);
      packet->sps.assign(sps.begin(), sps.end());
      packet->pps.assign(pps.begin(), pps.end());
    }
  }

  const uint8_t* data = sample->data();
  const uint64_t length = sample->size();
  if (data == nullptr) {
    ZORV_LOG_ERROR("Error retrieving block buffer pointer");
    return;
  }
  if (length == 0) {
    ZORV_LOG_ERROR("BlockBufferLength is zero");
    return;
  }

  // Length-prefixed NAL units; only coded slices (1) and IDR slices (5) go out.
  uint64_t offset = 0;
  // Walks 4-byte big-endian length prefixes: bytes 00 00 00 02 65 88 form one unit of 2 bytes,
  // type 0x65 & 0x1F = 5, copied with its prefix, and the offset moves by 6.
  while (length >= 4 && offset < length - 4) {
    const uint64_t unitLength =
        (static_cast<uint64_t>(data[offset]) << 24) | (static_cast<uint64_t>(data[offset + 1]) << 16) |
        (static_cast<uint64_t>(data[offset + 2]) << 8) | static_cast<uint64_t>(data[offset + 3]);
    if (unitLength > length - offset - 4) break;  // runs past the end
    // A zero-length unit has no header byte to read, so only its prefix is skipped.
    if (unitLength > 0) {
      const uint8_t nalType = data[offset + 4] & 0x1F;
      if (nalType == 1 || nalType == 5) {
        packet->data.insert(packet->data.end(), data + offset, data + offset + 4 + unitLength);
      }
    }
    offset += 4 + unitLength;
  }

  // The packet keeps the length prefixes of the kept units; a sample with no slices still goes on
  // with size 0, and sendAVTask() then sends only the queued audio.
  packet->size = static_cast<uint32_t>(std::min<size_t>(packet->data.size(), UINT32_MAX));
  platform::markFrame(platform::FramePoint::Encoded, pts, static_cast<int64_t>(packet->size));
  // Both times hold the nanosecond timestamp: time feeds the timecode and sample_time the ordering
  // against audio.
  packet->time = time;
  packet->sample_time = time;
  packet->type = AVPacket::kTypeVideo;
  manager->sendAV(std::move(packet));
}

void CastrelBroadcastManager::completedAudioFrameData(const void* data, uint32_t size, uint64_t time,
                                                      double /*sampleRate*/) {
  // A cheap check before the copy; it is repeated under avLock_ below.
  if (!broadcasting_.load()) return;
  // An empty frame carries nothing to send, and the connection refuses it: it
  // must not end the broadcast.
  if (data == nullptr || size == 0) {
    ZORV_LOG_VERBOSE("empty audio frame dropped");
    return;
  }
  auto packet = std::make_shared<AVPacket>();
  const auto* bytes = static_cast<const uint8_t*>(data);
  packet->data.assign(bytes, bytes + size);
  packet->size = static_cast<uint32_t>(packet->data.size());
  packet->type = AVPacket::kTypeAudio;
  // The time is stored as given and compared directly with the video's sample_time in
  // sendAVTask().
  packet->sample_time = time;
  {
    // Checked again under the lock that a disconnect empties the queue under,
    // so a frame of an ended broadcast cannot slip in behind that clear.
    platform::MutexLock lock(avLock_);
    if (!broadcasting_.load()) return;
    avQueue_.push_back(packet);
  }
  auto cfg = config();
  // Without video no video packet ever drains the queue, so each audio frame schedules its own
  // send; with video, audio leaves only ahead of video packets.
  if (cfg && !cfg->videoEnabled()) streamAudio();
}

std::shared_ptr<AVPacket> CastrelBroadcastManager::audioHead() {
  // Returns the oldest packet without removing it; it is removed only after a successful send, so
  // a failed send leaves it queued.
  platform::MutexLock lock(avLock_);
  return avQueue_.empty() ? nullptr : avQueue_.front();
}

void CastrelBroadcastManager::removeAudioPacket(const std::shared_ptr<AVPacket>& packet) {
  // Removes by identity, so after a disconnect has cleared the queue this finds nothing and does
  // nothing.
  platform::MutexLock lock(avLock_);
  for (auto it = avQueue_.begin(); it != avQueue_.end(); ++it) {
    if (*it == packet) {
      avQueue_.erase(it);
      return;
    }
  }
}

std::shared_ptr<CastrelBroadcastClient> CastrelBroadcastManager::clientFor(uint64_t generation) const {
  // A task of an earlier connection gets no client even when a newer one exists.
  if (generation != generation_.load()) return nullptr;
  return zorvClient();
}

int CastrelBroadcastManager::sendAudioHead(CastrelBroadcastClient& client, const std::shared_ptr<AVPacket>& packet) {
  // sample_time is in nanoseconds, so scaling by 1000/1e9 gives milliseconds: 2500000 becomes 3.
  const auto timecode = static_cast<uint64_t>(rescale_rnd(packet->sample_time, 1000));
  return client.sendAACWithTimecode(timecode, packet->data.data(), packet->size, &ksbm_timeout);
}

void CastrelBroadcastManager::sendAV(std::shared_ptr<AVPacket> packet) {
  if (!broadcasting_.load()) {
    ZORV_LOG_VERBOSE("sendAV when not broadcasting, does this ever happen?");
    return;
  }
  if (!packet) return;
  // The generation is taken when queued, so a packet queued before a reconnect is dropped by its
  // task.
  const uint64_t generation = generation_.load();
  asyncWeakly(
      *sender_queue_, weak_from_this(),
      [packet = std::move(packet), generation](CastrelBroadcastManager& self) {
        ZORVA_RUN_ON(self.onSenderQueue_);
        self.sendAVTask(packet, generation);
      },
      OwnerGone::Log);
}

void CastrelBroadcastManager::sendAVTask(const std::shared_ptr<AVPacket>& vpkt, uint64_t generation) {
  if (generation != generation_.load()) {
    ZORV_LOG_VERBOSE("sendAV: packet of an earlier connection");
    return;
  }
  auto client = clientFor(generation);
  if (platform::frameTraceEnabled())
    platform::markFrame(platform::FramePoint::SendStart, rescale_rnd(vpkt->time, 1000));
  // No client for the current generation means the connection is gone; failConnection() reports it
  // unless the broadcast has ended already.
  if (!client) {
    ZORV_LOG_ERROR("sendAV: no connection");
    failConnection(nullptr);
    return;
  }

  // Audio older than the video first; on equal times the video goes first.
  uint64_t lastAudioTimecode = 0;
  bool sentAudio = false;
  uint32_t sentBytes = 0;
  for (;;) {
    auto apkt = audioHead();
    // With audio at times 10 and 30 ahead of video at 30, only the audio at 10 leaves before the
    // video; the other stays queued.
    if (!apkt || apkt->sample_time >= vpkt->sample_time) break;
    int r = sendAudioHead(*client, apkt);
    noteExchange();
    if (r != ZORVClientResultCodeSuccess) {
      ZORV_LOG_ERROR("sendAV: sendAACWithTimecode error: %d", r);
      failConnection(client.get());
      return;
    }
    // sentBytes gathers the bytes of this one task for the delivery accounting below.
    sentBytes += apkt->size;
    lastAudioTimecode = static_cast<uint64_t>(rescale_rnd(apkt->sample_time, 1000));
    sentAudio = true;
    removeAudioPacket(apkt);
  }

  uint64_t timecode = 0;
  if (vpkt->size != 0) {
    // Parameter sets come only with key frames, and are handed over only when both are present.
    if (!vpkt->sps.empty() && !vpkt->pps.empty()) client->prepareNALSPS(vpkt->sps, vpkt->pps);
    timecode = static_cast<uint64_t>(rescale_rnd(vpkt->time, 1000));
    int r = client->sendNalWithTimecode(timecode, vpkt->data.data(), vpkt->size, &ksbm_timeout);
    noteExchange();
    if (r != ZORVClientResultCodeSuccess) {
      ZORV_LOG_ERROR("sendNalWithTimecode error: %d", r);
      failConnection(client.get());
      return;
    }
    platform::markFrame(platform::FramePoint::Sent, static_cast<int64_t>(timecode), static_cast<int64_t>(vpkt->size));
    // The millisecond timecode of the last video frame, which completedMetaData() stamps on data
    // it sends.
    lastSentSampleTime_.store(timecode);
    frameSendCount_.fetch_add(1);
    sentBytes += vpkt->size;
  } else {
    ZORV_LOG_ERROR("sendAV: vpkt->size is zero, does this ever happen");
    // With no video bytes, the beacon below uses the last audio timecode of this task, or 0.
    timecode = sentAudio ? lastAudioTimecode : 0;
  }
  if (noteDelivery(*client, vpkt->size != 0, sentBytes)) {
    failStalledConnection();
    return;
  }

  const int64_t tick = getTickMs();
  // A tick below zero counts as 0.
  const uint64_t now = tick > 0 ? static_cast<uint64_t>(tick) : 0;
  // The first send only starts the clock; after that throughput is posted on the main queue once
  // 1001 ms or more have passed since the last post.
  if (lastBitrateSentMs_ == 0) {
    lastBitrateSentMs_ = now;
  } else if (now - lastBitrateSentMs_ >= 1001) {
    lastBitrateSentMs_ = now;
    const uint32_t throughput = bitRateCalc_.compute();
    platform::mainQueue()->async([throughput] {
      platform::NotificationCenter::defaultCenter().post(ZORVBroadcastBitrateNetworkThroughputUpdate,
                                                         {{ZORVBroadcastThroughputBitrateKey, throughput}});
    });
  }

  // Beacons follow the same pattern: the first send only records the time, then a beacon goes out
  // once 15000 ms or more have passed, stamped with this task's timecode.
  if (lastBeaconSentMs_ == 0) {
    lastBeaconSentMs_ = now;
    return;
  }
  if (now - lastBeaconSentMs_ < 15000) return;
  auto cfg = config();
  sendBeacon(now, cfg ? cfg->streamName() : std::string(), timecode);
  lastBeaconSentMs_ = now;
}

void CastrelBroadcastManager::streamAudio() {
  const uint64_t generation = generation_.load();
  asyncWeakly(
      *sender_queue_, weak_from_this(),
      [generation](CastrelBroadcastManager& self) {
        ZORVA_RUN_ON(self.onSenderQueue_);
        self.streamAudioTask(generation);
      },
      OwnerGone::Log);
}

void CastrelBroadcastManager::streamAudioTask(uint64_t generation) {
  if (generation != generation_.load()) {
    ZORV_LOG_VERBOSE("streamAudio: frame of an earlier connection");
    return;
  }
  // Sends only the head, one packet per task; tasks run in queue order, so audio leaves in the
  // order it came.
  auto apkt = audioHead();
  if (!apkt) {
    ZORV_LOG_VERBOSE("should never happen but it is.... mainly with UDP for some dumb reason");
    return;
  }
  auto client = clientFor(generation);
  // No client counts as a write failure, which ends the broadcast through failConnection().
  int r = client ? sendAudioHead(*client, apkt) : static_cast<int>(ZORVClientResultCodeWriteFailed);
  noteExchange();
  if (r != ZORVClientResultCodeSuccess) {
    ZORV_LOG_ERROR("sendAudio: sendAACWithTimecode error: %d", r);
    failConnection(client.get());
    return;
  }
  removeAudioPacket(apkt);
}

bool CastrelBroadcastManager::noteDelivery(CastrelBroadcastClient& client, bool sentVideoFrame, uint32_t sentBytes) {
  const int64_t now = platform::monotonicNanos();
  const uint64_t written = frameSendCount_.load();
  const std::optional<ZORVSendProgress> progress = client.sendProgress();
  if (!progress) {  // the connection cannot tell: what was written counts as gone
    stallSinceNanos_ = now;
    // Everything pending counts as delivered and the stall clock is reset, so without progress a
    // connection is never judged stalled.
    for (const UndeliveredSend& send : undelivered_) bitRateCalc_.increment(send.bytes);
    undelivered_.clear();
    undeliveredVideoFrames_ = 0;
    bitRateCalc_.increment(sentBytes);
    frameDeliveredCount_.store(written);
    return false;
  }
  // Every call is on one connection: connect() empties the list before the
  // next one, and tasks of an earlier connection end before they get here.
  if (sentVideoFrame || sentBytes > 0) {
    // Each entry records the connection's written total right after this send; it counts as
    // delivered once the bytes gone reach that mark.
    undelivered_.push_back(UndeliveredSend{progress->written, sentBytes, sentVideoFrame});
    if (sentVideoFrame) ++undeliveredVideoFrames_;
  }
  // gone is written minus unsent, never below 0: written 10000 and unsent 2500 give 7500.
  const uint64_t gone = progress->written - std::min(progress->unsent, progress->written);
  // Bytes that leave the machine, or none left to send, mean the link moves.
  if (gone != stallGone_ || progress->unsent == 0) {
    stallGone_ = gone;
    stallSinceNanos_ = now;
  }
  // Covered entries go into the bitrate in order: with gone at 7500, entries ending at 6000 and
  // 7500 leave and one ending at 10000 stays.
  while (!undelivered_.empty() && undelivered_.front().end <= gone) {
    bitRateCalc_.increment(undelivered_.front().bytes);
    if (undelivered_.front().videoFrame) --undeliveredVideoFrames_;
    undelivered_.pop_front();
  }
  // Delivered frames are the written ones less those still pending, never below zero.
  frameDeliveredCount_.store(written - std::min(written, undeliveredVideoFrames_));
  // Stalled once no bytes have left for kCastrelStalledSendLimitMs or more while bytes were still
  // unsent.
  return (now - stallSinceNanos_) / 1000000 >= kCastrelStalledSendLimitMs;
}

void CastrelBroadcastManager::failStalledConnection() {
  ZORV_LOG_ERROR("nothing sent for %d s, the connection is lost", static_cast<int>(kCastrelStalledSendLimitMs / 1000));
  failConnection(nullptr,
                 "connection lost: nothing sent for " + std::to_string(kCastrelStalledSendLimitMs / 1000) + " s");
}

// --- reads of an idle connection ------------------------------------------------------

void CastrelBroadcastManager::scheduleIdleRead(uint64_t generation) {
  // Each read schedules the next, so one chain runs per live connection, ending when the
  // generation changes or the broadcast stops.
  asyncAfterWeakly(*sender_queue_, kCastrelIdleReadInterval, weak_from_this(),
                   [generation](CastrelBroadcastManager& self) {
                     ZORVA_RUN_ON(self.onSenderQueue_);
                     self.idleRead(generation);
                   });
}

void CastrelBroadcastManager::idleRead(uint64_t generation) {
  if (!broadcasting_.load()) return;
  auto client = clientFor(generation);
  if (!client) return;  // the connection ended or was replaced: the reads end with it
  if (noteDelivery(*client, false, 0)) {
    failStalledConnection();
    return;
  }
  // A read is made only after a full interval without any exchange; a connection busy sending
  // skips it but still gets the stall check above.
  if (std::chrono::steady_clock::now() - lastExchange_ >= kCastrelIdleReadInterval) {
    // Writes what the session queued (answers to the server), then takes what
    // has arrived without waiting.
    const int r = client->waitForEventWithTimeout(0);
    noteExchange();
    if (r != ZORVClientResultCodeSuccess) {
      // What a send would have met too: the connection is gone or refused.
      ZORV_LOG_ERROR("idle read error: %d", r);
      failConnection(client.get());
      return;
    }
  }
  scheduleIdleRead(generation);
}

// --- data, beacons, pings ------------------------------------------------------------

void CastrelBroadcastManager::completedMetaData(uint64_t scope, const std::optional<std::string>& eventName,
                                                const std::shared_ptr<ZORVDataMap>& params,
                                                platform::MediaTime /*time*/, ZORVClientResultBlock callback) {
  // The media time given is ignored; data is stamped with the timecode of the last video frame
  // sent.
  sendData(scope, eventName, params, lastSentSampleTime_.load(), std::move(callback));
}

void CastrelBroadcastManager::sendData(uint64_t scope, const std::optional<std::string>& eventName,
                                       const std::shared_ptr<ZORVDataMap>& params, uint64_t timecode,
                                       ZORVClientResultBlock callback) {
  const uint64_t generation = generation_.load();
  // Scope 0 calls a server module named by the event, with the params as one object; any other
  // scope sends a stream event of the name followed by the params.
  if (scope == 0) {
    // Shared, since a queued task is copyable; the client takes the object over.
    auto owned = std::make_shared<AMFDataObjPtr>(toAMFDataObj(params.get()));
    // A failed conversion sends nothing, and the callback never runs.
    if (!*owned) {
      ZORV_LOG_VERBOSE("toAMFDataObj returned nil, should this happen?");
      return;
    }
    std::string name = eventName.value_or(std::string());
    asyncWeakly(
        *sender_queue_, weak_from_this(),
        [owned, name, timecode, generation, callback = std::move(callback)](CastrelBroadcastManager& self) {
          ZORVA_RUN_ON(self.onSenderQueue_);
          auto client = self.clientFor(generation);
          if (!client) {
            ZORV_LOG_ERROR("sendData: callModuleWithTimecode error: %d",
                           static_cast<int>(ZORVClientResultCodeWriteFailed));
            return;
          }
          // The object is moved out of the shared holder into the client, which takes it over.
          int r = client->callServerModuleNamed(name, timecode, std::move(*owned), &ksbm_timeout, callback);
          self.noteExchange();
          if (r < 0) ZORV_LOG_ERROR("sendData: callModuleWithTimecode error: %d", r);
        },
        OwnerGone::Log);
    return;
  }

  auto list = std::make_shared<ZORVDataList>();
  if (eventName) list->addString(*eventName);
  if (params) list->addMap(params);
  // Held by a shared pointer that the task captures, so the list lives until the task has run; the
  // client only borrows it.
  std::shared_ptr<AMFDataList> owned = AMFDataListPtr(toAMFDataList(list.get()));
  if (!owned) return;
  asyncWeakly(
      *sender_queue_, weak_from_this(),
      [owned, timecode, generation](CastrelBroadcastManager& self) {
        ZORVA_RUN_ON(self.onSenderQueue_);
        // A failed data send is only logged; unlike a media send it does not end the broadcast.
        auto client = self.clientFor(generation);
        int r = client ? client->sendStreamEventData(owned.get(), timecode, &ksbm_timeout)
                       : static_cast<int>(ZORVClientResultCodeWriteFailed);
        self.noteExchange();
        if (r != ZORVClientResultCodeSuccess) ZORV_LOG_ERROR("sendData: sendDataWithTimecode error: %d", r);
      },
      OwnerGone::Log);
}

// Sent as a stream event (scope 1) named onZorvaLatencyBeacon, with the local tick in milliseconds
// and a fresh UUID for each beacon.
void CastrelBroadcastManager::sendBeacon(uint64_t tickMs, const std::string& streamName, uint64_t timecodeMs) {
  auto map = std::make_shared<ZORVDataMap>();
  map->setDouble(static_cast<double>(tickMs), "timestamp");
  map->setString(streamName, "stream");
  map->setString(newUUIDString(), "guid");
  map->setString(std::string("1.0"), "version");
  map->setString(std::string("encoder"), "source");
  map->setString(std::string("Castrel"), "sourceId");
  map->setString(ZORVVersionInfo::string(), "sourceVersion");
  sendData(1, std::string("onZorvaLatencyBeacon"), map, timecodeMs, nullptr);
}

void CastrelBroadcastManager::sendPingRequest(ZORVClientResultBlock callback) {
  const uint64_t generation = generation_.load();
  asyncWeakly(
      *sender_queue_, weak_from_this(),
      [generation, callback = std::move(callback)](CastrelBroadcastManager& self) {
        ZORVA_RUN_ON(self.onSenderQueue_);
        auto client = self.clientFor(generation);
        // Without a client the callback is never passed on, so it never runs; the failure is only
        // logged.
        int r = client ? client->sendPingRequest(callback, &ksbm_timeout)
                       : static_cast<int>(ZORVClientResultCodeWriteFailed);
        self.noteExchange();
        if (r != ZORVClientResultCodeSuccess) ZORV_LOG_ERROR("sendPingRequest: error: %d", r);
      },
      OwnerGone::Log);
}

void CastrelBroadcastManager::didReceiveDataEvent(ZORVClient& /*client*/, AMFDataList* event,
                                                  const std::optional<std::string>& name) {
  // The client argument plays no part; the event takes the same path as one fed in directly.
  zorvClientDidReceiveDataEvent(event, name);
}

void CastrelBroadcastManager::zorvClientDidReceiveDataEvent(AMFDataList* event,
                                                            const std::optional<std::string>& name) {
  auto delegate = dataEventDelegate();
  if (!delegate) {
    ZORV_LOG_VERBOSE("dataEventDelegate is nil, data in bit bucket");
    return;
  }
  // Incoming events are converted with scope 1, and a missing name becomes empty.
  auto dataEvent = toZORVDataEvent(event, name.value_or(std::string()), 1);
  if (!dataEvent) {
    ZORV_LOG_VERBOSE("toZORVDataEvent returned nil, should never happen");
    return;
  }
  // Delivered on the calling thread; the delegate is held strongly only for this call.
  delegate->didReceiveDataEvent(dataEvent);
}

}  // namespace zorva
