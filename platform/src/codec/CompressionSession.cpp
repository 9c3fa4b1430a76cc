/*
 * Encodes BGRA pixel buffers to H.264 with FFmpeg, trying VAAPI, then V4L2 M2M, then libx264, and
 * hands each packet to the caller's callback as a length-prefixed sample carrying a format
 * description built from its SPS and PPS. CompressionSession is a thin handle over a shared Core.
 * The setters only record Settings under Core's mutex. All codec state lives on the Core's
 * CodecRunner thread: encodeFrame posts an encode task, and that task opens, retunes or reopens
 * the encoder from the current settings before each frame. completeFrames drains the encoder, and
 * invalidate stops the runner, dropping queued frames.
 */
#include <zorva/platform/CompressionSession.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <zorva/platform/FormatDescription.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "codec/CodecRunner.h"
#include "codec/H264Nal.h"

namespace zorva::platform {

namespace {

// Codec time_base is 1/kNanosTimescale, so codec pts are nanoseconds and every caller MediaTime is
// converted to this scale.
constexpr int32_t kNanosTimescale = 1'000'000'000;
// Queue bound for the runner: encodeFrame from another thread blocks while three encode tasks are
// waiting.
constexpr size_t kMaxQueuedFrames = 3;
// create also requires even sizes, since the 4:2:0 chroma planes are half the width and height.
constexpr int32_t kMinDimension = 16;
constexpr int32_t kMaxDimension = 8192;
constexpr const char* kVaapiDevice = "/dev/dri/renderD128";

// Zero key-frame values mean no limit; setters write these fields under Core::mutex, and the
// runner reads a whole copy through currentSettings.
struct Settings {
  int32_t maxKeyFrameInterval = 0;
  double maxKeyFrameIntervalDuration = 0;
  int32_t averageBitRate = 1'500'000;
  H264ProfileLevel profile = H264ProfileLevel::MainAutoLevel;
  double expectedFrameRate = 30;
  bool realTime = true;

  // Everything but the bit rate, which changes without reopening.
  bool sameShape(const Settings& o) const {
    return maxKeyFrameInterval == o.maxKeyFrameInterval &&
           maxKeyFrameIntervalDuration == o.maxKeyFrameIntervalDuration && profile == o.profile &&
           expectedFrameRate == o.expectedFrameRate && realTime == o.realTime;
  }
};

// A missing or unreadable /dev sets ec and yields false instead of throwing; rfind at position 0
// is a prefix test, so "video0" matches.
bool anyVideoNode() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
    if (e.path().filename().string().rfind("video", 0) == 0) return true;
  }
  return false;
}

// Example: no frame limit, 2 s at 30 fps gives round(60) = 60; with a frame limit of 90 the
// smaller 60 wins; neither set gives 250. The clamp turns 0.01 s at 30 fps (rounds to 0) into 1.
int keyFrameInterval(const Settings& s) {
  int gop = s.maxKeyFrameInterval > 0 ? s.maxKeyFrameInterval : 0;
  if (s.maxKeyFrameIntervalDuration > 0) {
    double frames = std::round(s.maxKeyFrameIntervalDuration * s.expectedFrameRate);
    int byDuration = static_cast<int>(std::clamp(frames, 1.0, 100000.0));
    gop = gop > 0 ? std::min(gop, byDuration) : byDuration;
  }
  return gop > 0 ? gop : 250;
}

void setRates(AVCodecContext* ctx, int32_t bitRate) {
  // max rate = average with a one-second buffer: libx264 only takes a new rate
  // during encoding when its VBV is set.
  ctx->bit_rate = bitRate;
  ctx->rc_max_rate = bitRate;
  ctx->rc_buffer_size = bitRate;
}

// One entry per frame sent: its rising codec pts, plus the caller's own pts and duration to
// restore on the packet that comes out with that pts.
struct PendingTiming {
  int64_t codecPts;
  MediaTime pts;
  MediaTime duration;
};

}  // namespace

// Shared by shared_ptr with every posted encode task, so it can outlive the session handle until
// the last queued task releases it.
struct CompressionSession::Core {
  Core(int32_t w, int32_t h, OutputCallback cb, EncoderSelection encoders)
      : width(w), height(h), callback(std::move(cb)), selection(encoders), runner(kMaxQueuedFrames) {}
  ~Core() { closeEncoder(); }

