#pragma once

// A stage of a broadcast that the coordinator drives (the encoders, the audio
// device). Optional operations are nested interfaces, as in ZORVSinks.h.

#include <memory>

#include <zorva/platform/Export.h>

#include "foundation/ZORVBroadcastStatus.h"
#include "foundation/ZORVSinks.h"

namespace zorva {

class ZORVStreamConfig;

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
};

// registerSink / unregisterSink: the component sends its media to the sink.
class ZORVA_EXPORT ZORVBroadcastComponent::SinkRegistration {
 public:
  virtual ~SinkRegistration();
  virtual void registerSink(const std::shared_ptr<ZORVMediaSink>& sink) = 0;
  virtual void unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) = 0;
};

}  // namespace zorva
