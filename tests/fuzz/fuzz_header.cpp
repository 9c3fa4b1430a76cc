// Message headers with the per-channel state, many in one input, the Start and Info
// bodies, and the timestamp rules of both ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <zorv/byte_buffer.h>
#include <zorv/zorv_control.h>
#include <zorv/zorv_header.h>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The input as a stream of framed messages, read the way the session's reader
// reads it.
void readStream(const uint8_t* data, size_t size) {
  ByteBuffer* in = byteBufferWrap(const_cast<uint8_t*>(data), static_cast<uint32_t>(size));
  if (in == nullptr) return;
  ZORVSession_data session;
  zorvSessionInit(&session);
  ZORVChannelStates channels;
  zorvChannelStatesInit(&channels);
  for (;;) {
    const uint32_t start = byteBufferGetPos(in);
    ZORVHeader h;
    if (zorvSessionParseHeader(&h, in) != 0) {
      check(byteBufferGetPos(in) == start);
      break;
    }
    const uint32_t headerSize = byteBufferGetPos(in) - start;
    check(headerSize == zorvSessionGetHeaderSize(data[start]));
    // Every header read encodes back to the bytes it came from (bits 6-7 aside).
    uint8_t again[ZORV_HEADER_MAX_SIZE];
    check(zorvSessionWriteHeaderInternal(nullptr, &h, again) == headerSize);
    check(again[0] == (data[start] & 0x3F));
    check(std::memcmp(again + 1, data + start + 1, headerSize - 1) == 0);

    if (byteBufferGetRemaining(in) < h.length) {
      byteBufferSetPos(in, start);
      break;
    }
    const uint32_t payloadStart = byteBufferGetPos(in);
    if (h.isProtocol) {
      zorvSessionHandleProtocolMessage(&session, &h, in);
      check(byteBufferGetPos(in) <= payloadStart + h.length);
    } else {
      AMFObj* record = zorvChannelStatesGet(&channels, h.channelId);
      check((record != nullptr) == (h.channelId < ZORV_CHANNEL_COUNT));
      amfObjUpdateFromHeader(record, &h);
      zorvSessionHandleMessage(&session, &h);
    }
    byteBufferSetPos(in, payloadStart + h.length);
  }
  byteBufferDestroy(in);
}

// The bodies on their own.
void readBodies(const uint8_t* data, size_t size) {
  ByteBuffer* in = byteBufferWrap(const_cast<uint8_t*>(data), static_cast<uint32_t>(size));
  if (in == nullptr) return;
  ZORVSession_data session;
  zorvSessionInit(&session);
  if (zorvSessionParseProtocolMsg(&session, in) != 0) check(byteBufferGetPos(in) == 0);
  byteBufferSetPos(in, 0);
  ZORVProtocolMsgBase base;
  ZORVProtocolMsgStart start;
  ZORVProtocolMsgInfo info;
  check(zorvProtocolMsgBaseDeserialize(&base, in) == (size >= ZORV_PROTOCOL_MSG_BASE_SIZE ? 0 : 1));
  byteBufferSetPos(in, 0);
  check(zorvProtocolMsgStartDeserialize(&start, in) == (size >= ZORV_PROTOCOL_MSG_START_SIZE ? 0 : 1));
  byteBufferSetPos(in, 0);
  if (zorvProtocolMsgInfoDeserialize(&info, in) == 0) {
    // What was read serialises to the same bytes.
    ByteBuffer* out = byteBufferNew();
    check(zorvProtocolMsgInfoSerialize(&info, out) == 0);
    check(std::memcmp(byteBufferGetBuffer(out), data, ZORV_PROTOCOL_MSG_INFO_SIZE) == 0);
    byteBufferDestroy(out);
  }
  byteBufferDestroy(in);
}

// The input as (control byte, 8 value bytes) records: a channel and a timecode each.
// Framed with the sender's rule and read with the receiver's, every timecode comes
// back unchanged.
void roundTripTimecodes(const uint8_t* data, size_t size) {
  ZORVSession_data sender;
  zorvSessionInit(&sender);
  ZORVChannelStates sendChannels, receiveChannels;
  zorvChannelStatesInit(&sendChannels);
  zorvChannelStatesInit(&receiveChannels);
  ByteBuffer* wire = byteBufferNew();
  const uint8_t payload[3] = {1, 2, 3};
  for (size_t at = 0; at + 9 <= size; at += 9) {
    const uint8_t control = data[at];
    const uint32_t channel = control % 44u;  // a few without a record
    const uint32_t width = 1u + (control >> 5);
    uint64_t timecode = 0;
    for (uint32_t i = 0; i < width; ++i) timecode = (timecode << 8) | data[at + 1 + i];

    ZORVHeader h;
    zorvHeaderInit(&h);
    h.messageType = 8;
    h.channelId = channel;
    h.length = control % 4u;
    h.streamId = control;
    AMFObj* sendRecord = zorvChannelStatesGet(&sendChannels, channel);
    zorvHeaderSetTimecode(&h, sendRecord, timecode);
    byteBufferEmpty(wire);
    check(zorvSessionWriteData(&sender, wire, &h, payload, h.length) != 0);
    amfObjUpdateFromHeader(sendRecord, &h);

    byteBufferPutByte(wire, 0);  // a byte of whatever follows
    byteBufferSetPos(wire, 0);
    ZORVHeader got;
    check(zorvSessionParseHeader(&got, wire) == 0);
    AMFObj* receiveRecord = zorvChannelStatesGet(&receiveChannels, got.channelId);
    amfObjUpdateFromHeader(receiveRecord, &got);
    check(got.channelId == channel && got.length == h.length && got.streamId == h.streamId);
    check((receiveRecord != nullptr ? receiveRecord->timestamp : got.timestamp) == timecode);
  }
  byteBufferDestroy(wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  readStream(data, size);
  readBodies(data, size);
  roundTripTimecodes(data, size);
  return 0;
}
