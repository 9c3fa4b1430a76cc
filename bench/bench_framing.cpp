// Message framing: the compact header written and parsed per message over a
// typical publishing mix, reported as MB/s of framed payload.
//
// The mix is ten seconds of one stream: AAC audio every 23 ms (200..400 B, 7-byte
// headers with 1-byte deltas), H.264 video every 33 ms (2..12 KB, a 40..60 KB key
// frame every 2 s), a command on channel 3 at timecode 0 now and then (10-byte
// absolute header), and a forced absolute timestamp on the media channels from
// time to time. Messages are framed as the session frames them: timestamp rule
// from the channel's outgoing record, header (and payload), record update; the
// receiving side parses the header and updates its own record.
//
//   framing/headers   header encoded into a small array and parsed back
//   framing/messages  header and payload appended to an output buffer (the payload
//                     copy included), then parsed back from it

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <zorv/byte_buffer.h>
#include <zorv/zorv_control.h>
#include <zorv/zorv_header.h>

namespace {

constexpr uint32_t kMaxPayload = 60 * 1024;

struct Message {
  uint32_t type;
  uint32_t channel;
  uint32_t streamId;
  uint32_t length;
  uint64_t timecode;
  bool forceAbsolute;  // the channel asks for an absolute timestamp first
};

// A fixed pseudo-random sequence, the same on every run.
struct Lcg {
  uint32_t state = 0x2545F491u;
  uint32_t next(uint32_t low, uint32_t high) {  // in [low, high]
    state = state * 1664525u + 1013904223u;
    return low + (state >> 8) % (high - low + 1);
  }
};

std::vector<Message> makeMix() {
  constexpr uint64_t kStartMs = 1000;
  constexpr uint64_t kDurationMs = 10'000;
  const uint32_t audio = streamIdToAudioAMFObjIndex(0);
  const uint32_t video = streamIdToVideoAMFObjIndex(0);
  Lcg rng;
  std::vector<Message> mix;
  uint64_t nextAudio = kStartMs;
  uint64_t nextVideo = kStartMs;
  uint32_t videoFrames = 0;
  while (nextAudio < kStartMs + kDurationMs || nextVideo < kStartMs + kDurationMs) {
    const bool audioFirst = nextAudio <= nextVideo;
    Message m{};
    m.streamId = 1;
    if (audioFirst) {
      m.type = 8;
      m.channel = audio;
      m.length = rng.next(200, 400);
      m.timecode = nextAudio;
      nextAudio += 23;
    } else {
      const bool key = videoFrames % 60 == 0;
      m.type = 9;
      m.channel = video;
      m.length = key ? rng.next(40 * 1024, kMaxPayload) : rng.next(2 * 1024, 12 * 1024);
      m.timecode = nextVideo;
      nextVideo += 33;
      ++videoFrames;
    }
    m.forceAbsolute = mix.size() % 211 == 0;
    mix.push_back(m);
    if (mix.size() % 97 == 0) mix.push_back({20, 3, 0, rng.next(200, 600), 0, false});
  }
  return mix;
}

uint64_t payloadBytes(const std::vector<Message>& mix) {
  uint64_t total = 0;
  for (const Message& m : mix) total += m.length;
  return total;
}

// The header of the next message, by the sender's timestamp rule.
ZORVHeader senderHeader(const Message& m, AMFObj* record) {
  ZORVHeader h;
  zorvHeaderInit(&h);
  h.messageType = m.type;
  h.channelId = m.channel;
  h.length = m.length;
  h.streamId = m.streamId;
  if (m.forceAbsolute) record->forceAbsolute = 1;
  zorvHeaderSetTimecode(&h, record, m.timecode);
  return h;
}

struct Sides {
  ZORVChannelStates sent;
  ZORVChannelStates received;
  void reset() {
    zorvChannelStatesInit(&sent);
    zorvChannelStatesInit(&received);
  }
};

// One message through the header path: returns its absolute timecode as the
// receiver sees it, or UINT64_MAX when writing or parsing failed.
inline uint64_t frameHeader(const Message& m, Sides& sides, uint8_t* scratch) {
  AMFObj* out = zorvChannelStatesGet(&sides.sent, m.channel);
  ZORVHeader h = senderHeader(m, out);
  const uint32_t size = zorvSessionWriteHeaderInternal(nullptr, &h, scratch);
  if (size == 0) return UINT64_MAX;
  amfObjUpdateFromHeader(out, &h);
  scratch[size] = 0xAF;  // the parser wants a byte of payload after the header
  ByteBuffer input{scratch, size + 1, size + 1, 0, 1};
  ZORVHeader parsed;
  if (zorvSessionParseHeader(&parsed, &input) != 0 || parsed.length != m.length) return UINT64_MAX;
  AMFObj* in = zorvChannelStatesGet(&sides.received, parsed.channelId);
  amfObjUpdateFromHeader(in, &parsed);
  return in->timestamp;
}

// One message through the session's writer and back: returns as above.
inline uint64_t frameMessage(const Message& m, Sides& sides, ZORVSession_data* session, ByteBuffer* output,
                             const uint8_t* payload) {
  AMFObj* out = zorvChannelStatesGet(&sides.sent, m.channel);
  ZORVHeader h = senderHeader(m, out);
  byteBufferEmpty(output);
  if (zorvSessionWriteData(session, output, &h, payload, m.length) == 0) return UINT64_MAX;
  amfObjUpdateFromHeader(out, &h);
  byteBufferSetPos(output, 0);
  ZORVHeader parsed;
  if (zorvSessionParseHeader(&parsed, output) != 0 || byteBufferGetRemaining(output) != parsed.length) {
    return UINT64_MAX;
  }
  AMFObj* in = zorvChannelStatesGet(&sides.received, parsed.channelId);
  amfObjUpdateFromHeader(in, &parsed);
  benchmark::DoNotOptimize(byteBufferGetBufferAtPos(output));
  return in->timestamp;
}

// Checks the mix once, untimed: every header is written and parsed, and every
// receiver timecode equals the sender's. Empty when all is well.
const char* checkMix(const std::vector<Message>& mix) {
  Sides sides;
  sides.reset();
  uint8_t scratch[ZORV_HEADER_MAX_SIZE + 1];
  uint32_t sizes[ZORV_HEADER_MAX_SIZE + 1] = {};
  for (const Message& m : mix) {
    AMFObj copy = *zorvChannelStatesGet(&sides.sent, m.channel);
    ZORVHeader h = senderHeader(m, &copy);
    zorvHeaderUpdateFlags(&h);
    sizes[zorvSessionGetHeaderSize(h.flags)]++;
    if (frameHeader(m, sides, scratch) != m.timecode) return "a message lost its timecode";
  }
  if (sizes[7] == 0 || sizes[10] == 0) return "the mix lacks 7- or 10-byte headers";
  return nullptr;
}

void framingHeaders(benchmark::State& state) {
  const std::vector<Message> mix = makeMix();
  if (const char* error = checkMix(mix)) {
    state.SkipWithError(error);
    return;
  }
  Sides sides;
  uint8_t scratch[ZORV_HEADER_MAX_SIZE + 1];
  uint64_t failures = 0;
  for (auto _ : state) {
    sides.reset();
    for (const Message& m : mix) failures += frameHeader(m, sides, scratch) == UINT64_MAX;
    benchmark::ClobberMemory();
  }
  if (failures != 0) state.SkipWithError("framing failed while timed");
  state.SetBytesProcessed(int64_t(state.iterations() * payloadBytes(mix)));
  state.SetItemsProcessed(int64_t(state.iterations() * mix.size()));
}

void framingMessages(benchmark::State& state) {
  const std::vector<Message> mix = makeMix();
  if (const char* error = checkMix(mix)) {
    state.SkipWithError(error);
    return;
  }
  std::vector<uint8_t> payload(kMaxPayload);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 31 + 7);
  ByteBuffer* output = byteBufferNewLen(kMaxPayload + ZORV_HEADER_MAX_SIZE + 1024);
  ZORVSession_data session;
  zorvSessionInit(&session);
  Sides sides;
  uint64_t failures = 0;
  for (auto _ : state) {
    sides.reset();
    for (const Message& m : mix) failures += frameMessage(m, sides, &session, output, payload.data()) == UINT64_MAX;
    benchmark::ClobberMemory();
  }
  byteBufferDestroy(output);
  if (failures != 0) state.SkipWithError("framing failed while timed");
  state.SetBytesProcessed(int64_t(state.iterations() * payloadBytes(mix)));
  state.SetItemsProcessed(int64_t(state.iterations() * mix.size()));
}

BENCHMARK(framingHeaders)->Name("framing/headers");
BENCHMARK(framingMessages)->Name("framing/messages");

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::vector<Message> mix = makeMix();
  std::printf("mix: %zu messages, %.1f MB of payload per pass\n", mix.size(), double(payloadBytes(mix)) / 1e6);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
