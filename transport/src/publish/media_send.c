/* Media messages of a publishing session: metadata, decoder configurations, audio
 * and video frames, and the per-frame dispatchers that put the first three ahead
 * of a stream's first frames. */
#include <stdlib.h>
#include <string.h>

#include <zorv/buffer_utils.h>
#include <zorv/push_publish_media.h>

#include "publish/media_internal.h"
#include "publish/session_p.h"

/* FLV audio tag header for AAC: sound format 10, 44 kHz, 16-bit, stereo. It is the
 * same for every AAC stream: the AudioSpecificConfig carries the real values. */
#define FLV_AUDIO_HEADER_AAC 0xAFu
/* The second byte of an AAC body: 0 for the AudioSpecificConfig, 1 for a raw frame. */
#define FLV_AAC_SEQUENCE_HEADER 0x00u
#define FLV_AAC_RAW 0x01u
/* The packet type byte of a video body: 0 for the decoder configuration record, 1 for NAL units. */
#define FLV_AVC_SEQUENCE_HEADER 0x00u
#define FLV_AVC_NALU 0x01u
/* Frame type 1 in the high nibble, used for every video configuration message. */
#define FLV_VIDEO_KEY_FRAME_NIBBLE 0x10u

/* An ADTS header is 7 bytes, plus 2 when a CRC follows it. */
#define ADTS_HEADER_SIZE 7u
#define ADTS_CRC_SIZE 2u

/* The rates are ordered by the MPEG-4 sampling frequency index, so a rate's position is the index
   written into the AudioSpecificConfig, e.g. 44100 is index 4. */
static const uint32_t kAacSampleRates[PUSH_PUBLISH_AAC_SAMPLE_RATE_COUNT] = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

/* Channel configuration -> channel count. */
static const uint32_t kAacChannelConfigurations[8] = {0, 1, 2, 3, 4, 5, 6, 8};

/* With a NULL buffer this returns the table size in bytes, not the count. A size, also in bytes,
   smaller than that copies nothing and gives 0; otherwise the count of rates is returned. */
uint32_t aacSampleRates(uint32_t *buffer, uint32_t size)
{
    if (buffer == NULL) {
        return (uint32_t)sizeof kAacSampleRates;
    }
    if (size < sizeof kAacSampleRates) {
        return 0;
    }
    memcpy(buffer, kAacSampleRates, sizeof kAacSampleRates);
    return PUSH_PUBLISH_AAC_SAMPLE_RATE_COUNT;
}

static void writeLength(uint8_t *bytes, uint32_t pos, uint32_t value)
{
    /* Big-endian 32-bit write at pos. */
    bytes[pos] = (uint8_t)(value >> 24);
    bytes[pos + 1] = (uint8_t)(value >> 16);
    bytes[pos + 2] = (uint8_t)(value >> 8);
    bytes[pos + 3] = (uint8_t)value;
}

/* Each length is written over the start code it replaces, behind the walk: the
 * search for the next code starts after the open one. */
uint32_t convertStartCodesToNALLenInPlace(uint8_t *bytes, uint32_t offset, uint32_t length)
{
    /* At least 5 bytes are needed, a start code and one byte of data, and offset + length must not
       wrap. */
    if (bytes == NULL || length < 5 || offset > UINT32_MAX - length) {
        return 0;
    }
    const uint32_t end = offset + length;
    /* The data begins with a 4-byte start code. */
    if (bufferUtilsNextStartCode4(bytes, offset, offset + 4) != offset) {
        /* Data not starting with a 4-byte start code is left untouched and gives 0. */
        return 0;
    }
    uint32_t previous = offset; /* the start code whose NAL unit is open */
    uint32_t units = 1;
    for (;;) {
        /* Only 4-byte start codes split units, and a return equal to end means no further code,
           which ends the walk. */
        const uint32_t found = (uint32_t)bufferUtilsNextStartCode4(bytes, previous + 4, end);
        if (found == end) {
            break;
        }
        /* The open unit's length is what lies between its code and the next. For example, 16 bytes
           with codes at 0 and 9 get 5 written at 0, then after the loop 16 - 13 = 3 at 9, and the
           result is 2. */
        writeLength(bytes, previous, found - (previous + 4));
        previous = found;
        units++;
    }
    writeLength(bytes, previous, end - (previous + 4));
    /* Returns the number of units. The total length is unchanged, as each 4-byte code becomes a
       4-byte length. */
    return units;
}

