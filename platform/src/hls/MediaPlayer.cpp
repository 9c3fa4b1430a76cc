/*
 * Plays an HLS address. A demux thread opens the playlist through a checked request hook, decodes
 * audio into a bounded queue of stereo chunks that the audio output's render callback drains, and
 * passes video packets through a second bounded queue to a video thread. The video thread decodes
 * each picture, waits for its time on the audio clock (or on a monotonic clock when there is no
 * audio), converts it to BGRA and sets it as the layer's contents. Both threads share one Core,
 * held by shared_ptr, while queued event tasks hold it only weakly. play starts the demux thread
 * once; stop sets stopping, wakes every waiter, joins both threads and then lets the audio output
 * go.
 */
#include <zorva/platform/MediaPlayer.h>

#include <zorva/platform/AudioOutput.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_argb.h>

#include "codec/YuvToRgb.h"

namespace zorva::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Only these protocols may serve any request; the list is set on the format context and again on
// each request in applyRequestOptions.
constexpr char kProtocolWhitelist[] = "http,https,tcp,tls,crypto";
// Passed to the hls demuxer as allowed_extensions: the only segment and playlist extensions it may
// open.
constexpr char kSegmentExtensions[] = "ts,aac,m4s,mp4,m4a,m4v,mp3,m3u8";
// Once this many packets are queued, pushVideo blocks the demux thread, so a slow video decoder
// also holds back reading and audio decoding.
constexpr size_t kMaxVideoPackets = 240;
// Reloads of a live playlist that has not grown: enough that the stall timeout,
// not the demuxer, decides when a live stream that stopped growing has ended.
constexpr char kPlaylistReloads[] = "1000000";
// All audio is resampled to interleaved 16-bit stereo, so sample counts are frames times 2
// throughout.
constexpr int kOutputChannels = 2;
// Decoded audio held ahead of the output, in seconds.
constexpr double kMaxBufferedAudio = 2.0;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// http(s)://, optionally under the crypto protocol the demuxer uses for
// encrypted segments ("crypto+https://", "crypto:https://").
bool isAllowedRequest(std::string_view url) {
  if (startsWithNoCase(url, "crypto+") || startsWithNoCase(url, "crypto:")) url.remove_prefix(7);
  return MediaPlayer::isPlayableAddress(url);
}

// Turns an FFmpeg error code into the text used in event messages.
std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Returns the first existing file among common CA bundle locations; when none exists the result is
// empty and no ca_file option is set.
std::string systemCaBundle() {
  for (const char* path :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return {};
}

// A decoded picture as a BGRA buffer: planar 8-bit 4:2:0, 4:2:2 and 4:4:4 through
// libyuv in the picture's colour matrix and range, any other layout or depth
// (10-bit, packed, ...) through libswscale. Null when the
// picture's format cannot be converted.
// The buffer comes from pool: pictures of one size go round.
PixelBufferRef toBGRA(const AVFrame* f, SwsContext** scaler, PixelBufferPool& pool) {
  // A picture with no size yields null, which present reports as an unsupported format.
  if (f->width <= 0 || f->height <= 0) return nullptr;
  auto image = pool.take(size_t(f->width), size_t(f->height), kPixelFormat32BGRA);
  if (!image) return nullptr;
  // converterFor gives a function only for the layouts libyuv handles; for any other layout the
  // code falls through to swscale.
  if (const ConvertFn convert = converterFor(f->format)) {
    // libyuv's ARGB is B, G, R, A in memory.
    if (convert(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                image->baseAddress(), int(image->bytesPerRow()), yuvConstants(*f, false), f->width, f->height) != 0)
      return nullptr;
    return image;
  }
  *scaler = sws_getCachedContext(*scaler, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                 AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!*scaler) return nullptr;
  uint8_t* dst[4] = {image->baseAddress(), nullptr, nullptr, nullptr};
  int dstStride[4] = {int(image->bytesPerRow()), 0, 0, 0};
  // sws_scale returns the height of the slice it wrote; anything short of the full picture counts
  // as failure.
  if (sws_scale(*scaler, f->data, f->linesize, 0, f->height, dst, dstStride) != f->height) return nullptr;
  return image;
}

// One decoded, resampled audio frame; render can split a chunk across callbacks, so offset records
// how far playback got.
struct AudioChunk {
  double pts = 0;
  std::vector<int16_t> samples;  // interleaved stereo
  size_t offset = 0;             // samples already played
};

}  // namespace

