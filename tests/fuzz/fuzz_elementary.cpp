// Hostile media bodies and data messages through the playback rebuilds and the
// metadata intake of one session.
//
// The input is a sequence of records: kind (1 byte), length (2 bytes, big-endian),
// bytes. Each record's bytes are copied into an allocation of exactly their size,
// so a read past the body is caught. Kinds (low 2 bits):
//   0 video body: decoder configuration taken in, or rebuilt to Annex-B
//   1 audio body: AudioSpecificConfig taken in, or rebuilt to ADTS
//   2 data body:  AMF0 values read, tested for onMetaData and taken in
//   3 H.264 frame: transport-stream fragment list (frame type from bits 2-3 of the
//     kind); read length-prefixed, or with bit 4 set and a leading start code as
//     Annex-B in place
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zorv/amf.h>
#include <zorv/packet_fragment_list.h>
#include <zorv/push_publish_elementary.h>
#include <zorv/push_publish_receive.h>
#include <zorv/push_publish_session.h>
#include <zorv/zorv_log.h>

#include "ts/elementary_internal.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void takeResult(uint8_t* bytes, uint32_t length, uint8_t owned, const PushPublishMessageHolder& h) {
  if (bytes == nullptr) {
    check(length == 0 && owned == 0);
    return;
  }
  if (!owned) {  // in place: inside the body
    check(bytes >= h.bufferPtr && bytes + length <= h.bufferPtr + h.bufferLen);
    return;
  }
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < length; i++) sink = sink ^ bytes[i];  // every byte is readable
  (void)sink;
  free(bytes);
}

void video(PushPublishSessionZORV* s, const PushPublishMessageHolder& h) {
  pushPublishMessageGetVideoFrameType(&h);
  pushPublishMessageIsVideoKeyFrame(&h);
  uint8_t command;
  pushPublishMessageIsVideoEnhancedSeek(&h, &command);
  if (pushPublishMessageIsVideoCodecConfig(&h)) {
    (void)pushPublishMessageVideoSetCodecConfig(s, &h);
    return;
  }
  uint8_t* out;
  uint32_t len;
  uint8_t owned;
  int32_t cto;
  pushPublishMessageVideoGenerateElementary(s, &h, &cto, &out, &len, &owned);
  takeResult(out, len, owned, h);
  if (pushPublishMessageGetVideoCodec(&h) == 7) {
    // An Annex-B access unit begins with a start code.
    if (pushPublishMessageVideoGenerateElementaryH265(s, &h, &out, &len, &owned) == 0 && out != nullptr) {
      check(len >= 5 && std::memcmp(out, "\0\0\0\1", 4) == 0);
    }
    takeResult(out, len, owned, h);
  }
}

void audio(PushPublishSessionZORV* s, const PushPublishMessageHolder& h) {
  if (pushPublishMessageIsAudioCodecConfig(&h)) {
    (void)pushPublishMessageAudioSetCodecConfig(s, &h);
    return;
  }
  uint8_t* out;
  uint32_t len;
  uint8_t owned;
  uint32_t result = pushPublishMessageAudioGenerateElementary(s, &h, &out, &len, &owned);
  if (result == 0 && owned && pushPublishMessageGetAudioCodec(&h) == 10) {
    // ADTS: the header's frame length is the whole frame.
    check(len == h.bufferLen - 2 + 7 && out[0] == 0xFF && (out[1] & 0xF6) == 0xF0);
    check((uint32_t(out[3] & 3) << 11 | uint32_t(out[4]) << 3 | out[5] >> 5) == len);
  }
  takeResult(out, len, owned, h);
}

void data(PushPublishSessionZORV* s, const PushPublishMessageHolder& h) {
  AMFDataContextSerialize* context = amfDataContextSerializeWrap(h.bufferPtr, h.bufferLen);
  if (context == nullptr) return;
  AMFDataList* list = nullptr;
  (void)amfDataListDeserialize(context, &list);
  AMFDataObj* object = nullptr;
  pushPublishMessageIsOnMetaData(list, &object);
  pushPublishMessageHandleStreamDataEvent(s, &h, list);
  amfDataListDestroy(list);
  amfDataContextSerializeDestroy(context);
}

void fragments(PushPublishSessionZORV* s, uint32_t frameType, bool annexB, const uint8_t* frame, uint32_t length) {
  PacketFragmentList* list = packetFragmentListNew();
  PushPublishStream* stream = pushPublishSessionZORVGetStream(s, 0);
  if (annexB && length >= 4 && std::memcmp(frame, "\0\0\0\1", 4) == 0) {
    tsH264AnnexBFrameToPacketFragmentList(s, stream, frameType, frame, length, list);
  } else {
    (void)pushPublishMessageH264FrameToElementaryPacketFragmentList(s, stream, frameType, frame, length, list);
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < packetFragmentListGetCount(list); i++) total += list->items[i].size;
  check(total <= uint64_t(length) + 14 + stream->spsLength + stream->ppsLength);
  packetFragmentListDestroy(list);
}

void printNothing(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  zorvSetPrintHook(printNothing);
  PushPublishSessionZORV* session = pushPublishSessionZORVNew();
  if (session == nullptr) return 0;
  (void)pushPublishSessionZORVAddStream(session);
  pushPublishSessionZORVGetStream(session, 0)->serverStreamId = 1;

  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t kind = bytes[pos];
    size_t length = size_t(bytes[pos + 1]) << 8 | bytes[pos + 2];
    pos += 3;
    if (length > size - pos) length = size - pos;
    std::vector<uint8_t> copy(bytes + pos, bytes + pos + length);
    pos += length;
    uint8_t* body = length == 0 ? nullptr : static_cast<uint8_t*>(std::malloc(length));
    if (body) std::memcpy(body, copy.data(), length);
    PushPublishMessageHolder h{};
    h.srcId = (kind & 0x80) ? 2 : 1;  // now and then a stream that does not exist
    h.bufferPtr = body;
    h.bufferLen = uint32_t(length);
    switch (kind & 3) {
      case 0:
        video(session, h);
        break;
      case 1:
        audio(session, h);
        break;
      case 2:
        data(session, h);
        break;
      default:
        fragments(session, (kind >> 2) & 3, (kind & 0x10) != 0, body, uint32_t(length));
        break;
    }
    std::free(body);
  }
  pushPublishSessionZORVDestroy(session);
  zorvSetPrintHook(nullptr);
  return 0;
}
