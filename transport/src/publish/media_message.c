/* The fields of received FLV-style media bodies and the decoder configurations
 * they carry. */
#include <stddef.h>

#include <zorv/push_publish_elementary.h>
#include <zorv/push_publish_media.h>

#include "publish/media_body.h"
#include "publish/session_p.h"

/* The value of the two bits read by the frame-type getters that marks a key frame. */
#define FRAME_TYPE_KEY 1u

/* Codec ids whose bodies carry the 5-byte header. */
static int hasLongVideoHeader(uint32_t codec)
{
    /* Only for these codec ids does byte 1 hold a packet type and bytes 2 to 4 a composition
       offset. For any other id the data begins at byte 1. */
    return codec == 7 || codec == 8 || codec == 10 || codec == 11 || codec == 12;
}

static int hasAudioPacketType(uint32_t format)
{
    /* For these sound formats byte 1 is a packet type, where 0 marks a codec configuration, and
       data starts at byte 2. */
    return format == 9 || format == 10 || format == 12;
}

PushPublishStream *pushPublishMessageGetStream(PushPublishSessionZORV *session, const PushPublishMessageHolder *holder)
{
    if (session == NULL || holder == NULL) {
        return NULL;
    }
    /* srcId is a server-side stream id, so it is mapped to the session's stream index before the
       lookup. */
    return pushPublishSessionZORVGetStream(session,
                                           pushPublishSessionZORVStreamIndexForServerId(session, holder->srcId));
}

uint32_t pushPublishMessageGetVideoFrameType(const PushPublishMessageHolder *holder)
{
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    /* The frame type is taken from bits 4 and 5 of byte 0: 0x17 gives 1 (key) and 0x27 gives 2. An
       empty body counts as an inter frame. */
    return len == 0 ? PUSH_PUBLISH_FRAME_TYPE_INTER : (uint32_t)(b[0] >> 4) & 3u;
}

uint32_t pushPublishMessageGetVideoCodec(const PushPublishMessageHolder *holder)
{
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    /* The codec is the low nibble of byte 0, e.g. 0x17 gives 7. */
    return len == 0 ? PUSH_PUBLISH_CODEC_NONE : (uint32_t)b[0] & 0x0Fu;
}

uint32_t pushPublishMessageIsVideoKeyFrame(const PushPublishMessageHolder *holder)
{
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    return len != 0 && ((b[0] >> 4) & 3u) == FRAME_TYPE_KEY;
}

int32_t pushPublishMessageGetVideoTimecodeOffset(const PushPublishMessageHolder *holder)
{
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    if (len < 5 || !hasLongVideoHeader(b[0] & 0x0Fu)) {
        return 0;
    }
    /* The 24-bit field is big-endian and sign-extended by hand. For example, bytes FF FF FE give
       0xFFFFFE, minus 0x1000000, which is -2. */
    uint32_t raw = (uint32_t)b[2] << 16 | (uint32_t)b[3] << 8 | b[4];
    return (raw & 0x800000u) ? (int32_t)raw - 0x1000000 : (int32_t)raw;
}

uint32_t pushPublishMessageGetVideoDataOffset(const PushPublishMessageHolder *holder)
{
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    /* A body too short to hold the long header is treated as having the short one, with data at
       byte 1. */
    return len >= 5 && hasLongVideoHeader(b[0] & 0x0Fu) ? 5u : 1u;
}

uint32_t pushPublishMessageIsVideoCodecConfig(const PushPublishMessageHolder *holder)
{
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    /* A video codec configuration needs a long-header body with packet type 0 in byte 1. */
    return len >= 3 && hasLongVideoHeader(b[0] & 0x0Fu) && b[1] == 0;
}

uint32_t pushPublishMessageIsVideoEnhancedSeek(const PushPublishMessageHolder *holder, uint8_t *command)
{
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    /* Only the length is tested: any 2-byte body counts, and its second byte is reported as the
       command. */
    if (len != 2) {
        return 0;
    }
    if (command != NULL) {
        *command = b[1];
    }
    return 1;
}

uint32_t pushPublishMessageGetAudioCodec(const PushPublishMessageHolder *holder)
{
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    /* The sound format is the high nibble of byte 0, e.g. 0xAF gives 10. */
    return len == 0 ? PUSH_PUBLISH_CODEC_NONE : (uint32_t)b[0] >> 4;
}

uint32_t pushPublishMessageGetAudioDataOffset(const PushPublishMessageHolder *holder)
{
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    return len >= 2 && hasAudioPacketType((uint32_t)b[0] >> 4) ? 2u : 1u;
}

uint32_t pushPublishMessageIsAudioCodecConfig(const PushPublishMessageHolder *holder)
{
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    /* For example, 0xAF 0x00 is a configuration and 0xAF 0x01 is not. */
    return len >= 2 && hasAudioPacketType((uint32_t)b[0] >> 4) && b[1] == 0;
}

/* ---- decoder configurations ---- */

uint32_t pushPublishMessageVideoSetCodecConfig(PushPublishSessionZORV *session, const PushPublishMessageHolder *holder)
{
    /* When no stream matches srcId, 0 is returned and no stream is touched. */
    if (pushPublishMessageGetStream(session, holder) == NULL) {
        return 0;
    }
    uint32_t index = pushPublishSessionZORVStreamIndexForServerId(session, holder->srcId);
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    uint32_t offset = pushPublishMessageGetVideoDataOffset(holder);
    /* A body with nothing past the header passes NULL and 0, which empties the stream's stored
       configuration. */
    const uint8_t *config = offset < len ? b + offset : NULL;
    uint32_t configLength = offset < len ? len - offset : 0;
    /* Codec 12 and codec 7 bodies are parsed as HEVC and AVC records, which also extracts their
       parameter sets. Any other codec keeps the bytes as an opaque configuration. */
    switch (pushPublishMessageGetVideoCodec(holder)) {
        case 12:
            return pushPublishSessionZORVStreamSetVideoHVCC(session, index, config, configLength);
        case 7:
            return pushPublishSessionZORVStreamSetVideoAVCC(session, index, config, configLength);
        default:
            return pushPublishSessionZORVStreamSetVideoCodecConfig(session, index, config, configLength);
    }
}

uint32_t pushPublishMessageAudioSetCodecConfig(PushPublishSessionZORV *session, const PushPublishMessageHolder *holder)
{
    if (pushPublishMessageGetStream(session, holder) == NULL) {
        return 0;
    }
    uint32_t index = pushPublishSessionZORVStreamIndexForServerId(session, holder->srcId);
    uint32_t len;
    const uint8_t *b = mediaMessageBody(holder, &len);
    uint32_t offset = pushPublishMessageGetAudioDataOffset(holder);
    /* The setter copies the bytes after the header and returns 1 only when the copy cannot be
       allocated. */
    if (offset < len) {
        return pushPublishSessionZORVStreamSetAudioCodecConfig(session, index, b + offset, len - offset);
    }
    return pushPublishSessionZORVStreamSetAudioCodecConfig(session, index, NULL, 0);
}
