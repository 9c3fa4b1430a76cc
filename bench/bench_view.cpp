// Composition of a view on a headless 1280x720 surface: what the layer tree
// costs over drawing the same frame straight into the GL view.
//
//   bench_view [--benchmark_min_time=...]
//
// Pair (ours / peer, same 1280x720 BGRA frame, same drawable, same placement):
//   ours: View::display() of one layer showing the frame as its contents
//         (the way a camera preview or a video renderer draws);
//   peer: GLView::display() that clears and draws the frame with drawImage().
// Both wait for the render thread, so wall-clock time per frame is compared.
// After the runs the ratio is printed (< 1 means ours is faster).

#include <benchmark/benchmark.h>

#include <GLES2/gl2.h>

#include <zorva/platform/View.h>

#include <cstdio>
#include <map>
#include <string>

namespace zp = zorva::platform;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

zp::PixelBufferRef frame() {
  auto b = zp::PixelBuffer::allocate(kWidth, kHeight);
  for (size_t y = 0; y < kHeight; ++y) {
    uint8_t* row = b->baseAddress() + y * b->bytesPerRow();
    for (size_t x = 0; x < kWidth; ++x) {
      row[x * 4 + 0] = uint8_t(x * 7 + y);
      row[x * 4 + 1] = uint8_t(x + y * 3);
      row[x * 4 + 2] = uint8_t(x ^ y);
      row[x * 4 + 3] = 255;
    }
  }
  return b;
}

void BM_Compose_Ours(benchmark::State& state) {
  auto view = zp::View::makeHeadless(kWidth, kHeight);
  if (!view || !view->waitForContext()) {
    state.SkipWithError("no EGL view");
    return;
  }
  auto layer = zp::Layer::make();
  layer->setFrame(view->bounds());
  layer->setContents(frame());
  layer->setContentsGravity(zp::kLayerVideoGravityResizeAspect);
  view->addLayer(layer);
  view->renderQueue()->drain();
  for (auto _ : state) benchmark::DoNotOptimize(view->display());
}
BENCHMARK(BM_Compose_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Compose_GLViewDirect(benchmark::State& state) {
  zp::GLViewOptions options;
  options.width = kWidth;
  options.height = kHeight;
  auto view = zp::GLView::make(options);
  if (!view || !view->waitForContext()) {
    state.SkipWithError("no EGL view");
    return;
  }
  auto image = frame();
  const zp::GLRect all{0, 0, double(kWidth), double(kHeight)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(view->display([&](zp::GLView& v) {
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      v.drawImage(*image, all, all);
    }));
  }
}
BENCHMARK(BM_Compose_GLViewDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps every run's wall-clock time per iteration to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatio() const {
    auto ours = times_.find("BM_Compose_Ours/real_time");
    auto peer = times_.find("BM_Compose_GLViewDirect/real_time");
    if (ours == times_.end() || peer == times_.end() || peer->second <= 0) return;
    std::printf("ratio compose ours/GLView direct = %.3f  (%.3f ms vs %.3f ms per 1280x720 frame)\n",
                ours->second / peer->second, ours->second, peer->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio();
  benchmark::Shutdown();
  return 0;
}