  const int32_t width, height;
  const OutputCallback callback;
  const EncoderSelection selection;
  codec::CodecRunner runner;

  // Guards only settings and encoderName, the fields read or written from threads other than the
  // runner's.
  Mutex mutex;
  Settings settings ZORVA_GUARDED_BY(mutex);
  std::string encoderName ZORVA_GUARDED_BY(mutex);

  // Owned by the runner's thread.
  AVCodecContext* ctx = nullptr;
  AVBufferRef* hwDevice = nullptr;
  AVFrame* frame = nullptr;    // the encoder's input (software)
  AVFrame* hwFrame = nullptr;  // vaapi surface
  AVPacket* packet = nullptr;
  // The settings the open encoder was built from; ensureOpen compares them with the current ones
  // to decide between keeping, retuning or reopening.
  Settings openSettings;
  bool drained = false;  // sent the end of stream: reopen before the next frame
  // closeEncoder leaves this alone, so timestamps keep rising across a reopen.
  int64_t lastCodecPts = INT64_MIN;
  int64_t lastKeyCodecPts = INT64_MIN;  // of the last key frame that came out
  // Of the last frame sent in as a key frame: an encoder that holds frames back
  // must not be asked again for every frame it still holds.
  int64_t lastKeyRequestPts = INT64_MIN;
  std::deque<PendingTiming> timings;
  std::vector<uint8_t> scaled;  // BGRA of the session size when a frame differs
  // Latest parameter sets seen, kept across reopens; a packet carrying different ones forces a new
  // format description.
  std::vector<uint8_t> sps, pps;
  VideoFormatDescriptionRef format;

  Settings currentSettings() {
    MutexLock lock(mutex);
    return settings;
  }

