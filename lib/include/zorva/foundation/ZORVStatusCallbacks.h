#pragma once

// The application's receivers of broadcast and player statuses. onZORVStatus
// comes with every state change and onZORVError with a status carrying the
// error; onZORVEvent is optional and comes only to callbacks that implement the
// nested OnZORVEvent interface.
//
// The status passed is the sender's object; copy() it to keep it.

#include <memory>

#include <zorva/platform/Export.h>

#include "zorva/foundation/ZORVBroadcastStatus.h"
#include "zorva/foundation/ZORVPlayerStatus.h"

namespace zorva {

class ZORVA_EXPORT ZORVBroadcastStatusCallback {
 public:
  virtual ~ZORVBroadcastStatusCallback();

  virtual void onZORVStatus(const std::shared_ptr<ZORVBroadcastStatus>& status) = 0;
  virtual void onZORVError(const std::shared_ptr<ZORVBroadcastStatus>& status) = 0;

  class OnZORVEvent;
};

// A status carrying the event and its data.
class ZORVA_EXPORT ZORVBroadcastStatusCallback::OnZORVEvent {
 public:
  virtual ~OnZORVEvent();
  virtual void onZORVEvent(const std::shared_ptr<ZORVBroadcastStatus>& status) = 0;
};

class ZORVA_EXPORT ZORVPlayerStatusCallback {
 public:
  virtual ~ZORVPlayerStatusCallback();

  virtual void onZORVStatus(const std::shared_ptr<ZORVPlayerStatus>& status) = 0;
  virtual void onZORVError(const std::shared_ptr<ZORVPlayerStatus>& status) = 0;

  class OnZORVEvent;
};

class ZORVA_EXPORT ZORVPlayerStatusCallback::OnZORVEvent {
 public:
  virtual ~OnZORVEvent();
  virtual void onZORVEvent(const std::shared_ptr<ZORVPlayerStatus>& status) = 0;
};

}  // namespace zorva
