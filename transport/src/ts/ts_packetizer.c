/* The MPEG-2 transport stream writer of a push-publish session in protocol 1. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <zorv/buffer_utils.h>
#include <zorv/packet_fragment_list.h>
#include <zorv/push_publish_elementary.h>
#include <zorv/push_publish_media.h>
#include <zorv/push_publish_ts.h>
#include <zorv/system_utils.h>
#include <zorv/zorv_log.h>

#include "publish/session_p.h"
#include "ts/elementary_internal.h"

#define NO_CONTINUITY 0xFFFFFFFFu
#define TS_PAYLOAD_SPACE (TS_PACKET_SIZE - 4u)
#define PCR_ADAPTATION_SIZE 8u       /* length, flags, 6 PCR bytes */
#define MAX_VIDEO_PES_PAYLOAD 65522u /* keeps PES_packet_length below 65536 */
#define DEFAULT_PACKETS_PER_BLOCK 7u
#define MAX_PACKETS_PER_BLOCK 1024u
#define AAC_FRAME_SAMPLES 1024u

#define STREAM_TYPE_H264 0x1Bu
#define STREAM_TYPE_AAC_ADTS 0x0Fu
#define TS_SYNC_BYTE 0x47u

/* ---- clock and stream kinds ---- */

static int64_t nowMs(const PushPublishStreamTSSession *ts)
{
    return ts->currentTimeMillis != NULL ? ts->currentTimeMillis() : systemUtilsCurrentTimeMillis();
}

/* Video in the transport stream: H.264 only. H.265 (stream_type 0x24) joins once
 * its frames can be described as fragment lists; until then such a stream counts
 * as audio-only, so that the audio carries the clock reference. */
static int hasVideo(const PushPublishStream *stream)
{
    return stream->videoCodecId == PUSH_PUBLISH_VIDEO_CODEC_AVC;
}

static int hasAudio(const PushPublishStream *stream)
{
    return stream->audioCodecId == PUSH_PUBLISH_AUDIO_CODEC_AAC;
}

static uint32_t getPCRPID(const PushPublishStream *stream, const PushPublishStreamTSSession *ts)
{
    if (ts->noPCRPID) {
        return TS_NO_PCR_PID;
    }
    return hasVideo(stream) ? ts->videoPID : ts->audioPID;
}

/* The PCR base (90 kHz, 33 bits) for the next PES: pcrDelayMs behind the last
 * timecode of the kind that carries the clock. */
static uint64_t getPCRTimecode(const PushPublishStream *stream, PushPublishStreamTSSession *ts)
{
    int64_t timecode = hasVideo(stream) ? ts->lastVideoTimecode : ts->lastAudioTimecode;
    if (timecode < 0) {
        timecode = 0;
    }
    int64_t pcrMs = timecode - (int64_t)ts->pcrDelayMs;
    if (timecode < (int64_t)ts->pcrDelayMs) {
        pcrMs += TS_CLOCK_WRAP_MS;
    }
    ts->lastPCR = pcrMs;
    return ((uint64_t)pcrMs * 90u) & TS_CLOCK_MASK;
}

/* ---- blocks ---- */

/* Blocks are reused: a written block goes back to the pool of the state that made
 * it, through the release hook of its write-queue node. The pool outlives the
 * state while blocks of it are still queued: it goes when the state is freed and
 * the last of its blocks has come back. */
#define POOL_MAX_FREE 128u

typedef struct TSBlock {
    struct TSBlockPool *pool;
    struct TSBlock *nextFree;
    size_t size; /* bytes from the node onward */
    PushPublishMessage node;
    /* packets follow the node (after 12 reserved bytes when RTP-wrapped) */
} TSBlock;

typedef struct TSBlockPool {
    TSBlock *freeList;
    uint32_t freeCount;
    uint32_t outstanding; /* blocks handed out and not yet back */
    int open;             /* 0 once its state is freed */
} TSBlockPool;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORV_TS_ASAN 1
#endif
#endif
#if !defined(ZORV_TS_ASAN) && defined(__SANITIZE_ADDRESS__)
#define ZORV_TS_ASAN 1
#endif
#ifdef ZORV_TS_ASAN
#include <sanitizer/asan_interface.h>
/* A block in the free list is poisoned past its header, so that a write after
 * release still shows under the address sanitizer. */
#define POISON_BLOCK(b) ASAN_POISON_MEMORY_REGION(&(b)->node, (b)->size)
#define UNPOISON_BLOCK(b) ASAN_UNPOISON_MEMORY_REGION(&(b)->node, (b)->size)
#else
#define POISON_BLOCK(b) ((void)(b))
#define UNPOISON_BLOCK(b) ((void)(b))
#endif

static TSBlock *blockOfNode(PushPublishMessage *node)
{
    return (TSBlock *)(void *)((uint8_t *)node - offsetof(TSBlock, node));
}

static void poolDrop(TSBlockPool *pool)
{
    while (pool->freeList != NULL) {
        TSBlock *b = pool->freeList;
        pool->freeList = b->nextFree;
        free(b);
    }
    pool->freeCount = 0;
}

/* A block whose node and packets take `size` bytes, from the pool when one of that
 * size is free. */