struct MediaPlayer::Core : std::enable_shared_from_this<Core> {
  std::string address;
  MediaPlayerOptions options;
  LayerRef layer;

  std::mutex handlerMutex;
  MediaPlayerEventHandler handler;
  // Bumped by each setEventHandler, so events queued for an earlier handler are dropped rather
  // than delivered to the new one.
  uint64_t handlerGeneration = 0;

  // play and stop run under this mutex, so a thread cannot be started while stop is joining.
  std::mutex lifeMutex;  // play/stop
  bool started = false;
  // Only ever set to true: after stop, play returns at once and the player cannot be restarted.
  std::atomic<bool> stopping{false};
  std::atomic<bool> paused{false};
  std::thread demuxThread;
  std::thread videoThread;

  std::atomic<float> volume{1.0f};
  std::atomic<bool> muted{false};
  std::atomic<bool> ready{false};
  // Set once with exchange and never cleared, so a player reports Stalled at most once.
  std::atomic<bool> stallReported{false};
  std::atomic<uint64_t> framesRendered{0};
  // -1 before the first picture; it is also the base for the next timestamp when a picture has
  // none.
  std::atomic<double> lastFrameTime{-1.0};
  // 0 means no reference yet, and checkStall ignores it.
  std::atomic<int64_t> lastPacketNs{0};  // on the stall clock
  // A request failed and no packet has been read since; why, for the report.
  std::atomic<bool> loadFailedSinceLastPacket{false};
  std::mutex loadErrorMutex;
  std::string loadError;

  // Video packets from the demux thread to the video thread.
  std::mutex videoMutex;
  std::condition_variable videoCv;
  // The queue owns these packets: the video thread frees what it takes, and ~Core frees what is
  // left.
  std::deque<AVPacket*> videoPackets;
  bool videoEnd = false;
  bool videoDone = false;  // the video thread has shown what it will show

  // Decoded audio from the demux thread to the output.
  std::mutex audioMutex;
  std::condition_variable audioCv;
  std::deque<AudioChunk> audioChunks;
  // Counts samples of both channels that are not yet played; at 48000 Hz the 2-second cap is
  // 192000.
  size_t audioQueued = 0;       // samples
  double audioClock = -1;       // presentation time being heard, -1 before the first
  int64_t audioClockSetNs = 0;  // when audioClock was last moved
  int sampleRate = 0;
  std::unique_ptr<AudioOutput> output;
  std::mutex outputMutex;

  // Monotonic clock when there is no audio: the time at which pts 0 is due.
  bool useAudioClock = false;

  // Replaced by the video stream's own time base before the video thread starts.
  AVRational videoTimeBase{1, 90000};
  AVCodecParameters* videoParams = nullptr;

  // Both threads hold the Core by shared_ptr, so this runs after they have finished with the queue
  // and the parameters.
  ~Core() {
    for (AVPacket* p : videoPackets) av_packet_free(&p);
    avcodec_parameters_free(&videoParams);
  }

