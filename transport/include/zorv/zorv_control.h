#ifndef ZORV_CONTROL_H
#define ZORV_CONTROL_H

/*
 * Message framing and session control of the zorv protocol.
 *
 * Framing: zorvSessionWriteData and its twins append one header and its payload to
 * an output buffer and count the message into the sent report. A header whose fields
 * do not fit the widths its flags choose (a payload of 2^24 bytes or more, a channel
 * above 0xFFFFFF, a delta of 2^24 ms or more, a message type above 255, or flags that
 * disagree with the fields) is refused: nothing is appended, nothing counted, and the
 * result is 0.
 *
 * Session control: besides its messages each side sends protocol messages (header
 * flag 0x20, type 0, channel 0, stream id 0, absolute timestamp 0): one Start, which
 * announces how often the side reports its flow, and periodic Info reports of the
 * messages and bytes sent or received so far. Every framed sender calls
 * zorvSessionSendStart before its message and zorvSessionSendStop after it, so that
 * an output buffer holds: [Start] [received report] message [sent report].
 *
 * ZORVSession_data is the flow-report state; the push-publish session embeds one and
 * passes it as `session` to every function here. All values are big-endian.
 */

#include <stdint.h>

#include <zorv/byte_buffer.h>
#include <zorv/zorv_export.h>
#include <zorv/zorv_header.h>

ZORV_BEGIN_DECLS

/* Protocol message types. */
#define ZORV_PROTOCOL_MSG_START 1u
#define ZORV_PROTOCOL_MSG_INFO 2u

/* Kinds of Info reports. */
#define ZORV_PROTOCOL_INFO_SENT 1u
#define ZORV_PROTOCOL_INFO_RECEIVED 2u

/* Sizes on the wire. */
#define ZORV_PROTOCOL_MSG_BASE_SIZE 6u
#define ZORV_PROTOCOL_MSG_START_SIZE 22u
#define ZORV_PROTOCOL_MSG_INFO_SIZE 39u

/* Default report cadence: after this many messages or milliseconds. */
#define ZORV_REPORT_EVERY_MESSAGES 250u
#define ZORV_REPORT_EVERY_MS 2500u

/* Indexes into peerReport. */
#define ZORV_PEER_REPORT_SEQ 0
#define ZORV_PEER_REPORT_TIME_MS 1
#define ZORV_PEER_REPORT_MESSAGES 2
#define ZORV_PEER_REPORT_BYTES 3

/* One direction's flow-report block. */
typedef struct ZORVSessionReport {
    uint32_t everyMessages;        /* report after this many messages ... */
    uint32_t everyMs;              /* ... or this many milliseconds */
    int64_t lastReportTime;        /* wall-clock ms of the last report; -1 before the first check */
    uint64_t messagesAtLastReport; /* `messages` when the last report was made */
    int64_t peerReport[4];         /* the peer's last Info of this kind: seq, timeMs, messages, bytes; -1 until one */
    uint64_t seq;                  /* reports made by this side */
    uint64_t messages;             /* messages counted */
    uint64_t bytes;                /* their payload bytes */
} ZORVSessionReport;

/* The flow-report state of one session. */
typedef struct ZORVSession_data {
    uint32_t reserved0;   /* 1; not read */
    uint32_t reserved1;   /* 0; not read */
    int64_t reserved2;    /* -1; not read */
    int32_t peerStart[4]; /* the peer's Start intervals, in its order; -1 until one arrives */
    ZORVSessionReport sentReport;
    ZORVSessionReport receivedReport;
    uint8_t needStart; /* 1 until the Start message was written */
} ZORVSession_data;

/* The 6 bytes at the front of every protocol message. */
typedef struct ZORVProtocolMsgBase {
    uint8_t reserved0;  /* 1 byte, written 0 */
    uint32_t reserved1; /* 3 bytes, written 0 */
    uint16_t msgType;   /* ZORV_PROTOCOL_MSG_START or ZORV_PROTOCOL_MSG_INFO */
} ZORVProtocolMsgBase;

/* Start: the base, then the sender's report cadence (22 bytes). */
typedef struct ZORVProtocolMsgStart {
    ZORVProtocolMsgBase base;
    uint32_t sendReportEveryMessages;
    uint32_t sendReportEveryMs;
    uint32_t recvReportEveryMessages;
    uint32_t recvReportEveryMs;
} ZORVProtocolMsgStart;

/* Info: the base, then one flow report (39 bytes). */
typedef struct ZORVProtocolMsgInfo {
    ZORVProtocolMsgBase base;
    uint8_t kind;      /* ZORV_PROTOCOL_INFO_SENT or ZORV_PROTOCOL_INFO_RECEIVED */
    uint64_t seq;      /* the block's report number, from 1 */
    int64_t timeMs;    /* wall-clock ms when the report was made */
    uint64_t bytes;    /* payload bytes counted by the block */
    uint64_t messages; /* messages counted by the block */
} ZORVProtocolMsgInfo;

/* ---- session state ---- */

/* Sets the defaults: both blocks report every 250 messages or 2500 ms, nothing
 * counted, no report made, peer values -1, Start still to be sent. */
