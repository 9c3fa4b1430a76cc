// The transport-stream packetizer side by side with libavformat's mpegts muxer.
//
// Both get the same 10 s of media in one program: H.264 access units at 30 fps
// (Annex-B with 4-byte start codes; AUD, SPS and PPS in each key frame once a
// second, AUD in the others) and raw AAC frames at 48 kHz mono with their
// AudioSpecificConfig, interleaved by timestamp. Each side writes its output to
// memory (our write queue drained into a buffer as a socket would take it;
// libavformat through an avio_alloc_context write callback into a buffer) and is
// measured in MB/s of transport stream written. Before anything is timed, each
// side's output must be whole 188-byte packets of about the same size.
//
// After the runs: packetizer / libavformat throughput (above 1: ours is faster).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ts_libav.h"
#include "ts_media.h"

namespace {

using namespace tsbench;

// ---- runs ----

std::string crossCheck(size_t* bytes) {
  Bytes ours, theirs;
  size_t a = muxOurs(media(), ours), b = muxLibav(media(), theirs);
  if (a == 0 || b == 0 || a % 188 != 0 || b % 188 != 0) return "output is not whole transport packets";
  if (ours[0] != 0x47 || theirs[0] != 0x47) return "no sync byte";
  double ratio = double(a) / double(b);
  if (ratio < 0.8 || ratio > 1.25) return "outputs differ too much in size";
  *bytes = a;
  return "";
}

void BM_packetizer(benchmark::State& state) {
  Bytes sink;
  sink.reserve(8 << 20);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = muxOurs(media(), sink);
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["output_bytes"] = double(bytes);
}

void BM_libavformat(benchmark::State& state) {
  Bytes sink;
  sink.reserve(8 << 20);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = muxLibav(media(), sink);
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["output_bytes"] = double(bytes);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      rates_[run.run_name.function_name] = it->second.value;  // the median wins when there is one
    }
  }
  void printTable() const {
    auto ours = rates_.find("packetizer"), theirs = rates_.find("libavformat");
    if (ours == rates_.end() || theirs == rates_.end()) return;
    std::printf(
        "\nMPEG-TS output, MB/s: packetizer %.1f, libavformat mpegts %.1f, ratio %.2f (above 1: ours is faster)\n",
        ours->second / 1e6, theirs->second / 1e6, ours->second / theirs->second);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  av_log_set_level(AV_LOG_ERROR);
  size_t bytes = 0;
  std::string error = crossCheck(&bytes);
  if (!error.empty()) {
    std::fprintf(stderr, "bench_ts: %s\n", error.c_str());
    return 1;
  }
  benchmark::RegisterBenchmark("packetizer", BM_packetizer)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("libavformat", BM_libavformat)->Unit(benchmark::kMillisecond);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printTable();
  benchmark::Shutdown();
  return 0;
}