  static int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }
  // options.stallClock, when given, replaces the steady clock for stall timing only.
  int64_t stallNowNs() const { return options.stallClock ? options.stallClock() : nowNs(); }

  // The handler generation is captured now, so a handler set later never receives this event. The
  // task holds only a weak pointer, and the handler runs on the main queue outside handlerMutex.
  void emit(MediaPlayerEvent event, std::string message) {
    if (stopping.load()) return;
    uint64_t generation;
    {
      std::lock_guard guard(handlerMutex);
      if (!handler) return;
      generation = handlerGeneration;
    }
    std::weak_ptr<Core> weak = weak_from_this();
    mainQueue()->async([weak, generation, event, message = std::move(message)] {
      auto self = weak.lock();
      if (!self || self->stopping.load()) return;
      MediaPlayerEventHandler h;
      {
        std::lock_guard guard(self->handlerMutex);
        if (generation != self->handlerGeneration) return;
        h = self->handler;
      }
      if (h) h(event, message);
    });
  }

  // FFmpeg polls this during blocking I/O; returning 1 once stopping is set aborts the request, so
  // stop need not wait out a network timeout. The polling also drives stall detection while reads
  // block.
  static int interruptCallback(void* opaque) {
    auto* self = static_cast<Core*>(opaque);
    if (self->stopping.load()) return 1;
    self->checkStall();
    return 0;
  }

  // With a 10 s timeout and the last packet read at t=5 s, a poll at t=15.1 s reports "no data for
  // 10000 ms", once, and only while ready and not paused.
  void checkStall() {
    if (!ready.load() || stallReported.load() || paused.load()) return;
    int64_t last = lastPacketNs.load();
    if (last != 0 && stallNowNs() - last > std::chrono::nanoseconds(options.stallTimeout).count()) {
      if (!stallReported.exchange(true)) {
        emit(MediaPlayerEvent::Stalled,
             "no data for " + std::to_string(std::chrono::milliseconds(options.stallTimeout).count()) + " ms");
      }
    }
  }

  // Every request of the demuxer (the playlist, variant playlists, segments,
  // keys) goes through here: the address is checked and the limits applied.
  static int ioOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
    auto* self = static_cast<Core*>(s->opaque);
    // Any URL that fails the address check gets EPERM, and so does any write open, whatever the
    // demuxer asks for.
    if (!url || !isAllowedRequest(url) || (flags & AVIO_FLAG_WRITE)) return AVERROR(EPERM);
    AVDictionary* opts = nullptr;
    // The caller's dictionary is copied so our options can be added to it and freed without
    // touching theirs.
    if (options) av_dict_copy(&opts, *options, 0);
    self->applyRequestOptions(&opts);
    int ret = avio_open2(pb, url, flags, &s->interrupt_callback, &opts);
    av_dict_free(&opts);
    // Failures during stop are not recorded; a recorded failure is reported only if the demuxer
    // then ends before another packet arrives.
    if (ret < 0 && !self->stopping.load()) self->noteLoadFailure(ret);
    return ret;
  }

  // A playlist, segment or key that could not be had. Its address is left out
  // of the report: it may carry a token.
  void noteLoadFailure(int code) {
    {
      std::lock_guard guard(loadErrorMutex);
      loadError = avError(code);
    }
    loadFailedSinceLastPacket.store(true);
  }

  std::string lastLoadError() {
    std::lock_guard guard(loadErrorMutex);
    return loadError;
  }

  // Used for the top-level open and every nested request. rw_timeout is in microseconds, reconnect
  // is off and redirects are capped at 5.
  void applyRequestOptions(AVDictionary** opts) const {
    av_dict_set(opts, "protocol_whitelist", kProtocolWhitelist, 0);
    av_dict_set_int(opts, "rw_timeout", std::chrono::microseconds(options.ioTimeout).count(), 0);
    av_dict_set(opts, "tls_verify", "1", 0);
    // With no caFile given, the bundle locations are probed again on every request.
    std::string ca = options.caFile.empty() ? systemCaBundle() : options.caFile;
    if (!ca.empty()) av_dict_set(opts, "ca_file", ca.c_str(), 0);
    av_dict_set(opts, "reconnect", "0", 0);
    av_dict_set(opts, "max_redirects", "5", 0);
  }

  void fail(const std::string& message) { emit(MediaPlayerEvent::Failed, message); }

  // Stall timing starts here, at ready, rather than at open, so a slow start is not counted as a
  // stall.
  void markReady() {
    if (!ready.exchange(true)) {
      lastPacketNs.store(stallNowNs());
      emit(MediaPlayerEvent::ReadyToPlay, {});
    }
  }

  // Polls every 10 ms and returns false once stopping, so callers leave their loops.
  bool waitWhilePaused() {
    while (paused.load() && !stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !stopping.load();
  }

  void demuxMain();
  void videoMain();
  bool openAudio(AVCodecContext* dec);
  OSStatus render(uint32_t frames, AudioBufferList& io);
  // The time being heard. While no sound is queued (segments without audio,
  // or sound that comes late) it runs on from the last sound heard, so the
  // pictures go on.
  double audioClockNow() {
    std::lock_guard guard(audioMutex);
    // For example, a clock set to 12.0 s 300 ms ago with an empty queue reads 12.3 s.
    if (audioClock >= 0 && audioChunks.empty()) return audioClock + double(nowNs() - audioClockSetNs) / 1e9;
    return audioClock;
  }
  void pushVideo(AVPacket* packet);
  void endVideo();
  void markVideoDone();
  void finishStream();
};

