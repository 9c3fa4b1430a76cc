#pragma once

// H.264 decompression session: AVCC samples in, 32-bit images (or the decoded
// planes) out.
//
//   auto s = DecompressionSession::create(format, onImage, &status);
//   s->decodeFrame(sample, kVTDecodeFrameEnableAsynchronousDecompression);
//   s->waitForAsynchronousFrames();
//   s->invalidate();
//
// The output callback runs on the session's own thread, one frame at a time, in
// presentation order as the stream gives it, with the decoded image (in the
// pixel format its pixelFormat() gives: see create()) and the
// presentation time and duration of the sample it came from. Samples come from
// the network: a sample the decoder refuses gives a callback with a non-zero
// status and no image; it never ends the session.

#include <cstdint>
#include <functional>
#include <memory>

#include <zorva/platform/CompressionSession.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/FormatDescription.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/PixelBuffer.h>

namespace zorva::platform {

// Decode flags (VideoToolbox's values).
inline constexpr uint32_t kVTDecodeFrameEnableAsynchronousDecompression = 1u << 0;
inline constexpr uint32_t kVTDecodeFrameDoNotOutputFrame = 1u << 1;
inline constexpr uint32_t kVTDecodeFrame1xRealTimePlayback = 1u << 2;

// Info flags of decodeFrame and the output callback.
inline constexpr uint32_t kVTDecodeInfoAsynchronous = 1u << 0;
inline constexpr uint32_t kVTDecodeInfoFrameDropped = 1u << 1;

class DecompressionSession;
using DecompressionSessionRef = std::shared_ptr<DecompressionSession>;

class ZORVA_EXPORT DecompressionSession {
 public:
  using OutputCallback = std::function<void(int32_t status, uint32_t infoFlags, const PixelBufferRef& image,
                                            MediaTime presentationTime, MediaTime duration)>;

  // A session for an H.264 description (its avcC configures the decoder). Images
  // come out as pixelFormat: kPixelFormat32BGRA (default) or kPixelFormat32RGBA,
  // converted from the decoder's planes; or, asked for kPixelFormatI420, in
  // whichever of three forms each picture allows: a 4:2:0 picture as the
  // decoder's own planes, not copied (kPixelFormatI420, or kPixelFormatNV12 from
  // a decoder that makes it), with its colours (ycbcrColor()), and a picture of
  // another layout (4:2:2, 4:4:4) converted to kPixelFormat32BGRA. The image's
  // pixelFormat() says which it is: read planes only from a planar one
  // (isPlanar()). Null with kVTParameterErr for a missing or non-H.264
  // description, an empty callback or another pixel format;
  // kVTCouldNotFindVideoDecoderErr when the decoder cannot be opened.
  [[nodiscard]] static DecompressionSessionRef create(const VideoFormatDescriptionRef& format, OutputCallback callback,
                                                      int32_t* status = nullptr,
                                                      uint32_t pixelFormat = kPixelFormat32BGRA);

  ~DecompressionSession();
  DecompressionSession(const DecompressionSession&) = delete;
  DecompressionSession& operator=(const DecompressionSession&) = delete;

  // Submits one sample of AVCC access-unit bytes. With
  // kVTDecodeFrameEnableAsynchronousDecompression the sample (shared, not
  // copied) is decoded on the session's thread and *infoFlagsOut gets
  // kVTDecodeInfoAsynchronous; without it the sample is decoded, and the
  // callbacks of the frames ready by then made, before this returns. A stream
  // that reorders pictures (B-frames) holds some back: such a call may make no
  // callback, or one for an earlier sample, and waitForAsynchronousFrames()
  // delivers those still held. 0, kVTParameterErr for a null or image sample,
  // kVTInvalidSessionErr after invalidate(); a synchronous decode returns the
  // decoder's status.
  [[nodiscard]] int32_t decodeFrame(const MediaSampleRef& sample, uint32_t flags, uint32_t* infoFlagsOut = nullptr);

  // Waits until every sample submitted so far has been decoded and its frames
  // delivered, frames the decoder held back included. In a stream that reorders
  // pictures, getting those out ends the run of references: the next sample
  // should be a key frame. Returns at once on the output thread.
  int32_t waitForAsynchronousFrames();

  // Delivers every frame still held back, then forgets the pictures decoded so
  // far: the session decodes the next sample as a new session for the same
  // description would, so it should be a key frame (a new stream, a seek, a gap).
  // 0, or kVTInvalidSessionErr after invalidate().
  int32_t reset();

  // Samples still queued are dropped; a decode under way finishes first and its
  // callback completes before this returns (unless called from the callback).
  // No callback comes afterwards. Idempotent.
  void invalidate();

  struct Core;

 private:
  explicit DecompressionSession(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// A copy of a 32-bit image with red and blue swapped: BGRA to RGBA and back (for
// textures and snapshots). Null for a null image or an ARGB one.
ZORVA_EXPORT PixelBufferRef pixelBufferCopySwappingRedAndBlue(const PixelBufferRef& image);

}  // namespace zorva::platform