static TSBlock *poolTake(TSBlockPool *pool, size_t size)
{
    TSBlock *b = pool->freeList;
    if (b != NULL && b->size == size) {
        UNPOISON_BLOCK(b);
        pool->freeList = b->nextFree;
        pool->freeCount--;
    } else {
        /* The block layout changed (packets per block or RTP wrapping): the free
         * blocks are of the old size. */
        poolDrop(pool);
        b = malloc(offsetof(TSBlock, node) + size);
        if (b == NULL) {
            return NULL;
        }
        b->pool = pool;
        b->size = size;
    }
    b->nextFree = NULL;
    pool->outstanding++;
    return b;
}

static void poolGive(TSBlock *b)
{
    TSBlockPool *pool = b->pool;
    pool->outstanding--;
    if (!pool->open || pool->freeCount >= POOL_MAX_FREE) {
        free(b);
        if (!pool->open && pool->outstanding == 0) {
            free(pool);
        }
        return;
    }
    b->nextFree = pool->freeList;
    pool->freeList = b;
    pool->freeCount++;
    POISON_BLOCK(b);
}

static void releaseBlock(PushPublishMessage *node)
{
    poolGive(blockOfNode(node));
}

static void poolClose(TSBlockPool *pool)
{
    if (pool == NULL) {
        return;
    }
    poolDrop(pool);
    pool->open = 0;
    if (pool->outstanding == 0) {
        free(pool);
    }
}

/* Queues the block's packets as one write-queue message and drops the block. A
 * block begins with its own write-queue node, whose release hook hands the block
 * back to the pool once written. */
static void flushBlock(PushPublishSessionZORV *session, PushPublishStreamTSSession *ts)
{
    uint8_t *block = ts->block;
    uint32_t packets = ts->packetsInBlock;
    uint32_t start = ts->blockStart;
    ts->block = NULL;
    ts->packetsInBlock = 0;
    ts->blockOffset = 0;
    if (block == NULL) {
        return;
    }
    PushPublishMessage *message = (PushPublishMessage *)(void *)block;
    if (packets == 0) {
        poolGive(blockOfNode(message));
        return;
    }
    if (start != sizeof(PushPublishMessage)) {
        zorvPrintf("TSPacketizer.flushBlock: isRTPWrapped is not supported\n");
    }
    message->buffer = NULL;
    message->data = block + start;
    message->bytesWritten = 0;
    message->length = packets * TS_PACKET_SIZE;
    message->next = NULL;
    message->release = releaseBlock;
    pushPublishSessionAddMessage(session, message);
}

/* Queues a partly filled block. */
static void forceFlush(PushPublishSessionZORV *session, PushPublishStreamTSSession *ts)
{
    if (ts->block != NULL && ts->packetsInBlock > 0) {
        flushBlock(session, ts);
    }
}

/* The slot of the next packet in a new block, the current one queued; NULL when
 * no block could be made. Kept out of line: nextBlock's common case stays small. */
__attribute__((noinline)) static uint8_t *newBlock(PushPublishSessionZORV *session, PushPublishStreamTSSession *ts)
{
    if (ts->block != NULL) {
        flushBlock(session, ts);
    }
    if (ts->pool == NULL) {
        ts->pool = calloc(1, sizeof *ts->pool);
        if (ts->pool == NULL) {
            return NULL;
        }
        ts->pool->open = 1;
    }
    uint32_t capacity = ts->packetsPerBlock;
    if (capacity == 0 || capacity > MAX_PACKETS_PER_BLOCK) {
        capacity = DEFAULT_PACKETS_PER_BLOCK;
    }
    /* The node first, then the reserved RTP header when wrapped, then the packets.
     * Every byte of a packet is written; the header is cleared. */
    uint32_t start = (uint32_t)sizeof(PushPublishMessage) + (ts->isRTPWrapped ? TS_RTP_HEADER_SIZE : 0);
    TSBlock *b = poolTake(ts->pool, start + capacity * TS_PACKET_SIZE);
    if (b == NULL) {
        return NULL;
    }
    uint8_t *block = (uint8_t *)(void *)&b->node;
    if (start > sizeof(PushPublishMessage)) {
        memset(block + sizeof(PushPublishMessage), 0, start - sizeof(PushPublishMessage));
    }
    ts->block = block;
    ts->blockCapacity = capacity;
    ts->blockStart = start;
    ts->blockOffset = start;
    ts->packetsInBlock = 1;
    return block + start;
}

/* The slot of the next packet, or NULL when no block could be made. */
static inline uint8_t *nextBlock(PushPublishSessionZORV *session, PushPublishStreamTSSession *ts)
{
    if (ts->block != NULL && ts->packetsInBlock < ts->blockCapacity) {
        ts->blockOffset = ts->blockStart + ts->packetsInBlock * TS_PACKET_SIZE;
        ts->packetsInBlock++;
        return ts->block + ts->blockOffset;
    }
    return newBlock(session, ts);
}

/* ---- program tables ---- */

static void putCRC(uint8_t *section, uint32_t length)
{
    /* The register comes out byte-swapped: its low byte is the CRC's first. */
    uint32_t crc = bufferUtilsCRC32(0xFFFFFFFFu, section, 0, length);
    section[length] = (uint8_t)crc;
    section[length + 1] = (uint8_t)(crc >> 8);
    section[length + 2] = (uint8_t)(crc >> 16);
    section[length + 3] = (uint8_t)(crc >> 24);
}

