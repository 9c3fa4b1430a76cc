#include <zorva/platform/DecompressionSession.h>

#include <climits>
#include <cstring>
#include <map>
#include <span>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include "codec/CodecRunner.h"
#include "codec/YuvToRgb.h"

namespace zorva::platform {

namespace {

constexpr size_t kMaxQueuedSamples = 64;
constexpr size_t kMaxTimingsKept = 64;

struct Timing {
  MediaTime pts;
  MediaTime duration;
};

}  // namespace

struct DecompressionSession::Core {
  Core(OutputCallback cb, uint32_t format) : callback(std::move(cb)), pixelFormat(format), runner(kMaxQueuedSamples) {}
  ~Core() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }

  const OutputCallback callback;
  const uint32_t pixelFormat;
  // The decoded pictures: the display hands them back at about the rate they
  // come, so a few buffers of the stream's size go round.
  const PixelBufferPoolRef pictures = PixelBufferPool::make();
  codec::CodecRunner runner;

  // Owned by the runner's thread once create() has returned.
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int64_t nextId = 0;
  // By packet id, for frames not out yet. Packets that give no frame stay until
  // the bound pushes them out: far more than a decoder can hold back.
  std::map<int64_t, Timing> timings;

  int32_t open(const VideoFormatDescription& format) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return kVTCouldNotFindVideoDecoderErr;
    ctx = avcodec_alloc_context3(codec);
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    if (ctx == nullptr || frame == nullptr || packet == nullptr) return kVTAllocationFailedErr;
    const std::vector<uint8_t> avcC = format.avcC();
    if (avcC.empty()) return kVTParameterErr;
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx->extradata == nullptr) return kVTAllocationFailedErr;
    std::memcpy(ctx->extradata, avcC.data(), avcC.size());
    ctx->extradata_size = static_cast<int>(avcC.size());
    // Slice threads only: frame threads would hold back every picture. A stream
    // that reorders (B-frames) still holds back as many as it reorders, and they
    // come out in presentation order.
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = 0;
    // The largest picture of H.264 level 6.2: a hostile SPS cannot ask for more.
    ctx->max_pixels = 8192 * 4320;
    if (avcodec_open2(ctx, codec, nullptr) < 0) return kVTCouldNotFindVideoDecoderErr;
    return kVTNoErr;
  }

  void deliver(int32_t status, uint32_t flags, const PixelBufferRef& image, const Timing& t) {
    if (runner.stopped()) return;
    callback(status, flags, image, t.pts, t.duration);
  }

  // The frame's planes as a buffer of their own: a new reference to the
  // decoder's picture, let go when the buffer goes. Null for a layout other than
  // 8-bit 4:2:0.
  static PixelBufferRef planesOf(const AVFrame& f) {
    uint32_t format = 0;
    if (f.format == AV_PIX_FMT_YUV420P || f.format == AV_PIX_FMT_YUVJ420P) format = kPixelFormatI420;
    if (f.format == AV_PIX_FMT_NV12) format = kPixelFormatNV12;
    if (format == 0 || f.width <= 0 || f.height <= 0) return nullptr;
    const size_t count = format == kPixelFormatI420 ? 3 : 2;
    PixelBufferPlane planes[3];
    for (size_t i = 0; i < count; ++i) {
      if (f.linesize[i] <= 0) return nullptr;  // rows bottom up: converted instead
      planes[i] = PixelBufferPlane{f.data[i], static_cast<size_t>(f.linesize[i])};
    }
    AVFrame* ref = av_frame_clone(&f);
    if (ref == nullptr) return nullptr;
    return PixelBuffer::wrapPlanar(format, static_cast<size_t>(f.width), static_cast<size_t>(f.height),
                                   std::span<const PixelBufferPlane>(planes, count), ycbcrColorOf(f),
                                   [ref](uint8_t*) mutable { av_frame_free(&ref); });
  }

  PixelBufferRef convert(const AVFrame& f, int32_t* status) {
    if (pixelFormat == kPixelFormatI420) {
      if (PixelBufferRef planes = planesOf(f)) {
        *status = kVTNoErr;
        return planes;
      }
    }
    ConvertFn fn = converterFor(f.format);
    if (fn == nullptr || f.width <= 0 || f.height <= 0) {
      *status = kVTVideoDecoderUnsupportedDataFormatErr;
      return nullptr;
    }
    const uint32_t rgbFormat = pixelFormat == kPixelFormatI420 ? kPixelFormat32BGRA : pixelFormat;
    auto image = pictures->take(static_cast<size_t>(f.width), static_cast<size_t>(f.height), rgbFormat);
    if (!image) {
      *status = kVTAllocationFailedErr;
      return nullptr;
    }
    const bool rgba = rgbFormat == kPixelFormat32RGBA;
    // For RGBA the planes go in as Y, V, U with the swapped matrix.
    const int u = rgba ? 2 : 1, v = rgba ? 1 : 2;
    int r = fn(f.data[0], f.linesize[0], f.data[u], f.linesize[u], f.data[v], f.linesize[v], image->baseAddress(),
               static_cast<int>(image->bytesPerRow()), yuvConstants(f, rgba), f.width, f.height);
    if (r != 0) {
      *status = kVTVideoDecoderMalfunctionErr;
      return nullptr;
    }
    *status = kVTNoErr;
    return image;
  }

  Timing takeTiming(int64_t id) {
    auto it = timings.find(id);
    if (it == timings.end()) return {MediaTime::invalid(), MediaTime::invalid()};
    // Frames come out in presentation order: older packets may still give theirs.
    Timing t = it->second;
    timings.erase(it);
    return t;
  }

  void receiveFrames(uint32_t flags) {
    for (;;) {
      int r = avcodec_receive_frame(ctx, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) {
        deliver(kVTVideoDecoderMalfunctionErr, kVTDecodeInfoFrameDropped, nullptr,
                {MediaTime::invalid(), MediaTime::invalid()});
        return;
      }
      // The frame's own packet id: best_effort_timestamp would fall back to the
      // dts of the packet just sent once ids come out of order.
      const Timing t = takeTiming(frame->pts);
      int32_t status = kVTNoErr;
      PixelBufferRef image = convert(*frame, &status);
      av_frame_unref(frame);
      deliver(status, flags | (image ? 0 : kVTDecodeInfoFrameDropped), image, t);
    }
  }

  int32_t decode(const MediaSampleRef& sample, uint32_t infoFlags) {
    const Timing t{sample->presentationTimeStamp(), sample->duration()};
    if (sample->size() > static_cast<size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) ||
        av_new_packet(packet, static_cast<int>(sample->size())) < 0) {
      deliver(kVTAllocationFailedErr, infoFlags | kVTDecodeInfoFrameDropped, nullptr, t);
      return kVTAllocationFailedErr;
    }
    std::memcpy(packet->data, sample->data(), sample->size());
    const int64_t id = nextId++;
    packet->pts = id;
    packet->dts = id;
    if (sample->isKeyFrame()) packet->flags |= AV_PKT_FLAG_KEY;
    timings[id] = t;
    if (timings.size() > kMaxTimingsKept) timings.erase(timings.begin());
    const int r = avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    if (r < 0) {
      timings.erase(id);
      deliver(kVTVideoDecoderBadDataErr, infoFlags | kVTDecodeInfoFrameDropped, nullptr, t);
      return kVTVideoDecoderBadDataErr;
    }
    receiveFrames(infoFlags);
    return kVTNoErr;
  }

  // Frames a reordering stream holds back come out; decoding then starts afresh.
  void flushDelayed() {
    if (timings.empty() || ctx->has_b_frames == 0) return;
    if (avcodec_send_packet(ctx, nullptr) >= 0) receiveFrames(kVTDecodeInfoAsynchronous);
    avcodec_flush_buffers(ctx);
    timings.clear();
  }

  void resetDecoder() {
    if (!timings.empty() && avcodec_send_packet(ctx, nullptr) >= 0) receiveFrames(kVTDecodeInfoAsynchronous);
    avcodec_flush_buffers(ctx);
    timings.clear();
  }
};