/* ---- framing ---- */

static uint32_t sendMedia(PushPublishSessionZORV *session, const PushPublishStream *stream, uint32_t channel,
                          uint32_t messageType, uint64_t timecode, const uint8_t *head, uint32_t headLength,
                          const uint8_t *body, uint32_t bodyLength)
{
    /* Head and body are given as two pieces, framed and queued as one message on the stream's
       server stream id at the given timecode. */
    uint32_t result = pushPublishMessageFrameAndQueue(session, channel, messageType, stream->serverStreamId, timecode,
                                                      head, headLength, body, bodyLength);
    if (result != 0) {
        /* A failure is only logged here; the result goes back to the caller unchanged. */
        ZORVLogMessage(ZORV_LOG_ERROR, "Media message of %u bytes on channel %u could not be queued",
                       headLength + bodyLength, channel);
    }
    return result;
}

/* ---- metadata ---- */

static int putNumber(AMFDataObj *object, const char *key, double value)
{
    /* On failure the item is destroyed here, because the object did not take it, and 1 is
       returned. */
    AMFDataItem *item = amfDataItemNewNumber(value);
    if (item == NULL || amfDataObjPutChild(object, key, (AMFData *)item) != 0) {
        amfDataItemDestroy(item);
        return 1;
    }
    return 0;
}

static int putString(AMFDataObj *object, const char *key, const char *text)
{
    /* The same rule as putNumber, for a text value. */
    AMFDataItem *item = amfDataItemNewChars(text);
    if (item == NULL || amfDataObjPutChild(object, key, (AMFData *)item) != 0) {
        amfDataItemDestroy(item);
        return 1;
    }
    return 0;
}

/* Entries of the extra metadata are Strings, Booleans and Numbers (the setter
 * kept no others); other values are skipped. */
static int putCopy(AMFDataObj *object, const char *key, const AMFData *value)
{
    /* Values of any other kind are skipped and count as success. */
    if (!mediaIsMetadataValue(value)) {
        return 0;
    }
    AMFDataItem *copy = mediaCopyMetadataValue(value);
    if (copy == NULL || amfDataObjPutChild(object, key, (AMFData *)copy) != 0) {
        amfDataItemDestroy(copy);
        return 1;
    }
    return 0;
}