  // Each FFmpeg free call nulls its pointer, leaving ctx null, which ensureOpen reads as closed; a
  // failed tryOpen's partial state is released the same way.
  void closeEncoder() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_frame_free(&hwFrame);
    av_packet_free(&packet);
    av_buffer_unref(&hwDevice);
    timings.clear();
    lastKeyCodecPts = INT64_MIN;
    lastKeyRequestPts = INT64_MIN;
    drained = false;
  }

  // The key-frame duration bounds time, not frames: when the source delivers
  // fewer frames than the expected rate (a camera dropping frames, a loaded
  // machine), the frame-count interval alone would stretch the time from one key
  // frame to the next, and with it the wait of a player that joins late.
  bool keyFrameDue(int64_t codecPts) const {
    // Example with 2 s: last key out at 1e9 ns, so a frame at 3e9 is due; once requested there,
    // since becomes 3e9 and the next request waits until 5e9 even if the key is still held.
    // Nothing is due before the first key frame comes out.
    const double seconds = openSettings.maxKeyFrameIntervalDuration;
    if (seconds <= 0 || lastKeyCodecPts == INT64_MIN) return false;
    const int64_t since = std::max(lastKeyCodecPts, lastKeyRequestPts);
    return double(codecPts - since) >= seconds * double(kNanosTimescale);
  }

  // On failure it returns early with ctx and the other buffers partly built; the caller must
  // closeEncoder before trying another name.
  int32_t tryOpen(const char* name, const Settings& s) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) return kVTCouldNotFindVideoEncoderErr;
    const bool vaapi = std::string(name) == "h264_vaapi";
    const bool x264 = std::string(name) == "libx264";
    ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) return kVTAllocationFailedErr;
    ctx->width = width;
    ctx->height = height;
    ctx->time_base = AVRational{1, kNanosTimescale};
    ctx->framerate = av_d2q(s.expectedFrameRate, 1000000);
    ctx->gop_size = keyFrameInterval(s);
    // No B-frames keeps packets in input order, which makeSample relies on when it discards
    // timings older than each packet.
    ctx->max_b_frames = 0;
    ctx->colorspace = AVCOL_SPC_SMPTE170M;  // libyuv's BGRA->I420 is BT.601, limited range
    ctx->color_range = AVCOL_RANGE_MPEG;
    setRates(ctx, s.averageBitRate);
    switch (s.profile) {
      case H264ProfileLevel::BaselineAutoLevel:
        ctx->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
        break;
      case H264ProfileLevel::MainAutoLevel:
        ctx->profile = FF_PROFILE_H264_MAIN;
        break;
      case H264ProfileLevel::HighAutoLevel:
        ctx->profile = FF_PROFILE_H264_HIGH;
        break;
    }
    // VAAPI surfaces are uploaded from NV12; the software encoders take planar I420.
    AVPixelFormat swFormat = vaapi ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    ctx->pix_fmt = swFormat;
    if (x264) {
      const char* profile = s.profile == H264ProfileLevel::BaselineAutoLevel ? "baseline"
                            : s.profile == H264ProfileLevel::MainAutoLevel   ? "main"
                                                                             : "high";
      av_opt_set(ctx->priv_data, "profile", profile, 0);
      av_opt_set(ctx->priv_data, "preset", s.realTime ? "veryfast" : "medium", 0);
      av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
      // Zero lets libavcodec choose the thread count.
      ctx->thread_count = 0;
    }
    if (vaapi) {
      if (av_hwdevice_ctx_create(&hwDevice, AV_HWDEVICE_TYPE_VAAPI, kVaapiDevice, nullptr, 0) < 0) {
        return kVTCouldNotFindVideoEncoderErr;
      }
      AVBufferRef* frames = av_hwframe_ctx_alloc(hwDevice);
      if (frames == nullptr) return kVTAllocationFailedErr;
      auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
      fc->format = AV_PIX_FMT_VAAPI;
      fc->sw_format = swFormat;
      fc->width = width;
      fc->height = height;
      // Fixed pool of surfaces; encode takes one per frame and releases the previous one first.
      fc->initial_pool_size = 8;
      if (av_hwframe_ctx_init(frames) < 0) {
        av_buffer_unref(&frames);
        return kVTCouldNotFindVideoEncoderErr;
      }
      ctx->pix_fmt = AV_PIX_FMT_VAAPI;
      ctx->hw_frames_ctx = frames;  // the context owns it
      hwFrame = av_frame_alloc();
      if (hwFrame == nullptr) return kVTAllocationFailedErr;
    }
    // Any open failure reads as a missing encoder, so openEncoder moves on to the next name.
    if (avcodec_open2(ctx, codec, nullptr) < 0) return kVTCouldNotFindVideoEncoderErr;
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    if (frame == nullptr || packet == nullptr) return kVTAllocationFailedErr;
    frame->format = swFormat;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame, 0) < 0) return kVTAllocationFailedErr;
    return kVTNoErr;
  }

  // Candidates in order: h264_vaapi when the render node exists, h264_v4l2m2m when any /dev/video*
  // exists (both only if hardware is enabled), then libx264. The first that opens wins and is
  // recorded; if all fail, the last attempt's status is returned.
  int32_t openEncoder() {
    closeEncoder();
    const Settings s = currentSettings();
    std::vector<const char*> names;
    if (selection.enableHardwareAcceleratedVideoEncoder) {
      std::error_code ec;
      if (std::filesystem::exists(kVaapiDevice, ec)) names.push_back("h264_vaapi");
      if (anyVideoNode()) names.push_back("h264_v4l2m2m");
    }
    names.push_back("libx264");
    int32_t status = kVTCouldNotFindVideoEncoderErr;
    for (const char* name : names) {
      status = tryOpen(name, s);
      if (status == kVTNoErr) {
        openSettings = s;
        MutexLock lock(mutex);
        encoderName = name;
        return kVTNoErr;
      }
      closeEncoder();
    }
    return status;
  }

  // Reopens when closed, drained, or any setting other than the bit rate changed. A rate-only
  // change, e.g. 1.5 to 3 Mbit/s, is applied in place on libx264 and reopens any other encoder.
  int32_t ensureOpen() {
    const Settings s = currentSettings();
    if (ctx != nullptr && !drained && s.sameShape(openSettings)) {
      if (s.averageBitRate != openSettings.averageBitRate) {
        // libx264 reconfigures itself from these fields before the next frame;
        // other encoders take a new rate only when they open.
        if (encoderNameCopy() != "libx264") return openEncoder();
        setRates(ctx, s.averageBitRate);
        openSettings.averageBitRate = s.averageBitRate;
      }
      return kVTNoErr;
    }
    return openEncoder();
  }

  std::string encoderNameCopy() {
    MutexLock lock(mutex);
    return encoderName;
  }

  // Once the session is stopped, results from a task still running are not passed to the callback.
  void deliver(int32_t status, uint32_t flags, const MediaSampleRef& sample) {
    if (runner.stopped()) return;
    callback(status, flags, sample);
  }

  void dropFrame(int32_t status) { deliver(status, kVTEncodeInfoFrameDropped, nullptr); }

  // BGRA (scaled to the session size when needed) into the encoder's input frame.
  bool fillFrame(const PixelBuffer& image) {
    const uint8_t* src = image.baseAddress();
    int srcStride = static_cast<int>(image.bytesPerRow());
    if (static_cast<int32_t>(image.width()) != width || static_cast<int32_t>(image.height()) != height) {
      // Computed in size_t so width*height*4 cannot overflow int at 8192x8192.
      scaled.resize(static_cast<size_t>(width) * height * 4);
      if (libyuv::ARGBScale(src, srcStride, static_cast<int>(image.width()), static_cast<int>(image.height()),
                            scaled.data(), width * 4, width, height, libyuv::kFilterBilinear) != 0) {
        return false;
      }
      src = scaled.data();
      srcStride = width * 4;
    }
    // The encoder may still reference the last frame's buffer; this gives the frame its own buffer
    // before it is overwritten.
    if (av_frame_make_writable(frame) < 0) return false;
    int r;
    if (frame->format == AV_PIX_FMT_NV12) {
      r = libyuv::ARGBToNV12(src, srcStride, frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
                             width, height);
    } else {
      r = libyuv::ARGBToI420(src, srcStride, frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
                             frame->data[2], frame->linesize[2], width, height);
    }
    return r == 0;
  }

  void encode(const PixelBufferRef& image, MediaTime pts, MediaTime duration) {
    int32_t status = ensureOpen();
    if (status != kVTNoErr) return dropFrame(status);
    if (!fillFrame(*image)) return dropFrame(kVTAllocationFailedErr);
    const MediaTime ptsNs = pts.convertScale(kNanosTimescale);
    // The encoder wants rising timestamps; the caller's times travel beside them.
    int64_t codecPts = ptsNs.isNumeric() ? ptsNs.value : lastCodecPts + 1;
    if (lastCodecPts != INT64_MIN && codecPts <= lastCodecPts) codecPts = lastCodecPts + 1;
    lastCodecPts = codecPts;
    frame->pts = codecPts;
    const bool keyDue = keyFrameDue(codecPts);
    // Remembered so keyFrameDue measures from this request rather than asking again for frames the
    // encoder still holds.
    if (keyDue) lastKeyRequestPts = codecPts;
    frame->pict_type = keyDue ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    AVFrame* input = frame;
    if (hwFrame != nullptr) {
      // Releases the previous surface back to the pool before taking a new one.
      av_frame_unref(hwFrame);
      if (av_hwframe_get_buffer(ctx->hw_frames_ctx, hwFrame, 0) < 0 ||
          av_hwframe_transfer_data(hwFrame, frame, 0) < 0) {
        return dropFrame(kVTVideoEncoderMalfunctionErr);
      }
      hwFrame->pts = codecPts;
      hwFrame->pict_type = frame->pict_type;
      input = hwFrame;
    }
    timings.push_back(
        {codecPts, ptsNs, duration.isNumeric() ? duration.convertScale(kNanosTimescale) : MediaTime::invalid()});
    if (timings.size() > 64) timings.pop_front();  // an encoder that silently drops frames
    if (avcodec_send_frame(ctx, input) < 0) {
      // No packet will come for a frame the encoder refused, so its timing must not wait in the
      // queue.
      timings.pop_back();
      return dropFrame(kVTVideoEncoderMalfunctionErr);
    }
    receivePackets();
  }

  // Pulls every packet ready now; EAGAIN means it needs more input and EOF follows a drain. Any
  // other error reports one dropped frame and stops pulling.
  void receivePackets() {
    for (;;) {
      int r = avcodec_receive_packet(ctx, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) return dropFrame(kVTVideoEncoderMalfunctionErr);
      MediaSampleRef sample = makeSample(*packet);
      // makeSample has already copied the bytes into its own buffer, so the packet can be reused.
      av_packet_unref(packet);
      if (sample) {
        deliver(kVTNoErr, 0, sample);
      } else {
        dropFrame(kVTVideoEncoderMalfunctionErr);
      }
    }
  }

  void noteParameterSets(std::span<const uint8_t> annexB) {
    for (auto nal : codec::splitAnnexB(annexB)) {
      if (codec::nalType(nal) == codec::kNalSps) sps.assign(nal.begin(), nal.end());
      if (codec::nalType(nal) == codec::kNalPps) pps.assign(nal.begin(), nal.end());
    }
  }

  // Rewrites Annex B start codes as 4-byte lengths, strips SPS, PPS and AUD units out of the
  // payload, and rebuilds the format when the sets change. Returns null when no other units remain
  // or no sets are known yet.
  MediaSampleRef makeSample(const AVPacket& pkt) {
    const bool key = (pkt.flags & AV_PKT_FLAG_KEY) != 0;
    if (key) lastKeyCodecPts = pkt.pts;
    // Encoders that put the parameter sets only in extradata are read here, once, while no SPS is
    // known.
    if (key && ctx->extradata != nullptr && ctx->extradata_size > 0 && sps.empty()) {
      noteParameterSets({ctx->extradata, static_cast<size_t>(ctx->extradata_size)});
    }
    std::vector<uint8_t> avcc;
    avcc.reserve(static_cast<size_t>(pkt.size) + 16);
    bool setsChanged = false;
    for (auto nal : codec::splitAnnexB({pkt.data, static_cast<size_t>(pkt.size)})) {
      const int type = codec::nalType(nal);
      if (type == codec::kNalSps || type == codec::kNalPps) {
        auto& slot = type == codec::kNalSps ? sps : pps;
        if (!std::equal(slot.begin(), slot.end(), nal.begin(), nal.end())) {
          slot.assign(nal.begin(), nal.end());
          setsChanged = true;
        }
        continue;
      }
      if (type == codec::kNalAud) continue;
      const auto n = static_cast<uint32_t>(nal.size());
      // Big-endian length: a 0x1234-byte NAL gets the prefix 00 00 12 34.
      const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
      avcc.insert(avcc.end(), len, len + 4);
      avcc.insert(avcc.end(), nal.begin(), nal.end());
    }
    if (avcc.empty()) return nullptr;
    if (!format || setsChanged) {
      if (sps.empty() || pps.empty()) return nullptr;
      // The 4 is the length-field size, matching the prefixes written above.
      format = VideoFormatDescription::createFromH264ParameterSets({sps}, {pps}, 4);
      if (!format) return nullptr;
    }
    SampleTiming timing;
    while (!timings.empty() && timings.front().codecPts < pkt.pts) timings.pop_front();
    if (!timings.empty() && timings.front().codecPts == pkt.pts) {
      timing.presentationTimeStamp = timings.front().pts;
      timing.duration = timings.front().duration;
      timings.pop_front();
    } else {
      // No matching entry: the caller's time is rebuilt from the codec pts, which differs from it
      // only if it was bumped to keep rising.
      timing.presentationTimeStamp = MediaTime::make(pkt.pts, kNanosTimescale);
    }
    auto sample = MediaSample::createOwned(std::move(avcc));
    sample->setTiming(timing);
    sample->setFormatDescription(format);
    auto& att = sample->mutableAttachments();
    if (key) {
      att.dependsOnOthers = false;
    } else {
      att.notSync = true;
      att.dependsOnOthers = true;
    }
    return sample;
  }

  // Delivers what the encoder still holds; the next frame reopens it.
  void drain() {
    // Frames without their packets yet; libx264 with zerolatency holds none.
    if (ctx == nullptr || drained || timings.empty()) return;
    // Sends end of stream; drained makes ensureOpen reopen the encoder before the next frame.
    if (avcodec_send_frame(ctx, nullptr) < 0) return;
    drained = true;
    receivePackets();
  }
};