/* Table ids, the fixed fields of the one program and the section layout
 * (ISO/IEC 13818-1, 2.4.4). */
#define TS_PAT_PID 0x0000u
#define PAT_TABLE_ID 0x00u
#define PMT_TABLE_ID 0x02u
#define TRANSPORT_STREAM_ID 0x0001u
#define PROGRAM_NUMBER 0x0001u
#define SECTION_HEADER_SIZE 8u   /* table_id to last_section_number */
#define SECTION_LENGTH_OFFSET 3u /* the bytes before section_length counts */
#define SECTION_CRC_SIZE 4u
#define SECTION_VERSION_CURRENT 0xC1u /* reserved bits, version 0, current_next_indicator */
#define RESERVED_PID_BITS 0xE0u       /* the three reserved bits above a 13-bit PID */
#define RESERVED_LENGTH_BITS 0xF0u    /* the four bits above a 12-bit info length */
#define PMT_STREAM_ENTRY_SIZE 5u
#define PMT_MAX_STREAMS 2u

/* Writes one long-form section whose body (what follows last_section_number) is
 * data, into the packet p of the given PID with the tables' continuity counter:
 * the packet header, a zero pointer_field, the section header, the body, the CRC,
 * and stuffing to the end of the packet. The section must fit into one packet. */
static void writeSection(const PushPublishStreamTSSession *ts, uint8_t *p, uint32_t pid, uint8_t tableId,
                         uint32_t tableIdExtension, const uint8_t *data, uint32_t dataLength)
{
    p[0] = TS_SYNC_BYTE;
    p[1] = (uint8_t)(0x40u | ((pid >> 8) & 0x1Fu)); /* payload_unit_start_indicator */
    p[2] = (uint8_t)pid;
    p[3] = (uint8_t)(0x10u | (ts->patContinuity & 0x0Fu)); /* payload only */
    p[4] = 0x00;                                           /* pointer_field */
    uint8_t *s = p + 5;
    const uint32_t sectionLength = SECTION_HEADER_SIZE - SECTION_LENGTH_OFFSET + dataLength + SECTION_CRC_SIZE;
    s[0] = tableId;
    s[1] = (uint8_t)(0xB0u | ((sectionLength >> 8) & 0x0Fu)); /* section_syntax_indicator, reserved */
    s[2] = (uint8_t)sectionLength;
    s[3] = (uint8_t)(tableIdExtension >> 8);
    s[4] = (uint8_t)tableIdExtension;
    s[5] = SECTION_VERSION_CURRENT;
    s[6] = 0x00; /* section_number */
    s[7] = 0x00; /* last_section_number */
    memcpy(s + SECTION_HEADER_SIZE, data, dataLength);
    const uint32_t n = SECTION_HEADER_SIZE + dataLength;
    putCRC(s, n);
    memset(s + n + SECTION_CRC_SIZE, 0xFF, TS_PACKET_SIZE - 5 - n - SECTION_CRC_SIZE);
}

/* The program association table: the one program and its PMT PID. */
static void fillPAT(const PushPublishStreamTSSession *ts, uint8_t *p)
{
    const uint8_t program[4] = {PROGRAM_NUMBER >> 8, PROGRAM_NUMBER & 0xFFu,
                                (uint8_t)(RESERVED_PID_BITS | ((TS_PMT_PID >> 8) & 0x1Fu)), TS_PMT_PID & 0xFFu};
    writeSection(ts, p, TS_PAT_PID, PAT_TABLE_ID, TRANSPORT_STREAM_ID, program, sizeof program);
}

typedef struct PMTInfo {
    uint32_t pcrPID;
    uint32_t count;
    uint8_t streamType[PMT_MAX_STREAMS];
    uint32_t pid[PMT_MAX_STREAMS];
} PMTInfo;

static void fillPMTInfo(const PushPublishStream *stream, const PushPublishStreamTSSession *ts, PMTInfo *info)
{
    info->pcrPID = getPCRPID(stream, ts);
    info->count = 0;
    if (hasVideo(stream)) {
        info->streamType[info->count] = STREAM_TYPE_H264;
        info->pid[info->count++] = ts->videoPID;
    }
    if (hasAudio(stream)) {
        info->streamType[info->count] = STREAM_TYPE_AAC_ADTS;
        info->pid[info->count++] = ts->audioPID;
    }
}

/* The program map table: the PCR PID, no program descriptors, and one entry
 * without descriptors for each elementary stream. */
