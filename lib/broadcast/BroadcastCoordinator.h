#pragma once

// BroadcastCoordinator: the hub of one broadcast pipeline.
//
// It owns the broadcast manager, the configuration and the status of the
// broadcast; keeps the listeners, the capture fronts (encoders), the broadcast
// components and the data sinks; runs the idle -> ready -> broadcasting state
// machine; starts and stops the capture fronts and the components in a fixed
// order; routes captured media to the components and encoded media to the
// manager; and turns the manager's callback codes into statuses, events and
// errors for the listeners.
//
//   auto coordinator = BroadcastCoordinator::make();
//   coordinator->addListener(myCallback);
//   coordinator->registerBroadcastComponent(h264Encoder);
//   coordinator->startSink(config);   // READY here, BROADCASTING later on the main queue
//   ...
//   coordinator->stopSink();          // IDLE here
//
// Threads:
// - startSink() and stopSink() run on the caller's thread; startSink() blocks for
//   the connection attempt. The manager's callbacks arrive on the main queue.
// - Captured video arrives on the capture queue, captured and encoded audio on
//   the audio capture thread, encoded video on the encoder's output thread, data
//   events on the manager's sender queue; each is passed on on that thread.
// - The lists, the status and the configuration are guarded by one mutex, and
//   every pass over a list walks a snapshot taken under it, so members may be
//   added or removed from any thread, also from inside a callback.
// - State changes (start, stop, the manager's codes) are serialised by a
//   recursive operation lock. Listeners are told outside every lock, once the
//   operation is over, in the order the changes were made: each change queues
//   its status with the listeners of that moment, and one thread at a time
//   tells them. An operation that ends while another thread is telling the
//   listeners leaves its changes to that thread, which tells them right after;
//   otherwise the listeners have heard its changes when it returns (a stop
//   has reported IDLE). So a listener may call into the coordinator, wait on
//   the main queue, or stop the broadcast from another thread and wait for it.
// - Listeners get a copy of the status, taken when the change was made.

#include <zorva/platform/Export.h>
#include <zorva/platform/ThreadAnnotations.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broadcast/CastrelBroadcastManager.h"
#include "client/ZORVClient.h"
#include "zorva/broadcast/ZorvaCastrelPermissions.h"
#include "zorva/foundation/ObserverList.h"
#include "zorva/foundation/ZORVBroadcastComponent.h"
#include "zorva/foundation/ZORVBroadcastStatus.h"
#include "zorva/foundation/ZORVDataSink.h"
#include "zorva/foundation/ZORVEncoder.h"
#include "zorva/foundation/ZORVSinks.h"
#include "zorva/foundation/ZORVStatusCallbacks.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {

