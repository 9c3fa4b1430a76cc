// Arbitrary frames and settings through the transport-stream packetizer, the write
// queue drained in uneven pieces, as a socket takes it.
//
// The input: a settings byte, then records of kind (1 byte), length (2 bytes,
// big-endian), bytes. Each record's bytes are copied into an allocation of
// exactly their size, so a read past a frame is caught.
//   settings: bits 0-1 packets per block (7, 1, 3, 200), bit 2 bounded video PES
//             lengths, bit 3 flush after every frame, bit 4 no PCR, bits 5-7 AAC
//             frames per PES (0-7)
//   kind, low 2 bits: 0 H.264 frame as given (Annex-B when it begins with a
//             4-byte start code, else length-prefixed), 1 H.264 frame with a start
//             code put before it, 2 AAC frame, 3 drain the queue
//   kind, bits 2-3: frame type of a video frame; bits 4-7: time step, and for a
//             video frame the composition offset
// Checks: what comes out is whole 188-byte packets with the sync byte, and on
// every PID each packet's continuity counter follows the one before.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <zorv/push_publish_media.h>
#include <zorv/push_publish_session.h>
#include <zorv/push_publish_ts.h>
#include <zorv/zorv_log.h>

#include "publish/session_p.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Output {
  std::vector<uint8_t> pending;  // bytes not yet a whole packet
  std::map<uint32_t, uint32_t> continuity;

  void take(const uint8_t* p, uint32_t n) {
    pending.insert(pending.end(), p, p + n);
    size_t at = 0;
    for (; pending.size() - at >= TS_PACKET_SIZE; at += TS_PACKET_SIZE) {
      const uint8_t* packet = pending.data() + at;
      check(packet[0] == 0x47);
      const uint32_t pid = uint32_t(packet[1] & 0x1F) << 8 | packet[2];
      const uint32_t cc = packet[3] & 0x0F;
      auto last = continuity.find(pid);
      if (last != continuity.end()) check(cc == ((last->second + 1) & 0x0F));
      continuity[pid] = cc;
    }
    pending.erase(pending.begin(), pending.begin() + long(at));
  }
};

// Takes queued bytes in pieces of `piece` bytes, as a socket that takes part of a
// message would.
void drain(PushPublishSessionZORV* s, Output& out, uint32_t piece) {
  while (PushPublishMessage* m = pushPublishSessionZORVGetMessagesToWrite(s)) {
    uint32_t n = pushPublishSessionZORVGetMessagesToWriteLen(s, m);
    if (piece != 0 && n > piece) n = piece;
    out.take(pushPublishSessionZORVGetMessagesToWritePtr(s, m), n);
    check(pushPublishSessionZORVIncrementMessageBytesWritten(s, m, n) == 0);
  }
}

int64_t gNow = 0;
int64_t fuzzClock() { return gNow; }

void printNothing(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  zorvSetPrintHook(printNothing);
  PushPublishSessionZORV* s = pushPublishSessionZORVNew();
  if (s == nullptr) return 0;
  (void)pushPublishSessionZORVAddStream(s);
  pushPublishSessionZORVStreamSetVideoCodecId(s, 0, PUSH_PUBLISH_VIDEO_CODEC_AVC);
  pushPublishSessionZORVStreamSetAudioCodecId(s, 0, PUSH_PUBLISH_AUDIO_CODEC_AAC);
  pushPublishSessionZORVStreamSetAudioSampleRate(s, 0, 48000);
  pushPublishSessionZORVStreamSetAudioChannels(s, 0, 2);
  (void)pushPublishSessionTSPacketizerPrepare(s);
  PushPublishStream* stream = pushPublishSessionZORVGetStream(s, 0);
  PushPublishStreamTSSession* ts = stream->tsSession;
  if (ts == nullptr) {
    pushPublishSessionZORVDestroy(s);
    return 0;
  }
  const uint8_t settings = bytes[0];
  static const uint32_t kPacketsPerBlock[4] = {7, 1, 3, 200};
  ts->packetsPerBlock = kPacketsPerBlock[settings & 3];
  ts->zeroPESLength = (settings & 0x04) ? 0 : 1;
  ts->flushEachFrame = (settings & 0x08) ? 1 : 0;
  ts->pcrEnabled = (settings & 0x10) ? 0 : 1;
  ts->audioFramesPerPES = settings >> 5;
  ts->currentTimeMillis = fuzzClock;
  gNow = 0;

  Output out;
  uint64_t ms = 0;
  size_t pos = 1;
  while (pos + 3 <= size) {
    const uint8_t kind = bytes[pos];
    size_t length = size_t(bytes[pos + 1]) << 8 | bytes[pos + 2];
    pos += 3;
    if (length > size - pos) length = size - pos;
    const uint32_t step = kind >> 4;
    ms += step * 7;
    gNow = int64_t(ms);
    switch (kind & 3) {
      case 0:
      case 1: {
        const size_t lead = (kind & 3) == 1 ? 4 : 0;
        std::vector<uint8_t> frame(lead + length);
        if (lead) frame[3] = 1;
        if (length) std::memcpy(frame.data() + lead, bytes + pos, length);
        uint8_t* copy = frame.empty() ? nullptr : static_cast<uint8_t*>(std::malloc(frame.size()));
        if (copy) std::memcpy(copy, frame.data(), frame.size());
        (void)pushPublishSessionTSPacketizerAddVideoFrame(s, 0, ms + step * 33, ms, (kind >> 2) & 3, copy,
                                                          uint32_t(frame.size()));
        std::free(copy);
        break;
      }
      case 2: {
        uint8_t* copy = length == 0 ? nullptr : static_cast<uint8_t*>(std::malloc(length));
        if (copy) std::memcpy(copy, bytes + pos, length);
        (void)pushPublishSessionTSPacketizerAddAudioFrame(s, 0, ms, copy, uint32_t(length));
        std::free(copy);
        break;
      }
      default:
        drain(s, out, length % 400);
        break;
    }
    pos += length;
  }
  drain(s, out, 0);
  check(out.pending.empty());
  pushPublishSessionTSPacketizerFreeSessions(s, stream);
  pushPublishSessionZORVDestroy(s);
  zorvSetPrintHook(nullptr);
  return 0;
}