ZORV_API void zorvSessionInit(ZORVSession_data *session);

/* ---- framing ---- */

/* Encodes the header into `out` (at least ZORV_HEADER_MAX_SIZE bytes) as its flags
 * say and returns its size; counts nothing. Returns 0 and writes nothing when a
 * field does not fit its width (see the top of this file). `session` may be NULL. */
ZORV_API ZORV_NODISCARD uint32_t zorvSessionWriteHeaderInternal(ZORVSession_data *session, const ZORVHeader *header,
                                                                uint8_t *out);

/* Counts the message, encodes the header and appends it; the caller appends the
 * `length` payload bytes itself. Returns the header size, or 0 (nothing appended,
 * nothing counted) when the header is refused or the buffer has no room. */
ZORV_API ZORV_NODISCARD uint32_t zorvSessionWriteHeader(ZORVSession_data *session, ByteBuffer *output,
                                                        const ZORVHeader *header);

/* Counts the message and appends header and payload. `payloadLength` must equal
 * the header's `length`. Returns header size plus payload length, or 0 (nothing
 * appended, nothing counted) when refused or when the buffer has no room. */
ZORV_API ZORV_NODISCARD uint32_t zorvSessionWriteData(ZORVSession_data *session, ByteBuffer *output,
                                                      const ZORVHeader *header, const void *payload,
                                                      uint32_t payloadLength);

/* zorvSessionWriteData with the payload buffer's bytes from 0 to its limit. */
ZORV_API ZORV_NODISCARD uint32_t zorvSessionWriteByteBuffer(ZORVSession_data *session, ByteBuffer *output,
                                                            const ZORVHeader *header, const ByteBuffer *payload);

/* ---- session control ---- */

/* Before a framed message: the Start message when it has not been sent yet, then
 * the received report when one is due. Returns the bytes appended. */
ZORV_API uint32_t zorvSessionSendStart(ZORVSession_data *session, ByteBuffer *output);
/* After a framed message: the sent report when one is due. Returns the bytes
 * appended. */
ZORV_API uint32_t zorvSessionSendStop(ZORVSession_data *session, ByteBuffer *output);
/* The same two with the wall-clock time given (ms since 1970). */
ZORV_API uint32_t zorvSessionSendStartAt(ZORVSession_data *session, ByteBuffer *output, int64_t nowMs);
ZORV_API uint32_t zorvSessionSendStopAt(ZORVSession_data *session, ByteBuffer *output, int64_t nowMs);

/* A received protocol message whose payload starts at the buffer's position: reads
 * no further than the header's `length`. Returns 0 when a Start or Info was taken
 * (its values stored as the peer's), 1 when the message is of another type or too
 * short. On 0 the position is past the message read; on 1 it is unchanged. The
 * caller moves the position past the payload whatever the result. */
ZORV_API int zorvSessionHandleProtocolMessage(ZORVSession_data *session, const ZORVHeader *header, ByteBuffer *input);
/* The same, bounded by the buffer's remaining bytes alone. */
ZORV_API int zorvSessionParseProtocolMsg(ZORVSession_data *session, ByteBuffer *input);

/* Counts one received message (not a protocol message) into the received report:
 * messages + 1, bytes + length. Returns 0. */
ZORV_API uint32_t zorvSessionHandleMessage(ZORVSession_data *session, const ZORVHeader *header);

/* ---- protocol message records ----
 * Init sets the defaults; Serialize appends the bytes to the buffer and returns 0
 * (1, appending nothing, when the buffer has no room); Deserialize returns 1 without
 * consuming anything when fewer than 6, 22 or 39 bytes remain, else reads the fields
 * and returns 0. */

ZORV_API void zorvProtocolMsgBaseInit(ZORVProtocolMsgBase *base, uint16_t msgType);
ZORV_API ZORV_NODISCARD int zorvProtocolMsgBaseSerialize(const ZORVProtocolMsgBase *base, ByteBuffer *output);
ZORV_API ZORV_NODISCARD int zorvProtocolMsgBaseDeserialize(ZORVProtocolMsgBase *base, ByteBuffer *input);

/* msgType 1 and the four default intervals (250, 2500, 250, 2500). */
ZORV_API void zorvProtocolMsgStartInit(ZORVProtocolMsgStart *start);
ZORV_API ZORV_NODISCARD int zorvProtocolMsgStartSerialize(const ZORVProtocolMsgStart *start, ByteBuffer *output);
ZORV_API ZORV_NODISCARD int zorvProtocolMsgStartDeserialize(ZORVProtocolMsgStart *start, ByteBuffer *input);

/* msgType 2, timeMs -1, the rest 0. */
ZORV_API void zorvProtocolMsgInfoInit(ZORVProtocolMsgInfo *info);
ZORV_API ZORV_NODISCARD int zorvProtocolMsgInfoSerialize(const ZORVProtocolMsgInfo *info, ByteBuffer *output);
ZORV_API ZORV_NODISCARD int zorvProtocolMsgInfoDeserialize(ZORVProtocolMsgInfo *info, ByteBuffer *input);

ZORV_END_DECLS

#endif
