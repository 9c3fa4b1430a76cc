// The AMF0 bodies the benchmarks time, built and checked on both sides: our
// codec and librtmp's. Shared by bench_amf (timed) and count_amf (run under an
// instruction counter).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace amfbench {

// ---- the neutral description of a body ----

struct Entry;

// A tagged record: only the field matching kind carries meaning, and a default Value is Null with
// every field empty or zero.
struct Value {
  enum class Kind { Number, Boolean, String, Null, Object };
  Kind kind = Kind::Null;
  double number = 0;
  bool boolean = false;
  std::string text;
  std::vector<Entry> entries;  // Object, in order
};

// Keys are kept as given: the vector keeps their order and nothing here rejects a repeated key.
struct Entry {
  std::string key;
  Value value;
};

// Each helper starts from a default Value and sets only the kind and its one field, so the case
// descriptions can nest them as plain expressions.
inline Value num(double d) {
  Value v;
  v.kind = Value::Kind::Number;
  v.number = d;
  return v;
}
inline Value boolean(bool b) {
  Value v;
  v.kind = Value::Kind::Boolean;
  v.boolean = b;
  return v;
}
inline Value str(std::string s) {
  Value v;
  v.kind = Value::Kind::String;
  v.text = std::move(s);
  return v;
}
inline Value object(std::vector<Entry> entries) {
  Value v;
  v.kind = Value::Kind::Object;
  v.entries = std::move(entries);
  return v;
}

// The name is the middle part of every operation name, as in "encode/connect/zorv", which runCount
// and the benchmarks match on.
struct Case {
  const char* name;
  std::vector<Value> body;  // a message body: values one after another
};

// The connect command as the session sends it (a login query included).
inline Case connectCase() {
  // The same query ends both the app and the tcUrl strings.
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
inline Case onMetaDataCase() {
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
inline Case resultCase() {
  // Four top-level values, two of them objects; crossCheck compares each side's value count with
  // this length.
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

inline AMFData* buildOurs(const Value& v) {
  // Builds depth-first: each child is built before it is put into its parent, and the caller gets
  // the new item's head to hand to a list or object.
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
      for (const auto& [key, child] : v.entries) {
        // A failed put stops the process, so a partly built tree is never timed.
        if (amfDataObjPutChild(obj, key.c_str(), buildOurs(child)) != 0) std::abort();
      }
      return &obj->head;
    }
  }
  // Reached only for a kind outside the enum.
  return nullptr;
}

// Lets unique_ptr release the list through the library's own destroy call.
struct ListDeleter {
  void operator()(AMFDataList* l) const { amfDataListDestroy(l); }
};
using OurList = std::unique_ptr<AMFDataList, ListDeleter>;

struct ContextDeleter {
  void operator()(AMFDataContextSerialize* c) const { amfDataContextSerializeDestroy(c); }
};
using OurContext = std::unique_ptr<AMFDataContextSerialize, ContextDeleter>;

// Values join the list in body order; any failed add stops the process.
inline OurList buildOursBody(const std::vector<Value>& body) {
  OurList list(amfDataListNew());
  for (const Value& v : body) {
    if (amfDataListAddChild(list.get(), buildOurs(v)) != 0) std::abort();
  }
  return list;
}

// Copies from the buffer's start up to its limit, the end of what the serializer wrote.
inline std::string ourBytes(AMFDataContextSerialize* ctx) {
  ByteBuffer* b = amfDataContextSerializeGetByteBuffer(ctx);
  return std::string(reinterpret_cast<const char*>(byteBufferGetBuffer(b)), byteBufferGetLimit(b));
}

// Uses a fresh context per call and copies the bytes out before the context is destroyed.
inline std::string ourEncode(AMFDataList* list) {
  OurContext ctx(amfDataContextSerializeNew());
  amfDataListSerialize(list, ctx.get());
  return ourBytes(ctx.get());
}

// ---- librtmp's side ----

// Names and texts point into the Value tree, which outlives the records.
rtmp::AVal aval(const std::string& s) { return {const_cast<char*>(s.data()), int(s.size())}; }

// librtmp declares AMFProp_SetNumber and its siblings but does not define them:
// the fields are set directly, as its own code does.
inline rtmp::AMFObjectProperty buildRtmp(const std::string* name, const Value& v) {
  // Zero-initialised, so with no name the name field stays empty and unused union fields stay
  // zero.
  rtmp::AMFObjectProperty p{};
  if (name != nullptr) p.p_name = aval(*name);
  switch (v.kind) {
    case Value::Kind::Number:
      p.p_type = rtmp::AMF_NUMBER;
      p.p_vu.p_number = v.number;
      break;
    case Value::Kind::Boolean:
      p.p_type = rtmp::AMF_BOOLEAN;
      // librtmp keeps a boolean in the number field, as 1 or 0.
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
        // Recurses with the entry's key as the child's name.
        rtmp::AMFObjectProperty c = buildRtmp(&key, child);
        rtmp::AMF_AddProp(&p.p_vu.p_object, &c);  // takes c's nested records over
      }
      break;
    }
  }
  return p;
}