CompressionSession::CompressionSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}

CompressionSession::~CompressionSession() { invalidate(); }

// Rejects a missing callback or a size outside 16..8192 or odd; the encoder is not opened here but
// on the first encode or prepareToEncodeFrames.
CompressionSessionRef CompressionSession::create(int32_t width, int32_t height, OutputCallback callback,
                                                 int32_t* status, const EncoderSelection& selection) {
  const bool ok = callback && width >= kMinDimension && height >= kMinDimension && width <= kMaxDimension &&
                  height <= kMaxDimension && width % 2 == 0 && height % 2 == 0;
  if (!ok) {
    if (status) *status = kVTParameterErr;
    return nullptr;
  }
  auto core = std::make_shared<Core>(width, height, std::move(callback), selection);
  if (status) *status = kVTNoErr;
  return CompressionSessionRef(new CompressionSession(std::move(core)));
}

// Checks the value first, then whether the session is stopped, and returns from the enclosing
// setter; the new value takes effect when the next frame is encoded.
#define ZORVA_SET_SETTING(condition, field, value)            \
  do {                                                        \
    if (!(condition)) return kVTParameterErr;                 \
    if (core_->runner.stopped()) return kVTInvalidSessionErr; \
    MutexLock lock(core_->mutex);                             \
    core_->settings.field = (value);                          \
    return kVTNoErr;                                          \
  } while (0)

