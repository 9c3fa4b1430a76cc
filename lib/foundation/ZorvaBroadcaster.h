#pragma once

// ZorvaBroadcaster: what the H.264 encoder sees of the broadcaster it feeds. The
// encoder holds the broadcaster it is given weakly, reads isBroadcasting() and
// broadcastedVideoFrameCount() for every captured frame to compare the frames it
// encoded with the frames that went out, and reports how it adapts its bitrate.
//
// The operations are called from the encoder's threads; an adopter answers the
// two reads without blocking and only posts notices for the others.

#include <zorva/platform/Export.h>

#include <cstdint>

namespace zorva {

class ZORVA_EXPORT ZorvaBroadcaster {
 public:
  virtual ~ZorvaBroadcaster();

  // Video packets sent since the last connect.
  virtual uint64_t broadcastedVideoFrameCount() = 0;
  // The encoder has fallen too far behind the network.
  virtual void processBandwidthError() = 0;
  // True while a publish is running.
  virtual bool isBroadcasting() = 0;
  // The encoder's target bitrate changed (bit/s).
  virtual void videoBitrateDidChange(uint64_t newBitrate, uint64_t previousBitrate) = 0;
  // The encoder has started skipping frames.
  virtual void encodingDidPause() = 0;
  // The encoder has stopped skipping frames.
  virtual void encodingDidResume() = 0;
};

}  // namespace zorva