DecompressionSession::DecompressionSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}

DecompressionSession::~DecompressionSession() { invalidate(); }

DecompressionSessionRef DecompressionSession::create(const VideoFormatDescriptionRef& format, OutputCallback callback,
                                                     int32_t* status, uint32_t pixelFormat) {
  auto fail = [status](int32_t s) -> DecompressionSessionRef {
    if (status) *status = s;
    return nullptr;
  };
  if (!format || format->codecType() != kVideoCodecTypeH264 || !callback ||
      (pixelFormat != kPixelFormat32BGRA && pixelFormat != kPixelFormat32RGBA && pixelFormat != kPixelFormatI420)) {
    return fail(kVTParameterErr);
  }
  auto core = std::make_shared<Core>(std::move(callback), pixelFormat);
  const int32_t s = core->open(*format);
  if (s != kVTNoErr) return fail(s);
  if (status) *status = kVTNoErr;
  return DecompressionSessionRef(new DecompressionSession(std::move(core)));
}

int32_t DecompressionSession::decodeFrame(const MediaSampleRef& sample, uint32_t flags, uint32_t* infoFlagsOut) {
  if (infoFlagsOut) *infoFlagsOut = 0;
  if (!sample || sample->data() == nullptr || sample->size() == 0) return kVTParameterErr;
  std::shared_ptr<Core> core = core_;
  if (flags & kVTDecodeFrameEnableAsynchronousDecompression) {
    // The sample must outlive the call: borrowed bytes without a keep-alive are
    // copied now.
    MediaSampleRef kept = sample;
    if (!sample->ownsData()) kept = sample->deepCopy();
    const bool queued = core->runner.post([core, kept] { core->decode(kept, kVTDecodeInfoAsynchronous); });
    if (!queued) return kVTInvalidSessionErr;
    if (infoFlagsOut) *infoFlagsOut = kVTDecodeInfoAsynchronous;
    return kVTNoErr;
  }
  int32_t status = kVTInvalidSessionErr;
  core->runner.run([&core, &sample, &status] { status = core->decode(sample, 0); });
  return status;
}

