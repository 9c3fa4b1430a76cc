// Image operations on a 1080p BGRA camera frame: our libyuv path against
// libswscale in the same program.
//
//   bench_image [--benchmark_min_time=...]
//
// Pairs (ours / peer, same input, same output size):
//   Scale:        1920x1080 -> 1280x720, bilinear both sides
//   RotateScale:  a quarter turn, then 1080x1920 -> 720x1280 (portrait broadcast);
//                 libswscale cannot rotate, so the peer scales the same rotated
//                 frame (our rotation counts on our side only)
// After the runs the ratio of CPU time per frame is printed for each pair
// (< 1 means ours is faster).

#include <benchmark/benchmark.h>

#include <zorva/platform/ImageOps.h>

#include <cstdio>
#include <map>
#include <string>

extern "C" {
#include <libswscale/swscale.h>
}

namespace zp = zorva::platform;

namespace {

zp::PixelBufferRef frame(size_t w, size_t h) {
  auto b = zp::PixelBuffer::allocate(w, h);
  for (size_t y = 0; y < h; ++y) {
    uint8_t* row = b->baseAddress() + y * b->bytesPerRow();
    for (size_t x = 0; x < w; ++x) {
      row[x * 4 + 0] = uint8_t(x * 7 + y);
      row[x * 4 + 1] = uint8_t(x + y * 3);
      row[x * 4 + 2] = uint8_t(x ^ y);
      row[x * 4 + 3] = 255;
    }
  }
  return b;
}

void BM_Scale_Ours(benchmark::State& state) {
  auto src = frame(1920, 1080);
  auto dst = zp::PixelBuffer::allocate(1280, 720);
  const uint8_t bg[4] = {0, 0, 0, 0};
  for (auto _ : state) {
    if (zp::imageWarpScaleTranslate(zp::imageBufferOf(*src), zp::imageBufferOf(*dst), 1280.0f / 1920.0f, 0, 0, bg) !=
        zp::kImageNoError) {
      state.SkipWithError("scale failed");
      break;
    }
    benchmark::DoNotOptimize(dst->baseAddress());
  }
}
BENCHMARK(BM_Scale_Ours)->Unit(benchmark::kMillisecond);

void swsScale(benchmark::State& state, size_t sw, size_t sh, size_t dw, size_t dh) {
  auto src = frame(sw, sh);
  auto dst = zp::PixelBuffer::allocate(dw, dh);
  SwsContext* sws = sws_getContext(int(sw), int(sh), AV_PIX_FMT_BGRA, int(dw), int(dh), AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
  const uint8_t* srcPlanes[1] = {src->baseAddress()};
  const int srcStrides[1] = {int(src->bytesPerRow())};
  uint8_t* dstPlanes[1] = {dst->baseAddress()};
  const int dstStrides[1] = {int(dst->bytesPerRow())};
  for (auto _ : state) {
    sws_scale(sws, srcPlanes, srcStrides, 0, int(sh), dstPlanes, dstStrides);
    benchmark::DoNotOptimize(dst->baseAddress());
  }
  sws_freeContext(sws);
}

void BM_Scale_Swscale(benchmark::State& state) { swsScale(state, 1920, 1080, 1280, 720); }
BENCHMARK(BM_Scale_Swscale)->Unit(benchmark::kMillisecond);

void BM_RotateScale_Ours(benchmark::State& state) {
  auto src = frame(1920, 1080);
  auto rotated = zp::PixelBuffer::allocate(1080, 1920);
  auto dst = zp::PixelBuffer::allocate(720, 1280);
  const uint8_t bg[4] = {0, 0, 0, 0};
  for (auto _ : state) {
    if (zp::imageRotate90(zp::imageBufferOf(*src), zp::imageBufferOf(*rotated), 1) != zp::kImageNoError ||
        zp::imageWarpScaleTranslate(zp::imageBufferOf(*rotated), zp::imageBufferOf(*dst), 720.0f / 1080.0f, 0, 0, bg) !=
            zp::kImageNoError) {
      state.SkipWithError("rotate or scale failed");
      break;
    }
    benchmark::DoNotOptimize(dst->baseAddress());
  }
}
BENCHMARK(BM_RotateScale_Ours)->Unit(benchmark::kMillisecond);

void BM_RotateScale_Swscale(benchmark::State& state) { swsScale(state, 1080, 1920, 720, 1280); }
BENCHMARK(BM_RotateScale_Swscale)->Unit(benchmark::kMillisecond);

// Keeps every run's CPU time per iteration to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatios() const {
    for (const char* pair : {"Scale", "RotateScale"}) {
      const std::string ours = std::string("BM_") + pair + "_Ours", peer = std::string("BM_") + pair + "_Swscale";
      auto o = cpu_.find(ours), p = cpu_.find(peer);
      if (o == cpu_.end() || p == cpu_.end() || p->second <= 0) continue;
      std::printf("ratio %-12s ours/libswscale = %.3f  (%.3f ms vs %.3f ms per 1080p frame)\n", pair,
                  o->second / p->second, o->second, p->second);
    }
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