int32_t CompressionSession::setMaxKeyFrameInterval(int32_t frames) {
  ZORVA_SET_SETTING(frames >= 0, maxKeyFrameInterval, frames);
}

int32_t CompressionSession::setMaxKeyFrameIntervalDuration(double seconds) {
  ZORVA_SET_SETTING(std::isfinite(seconds) && seconds >= 0, maxKeyFrameIntervalDuration, seconds);
}

int32_t CompressionSession::setAllowFrameReordering(bool allow) {
  // Frames are never reordered: B-frames would delay every packet.
  if (core_->runner.stopped()) return kVTInvalidSessionErr;
  return kVTNoErr;
}

int32_t CompressionSession::setAverageBitRate(int32_t bitsPerSecond) {
  ZORVA_SET_SETTING(bitsPerSecond > 0, averageBitRate, bitsPerSecond);
}

int32_t CompressionSession::setProfileLevel(H264ProfileLevel level) {
  ZORVA_SET_SETTING(level == H264ProfileLevel::BaselineAutoLevel || level == H264ProfileLevel::MainAutoLevel ||
                        level == H264ProfileLevel::HighAutoLevel,
                    profile, level);
}

int32_t CompressionSession::setExpectedFrameRate(double framesPerSecond) {
  ZORVA_SET_SETTING(std::isfinite(framesPerSecond) && framesPerSecond > 0 && framesPerSecond <= 1000, expectedFrameRate,
                    framesPerSecond);
}

