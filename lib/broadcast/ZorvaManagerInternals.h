#pragma once

// The coordinator inside a ZorvaManager, for the SDK's own code and its tests:
// the application sees a broadcast through the facades and
// ZorvaManager::statistics().

#include <memory>

#include "zorva/broadcast/ZorvaManager.h"

namespace zorva {

class BroadcastCoordinator;

struct ZorvaManagerInternals {
  // Made on the first call ("lazy create"), as by every operation of the facade.
  static std::shared_ptr<BroadcastCoordinator> broadcastCoordinator(ZorvaManager& manager) {
    return manager.broadcastCoordinator();
  }
};

}  // namespace zorva