class ZORVA_EXPORT BroadcastCoordinator : public ZORVAudioSinkInternal,
                                          public ZORVVideoSinkInternal,
                                          public ZORVVideoSink::VideoCaptureInterruptionStarted,
                                          public ZORVVideoSink::VideoCaptureInterruptionEnded,
                                          public ZORVVideoSink::VideoCaptureUsingQueue,
                                          public ZORVAudioSink::AudioFrameWasCaptured,
                                          public ZORVAudioSink::AudioPCMFrameWasCaptured,
                                          public ZORVAudioSink::CanConvertStreamWithDescription,
                                          public ZORVMediaSink::VideoFrameWasEncoded,
                                          public ZORVMediaSink::AudioFrameWasEncoded,
                                          public BroadcastManagerDataEventDelegate,
                                          public std::enable_shared_from_this<BroadcastCoordinator> {
 public:
  // A coordinator whose manager connects with ZORVClients.
  static std::shared_ptr<BroadcastCoordinator> make();
  // A coordinator whose manager makes its connections with factory (tests).
  static std::shared_ptr<BroadcastCoordinator> make(CastrelBroadcastManager::ClientFactory factory);

  ~BroadcastCoordinator() override;
  BroadcastCoordinator(const BroadcastCoordinator&) = delete;
  BroadcastCoordinator& operator=(const BroadcastCoordinator&) = delete;

  // The description of an SDK error code; none for codes without one. The host
  // of the connection errors is the configuration's ("nil" without one).
  static std::optional<std::string> errorDescription(int64_t code, const std::string* hostAddress);
  // The SDK error code of a failure code of the manager.
  static int64_t errorFromBroadcastError(int code);
  // The text of errors 11 and 12 when the permission is denied because the
  // device chosen is missing ("The camera v4l2:/dev/video0 is missing, and ...");
  // none when the device is there (a refusal keeps the code's own text).
  static std::optional<std::string> missingDeviceDescription(ZorvaCastrelPermissionType type);

  // --- registration -------------------------------------------------------------
  void addListener(const std::shared_ptr<ZORVBroadcastStatusCallback>& listener);
  void removeListener(const std::shared_ptr<ZORVBroadcastStatusCallback>& listener);
  void registerEncoder(const std::shared_ptr<ZORVEncoder>& encoder);
  void unregisterEncoder(const std::shared_ptr<ZORVEncoder>& encoder);
  // Capture consumers go before the consumers of encoded frames of the same
  // medium; the coordinator becomes the component's sink.
  void registerBroadcastComponent(const std::shared_ptr<ZORVBroadcastComponent>& component);
  void unregisterBroadcastComponent(const std::shared_ptr<ZORVBroadcastComponent>& component);
  bool hasBroadcastComponent(const std::shared_ptr<ZORVBroadcastComponent>& component) const;
  // The name is registered with the manager (and every later connection); it
  // stays registered when the sink goes.
  void registerDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName);
  void unregisterDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName);

  // A start is under way: a stop from here on cancels its connect, also a stop
  // that comes before the connect began. Returns the start's claim on the
  // connect, which it hands to startSink(config, claim) (that connects or drops
  // it), or 0 when the start cannot go ahead (that startSink() is refused):
  // another start gets ready or connects, or the state is not IDLE (a broadcast
  // runs, or an earlier start's outcome or a broadcast's end is still on its
  // way). startSink(config) says so itself; an owner with work to do before the
  // start says so first.
  [[nodiscard]] uint64_t beginStart();
  // What a start that beginStart() refused reports, for an owner that tells its
  // own caller rather than the listeners: a copy of the status with error -1
  // ("Attempt to start broadcaster while running") in the state of the start
  // or broadcast under way. Logs the refusal; changes nothing.
  std::shared_ptr<ZORVBroadcastStatus> refusedStartStatus() const;

  // --- ZORVSink -------------------------------------------------------------------
  // startSink(config, beginStart()).
  void startSink(const std::shared_ptr<const ZorvaConfig>& config) override;
  // The start that beginStart() began; claim is what it returned. A start
  // without the claim (another start gets ready or connects, or a broadcast
  // runs) is refused with error -1 in the current state, before it takes the
  // configuration.
  void startSink(const std::shared_ptr<const ZorvaConfig>& config, uint64_t claim);
  void stopSink() override;

  // --- application services -------------------------------------------------------
  // Only while broadcasting; otherwise nothing is sent and callback never runs.
  void sendDataEvent(uint64_t scope, const std::optional<std::string>& eventName,
                     const std::shared_ptr<ZORVDataMap>& params, ZORVClientResultBlock callback);
  void sendPingRequest(ZORVClientResultBlock callback);

  // --- media routing -------------------------------------------------------------
  void videoFrameWasCaptured(const platform::PixelBufferRef& imageBuffer, platform::MediaTime framePresentationTime,
                             platform::MediaTime frameDuration) override;
  void videoCaptureInterruptionStarted() override;
  void videoCaptureInterruptionEnded() override;
  void videoCaptureUsingQueue(const std::shared_ptr<platform::SerialQueue>& queue) override;
  void audioFrameWasCaptured(const void* data, uint32_t size, platform::MediaTime time, double sampleRate) override;
  void audioPCMFrameWasCaptured(const platform::AudioStreamBasicDescription& format,
                                const platform::AudioBufferList& bufferList, platform::MediaTime time,
                                double sampleRate) override;
  // Asks the components in order; false at the first that answers false, true
  // when none answers.
  bool canConvertStreamWithDescription(const platform::AudioStreamBasicDescription& format) override;
  bool captureAACOnly() const override { return true; }
  void videoFrameWasEncoded(const platform::MediaSampleRef& sample) override;
  void audioFrameWasEncoded(const void* data, uint32_t size, platform::MediaTime time, double sampleRate) override;

  // --- BroadcastManagerDataEventDelegate ------------------------------------------
  void didReceiveDataEvent(const std::shared_ptr<ZORVDataEvent>& event) override;

  // --- properties -----------------------------------------------------------------
  bool broadcasting() const { return broadcastManager_->broadcasting(); }
  std::shared_ptr<ZORVDataMap> metaData() { return broadcastManager_->metaData(); }
  const std::shared_ptr<CastrelBroadcastManager>& broadcastManager() const { return broadcastManager_; }
  // A copy of the status, and its state.
  std::shared_ptr<ZORVBroadcastStatus> status() const;
  ZORVBroadcastState state() const;
  // The configuration of the current (or last) broadcast.
  std::shared_ptr<const ZorvaConfig> config() const;
  void setConfig(const std::shared_ptr<const ZorvaConfig>& config);

  // --- internal operations (public for tests) ----------------------------------------
  // Prepares every component, starts the capture fronts, hands the manager to
  // the components and starts them; the last error status of a component, or a
  // new broadcasting status.
  std::shared_ptr<ZORVBroadcastStatus> startEncoders();
  // Takes the manager from the components, stops them, then the capture fronts;
  // the last error status of a component, or a new idle status.
  std::shared_ptr<ZORVBroadcastStatus> stopEncoders();
  bool canChangeState(ZORVBroadcastState state) const;
  void notifyListenersWithSuccess(ZORVBroadcastState state);
  void notifyListenersWithEvent(ZORVBroadcastEvent event, ZORVStatusData data);
  // description, when given, stands in for the code's text; `reason` goes beside
  // it (Error::reason).
  void notifyListenersWithError(int64_t code, ZORVBroadcastState state,
                                std::optional<std::string> description = std::nullopt,
                                std::optional<std::string> reason = std::nullopt);
  // What the manager's callback runs (on the main queue).
  void handleManagerCallback(int code, const std::string& message, const ZORVStatusData& data);

 private:
  explicit BroadcastCoordinator(std::shared_ptr<CastrelBroadcastManager> manager);
  void prepareBroadcaster();
  // Logs why a start without a claim is refused.
  void logRefusedStart() const;

  // One state change, status, error or event, for the listeners of its moment.
  struct Notice {
    enum Kind { kStatus, kError, kEvent } kind;
    std::shared_ptr<ZORVBroadcastStatus> status;
    std::vector<std::weak_ptr<ZORVBroadcastStatusCallback>> listeners;
  };
  // Holds the operation lock for a state change; the outermost one tells the
  // listeners once it has let go of it.
  class Operation;
  void queueNoticeLocked(Notice::Kind kind, std::shared_ptr<ZORVBroadcastStatus> status) ZORVA_REQUIRES(mutex_);
  // Tells the listeners every queued notice, unless a thread is doing so already.
  void deliverNotices() ZORVA_EXCLUDES(mutex_);

  template <class T>
  static std::vector<std::shared_ptr<T>> snapshot(ObserverList<T>& list);
  std::vector<std::shared_ptr<ZORVBroadcastComponent>> components();
  bool canChangeStateLocked(ZORVBroadcastState state) const ZORVA_REQUIRES(mutex_);

  const std::shared_ptr<CastrelBroadcastManager> broadcastManager_;

  // Serialises the state changes (see the top of the file).
  std::recursive_mutex operationLock_;
  // Nesting of the operation that holds operationLock_ (touched only by its holder).
  int operationDepth_ = 0;

  mutable platform::Mutex mutex_;
  std::shared_ptr<const ZorvaConfig> config_ ZORVA_GUARDED_BY(mutex_);
  ZORVBroadcastStatus status_ ZORVA_GUARDED_BY(mutex_);
  ObserverList<ZORVBroadcastStatusCallback> listeners_ ZORVA_GUARDED_BY(mutex_);
  ObserverList<ZORVEncoder> encoders_ ZORVA_GUARDED_BY(mutex_);
  ObserverList<ZORVBroadcastComponent> broadcastComponents_ ZORVA_GUARDED_BY(mutex_);
  ObserverList<ZORVDataSink> dataSinks_ ZORVA_GUARDED_BY(mutex_);
  std::deque<Notice> notices_ ZORVA_GUARDED_BY(mutex_);
  bool delivering_ ZORVA_GUARDED_BY(mutex_) = false;
};

}  // namespace zorva