int32_t DecompressionSession::waitForAsynchronousFrames() {
  if (core_->runner.isCurrent()) return core_->runner.stopped() ? kVTInvalidSessionErr : kVTNoErr;
  Core* core = core_.get();
  return core_->runner.run([core] { core->flushDelayed(); }) ? kVTNoErr : kVTInvalidSessionErr;
}

int32_t DecompressionSession::reset() {
  Core* core = core_.get();
  return core_->runner.run([core] { core->resetDecoder(); }) ? kVTNoErr : kVTInvalidSessionErr;
}

void DecompressionSession::invalidate() { core_->runner.stop(); }

PixelBufferRef pixelBufferCopySwappingRedAndBlue(const PixelBufferRef& image) {
  if (!image) return nullptr;
  uint32_t target;
  if (image->pixelFormat() == kPixelFormat32BGRA) {
    target = kPixelFormat32RGBA;
  } else if (image->pixelFormat() == kPixelFormat32RGBA) {
    target = kPixelFormat32BGRA;
  } else {
    return nullptr;
  }
  auto out = PixelBuffer::allocateForOverwrite(image->width(), image->height(), target);
  if (!out) return nullptr;
  // Swapping bytes 0 and 2 of every pixel is the same either way round.
  if (libyuv::ARGBToABGR(image->baseAddress(), static_cast<int>(image->bytesPerRow()), out->baseAddress(),
                         static_cast<int>(out->bytesPerRow()), static_cast<int>(image->width()),
                         static_cast<int>(image->height())) != 0) {
    return nullptr;
  }
  return out;
}

}  // namespace zorva::platform
