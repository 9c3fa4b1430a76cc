// AMF0 encode and decode of three typical message bodies, side by side with
// librtmp's AMF0 codec.
//
// Each body is described once (a small neutral value tree) and built into both
// libraries' value records, so both sides hold the same logical values. Before
// anything is timed, both encoders must produce the same bytes, and both decoders
// must accept those bytes whole and give back values that re-encode to them; a
// case that fails this is reported with SkipWithError.
//
//   encode: a value tree built beforehand, written into a reused buffer
//   decode: the bytes read into a new value tree, which is then freed
//
// After the runs a table gives zorv / librtmp per case and direction (CPU time;
// below 1 means ours is faster).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zorv/amf.h>

// librtmp's header declares its own AMFDataType: keep its names in a namespace of
// their own. Its functions keep C linkage, so they still resolve to librtmp.
namespace rtmp {
#include <librtmp/amf.h>
}

namespace {

// ---- the neutral description of a body ----

struct Entry;

struct Value {
  enum class Kind { Number, Boolean, String, Null, Object };
  Kind kind = Kind::Null;
  double number = 0;
  bool boolean = false;
  std::string text;
  std::vector<Entry> entries;  // Object, in order
};

struct Entry {
  std::string key;
  Value value;
};

Value num(double d) {
  Value v;
  v.kind = Value::Kind::Number;
  v.number = d;
  return v;
}
Value boolean(bool b) {
  Value v;
  v.kind = Value::Kind::Boolean;
  v.boolean = b;
  return v;
}
Value str(std::string s) {
  Value v;
  v.kind = Value::Kind::String;
  v.text = std::move(s);
  return v;
}
Value object(std::vector<Entry> entries) {
  Value v;
  v.kind = Value::Kind::Object;
  v.entries = std::move(entries);
  return v;
}

struct Case {
  const char* name;
  std::vector<Value> body;  // a message body: values one after another
};

// The connect command as the session sends it (a login query included).
Case connectCase() {
  const std::string query = "?authmod=adobe&user=broadcaster";
  return {"connect",
          {str("connect"), num(1),
           object({
               {"app", str("live/_definst_" + query)},
               {"flashVer", str("FMLE/3.0 (compatible; FMSc/1.0)")},
               {"swfUrl", str("ZorvaTransportSDK")},
               {"tcUrl", str("zorv://media.example.com:1935/live/_definst_" + query)},
               {"fpad", boolean(false)},
               {"audioCodecs", num(3191)},
               {"videoCodecs", num(252)},
               {"pageUrl", str("")},
           })}};
}

// The metadata of a 720p30 H.264 + AAC stream, with an encoder string added by
// the application.
Case onMetaDataCase() {
  return {"onMetaData",
          {str("@setDataFrame"), str("onMetaData"),
           object({
               {"videocodecid", str("avc1")},
               {"width", num(1280)},
               {"height", num(720)},
               {"frameWidth", num(1280)},
               {"frameHeight", num(720)},
               {"displayWidth", num(1280)},
               {"displayHeight", num(720)},
               {"framerate", num(30)},
               {"videodatarate", num(2441)},
               {"avcprofile", num(100)},
               {"avclevel", num(3.1)},
               {"audiocodecid", str("mp4a")},
               {"audiosamplerate", num(44100)},
               {"audiochannels", num(2)},
               {"audiodatarate", num(125)},
               {"aacaot", num(2)},
               {"encoder", str("Zorva Castrel SDK 1.0.0 (libx264)")},
           })}};
}

// The server's answer to connect.
Case resultCase() {
  return {"_result",
          {str("_result"), num(1),
           object({
               {"fmsVer", str("FMS/3,5,7,7009")},
               {"capabilities", num(31)},
               {"mode", num(1)},
           }),
           object({
               {"level", str("status")},
               {"code", str("NetConnection.Connect.Success")},
               {"description", str("Connection succeeded.")},
               {"objectEncoding", num(0)},
           })}};
}

// ---- our side ----

AMFData* buildOurs(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Number:
      return &amfDataItemNewNumber(v.number)->head;
    case Value::Kind::Boolean:
      return &amfDataItemNewBoolean(v.boolean ? 1 : 0)->head;
    case Value::Kind::String:
      return &amfDataItemNewString(v.text.data(), uint32_t(v.text.size()))->head;
    case Value::Kind::Null:
      return &amfDataItemNewNull()->head;
    case Value::Kind::Object: {
      AMFDataObj* obj = amfDataObjNew();
      for (const auto& [key, child] : v.entries) amfDataObjPutChild(obj, key.c_str(), buildOurs(child));
      return &obj->head;
    }
  }
  return nullptr;
}