// --- audio --------------------------------------------------------------------------

bool MediaPlayer::Core::openAudio(AVCodecContext* dec) {
  // 48000 Hz is used when the decoder reports no rate; the resampler converts every frame to this
  // rate.
  sampleRate = dec->sample_rate > 0 ? dec->sample_rate : 48000;
  AudioStreamBasicDescription pcm{};
  pcm.sampleRate = sampleRate;
  pcm.formatID = kAudioFormatLinearPCM;
  pcm.channelsPerFrame = kOutputChannels;
  // The render callback captures a raw Core pointer, not a shared_ptr.
  Core* raw = this;
  std::unique_ptr<AudioOutput> out;
  OSStatus status = AudioOutput::make(
      pcm, [raw](const AudioTimeStamp&, uint32_t frames, AudioBufferList& io) { return raw->render(frames, io); }, &out,
      options.audioDevice);
  if (status != kAudioNoErr || !out) return false;
  // The volume and mute stored before the output existed are applied now.
  out->setVolume(muted.load() ? 0.0f : volume.load());
  if (out->start() != kAudioNoErr) return false;
  // Published under outputMutex so that setVolume, setMuted and stop see the output.
  std::lock_guard guard(outputMutex);
  output = std::move(out);
  return true;
}

OSStatus MediaPlayer::Core::render(uint32_t frames, AudioBufferList& io) {
  // Only the first buffer is filled, with interleaved 16-bit stereo.
  if (io.buffers.empty()) return kAudioNoErr;
  auto* dst = static_cast<int16_t*>(io.buffers[0].data);
  size_t want = size_t(frames) * kOutputChannels;
  size_t done = 0;
  // While paused nothing is consumed: the output plays silence and audioClock stands still.
  if (!paused.load()) {
    std::lock_guard guard(audioMutex);
    while (done < want && !audioChunks.empty()) {
      AudioChunk& chunk = audioChunks.front();
      size_t n = std::min(want - done, chunk.samples.size() - chunk.offset);
      std::copy_n(chunk.samples.data() + chunk.offset, n, dst + done);
      chunk.offset += n;
      done += n;
      audioQueued -= n;
      // Chunk pts plus the frames played, over the rate: pts 10.0 with offset 9600 samples (4800
      // frames) at 48000 Hz gives 10.1 s.
      audioClock = chunk.pts + double(chunk.offset / kOutputChannels) / sampleRate;
      audioClockSetNs = nowNs();
      if (chunk.offset == chunk.samples.size()) audioChunks.pop_front();
    }
  }
  // Wakes the demux thread waiting for room in the queue and finishStream waiting for it to empty.
  audioCv.notify_all();
  // Whatever the queue could not supply is silence.
  std::fill(dst + done, dst + want, int16_t(0));
  return kAudioNoErr;
}

// --- video --------------------------------------------------------------------------

void MediaPlayer::Core::pushVideo(AVPacket* packet) {
  std::unique_lock lock(videoMutex);
  videoCv.wait(lock, [&] { return stopping.load() || videoPackets.size() < kMaxVideoPackets; });
  // No one will take the packet once stopping is set, so it is freed here.
  if (stopping.load()) {
    av_packet_free(&packet);
    return;
  }
  videoPackets.push_back(packet);
  videoCv.notify_all();
}

void MediaPlayer::Core::endVideo() {
  std::lock_guard guard(videoMutex);
  videoEnd = true;
  videoCv.notify_all();
}

void MediaPlayer::Core::markVideoDone() {
  std::lock_guard guard(videoMutex);
  videoDone = true;
  videoCv.notify_all();
}

