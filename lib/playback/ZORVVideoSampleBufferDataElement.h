#pragma once

// One queued video sample: its frame type (1 key frame; 0 for decoded frames),
// the sample (the element holds the buffer's reference to it) and its
// presentation time, read at append.

#include <cstdint>

#include <zorva/platform/MediaSample.h>
#include <zorva/platform/MediaTime.h>

namespace zorva {

struct ZORVVideoSampleBufferDataElement {
  uint32_t sampleType = 0;
  platform::MediaSampleRef sampleBuffer;
  platform::MediaTime presentationTime = platform::MediaTime::invalid();
};

}  // namespace zorva
