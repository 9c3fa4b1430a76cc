#pragma once

// A receiver of data events, registered under an event name with the
// coordinator or the player.

#include <memory>

#include <zorva/platform/Export.h>

namespace zorva {

class ZORVDataEvent;

class ZORVA_EXPORT ZORVDataSink {
 public:
  virtual ~ZORVDataSink();
  virtual void onData(const std::shared_ptr<const ZORVDataEvent>& event) = 0;
};

}  // namespace zorva
