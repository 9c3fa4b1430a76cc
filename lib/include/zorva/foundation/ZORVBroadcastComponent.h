#pragma once

// A stage of a broadcast that the coordinator drives (the encoders, the audio
// device). Optional operations are nested interfaces, as in ZORVSinks.h.

#include <memory>

#include <zorva/platform/Export.h>

#include "zorva/foundation/ZORVBroadcastStatus.h"
#include "zorva/foundation/ZORVSinks.h"

namespace zorva {

class ZORVStreamConfig;
class ZorvaBroadcaster;

class ZORVA_EXPORT ZORVBroadcastComponent {
 public:
  virtual ~ZORVBroadcastComponent();

  // Each returns the component's status (idle, ready or broadcasting, with the
  // error of a failed step).
  virtual std::shared_ptr<ZORVBroadcastStatus> getStatus() = 0;
  virtual std::shared_ptr<ZORVBroadcastStatus> prepareForBroadcast(
      const std::shared_ptr<const ZORVStreamConfig>& config) = 0;
  virtual std::shared_ptr<ZORVBroadcastStatus> startBroadcasting() = 0;
  virtual std::shared_ptr<ZORVBroadcastStatus> stopBroadcasting() = 0;

  class SinkRegistration;
  class BroadcasterRegistration;
};

// registerSink / unregisterSink: the component sends its media to the sink.
class ZORVA_EXPORT ZORVBroadcastComponent::SinkRegistration {
 public:
  virtual ~SinkRegistration();
  virtual void registerSink(const std::shared_ptr<ZORVMediaSink>& sink) = 0;
  virtual void unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) = 0;
};

// registerBroadcaster / unregisterBroadcaster: the component paces itself against
// the broadcaster (the frames it has sent) and tells it how it adapts. The
// component holds the broadcaster weakly; unregistering clears it.
class ZORVA_EXPORT ZORVBroadcastComponent::BroadcasterRegistration {
 public:
  virtual ~BroadcasterRegistration();
  virtual void registerBroadcaster(const std::shared_ptr<ZorvaBroadcaster>& broadcaster) = 0;
  virtual void unregisterBroadcaster(const std::shared_ptr<ZorvaBroadcaster>& broadcaster) = 0;
};

}  // namespace zorva
