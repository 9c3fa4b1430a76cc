#pragma once

// The microphone capture engine.

#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Export.h>

namespace zorva {

class ZORVA_EXPORT AACEncoder {
 public:
  // Bytes of a buffer that holds `seconds` of audio in `format` (0 or less, or
  // not a number, means 0.03 s): whole frames for a format with a frame size,
  // else whole packets (at least one) of the format's packet size or, when that
  // is 0, of maxPacketSize.
  static int computeRecordBufferSize(const platform::AudioStreamBasicDescription& format, int maxPacketSize,
                                     float seconds);
};

}  // namespace zorva
