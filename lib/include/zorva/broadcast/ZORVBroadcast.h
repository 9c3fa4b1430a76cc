#pragma once

// ZORVBroadcast: a broadcast for applications that assemble their own
// components. Each object has a manager facade of its own, and so a coordinator,
// a broadcast manager and a connection of its own.
//
//   auto broadcast = ZORVBroadcast::make();
//   broadcast->setVideoEncoder(myH264Encoder);
//   broadcast->setAudioDevice(myMicrophone);
//   broadcast->setAudioEncoder(myAACEncoder);
//   broadcast->startBroadcast(config, callback);  // outcome reaches callback
//   ...
//   broadcast->endBroadcast(callback);
//
// The status callback is held weakly: the application keeps it alive while it
// is set. The components are held strongly. Every operation may be called from
// any thread; start and end block as the coordinator's do.

#include <zorva/platform/Export.h>
#include <zorva/platform/ThreadAnnotations.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zorva/broadcast/ZorvaManager.h"

namespace zorva {

class ZORVA_EXPORT ZORVBroadcast {
 public:
  static std::shared_ptr<ZORVBroadcast> make();

  ~ZORVBroadcast();
  ZORVBroadcast(const ZORVBroadcast&) = delete;
  ZORVBroadcast& operator=(const ZORVBroadcast&) = delete;

  // Replaces the listener; null removes it.
  void setStatusCallback(const std::shared_ptr<ZORVBroadcastStatusCallback>& callback);
  std::shared_ptr<ZORVBroadcastStatusCallback> statusCallback() const;

  // Each replaces the component of its slot (unregistering the previous one);
  // null empties the slot.
  void setVideoEncoder(const std::shared_ptr<ZORVBroadcastComponent>& component);
  void setAudioEncoder(const std::shared_ptr<ZORVBroadcastComponent>& component);
  void setAudioDevice(const std::shared_ptr<ZORVBroadcastComponent>& component);
  std::shared_ptr<ZORVBroadcastComponent> videoEncoder() const;
  std::shared_ptr<ZORVBroadcastComponent> audioEncoder() const;
  std::shared_ptr<ZORVBroadcastComponent> audioDevice() const;

  // Starts with a copy of config. Returns a ready status whatever the outcome:
  // errors and the connection's result reach the callback.
  std::shared_ptr<ZORVBroadcastStatus> startBroadcast(const std::shared_ptr<const ZorvaConfig>& config,
                                                      const std::shared_ptr<ZORVBroadcastStatusCallback>& callback);
  // Ends the broadcast; returns an idle status.
  std::shared_ptr<ZORVBroadcastStatus> endBroadcast(const std::shared_ptr<ZORVBroadcastStatusCallback>& callback);

  void sendDataEvent(uint64_t scope, const std::optional<std::string>& eventName,
                     const std::shared_ptr<ZORVDataMap>& params, ZORVClientResultBlock callback);
  // A ping to the server while broadcasting; callback gets the answer.
  void sendPingRequest(ZORVClientResultBlock callback);
  void registerDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName);
  void unregisterDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName);

  // A new status holding only the current state.
  std::shared_ptr<ZORVBroadcastStatus> status() const;
  std::shared_ptr<ZORVDataMap> metaData() const;
  const std::shared_ptr<ZorvaManager>& manager() const { return manager_; }

 private:
  // The SDK's tests make broadcasts over connections of their own through it
  // (broadcast/ZorvaManagerInternals.h).
  friend struct ZorvaManagerInternals;

  explicit ZORVBroadcast(std::shared_ptr<ZorvaManager> manager);
  void replace(std::shared_ptr<ZORVBroadcastComponent> ZORVBroadcast::*slot,
               const std::shared_ptr<ZORVBroadcastComponent>& component);

  const std::shared_ptr<ZorvaManager> manager_;
  mutable platform::Mutex mutex_;
  std::weak_ptr<ZORVBroadcastStatusCallback> statusCallback_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<ZORVBroadcastComponent> videoEncoder_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<ZORVBroadcastComponent> audioEncoder_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<ZORVBroadcastComponent> audioDevice_ ZORVA_GUARDED_BY(mutex_);
};

}  // namespace zorva