// Owns the records added to obj; copying is deleted because two copies would both reset the same
// records in their destructors.
struct RtmpBody {
  rtmp::AMFObject obj{0, nullptr};
  RtmpBody() = default;
  RtmpBody(const RtmpBody&) = delete;
  RtmpBody& operator=(const RtmpBody&) = delete;
  ~RtmpBody() { rtmp::AMF_Reset(&obj); }
};

// Appends unnamed top-level values to whatever out already holds.
inline void buildRtmpBody(const std::vector<Value>& body, RtmpBody& out) {
  for (const Value& v : body) {
    rtmp::AMFObjectProperty p = buildRtmp(nullptr, v);
    rtmp::AMF_AddProp(&out.obj, &p);
  }
}

// Every librtmp encode in this header writes into a stack array of this size.
constexpr size_t kRtmpBufferSize = 4096;

// The body's values one after another, as librtmp writes a command; NULL when
// the buffer is too small or a value can't be written.
inline char* rtmpEncode(rtmp::AMFObject* body, char* out, char* end) {
  // Each call returns the next write position; the loop stops at the first NULL and passes it on.
  for (int i = 0; i < body->o_num && out != nullptr; ++i) out = rtmp::AMFProp_Encode(&body->o_props[i], out, end);
  return out;
}

inline std::string rtmpEncodeToString(rtmp::AMFObject* body) {
  char buffer[kRtmpBufferSize];
  char* end = rtmpEncode(body, buffer, buffer + sizeof buffer);
  // Failure becomes an empty string, which crossCheck reports as an encoder that wrote nothing.
  return end != nullptr ? std::string(buffer, size_t(end - buffer)) : std::string();
}

// ---- the check made before timing ----

inline std::string hex(const std::string& bytes, size_t max = 48) {
  std::string out;
  // Two hex digits plus the terminating NUL need three bytes.
  char two[4];
  // max counts input bytes: a 60-byte input prints 48 bytes as 96 hex digits, then "...".
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    std::snprintf(two, sizeof two, "%02x", uint8_t(bytes[i]));
    out += two;
  }
  if (bytes.size() > max) out += "...";
  return out;
}

// Empty when both codecs agree on the case; else what went wrong.
inline std::string crossCheck(const Case& c, std::string* wireOut) {
  // Both libraries build the same description before either encoder runs.
  OurList ours = buildOursBody(c.body);
  // A count below the body's length means some value never became a list item.
  if (!ours || amfDataListGetCount(ours.get()) != c.body.size()) return "our value tree could not be built";
  RtmpBody theirs;
  buildRtmpBody(c.body, theirs);

  const std::string ourWire = ourEncode(ours.get());
  const std::string rtmpWire = rtmpEncodeToString(&theirs.obj);
  if (ourWire.empty() || rtmpWire.empty()) return "an encoder wrote nothing";
  // The two encodings must match byte for byte before any decoding is tried.
  if (ourWire != rtmpWire) return "encoders differ: zorv " + hex(ourWire) + " librtmp " + hex(rtmpWire);

  for (const std::string* wire : {&ourWire, &rtmpWire}) {
    std::string bytes = *wire;
    // The wrap is given the data of the local copy bytes, which is declared first and so outlives
    // the context.
    OurContext ctx(amfDataContextSerializeWrap(bytes.data(), uint32_t(bytes.size())));
    AMFDataList* raw = nullptr;
    const int result = amfDataListDeserialize(ctx.get(), &raw);
    // Taken into an owner right away, so the list is freed on every return path.
    OurList decoded(raw);
    // Zero bytes remaining means the decoder consumed the whole input, not just a prefix.
    if (result != 0 || byteBufferGetRemaining(amfDataContextSerializeGetByteBuffer(ctx.get())) != 0 ||
        amfDataListGetCount(decoded.get()) != c.body.size()) {
      return "our decoder refused the bytes";
    }
    // Re-encoding the decoded tree must give back the exact input bytes.
    if (ourEncode(decoded.get()) != bytes) return "our decoder changed the values";

    RtmpBody back;
    // The last argument 0 asks for unnamed values, as the body's top level has none; the return
    // value is the number of bytes consumed.
    const int used = rtmp::AMF_Decode(&back.obj, bytes.data(), int(bytes.size()), 0);
    if (used != int(bytes.size()) || back.obj.o_num != int(c.body.size())) return "librtmp's decoder refused the bytes";
    if (rtmpEncodeToString(&back.obj) != bytes) return "librtmp's decoder changed the values";
  }
  *wireOut = ourWire;
  return {};
}

