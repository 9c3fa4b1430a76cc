// CPU per 720p frame of the player's video path, against plain libavcodec
// decoding the same access units, in one run.
//
//   BM_PlayerDecode720p      the decompression session the stream player uses:
//                            an AVCC sample in, a BGRA image out (synchronous)
//   BM_PeerDecode720p        the peer: libavcodec's H.264 decoder on the same
//                            bytes and avcC (slice threads, as the session),
//                            then libswscale into a new BGRA picture, no wrapper
//   BM_PlayerPresent720p     the renderer: a decoded image handed to the video
//                            player (GLKVideoPlayer) on a headless view, composed
//                            at once (llvmpipe here; a GPU is far cheaper)
//
// The stream: 60 frames of the synthetic camera's 1280x720 test pattern,
// encoded once with the SDK's compression session (libx264), looped.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <zorva/platform/CompressionSession.h>
#include <zorva/platform/DecompressionSession.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/SyntheticCamera.h>
#include <zorva/platform/View.h>

#include "playback/GLKVideoPlayer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

using namespace zorva;
using namespace zorva::platform;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrames = 60;

struct Stream {
  std::vector<MediaSampleRef> samples;
  VideoFormatDescriptionRef format;
};

const Stream& stream() {
  static const Stream s = [] {
    Stream out;
    std::mutex m;
    auto session =
        CompressionSession::create(kWidth, kHeight, [&](int32_t status, uint32_t, const MediaSampleRef& sample) {
          if (status != 0 || !sample) return;
          std::lock_guard g(m);
          out.samples.push_back(sample);
        });
    if (!session) return out;
    session->setMaxKeyFrameInterval(kFrames);
    session->setAverageBitRate(3'000'000);
    session->setRealTime(false);
    for (int i = 0; i < kFrames; ++i) {
      auto b = PixelBuffer::allocate(kWidth, kHeight);
      SyntheticCamera::drawTestPattern(*b, uint64_t(i));
      if (session->encodeFrame(b, MediaTime::make(i, 30), MediaTime::make(1, 30)) != kVTNoErr) break;
    }
    session->completeFrames();
    session->invalidate();
    if (!out.samples.empty()) out.format = out.samples.front()->videoFormatDescription();
    return out;
  }();
  return s;
}

void BM_PlayerDecode720p(benchmark::State& state) {
  const Stream& s = stream();
  if (s.samples.empty() || !s.format) {
    state.SkipWithError("no encoded stream");
    return;
  }
  uint64_t images = 0;
  auto session = DecompressionSession::create(
      s.format, [&](int32_t status, uint32_t, const PixelBufferRef& image, MediaTime, MediaTime) {
        if (status == 0 && image) ++images;
      });
  if (!session) {
    state.SkipWithError("no decompression session");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    if (i == 0) session->reset();  // the loop starts again at the key frame
    if (session->decodeFrame(s.samples[i], 0) != kVTNoErr) {
      state.SkipWithError("decode failed");
      break;
    }
    i = (i + 1) % s.samples.size();
  }
  session->waitForAsynchronousFrames();
  session->invalidate();
  state.counters["images"] = double(images);
}
BENCHMARK(BM_PlayerDecode720p)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PeerDecode720p(benchmark::State& state) {
  const Stream& s = stream();
  if (s.samples.empty() || !s.format) {
    state.SkipWithError("no encoded stream");
    return;
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  const std::vector<uint8_t> avcc = s.format->avcC();
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(avcc.begin(), avcc.end(), ctx->extradata);
  ctx->extradata_size = int(avcc.size());
  // As the decompression session runs it: slice threads, as many as cores, so
  // no frame is held back.
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = 0;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    state.SkipWithError("no libavcodec H.264 decoder");
    return;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  uint64_t images = 0;
  size_t i = 0;
  for (auto _ : state) {
    if (i == 0) avcodec_flush_buffers(ctx);
    const auto& sample = s.samples[i];
    av_new_packet(packet, int(sample->size()));
    std::copy_n(sample->data(), sample->size(), packet->data);
    avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                 frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
      // A new picture each time, as a player hands each one on.
      std::unique_ptr<uint8_t[]> bgra(new uint8_t[size_t(kWidth) * kHeight * 4]);
      uint8_t* dst[4] = {bgra.get(), nullptr, nullptr, nullptr};
      int stride[4] = {kWidth * 4, 0, 0, 0};
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
      ++images;
      av_frame_unref(frame);
    }
    i = (i + 1) % s.samples.size();
  }
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  state.counters["images"] = double(images);
}
BENCHMARK(BM_PeerDecode720p)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlayerPresent720p(benchmark::State& state) {
  std::vector<PixelBufferRef> images;
  for (int i = 0; i < 8; ++i) {
    auto b = PixelBuffer::allocate(kWidth, kHeight);
    SyntheticCamera::drawTestPattern(*b, uint64_t(i));
    images.push_back(b);
  }
  auto view = View::makeHeadless(kWidth, kHeight);
  if (!view || !view->waitForContext()) {
    state.SkipWithError("no headless view (EGL)");
    return;
  }
  auto renderer = std::make_shared<GLKVideoPlayer>();
  if (!renderer->prepareWithView(view)) {
    state.SkipWithError("renderer not prepared");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    renderer->renderImage(images[i], MediaTime::make(int64_t(i), 30), MediaTime::make(1, 30));
    view->display();  // the composition the renderer asked for, waited for
    i = (i + 1) % images.size();
  }
  renderer->stop();
}
BENCHMARK(BM_PlayerPresent720p)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