void MediaPlayer::Core::videoMain() {
  const AVCodec* codec = avcodec_find_decoder(videoParams->codec_id);
  AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!dec || avcodec_parameters_to_context(dec, videoParams) < 0 || avcodec_open2(dec, codec, nullptr) < 0) {
    avcodec_free_context(&dec);
    fail("HLS video decoder failed to open");
    return;
  }
  // Frame timestamps are read in the stream's time base.
  dec->pkt_timebase = videoTimeBase;
  AVFrame* frame = av_frame_alloc();
  SwsContext* scaler = nullptr;  // for pictures that are not 8-bit 4:2:0
  const PixelBufferPoolRef pictures = PixelBufferPool::make();
  bool formatReported = false;
  int64_t baseNs = 0;  // monotonic time at which pts 0 is due, without audio
  double firstPts = -1;

  auto present = [&](AVFrame* f) {
    int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    // A picture with no timestamp is placed 1/30 s after the previous one.
    double pts = ts == AV_NOPTS_VALUE ? lastFrameTime.load() + 1.0 / 30 : ts * av_q2d(videoTimeBase);
    // The first picture fixes the monotonic base: with first pts 5.0 at now=100 s, baseNs is 95 s,
    // so pts 5.5 is due at 100.5 s.
    if (firstPts < 0) {
      firstPts = pts;
      baseNs = nowNs() - int64_t(pts * 1e9);
    }
    // Wait for the picture's time: the audio being heard, or the monotonic clock.
    if (framesRendered.load() > 0) {
      for (;;) {
        if (!waitWhilePaused()) return;
        double clock = useAudioClock ? audioClockNow() : (nowNs() - baseNs) / 1e9;
        // If no audio has been heard yet, the picture is taken as due now.
        if (useAudioClock && clock < 0) clock = pts;  // audio not heard yet
        // A picture within 5 ms of the clock counts as due.
        if (pts <= clock + 0.005) break;
        // Waits at most 50 ms at a time, so pause, stop and clock changes are noticed soon.
        double wait = std::min(pts - clock, 0.05);
        std::unique_lock lock(videoMutex);
        videoCv.wait_for(lock, std::chrono::duration<double>(wait), [&] { return stopping.load(); });
        if (stopping.load()) return;
      }
    }
    auto image = toBGRA(f, &scaler, *pictures);
    if (!image) {
      // Reported once; later pictures that cannot be converted are dropped without a report.
      if (!formatReported) {
        formatReported = true;
        fail(std::string("HLS picture format not supported: ") +
             (av_get_pix_fmt_name(AVPixelFormat(f->format)) ? av_get_pix_fmt_name(AVPixelFormat(f->format)) : "?"));
      }
      return;
    }
    layer->setContents(std::move(image));
    lastFrameTime.store(pts);
    framesRendered.fetch_add(1);
    // For a stream with video, the first picture shown makes the player ready.
    markReady();
  };

  for (;;) {
    AVPacket* packet = nullptr;
    {
      std::unique_lock lock(videoMutex);
      videoCv.wait(lock, [&] { return stopping.load() || videoEnd || !videoPackets.empty(); });
      if (stopping.load()) break;
      if (!videoPackets.empty()) {
        packet = videoPackets.front();
        videoPackets.pop_front();
        // Frees a slot for a pushVideo call that is waiting on a full queue.
        videoCv.notify_all();
      }
    }
    // At the end of the stream (no packet) the decoder gives up the pictures it still holds.
    int ret = avcodec_send_packet(dec, packet);
    // A null packet, sent once the queue is empty after videoEnd, drains the decoder.
    const bool drained = packet == nullptr;
    av_packet_free(&packet);
    // A send error on a real packet skips that packet and moves on to the next.
    if (ret < 0 && ret != AVERROR(EAGAIN) && !drained) continue;  // a damaged packet: go on with the next
    while (!stopping.load() && avcodec_receive_frame(dec, frame) == 0) {
      present(frame);
      av_frame_unref(frame);
    }
    // After draining, the thread ends; its launching lambda then calls markVideoDone.
    if (drained) break;
  }
  av_frame_free(&frame);
  sws_freeContext(scaler);
  avcodec_free_context(&dec);
}

