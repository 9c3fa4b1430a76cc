#pragma once

// H.264 compression session: BGRA pixel buffers in, AVCC samples out.
//
//   auto s = CompressionSession::create(1280, 720, onSample, &status);
//   s->setAverageBitRate(1'500'000);  ... s->prepareToEncodeFrames();
//   s->encodeFrame(pixels, pts, duration);   // from one thread at a time
//   s->invalidate();
//
// Encoding runs on the session's own thread, which also calls the output
// callback, one sample at a time and in input order. Each sample holds one access
// unit as 4-byte big-endian NAL lengths; its format description carries the SPS
// and PPS (the same description object until they change); key frames carry
// dependsOnOthers = false, other frames notSync = dependsOnOthers = true; the
// timing is the presentation time and duration handed to encodeFrame, in
// nanoseconds (timescale 1000000000), decode time invalid.
//
// Backend: libavcodec. Hardware encoders come first where their device exists
// (h264_vaapi on /dev/dri/renderD128, h264_v4l2m2m on a /dev/video* node), then
// libx264 with tune=zerolatency. B-frames are never used, and the bit rate is
// held by a VBV (max rate = average rate, buffer of one second) so that a new
// average bit rate applies to the next frame.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <zorva/platform/Export.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/PixelBuffer.h>

namespace zorva::platform {

// Statuses of the compression and decompression sessions (VideoToolbox's values).
inline constexpr int32_t kVTNoErr = 0;
inline constexpr int32_t kVTPropertyNotSupportedErr = -12900;
inline constexpr int32_t kVTParameterErr = -12902;
inline constexpr int32_t kVTInvalidSessionErr = -12903;
inline constexpr int32_t kVTAllocationFailedErr = -12904;
inline constexpr int32_t kVTCouldNotFindVideoDecoderErr = -12906;
inline constexpr int32_t kVTCouldNotFindVideoEncoderErr = -12908;
inline constexpr int32_t kVTVideoDecoderBadDataErr = -12909;
inline constexpr int32_t kVTVideoDecoderUnsupportedDataFormatErr = -12910;
inline constexpr int32_t kVTVideoDecoderMalfunctionErr = -12911;
inline constexpr int32_t kVTVideoEncoderMalfunctionErr = -12912;

// Info flags of an encoded frame (set when the frame was dropped).
inline constexpr uint32_t kVTEncodeInfoFrameDropped = 1u << 1;

enum class H264ProfileLevel {
  BaselineAutoLevel,
  MainAutoLevel,
  HighAutoLevel,
};

// Which encoders the session may use (hardware first, or software only).
struct EncoderSelection {
  // false: software (libx264) only.
  bool enableHardwareAcceleratedVideoEncoder = true;
};

class CompressionSession;
using CompressionSessionRef = std::shared_ptr<CompressionSession>;

class ZORVA_EXPORT CompressionSession {
 public:
  // status: the encode status (0, or why the frame was lost); infoFlags; the
  // sample, null when the frame was dropped or failed.
  using OutputCallback = std::function<void(int32_t status, uint32_t infoFlags, const MediaSampleRef& sample)>;

  // A session for frames of width x height (each even, 16 to 8192). Null with
  // kVTParameterErr for another size or an empty callback.
  [[nodiscard]] static CompressionSessionRef create(int32_t width, int32_t height, OutputCallback callback,
                                                    int32_t* status = nullptr, const EncoderSelection& selection = {});

  // Invalidates the session.
  ~CompressionSession();
  CompressionSession(const CompressionSession&) = delete;
  CompressionSession& operator=(const CompressionSession&) = delete;

  // Properties. Each returns 0, kVTParameterErr for a value out of range, or
  // kVTInvalidSessionErr after invalidate(). The bit rate applies at once (to the
  // next frame); the others are fixed when the encoder opens (prepareToEncodeFrames
  // or the first frame) and, once it is open, apply to the next key frame, for
  // which the encoder is reopened.
  int32_t setMaxKeyFrameInterval(int32_t frames);  // 0: no limit
  // 0: no limit. Counted in presentation time, so frames that come slower than the
  // expected rate still get a key frame at least this often.
  int32_t setMaxKeyFrameIntervalDuration(double seconds);
  int32_t setAllowFrameReordering(bool allow);       // accepted; frames are never reordered
  int32_t setAverageBitRate(int32_t bitsPerSecond);  // > 0
  int32_t setProfileLevel(H264ProfileLevel level);
  int32_t setExpectedFrameRate(double framesPerSecond);  // > 0
  int32_t setRealTime(bool realTime);

  // Opens the encoder now rather than on the first frame. 0, or the reason no
  // encoder could be opened.
  [[nodiscard]] int32_t prepareToEncodeFrames();

  // Hands one frame over. The session keeps a reference to the buffer until the
  // frame is encoded; the caller must not write its pixels until then. Blocks
  // while several frames already wait. 0 when the frame was queued;
  // kVTParameterErr for a null buffer, a format other than BGRA or an invalid
  // presentation time; kVTInvalidSessionErr after invalidate(). A frame whose
  // size differs from the session's is scaled.
  [[nodiscard]] int32_t encodeFrame(const PixelBufferRef& image, MediaTime presentationTime, MediaTime duration);

  // Waits until every frame handed over so far has been delivered (the encoder
  // is drained if it holds frames back). Returns at once on the output thread.
  int32_t completeFrames();

  // Frames still queued are dropped; a frame being encoded finishes first and its
  // callback completes before this returns (unless called from the callback).
  // No callback comes afterwards. Idempotent.
  void invalidate();

  // The libavcodec encoder in use ("libx264", "h264_vaapi", ...); empty until
  // the encoder is open.
  std::string encoderName() const;

  struct Core;

 private:
  explicit CompressionSession(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace zorva::platform