static void fillPMT(const PushPublishStream *stream, const PushPublishStreamTSSession *ts, uint8_t *p)
{
    PMTInfo info;
    fillPMTInfo(stream, ts, &info);
    uint8_t data[4 + PMT_STREAM_ENTRY_SIZE * PMT_MAX_STREAMS];
    uint32_t n = 0;
    data[n++] = (uint8_t)(RESERVED_PID_BITS | ((info.pcrPID >> 8) & 0x1Fu));
    data[n++] = (uint8_t)info.pcrPID;
    data[n++] = RESERVED_LENGTH_BITS; /* program_info_length 0 */
    data[n++] = 0x00;
    for (uint32_t i = 0; i < info.count; i++) {
        data[n++] = info.streamType[i];
        data[n++] = (uint8_t)(RESERVED_PID_BITS | ((info.pid[i] >> 8) & 0x1Fu));
        data[n++] = (uint8_t)info.pid[i];
        data[n++] = RESERVED_LENGTH_BITS; /* ES_info_length 0 */
        data[n++] = 0x00;
    }
    writeSection(ts, p, TS_PMT_PID, PMT_TABLE_ID, PROGRAM_NUMBER, data, n);
}

/* PAT then PMT, each in its own packet. 0, or 1 when no packet could be had. */
static int sendPAT(PushPublishSessionZORV *session, const PushPublishStream *stream, PushPublishStreamTSSession *ts,
                   int64_t now)
{
    uint8_t *p = nextBlock(session, ts);
    if (p == NULL) {
        return 1;
    }
    fillPAT(ts, p);
    p = nextBlock(session, ts);
    if (p == NULL) {
        return 1;
    }
    fillPMT(stream, ts, p);
    ts->patContinuity++;
    ts->lastPATTime = now;
    return 0;
}

/* Before each PES. A clock that went back also counts as due, so that a wall-clock
 * step backwards cannot hold the tables back. */
static int sendPATIfNeeded(PushPublishSessionZORV *session, const PushPublishStream *stream,
                           PushPublishStreamTSSession *ts)
{
    int64_t now = nowMs(ts);
    if (ts->lastPATTime < 0 || now < ts->lastPATTime || now - ts->lastPATTime > (int64_t)ts->patIntervalMs) {
        return sendPAT(session, stream, ts, now);
    }
    return 0;
}

/* ---- PES ---- */

static void putTimestamp(uint8_t *b, uint32_t prefix, uint64_t ts)
{
    ts &= TS_CLOCK_MASK;
    b[0] = (uint8_t)(prefix << 4 | ((ts >> 29) & 0x0Eu) | 1u);
    b[1] = (uint8_t)(ts >> 22);
    b[2] = (uint8_t)(((ts >> 14) & 0xFEu) | 1u);
    b[3] = (uint8_t)(ts >> 7);
    b[4] = (uint8_t)(((ts << 1) & 0xFEu) | 1u);
}

static void putPCR(uint8_t *b, uint64_t base)
{
    base &= TS_CLOCK_MASK;
    b[0] = (uint8_t)(base >> 25);
    b[1] = (uint8_t)(base >> 17);
    b[2] = (uint8_t)(base >> 9);
    b[3] = (uint8_t)(base >> 1);
    b[4] = (uint8_t)(((base & 1u) << 7) | 0x7Eu);
    b[5] = 0x00;
}

/* Reads the payload out of a fragment list across fragment boundaries. */
typedef struct FragmentCursor {
    const PacketFragmentList *list;
    uint32_t index;
    uint32_t offset;
} FragmentCursor;

static void copyPayload(FragmentCursor *cursor, uint8_t *out, uint32_t n)
{
    while (n > 0 && cursor->index < cursor->list->count) {
        const PacketFragment *f = &cursor->list->items[cursor->index];
        uint32_t available = f->size - cursor->offset;
        uint32_t take = available < n ? available : n;
        if (take > 0) {
            memcpy(out, f->data + cursor->offset, take);
        }
        out += take;
        n -= take;
        cursor->offset += take;
        if (cursor->offset >= f->size) {
            cursor->index++;
            cursor->offset = 0;
        }
    }
}

typedef struct PESWrite {
    uint32_t pid;
    uint32_t *continuity;
    uint8_t *discontinuity;
    const uint8_t *header;
    uint32_t headerLength;
    uint32_t payloadLength;
    int withPCR;
    uint64_t pcr;
    int randomAccess;
} PESWrite;

/* One packet of a PES with `take` payload bytes from the cursor: the header (and
 * for the first packet the adaptation field with the PCR and the PES header),
 * stuffing where the payload does not fill it. */
static void fillPESPacket(uint8_t *p, const PESWrite *w, int first, uint32_t cc, uint32_t take, FragmentCursor *cursor)
{
    const int pcrHere = first && w->withPCR;
    const uint32_t headerLength = first ? w->headerLength : 0;
    const uint32_t adaptation = TS_PAYLOAD_SPACE - headerLength - take;

    p[0] = TS_SYNC_BYTE;
    p[1] = (uint8_t)((first ? 0x40u : 0u) | ((w->pid >> 8) & 0x1Fu));
    p[2] = (uint8_t)w->pid;
    p[3] = (uint8_t)(0x10u | (adaptation > 0 ? 0x20u : 0u) | (cc & 0x0Fu));
    uint8_t *q = p + 4;
    if (adaptation == 1) {
        q[0] = 0x00;
    } else if (adaptation >= 2) {
        q[0] = (uint8_t)(adaptation - 1);
        uint32_t used = 2;
        if (pcrHere) {
            q[1] = (uint8_t)(0x10u | (*w->discontinuity ? 0x80u : 0u) | (w->randomAccess ? 0x40u : 0u));
            putPCR(q + 2, w->pcr);
            used = PCR_ADAPTATION_SIZE;
        } else {
            q[1] = 0x00;
        }
        memset(q + used, 0xFF, adaptation - used);
    }
    q += adaptation;
    if (headerLength > 0) {
        memcpy(q, w->header, headerLength);
        q += headerLength;
    }
    copyPayload(cursor, q, take);
}