static AMFDataObj *makeMetaDataObject(const PushPublishStream *stream)
{
    AMFDataObj *object = amfDataObjNew();
    if (object == NULL) {
        return NULL;
    }
    /* Failures are collected with |= so every key is tried, and one failure discards the whole
       object. */
    int failed = 0;
    /* Codec strings are written only for AVC and HEVC; other codec ids leave the key out. */
    if (stream->videoCodecId == PUSH_PUBLISH_VIDEO_CODEC_AVC) {
        failed |= putString(object, "videocodecid", "avc1");
    } else if (stream->videoCodecId == PUSH_PUBLISH_VIDEO_CODEC_HEVC) {
        failed |= putString(object, "videocodecid", "hvc1");
    }
    if (stream->frameWidth != 0 && stream->frameHeight != 0) {
        /* The frame size is written under two pairs of names. */
        failed |= putNumber(object, "width", stream->frameWidth);
        failed |= putNumber(object, "height", stream->frameHeight);
        failed |= putNumber(object, "frameWidth", stream->frameWidth);
        failed |= putNumber(object, "frameHeight", stream->frameHeight);
    }
    if (stream->displayWidth != 0 && stream->displayHeight != 0) {
        failed |= putNumber(object, "displayWidth", stream->displayWidth);
        failed |= putNumber(object, "displayHeight", stream->displayHeight);
    }
    if (stream->frameRate > 0) {
        failed |= putNumber(object, "framerate", stream->frameRate);
    }
    if (stream->videoDataRate != 0) {
        /* The data rate is divided by 1024 (shift by 10), e.g. 2000000 becomes 1953; audiodatarate
           below does the same. */
        failed |= putNumber(object, "videodatarate", stream->videoDataRate >> 10);
    }
    if (stream->avcProfile != 0) {
        failed |= putNumber(object, "avcprofile", stream->avcProfile);
    }
    if (stream->avcLevel > 0) {
        failed |= putNumber(object, "avclevel", stream->avcLevel);
    }
    if (stream->audioCodecId == PUSH_PUBLISH_AUDIO_CODEC_AAC) {
        failed |= putString(object, "audiocodecid", "mp4a");
    }
    if (stream->audioSampleRate != 0) {
        failed |= putNumber(object, "audiosamplerate", stream->audioSampleRate);
    }
    if (stream->audioChannels != 0) {
        failed |= putNumber(object, "audiochannels", stream->audioChannels);
    }
    if (stream->audioDataRate != 0) {
        failed |= putNumber(object, "audiodatarate", stream->audioDataRate >> 10);
    }
    if (stream->aacObjectType != 0) {
        failed |= putNumber(object, "aacaot", stream->aacObjectType);
    }
    if (stream->onMetaDataExtra != NULL) {
        uint32_t taken = 0;
        /* Extra entries follow the built-in keys, with the same cap and counting as the setter
           used. */
        for (const AMFDataObjItem *entry = stream->onMetaDataExtra->first;
             entry != NULL && taken < PUSH_PUBLISH_METADATA_EXTRA_MAX; entry = entry->next, taken++) {
            if (entry->key != NULL) {
                failed |= putCopy(object, entry->key, entry->child);
            }
        }
    }
    if (failed) {
        amfDataObjDestroy(object);
        return NULL;
    }
    return object;
}

uint32_t pushPublishMessageSendOnMetaData(PushPublishSessionZORV *session, uint32_t index, uint64_t timecode)
{
    PushPublishStream *stream = pushPublishSessionZORVGetStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    /* The message is the list "@setDataFrame", "onMetaData", object, sent as AMF0 data on the
       stream's data channel. */
    AMFDataList *list = amfDataListNew();
    if (list == NULL) {
        return 1;
    }
    AMFDataItem *setDataFrame = amfDataItemNewChars("@setDataFrame");
    AMFDataItem *onMetaData = amfDataItemNewChars("onMetaData");
    AMFDataObj *object = makeMetaDataObject(stream);
    uint32_t result = 1;
    /* Each pointer is set to NULL once the list has taken it, so the cleanup below destroys only
       what the list did not take. result stays 1 unless all three adds succeeded. */
    if (amfDataListAddChild(list, (AMFData *)setDataFrame) == 0) {
        setDataFrame = NULL;
        if (amfDataListAddChild(list, (AMFData *)onMetaData) == 0) {
            onMetaData = NULL;
            if (amfDataListAddChild(list, (AMFData *)object) == 0) {
                object = NULL;
                result = pushPublishMessagePackageAndSendMessage(session, 0, NULL, NULL, list, stream->serverStreamId,
                                                                 timecode, streamIdToDataAMFObjIndex(index),
                                                                 PUSH_PUBLISH_MSG_DATA_AMF0);
            }
        }
    }
    amfDataItemDestroy(setDataFrame);
    amfDataItemDestroy(onMetaData);
    amfDataObjDestroy(object);
    /* The list is destroyed here in every case, whether the send ran or not. */
    amfDataListDestroy(list);
    if (result != 0) {
        ZORVLogMessage(ZORV_LOG_ERROR, "Metadata of stream %u could not be queued", index);
    }
    return result;
}

