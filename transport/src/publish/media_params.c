/* Stream parameters of a publishing session: names, command flags, video and audio
 * parameters, parameter sets and decoder configuration records, extra metadata. */
#include <stdlib.h>
#include <string.h>

#include <zorv/push_publish_media.h>
#include <zorv/system_utils.h>

#include "publish/media_internal.h"
#include "publish/session_p.h"

/* Every setter below goes through this lookup. When the index has no stream it does nothing and
   returns 0 where it returns a value. */
static PushPublishStream *mediaStream(PushPublishSessionZORV *session, uint32_t index)
{
    return pushPublishSessionZORVGetStream(session, index);
}

static uint32_t readU16(const uint8_t *bytes, uint32_t pos)
{
    /* Big-endian 16-bit read of bytes[pos] and bytes[pos + 1]; the caller checks that both are in
       range. */
    return ((uint32_t)bytes[pos] << 8) | bytes[pos + 1];
}

/* Replaces *slot / *slotLength by a copy of the bytes (NULL or 0 bytes: empty).
 * 0, or 1 when the copy could not be allocated (the slot is then empty). */
static uint32_t replaceBytes(uint8_t **slot, uint32_t *slotLength, const uint8_t *data, uint32_t length)
{
    /* The copy is taken before the old buffer is freed, so data may point into the current
       contents of *slot. */
    uint8_t *copy = NULL;
    uint32_t result = 0;
    if (data != NULL && length > 0) {
        copy = malloc(length);
        if (copy != NULL) {
            memcpy(copy, data, length);
        } else {
            result = 1;
            length = 0;
        }
    } else {
        length = 0;
    }
    /* The old contents are freed in every case, including failure, so the slot never keeps bytes
       with a mismatched length. */
    free(*slot);
    *slot = copy;
    *slotLength = length;
    return result;
}

static uint32_t replaceText(char **slot, const char *text)
{
    systemUtilsCopyString(slot, text);
    /* Reports 1 when text was given but the slot is NULL afterwards. A NULL text gives 0. */
    return (text != NULL && *slot == NULL) ? 1u : 0u;
}

/* A parameter set as handed in: a leading start code, or a 4-byte length prefix
 * equal to the rest of the data, is dropped. One that replaces a different set
 * (the encoder was remade, at another picture size) has the decoder
 * configuration sent again before the next video frame: the frames that follow
 * refer to the new set. */
static uint32_t replaceParameterSet(PushPublishStream *stream, uint8_t **slot, uint32_t *slotLength,
                                    const uint8_t *data, uint32_t length)
{
    /* For example, 00 00 00 01 67 ... has prefix 1 and loses its start code. A 10-byte set
       beginning 00 00 00 06 has prefix 6 = 10 - 4 and loses its length. A 3-byte start code is not
       recognised. */
    if (data != NULL && length >= 4) {
        uint32_t prefix = ((uint32_t)data[0] << 24) | ((uint32_t)data[1] << 16) | ((uint32_t)data[2] << 8) | data[3];
        if (prefix == 1u || prefix == length - 4) {
            data += 4;
            length -= 4;
        }
    }
    /* The first set stored in an empty slot never raises the flag, nor does an empty or NULL
       replacement. Only a non-empty set that differs in length or bytes from a stored one does. */
    if (*slotLength > 0 && data != NULL && length > 0 && (length != *slotLength || memcmp(*slot, data, length) != 0)) {
        stream->needVideoConfig = 1;
    }
    return replaceBytes(slot, slotLength, data, length);
}

/* ---- texts and flags ---- */

uint32_t pushPublishSessionZORVStreamSetStreamName(PushPublishSessionZORV *session, uint32_t index, const char *name)
{
    PushPublishStream *stream = mediaStream(session, index);
    /* Returns 1 only when a non-NULL name could not be copied. */
    return stream != NULL ? replaceText(&stream->name, name) : 0;
}

uint32_t pushPublishSessionZORVStreamSetHowToPublish(PushPublishSessionZORV *session, uint32_t index,
                                                     const char *howToPublish)
{
    PushPublishStream *stream = mediaStream(session, index);
    return stream != NULL ? replaceText(&stream->howToPublish, howToPublish) : 0;
}

/* Any nonzero value is stored as 1, so these flags are always 0 or 1. */
#define MEDIA_FLAG_SETTER(function, field)                                        \
    void function(PushPublishSessionZORV *session, uint32_t index, uint8_t value) \
    {                                                                             \
        PushPublishStream *stream = mediaStream(session, index);                  \
        if (stream != NULL) {                                                     \
            stream->field = value != 0;                                           \
        }                                                                         \
    }

