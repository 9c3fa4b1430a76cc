#pragma once

// ZORVSampleBufferPrerollBuffer: compressed video samples in arrival order,
// waiting for the decoder. popBuffer() hands the oldest to the delegate (inside
// the buffer's lock), then lets it go. Every operation takes lock().

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <zorva/platform/Export.h>
#include <zorva/platform/MediaSample.h>

#include "playback/ZORVPrerollBuffer.h"
#include "playback/ZORVVideoSampleBufferDataElement.h"

namespace zorva {

class ZORVSampleBufferPrerollBuffer;

class ZORVA_EXPORT ZORVSampleBufferPrerollBufferDelegate {
 public:
  virtual ~ZORVSampleBufferPrerollBufferDelegate();
  // The result is not looked at. Keep a reference to what you keep.
  virtual bool prerollBuffer(ZORVSampleBufferPrerollBuffer& buffer, const platform::MediaSampleRef& sample) = 0;
};

class ZORVA_EXPORT ZORVSampleBufferPrerollBuffer final : public ZORVPrerollBuffer {
 public:
  explicit ZORVSampleBufferPrerollBuffer(std::string uniqueId = {});
  ~ZORVSampleBufferPrerollBuffer() override;

  void appendSampleBuffer(const platform::MediaSampleRef& sample, uint32_t frameType = 0);
  uint32_t sampleCount() const override;
  // Oldest sample to the delegate, then removed. Empty: nothing.
  void popBuffer() override;
  void removeSampleAtIndex(size_t index) override;
  platform::MediaTime sampleTimeAtIndex(size_t index) const override;
  // The frame type the sample was appended with (1: key frame); 0 past the end.
  uint32_t sampleTypeAtIndex(size_t index) const;
  // Lets the oldest `count` samples go without handing them over.
  void removeFirst(size_t count);
  // Where decoding can go on from to reach `target`: the index of the last key
  // frame at or before it, else of the first key frame after it; 0 when no
  // sample after the oldest is a key frame (with a numeric time).
  size_t keyFrameIndexFor(platform::MediaTime target) const;
  void reset() override;

  void setDelegate(std::weak_ptr<ZORVSampleBufferPrerollBufferDelegate> delegate);
  std::shared_ptr<ZORVSampleBufferPrerollBufferDelegate> delegate() const;
  double maxDrift() const { return 0.5; }

 private:
  std::deque<ZORVVideoSampleBufferDataElement> sampleArray_;
  std::weak_ptr<ZORVSampleBufferPrerollBufferDelegate> delegate_;
};

}  // namespace zorva