/* ---- audio ---- */

/* The 2-byte AudioSpecificConfig of the stream's parameters: unknown object types
 * become LC, unknown rates 48000 Hz, unknown channel counts stereo. */
static void makeAudioSpecificConfig(const PushPublishStream *stream, uint8_t out[2])
{
    uint32_t objectType = (stream->aacObjectType >= 1 && stream->aacObjectType <= 4) ? stream->aacObjectType : 2;
    uint32_t frequencyIndex = 3;
    /* The search stops at the first match; a rate of 0 skips it. */
    for (uint32_t i = 0; stream->audioSampleRate != 0 && i < PUSH_PUBLISH_AAC_SAMPLE_RATE_COUNT; i++) {
        if (kAacSampleRates[i] == stream->audioSampleRate) {
            frequencyIndex = i;
            break;
        }
    }
    uint32_t channelIndex = 2;
    /* The search starts at 1 so configuration 0 never matches. A count of 7 is not in the table
       and falls back to 2. */
    for (uint32_t i = 1; stream->audioChannels != 0 && i < 8; i++) {
        if (kAacChannelConfigurations[i] == stream->audioChannels) {
            channelIndex = i;
            break;
        }
    }
    /* For example, type 2, 44100 Hz (index 4) and 2 channels give 0x12 0x10; the defaults give
       0x11 0x90. */
    out[0] = (uint8_t)((objectType << 3) | (frequencyIndex >> 1));
    out[1] = (uint8_t)(((frequencyIndex & 1) << 7) | (channelIndex << 3));
}

uint32_t pushPublishMessageSendAudioCodecConfig(PushPublishSessionZORV *session, uint32_t index, uint64_t timecode)
{
    PushPublishStream *stream = pushPublishSessionZORVGetStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    /* The configuration is always sent as AAC, whatever audioCodecId holds. It is built from the
       stream's parameters, not from a stored configuration. */
    const uint8_t head[2] = {FLV_AUDIO_HEADER_AAC, FLV_AAC_SEQUENCE_HEADER};
    uint8_t config[2];
    makeAudioSpecificConfig(stream, config);
    return sendMedia(session, stream, streamIdToAudioAMFObjIndex(index), PUSH_PUBLISH_MSG_AUDIO, timecode, head,
                     sizeof head, config, sizeof config);
}

/* The size of the ADTS header that begins the frame and whose frame length equals
 * the data length (7, or 9 with a CRC), or 0 when the data is not one whole ADTS
 * frame. */
static uint32_t adtsHeaderSize(const uint8_t *data, uint32_t length)
{
    /* The syncword is the 12 bits FFF, and 8 bytes is the least that leaves data after a 7-byte
       header. */
    if (data == NULL || length < 8 || data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) {
        return 0;
    }
    /* A 13-bit frame length spans bytes 3 to 5: bytes 00 2E 60 give 0x2E << 3 = 368, plus 3, which
       is 371. */
    uint32_t frameLength = ((uint32_t)(data[3] & 0x03) << 11) | ((uint32_t)data[4] << 3) | ((uint32_t)data[5] >> 5);
    /* Buffers holding several frames, or part of one, do not match and are sent unchanged. */
    if (frameLength != length) {
        return 0;
    }
    /* A protection-absent bit of 0 means a CRC follows, so the header is 9 bytes. */
    uint32_t size = ADTS_HEADER_SIZE + ((data[1] & 0x01) == 0 ? ADTS_CRC_SIZE : 0);
    return size < length ? size : 0;
}