MEDIA_FLAG_SETTER(pushPublishSessionZORVStreamSetSendFCPublish, sendFCPublish)
MEDIA_FLAG_SETTER(pushPublishSessionZORVStreamSetSendFCSubscribe, sendFCSubscribe)
MEDIA_FLAG_SETTER(pushPublishSessionZORVStreamSetSendFCAnnounce, sendFCAnnounce)
MEDIA_FLAG_SETTER(pushPublishSessionZORVStreamSetSendReleaseStream, sendReleaseStream)
MEDIA_FLAG_SETTER(pushPublishSessionZORVStreamSetSendStreamCloseCommands, sendStreamCloseCommands)

#define MEDIA_VALUE_SETTER(function, type, field)                              \
    void function(PushPublishSessionZORV *session, uint32_t index, type value) \
    {                                                                          \
        PushPublishStream *stream = mediaStream(session, index);               \
        if (stream != NULL) {                                                  \
            stream->field = value;                                             \
        }                                                                      \
    }

MEDIA_VALUE_SETTER(pushPublishSessionZORVStreamSetPlayStart, double, playStart)
MEDIA_VALUE_SETTER(pushPublishSessionZORVStreamSetPlayLen, double, playLen)

/* ---- video ---- */

MEDIA_VALUE_SETTER(pushPublishSessionZORVStreamSetVideoCodecId, int32_t, videoCodecId)
MEDIA_VALUE_SETTER(pushPublishSessionZORVStreamSetVideoFrameRate, double, frameRate)
MEDIA_VALUE_SETTER(pushPublishSessionZORVStreamSetVideoDataRate, uint32_t, videoDataRate)
MEDIA_VALUE_SETTER(pushPublishSessionZORVStreamSetVideoAVCProfile, uint32_t, avcProfile)
MEDIA_VALUE_SETTER(pushPublishSessionZORVStreamSetVideoAVCLevel, double, avcLevel)

void pushPublishSessionZORVStreamSetVideoFrameSize(PushPublishSessionZORV *session, uint32_t index, uint32_t width,
                                                   uint32_t height)
{
    PushPublishStream *stream = mediaStream(session, index);
    if (stream != NULL) {
        /* Both are stored even when zero; makeMetaDataObject writes the size keys only when width
           and height are both nonzero. */
        stream->frameWidth = width;
        stream->frameHeight = height;
    }
}

void pushPublishSessionZORVStreamSetVideoDisplaySize(PushPublishSessionZORV *session, uint32_t index, uint32_t width,
                                                     uint32_t height)
{
    PushPublishStream *stream = mediaStream(session, index);
    /* As with the frame size, the display size reaches the metadata only when both sides are
       nonzero. */
    if (stream != NULL) {
        stream->displayWidth = width;
        stream->displayHeight = height;
    }
}

uint32_t pushPublishSessionZORVStreamSetVideoNALSPS(PushPublishSessionZORV *session, uint32_t index,
                                                    const uint8_t *data, uint32_t length)
{
    PushPublishStream *stream = mediaStream(session, index);
    /* The SPS goes through the parameter-set rules above, so a changed SPS makes the next video
       frame resend the decoder configuration. */
    return stream != NULL ? replaceParameterSet(stream, &stream->sps, &stream->spsLength, data, length) : 0;
}

uint32_t pushPublishSessionZORVStreamSetVideoNALPPS(PushPublishSessionZORV *session, uint32_t index,
                                                    const uint8_t *data, uint32_t length)
{
    PushPublishStream *stream = mediaStream(session, index);
    return stream != NULL ? replaceParameterSet(stream, &stream->pps, &stream->ppsLength, data, length) : 0;
}

uint32_t pushPublishSessionZORVStreamSetVideoNALVPS(PushPublishSessionZORV *session, uint32_t index,
                                                    const uint8_t *data, uint32_t length)
{
    PushPublishStream *stream = mediaStream(session, index);
    /* The hvcC parser calls this for its type-32 units, and the same change rule applies. */
    return stream != NULL ? replaceParameterSet(stream, &stream->vps, &stream->vpsLength, data, length) : 0;
}

/*
 * AVCDecoderConfigurationRecord:
 *   0 version, 1 profile, 2 compatibility, 3 level, 4 length size - 1,
 *   5 SPS count (low 5 bits), 6..7 SPS length, SPS,
 *   PPS count, PPS length (2), PPS, ...
 * Empty parameter sets, and counts of 0, are taken as no parameter set.
 */
