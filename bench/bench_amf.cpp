// AMF0 encode and decode of three typical message bodies, side by side with
// librtmp's AMF0 codec.
//
// Each body is described once (a small neutral value tree) and built into both
// libraries' value records, so both sides hold the same logical values. Before
// anything is timed, both encoders must produce the same bytes, and both decoders
// must accept those bytes whole and give back values that re-encode to them; a
// case that fails this is reported with SkipWithError.
//
//   build:  the value tree built from the description, written into a reused
//           buffer, then freed (what a sender does for each command)
//   encode: a value tree built beforehand, written into a reused buffer
//   decode: the bytes read into a new value tree, which is then freed
//
// After the runs a table gives zorv / librtmp per case and operation (CPU time;
// below 1 means ours is faster).
//
// The cases and both sides' builders live in amf_cases.h, shared with count_amf,
// which runs one operation N times for an instruction counter (bench/callgrind.sh).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "amf_cases.h"

namespace {

using namespace amfbench;

// ---- the benchmarks ----

// False (the run skipped with the reason) for a case whose set-up failed.
bool ready(benchmark::State& state, const Prepared* p) {
  if (p->error.empty()) return true;
  state.SkipWithError(p->error.c_str());
  return false;
}

// After the timed loop: the last output must still be the case's bytes.
void checkEncoded(benchmark::State& state, const Prepared* p, const std::string& encoded) {
  if (encoded != p->wire) state.SkipWithError("encoded bytes changed while timed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p->wire.size()));
}

// After the timed loop: every decode must have taken the bytes whole.
void checkDecoded(benchmark::State& state, const Prepared* p, int failures) {
  if (failures != 0) state.SkipWithError("decoding failed while timed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p->wire.size()));
}

void encodeOurs(benchmark::State& state, const Prepared* p) {
  if (!ready(state, p)) return;
  OurList list = buildOursBody(p->c.body);
  OurContext ctx(amfDataContextSerializeNew());
  for (auto _ : state) {
    amfDataContextSerializeEmpty(ctx.get());
    amfDataListSerialize(list.get(), ctx.get());
    benchmark::DoNotOptimize(byteBufferGetBuffer(amfDataContextSerializeGetByteBuffer(ctx.get())));
    benchmark::ClobberMemory();
  }
  checkEncoded(state, p, ourBytes(ctx.get()));
}

void buildEncodeOurs(benchmark::State& state, const Prepared* p) {
  if (!ready(state, p)) return;
  OurContext ctx(amfDataContextSerializeNew());
  for (auto _ : state) {
    amfDataContextSerializeEmpty(ctx.get());
    OurList list = buildOursBody(p->c.body);
    amfDataListSerialize(list.get(), ctx.get());
    benchmark::DoNotOptimize(byteBufferGetBuffer(amfDataContextSerializeGetByteBuffer(ctx.get())));
    benchmark::ClobberMemory();
  }
  checkEncoded(state, p, ourBytes(ctx.get()));
}

void buildEncodeRtmp(benchmark::State& state, const Prepared* p) {
  if (!ready(state, p)) return;
  char buffer[kRtmpBufferSize];
  char* end = nullptr;
  for (auto _ : state) {
    RtmpBody body;
    buildRtmpBody(p->c.body, body);
    end = rtmpEncode(&body.obj, buffer, buffer + sizeof buffer);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  checkEncoded(state, p, end != nullptr ? std::string(buffer, size_t(end - buffer)) : std::string());
}

void encodeRtmp(benchmark::State& state, const Prepared* p) {
  if (!ready(state, p)) return;
  RtmpBody body;
  buildRtmpBody(p->c.body, body);
  char buffer[kRtmpBufferSize];
  char* end = nullptr;
  for (auto _ : state) {
    end = rtmpEncode(&body.obj, buffer, buffer + sizeof buffer);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  checkEncoded(state, p, end != nullptr ? std::string(buffer, size_t(end - buffer)) : std::string());
}

void decodeOurs(benchmark::State& state, const Prepared* p) {
  if (!ready(state, p)) return;
  std::string bytes = p->wire;
  OurContext ctx(amfDataContextSerializeWrap(bytes.data(), uint32_t(bytes.size())));
  ByteBuffer* buffer = amfDataContextSerializeGetByteBuffer(ctx.get());
  int failures = 0;
  for (auto _ : state) {
    byteBufferSetPos(buffer, 0);
    AMFDataList* list = nullptr;
    failures += amfDataListDeserialize(ctx.get(), &list);
    benchmark::DoNotOptimize(list);
    amfDataListDestroy(list);
  }
  checkDecoded(state, p, failures);
}

void decodeRtmp(benchmark::State& state, const Prepared* p) {
  if (!ready(state, p)) return;
  const std::string& bytes = p->wire;
  int failures = 0;
  for (auto _ : state) {
    rtmp::AMFObject obj;
    failures += rtmp::AMF_Decode(&obj, bytes.data(), int(bytes.size()), 0) != int(bytes.size());
    benchmark::DoNotOptimize(obj.o_props);
    rtmp::AMF_Reset(&obj);
  }
  checkDecoded(state, p, failures);
}

// ---- the ratio table ----

// Shows every run as usual and keeps each benchmark's CPU time per iteration: the
// median when repetitions give one, else the mean of the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      Timing& t = timings_[run.run_name.function_name];
      t.unit = benchmark::GetTimeUnitString(run.time_unit);
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") t.median = run.GetAdjustedCPUTime();
        continue;
      }
      t.sum += run.GetAdjustedCPUTime();
      t.runs++;
    }
  }

  void printTable(const std::vector<Prepared>& cases) const {
    std::printf("\nAMF0 codec, CPU time per operation: zorv / librtmp (below 1: zorv is faster)\n");
    std::printf("%-12s %-8s %12s %12s %8s\n", "case", "op", "zorv", "librtmp", "ratio");
    for (const Prepared& p : cases) {
      for (const char* op : {"build", "encode", "decode"}) {
        const Timing* ours = find(std::string(op) + "/" + p.c.name + "/zorv");
        const Timing* theirs = find(std::string(op) + "/" + p.c.name + "/librtmp");
        if (ours == nullptr || theirs == nullptr) {
          std::printf("%-12s %-8s %12s %12s %8s\n", p.c.name, op, "-", "-", "-");
          continue;
        }
        std::printf("%-12s %-8s %9.1f %-2s %9.1f %-2s %8.2f\n", p.c.name, op, ours->value(), ours->unit.c_str(),
                    theirs->value(), theirs->unit.c_str(), ours->value() / theirs->value());
      }
    }
  }

 private:
  struct Timing {
    double sum = 0;
    int runs = 0;
    double median = -1;
    std::string unit;
    double value() const { return median >= 0 ? median : sum / runs; }
  };

  const Timing* find(const std::string& name) const {
    auto it = timings_.find(name);
    if (it == timings_.end() || (it->second.runs == 0 && it->second.median < 0)) return nullptr;
    return &it->second;
  }

  std::map<std::string, Timing> timings_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::vector<Prepared> cases = prepareCases();
  for (const Prepared& p : cases) {
    const std::string name = p.c.name;
    const Prepared* pp = &p;
    benchmark::RegisterBenchmark(("build/" + name + "/zorv").c_str(), buildEncodeOurs, pp);
    benchmark::RegisterBenchmark(("build/" + name + "/librtmp").c_str(), buildEncodeRtmp, pp);
    benchmark::RegisterBenchmark(("encode/" + name + "/zorv").c_str(), encodeOurs, pp);
    benchmark::RegisterBenchmark(("encode/" + name + "/librtmp").c_str(), encodeRtmp, pp);
    benchmark::RegisterBenchmark(("decode/" + name + "/zorv").c_str(), decodeOurs, pp);
    benchmark::RegisterBenchmark(("decode/" + name + "/librtmp").c_str(), decodeRtmp, pp);
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printTable(cases);
  benchmark::Shutdown();
  return 0;
}
