/*
 * Builds reference-counted media samples that hold bytes in one of two ways, or a pixel buffer
 * instead. The bytes are either owned in a shared vector or borrowed behind a keep-alive handle; a
 * pixel buffer comes with its format and timing. copy() duplicates the sample object but shares
 * the storage it points at, and the timing and deep variants start from that copy and change one
 * aspect. Attachments are created on first mutable access. Readers treat their absence as
 * defaults: a sample without attachments is a key frame with its full duration.
 */
#include <zorva/platform/MediaSample.h>

namespace zorva::platform {

MediaSampleRef MediaSample::createOwned(std::vector<uint8_t> bytes) {
  auto s = std::make_shared<MediaSample>();
  s->owned_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // data_ points into the vector held by owned_, so it stays valid as long as this sample or any
  // shallow copy keeps owned_ alive.
  s->data_ = s->owned_->data();
  s->size_ = s->owned_->size();
  return s;
}

MediaSampleRef MediaSample::createCopy(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return createOwned({});
  return createOwned(std::vector<uint8_t>(data, data + size));
}

MediaSampleRef MediaSample::createBorrowed(const uint8_t* data, size_t size, std::shared_ptr<const void> keepAlive) {
  auto s = std::make_shared<MediaSample>();
  s->data_ = data;
  // A null pointer forces size 0, so size_ never claims bytes behind null.
  s->size_ = data != nullptr ? size : 0;
  s->keepAlive_ = std::move(keepAlive);
  return s;
}

MediaSampleRef MediaSample::createForImageBuffer(PixelBufferRef image, VideoFormatDescriptionRef format,
                                                 const SampleTiming& timing) {
  if (!image) return nullptr;
  auto s = std::make_shared<MediaSample>();
  s->image_ = std::move(image);
  s->format_ = std::move(format);
  s->timing_ = timing;
  return s;
}

MediaSampleRef MediaSample::copy() const { return std::make_shared<MediaSample>(*this); }

MediaSampleRef MediaSample::copyWithNewTiming(const SampleTiming& timing) const {
  auto s = copy();
  s->timing_ = timing;
  return s;
}

MediaSampleRef MediaSample::deepCopy() const {
  auto s = copy();
  if (image_ == nullptr) {
    // Image samples keep sharing their pixel buffer; only byte samples get a private vector, after
    // which the borrowed keep-alive handle is no longer needed.
    s->owned_ = std::make_shared<const std::vector<uint8_t>>(data_, data_ + size_);
    s->data_ = s->owned_->data();
    s->keepAlive_.reset();
  }
  return s;
}

MediaTime MediaSample::outputDuration() const {
  // Trimming applies only to a numeric trim time; e.g. duration 1024/44100 trimmed by 300/44100
  // gives 724/44100.
  if (attachments_ && attachments_->trimDurationAtStart.isNumeric()) {
    return timing_.duration - attachments_->trimDurationAtStart;
  }
  return timing_.duration;
}

SampleAttachments& MediaSample::mutableAttachments() {
  if (!attachments_) attachments_.emplace();
  return *attachments_;
}

// A sample counts as a key frame unless notSync is present and true.
bool MediaSample::isKeyFrame() const { return !(attachments_ && attachments_->notSync.value_or(false)); }

VideoFormatDescriptionRef MediaSample::videoFormatDescription() const {
  if (!format_ || format_->mediaType() != MediaType::Video) return nullptr;
  // The static cast relies on mediaType() agreeing with the concrete description class.
  return std::static_pointer_cast<const VideoFormatDescription>(format_);
}

AudioFormatDescriptionRef MediaSample::audioFormatDescription() const {
  if (!format_ || format_->mediaType() != MediaType::Audio) return nullptr;
  return std::static_pointer_cast<const AudioFormatDescription>(format_);
}

}  // namespace zorva::platform