struct ListDeleter {
  void operator()(AMFDataList* l) const { amfDataListDestroy(l); }
};
using OurList = std::unique_ptr<AMFDataList, ListDeleter>;

struct ContextDeleter {
  void operator()(AMFDataContextSerialize* c) const { amfDataContextSerializeDestroy(c); }
};
using OurContext = std::unique_ptr<AMFDataContextSerialize, ContextDeleter>;

OurList buildOursBody(const std::vector<Value>& body) {
  OurList list(amfDataListNew());
  for (const Value& v : body) amfDataListAddChild(list.get(), buildOurs(v));
  return list;
}

std::string ourBytes(AMFDataContextSerialize* ctx) {
  ByteBuffer* b = amfDataContextSerializeGetByteBuffer(ctx);
  return std::string(reinterpret_cast<const char*>(byteBufferGetBuffer(b)), byteBufferGetLimit(b));
}

std::string ourEncode(AMFDataList* list) {
  OurContext ctx(amfDataContextSerializeNew());
  amfDataListSerialize(list, ctx.get());
  return ourBytes(ctx.get());
}

// ---- librtmp's side ----

// Names and texts point into the Value tree, which outlives the records.
rtmp::AVal aval(const std::string& s) { return {const_cast<char*>(s.data()), int(s.size())}; }

// librtmp declares AMFProp_SetNumber and its siblings but does not define them:
// the fields are set directly, as its own code does.
rtmp::AMFObjectProperty buildRtmp(const std::string* name, const Value& v) {
  rtmp::AMFObjectProperty p{};
  if (name != nullptr) p.p_name = aval(*name);
  switch (v.kind) {
    case Value::Kind::Number:
      p.p_type = rtmp::AMF_NUMBER;
      p.p_vu.p_number = v.number;
      break;
    case Value::Kind::Boolean:
      p.p_type = rtmp::AMF_BOOLEAN;
      p.p_vu.p_number = v.boolean ? 1 : 0;
      break;
    case Value::Kind::String:
      p.p_type = rtmp::AMF_STRING;
      p.p_vu.p_aval = aval(v.text);
      break;
    case Value::Kind::Null:
      p.p_type = rtmp::AMF_NULL;
      break;
    case Value::Kind::Object: {
      p.p_type = rtmp::AMF_OBJECT;
      p.p_vu.p_object = {0, nullptr};
      for (const auto& [key, child] : v.entries) {
        rtmp::AMFObjectProperty c = buildRtmp(&key, child);
        rtmp::AMF_AddProp(&p.p_vu.p_object, &c);  // takes c's nested records over
      }
      break;
    }
  }
  return p;
}

struct RtmpBody {
  rtmp::AMFObject obj{0, nullptr};
  RtmpBody() = default;
  RtmpBody(const RtmpBody&) = delete;
  RtmpBody& operator=(const RtmpBody&) = delete;
  ~RtmpBody() { rtmp::AMF_Reset(&obj); }
};

void buildRtmpBody(const std::vector<Value>& body, RtmpBody& out) {
  for (const Value& v : body) {
    rtmp::AMFObjectProperty p = buildRtmp(nullptr, v);
    rtmp::AMF_AddProp(&out.obj, &p);
  }
}

constexpr size_t kRtmpBufferSize = 4096;

// The body's values one after another, as librtmp writes a command; NULL when
// the buffer is too small or a value can't be written.
char* rtmpEncode(rtmp::AMFObject* body, char* out, char* end) {
  for (int i = 0; i < body->o_num && out != nullptr; ++i) out = rtmp::AMFProp_Encode(&body->o_props[i], out, end);
  return out;
}

std::string rtmpEncodeToString(rtmp::AMFObject* body) {
  char buffer[kRtmpBufferSize];
  char* end = rtmpEncode(body, buffer, buffer + sizeof buffer);
  return end != nullptr ? std::string(buffer, size_t(end - buffer)) : std::string();
}

// ---- the check made before timing ----

std::string hex(const std::string& bytes, size_t max = 48) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    std::snprintf(two, sizeof two, "%02x", uint8_t(bytes[i]));
    out += two;
  }
  if (bytes.size() > max) out += "...";
  return out;
}

