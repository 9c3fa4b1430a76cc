/* The compact message header and the per-channel header state. */

#include <zorv/zorv_header.h>

#include <stdlib.h>
#include <string.h>

/* Largest delta the 3-byte field carries. */
#define ZORV_DELTA_LIMIT (1ull << 24)

void zorvHeaderInit(ZORVHeader *header)
{
    if (header == NULL) {
        return;
    }
    memset(header, 0, sizeof(*header));
}

/* Chooses the narrowest encoding for each field. Examples: channel 300 sets the wide channel flag;
   length 65536 sets the wide length flag; a relative timestamp of 255 keeps the 1-byte delta while
   256 takes the 3-byte delta; an absolute timestamp of 2^32 or more takes the 8-byte form. */
void zorvHeaderUpdateFlags(ZORVHeader *header)
{
    if (header == NULL) {
        return;
    }
    uint8_t flags = header->channelId > 255 ? ZORV_HEADER_FLAG_CHANNEL_WIDE : 0;
    if (header->length >= 65536) {
        flags |= ZORV_HEADER_FLAG_LENGTH_WIDE;
    }
    if (header->isAbsolute) {
        flags |= (header->timestamp >> 32) != 0 ? ZORV_HEADER_TIMESTAMP_ABS64 : ZORV_HEADER_TIMESTAMP_ABS32;
    } else if (header->timestamp >= 256) {
        flags |= ZORV_HEADER_TIMESTAMP_DELTA24;
    }
    if (header->streamId >= 256) {
        flags |= ZORV_HEADER_FLAG_STREAM_WIDE;
    }
    if (header->isProtocol) {
        flags |= ZORV_HEADER_FLAG_PROTOCOL;
    }
    header->flags = flags;
}

static uint32_t timestampWidth(uint8_t flags)
{
    static const uint32_t widths[4] = {1, 3, 4, 8};
    /* The two timestamp-mode bits index the table after a shift of 2, giving widths of 1, 3, 4 or
       8 bytes. */
    return widths[(flags & ZORV_HEADER_FLAG_TIMESTAMP_MASK) >> 2];
}

/* Example: flags 0 give 1+1+1+2+1+1 = 7 bytes. */
uint32_t zorvSessionGetHeaderSize(uint8_t flags)
{
    uint32_t size = 1 /* flags */ + 1 /* type */;
    size += (flags & ZORV_HEADER_FLAG_CHANNEL_WIDE) ? 3 : 1;
    size += (flags & ZORV_HEADER_FLAG_LENGTH_WIDE) ? 3 : 2;
    size += timestampWidth(flags);
    size += (flags & ZORV_HEADER_FLAG_STREAM_WIDE) ? 4 : 1;
    return size;
}

void zorvHeaderSetTimecode(ZORVHeader *header, const AMFObj *channel, uint64_t timecode)
{
    if (header == NULL) {
        return;
    }
    /* The header goes absolute on a zero timecode, a missing channel, a channel marked
       forceAbsolute, or a timecode earlier than the channel's. Otherwise it is a delta. Example: a
       channel at 1000 and a timecode of 1500 give delta 500, which is sent in 3 bytes. */
    if (timecode == 0 || channel == NULL || channel->forceAbsolute || channel->timestamp > timecode ||
        timecode - channel->timestamp >= ZORV_DELTA_LIMIT) {
        /* A delta of 2^24 ms or more would lose its high bits in the 3-byte field
         * (timecodes are host-clock ms, so the first message on a channel of a
         * host that is up for hours is such a case): send it absolute. */
        header->isAbsolute = 1;
        header->timestamp = timecode;
    } else {
        header->isAbsolute = 0;
        header->timestamp = timecode - channel->timestamp;
    }
    zorvHeaderUpdateFlags(header);
}