/* The packets of one PES, the payload taken from the cursor. 0, or 1 when a packet
 * could not be had. */
static int fillPESPackets(PushPublishSessionZORV *session, PushPublishStreamTSSession *ts, const PESWrite *w,
                          FragmentCursor *cursor)
{
    uint32_t remaining = w->payloadLength;
    uint8_t *p = nextBlock(session, ts);
    if (p == NULL) {
        return 1;
    }
    uint32_t cc = *w->continuity;
    cc = cc == NO_CONTINUITY ? 1u : (cc + 1u) & 0x0Fu;
    *w->continuity = cc;
    const uint32_t firstSpace = TS_PAYLOAD_SPACE - (w->withPCR ? PCR_ADAPTATION_SIZE : 0) - w->headerLength;
    uint32_t take = remaining < firstSpace ? remaining : firstSpace;
    fillPESPacket(p, w, 1, cc, take, cursor);
    *w->discontinuity = 0;
    remaining -= take;

    /* The packets between the first and the last carry 184 payload bytes and
     * nothing else. They are written a run of the block's free slots at a time,
     * most straight from one fragment. The cursor and the counter are kept in
     * locals meanwhile: stores into the packets could alias them. */
    uint32_t packets = remaining / TS_PAYLOAD_SPACE;
    remaining -= packets * TS_PAYLOAD_SPACE;
    const uint8_t headBytes[4] = {TS_SYNC_BYTE, (uint8_t)((w->pid >> 8) & 0x1Fu), (uint8_t)w->pid, 0x10};
    uint32_t head;
    memcpy(&head, headBytes, sizeof head);
    const PacketFragment *items = cursor->list->items;
    const uint32_t count = cursor->list->count;
    uint32_t index = cursor->index;
    uint32_t offset = cursor->offset;
    const uint8_t *data = index < count ? items[index].data : NULL;
    uint32_t size = index < count ? items[index].size : 0;
    while (packets > 0) {
        p = nextBlock(session, ts);
        if (p == NULL) {
            cursor->index = index;
            cursor->offset = offset;
            *w->continuity = cc;
            return 1;
        }
        /* nextBlock took one slot; the run takes the free ones after it too. */
        uint32_t run = ts->blockCapacity - ts->packetsInBlock + 1;
        if (run > packets) {
            run = packets;
        }
        ts->packetsInBlock += run - 1;
        ts->blockOffset += (run - 1) * TS_PACKET_SIZE;
        packets -= run;
        for (; run > 0; run--, p += TS_PACKET_SIZE) {
            cc = (cc + 1u) & 0x0Fu;
            memcpy(p, &head, sizeof head);
            p[3] = (uint8_t)(0x10u | cc);
            if (size - offset >= TS_PAYLOAD_SPACE) {
                /* Two fixed-size copies the compiler writes out inline (one of
                 * 184 bytes would become a library call). */
                memcpy(p + 4, data + offset, 128);
                memcpy(p + 4 + 128, data + offset + 128, TS_PAYLOAD_SPACE - 128);
                offset += TS_PAYLOAD_SPACE;
                if (offset < size) {
                    continue;
                }
                index++;
                offset = 0;
            } else {
                cursor->index = index;
                cursor->offset = offset;
                copyPayload(cursor, p + 4, TS_PAYLOAD_SPACE);
                index = cursor->index;
                offset = cursor->offset;
            }
            data = index < count ? items[index].data : NULL;
            size = index < count ? items[index].size : 0;
        }
    }
    cursor->index = index;
    cursor->offset = offset;
    *w->continuity = cc;
    if (remaining > 0) {
        p = nextBlock(session, ts);
        if (p == NULL) {
            return 1;
        }
        cc = (cc + 1u) & 0x0Fu;
        *w->continuity = cc;
        fillPESPacket(p, w, 0, cc, remaining, cursor);
    }
    return 0;
}

/* ---- video ---- */

