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
// coordinator's do. statistics() tells how the broadcast goes:
//
//   std::printf("%" PRIu64 " frames sent\n", manager->statistics().videoFramesSent);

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
struct ZorvaManagerInternals;

// The figures of the facade's broadcast, as ZorvaManager::statistics() reads
// them: those of the current broadcast, or of the last one once it ended; all
// 0 before the first start. Each start counts from 0 again.
struct ZORVBroadcastStatistics {
  // Video frames that left this machine: written to the connection and no
  // longer waiting in its send buffer (frames the network holds back are not
  // counted until they go).
  uint64_t videoFramesSent = 0;
};

class ZORVA_EXPORT ZorvaManager {
 public:
  // A facade whose coordinator connects with ZORVClients.
  static std::shared_ptr<ZorvaManager> make();

  ~ZorvaManager();
  ZorvaManager(const ZorvaManager&) = delete;
  ZorvaManager& operator=(const ZorvaManager&) = delete;

  ZORVBroadcastState state();
  std::shared_ptr<ZORVDataMap> metaData();
  // The broadcast's figures (see ZORVBroadcastStatistics), from any thread.
  ZORVBroadcastStatistics statistics();

  // callback (when given) stays a listener after the call. A start while an
  // earlier one still gets ready or connects, or while a broadcast runs, is
  // refused: the listeners hear error -1 (ZORVErrorCodeWrongBroadcastState) in
  // the current state, and the start or broadcast under way goes on with its
  // own configuration.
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
  // The SDK's own code and its tests reach the coordinator through it, and the
  // tests make facades over connections of their own
  // (broadcast/ZorvaManagerInternals.h).
  friend struct ZorvaManagerInternals;

  // Makes the connections of a broadcast (CastrelBroadcastManager::ClientFactory);
  // null: ZORVClients.
  using ClientFactory = std::function<std::shared_ptr<CastrelBroadcastClient>()>;

  explicit ZorvaManager(ClientFactory factory);
  // startStreaming() of a start that the coordinator's beginStart() began:
  // claim is what it returned.
  void startStreaming(const std::shared_ptr<const ZorvaConfig>& config,
                      const std::shared_ptr<ZORVBroadcastStatusCallback>& callback, uint64_t claim);
  // Made on the first call ("lazy create"); every operation goes through it.
  std::shared_ptr<BroadcastCoordinator> broadcastCoordinator();

  const ClientFactory clientFactory_;
  platform::Mutex mutex_;
  std::shared_ptr<BroadcastCoordinator> broadcastCoordinator_ ZORVA_GUARDED_BY(mutex_);
};

}  // namespace zorva