// --- demux --------------------------------------------------------------------------

void MediaPlayer::Core::demuxMain() {
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) {
    fail("out of memory");
    return;
  }
  // The interrupt callback and io_open both reach this Core, through opaque and fmt->opaque.
  fmt->interrupt_callback.callback = &Core::interruptCallback;
  fmt->interrupt_callback.opaque = this;
  fmt->opaque = this;
  fmt->io_open = &Core::ioOpen;
  // probesize is at least 32 bytes, whatever the options say.
  fmt->probesize = std::max<int64_t>(options.probeSize, 32);
  fmt->max_analyze_duration = std::chrono::microseconds(options.analyzeDuration).count();
  av_opt_set(fmt, "protocol_whitelist", kProtocolWhitelist, 0);

  AVDictionary* opts = nullptr;
  applyRequestOptions(&opts);
  av_dict_set(&opts, "allowed_extensions", kSegmentExtensions, 0);
  av_dict_set(&opts, "max_reload", kPlaylistReloads, 0);
  av_dict_set(&opts, "m3u8_hold_counters", kPlaylistReloads, 0);
  // Keeps HTTP connections open across segment requests.
  av_dict_set(&opts, "http_persistent", "1", 0);
  const AVInputFormat* hls = av_find_input_format("hls");
  int ret = avformat_open_input(&fmt, address.c_str(), hls, &opts);
  av_dict_free(&opts);
  if (ret < 0) {
    fail("HLS open failed: " + avError(ret));
    return;  // avformat_open_input freed the context
  }
  ret = avformat_find_stream_info(fmt, nullptr);
  if (ret < 0 && !stopping.load()) {
    avformat_close_input(&fmt);
    fail("HLS stream info failed: " + avError(ret));
    return;
  }
  int videoIndex = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int audioIndex = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (videoIndex < 0 && audioIndex < 0) {
    avformat_close_input(&fmt);
    if (!stopping.load()) fail("HLS stream has neither audio nor video");
    return;
  }

  AVCodecContext* audioDec = nullptr;
  SwrContext* swr = nullptr;
  if (audioIndex >= 0) {
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[audioIndex]->codecpar->codec_id);
    audioDec = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!audioDec || avcodec_parameters_to_context(audioDec, fmt->streams[audioIndex]->codecpar) < 0 ||
        avcodec_open2(audioDec, codec, nullptr) < 0 || !openAudio(audioDec)) {
      // A failed audio decoder or output only drops the sound; playback goes on with video.
      avcodec_free_context(&audioDec);  // play on without audio
      audioIndex = -1;
    } else {
      audioDec->pkt_timebase = fmt->streams[audioIndex]->time_base;
      useAudioClock = videoIndex >= 0;
    }
  }
  if (videoIndex >= 0) {
    videoTimeBase = fmt->streams[videoIndex]->time_base;
    videoParams = avcodec_parameters_alloc();
    avcodec_parameters_copy(videoParams, fmt->streams[videoIndex]->codecpar);
    // The thread keeps the Core alive, and markVideoDone runs however videoMain returns, so
    // finishStream cannot wait forever.
    videoThread = std::thread([self = shared_from_this()] {
      self->videoMain();
      self->markVideoDone();
    });
  }

  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  // What the resampler was made for: a stream may change its channels, rate
  // or sample format from one segment to the next.
  AVChannelLayout swrLayout{};
  int swrFormat = -1;
  int swrRate = 0;
  bool atEnd = false;
  while (!stopping.load()) {
    if (!waitWhilePaused()) break;
    ret = av_read_frame(fmt, packet);
    if (ret < 0) {
      if (stopping.load()) break;
      if (ret == AVERROR_EOF)
        atEnd = true;
      else
        fail("HLS read failed: " + avError(ret));
      break;
    }
    // A packet read clears any earlier request failure, so failures that were recovered from are
    // not reported at the end.
    loadFailedSinceLastPacket.store(false);
    lastPacketNs.store(stallNowNs());
    if (packet->stream_index == videoIndex) {
      // The video thread owns the clone; the original packet is unreferenced below.
      pushVideo(av_packet_clone(packet));
    } else if (packet->stream_index == audioIndex && avcodec_send_packet(audioDec, packet) >= 0) {
      while (avcodec_receive_frame(audioDec, frame) == 0) {
        // The resampler is rebuilt whenever a frame's format, rate or layout differs from the one
        // it was made for.
        if (!swr || frame->format != swrFormat || frame->sample_rate != swrRate ||
            av_channel_layout_compare(&frame->ch_layout, &swrLayout) != 0) {
          swr_free(&swr);
          av_channel_layout_uninit(&swrLayout);
          swrFormat = -1;
          if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, sampleRate, &frame->ch_layout,
                                  AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr) < 0 ||
              swr_init(swr) < 0 || av_channel_layout_copy(&swrLayout, &frame->ch_layout) < 0) {
            swr_free(&swr);  // sound in a layout that cannot be converted is skipped
            av_frame_unref(frame);
            continue;
          }
          swrFormat = frame->format;
          swrRate = frame->sample_rate;
        }
        AudioChunk chunk;
        int64_t ts = frame->best_effort_timestamp;
        // A frame with no timestamp is placed at 0.
        chunk.pts = ts == AV_NOPTS_VALUE ? 0 : ts * av_q2d(audioDec->pkt_timebase);
        // An upper bound on the output frames, including samples held inside the resampler.
        int outFrames = swr_get_out_samples(swr, frame->nb_samples);
        chunk.samples.resize(size_t(std::max(outFrames, 0)) * kOutputChannels);
        uint8_t* out = reinterpret_cast<uint8_t*>(chunk.samples.data());
        int got =
            swr_convert(swr, &out, outFrames, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        av_frame_unref(frame);
        if (got <= 0) continue;
        chunk.samples.resize(size_t(got) * kOutputChannels);
        std::unique_lock lock(audioMutex);
        // Blocks while about 2 s of audio is queued; render wakes it as it consumes.
        audioCv.wait(lock, [&] {
          return stopping.load() || audioQueued < size_t(kMaxBufferedAudio * sampleRate * kOutputChannels);
        });
        // Leaves the receive loop; the outer loop then ends because stopping is set.
        if (stopping.load()) break;
        audioQueued += chunk.samples.size();
        audioChunks.push_back(std::move(chunk));
        lock.unlock();
        // With no video, the first queued audio makes the player ready.
        if (videoIndex < 0) markReady();
      }
    }
    av_packet_unref(packet);
    // Time spent waiting on a full queue is not a stall.
    lastPacketNs.store(stallNowNs());
  }
  // Lets the video thread drain its decoder and end.
  if (videoIndex >= 0) endVideo();
  av_packet_free(&packet);
  av_frame_free(&frame);
  swr_free(&swr);
  av_channel_layout_uninit(&swrLayout);
  avcodec_free_context(&audioDec);
  avformat_close_input(&fmt);
  // With no video thread, the video side is marked done here so that finishStream does not wait on
  // it.
  if (videoIndex < 0) markVideoDone();
  // Only a clean end of stream gets here; read errors have already been reported as failures.
  if (atEnd) finishStream();
}

