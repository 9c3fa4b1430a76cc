#pragma once

// One queued audio packet: a copy of its bytes and its presentation time.

#include <cstdint>
#include <vector>

#include <zorva/platform/MediaTime.h>

namespace zorva {

struct ZORVAudioBufferDataElement {
  uint32_t length = 0;
  std::vector<uint8_t> data;
  platform::MediaTime presentationTime = platform::MediaTime::invalid();
};

}  // namespace zorva
