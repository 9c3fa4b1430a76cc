/*
 * Keeps compressed video samples in a deque in arrival order, each with the frame type and
 * presentation time read at append, and hands the oldest one to a weakly held delegate on
 * popBuffer(). Every operation takes the base's recursive lock(), so a delegate called from
 * popBuffer() on the same thread may append, pop or reset this buffer. The index-based operations
 * all count from 0 as the oldest sample.
 */
#include "playback/ZORVSampleBufferPrerollBuffer.h"

#include <algorithm>

namespace zorva {

ZORVSampleBufferPrerollBufferDelegate::~ZORVSampleBufferPrerollBufferDelegate() = default;

ZORVSampleBufferPrerollBuffer::ZORVSampleBufferPrerollBuffer(std::string uniqueId)
    : ZORVPrerollBuffer(std::move(uniqueId)) {}

ZORVSampleBufferPrerollBuffer::~ZORVSampleBufferPrerollBuffer() = default;

void ZORVSampleBufferPrerollBuffer::appendSampleBuffer(const platform::MediaSampleRef& sample, uint32_t frameType) {
  // A null sample is dropped here, so every element holds a sample.
  if (!sample) return;
  std::lock_guard guard(lock());
  sampleArray_.push_back({frameType, sample, sample->presentationTimeStamp()});
}

uint32_t ZORVSampleBufferPrerollBuffer::sampleCount() const {
  std::lock_guard guard(lock());
  return static_cast<uint32_t>(sampleArray_.size());
}

void ZORVSampleBufferPrerollBuffer::popBuffer() {
  std::lock_guard guard(lock());
  if (sampleArray_.empty()) return;
  // The element leaves the array before the call: a delegate that pops, resets
  // or appends meanwhile never sees it twice.
  ZORVVideoSampleBufferDataElement head = std::move(sampleArray_.front());
  sampleArray_.pop_front();
  // When the delegate is gone, the sample is let go unseen. The call runs while the lock is still
  // held.
  if (auto d = delegate_.lock()) d->prerollBuffer(*this, head.sampleBuffer);
}

void ZORVSampleBufferPrerollBuffer::removeSampleAtIndex(size_t index) {
  std::lock_guard guard(lock());
  if (index < sampleArray_.size()) sampleArray_.erase(sampleArray_.begin() + static_cast<std::ptrdiff_t>(index));
}

platform::MediaTime ZORVSampleBufferPrerollBuffer::sampleTimeAtIndex(size_t index) const {
  std::lock_guard guard(lock());
  return index < sampleArray_.size() ? sampleArray_[index].presentationTime : platform::MediaTime::invalid();
}

uint32_t ZORVSampleBufferPrerollBuffer::sampleTypeAtIndex(size_t index) const {
  std::lock_guard guard(lock());
  return index < sampleArray_.size() ? sampleArray_[index].sampleType : 0;
}

void ZORVSampleBufferPrerollBuffer::removeFirst(size_t count) {
  std::lock_guard guard(lock());
  // The count is clamped to the size: 0 removes nothing, and a count past the size empties the
  // buffer.
  sampleArray_.erase(sampleArray_.begin(),
                     sampleArray_.begin() + static_cast<std::ptrdiff_t>(std::min(count, sampleArray_.size())));
}

size_t ZORVSampleBufferPrerollBuffer::keyFrameIndexFor(platform::MediaTime target) const {
  std::lock_guard guard(lock());
  size_t key = 0;
  // Index 0 is never taken as a key frame, so 0 can mean none was found. Example: key frames at
  // index 2 (1 s) and index 5 (3 s). For a target of 2 s, index 2 is kept and i=5 breaks with 2.
  // For a target of 0.5 s, i=2 is already after the target with key 0, so 2 is taken as the first
  // key frame after it.
  for (size_t i = 1; i < sampleArray_.size(); ++i) {
    const ZORVVideoSampleBufferDataElement& element = sampleArray_[i];
    if (element.sampleType != 1 || !element.presentationTime.isNumeric()) continue;
    const bool after = element.presentationTime > target;
    if (after && key != 0) break;
    key = i;
    if (after) break;
  }
  return key;
}

void ZORVSampleBufferPrerollBuffer::reset() {
  std::lock_guard guard(lock());
  sampleArray_.clear();
  // The samples go first, then the base's records, all under one hold of the recursive lock.
  ZORVPrerollBuffer::reset();
}

void ZORVSampleBufferPrerollBuffer::setDelegate(std::weak_ptr<ZORVSampleBufferPrerollBufferDelegate> delegate) {
  std::lock_guard guard(lock());
  delegate_ = std::move(delegate);
}

std::shared_ptr<ZORVSampleBufferPrerollBufferDelegate> ZORVSampleBufferPrerollBuffer::delegate() const {
  std::lock_guard guard(lock());
  return delegate_.lock();
}

}  // namespace zorva
