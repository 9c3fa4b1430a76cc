#pragma once

// The coordinator inside a ZorvaManager, for the SDK's own code and its tests:
// the application sees a broadcast through the facades and
// ZorvaManager::statistics(). Tests also make the facades over connections of
// their own here.

#include <cstdint>
#include <memory>
#include <utility>

#include "zorva/broadcast/ZORVBroadcast.h"
#include "zorva/broadcast/ZorvaManager.h"

namespace zorva {

class BroadcastCoordinator;

struct ZorvaManagerInternals {
  // Made on the first call ("lazy create"), as by every operation of the facade.
  static std::shared_ptr<BroadcastCoordinator> broadcastCoordinator(ZorvaManager& manager) {
    return manager.broadcastCoordinator();
  }

  // The facade's startStreaming() for a start that beginStart() began on its
  // coordinator (the SDK object's, which sets up the capture in between):
  // claim is what beginStart() returned.
  static void startStreaming(ZorvaManager& manager, const std::shared_ptr<const ZorvaConfig>& config,
                             const std::shared_ptr<ZORVBroadcastStatusCallback>& callback, uint64_t claim) {
    manager.startStreaming(config, callback, claim);
  }

  // A facade whose coordinator's manager makes its connections with `factory`
  // (CastrelBroadcastManager::ClientFactory; null: ZORVClients).
  static std::shared_ptr<ZorvaManager> makeManager(ZorvaManager::ClientFactory factory) {
    return std::shared_ptr<ZorvaManager>(new ZorvaManager(std::move(factory)));
  }
  // A broadcast whose facade makes its connections with `factory`.
  static std::shared_ptr<ZORVBroadcast> makeBroadcast(ZorvaManager::ClientFactory factory) {
    return std::shared_ptr<ZORVBroadcast>(new ZORVBroadcast(makeManager(std::move(factory))));
  }
};

}  // namespace zorva