uint32_t pushPublishMessageSendAudioFrame(PushPublishSessionZORV *session, uint32_t index, uint64_t timecode,
                                          const uint8_t *data, uint32_t length)
{
    PushPublishStream *stream = pushPublishSessionZORVGetStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    if (data == NULL) {
        length = 0;
    }
    /* A skip of 0 sends the data as given. NULL data goes out as an empty body after the 2-byte
       head. */
    uint32_t skip = adtsHeaderSize(data, length);
    const uint8_t head[2] = {FLV_AUDIO_HEADER_AAC, FLV_AAC_RAW};
    return sendMedia(session, stream, streamIdToAudioAMFObjIndex(index), PUSH_PUBLISH_MSG_AUDIO, timecode, head,
                     sizeof head, data != NULL ? data + skip : NULL, length - skip);
}

/* ---- video ---- */

uint32_t pushPublishMessageSendVideoCodecConfig(PushPublishSessionZORV *session, uint32_t index, uint64_t timecode)
{
    PushPublishStream *stream = pushPublishSessionZORVGetStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    const uint8_t *record = NULL;
    uint32_t recordLength = 0;
    uint8_t *made = NULL;
    /* An avcC record stored by a setter wins; otherwise one is built from the SPS and PPS. */
    if (stream->videoCodecId == PUSH_PUBLISH_VIDEO_CODEC_AVC) {
        if (stream->avcC != NULL && stream->avcCLength > 0) {
            record = stream->avcC;
            recordLength = stream->avcCLength;
        } else if (stream->sps != NULL && stream->spsLength >= 5 && stream->spsLength <= 0xFFFF &&
                   stream->pps != NULL && stream->ppsLength > 0 && stream->ppsLength <= 0xFFFF) {
            /* The 11 fixed bytes are 6 header bytes, the 2-byte SPS length, the PPS count and the
               2-byte PPS length, so a 20-byte SPS and 4-byte PPS give 35. spsLength >= 5 keeps
               bytes 1 to 3 readable, and the 0xFFFF limits fit the 16-bit length fields. */
            recordLength = stream->spsLength + stream->ppsLength + 11;
            made = malloc(recordLength);
            if (made == NULL) {
                return 1;
            }
            uint32_t p = 0;
            made[p++] = 0x01;
            /* Profile, compatibility and level are the three bytes after the SPS's NAL header
               byte. */
            made[p++] = stream->sps[1]; /* profile */
            made[p++] = stream->sps[2]; /* compatibility */
            made[p++] = stream->sps[3]; /* level */
            /* Low two bits of 3 mean lengths of 3 + 1 = 4 bytes, matching the 4-byte lengths
               written by convertStartCodesToNALLenInPlace. */
            made[p++] = 0xFF;           /* 4-byte NAL lengths */
            /* The low five bits of 1 give one SPS. */
            made[p++] = 0xE1;           /* one SPS */
            made[p++] = (uint8_t)(stream->spsLength >> 8);
            made[p++] = (uint8_t)stream->spsLength;
            memcpy(made + p, stream->sps, stream->spsLength);
            p += stream->spsLength;
            made[p++] = 0x01; /* one PPS */
            made[p++] = (uint8_t)(stream->ppsLength >> 8);
            made[p++] = (uint8_t)stream->ppsLength;
            memcpy(made + p, stream->pps, stream->ppsLength);
            record = made;
        }
    } else if (stream->videoCodecId == PUSH_PUBLISH_VIDEO_CODEC_HEVC) {
        /* HEVC is never built from parameter sets; only a stored hvcC is sent. */
        if (stream->hvcC != NULL && stream->hvcCLength > 0) {
            record = stream->hvcC;
            recordLength = stream->hvcCLength;
        }
    }
    /* Having no record returns 0, so the dispatcher does not set needVideoConfig again. */
    if (record == NULL) {
        ZORVLogMessage(ZORV_LOG_FLOW, "No video decoder configuration for stream %u", index);
        return 0;
    }
    /* Byte 0 carries the codec id with the key-frame nibble, and the composition offset is 0. */
    const uint8_t head[5] = {(uint8_t)(((uint32_t)stream->videoCodecId & 0x0F) | FLV_VIDEO_KEY_FRAME_NIBBLE),
                             FLV_AVC_SEQUENCE_HEADER, 0, 0, 0};
    uint32_t result = sendMedia(session, stream, streamIdToVideoAMFObjIndex(index), PUSH_PUBLISH_MSG_VIDEO, timecode,
                                head, sizeof head, record, recordLength);
    /* made is freed only after sendMedia, since record points into it until then. */
    free(made);
    return result;
}