// A failed case keeps its description and error so that benchmarks can skip it with the reason.
struct Prepared {
  Case c;
  std::string error;  // set when the cross-check failed
  std::string wire;   // the encoded body
};

// The three cases, each checked.
inline std::vector<Prepared> prepareCases() {
  std::vector<Prepared> cases;
  // Each case is copied from the list, then moved into its Prepared record.
  for (Case c : {connectCase(), onMetaDataCase(), resultCase()}) {
    Prepared p{std::move(c), {}, {}};
    p.error = crossCheck(p.c, &p.wire);
    cases.push_back(std::move(p));
  }
  return cases;
}

// ---- the mode for an instruction counter ----

// Runs OP/CASE/SIDE n times the way its benchmark does; 0 when it ran.
inline int runCount(const std::vector<Prepared>& cases, const std::string& what, long n) {
  // Tries every operation, case and side in turn and keeps the combination whose joined name
  // equals what.
  const Prepared* p = nullptr;
  std::string op, side;
  for (const Prepared& c : cases) {
    for (const char* o : {"build", "encode", "decode"}) {
      for (const char* s : {"zorv", "librtmp"}) {
        if (what == std::string(o) + "/" + c.c.name + "/" + s) {
          p = &c;
          op = o;
          side = s;
        }
      }
    }
  }
  // An unknown name, a failed case or a negative count prints the message and returns 1; a count
  // of 0 runs nothing but still prints.
  if (p == nullptr || !p->error.empty() || n < 0) {
    std::fprintf(stderr, "bench_amf: no such operation, or its check failed: %s\n", what.c_str());
    return 1;
  }
  // A local copy, because the decode wrap below is given its data.
  std::string bytes = p->wire;
  // Sums sizes or successes from each iteration and prints the total, so the work has a visible
  // result.
  size_t sink = 0;
  const bool ours = side == "zorv";
  if (op == "build" && ours) {
    OurContext ctx(amfDataContextSerializeNew());
    for (long i = 0; i < n; ++i) {
      // Emptying the context each time reuses its buffer, so the limit afterwards is one body's
      // length.
      amfDataContextSerializeEmpty(ctx.get());
      OurList list = buildOursBody(p->c.body);
      amfDataListSerialize(list.get(), ctx.get());
      sink += byteBufferGetLimit(amfDataContextSerializeGetByteBuffer(ctx.get()));
    }
  } else if (op == "build") {
    char buffer[kRtmpBufferSize];
    for (long i = 0; i < n; ++i) {
      RtmpBody body;
      buildRtmpBody(p->c.body, body);
      sink += size_t(rtmpEncode(&body.obj, buffer, buffer + sizeof buffer) - buffer);
    }
  } else if (op == "encode" && ours) {
    OurList list = buildOursBody(p->c.body);
    OurContext ctx(amfDataContextSerializeNew());
    for (long i = 0; i < n; ++i) {
      amfDataContextSerializeEmpty(ctx.get());
      amfDataListSerialize(list.get(), ctx.get());
      sink += byteBufferGetLimit(amfDataContextSerializeGetByteBuffer(ctx.get()));
    }
  } else if (op == "encode") {
    RtmpBody body;
    buildRtmpBody(p->c.body, body);
    char buffer[kRtmpBufferSize];
    for (long i = 0; i < n; ++i) sink += size_t(rtmpEncode(&body.obj, buffer, buffer + sizeof buffer) - buffer);
  } else if (ours) {
    OurContext ctx(amfDataContextSerializeWrap(bytes.data(), uint32_t(bytes.size())));
    ByteBuffer* buffer = amfDataContextSerializeGetByteBuffer(ctx.get());
    for (long i = 0; i < n; ++i) {
      // Rewinds to the start so each iteration decodes the whole body again.
      byteBufferSetPos(buffer, 0);
      AMFDataList* list = nullptr;
      // Adds 1 per successful decode; the list is destroyed in the same iteration.
      sink += size_t(amfDataListDeserialize(ctx.get(), &list) == 0);
      amfDataListDestroy(list);
    }
  } else {
    for (long i = 0; i < n; ++i) {
      rtmp::AMFObject obj;
      // Adds 1 only when the decode consumed every byte.
      sink += size_t(rtmp::AMF_Decode(&obj, bytes.data(), int(bytes.size()), 0) == int(bytes.size()));
      rtmp::AMF_Reset(&obj);
    }
  }
  // Prints, for example, "decode/connect/librtmp x 1000: 1000" when every decode succeeded.
  std::printf("%s x %ld: %zu\n", what.c_str(), n, sink);
  return 0;
}

}  // namespace amfbench
