/* The rebuild of received FLV-style media bodies into Annex-B access units and
 * ADTS frames, and the elementary-stream pieces of the transport-stream writer.
 * The bodies' fields are read in publish/media_message.c. */
#include <stdlib.h>
#include <string.h>

#include <zorv/buffer_utils.h>
#include <zorv/push_publish_elementary.h>
#include <zorv/push_publish_media.h>
#include <zorv/zorv_log.h>

#include "publish/media_body.h"
#include "publish/session_p.h"
#include "ts/elementary_internal.h"

/* Each unit written by generateAnnexB is preceded by these 4 bytes (kStartCode), so every unit
   adds its length plus 4 to the output size. */
#define START_CODE_LENGTH 4u

#define H264_NAL_SPS 7u
#define H264_NAL_PPS 8u
#define H264_NAL_AUD 9u
#define H265_NAL_VPS 32u
#define H265_NAL_SPS 33u
#define H265_NAL_PPS 34u
#define H265_NAL_AUD 35u

#define FRAME_TYPE_KEY 1u

static const uint8_t kStartCode[START_CODE_LENGTH] = {0, 0, 0, 1};

/* ---- the body ---- */

static uint32_t readLength(const uint8_t *bytes)
{
    /* Reads a big-endian 32-bit length prefix; the caller must make sure 4 bytes remain. For
       example, bytes 00 00 01 2C give 300. */
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

/* ---- NAL unit lists ---- */

uint32_t addNALUnit(NALUnitList *list, const NALUnitEntry *entry)
{
    /* A full list or a missing argument is refused and leaves the list unchanged. */
    if (list == NULL || entry == NULL || list->count >= list->capacity) {
        return 1;
    }
    list->entries[list->count++] = *entry;
    return 0;
}

uint32_t insertNALUnit(NALUnitList *list, const NALUnitEntry *entry, uint32_t index)
{
    if (list == NULL || entry == NULL || index > list->count || list->count >= list->capacity) {
        return 1;
    }
    /* An index equal to count is accepted: the memmove then moves zero entries and the call
       appends. */
    memmove(&list->entries[index + 1], &list->entries[index], (size_t)(list->count - index) * sizeof(NALUnitEntry));
    list->entries[index] = *entry;
    list->count++;
    return 0;
}

/* ---- Annex-B rebuilds ---- */

static void clearOut(uint8_t **bytes, uint32_t *length, uint8_t *freeFlag)
{
    /* Each output pointer is optional, so callers may ask for only the bytes, the length or the
       flag. */
    if (bytes != NULL) {
        *bytes = NULL;
    }
    if (length != NULL) {
        *length = 0;
    }
    if (freeFlag != NULL) {
        *freeFlag = 0;
    }
}

static void setOut(uint8_t **bytes, uint32_t *length, uint8_t *freeFlag, const uint8_t *value, uint32_t valueLength,
                   uint8_t owned)
{
    /* When the caller gave no bytes pointer, an owned buffer is freed here, because nothing
       outside could free it later. */
    if (bytes != NULL) {
        *bytes = (uint8_t *)value;
    } else if (owned) {
        free((void *)value); /* nobody to hand it to */
    }
    if (length != NULL) {
        *length = valueLength;
    }
    if (freeFlag != NULL) {
        *freeFlag = owned;
    }
}

/* The body after its header, in place (nothing for a body no longer than it). */
static void handOnInPlace(const uint8_t *b, uint32_t len, uint32_t offset, uint8_t **bytes, uint32_t *length,
                          uint8_t *freeFlag)
{
    /* When the offset is at or past the end, the outputs keep whatever the caller set; every
       caller clears them first, so they stay NULL, 0 and 0. */
    if (offset < len) {
        setOut(bytes, length, freeFlag, b + offset, len - offset, 0);
    }
}

/* What one codec's rebuild needs to know. */
typedef struct AnnexBCodec {
    /* Takes the first byte of a unit and returns its type, which the rebuild compares against
       audType and parameterTypes. */
    uint8_t (*nalType)(uint8_t firstByte);
    uint8_t audType;
    uint8_t parameterTypes[3]; /* in order of insertion; 0 marks an unused slot */
    /* Number of parameterTypes slots in use; generateAnnexB's has[] is indexed in step with these
       slots. */
    uint32_t parameterCount;
} AnnexBCodec;

static uint8_t h264NalType(uint8_t firstByte)
{
    /* For example, 0x67 gives 7 (SPS) and 0x65 gives 5. */
    return firstByte & 0x1Fu;
}

static uint8_t h265NalType(uint8_t firstByte)
{
    /* The type sits in bits 1 to 6: 0x40 gives 32 (VPS) and 0x26 gives 19. */
    return (firstByte >> 1) & 0x3Fu;
}

static const AnnexBCodec kH264 = {h264NalType, H264_NAL_AUD, {H264_NAL_SPS, H264_NAL_PPS, 0}, 2};
static const AnnexBCodec kH265 = {h265NalType, H265_NAL_AUD, {H265_NAL_VPS, H265_NAL_SPS, H265_NAL_PPS}, 3};

static void streamParameterSet(const PushPublishStream *stream, uint8_t type, int hevc, const uint8_t **data,
                               uint32_t *length)
{
    *data = NULL;
    *length = 0;
    /* A VPS exists only for H.265; for H.264 type 32 matches no branch and the outputs stay empty. */
    if (hevc ? type == H265_NAL_VPS : 0) {
        *data = stream->vps;
        *length = stream->vpsLength;
    } else if (type == (hevc ? H265_NAL_SPS : H264_NAL_SPS)) {
        *data = stream->sps;
        *length = stream->spsLength;
    } else if (type == (hevc ? H265_NAL_PPS : H264_NAL_PPS)) {
        *data = stream->pps;
        *length = stream->ppsLength;
    }
    /* A stored length without data counts as absent, so the caller never inserts an entry with a
       NULL pointer. */
    if (*data == NULL) {
        *length = 0;
    }
}

static uint32_t generateAnnexB(PushPublishSessionZORV *session, const PushPublishMessageHolder *holder,
                               const AnnexBCodec *codec, uint8_t **bytes, uint32_t *length, uint8_t *freeFlag)
{
    /* The outputs are cleared first, so every failing return below leaves the caller nothing to
       free. */
    clearOut(bytes, length, freeFlag);
    const PushPublishStream *stream = pushPublishMessageGetStream(session, holder);
    if (stream == NULL) {
        return 1;
    }
    /* The codec is identified by the address of its table, not by its contents. */
    const int hevc = codec == &kH265;
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    const uint32_t frameType = pushPublishMessageGetVideoFrameType(holder);

    /* The list lives on the stack. Its entries point into the body, the session or the stream; no
       bytes are copied until the output is assembled. */
    NALUnitEntry storage[NAL_UNIT_LIST_MAX];
    NALUnitList list = {storage, 0, NAL_UNIT_LIST_MAX};
    int hasAUD = 0;
    int has[3] = {0, 0, 0};

    /* Walks the 4-byte length-prefixed units that follow the video header. */
    uint32_t pos = pushPublishMessageGetVideoDataOffset(holder);
    while (pos < len && len - pos >= 4) {
        uint32_t unitLength = readLength(b + pos);
        /* A unit whose length runs past the body ends the walk; the units read before it are kept. */
        if (unitLength > len - pos - 4) {
            break;
        }
        pos += 4;
        if (unitLength == 0) {
            continue; /* nothing to read: skipped */
        }
        /* b[pos] exists because unitLength is at least 1 here. */
        NALUnitEntry entry = {codec->nalType(b[pos]), b + pos, unitLength};
        if (entry.type == codec->audType) {
            hasAUD = 1;
        }
        for (uint32_t i = 0; i < codec->parameterCount; i++) {
            if (entry.type == codec->parameterTypes[i]) {
                has[i] = 1;
            }
        }
        (void)addNALUnit(&list, &entry); /* units past the 50th are dropped */
        pos += unitLength;
    }

    /* The session keeps a prebuilt AUD for each frame type 1 to 3 (2 bytes for H.264, 3 for
       H.265). It goes first only when the frame has none and the list has room. */
    if (!hasAUD && frameType >= 1 && frameType <= 3 && list.count < NAL_UNIT_LIST_MAX) {
        NALUnitEntry aud = {codec->audType, hevc ? session->hevcAUD[frameType - 1] : session->avcAUD[frameType - 1],
                            hevc ? 3u : 2u};
        (void)insertNALUnit(&list, &aud, 0);
    }
    /* A key frame gets any parameter sets it lacks, placed after slot 0. Trace for an H.264 key
       frame holding only [IDR]: the AUD makes it [AUD, IDR]; the SPS goes in at 1 to give [AUD,
       SPS, IDR]; at becomes 2 and the PPS gives [AUD, SPS, PPS, IDR]. A set already in the frame
       is assumed to take its slot, so at only advances. */
    if (frameType == FRAME_TYPE_KEY) {
        uint32_t at = 1;
        for (uint32_t i = 0; i < codec->parameterCount; i++) {
            const uint8_t *set;
            uint32_t setLength;
            streamParameterSet(stream, codec->parameterTypes[i], hevc, &set, &setLength);
            if (has[i]) {
                at++;
            } else if (setLength > 0) {
                /* Requiring at to be no greater than count keeps the insertion inside the list; at
                   equal to count appends. */
                if (list.count >= 1 && at <= list.count && list.count < NAL_UNIT_LIST_MAX) {
                    NALUnitEntry entry = {codec->parameterTypes[i], set, setLength};
                    (void)insertNALUnit(&list, &entry, at);
                }
                at++;
            }
        }
    }
    /* A list that reached 50 entries fails the whole rebuild, and the cleared outputs are
       returned. */
    if (list.count > NAL_UNIT_LIST_MAX - 1) {
        return 1;
    }

    uint64_t total = 0;
    for (uint32_t i = 0; i < list.count; i++) {
        total += (uint64_t)list.entries[i].length + START_CODE_LENGTH;
    }
    /* When no unit was found, the call succeeds with the outputs still cleared. */
    if (total == 0) {
        return 0; /* nothing to decode */
    }
    /* The total must fit the 32-bit length output; larger totals are treated like an allocation
       failure. */
    uint8_t *out = total <= UINT32_MAX ? malloc((size_t)total) : NULL;
    if (out == NULL) {
        return 1;
    }
    uint8_t *w = out;
    for (uint32_t i = 0; i < list.count; i++) {
        memcpy(w, kStartCode, START_CODE_LENGTH);
        memcpy(w + START_CODE_LENGTH, list.entries[i].data, list.entries[i].length);
        w += START_CODE_LENGTH + list.entries[i].length;
    }
    /* The buffer is owned, so freeFlag 1 tells the caller to free it. */
    setOut(bytes, length, freeFlag, out, (uint32_t)total, 1);
    return 0;
}

uint32_t pushPublishMessageVideoGenerateElementaryH264(PushPublishSessionZORV *session,
                                                       const PushPublishMessageHolder *holder, uint8_t **bytes,
                                                       uint32_t *length, uint8_t *freeFlag)
{
    return generateAnnexB(session, holder, &kH264, bytes, length, freeFlag);
}

uint32_t pushPublishMessageVideoGenerateElementaryH265(PushPublishSessionZORV *session,
                                                       const PushPublishMessageHolder *holder, uint8_t **bytes,
                                                       uint32_t *length, uint8_t *freeFlag)
{
    return generateAnnexB(session, holder, &kH265, bytes, length, freeFlag);
}

uint32_t pushPublishMessageVideoGenerateElementary(PushPublishSessionZORV *session,
                                                   const PushPublishMessageHolder *holder, int32_t *compositionOffset,
                                                   uint8_t **bytes, uint32_t *length, uint8_t *freeFlag)
{
    clearOut(bytes, length, freeFlag);
    /* The composition offset is reported before dispatch, so it is set for every codec, even when
       the rebuild fails. */
    if (compositionOffset != NULL) {
        *compositionOffset = pushPublishMessageGetVideoTimecodeOffset(holder);
    }
    switch (pushPublishMessageGetVideoCodec(holder)) {
        /* These ids are the ones metadata.c assigns to "h265"/"hevc" (12) and "h264"/"avc1" (7). */
        case 12:
            return pushPublishMessageVideoGenerateElementaryH265(session, holder, bytes, length, freeFlag);
        case 7:
            return pushPublishMessageVideoGenerateElementaryH264(session, holder, bytes, length, freeFlag);
        default:
            break;
    }
    /* Any other codec is handed on in place after the video header, with freeFlag 0. */
    if (pushPublishMessageGetStream(session, holder) == NULL) {
        return 1;
    }
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    handOnInPlace(b, len, pushPublishMessageGetVideoDataOffset(holder), bytes, length, freeFlag);
    return 0;
}

/* ---- ADTS ---- */

static void writeADTSHeader(uint8_t *h, uint32_t profile, uint32_t frequencyIndex, uint32_t channels,
                            uint32_t frameLength)
{
    /* A 7-byte ADTS header: sync word 0xFFF, MPEG-4 ID, layer 0 and no CRC. */
    h[0] = 0xFF;
    h[1] = 0xF1;
    h[2] = (uint8_t)((profile & 3u) << 6 | (frequencyIndex & 0x0Fu) << 2 | ((channels >> 2) & 1u));
    /* The 13-bit frame length, which counts the header, is spread over h[3] to h[5]. For 107: h[3]
       low bits 0, h[4] 0x0D, h[5] 0x7F. */
    h[3] = (uint8_t)((channels & 3u) << 6 | ((frameLength >> 11) & 3u));
    h[4] = (uint8_t)((frameLength >> 3) & 0xFFu);
    /* Buffer fullness is all ones across h[5] and h[6]; the low two bits of h[6] being 0 mean one
       raw data block. */
    h[5] = (uint8_t)((frameLength & 7u) << 5 | 0x1Fu);
    h[6] = 0xFC;
}

uint32_t pushPublishMessageAudioGenerateElementaryAAC(PushPublishSessionZORV *session,
                                                      const PushPublishMessageHolder *holder, uint8_t **bytes,
                                                      uint32_t *length, uint8_t *freeFlag)
{
    clearOut(bytes, length, freeFlag);
    const PushPublishStream *stream = pushPublishMessageGetStream(session, holder);
    /* Two bytes of the stream's audio config are needed to read the object type, frequency index
       and channel configuration. */
    if (stream == NULL || stream->audioCodecConfig == NULL || stream->audioCodecConfigLength < 2) {
        return 1;
    }
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    if (len < 2) {
        return 1; /* shorter than its header */
    }
    /* The first two body bytes are skipped; the rest is the raw frame. */
    const uint32_t payload = len - 2;
    if (payload > ADTS_MAX_FRAME_LENGTH - ADTS_HEADER_LENGTH) {
        return 1; /* the 13-bit frame length cannot describe it */
    }
    const uint8_t *asc = stream->audioCodecConfig;
    /* Example: a config of 0x12 0x10 gives object type 2, frequency index 4 and 2 channels. */
    uint32_t objectType = (uint32_t)asc[0] >> 3;
    uint32_t frequencyIndex = ((uint32_t)asc[0] & 7u) << 1 | (uint32_t)asc[1] >> 7;
    uint32_t channels = ((uint32_t)asc[1] >> 3) & 0x0Fu;
    uint8_t *out = malloc(payload + ADTS_HEADER_LENGTH);
    if (out == NULL) {
        return 1;
    }
    /* (objectType + 3) & 3 equals objectType minus 1 modulo 4, so object type 2 becomes profile 1. */
    writeADTSHeader(out, (objectType + 3u) & 3u, frequencyIndex, channels & 7u, payload + ADTS_HEADER_LENGTH);
    /* An empty payload still yields a 7-byte, header-only frame. */
    if (payload > 0) {
        memcpy(out + ADTS_HEADER_LENGTH, b + 2, payload);
    }
    setOut(bytes, length, freeFlag, out, payload + ADTS_HEADER_LENGTH, 1);
    return 0;
}

uint32_t pushPublishMessageAudioGenerateElementary(PushPublishSessionZORV *session,
                                                   const PushPublishMessageHolder *holder, uint8_t **bytes,
                                                   uint32_t *length, uint8_t *freeFlag)
{
    clearOut(bytes, length, freeFlag);
    /* AAC gets a freshly allocated ADTS frame; other codecs are passed in place after the audio
       header. */
    if (pushPublishMessageGetAudioCodec(holder) == PUSH_PUBLISH_AUDIO_CODEC_AAC) {
        return pushPublishMessageAudioGenerateElementaryAAC(session, holder, bytes, length, freeFlag);
    }
    if (pushPublishMessageGetStream(session, holder) == NULL) {
        return 1;
    }
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    handOnInPlace(b, len, pushPublishMessageGetAudioDataOffset(holder), bytes, length, freeFlag);
    return 0;
}

static const uint32_t kSampleRates[PUSH_PUBLISH_AAC_SAMPLE_RATE_COUNT] = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
static const uint32_t kChannelCounts[8] = {0, 1, 2, 3, 4, 5, 6, 8};

uint32_t pushPublishMessageAACFrameToADTSHeader(PushPublishSessionZORV *session, const PushPublishStream *stream,
                                                const uint8_t *unused, uint32_t payloadLength, uint8_t *header)
{
    (void)session;
    (void)unused;
    /* The frame bytes are never read; the header comes from the stream record and the payload
       length alone. */
    if (stream == NULL || header == NULL || payloadLength > ADTS_MAX_FRAME_LENGTH - ADTS_HEADER_LENGTH) {
        return 1;
    }
    /* aacObjectType 1 to 4 becomes profile 0 to 3; any other value gives profile 1. */
    uint32_t profile = stream->aacObjectType >= 1 && stream->aacObjectType <= 4 ? stream->aacObjectType - 1 : 1;
    /* Index 3 (48000 in kSampleRates) is used when the rate is 0 or not in the table; 44100 gives
       4. */
    uint32_t frequencyIndex = 3;
    for (uint32_t i = 0; stream->audioSampleRate != 0 && i < PUSH_PUBLISH_AAC_SAMPLE_RATE_COUNT; i++) {
        if (kSampleRates[i] == stream->audioSampleRate) {
            frequencyIndex = i;
            break;
        }
    }
    /* Channel configuration 2 is used when the count is unknown. The search starts at 1, so 0 is
       never chosen, and 8 channels give 7. */
    uint32_t channels = 2;
    for (uint32_t i = 1; stream->audioChannels != 0 && i < 8; i++) {
        if (kChannelCounts[i] == stream->audioChannels) {
            channels = i;
            break;
        }
    }
    writeADTSHeader(header, profile, frequencyIndex, channels, payloadLength + ADTS_HEADER_LENGTH);
    return 0;
}

/* ---- transport-stream fragment lists ---- */

/* 0, or 1 when the list could not grow (it is then empty). */
static uint32_t addFragment(PacketFragmentList *list, const uint8_t *data, uint32_t size)
{
    /* The fragment borrows data; the list never copies or frees the bytes. */
    PacketFragment fragment = {data, size};
    return packetFragmentListAddItem(list, &fragment);
}

static uint32_t insertFragment(PacketFragmentList *list, uint32_t index, const uint8_t *data, uint32_t size)
{
    PacketFragment fragment = {data, size};
    return packetFragmentListInsertItem(list, index, &fragment);
}

static void warnStrangeLength(uint32_t unitLength, uint32_t pos, uint32_t length)
{
    zorvPrintf("WARNING: strange nalUnit length: len:%d pos:%d frameDataLen:%d\n", (int)unitLength, (int)pos,
               (int)length);
}

typedef struct H264Notes {
    int hasAUD, hasSPS, hasPPS;
} H264Notes;

/* Start code and unit as two borrowed fragments; notes AUD, SPS and PPS. 0, or 1
 * when the list could not grow. */
static uint32_t addH264Unit(PushPublishSessionZORV *session, PacketFragmentList *list, H264Notes *notes,
                            const uint8_t *unit, uint32_t unitLength)
{
    /* The H.264 type is the low 5 bits of the unit's first byte. */
    switch (unit[0] & 0x1Fu) {
        case H264_NAL_AUD:
            notes->hasAUD = 1;
            break;
        case H264_NAL_SPS:
            notes->hasSPS = 1;
            break;
        case H264_NAL_PPS:
            notes->hasPPS = 1;
            break;
        default:
            break;
    }
    /* The start code goes in before the unit, so unit k fills fragments 2k and 2k+1. When the
       start code cannot be added, the unit is not tried. */
    return addFragment(list, session->startCode, START_CODE_LENGTH) != 0 || addFragment(list, unit, unitLength) != 0;
}

/* The AUD when the frame has none, and on a key frame the stream's SPS and PPS
 * that the frame lacks. 0, or 1 when the list could not grow. */
static uint32_t completeH264Fragments(PushPublishSessionZORV *session, const PushPublishStream *stream,
                                      uint32_t frameType, const H264Notes *notes, PacketFragmentList *list)
{
    /* at counts fragments; each unit takes two, so 2 is the position after an AUD pair. */
    uint32_t at = 0;
    if (notes->hasAUD) {
        /* The frame's own AUD is assumed to be its first unit. */
        at = 2;
    } else if (frameType >= 1 && frameType <= 3) {
        if (insertFragment(list, 0, session->startCode, START_CODE_LENGTH) != 0 ||
            insertFragment(list, 1, session->avcAUD[frameType - 1], 2) != 0) {
            return 1;
        }
        at = 2;
    }
    /* Trace for a key frame holding only [SC, IDR]: the AUD gives [SC, AUD, SC, IDR] with at 2;
       the SPS goes in at 2 and 3, making at 4; the PPS goes in at 4 and 5, leaving the IDR last.
       For frame types outside 1 to 3 without an AUD, at stays 0 and the sets go first. */
    if (frameType == FRAME_TYPE_KEY) {
        if (!notes->hasSPS && stream->sps != NULL && stream->spsLength > 0) {
            if (insertFragment(list, at, session->startCode, START_CODE_LENGTH) != 0 ||
                insertFragment(list, at + 1, stream->sps, stream->spsLength) != 0) {
                return 1;
            }
            at += 2;
        } else if (notes->hasSPS) {
            at += 2;
        }
        if (!notes->hasPPS && stream->pps != NULL && stream->ppsLength > 0) {
            if (insertFragment(list, at, session->startCode, START_CODE_LENGTH) != 0 ||
                insertFragment(list, at + 1, stream->pps, stream->ppsLength) != 0) {
                return 1;
            }
        }
    }
    return 0;
}

uint32_t pushPublishMessageH264FrameToElementaryPacketFragmentList(PushPublishSessionZORV *session,
                                                                   const PushPublishStream *stream, uint32_t frameType,
                                                                   const uint8_t *frame, uint32_t length,
                                                                   PacketFragmentList *list)
{
    /* Missing input succeeds with nothing added to the list. */
    if (list == NULL || session == NULL || stream == NULL || frame == NULL) {
        return 0;
    }
    H264Notes notes = {0, 0, 0};
    uint32_t pos = 0;
    while (pos < length) {
        /* The length prefix itself must fit before it is read. */
        uint32_t unitLength = length - pos >= 4 ? readLength(frame + pos) : 0;
        /* A zero length, or one that overruns the frame, ends the walk with a warning; the units
           before it are kept and completed. */
        if (unitLength == 0 || unitLength > length - pos - 4) {
            warnStrangeLength(unitLength, pos, length);
            break;
        }
        if (addH264Unit(session, list, &notes, frame + pos + 4, unitLength) != 0) {
            return 1; /* the list is empty: no part of the frame is left in it */
        }
        pos += 4 + unitLength;
    }
    return completeH264Fragments(session, stream, frameType, &notes, list);
}

uint32_t tsH264AnnexBFrameToPacketFragmentList(PushPublishSessionZORV *session, const PushPublishStream *stream,
                                               uint32_t frameType, const uint8_t *frame, uint32_t length,
                                               PacketFragmentList *list)
{
    /* A frame shorter than a start code succeeds with nothing added. */
    if (list == NULL || session == NULL || stream == NULL || frame == NULL || length < START_CODE_LENGTH) {
        return 0;
    }
    H264Notes notes = {0, 0, 0};
    uint32_t code = 0; /* the frame begins with a start code */
    while (code < length) {
        uint32_t unit = code + START_CODE_LENGTH;
        /* Type 0 stands for a start code at the very end, where no unit byte follows. */
        uint8_t type = unit < length ? frame[unit] & 0x1Fu : 0;
        if (type >= 1 && type <= 5) {
            /* The first slice: parameter sets and delimiters come before it, so the
             * rest of the access unit goes on as it is, start codes included. */
            if (addFragment(list, frame + code, length - code) != 0) {
                return 1;
            }
            break;
        }
        /* The unit runs from after its start code up to the position bufferUtilsNextStartCode4
           returns. */
        uint32_t next = (uint32_t)bufferUtilsNextStartCode4(frame, unit, length);
        if (next == unit || unit >= length) {
            warnStrangeLength(0, code, length); /* an empty unit */
            break;
        }
        if (addH264Unit(session, list, &notes, frame + unit, next - unit) != 0) {
            return 1;
        }
        code = next;
    }
    return completeH264Fragments(session, stream, frameType, &notes, list);
}

uint32_t pushPublishMessageH265FrameToElementaryPacketFragmentList(PushPublishSessionZORV *session,
                                                                   const PushPublishStream *stream, uint32_t frameType,
                                                                   const uint8_t *frame, uint32_t length,
                                                                   PacketFragmentList *list)
{
    (void)session;
    (void)stream;
    (void)frameType;
    (void)frame;
    (void)length;
    (void)list;
    /* The list is left untouched and the call reports success. */
    zorvPrintf("WARNING: pushPublishMessageH265FrameToElementaryPacketFragmentList: Not implemented\n");
    return 0;
}
