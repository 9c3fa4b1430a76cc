// CPU per 720p30 frame of the capture path around the encoder, against the
// H.264 encoder's own CPU per frame, in one run.
//
//   BM_CapturePath720p   a camera frame handed to the capture queue, the
//                        orientation transform (720p in, 720p out), and the
//                        video device's fan-out to a sink
//   BM_EncoderPath720p   the H.264 encoder component: pacing, hand-over to the
//                        compression session (libx264, real time) and its
//                        output to a sink, until every frame is out
//
// Both are process CPU time per frame over the same frames (the camera's test
// pattern). After the runs the program prints the path's share of the encoder's
// CPU; the goal is under 5%.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/CaptureSession.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/OrientationSource.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/SyntheticCamera.h>

#include "zorva/capture/CastrelCaptureManager.h"
#include "zorva/capture/VideoDevice.h"
#include "zorva/capture/ZORVH264Encoder.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZORVStreamConfig.h"
#include "zorva/foundation/ZorvaConfig.h"

using namespace zorva;
using namespace zorva::platform;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRate = 30;
constexpr int kFrames = 30;  // looped

const std::vector<PixelBufferRef>& frames() {
  static const std::vector<PixelBufferRef> all = [] {
    std::vector<PixelBufferRef> v;
    for (int i = 0; i < kFrames; ++i) {
      auto b = PixelBuffer::allocate(kWidth, kHeight);
      SyntheticCamera::drawTestPattern(*b, uint64_t(i));
      v.push_back(b);
    }
    return v;
  }();
  return all;
}

MediaTime frameTime(int64_t i) { return MediaTime::make(i * 1000000000 / kRate, 1000000000); }

class CountingVideoSink : public ZORVVideoSink {
 public:
  void videoFrameWasCaptured(const PixelBufferRef& b, MediaTime, MediaTime) override {
    if (b) ++count;
  }
  uint64_t count = 0;
};

class CountingSampleSink : public ZORVMediaSink, public ZORVMediaSink::VideoFrameWasEncoded {
 public:
  void videoFrameWasEncoded(const MediaSampleRef&) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    cv.notify_all();
  }
  void waitFor(uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return count >= n; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t count = 0;
};

std::shared_ptr<ZorvaConfig> config720p() {
  auto c = std::make_shared<ZorvaConfig>();
  c->setVideoWidth(kWidth);
  c->setVideoHeight(kHeight);
  c->setVideoFrameRate(kRate);
  c->setVideoKeyFrameInterval(2 * kRate);
  c->setVideoBitrate(2'000'000);
  c->setBroadcastVideoOrientation(ZORVBroadcastOrientationAlwaysLandscape);
  return c;
}

void BM_CapturePath720p(benchmark::State& state) {
  CaptureDevice::setDevices({});  // the frames are handed in; no camera runs
  NotificationCenter center;
  OrientationSource orientation(center);
  auto manager = CastrelCaptureManager::make(config720p());
  manager->setRotationAngle(90);  // a landscape device, landscape broadcast
  auto device = VideoDevice::make(&orientation);
  auto sink = std::make_shared<CountingVideoSink>();
  device->registerSink(sink);
  manager->setVideoFrameDelegate(device);
  auto output = CaptureVideoDataOutput::make();
  const auto& queue = manager->captureQueue();

  int64_t i = 0;
  for (auto _ : state) {
    SampleTiming timing;
    timing.presentationTimeStamp = frameTime(i);
    timing.duration = frameTime(1);
    auto sample = MediaSample::createForImageBuffer(frames()[size_t(i % kFrames)], nullptr, timing);
    // The hand-off a camera frame takes: onto the capture queue.
    queue->async([manager, output, sample] { manager->captureOutputDidOutputSampleBuffer(*output, sample, nullptr); });
    queue->drain();
    ++i;
  }
  if (sink->count != uint64_t(i)) state.SkipWithError("frames were lost");
}
BENCHMARK(BM_CapturePath720p)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_EncoderPath720p(benchmark::State& state) {
  auto encoder = ZORVH264Encoder::make();
  auto sink = std::make_shared<CountingSampleSink>();
  encoder->registerSink(sink);
  encoder->prepareForBroadcast(config720p());
  if (!encoder->startBroadcasting()->isBroadcasting()) {
    state.SkipWithError("no encoder");
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    encoder->videoFrameWasCaptured(frames()[size_t(i % kFrames)], frameTime(i), frameTime(1));
    ++i;
  }
  sink->waitFor(uint64_t(i));
  encoder->stopBroadcasting();
}
BENCHMARK(BM_EncoderPath720p)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Keeps the CPU time per iteration of each run to compare them afterwards.
class ShareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const double cpuPerFrame = run.cpu_accumulated_time / double(run.iterations);
      if (run.benchmark_name().find("BM_CapturePath720p") == 0) path = cpuPerFrame;
      if (run.benchmark_name().find("BM_EncoderPath720p") == 0) encoder = cpuPerFrame;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double path = 0, encoder = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ZORVLogger::setLogLevel(ZORVLogLevelOff);
  frames();
  ShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.path > 0 && reporter.encoder > 0) {
    std::printf("capture path %.3f ms/frame, encoder %.3f ms/frame: the path's share is %.2f%% (goal < 5%%)\n",
                reporter.path * 1e3, reporter.encoder * 1e3, 100.0 * reporter.path / reporter.encoder);
  }
  benchmark::Shutdown();
  return 0;
}
