#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/FormatDescription.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/PixelBuffer.h>

namespace zorva::platform {

// Timing of a sample (CoreMedia's sample timing record).
struct SampleTiming {
  MediaTime duration = MediaTime::invalid();
  MediaTime presentationTimeStamp = MediaTime::invalid();
  MediaTime decodeTimeStamp = MediaTime::invalid();
};

// Per-sample attachments. An attachment that was never set is nullopt, which
// is not the same as false.
struct SampleAttachments {
  std::optional<bool> notSync;
  std::optional<bool> dependsOnOthers;
  std::optional<bool> isDependedOnByOthers;
  std::optional<bool> displayImmediately;
  MediaTime trimDurationAtStart = MediaTime::invalid();  // invalid when not set
};

class MediaSample;
using MediaSampleRef = std::shared_ptr<MediaSample>;

// A sample of media: compressed bytes (owned, or borrowed with a keep-alive) or
// a decoded image buffer, with its timing, attachments and format description.
//
// Borrowed bytes are valid as long as the keep-alive lives; with no keep-alive
// (the caller's own memory) they are valid only during the call that hands the
// sample over, and a receiver that keeps the sample copies it (deepCopy).
// A sample is filled in by the thread that makes it; once handed on it is only
// read, and may then be read from any thread.
class ZORVA_EXPORT MediaSample {
 public:
  // Takes the bytes.
  static MediaSampleRef createOwned(std::vector<uint8_t> bytes);
  // Copies the bytes.
  static MediaSampleRef createCopy(const uint8_t* data, size_t size);
  // Points at the bytes without copying; keepAlive (may be null) is held as long
  // as the sample and every copy of it lives.
  static MediaSampleRef createBorrowed(const uint8_t* data, size_t size, std::shared_ptr<const void> keepAlive);
  // A decoded frame. Null when the image is null.
  static MediaSampleRef createForImageBuffer(PixelBufferRef image, VideoFormatDescriptionRef format,
                                             const SampleTiming& timing);

  // A new sample sharing this one's data (owned or borrowed) and format, with its
  // own copy of the attachments and packet descriptions.
  MediaSampleRef copy() const;
  // As copy(), with one new timing.
  MediaSampleRef copyWithNewTiming(const SampleTiming& timing) const;
  // A sample owning a copy of the bytes (image buffers are shared).
  MediaSampleRef deepCopy() const;

  // Data. For image samples data() is null and size() 0.
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool ownsData() const { return owned_ != nullptr; }
  const PixelBufferRef& imageBuffer() const { return image_; }

  // Timing.
  const SampleTiming& timing() const { return timing_; }
  void setTiming(const SampleTiming& t) { timing_ = t; }
  MediaTime presentationTimeStamp() const { return timing_.presentationTimeStamp; }
  MediaTime decodeTimeStamp() const { return timing_.decodeTimeStamp; }
  MediaTime duration() const { return timing_.duration; }
  // The duration less the trim at start, when one is set.
  MediaTime outputDuration() const;

  // Number of samples (audio packets) in the data; 1 by default.
  int64_t numSamples() const { return numSamples_; }
  void setNumSamples(int64_t n) { numSamples_ = n; }
  const std::vector<AudioStreamPacketDescription>& packetDescriptions() const { return packets_; }
  void setPacketDescriptions(std::vector<AudioStreamPacketDescription> p) { packets_ = std::move(p); }

  // Attachments: null until created. mutableAttachments() creates them.
  const SampleAttachments* attachments() const { return attachments_ ? &*attachments_ : nullptr; }
  SampleAttachments& mutableAttachments();

  // Not marked "not sync".
  bool isKeyFrame() const;

  const FormatDescriptionRef& formatDescription() const { return format_; }
  void setFormatDescription(FormatDescriptionRef f) { format_ = std::move(f); }
  // The description as video or audio; null when it is absent or of the other kind.
  VideoFormatDescriptionRef videoFormatDescription() const;
  AudioFormatDescriptionRef audioFormatDescription() const;

  MediaSample() = default;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::shared_ptr<const std::vector<uint8_t>> owned_;
  std::shared_ptr<const void> keepAlive_;
  PixelBufferRef image_;
  SampleTiming timing_;
  int64_t numSamples_ = 1;
  std::vector<AudioStreamPacketDescription> packets_;
  std::optional<SampleAttachments> attachments_;
  FormatDescriptionRef format_;
};

}  // namespace zorva::platform
