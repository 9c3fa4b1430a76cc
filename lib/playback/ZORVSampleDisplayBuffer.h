#pragma once

// ZORVSampleDisplayBuffer: decoded frames in ascending presentation time,
// waiting for the display tick. Frames may come back from the decoder out of
// order; the head is always the earliest present. popBuffer() hands the head to
// the delegate once it has left the buffer, with no lock held, so the delegate
// may call any operation.
//
// Threads: any. Every operation takes the buffer's mutex for its own length and
// calls nothing outside the buffer while it holds it (dropFirstWhile's test
// excepted), so that lock is always the last one taken: a caller may hold locks
// of its own around any operation.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <zorva/platform/Export.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "playback/ZORVVideoSampleBufferDataElement.h"

namespace zorva {

class ZORVSampleDisplayBuffer;

class ZORVA_EXPORT ZORVSampleDisplayBufferDelegate {
 public:
  virtual ~ZORVSampleDisplayBufferDelegate();
  // The result is not looked at.
  virtual bool displayBuffer(ZORVSampleDisplayBuffer& buffer, const platform::MediaSampleRef& sample) = 0;
};

class ZORVA_EXPORT ZORVSampleDisplayBuffer {
 public:
  // An empty id becomes the current date's description.
  explicit ZORVSampleDisplayBuffer(std::string uniqueId = {});
  ~ZORVSampleDisplayBuffer();
  ZORVSampleDisplayBuffer(const ZORVSampleDisplayBuffer&) = delete;
  ZORVSampleDisplayBuffer& operator=(const ZORVSampleDisplayBuffer&) = delete;

  const std::string& uniqueId() const { return uniqueId_; }

  // Inserts the frame in presentation order (after frames of an equal time).
  void appendSampleBuffer(const platform::MediaSampleRef& sample, uint32_t frameType = 0);
  // Keeps the frames in ascending presentation time (appends already do).
  void sort();
  uint32_t sampleCount() const;
  // Earliest frame to the delegate, then removed. Empty: nothing.
  void popBuffer();
  // Presentation time of the frame at index (0 is the earliest); invalid past the end.
  platform::MediaTime presentationTimeAt(uint32_t index) const;
  // Removes the earliest frame without handing it to the delegate; false when empty.
  bool dropFirst();
  // Removes the earliest frame, unshown, while it passes `isLate` (given its
  // presentation time), down to an empty buffer. Returns how many went;
  // `lastDropped` gets the time of the last of them. `isLate` runs under the
  // buffer's lock: it must not call back in.
  template <typename IsLate>
  uint32_t dropFirstWhile(const IsLate& isLate, platform::MediaTime* lastDropped) {
    platform::MutexLock guard(mutex_);
    uint32_t dropped = 0;
    while (!sampleDisplayArray_.empty() && isLate(sampleDisplayArray_.front().presentationTime)) {
      if (lastDropped) *lastDropped = sampleDisplayArray_.front().presentationTime;
      sampleDisplayArray_.pop_front();
      ++dropped;
    }
    return dropped;
  }
  void flush();

  platform::MediaTime lastPopTime() const { return platform::MediaTime::invalid(); }

  void setDelegate(std::weak_ptr<ZORVSampleDisplayBufferDelegate> delegate);
  std::shared_ptr<ZORVSampleDisplayBufferDelegate> delegate() const;

 private:
  mutable platform::Mutex mutex_;
  std::string uniqueId_;
  std::deque<ZORVVideoSampleBufferDataElement> sampleDisplayArray_ ZORVA_GUARDED_BY(mutex_);
  std::weak_ptr<ZORVSampleDisplayBufferDelegate> delegate_ ZORVA_GUARDED_BY(mutex_);
};

}  // namespace zorva