int zorvSessionParseHeader(ZORVHeader *header, ByteBuffer *input)
{
    if (header == NULL || input == NULL) {
        return 1;
    }
    const uint32_t start = byteBufferGetPos(input);
    const uint32_t available = byteBufferGetRemaining(input);
    if (available == 0) {
        return 1;
    }
    uint32_t flags = 0;
    if (byteBufferGetUInt(input, &flags, 1) != 1) {
        byteBufferSetPos(input, start);
        return 1;
    }
    /* A header is only taken once at least one byte beyond it has arrived. */
    if (available < zorvSessionGetHeaderSize((uint8_t)flags) + 1) {
        byteBufferSetPos(input, start);
        return 1;
    }

    /* The header is parsed into a local copy, so *header changes only on success. isAbsolute and
       isProtocol are derived from the flags, matching what the writer checks. */
    ZORVHeader h;
    zorvHeaderInit(&h);
    h.flags = (uint8_t)flags;
    byteBufferGetUInt(input, &h.messageType, 1);
    byteBufferGetUInt(input, &h.channelId, (flags & ZORV_HEADER_FLAG_CHANNEL_WIDE) ? 3 : 1);
    byteBufferGetUInt(input, &h.length, (flags & ZORV_HEADER_FLAG_LENGTH_WIDE) ? 3 : 2);
    byteBufferGetULong(input, &h.timestamp, timestampWidth(h.flags));
    h.isAbsolute = (flags & ZORV_HEADER_FLAG_TIMESTAMP_MASK) >= ZORV_HEADER_TIMESTAMP_ABS32 ? 1 : 0;
    byteBufferGetUInt(input, &h.streamId, (flags & ZORV_HEADER_FLAG_STREAM_WIDE) ? 4 : 1);
    h.isProtocol = (flags & ZORV_HEADER_FLAG_PROTOCOL) ? 1 : 0;
    *header = h;
    return 0;
}

AMFObj *amfObjNew(void)
{
    AMFObj *channel = (AMFObj *)calloc(1, sizeof(AMFObj));
    if (channel != NULL) {
        /* A new channel sends its first timecode absolute, because zorvHeaderSetTimecode has no
           earlier timestamp to take a delta from. */
        channel->forceAbsolute = 1;
    }
    return channel;
}

void amfObjInit(AMFObj *channel)
{
    if (channel == NULL) {
        return;
    }
    /* All fields are zeroed, including forceAbsolute. */
    memset(channel, 0, sizeof(*channel));
}

void amfObjDestroy(AMFObj *channel)
{
    free(channel);
}

void amfObjUpdateFromHeader(AMFObj *channel, const ZORVHeader *header)
{
    if (channel == NULL || header == NULL) {
        return;
    }
    channel->length = header->length;
    channel->messageType = header->messageType;
    channel->streamId = header->streamId;
    /* Unsigned: a hostile peer's deltas wrap instead of overflowing. */
    channel->timestamp = header->isAbsolute ? header->timestamp : channel->timestamp + header->timestamp;
    /* After the first header the channel has a base timestamp, so later timecodes may be sent as
       deltas. */
    channel->forceAbsolute = 0;
}

void zorvChannelStatesInit(ZORVChannelStates *states)
{
    if (states == NULL) {
        return;
    }
    for (uint32_t i = 0; i < ZORV_CHANNEL_COUNT; ++i) {
        amfObjInit(&states->channels[i]);
    }
}

AMFObj *zorvChannelStatesGet(ZORVChannelStates *states, uint32_t channelId)
{
    /* Any id at or beyond ZORV_CHANNEL_COUNT gives NULL. */
    if (states == NULL || channelId >= ZORV_CHANNEL_COUNT) {
        return NULL;
    }
    return &states->channels[channelId];
}

/* 3i + offset, or UINT32_MAX (no channel) where that would wrap. */
static uint32_t streamChannel(uint32_t streamIndex, uint32_t offset)
{
    /* Example: stream 0 maps to channels 4, 5 and 6 for audio, video and data, and stream 1 maps
       to 7, 8 and 9. Indices too large for 3i plus the offset to fit in 32 bits return UINT32_MAX. */
    if (streamIndex > (UINT32_MAX - offset) / 3) {
        return UINT32_MAX;
    }
    return 3 * streamIndex + offset;
}

uint32_t streamIdToAudioAMFObjIndex(uint32_t streamIndex)
{
    return streamChannel(streamIndex, 4);
}

uint32_t streamIdToVideoAMFObjIndex(uint32_t streamIndex)
{
    return streamChannel(streamIndex, 5);
}

uint32_t streamIdToDataAMFObjIndex(uint32_t streamIndex)
{
    return streamChannel(streamIndex, 6);
}
