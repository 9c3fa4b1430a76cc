/*
 * Queues copies of audio packets in arrival order and hands them one at a time to a weakly held
 * delegate, with every call guarded by the lock inherited from ZORVPrerollBuffer. appendData
 * copies the bytes into an element at the back of a deque. popBuffer takes the front element and
 * passes its bytes to the delegate's prerollBuffer while the lock is still held, then records that
 * packet's time as the last popped. popBufferWith skips the queue but records its time the same
 * way. reset clears the queue before the base class resets.
 */
#include "playback/ZORVAudioDataPrerollBuffer.h"

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

ZORVAudioDataPrerollBufferDelegate::~ZORVAudioDataPrerollBufferDelegate() = default;
ZORVAudioDataPrerollBufferDelegate::PrerollDidFinish::~PrerollDidFinish() = default;
ZORVAudioDataPrerollBufferDelegate::DidFailToPopBuffer::~DidFailToPopBuffer() = default;

ZORVAudioDataPrerollBuffer::ZORVAudioDataPrerollBuffer(std::string uniqueId) : ZORVPrerollBuffer(std::move(uniqueId)) {}

ZORVAudioDataPrerollBuffer::~ZORVAudioDataPrerollBuffer() = default;

void ZORVAudioDataPrerollBuffer::appendData(const uint8_t* data, uint32_t length,
                                            platform::MediaTime presentationTime) {
  // A null pointer with zero length is accepted and queues an empty packet; a null pointer with a
  // nonzero length is dropped without any report.
  if (data == nullptr && length > 0) return;
  std::lock_guard guard(lock());
  ZORVAudioBufferDataElement element;
  element.length = length;
  element.data.assign(data, data + length);
  element.presentationTime = presentationTime;
  dataArray_.push_back(std::move(element));
}

void ZORVAudioDataPrerollBuffer::popBuffer() {
  std::lock_guard guard(lock());
  // The delegate is locked once for the whole call. If it is gone, the packet is still removed and
  // its time still recorded.
  auto d = delegate_.lock();
  if (dataArray_.empty()) {
    ZORV_LOG_VERBOSE("ZORVAudioDataPrerollBuffer: nothing to pop");
    // Only a delegate that also implements DidFailToPopBuffer hears about an empty queue. The last
    // popped time is left unchanged.
    if (auto fail = std::dynamic_pointer_cast<ZORVAudioDataPrerollBufferDelegate::DidFailToPopBuffer>(d)) {
      fail->didFailToPopBuffer(*this);
    }
    return;
  }
  ZORV_LOG_VERBOSE("ZORVAudioDataPrerollBuffer: popping audio frame from pre-roll buffer; count is %d",
                   static_cast<int>(dataArray_.size()));
  // The element is moved out before pop_front, so its bytes stay valid for the delegate call and
  // are freed only when head goes out of scope.
  ZORVAudioBufferDataElement head = std::move(dataArray_.front());
  dataArray_.pop_front();
  if (d) d->prerollBuffer(*this, head.data.data(), head.length, head.presentationTime);
  lastPresentationTime_ = head.presentationTime;
}

void ZORVAudioDataPrerollBuffer::popBufferWith(const uint8_t* data, uint32_t length,
                                               platform::MediaTime presentationTime) {
  std::lock_guard guard(lock());
  if (auto d = delegate_.lock()) d->prerollBuffer(*this, data, length, presentationTime);
  lastPresentationTime_ = presentationTime;
}

uint32_t ZORVAudioDataPrerollBuffer::sampleCount() const {
  std::lock_guard guard(lock());
  return static_cast<uint32_t>(dataArray_.size());
}

void ZORVAudioDataPrerollBuffer::removeSampleAtIndex(size_t index) {
  std::lock_guard guard(lock());
  // An index at or past the end is ignored.
  if (index < dataArray_.size()) dataArray_.erase(dataArray_.begin() + static_cast<std::ptrdiff_t>(index));
}

platform::MediaTime ZORVAudioDataPrerollBuffer::sampleTimeAtIndex(size_t index) const {
  std::lock_guard guard(lock());
  // An index at or past the end yields MediaTime::invalid().
  return index < dataArray_.size() ? dataArray_[index].presentationTime : platform::MediaTime::invalid();
}

void ZORVAudioDataPrerollBuffer::reset() {
  std::lock_guard guard(lock());
  dataArray_.clear();
  ZORVPrerollBuffer::reset();
}

double ZORVAudioDataPrerollBuffer::audioFrameDuration() const {
  std::lock_guard guard(lock());
  return audioFrameDuration_;
}

void ZORVAudioDataPrerollBuffer::setAudioFrameDuration(double seconds) {
  std::lock_guard guard(lock());
  audioFrameDuration_ = seconds;
}

platform::MediaTime ZORVAudioDataPrerollBuffer::lastPoppedPresentationTime() const {
  std::lock_guard guard(lock());
  return lastPresentationTime_;
}

void ZORVAudioDataPrerollBuffer::setDelegate(std::weak_ptr<ZORVAudioDataPrerollBufferDelegate> delegate) {
  std::lock_guard guard(lock());
  delegate_ = std::move(delegate);
}

std::shared_ptr<ZORVAudioDataPrerollBufferDelegate> ZORVAudioDataPrerollBuffer::delegate() const {
  std::lock_guard guard(lock());
  return delegate_.lock();
}

}  // namespace zorva
