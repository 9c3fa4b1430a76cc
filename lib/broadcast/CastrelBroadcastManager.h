#pragma once

// CastrelBroadcastManager: the broadcaster of one publish session at a time.
//
// The broadcast coordinator creates one, gives it a result callback (run on the
// main queue) and asks it to connect when a broadcast starts and to disconnect
// when it ends. The manager owns the connection's client, runs the connect,
// login, prepare and publish sequence while the caller waits, and reports the
// outcome and every later change of state as a callback code with a short
// message. While broadcasting it takes encoded media from the encoders: audio
// waits in a locked queue, and every video packet goes out after the queued
// audio that is older than it, so that the connection carries both interleaved
// by presentation time. It measures the outgoing throughput about once a second
// and sends a latency beacon about every 15 s. Data events, server calls and
// pings of the application go the same way.
//
// Threads:
// - Every use of the client runs on the sender queue, one call at a time: the
//   connect sequence (the caller waits for it), every send, data event, server
//   call and ping, the hand-over of a key frame's parameter sets, the
//   registration of data-event names and the close of a disconnect. Tasks queued
//   for one connection do nothing once a later connect has begun.
// - The producers (the encoder's output thread, the audio capture thread) only
//   build packets, take the audio queue's lock briefly and queue tasks.
// - broadcasting changes by an atomic exchange, so of two disconnects racing
//   each other exactly one posts its callback and closes the connection.
// - Callbacks run on the callback queue, later than the call that caused them.
// - Incoming data events reach the delegate on the sender queue. While
//   broadcasting, a connection that sent nothing for kCastrelIdleReadInterval is
//   read there too, so the results of server calls and pings, the server's data
//   events and its pings are taken and answered without media flowing; a failed
//   read ends the broadcast as a failed send does.

#include <sys/time.h>
#include <zorv/amf.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/QueueChecker.h>
#include <zorva/platform/ThreadAnnotations.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broadcast/AVPacket.h"
#include "broadcast/CastrelBroadcastClient.h"
#include "client/ZORVClient.h"
#include "foundation/ZCT_BitRate.h"
#include "foundation/ZorvaBroadcaster.h"
#include "zorva/foundation/ZORVDataEvent.h"
#include "zorva/foundation/ZORVDataMap.h"
#include "zorva/foundation/ZORVError.h"
#include "zorva/foundation/ZORVNotifications.h"
#include "zorva/foundation/ZORVStatusBase.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {

// The codes the manager passes to its callback.
enum CastrelBroadcastManagerCallbackCode : int {
  CastrelBroadcastManagerCallbackCodeError = 3,  // connection or stream error
  CastrelBroadcastManagerCallbackCodeStarted = 5,
  CastrelBroadcastManagerCallbackCodeStopped = 6,
  CastrelBroadcastManagerCallbackCodeBadCredentials = 7,
  CastrelBroadcastManagerCallbackCodeLimitedBandwidth = 9,
  CastrelBroadcastManagerCallbackCodeBitrateChanged = 10,
  CastrelBroadcastManagerCallbackCodeEncodingPaused = 11,
  CastrelBroadcastManagerCallbackCodeEncodingResumed = 12,
};

// code, message, data (empty except for code 10).
using CastrelBroadcastManagerCallback =
    std::function<void(int code, const std::string& message, const ZORVStatusData& data)>;

// Receiver of the data events the server sends (the coordinator).
class ZORVA_EXPORT BroadcastManagerDataEventDelegate {
 public:
  virtual ~BroadcastManagerDataEventDelegate();
  virtual void didReceiveDataEvent(const std::shared_ptr<ZORVDataEvent>& event) = 0;
};

// The key of the callback's data that holds, for codes 3 and 7, why the
// connection failed (a std::string: "connection refused", "no answer in 15 s",
// "connection lost: ...", the server's own words, ...).
inline constexpr char CastrelFailureReasonKey[] = "CastrelFailureReasonKey";

// The time-out of every send, data event, server call and ping on the connection.
inline constexpr struct timeval ksbm_timeout = {3, 0};

// While broadcasting, the connection is read at least this often: when nothing
// was sent for this long, a read on the sender queue takes what the server sent
// (results of server calls and pings, its own pings, data events) and answers it.
inline constexpr std::chrono::milliseconds kCastrelIdleReadInterval{100};

// Media the system holds unsent that has not moved for this long (none of its
// bytes left the machine) ends the broadcast as a failed send does: the link is
// dead. Measured on the platform clock.
inline constexpr int64_t kCastrelStalledSendLimitMs = 10000;

