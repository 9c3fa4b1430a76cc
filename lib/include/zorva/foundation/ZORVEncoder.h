#pragma once

// A video source that a broadcast starts and stops (the video device and the
// camera preview). Optional operations are nested interfaces, as in ZORVSinks.h.

#include <memory>

#include <zorva/platform/Export.h>

#include "zorva/foundation/ZORVSinks.h"

namespace zorva {

class ZorvaConfig;

class ZORVA_EXPORT ZORVEncoder {
 public:
  virtual ~ZORVEncoder();

  virtual bool startEncoding(const std::shared_ptr<const ZorvaConfig>& config) = 0;
  virtual void stopEncoding() = 0;
  virtual bool isEncoding() const = 0;

  class SinkRegistration;
};

// registerSink / unregisterSink: the source sends its frames to the sink (the
// coordinator, a ZORVSink that is also a ZORVVideoSink, or an application's
// ZORVVideoSink); the operations it implements are called.
class ZORVA_EXPORT ZORVEncoder::SinkRegistration {
 public:
  virtual ~SinkRegistration();
  virtual void registerSink(const std::shared_ptr<ZORVMediaSink>& sink) = 0;
  virtual void unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) = 0;
};

}  // namespace zorva
