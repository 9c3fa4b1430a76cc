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

#include "ts_media.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace {

using namespace tsbench;

// ---- libavformat ----

int writeToSink(void* opaque, uint8_t* buf, int size) {
  Bytes* sink = static_cast<Bytes*>(opaque);
  sink->insert(sink->end(), buf, buf + size);
  return size;
}

size_t muxLibav(const std::vector<Frame>& frames, Bytes& sink) {
  sink.clear();
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "mpegts", nullptr) < 0) return 0;
  AVStream* vs = avformat_new_stream(oc, nullptr);
  vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  vs->codecpar->codec_id = AV_CODEC_ID_H264;
  vs->codecpar->width = 1280;
  vs->codecpar->height = 720;
  vs->time_base = {1, 1000};
  AVStream* as = avformat_new_stream(oc, nullptr);
  as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  as->codecpar->codec_id = AV_CODEC_ID_AAC;
  as->codecpar->sample_rate = 48000;
  av_channel_layout_default(&as->codecpar->ch_layout, 1);
  as->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(as->codecpar->extradata, kAsc, 2);
  as->codecpar->extradata_size = 2;
  as->time_base = {1, 1000};
  const int bufferSize = 32768;
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(bufferSize));
  oc->pb = avio_alloc_context(buffer, bufferSize, 1, &sink, nullptr, writeToSink, nullptr);
  size_t result = 0;
  if (avformat_write_header(oc, nullptr) >= 0) {
    AVPacket* pkt = av_packet_alloc();
    bool ok = true;
    for (const Frame& f : frames) {
      AVStream* st = f.video ? vs : as;
      pkt->data = const_cast<uint8_t*>(f.data.data());
      pkt->size = int(f.data.size());
      pkt->stream_index = st->index;
      pkt->pts = pkt->dts = av_rescale_q(int64_t(f.ms), {1, 1000}, st->time_base);
      pkt->flags = f.key ? AV_PKT_FLAG_KEY : 0;
      if (av_write_frame(oc, pkt) < 0) {
        ok = false;
        break;
      }
    }
    av_packet_free(&pkt);
    if (av_write_trailer(oc) >= 0 && ok) {
      avio_flush(oc->pb);
      result = sink.size();
    }
  }
  av_freep(&oc->pb->buffer);
  avio_context_free(&oc->pb);
  avformat_free_context(oc);
  return result;
}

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