uint32_t pushPublishSessionZORVStreamSetVideoAVCC(PushPublishSessionZORV *session, uint32_t index, const uint8_t *data,
                                                  uint32_t length)
{
    PushPublishStream *stream = mediaStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    /* The whole record is stored first, so a record too short or odd to parse is still kept.
       Parsing only adds copies of the SPS and PPS. */
    uint32_t result = replaceBytes(&stream->avcC, &stream->avcCLength, data, length);
    /* The low five bits of byte 5 are the SPS count: 0xE1 gives 1, while 0xE0 gives 0 and stops
       here. */
    if (data == NULL || length < 8 || (data[5] & 0x1F) == 0) {
        return result;
    }
    uint32_t spsLength = readU16(data, 6);
    uint32_t spsEnd = 8 + spsLength; /* at most 65543: no overflow */
    /* spsEnd + 3 must fit in length so the PPS count at spsEnd and its 16-bit length are readable,
       and a PPS count of 0 stops the parse. For example, a 4-byte SPS gives spsEnd 12, so length
       must be at least 15. */
    if (spsLength == 0 || spsEnd + 3 > length || data[spsEnd] == 0) {
        return result;
    }
    /* Only the first SPS and first PPS are taken, and the PPS fields are read right after the
       first SPS. */
    uint32_t ppsLength = readU16(data, spsEnd + 1);
    uint32_t ppsStart = spsEnd + 3;
    /* Continuing the example, ppsStart is 15, so a 4-byte PPS needs length 19. */
    if (ppsLength == 0 || ppsStart + ppsLength > length) {
        return result;
    }
    /* Parameter sets are stored only when both were found. Either store may raise needVideoConfig,
       and result keeps any allocation failure from all three copies. */
    result |= pushPublishSessionZORVStreamSetVideoNALSPS(session, index, data + 8, spsLength);
    result |= pushPublishSessionZORVStreamSetVideoNALPPS(session, index, data + ppsStart, ppsLength);
    return result;
}

/*
 * HEVCDecoderConfigurationRecord: 22 bytes of fixed fields, 22 the array count,
 * then per array: NAL unit type (low 6 bits), NAL count (u16), and per NAL unit
 * its length (u16) and bytes. Empty NAL units are walked over.
 */
uint32_t pushPublishSessionZORVStreamSetVideoHVCC(PushPublishSessionZORV *session, uint32_t index, const uint8_t *data,
                                                  uint32_t length)
{
    enum { NAL_VPS = 32, NAL_SPS = 33, NAL_PPS = 34 };
    PushPublishStream *stream = mediaStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    /* As with avcC, the whole record is kept whether or not the walk below finds anything. */
    uint32_t result = replaceBytes(&stream->hvcC, &stream->hvcCLength, data, length);
    /* 24 bytes cover the 22 fixed bytes, the array count at 22 and at least one byte more. */
    if (data == NULL || length < 24) {
        return result;
    }
    const uint8_t *found[3] = {NULL, NULL, NULL};
    uint32_t foundLength[3] = {0, 0, 0};
    uint32_t arrays = data[22];
    uint32_t pos = 23;
    for (uint32_t a = 0; a < arrays; a++) {
        /* Each check compares the bytes left (length - pos) with what is about to be read. pos
           therefore never passes length and the subtractions cannot wrap. */
        if (length - pos < 3) {
            break;
        }
        /* The type is the low six bits, e.g. a type byte 0xA0 gives 32, the VPS. */
        uint32_t type = data[pos] & 0x3F;
        uint32_t count = readU16(data, pos + 1);
        pos += 3;
        uint32_t n = 0;
        for (; n < count; n++) {
            if (length - pos < 2) {
                break;
            }
            uint32_t nalLength = readU16(data, pos);
            if (length - pos - 2 < nalLength) {
                break;
            }
            /* Within each type the last non-empty unit wins, as later ones overwrite found. */
            if (type >= NAL_VPS && type <= NAL_PPS && nalLength > 0) {
                found[type - NAL_VPS] = data + pos + 2;
                foundLength[type - NAL_VPS] = nalLength;
            }
            pos += 2 + nalLength;
        }
        /* A unit cut short ends the whole walk, but what was found before it still counts. */
        if (n < count) {
            break;
        }
    }
    /* The NAL slots change only when all three types were found; otherwise the stored VPS, SPS and
       PPS are left as they were. */
    if (found[0] != NULL && found[1] != NULL && found[2] != NULL) {
        result |= pushPublishSessionZORVStreamSetVideoNALVPS(session, index, found[0], foundLength[0]);
        result |= pushPublishSessionZORVStreamSetVideoNALSPS(session, index, found[1], foundLength[1]);
        result |= pushPublishSessionZORVStreamSetVideoNALPPS(session, index, found[2], foundLength[2]);
    }
    return result;
}

uint32_t pushPublishSessionZORVStreamSetVideoCodecConfig(PushPublishSessionZORV *session, uint32_t index,
                                                         const uint8_t *data, uint32_t length)
{
    PushPublishStream *stream = mediaStream(session, index);
    /* An opaque configuration for codecs without a parsed record; the bytes are copied verbatim. */
    return stream != NULL ? replaceBytes(&stream->videoCodecConfig, &stream->videoCodecConfigLength, data, length) : 0;
}