uint32_t pushPublishMessageSendVideoFrame(PushPublishSessionZORV *session, uint32_t index, uint64_t presentationTime,
                                          uint64_t decodingTime, uint32_t frameType, const uint8_t *data,
                                          uint32_t length)
{
    PushPublishStream *stream = pushPublishSessionZORVGetStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    if (data == NULL) {
        length = 0;
    }
    /* Composition offset: a signed 24-bit field. */
    int64_t offset = (int64_t)(presentationTime - decodingTime);
    /* The unsigned difference, read as signed, is negative when presentation comes before
       decoding. For example, 1040 and 1000 give 40, bytes 00 00 28; 990 and 1000 give -10, bytes
       FF FF F6. */
    if (offset > 0x7FFFFF) {
        offset = 0x7FFFFF;
    } else if (offset < -0x800000) {
        offset = -0x800000;
    }
    uint32_t composition = (uint32_t)offset & 0xFFFFFFu;
    /* frameType fills the high nibble of byte 0 and the codec id the low one. */
    const uint8_t head[5] = {(uint8_t)(((frameType & 0x0F) << 4) | ((uint32_t)stream->videoCodecId & 0x0F)),
                             FLV_AVC_NALU, (uint8_t)(composition >> 16), (uint8_t)(composition >> 8),
                             (uint8_t)composition};
    uint8_t *copy = NULL;
    const uint8_t *body = data;
    /* Only data starting with a 4-byte start code is converted, and in a private copy, so the
       caller's buffer is not changed. Other data is sent as given. */
    if (length >= 5 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        copy = malloc(length);
        if (copy == NULL) {
            ZORVLogMessage(ZORV_LOG_ERROR, "Video frame of %u bytes could not be copied", length);
            return 1;
        }
        memcpy(copy, data, length);
        convertStartCodesToNALLenInPlace(copy, 0, length);
        body = copy;
    }
    uint32_t result = sendMedia(session, stream, streamIdToVideoAMFObjIndex(index), PUSH_PUBLISH_MSG_VIDEO,
                                decodingTime, head, sizeof head, body, length);
    free(copy);
    return result;
}

/* ---- dispatchers ---- */

/* Whether a dispatcher call goes to the MPEG-TS packetizer (the session's media
 * writer, installed when MPEG-TS was chosen). */
static int isTransportStream(PushPublishSessionZORV *session, uint32_t index)
{
    /* The stream check comes first, so session->protocol is read only when the index has a stream. */
    return pushPublishSessionZORVGetStream(session, index) != NULL && session->protocol == PUSH_PUBLISH_PROTOCOL_MPEGTS;
}

/* The stream of a dispatcher call in the framed protocol, or NULL when the call
 * does nothing (*result is then its result). MPEG-TS sessions are handled by
 * the dispatchers before they get here. */
static PushPublishStream *dispatchStream(PushPublishSessionZORV *session, uint32_t index, uint32_t *result)
{
    *result = 0;
    PushPublishStream *stream = pushPublishSessionZORVGetStream(session, index);
    if (stream == NULL) {
        return NULL;
    }
    /* A session whose protocol is not ZORV gives 0 here and sends nothing. */
    if (session->protocol != PUSH_PUBLISH_PROTOCOL_ZORV) {
        return NULL;
    }
    return stream;
}

/* The metadata when it is still due. A message that could not be queued stays
 * due, so the next frame tries again. */
