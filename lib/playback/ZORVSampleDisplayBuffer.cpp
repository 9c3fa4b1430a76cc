/*
 * Keeps decoded frames sorted by presentation time in seconds: each append inserts at its place
 * with a binary search, so the head is the earliest frame. popBuffer() hands the head to the
 * delegate after releasing the mutex, while dropFirst() and flush() remove frames unshown. Each
 * operation holds the mutex only for its own work.
 */
#include "playback/ZORVSampleDisplayBuffer.h"

#include <algorithm>

#include "playback/ZORVPrerollBuffer.h"

namespace zorva {

namespace {
bool earlier(const ZORVVideoSampleBufferDataElement& a, const ZORVVideoSampleBufferDataElement& b) {
  // Both the binary search and the sort use this one ordering on seconds(). Frames of equal
  // seconds count as neither earlier.
  return a.presentationTime.seconds() < b.presentationTime.seconds();
}
}  // namespace

ZORVSampleDisplayBufferDelegate::~ZORVSampleDisplayBufferDelegate() = default;

ZORVSampleDisplayBuffer::ZORVSampleDisplayBuffer(std::string uniqueId)
    : uniqueId_(uniqueId.empty() ? ZORVPrerollBuffer::currentDateDescription() : std::move(uniqueId)) {}

ZORVSampleDisplayBuffer::~ZORVSampleDisplayBuffer() = default;

void ZORVSampleDisplayBuffer::appendSampleBuffer(const platform::MediaSampleRef& sample, uint32_t frameType) {
  if (!sample) return;
  platform::MutexLock guard(mutex_);
  ZORVVideoSampleBufferDataElement element{frameType, sample, sample->presentationTimeStamp()};
  // upper_bound relies on the deque being sorted, which each insert keeps. It places the frame
  // after those of equal time, so equal frames leave in arrival order.
  auto at = std::upper_bound(sampleDisplayArray_.begin(), sampleDisplayArray_.end(), element, earlier);
  sampleDisplayArray_.insert(at, std::move(element));
}

void ZORVSampleDisplayBuffer::sort() {
  platform::MutexLock guard(mutex_);
  // The stable sort keeps frames of equal time in their existing order.
  std::stable_sort(sampleDisplayArray_.begin(), sampleDisplayArray_.end(), earlier);
}

uint32_t ZORVSampleDisplayBuffer::sampleCount() const {
  platform::MutexLock guard(mutex_);
  return static_cast<uint32_t>(sampleDisplayArray_.size());
}

void ZORVSampleDisplayBuffer::popBuffer() {
  std::shared_ptr<ZORVSampleDisplayBufferDelegate> d;
  ZORVVideoSampleBufferDataElement head;
  {
    platform::MutexLock guard(mutex_);
    if (sampleDisplayArray_.empty()) return;
    head = std::move(sampleDisplayArray_.front());
    sampleDisplayArray_.pop_front();
    // The delegate is fetched under the mutex together with the head, so a concurrent setDelegate
    // does not race. The call after the block runs unlocked, so the delegate may call back into
    // this buffer.
    d = delegate_.lock();
  }
  if (d) d->displayBuffer(*this, head.sampleBuffer);
}

platform::MediaTime ZORVSampleDisplayBuffer::presentationTimeAt(uint32_t index) const {
  platform::MutexLock guard(mutex_);
  if (index >= sampleDisplayArray_.size()) return platform::MediaTime::invalid();
  return sampleDisplayArray_[index].presentationTime;
}

bool ZORVSampleDisplayBuffer::dropFirst() {
  platform::MutexLock guard(mutex_);
  if (sampleDisplayArray_.empty()) return false;
  sampleDisplayArray_.pop_front();
  return true;
}

void ZORVSampleDisplayBuffer::flush() {
  platform::MutexLock guard(mutex_);
  sampleDisplayArray_.clear();
}

void ZORVSampleDisplayBuffer::setDelegate(std::weak_ptr<ZORVSampleDisplayBufferDelegate> delegate) {
  platform::MutexLock guard(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ZORVSampleDisplayBufferDelegate> ZORVSampleDisplayBuffer::delegate() const {
  platform::MutexLock guard(mutex_);
  return delegate_.lock();
}

}  // namespace zorva