// The demuxer read to the end: a playlist with an end tag played out, or a live
// playlist that could not be reloaded (taken away, refused).
void MediaPlayer::Core::finishStream() {
  if (stopping.load()) return;
  if (loadFailedSinceLastPacket.load()) {
    fail("HLS stream could not be loaded further: " + lastLoadError());
    return;
  }
  {
    std::unique_lock lock(videoMutex);
    // Waits until the video thread is done and the audio queue is empty, so Ended follows the last
    // queued picture and sound.
    videoCv.wait(lock, [&] { return stopping.load() || videoDone; });
  }
  {
    std::unique_lock lock(audioMutex);
    audioCv.wait(lock, [&] { return stopping.load() || audioChunks.empty(); });
  }
  if (stopping.load()) return;
  if (!ready.load()) {
    fail("HLS stream ended with nothing that could be played");
    return;
  }
  emit(MediaPlayerEvent::Ended, {});
}

// --- MediaPlayer --------------------------------------------------------------------

bool MediaPlayer::isPlayableAddress(std::string_view address) {
  std::string_view rest;
  if (startsWithNoCase(address, "http://"))
    rest = address.substr(7);
  else if (startsWithNoCase(address, "https://"))
    rest = address.substr(8);
  else
    return false;
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  // The whole address is checked, so a space or control byte anywhere refuses it.
  for (char c : address) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;  // controls and spaces
  }
  return true;
}

