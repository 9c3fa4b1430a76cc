#ifndef ZORV_HEADER_H
#define ZORV_HEADER_H

/*
 * The compact message header of the zorv protocol and the per-channel header state.
 *
 * Every message on a connection (after the handshake) is one header followed at once
 * by the whole payload. The header's first byte holds flags that choose the width of
 * every other field, so that small values cost one byte:
 *
 *   flags (1) | message type (1) | channel (1 or 3) | payload length (2 or 3)
 *   | timestamp (1, 3, 4 or 8) | message stream id (1 or 4)
 *
 * all unsigned big-endian: 7 to 20 bytes. A timestamp is either a delta to the
 * channel's running timestamp (1 or 3 bytes) or absolute (4 or 8 bytes).
 *
 * Each direction of a connection keeps one AMFObj per channel (0..39): the running
 * absolute timestamp that delta timestamps add to, and the length, type and stream
 * id of the channel's last message. ZORVChannelStates is such a table; a session
 * holds one for the channels it sends on and one for those it receives on.
 *
 * Sending a message on a channel:
 *     zorvHeaderInit(&h); h.messageType = ...; h.channelId = ...; h.length = ...;
 *     h.streamId = ...;
 *     AMFObj *ch = zorvChannelStatesGet(&sendChannels, h.channelId);
 *     zorvHeaderSetTimecode(&h, ch, timecodeMs);      (also computes the flags)
 *     ... frame the message (zorv_control.h) ...
 *     amfObjUpdateFromHeader(ch, &h);                 (once it was framed)
 * Receiving: zorvSessionParseHeader, then amfObjUpdateFromHeader on the receiving
 * channel's record, whose `timestamp` is then the message's absolute timecode.
 *
 * Nothing here allocates except amfObjNew, and nothing locks: the records belong
 * to one session, driven by one thread at a time.
 */

#include <stdint.h>

#include <zorv/byte_buffer.h>
#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

/* Flag bits of the header's first byte. */
#define ZORV_HEADER_FLAG_CHANNEL_WIDE 0x01u /* channel field 3 bytes, else 1 */
#define ZORV_HEADER_FLAG_LENGTH_WIDE 0x02u  /* length field 3 bytes, else 2 */
#define ZORV_HEADER_FLAG_TIMESTAMP_MASK 0x0Cu
#define ZORV_HEADER_TIMESTAMP_DELTA8 0x00u  /* delta in 1 byte */
#define ZORV_HEADER_TIMESTAMP_DELTA24 0x04u /* delta in 3 bytes */
#define ZORV_HEADER_TIMESTAMP_ABS32 0x08u   /* absolute in 4 bytes */
#define ZORV_HEADER_TIMESTAMP_ABS64 0x0Cu   /* absolute in 8 bytes */
#define ZORV_HEADER_FLAG_STREAM_WIDE 0x10u  /* stream id field 4 bytes, else 1 */
#define ZORV_HEADER_FLAG_PROTOCOL 0x20u     /* the payload is a Start or Info message */

#define ZORV_HEADER_MIN_SIZE 7u
#define ZORV_HEADER_MAX_SIZE 20u

/* Number of channels in each direction (0..39). */
#define ZORV_CHANNEL_COUNT 40u

/* One message header in memory. */
typedef struct ZORVHeader {
    uint8_t flags;        /* computed by zorvHeaderUpdateFlags from the fields below */
    uint32_t messageType; /* one byte on the wire; protocol messages use 0 */
    uint32_t channelId;   /* logical channel */
    uint32_t length;      /* payload length in bytes, header not included */
    uint64_t timestamp;   /* ms: a delta or absolute, as isAbsolute says */
    uint8_t isAbsolute;   /* 1: timestamp is absolute; 0: delta to the channel's running one */
    uint8_t isProtocol;   /* 1: the payload is a protocol message (Start or Info) */
    uint32_t streamId;    /* message stream id; 0 for connection-level messages */
} ZORVHeader;

/* The header state of one channel in one direction. */
typedef struct AMFObj {
    uint32_t reserved;       /* stays 0 */
    uint32_t length;         /* payload length of the channel's last message */
    uint32_t messageType;    /* type of that message */
    uint32_t streamId;       /* stream id of that message */
    uint64_t timestamp;      /* the channel's running absolute timestamp in ms */
    uint8_t forceAbsolute;   /* makes the channel's next outgoing message absolute */
    uint32_t objectEncoding; /* always 0 */
} AMFObj;

/* The header states of the 40 channels of one direction. */
typedef struct ZORVChannelStates {
    AMFObj channels[ZORV_CHANNEL_COUNT];
} ZORVChannelStates;

/* ---- header ---- */

/* Zeroes every field. */
ZORV_API void zorvHeaderInit(ZORVHeader *header);

/* Computes `flags` from the other fields, from scratch. */
ZORV_API void zorvHeaderUpdateFlags(ZORVHeader *header);

/* The size of the header that the given flags byte starts: 7 to 20. Bits 6-7 are
 * ignored. */
ZORV_API uint32_t zorvSessionGetHeaderSize(uint8_t flags);

/* The outgoing timestamp rule: sets `timestamp` and `isAbsolute` of the header for
 * a message with the given timecode (ms) on the channel whose outgoing record is
 * `channel`, then computes the flags. Absolute when the timecode is 0, when the
 * channel's running timestamp is above it (a clock reset), when the channel asks
 * for it (forceAbsolute), when there is no record (channel above 39), or when the
 * delta would not fit its 3-byte field (2^24 ms or more); else a delta. */
ZORV_API void zorvHeaderSetTimecode(ZORVHeader *header, const AMFObj *channel, uint64_t timecode);

/* Reads one header at the buffer's position. Returns 0 and leaves the position just
 * past the header; or 1, changing nothing (position restored, header untouched),
 * while the buffer does not hold the whole header and at least one byte beyond it.
 * The caller checks that the whole payload has arrived. */
ZORV_API ZORV_NODISCARD int zorvSessionParseHeader(ZORVHeader *header, ByteBuffer *input);

/* ---- channel records ---- */

/* A record on the heap with forceAbsolute 1 (NULL when out of memory). */
ZORV_API ZORV_NODISCARD AMFObj *amfObjNew(void);
/* Zeroes the record. */
ZORV_API void amfObjInit(AMFObj *channel);
/* Frees a record made by amfObjNew; NULL is ignored. */
ZORV_API void amfObjDestroy(AMFObj *channel);

/* Bookkeeping after a message was framed (outgoing) or its header parsed (incoming):
 * takes length, type and stream id of the header; the running timestamp becomes the
 * header's value when absolute, else the running value plus the delta; clears
 * forceAbsolute. */
ZORV_API void amfObjUpdateFromHeader(AMFObj *channel, const ZORVHeader *header);

/* Zeroes the 40 records. */
ZORV_API void zorvChannelStatesInit(ZORVChannelStates *states);
/* The record of a channel, or NULL for a channel above 39 (or NULL states). */
ZORV_API AMFObj *zorvChannelStatesGet(ZORVChannelStates *states, uint32_t channelId);

/* Channels of stream index i: audio 3i + 4, video 3i + 5, AMF0 data 3i + 6. */
ZORV_API uint32_t streamIdToAudioAMFObjIndex(uint32_t streamIndex);
ZORV_API uint32_t streamIdToVideoAMFObjIndex(uint32_t streamIndex);
ZORV_API uint32_t streamIdToDataAMFObjIndex(uint32_t streamIndex);

ZORV_END_DECLS

#endif