int32_t CompressionSession::setRealTime(bool realTime) { ZORVA_SET_SETTING(true, realTime, realTime); }

#undef ZORVA_SET_SETTING

// run waits for the task, so capturing the raw pointer and status by reference stays within this
// call; if the runner is stopped the task never runs and kVTInvalidSessionErr is returned.
int32_t CompressionSession::prepareToEncodeFrames() {
  int32_t status = kVTInvalidSessionErr;
  Core* core = core_.get();
  core_->runner.run([core, &status] { status = core->ensureOpen(); });
  return status;
}

// Returns once queued; encoder failures for this frame arrive later through the callback as
// dropped frames, and after invalidate it returns kVTInvalidSessionErr.
int32_t CompressionSession::encodeFrame(const PixelBufferRef& image, MediaTime presentationTime, MediaTime duration) {
  if (!image || image->pixelFormat() != kPixelFormat32BGRA || !presentationTime.isNumeric()) {
    return kVTParameterErr;
  }
  std::shared_ptr<Core> core = core_;
  const bool queued =
      core->runner.post([core, image, presentationTime, duration] { core->encode(image, presentationTime, duration); });
  return queued ? kVTNoErr : kVTInvalidSessionErr;
}

int32_t CompressionSession::completeFrames() {
  // On the runner thread the drain cannot wait on itself, so nothing is drained here.
  if (core_->runner.isCurrent()) return core_->runner.stopped() ? kVTInvalidSessionErr : kVTNoErr;
  Core* core = core_.get();
  // Tasks run in FIFO order, so every frame posted before this call is encoded before the drain.
  const bool ran = core_->runner.run([core] { core->drain(); });
  return ran ? kVTNoErr : kVTInvalidSessionErr;
}

// Queued frames are discarded without any callback; the destructor does the same.
void CompressionSession::invalidate() { core_->runner.stop(); }

// Empty until an encoder first opens.
std::string CompressionSession::encoderName() const { return core_->encoderNameCopy(); }

}  // namespace zorva::platform
