// CPU per 720p30 frame of the H.264 compression session (libx264 backend).
//
// bench/compare_h264.sh runs the ffmpeg command line with the same libx264
// settings on the same frames and prints both figures. The frames are written
// with:   bench_h264_encode --write-frames=<file>   (raw BGRA, kFrames frames)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zorva/platform/CompressionSession.h>

using namespace zorva::platform;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrames = 30;  // looped
constexpr int32_t kBitRate = 2'000'000;

uint32_t hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}

// A moving gradient, two moving blocks and light noise: motion and texture for
// the encoder, the same bytes on every run.
std::vector<PixelBufferRef> makeFrames() {
  std::vector<PixelBufferRef> frames;
  for (int t = 0; t < kFrames; ++t) {
    auto pb = PixelBuffer::allocate(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* row = pb->baseAddress() + size_t(y) * pb->bytesPerRow();
      for (int x = 0; x < kWidth; ++x) {
        const int n = int(hash(uint32_t(t * kWidth * kHeight + y * kWidth + x)) & 15) - 8;
        int b = ((x + t * 8) & 255), g = ((y * 2 + t * 3) & 255), r = ((x + y + t * 5) / 8) & 255;
        const bool block1 = x >= 100 + t * 20 && x < 300 + t * 20 && y >= 200 && y < 400;
        const bool block2 = x >= 900 && x < 1100 && y >= 50 + t * 15 && y < 250 + t * 15;
        if (block1) r = 230, g = 40, b = 40;
        if (block2) r = 40, g = 40, b = 220;
        row[x * 4 + 0] = uint8_t(std::clamp(b + n, 0, 255));
        row[x * 4 + 1] = uint8_t(std::clamp(g + n, 0, 255));
        row[x * 4 + 2] = uint8_t(std::clamp(r + n, 0, 255));
        row[x * 4 + 3] = 255;
      }
    }
    frames.push_back(pb);
  }
  return frames;
}

const std::vector<PixelBufferRef>& frames() {
  static const std::vector<PixelBufferRef> f = makeFrames();
  return f;
}

void BM_H264Encode720p30(benchmark::State& state) {
  const auto& input = frames();
  size_t bytes = 0;
  EncoderSelection software;
  software.enableHardwareAcceleratedVideoEncoder = false;  // the same encoder as ffmpeg's
  auto session = CompressionSession::create(
      kWidth, kHeight,
      [&bytes](int32_t, uint32_t, const MediaSampleRef& s) {
        if (s) bytes += s->size();
      },
      nullptr, software);
  session->setMaxKeyFrameInterval(60);
  session->setExpectedFrameRate(30);
  session->setMaxKeyFrameIntervalDuration(2);
  session->setAllowFrameReordering(false);
  session->setAverageBitRate(kBitRate);
  session->setProfileLevel(H264ProfileLevel::MainAutoLevel);
  session->setRealTime(true);
  if (session->prepareToEncodeFrames() != kVTNoErr) {
    state.SkipWithError("no encoder");
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    if (session->encodeFrame(input[size_t(i % kFrames)], MediaTime::make(i, 30), MediaTime::make(1, 30)) != kVTNoErr) {
      state.SkipWithError("encode failed");
      break;
    }
    ++i;
  }
  session->completeFrames();  // the last frames' CPU belongs to the run
  session->invalidate();
  state.counters["kbps"] = double(bytes) * 8 * 30 / 1000 / double(i);
}
BENCHMARK(BM_H264Encode720p30)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int a = 1; a < argc; ++a) {
    const char* prefix = "--write-frames=";
    if (std::strncmp(argv[a], prefix, std::strlen(prefix)) == 0) {
      FILE* f = std::fopen(argv[a] + std::strlen(prefix), "wb");
      if (f == nullptr) return 1;
      for (const auto& pb : frames()) {
        for (int y = 0; y < kHeight; ++y) {
          std::fwrite(pb->baseAddress() + size_t(y) * pb->bytesPerRow(), 1, size_t(kWidth) * 4, f);
        }
      }
      return std::fclose(f) == 0 ? 0 : 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
