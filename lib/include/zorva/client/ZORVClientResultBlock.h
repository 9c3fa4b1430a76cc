#pragma once

// The block of a server call or ping: the result map (or null) and whether the
// answer was an error.

#include <functional>
#include <memory>

#include "zorva/foundation/ZORVDataMap.h"

namespace zorva {

using ZORVClientResultBlock = std::function<void(const std::shared_ptr<ZORVDataMap>& result, bool error)>;

}  // namespace zorva