// Empty when both codecs agree on the case; else what went wrong.
std::string crossCheck(const Case& c, std::string* wireOut) {
  OurList ours = buildOursBody(c.body);
  if (!ours || amfDataListGetCount(ours.get()) != c.body.size()) return "our value tree could not be built";
  RtmpBody theirs;
  buildRtmpBody(c.body, theirs);

  const std::string ourWire = ourEncode(ours.get());
  const std::string rtmpWire = rtmpEncodeToString(&theirs.obj);
  if (ourWire.empty() || rtmpWire.empty()) return "an encoder wrote nothing";
  if (ourWire != rtmpWire) return "encoders differ: zorv " + hex(ourWire) + " librtmp " + hex(rtmpWire);

  for (const std::string* wire : {&ourWire, &rtmpWire}) {
    std::string bytes = *wire;
    OurContext ctx(amfDataContextSerializeWrap(bytes.data(), uint32_t(bytes.size())));
    AMFDataList* raw = nullptr;
    const int result = amfDataListDeserialize(ctx.get(), &raw);
    OurList decoded(raw);
    if (result != 0 || byteBufferGetRemaining(amfDataContextSerializeGetByteBuffer(ctx.get())) != 0 ||
        amfDataListGetCount(decoded.get()) != c.body.size()) {
      return "our decoder refused the bytes";
    }
    if (ourEncode(decoded.get()) != bytes) return "our decoder changed the values";

    RtmpBody back;
    const int used = rtmp::AMF_Decode(&back.obj, bytes.data(), int(bytes.size()), 0);
    if (used != int(bytes.size()) || back.obj.o_num != int(c.body.size())) return "librtmp's decoder refused the bytes";
    if (rtmpEncodeToString(&back.obj) != bytes) return "librtmp's decoder changed the values";
  }
  *wireOut = ourWire;
  return {};
}

// ---- the benchmarks ----

struct Prepared {
  Case c;
  std::string error;  // set when the cross-check failed
  std::string wire;   // the encoded body
};

void encodeOurs(benchmark::State& state, const Prepared* p) {
  if (!p->error.empty()) {
    state.SkipWithError(p->error.c_str());
    return;
  }
  OurList list = buildOursBody(p->c.body);
  OurContext ctx(amfDataContextSerializeNew());
  for (auto _ : state) {
    amfDataContextSerializeEmpty(ctx.get());
    amfDataListSerialize(list.get(), ctx.get());
    benchmark::DoNotOptimize(byteBufferGetBuffer(amfDataContextSerializeGetByteBuffer(ctx.get())));
    benchmark::ClobberMemory();
  }
  if (ourBytes(ctx.get()) != p->wire) state.SkipWithError("encoded bytes changed while timed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p->wire.size()));
}

void encodeRtmp(benchmark::State& state, const Prepared* p) {
  if (!p->error.empty()) {
    state.SkipWithError(p->error.c_str());
    return;
  }
  RtmpBody body;
  buildRtmpBody(p->c.body, body);
  char buffer[kRtmpBufferSize];
  char* end = nullptr;
  for (auto _ : state) {
    end = rtmpEncode(&body.obj, buffer, buffer + sizeof buffer);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  if (end == nullptr || std::string(buffer, size_t(end - buffer)) != p->wire) {
    state.SkipWithError("encoded bytes changed while timed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p->wire.size()));
}

void decodeOurs(benchmark::State& state, const Prepared* p) {
  if (!p->error.empty()) {
    state.SkipWithError(p->error.c_str());
    return;
  }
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
  if (failures != 0) state.SkipWithError("decoding failed while timed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void decodeRtmp(benchmark::State& state, const Prepared* p) {
  if (!p->error.empty()) {
    state.SkipWithError(p->error.c_str());
    return;
  }
  const std::string& bytes = p->wire;
  int failures = 0;
  for (auto _ : state) {
    rtmp::AMFObject obj;
    failures += rtmp::AMF_Decode(&obj, bytes.data(), int(bytes.size()), 0) != int(bytes.size());
    benchmark::DoNotOptimize(obj.o_props);
    rtmp::AMF_Reset(&obj);
  }
  if (failures != 0) state.SkipWithError("decoding failed while timed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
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
      for (const char* op : {"encode", "decode"}) {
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

  std::vector<Prepared> cases;
  for (Case c : {connectCase(), onMetaDataCase(), resultCase()}) {
    Prepared p{std::move(c), {}, {}};
    p.error = crossCheck(p.c, &p.wire);
    cases.push_back(std::move(p));
  }
  for (const Prepared& p : cases) {
    const std::string name = p.c.name;
    const Prepared* pp = &p;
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
