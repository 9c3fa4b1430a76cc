#pragma once

// The receiver of what PCMToAACConverter encodes.

#include <cstdint>

#include <zorva/platform/Export.h>
#include <zorva/platform/MediaTime.h>

namespace zorva {

class ZORVA_EXPORT AACConverterDelegate {
 public:
  virtual ~AACConverterDelegate();

  // One raw AAC access unit (no ADTS header) of 1024 frames at sampleRate Hz. The
  // bytes belong to the converter and are valid for the call only. time is the
  // time of the PCM sample whose conversion produced the unit, advanced by
  // 1024 / sampleRate for each unit before it in the same conversion.
  virtual void didConvertFrames(const void* data, uint32_t size, double sampleRate, platform::MediaTime time) = 0;
};

}  // namespace zorva
