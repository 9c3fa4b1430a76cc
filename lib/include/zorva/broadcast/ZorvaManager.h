#pragma once

// ZorvaManager: the manager facade between the application-facing objects and
// the broadcast coordinator. It makes one coordinator on first use (and with it
// the broadcast manager) and forwards start, end, registration, data and ping
// calls to it, adding the caller's status callback as a listener around the
// start and end calls.
//
//   auto manager = ZorvaManager::make();
//   manager->startStreaming(config, callback);  // READY (or an error) reaches callback here
//   ...
//   manager->endStreaming(callback);            // IDLE reaches callback here; then it is no
//                                               // longer a listener
//
// Listeners are held weakly: a callback that dies while registered is skipped.
// Every operation may be called from any thread; start and end block as the
// coordinator's do.

#include <zorva/platform/Export.h>
#include <zorva/platform/ThreadAnnotations.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zorva/client/ZORVClientResultBlock.h"
#include "zorva/foundation/ZORVBroadcastComponent.h"
#include "zorva/foundation/ZORVBroadcastStatus.h"
#include "zorva/foundation/ZORVDataMap.h"
#include "zorva/foundation/ZORVDataSink.h"
#include "zorva/foundation/ZORVEncoder.h"
#include "zorva/foundation/ZORVStatusCallbacks.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {

// The coordinator and the broadcast manager's connection are internal
// (broadcast/BroadcastCoordinator.h, broadcast/CastrelBroadcastClient.h).
class BroadcastCoordinator;
class CastrelBroadcastClient;

class ZORVA_EXPORT ZorvaManager {
 public:
  // Makes the connections of a broadcast (CastrelBroadcastManager::ClientFactory).
  using ClientFactory = std::function<std::shared_ptr<CastrelBroadcastClient>()>;

  // A facade whose coordinator connects with ZORVClients.
  static std::shared_ptr<ZorvaManager> make();
  // A facade whose coordinator's manager makes its connections with factory (tests).
  static std::shared_ptr<ZorvaManager> make(ClientFactory factory);

  ~ZorvaManager();
  ZorvaManager(const ZorvaManager&) = delete;
  ZorvaManager& operator=(const ZorvaManager&) = delete;

  // Made on the first call ("lazy create").
  std::shared_ptr<BroadcastCoordinator> broadcastCoordinator();

  ZORVBroadcastState state();
  std::shared_ptr<ZORVDataMap> metaData();

  // callback (when given) stays a listener after the call.
  void startStreaming(const std::shared_ptr<const ZorvaConfig>& config,
                      const std::shared_ptr<ZORVBroadcastStatusCallback>& callback);
  // callback (when given) hears this call's outcome and is then no longer a listener.
  void endStreaming(const std::shared_ptr<ZORVBroadcastStatusCallback>& callback);

  void sendDataEvent(uint64_t scope, const std::optional<std::string>& eventName,
                     const std::shared_ptr<ZORVDataMap>& params, ZORVClientResultBlock callback);
  void sendPingRequest(ZORVClientResultBlock callback);

  // The coordinator becomes the encoder's sink (its frames go to the broadcast).
  void registerEncoder(const std::shared_ptr<ZORVEncoder>& encoder);
  void unregisterEncoder(const std::shared_ptr<ZORVEncoder>& encoder);
  void registerBroadcastComponent(const std::shared_ptr<ZORVBroadcastComponent>& component);
  void unregisterBroadcastComponent(const std::shared_ptr<ZORVBroadcastComponent>& component);
  void addListener(const std::shared_ptr<ZORVBroadcastStatusCallback>& listener);
  void removeListener(const std::shared_ptr<ZORVBroadcastStatusCallback>& listener);
  void registerDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName);
  void unregisterDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName);

 private:
  explicit ZorvaManager(ClientFactory factory);

  const ClientFactory clientFactory_;
  platform::Mutex mutex_;
  std::shared_ptr<BroadcastCoordinator> broadcastCoordinator_ ZORVA_GUARDED_BY(mutex_);
};

}  // namespace zorva
