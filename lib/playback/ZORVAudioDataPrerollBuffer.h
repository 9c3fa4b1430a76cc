#pragma once

// ZORVAudioDataPrerollBuffer: compressed audio packets in arrival order,
// waiting for the audio-unit player (its delegate). Packets are copied at
// append; popBuffer() hands the oldest to the delegate (inside the buffer's
// lock; the bytes are valid during the call only) and removes it. Every
// operation takes lock().

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <zorva/platform/Export.h>
#include <zorva/platform/MediaTime.h>

#include "playback/ZORVAudioBufferDataElement.h"
#include "playback/ZORVPrerollBuffer.h"

namespace zorva {

class ZORVAudioDataPrerollBuffer;

class ZORVA_EXPORT ZORVAudioDataPrerollBufferDelegate {
 public:
  virtual ~ZORVAudioDataPrerollBufferDelegate();
  virtual void prerollBuffer(ZORVAudioDataPrerollBuffer& buffer, const uint8_t* data, uint32_t length,
                             platform::MediaTime presentationTime) = 0;
  // Optional operations: implement these interfaces to receive them.
  class PrerollDidFinish;
  class DidFailToPopBuffer;
};

class ZORVA_EXPORT ZORVAudioDataPrerollBufferDelegate::PrerollDidFinish {
 public:
  virtual ~PrerollDidFinish();
  virtual void prerollDidFinishAtTime(ZORVAudioDataPrerollBuffer& buffer, platform::MediaTime time) = 0;
};

class ZORVA_EXPORT ZORVAudioDataPrerollBufferDelegate::DidFailToPopBuffer {
 public:
  virtual ~DidFailToPopBuffer();
  virtual void didFailToPopBuffer(ZORVAudioDataPrerollBuffer& buffer) = 0;
};

class ZORVA_EXPORT ZORVAudioDataPrerollBuffer final : public ZORVPrerollBuffer {
 public:
  explicit ZORVAudioDataPrerollBuffer(std::string uniqueId = {});
  ~ZORVAudioDataPrerollBuffer() override;

  void appendData(const uint8_t* data, uint32_t length, platform::MediaTime presentationTime);
  // Oldest packet to the delegate, then removed. Empty: the optional
  // didFailToPopBuffer only.
  void popBuffer() override;
  // Hands the packet straight to the delegate; the queue is not touched.
  void popBufferWith(const uint8_t* data, uint32_t length, platform::MediaTime presentationTime);
  uint32_t sampleCount() const override;
  uint32_t frameCount() const { return sampleCount(); }
  void removeSampleAtIndex(size_t index) override;
  platform::MediaTime sampleTimeAtIndex(size_t index) const override;
  void reset() override;

  double audioFrameDuration() const;
  void setAudioFrameDuration(double seconds);
  // The time of the last packet handed over; invalid before the first.
  platform::MediaTime lastPoppedPresentationTime() const;

  void setDelegate(std::weak_ptr<ZORVAudioDataPrerollBufferDelegate> delegate);
  std::shared_ptr<ZORVAudioDataPrerollBufferDelegate> delegate() const;

 private:
  std::deque<ZORVAudioBufferDataElement> dataArray_;
  std::weak_ptr<ZORVAudioDataPrerollBufferDelegate> delegate_;
  double audioFrameDuration_ = 0.03;
  platform::MediaTime lastPresentationTime_ = platform::MediaTime::invalid();
};

}  // namespace zorva