static uint32_t writeVideoFrame(PushPublishSessionZORV *session, PushPublishStream *stream,
                                PushPublishStreamTSSession *ts, uint64_t presentationTime, uint64_t decodingTime,
                                uint32_t frameType, const PacketFragmentList *list)
{
    ts->lastVideoTimecode = (int64_t)(decodingTime & INT64_MAX);
    const uint64_t pts = (presentationTime * 90u) & TS_CLOCK_MASK;
    const uint64_t dts = (decodingTime * 90u) & TS_CLOCK_MASK;
    const int withDTS = pts != dts;
    const uint32_t headerData = withDTS ? 10u : 5u;
    const uint32_t total = packetFragmentListGetTotalSize(list);

    FragmentCursor cursor = {list, 0, 0};
    uint32_t done = 0;
    int firstPES = 1;
    while (done < total) {
        uint32_t chunk = total - done;
        if (!ts->zeroPESLength && chunk > MAX_VIDEO_PES_PAYLOAD) {
            chunk = MAX_VIDEO_PES_PAYLOAD;
        }
        if (sendPATIfNeeded(session, stream, ts) != 0) {
            return 1;
        }
        uint8_t header[19];
        uint32_t pesLength = 0;
        if (!ts->zeroPESLength) {
            uint64_t full = 3u + (uint64_t)headerData + chunk;
            if (full >= 65536u) {
                zorvPrintf("Too long\n");
            } else {
                pesLength = (uint32_t)full;
            }
        }
        header[0] = 0x00;
        header[1] = 0x00;
        header[2] = 0x01;
        header[3] = (uint8_t)ts->videoStreamId;
        header[4] = (uint8_t)(pesLength >> 8);
        header[5] = (uint8_t)pesLength;
        header[6] = firstPES ? 0x84 : 0x80;
        header[7] = withDTS ? 0xC0 : 0x80;
        header[8] = (uint8_t)headerData;
        putTimestamp(header + 9, withDTS ? 3u : 2u, pts);
        if (withDTS) {
            putTimestamp(header + 14, 1u, dts);
        }
        PESWrite w = {ts->videoPID,
                      &ts->videoContinuity,
                      &ts->videoDiscontinuity,
                      header,
                      9u + headerData,
                      chunk,
                      ts->pcrEnabled != 0,
                      ts->pcrEnabled ? getPCRTimecode(stream, ts) : 0,
                      frameType == PUSH_PUBLISH_FRAME_TYPE_KEY};
        if (fillPESPackets(session, ts, &w, &cursor) != 0) {
            return 1;
        }
        done += chunk;
        firstPES = 0;
    }
    return 0;
}

/* The state's fragment list, emptied for the next frame; NULL when none could be
 * made. */
static PacketFragmentList *frameList(PushPublishStreamTSSession *ts)
{
    if (ts->fragments == NULL) {
        ts->fragments = packetFragmentListNew();
    } else {
        ts->fragments->count = 0;
    }
    return ts->fragments;
}