/* ---- audio ---- */

MEDIA_VALUE_SETTER(pushPublishSessionZORVStreamSetAudioCodecId, int32_t, audioCodecId)
MEDIA_VALUE_SETTER(pushPublishSessionZORVStreamSetAudioSampleRate, uint32_t, audioSampleRate)
MEDIA_VALUE_SETTER(pushPublishSessionZORVStreamSetAudioChannels, uint32_t, audioChannels)
MEDIA_VALUE_SETTER(pushPublishSessionZORVStreamSetAudioDataRate, uint32_t, audioDataRate)
MEDIA_VALUE_SETTER(pushPublishSessionZORVStreamSetAudioAACObjectType, uint32_t, aacObjectType)

uint32_t pushPublishSessionZORVStreamSetAudioCodecConfig(PushPublishSessionZORV *session, uint32_t index,
                                                         const uint8_t *data, uint32_t length)
{
    PushPublishStream *stream = mediaStream(session, index);
    /* Stored verbatim; nothing here parses it into the stream's audio parameters. */
    return stream != NULL ? replaceBytes(&stream->audioCodecConfig, &stream->audioCodecConfigLength, data, length) : 0;
}

/* ---- extra metadata ---- */

int mediaIsMetadataValue(const AMFData *value)
{
    switch (amfDataGetObjectType(value)) {
        case AMFDataTypeNumber:
        case AMFDataTypeBoolean:
            return 1;
        case AMFDataTypeString:
            /* A String counts only when its text pointer is set. */
            return ((const AMFDataItem *)value)->scalar.string != NULL;
        default:
            return 0;
    }
}

AMFDataItem *mediaCopyMetadataValue(const AMFData *value)
{
    if (!mediaIsMetadataValue(value)) {
        return NULL;
    }
    const AMFDataItem *item = (const AMFDataItem *)value;
    switch (amfDataGetObjectType(value)) {
        case AMFDataTypeNumber:
            /* Numbers and Booleans copy the scalar; Strings copy item->size bytes of text. */
            return amfDataItemNewNumber(item->scalar.number);
        case AMFDataTypeBoolean:
            return amfDataItemNewBoolean(item->scalar.boolean);
        default: {
            AMFDataItem *copy = amfDataItemNewString(item->scalar.string, item->size);
            /* A string item whose text could not be made is discarded, so the caller sees NULL as
               for any failed copy. */
            if (copy != NULL && copy->scalar.string == NULL) {
                amfDataItemDestroy(copy);
                return NULL;
            }
            return copy;
        }
    }
}

static void destroyMetadataExtra(PushPublishStream *stream)
{
    /* Only an owned object is destroyed, but either way the stream forgets it. */
    if (stream->onMetaDataExtra != NULL && stream->onMetaDataExtraOwned) {
        amfDataObjDestroy(stream->onMetaDataExtra);
    }
    stream->onMetaDataExtra = NULL;
    stream->onMetaDataExtraOwned = 0;
}

uint32_t pushPublishSessionZORVStreamSetOnMetaDataExtra(PushPublishSessionZORV *session, uint32_t index,
                                                        const AMFDataObj *extra)
{
    PushPublishStream *stream = mediaStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    /* Without this check the object would be destroyed below and then read as the source of the
       copy. */
    if (extra == stream->onMetaDataExtra) {
        return 0; /* our own copy handed back: nothing changes */
    }
    /* The old extra metadata is dropped before the copy, so a failed copy leaves the stream with
       none and returns 1. */
    destroyMetadataExtra(stream);
    if (extra == NULL) {
        return 0;
    }
    AMFDataObj *copy = amfDataObjNew();
    if (copy == NULL) {
        return 1;
    }
    uint32_t taken = 0;
    /* taken counts every visited entry, skipped ones included. So at most
       PUSH_PUBLISH_METADATA_EXTRA_MAX source entries are looked at, and later ones are ignored. */
    for (const AMFDataObjItem *entry = extra->first; entry != NULL && taken < PUSH_PUBLISH_METADATA_EXTRA_MAX;
         entry = entry->next, taken++) {
        if (entry->key == NULL || !mediaIsMetadataValue(entry->child)) {
            continue; /* metadata entries are named Strings, Booleans and Numbers */
        }
        AMFDataItem *value = mediaCopyMetadataValue(entry->child);
        /* A failed copy or insert discards the partial object, together with the entries already
           placed in it. */
        if (value == NULL || amfDataObjPutChild(copy, entry->key, (AMFData *)value) != 0) {
            amfDataItemDestroy(value);
            amfDataObjDestroy(copy);
            return 1;
        }
    }
    /* The stream owns the copy; the caller's object is never kept. */
    stream->onMetaDataExtra = copy;
    stream->onMetaDataExtraOwned = 1;
    return 0;
}