// a * b / 1000000000 rounded to nearest (halves away from zero): with b = 1000,
// nanoseconds to milliseconds. `a` is read as a signed 64-bit value; the result
// is exact over the whole range and saturates at the ends of int64.
ZORVA_EXPORT int64_t rescale_rnd(uint64_t a, uint64_t b);

class ZORVA_EXPORT CastrelBroadcastManager : public ZorvaBroadcaster,
                                             public ZORVClientDataEventDelegate,
                                             public std::enable_shared_from_this<CastrelBroadcastManager> {
 public:
  using ClientFactory = std::function<std::shared_ptr<CastrelBroadcastClient>()>;

  // A manager whose connections are ZORVClients.
  static std::shared_ptr<CastrelBroadcastManager> make();
  // A manager whose connections come from factory (tests).
  static std::shared_ptr<CastrelBroadcastManager> make(ClientFactory factory);

  // Disconnects a running broadcast (its callback then finds the manager gone).
  ~CastrelBroadcastManager() override;
  CastrelBroadcastManager(const CastrelBroadcastManager&) = delete;
  CastrelBroadcastManager& operator=(const CastrelBroadcastManager&) = delete;

  // Stores the callback and the queue it runs on; a null queue means the main
  // queue. Set it before connect().
  void setCallback(CastrelBroadcastManagerCallback callback, std::shared_ptr<platform::SerialQueue> queue);

  // Connects and starts publishing; blocks the caller until the sequence ends
  // (at most about kZORVSessionStartLimitMs past the login). The outcome comes
  // through the callback: 5 "Started", 7 "Bad user/pass" or 3 "ZORV Connection
  // Error" (these two with why in CastrelFailureReasonKey), or 6 "Stopped" when a
  // disconnect from another thread cancelled it. Returns an error (code -1) only
  // when already broadcasting. Audio still queued from an earlier broadcast is
  // dropped.
  // A connect that expectConnect() announced and a disconnect has cancelled
  // since reports 6 "Stopped" at once, without a connection. `claim` is the
  // caller's from expectConnect(), if it has one: the connect takes it over
  // (refused while broadcasting, it drops it).
  std::optional<Error> connect(const std::shared_ptr<const ZorvaConfig>& config, uint64_t claim = 0);

  // A start is under way that will call connect(): a disconnect from here on,
  // also one that comes before connect() begins, cancels that connect. Returns
  // the caller's claim on that connect (never 0), or 0 while a connect is
  // already expected or running (that one stays its owner's, and this caller
  // has nothing to drop) or while broadcasting. The claim ends with the connect that takes it over,
  // or with dropExpectedConnect() from its owner (a start that failed its
  // checks); any other value there changes nothing.
  uint64_t expectConnect();
  void dropExpectedConnect(uint64_t claim);
  // Whether a disconnect has cancelled the connect expected or running.
  bool connectCancelled() const;

  // Ends the broadcast with callback 6 "Stopped".
  std::optional<Error> disconnect();
  std::optional<Error> disconnectWithError(int reason);
  // Returns the SDK error -1 when not broadcasting; a connect under way is then
  // cancelled: it ends within about a second (a name lookup, a TCP connect or a
  // handshake left unanswered included) and reports 6 "Stopped". Otherwise posts
  // the reason's callback, closes the connection (on the sender queue, after any
  // send in flight), empties the audio queue and releases the audio session.
  std::optional<Error> disconnectInternal(int reason);

  // Data-event names registered with every connection (and with the live one).
  void registerPublishDataEventCallback(const std::string& name);
  void unregisterPublishDataEventCallback(const std::string& name);

  // Audio session for recording while connected.
  void audioSessionStart();
  void audioSessionStop();
  // The audio-session category options the SDK object chose (default 4, allow
  // Bluetooth). Process-wide, like the SDK object.
  static void setAudioSessionOptions(uint64_t options);
  static uint64_t audioSessionOptions();

  // --- ZorvaBroadcaster ---------------------------------------------------------
  uint64_t broadcastedVideoFrameCount() override;
  void processBandwidthError() override;
  bool isBroadcasting() override;
  void videoBitrateDidChange(uint64_t newBitrate, uint64_t previousBitrate) override;
  void encodingDidPause() override;
  void encodingDidResume() override;

  // --- media and data -------------------------------------------------------------

  // One raw AAC frame (time in ns), from the audio capture thread. An empty
  // frame is dropped.
  void completedAudioFrameData(const void* data, uint32_t size, uint64_t time, double sampleRate);
  // Queues one interleaved send of a video packet.
  void sendAV(std::shared_ptr<AVPacket> packet);
  // Queues one audio-only send.
  void streamAudio();
  // The application's data event: stamped with the last sent video timecode.
  void completedMetaData(uint64_t scope, const std::optional<std::string>& eventName,
                         const std::shared_ptr<ZORVDataMap>& params, platform::MediaTime time,
                         ZORVClientResultBlock callback);
  // Scope 0: a server function call whose result reaches callback. Any other
  // scope: a stream data event [name, params] (callback unused).
  void sendData(uint64_t scope, const std::optional<std::string>& eventName, const std::shared_ptr<ZORVDataMap>& params,
                uint64_t timecode, ZORVClientResultBlock callback);
  void sendBeacon(uint64_t tickMs, const std::string& streamName, uint64_t timecodeMs);
  void sendPingRequest(ZORVClientResultBlock callback);

  // ZORVClientDataEventDelegate.
  void didReceiveDataEvent(ZORVClient& client, AMFDataList* event, const std::optional<std::string>& name) override;
  // The same, for any client behind the interface.
  void zorvClientDidReceiveDataEvent(AMFDataList* event, const std::optional<std::string>& name);

  // --- properties -----------------------------------------------------------------

  bool broadcasting() const { return broadcasting_.load(); }
  std::shared_ptr<BroadcastManagerDataEventDelegate> dataEventDelegate() const;
  void setDataEventDelegate(std::weak_ptr<BroadcastManagerDataEventDelegate> delegate);
  std::shared_ptr<const ZorvaConfig> config() const;
  // The client of the current connection, or null.
  std::shared_ptr<CastrelBroadcastClient> zorvClient() const;
  std::vector<std::string> dataEventNames() const;
  // The connection's last onMetaData, or null without a connection.
  std::shared_ptr<ZORVDataMap> metaData();

  uint64_t frameSendCount() const { return frameSendCount_.load(); }
  uint64_t lastSentSampleTime() const { return lastSentSampleTime_.load(); }
  // Audio packets waiting.
  size_t queuedAudioCount();
  const std::shared_ptr<platform::SerialQueue>& senderQueue() const { return sender_queue_; }

 private:
  friend class CastrelBroadcastManagerTestPeer;  // unit tests reach the audio queue through it

  explicit CastrelBroadcastManager(ClientFactory factory);
  void observeNotifications();

  void postCallback(int code, const std::string& message, ZORVStatusData data = {});
  // Marks a connect under way, not cancelled, under a new claim; returns it.
  uint64_t claimConnectLocked() ZORVA_REQUIRES(mutex_);
  // Ends the connect under way when `claim` is its claim (0 or another's: nothing).
  void endClaimLocked(uint64_t claim) ZORVA_REQUIRES(mutex_);

  // Run on the sender queue.
  // The result of the start; `reason` gets why it failed, `published` whether
  // this connect set broadcasting (not when a disconnect had cancelled it).
  int setupZORVTCPConnection(const std::shared_ptr<const ZorvaConfig>& config, std::string& reason, bool& published)
      ZORVA_REQUIRES(onSenderQueue_);
  void releaseClient() ZORVA_REQUIRES(onSenderQueue_);
  void sendAVTask(const std::shared_ptr<AVPacket>& vpkt, uint64_t generation) ZORVA_REQUIRES(onSenderQueue_);
  void streamAudioTask(uint64_t generation) ZORVA_REQUIRES(onSenderQueue_);
  // The read of an idle connection, every kCastrelIdleReadInterval while the
  // connection of `generation` broadcasts.
  void scheduleIdleRead(uint64_t generation);
  void idleRead(uint64_t generation) ZORVA_REQUIRES(onSenderQueue_);
  // Counts what has left this machine: a frame the kernel still holds unsent is
  // waiting as much as one the queue holds. The video frames whose bytes have
  // all gone are what the encoder paces by; the media bytes gone are what the
  // throughput meter measures. `sentVideoFrame`: a video frame was just written
  // (frameSendCount_ counts it already); `sentBytes`: the media bytes (audio and
  // video) the task just wrote, all before the connection's present write count.
  // Returns whether written media has waited unsent for kCastrelStalledSendLimitMs
  // (the clock read once).
  [[nodiscard]] bool noteDelivery(CastrelBroadcastClient& client, bool sentVideoFrame, uint32_t sentBytes)
      ZORVA_REQUIRES(onSenderQueue_);
  // Ends the broadcast with 3 "Stream Error" saying the connection was lost.
  void failStalledConnection() ZORVA_REQUIRES(onSenderQueue_);
  // Ends the broadcast after a failed send: 3 "Stream Error" with `cause`, else the
  // client's failure reason, else "connection lost".
  void failConnection(const CastrelBroadcastClient* client, std::string cause = {});
  // disconnectInternal, with why a failed connection failed for code 3.
  std::optional<Error> endConnection(int reason, std::string cause);
  // Notes that the client just wrote and read.
  void noteExchange() ZORVA_REQUIRES(onSenderQueue_) { lastExchange_ = std::chrono::steady_clock::now(); }
  // The client when the task still belongs to the current connection.
  std::shared_ptr<CastrelBroadcastClient> clientFor(uint64_t generation) const;
  // Sends the head of the audio queue; the client's result.
  int sendAudioHead(CastrelBroadcastClient& client, const std::shared_ptr<AVPacket>& packet)
      ZORVA_REQUIRES(onSenderQueue_);
  void removeAudioPacket(const std::shared_ptr<AVPacket>& packet);
  std::shared_ptr<AVPacket> audioHead();

  const ClientFactory clientFactory_;
  const std::shared_ptr<platform::SerialQueue> sender_queue_;
  // Code on the sender queue says so with ZORVA_RUN_ON(onSenderQueue_): the state
  // and the client calls that belong to the queue are checked against it.
  platform::QueueChecker onSenderQueue_{*sender_queue_};

  // Orders the start and stop transitions with the callbacks that report them.
  platform::Mutex transitionLock_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<platform::SerialQueue> caller_queue_ ZORVA_GUARDED_BY(mutex_);
  CastrelBroadcastManagerCallback caller_callback_ ZORVA_GUARDED_BY(mutex_);
  std::weak_ptr<BroadcastManagerDataEventDelegate> dataEventDelegate_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<const ZorvaConfig> config_ ZORVA_GUARDED_BY(mutex_);
  // Set and cleared on the sender queue only; read elsewhere under the lock.
  std::shared_ptr<CastrelBroadcastClient> zorvClient_ ZORVA_GUARDED_BY(mutex_);
  std::vector<std::string> dataEventNames_ ZORVA_GUARDED_BY(mutex_);
  // Set while connect() runs, or from expectConnect() until it does; a
  // disconnect meanwhile cancels it (interrupts its client) and the connect
  // reports the stop. Only the holder of connectClaim_ clears it.
  bool connecting_ ZORVA_GUARDED_BY(mutex_) = false;
  bool connectCancelled_ ZORVA_GUARDED_BY(mutex_) = false;
  uint64_t connectClaim_ ZORVA_GUARDED_BY(mutex_) = 0;

  platform::Mutex avLock_;
  std::deque<std::shared_ptr<AVPacket>> avQueue_ ZORVA_GUARDED_BY(avLock_);

  std::atomic<uint64_t> frameSendCount_{0};
  // Video frames written whose bytes have left the machine (what the encoder is
  // told was broadcast).
  std::atomic<uint64_t> frameDeliveredCount_{0};
  // Media written in one send task and still partly unsent, oldest first: the
  // connection's write count at its end, its media bytes, and whether it ends
  // with a video frame.
  struct UndeliveredSend {
    uint64_t end = 0;
    uint32_t bytes = 0;
    bool videoFrame = false;
  };
  std::deque<UndeliveredSend> undelivered_ ZORVA_GUARDED_BY(onSenderQueue_);
  uint64_t undeliveredVideoFrames_ ZORVA_GUARDED_BY(onSenderQueue_) = 0;
  // Bytes gone at the last movement of the link, and since when (platform clock).
  uint64_t stallGone_ ZORVA_GUARDED_BY(onSenderQueue_) = 0;
  int64_t stallSinceNanos_ ZORVA_GUARDED_BY(onSenderQueue_) = 0;
  std::atomic<uint64_t> lastSentSampleTime_{0};
  std::chrono::steady_clock::time_point lastExchange_ ZORVA_GUARDED_BY(onSenderQueue_){};
  uint64_t lastBeaconSentMs_ ZORVA_GUARDED_BY(onSenderQueue_) = 0;
  uint64_t lastBitrateSentMs_ ZORVA_GUARDED_BY(onSenderQueue_) = 0;
  ZCT_BitRate bitRateCalc_ ZORVA_GUARDED_BY(onSenderQueue_);

  std::atomic<bool> broadcasting_{false};
  // Bumped by every connect; a task carries the value of its time.
  std::atomic<uint64_t> generation_{0};

  std::vector<platform::ObserverToken> observers_;
};

// Takes the H.264 access unit of an encoded sample (its slices only) and queues
// it on the manager. Called for every encoded video sample. Its presentation time
// becomes the wire timecode with no composition offset: samples must come in
// presentation order, without B-frames (the SDK's encoder makes none).
ZORVA_EXPORT void ProcessVideoSample(const platform::MediaSampleRef& sample, CastrelBroadcastManager* manager);

}  // namespace zorva