static int startsWithStartCode(const uint8_t *data, uint32_t length)
{
    return length >= 5 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

static PushPublishStreamTSSession *tsStream(PushPublishSessionZORV *session, uint32_t index, PushPublishStream **stream)
{
    *stream = pushPublishSessionZORVGetStream(session, index);
    return *stream != NULL ? (*stream)->tsSession : NULL;
}

uint32_t pushPublishSessionTSPacketizerAddVideoFrame(PushPublishSessionZORV *session, uint32_t index,
                                                     uint64_t presentationTime, uint64_t decodingTime,
                                                     uint32_t frameType, const uint8_t *data, uint32_t length)
{
    PushPublishStream *stream;
    PushPublishStreamTSSession *ts = tsStream(session, index, &stream);
    if (ts == NULL || data == NULL || length == 0) {
        return 0;
    }
    if (stream->videoCodecId == PUSH_PUBLISH_VIDEO_CODEC_HEVC) {
        pushPublishMessageH265FrameToElementaryPacketFragmentList(session, stream, frameType, data, length, NULL);
        return 0;
    }
    if (!hasVideo(stream)) {
        return 0;
    }
    /* Annex-B input is split at its start codes in place: the caller's frame is
     * neither changed nor copied. */
    PacketFragmentList *list = frameList(ts);
    if (list == NULL) {
        return 1;
    }
    const uint32_t built =
        startsWithStartCode(data, length)
            ? tsH264AnnexBFrameToPacketFragmentList(session, stream, frameType, data, length, list)
            : pushPublishMessageH264FrameToElementaryPacketFragmentList(session, stream, frameType, data, length, list);
    if (built != 0) {
        return 1; /* the frame could not be described whole: none of it is written */
    }
    if (packetFragmentListGetCount(list) == 0) {
        return 0;
    }
    if (writeVideoFrame(session, stream, ts, presentationTime, decodingTime, frameType, list) != 0) {
        return 1;
    }
    if (ts->flushEachFrame) {
        forceFlush(session, ts);
    }
    return 0;
}

/* ---- audio ---- */

/* round(a * b / d), or 0 when a product or sum would overflow. */
static int mulDivRound(uint64_t a, uint64_t b, uint64_t d, uint64_t *out)
{
    uint64_t product;
    if (d == 0 || __builtin_mul_overflow(a, b, &product) || product > UINT64_MAX - d / 2) {
        return 0;
    }
    *out = (product + d / 2) / d;
    return 1;
}

/* The PTS of an audio frame (90 kHz). With the sample clock, frames that arrive
 * about 1024 samples apart get timestamps exactly 1024 samples apart. */
static uint64_t audioPTS(const PushPublishStream *stream, PushPublishStreamTSSession *ts, uint64_t timecode)
{
    const uint64_t plain = timecode * 90u;
    const uint32_t rate = stream->audioSampleRate;
    if (!ts->useAudioSampleClock || rate == 0 || rate > INT32_MAX) {
        return plain;
    }
    uint64_t clock;
    if (ts->audioClockRate != (int32_t)rate || ts->audioSampleClock < 0) {
        ts->audioClockRate = (int32_t)rate;
        ts->audioSampleClock = mulDivRound(rate, timecode, 1000, &clock) && clock <= INT64_MAX ? (int64_t)clock : -1;
        return plain;
    }
    clock = (uint64_t)ts->audioSampleClock + AAC_FRAME_SAMPLES;
    uint64_t clockMs, pts;
    if (mulDivRound(clock, 1000, rate, &clockMs) && mulDivRound(clock, 90000, rate, &pts) && clock <= INT64_MAX &&
        (clockMs > timecode ? clockMs - timecode : timecode - clockMs) <= 2) {
        ts->audioSampleClock = (int64_t)clock;
        return pts;
    }
    ts->audioSampleClock = mulDivRound(rate, timecode, 1000, &clock) && clock <= INT64_MAX ? (int64_t)clock : -1;
    return plain;
}

/* Empties the pending frames; their buffer stays for the next ones. */
static void clearPendingAudio(PushPublishStreamTSSession *ts)
{
    for (uint32_t i = 0; i < ts->pendingAudioCount; i++) {
        ts->pendingAudio[i].data = NULL;
        ts->pendingAudio[i].size = 0;
    }
    ts->pendingAudioCount = 0;
    ts->audioPayloadLength = 0;
}

static void freePendingAudio(PushPublishStreamTSSession *ts)
{
    clearPendingAudio(ts);
    free(ts->audioPayload);
    ts->audioPayload = NULL;
    ts->audioPayloadCapacity = 0;
}

/* Appends a pending frame, its ADTS header first, to the PES payload. 0, or 1
 * when the buffer could not grow. */
static int appendPendingAudio(PushPublishStreamTSSession *ts, PushPublishTSPendingAudio *entry, const uint8_t *frame,
                              uint32_t length)
{
    /* At most 10 frames of at most 8191 bytes each with their headers: no overflow. */
    const uint32_t needed = ts->audioPayloadLength + ADTS_HEADER_LENGTH + length;
    if (needed > ts->audioPayloadCapacity) {
        uint32_t capacity = ts->audioPayloadCapacity * 2 > needed ? ts->audioPayloadCapacity * 2 : needed;
        uint8_t *grown = realloc(ts->audioPayload, capacity);
        if (grown == NULL) {
            return 1;
        }
        /* The frames already pending moved with the buffer. */
        uint32_t at = 0;
        for (uint32_t i = 0; i < ts->pendingAudioCount; i++) {
            ts->pendingAudio[i].data = grown + at + ADTS_HEADER_LENGTH;
            at += ADTS_HEADER_LENGTH + ts->pendingAudio[i].size;
        }
        ts->audioPayload = grown;
        ts->audioPayloadCapacity = capacity;
    }
    uint8_t *at = ts->audioPayload + ts->audioPayloadLength;
    memcpy(at, entry->adts, ADTS_HEADER_LENGTH);
    memcpy(at + ADTS_HEADER_LENGTH, frame, length);
    entry->data = at + ADTS_HEADER_LENGTH;
    entry->size = length;
    ts->audioPayloadLength = needed;
    return 0;
}

/* The pending frames as one PES. 0, or 1 when it could not be written whole. */
static int writeAudioPES(PushPublishSessionZORV *session, PushPublishStream *stream, PushPublishStreamTSSession *ts)
{
    PacketFragmentList *list = frameList(ts);
    if (list == NULL) {
        return 1;
    }
    const uint32_t payload = ts->audioPayloadLength;
    if (payload == 0) {
        return 0;
    }
    PacketFragment all = {ts->audioPayload, payload};
    if (packetFragmentListAddItem(list, &all) != 0) {
        return 1; /* the list could not hold it */
    }
    ts->lastAudioTimecode = (int64_t)(ts->pendingAudio[0].timecode & INT64_MAX);
    if (sendPATIfNeeded(session, stream, ts) != 0) {
        return 1;
    }
    /* An audio PES always states its length: 0 (unbounded) is for video
     * elementary streams only. */
    const uint32_t pesLength = payload + 8u <= 0xFFFFu ? payload + 8u : 0u;
    uint8_t header[14] = {0x00, 0x00, 0x01, (uint8_t)ts->audioStreamId, (uint8_t)(pesLength >> 8), (uint8_t)pesLength,
                          0x80, 0x80, 0x05};
    putTimestamp(header + 9, 2u, ts->pendingAudio[0].pts);
    const int withPCR = ts->pcrEnabled && !hasVideo(stream);
    PESWrite w = {ts->audioPID,
                  &ts->audioContinuity,
                  &ts->audioDiscontinuity,
                  header,
                  sizeof header,
                  payload,
                  withPCR,
                  withPCR ? getPCRTimecode(stream, ts) : 0,
                  0};
    FragmentCursor cursor = {list, 0, 0};
    if (fillPESPackets(session, ts, &w, &cursor) != 0) {
        return 1;
    }
    if (ts->flushEachFrame) {
        forceFlush(session, ts);
    }
    return 0;
}

uint32_t pushPublishSessionTSPacketizerAddAudioFrame(PushPublishSessionZORV *session, uint32_t index, uint64_t timecode,
                                                     const uint8_t *data, uint32_t length)
{
    PushPublishStream *stream;
    PushPublishStreamTSSession *ts = tsStream(session, index, &stream);
    if (ts == NULL || !hasAudio(stream) || data == NULL || length == 0) {
        return 0;
    }
    uint8_t adts[ADTS_HEADER_LENGTH];
    if (pushPublishMessageAACFrameToADTSHeader(session, stream, data, length, adts) != 0) {
        ZORVLogMessage(ZORV_LOG_WARNING, "TSPacketizer: AAC frame of %u bytes is too long for ADTS, dropped\n", length);
        return 1;
    }
    uint32_t perPES = ts->audioFramesPerPES;
    if (perPES == 0 || perPES > TS_MAX_PENDING_AUDIO) {
        perPES = perPES == 0 ? 1 : TS_MAX_PENDING_AUDIO;
    }
    PushPublishTSPendingAudio *entry = &ts->pendingAudio[ts->pendingAudioCount];
    memcpy(entry->adts, adts, ADTS_HEADER_LENGTH);
    if (appendPendingAudio(ts, entry, data, length) != 0) {
        return 1;
    }
    entry->timecode = timecode;
    entry->pts = audioPTS(stream, ts, timecode) & TS_CLOCK_MASK;
    ts->pendingAudioCount++;
    if (ts->pendingAudioCount >= perPES) {
        const int failed = writeAudioPES(session, stream, ts);
        clearPendingAudio(ts);
        return failed ? 1 : 0;
    }
    return 0;
}

uint32_t pushPublishSessionTSPacketizerAddDataFrame(PushPublishSessionZORV *session, uint32_t index, uint64_t timecode,
                                                    AMFDataList *list)
{
    (void)session;
    (void)index;
    (void)timecode;
    (void)list;
    return 0;
}

/* ---- lifecycle ---- */

uint32_t pushPublishSessionTSPacketizerFreeSessions(PushPublishSessionZORV *session, PushPublishStream *stream)
{
    (void)session;
    if (stream == NULL || stream->tsSession == NULL) {
        return 0;
    }
    PushPublishStreamTSSession *ts = stream->tsSession;
    if (ts->block != NULL) {
        poolGive(blockOfNode((PushPublishMessage *)(void *)ts->block));
        ts->block = NULL;
    }
    poolClose(ts->pool);
    ts->pool = NULL;
    freePendingAudio(ts);
    packetFragmentListDestroy(ts->fragments);
    free(ts);
    stream->tsSession = NULL;
    return 0;
}

static const PushPublishMediaWriter tsWriter = {
    .prepare = pushPublishSessionTSPacketizerPrepare,
    .freeStream = pushPublishSessionTSPacketizerFreeSessions,
    .addVideoFrame = pushPublishSessionTSPacketizerAddVideoFrame,
    .addAudioFrame = pushPublishSessionTSPacketizerAddAudioFrame,
    .addDataFrame = pushPublishSessionTSPacketizerAddDataFrame,
};

void pushPublishSessionZORVSetProtocol(PushPublishSessionZORV *session, uint32_t protocol)
{
    if (session == NULL) {
        return;
    }
    session->protocol = protocol;
    if (protocol == PUSH_PUBLISH_PROTOCOL_MPEGTS) {
        session->mediaWriter = &tsWriter;
    }
}

uint32_t pushPublishSessionTSPacketizerPrepare(PushPublishSessionZORV *session)
{
    if (session == NULL) {
        return 0;
    }
    /* The session frees the states made here when it is destroyed. */
    session->mediaWriter = &tsWriter;
    uint32_t result = 0;
    for (uint32_t i = 0; i < session->streamCount && i < PUSH_PUBLISH_STREAM_SLOTS; i++) {
        PushPublishStream *stream = &session->streams[i];
        pushPublishSessionTSPacketizerFreeSessions(session, stream);
        PushPublishStreamTSSession *ts = calloc(1, sizeof *ts);
        if (ts == NULL) {
            ZORVLogMessage(ZORV_LOG_ERROR, "TSPacketizer: no state for stream %u (out of memory)\n", i);
            result = 1;
            continue;
        }
        ts->videoPID = 0x100;
        ts->audioPID = 0x101;
        ts->videoStreamId = 0xE0;
        ts->audioStreamId = 0xC0;
        ts->dataStreamId = 0xBD;
        ts->videoContinuity = NO_CONTINUITY;
        ts->audioContinuity = NO_CONTINUITY;
        ts->patContinuity = 0;
        ts->packetsPerBlock = DEFAULT_PACKETS_PER_BLOCK;
        ts->audioFramesPerPES = 3;
        ts->zeroPESLength = 1;
        ts->audioDiscontinuity = 1;
        ts->videoDiscontinuity = 1;
        ts->flushEachFrame = 0;
        ts->noPCRPID = 0;
        ts->pcrEnabled = 1;
        ts->pcrDelayMs = 750;
        ts->lastPATTime = -1;
        ts->patIntervalMs = 1000;
        ts->isRTPWrapped = 0;
        ts->lastAudioTimecode = -1;
        ts->lastVideoTimecode = -1;
        ts->lastPCR = -1;
        ts->audioClockRate = -1;
        ts->audioSampleClock = -1;
        ts->useAudioSampleClock = 1;
        stream->tsSession = ts;
    }
    return result;
}