static uint32_t sendMetaDataIfNeeded(PushPublishSessionZORV *session, PushPublishStream *stream, uint32_t index,
                                     uint64_t timecode)
{
    if (!stream->needMetaData) {
        return 0;
    }
    stream->needMetaData = 0;
    uint32_t result = pushPublishMessageSendOnMetaData(session, index, timecode);
    if (result != 0) {
        stream->needMetaData = 1;
    }
    return result;
}

uint32_t pushPublishSessionZORVStreamAddAudioFrame(PushPublishSessionZORV *session, uint32_t index, uint64_t timecode,
                                                   const uint8_t *data, uint32_t length)
{
    if (isTransportStream(session, index)) {
        /* MPEG-TS sessions skip the metadata and configuration steps below, and the writer gets
           the frame as handed in. */
        return session->mediaWriter->addAudioFrame(session, index, timecode, data, length);
    }
    uint32_t result;
    PushPublishStream *stream = dispatchStream(session, index, &result);
    if (stream == NULL) {
        return result;
    }
    /* The order is metadata, then audio configuration, then the frame. The configuration is tried
       only when the metadata succeeded, so it never goes ahead of it. */
    result = sendMetaDataIfNeeded(session, stream, index, timecode);
    if (stream->needAudioConfig && result == 0) {
        stream->needAudioConfig = 0;
        result = pushPublishMessageSendAudioCodecConfig(session, index, timecode);
        if (result != 0) {
            stream->needAudioConfig = 1;
        }
    }
    /* The frame is sent even when an earlier step failed, and the first failure is what the call
       returns. */
    uint32_t frameResult = pushPublishMessageSendAudioFrame(session, index, timecode, data, length);
    return result != 0 ? result : frameResult;
}

uint32_t pushPublishSessionZORVStreamAddVideoFrame(PushPublishSessionZORV *session, uint32_t index,
                                                   uint64_t presentationTime, uint64_t decodingTime, uint32_t frameType,
                                                   const uint8_t *data, uint32_t length)
{
    if (isTransportStream(session, index)) {
        return session->mediaWriter->addVideoFrame(session, index, presentationTime, decodingTime, frameType, data,
                                                   length);
    }
    uint32_t result;
    PushPublishStream *stream = dispatchStream(session, index, &result);
    if (stream == NULL) {
        return result;
    }
    /* Metadata is stamped with the decoding time, while the configuration below uses the
       presentation time. */
    result = sendMetaDataIfNeeded(session, stream, index, decodingTime);
    if (stream->needVideoConfig && result == 0) {
        /* Cleared first: a configuration that cannot be made now (no parameter
         * sets yet) is not tried again. */
        stream->needVideoConfig = 0;
        result = pushPublishMessageSendVideoCodecConfig(session, index, presentationTime);
        if (result != 0) {
            stream->needVideoConfig = 1;
        }
    }
    uint32_t frameResult =
        pushPublishMessageSendVideoFrame(session, index, presentationTime, decodingTime, frameType, data, length);
    return result != 0 ? result : frameResult;
}

uint32_t pushPublishSessionZORVStreamAddDataFrame(PushPublishSessionZORV *session, uint32_t index, uint64_t timecode,
                                                  AMFDataList *list)
{
    if (isTransportStream(session, index)) {
        return session->mediaWriter->addDataFrame(session, index, timecode, list);
    }
    uint32_t result;
    PushPublishStream *stream = dispatchStream(session, index, &result);
    if (stream == NULL) {
        return result;
    }
    /* Data frames carry no codec configuration; only pending metadata goes ahead of the event. */
    result = sendMetaDataIfNeeded(session, stream, index, timecode);
    /* The event is sent even when the metadata failed, and that earlier failure is what gets
       returned. */
    uint32_t eventResult = pushPublishMessageSendStreamDataEvent(session, index, timecode, list);
    return result != 0 ? result : eventResult;
}