std::unique_ptr<MediaPlayer> MediaPlayer::make(std::string address, MediaPlayerOptions options, std::string* error) {
  if (!isPlayableAddress(address)) {
    if (error) *error = "only http:// and https:// addresses can be played";
    return nullptr;
  }
  auto core = std::make_shared<Core>();
  core->address = std::move(address);
  core->options = std::move(options);
  core->layer = Layer::make();
  // Pictures are fitted inside the layer's bounds with their aspect ratio kept.
  core->layer->setContentsGravity(kLayerVideoGravityResizeAspect);
  return std::unique_ptr<MediaPlayer>(new MediaPlayer(std::move(core)));
}

MediaPlayer::MediaPlayer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Destroying the player stops it and joins its threads.
MediaPlayer::~MediaPlayer() { stop(); }

const std::string& MediaPlayer::address() const { return core_->address; }
LayerRef MediaPlayer::layer() const { return core_->layer; }

void MediaPlayer::setEventHandler(MediaPlayerEventHandler handler) {
  std::lock_guard guard(core_->handlerMutex);
  core_->handler = std::move(handler);
  // The new generation makes events already queued for the old handler drop.
  ++core_->handlerGeneration;
}

void MediaPlayer::play() {
  std::lock_guard guard(core_->lifeMutex);
  if (core_->stopping.load()) return;
  core_->paused.store(false);
  // Only the first play starts the demux thread; later calls only clear paused.
  if (core_->started) return;
  core_->started = true;
  core_->demuxThread = std::thread([core = core_] { core->demuxMain(); });
}

// Only sets a flag, which the threads and the render callback poll.
void MediaPlayer::pause() { core_->paused.store(true); }

void MediaPlayer::stop() {
  std::lock_guard guard(core_->lifeMutex);
  core_->stopping.store(true);
  // Through each mutex once, so that a thread that saw stopping unset is
  // waiting by now and gets the wake-up.
  { std::lock_guard videoGuard(core_->videoMutex); }
  { std::lock_guard audioGuard(core_->audioMutex); }
  core_->videoCv.notify_all();
  core_->audioCv.notify_all();
  // The demux thread is joined first; every wait it may be in checks stopping and was woken above.
  if (core_->demuxThread.joinable()) core_->demuxThread.join();
  if (core_->videoThread.joinable()) core_->videoThread.join();
  std::unique_ptr<AudioOutput> output;
  {
    std::lock_guard outGuard(core_->outputMutex);
    output = std::move(core_->output);
  }
  // The output is destroyed after both threads have ended, outside outputMutex.
  output.reset();
  core_->layer->removeFromSuperlayer();
}

void MediaPlayer::setVolume(float volume) {
  // Clamped to 0–1 and stored even when there is no output yet; openAudio applies it later.
  core_->volume.store(std::clamp(volume, 0.0f, 1.0f));
  std::lock_guard guard(core_->outputMutex);
  if (core_->output) core_->output->setVolume(core_->muted.load() ? 0.0f : core_->volume.load());
}
float MediaPlayer::volume() const { return core_->volume.load(); }

void MediaPlayer::setMuted(bool muted) {
  core_->muted.store(muted);
  std::lock_guard guard(core_->outputMutex);
  if (core_->output) core_->output->setVolume(muted ? 0.0f : core_->volume.load());
}
bool MediaPlayer::isMuted() const { return core_->muted.load(); }

bool MediaPlayer::isReady() const { return core_->ready.load(); }
uint64_t MediaPlayer::framesRendered() const { return core_->framesRendered.load(); }
double MediaPlayer::lastFrameTime() const { return core_->lastFrameTime.load(); }

}  // namespace zorva::platform
