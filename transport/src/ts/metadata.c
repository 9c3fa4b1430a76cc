/* onMetaData received during playback: recognising it, and taking its media
 * parameters into the stream record. */
#include <stddef.h>

#include <zorv/push_publish_elementary.h>

#include "publish/session_p.h"

/* ASCII case-insensitive equality, whatever the process locale. */
static int equalsIgnoringCase(const char *a, const char *b)
{
    /* The loop ends at the first difference or when both strings end together; x is only tested
       for 0 after x equals y. */
    for (;; a++, b++) {
        unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
        /* Only A to Z are folded, so the result does not depend on the locale. */
        if (x >= 'A' && x <= 'Z') {
            x = (unsigned char)(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = (unsigned char)(y - 'A' + 'a');
        }
        if (x != y) {
            return 0;
        }
        if (x == 0) {
            return 1;
        }
    }
}

typedef struct CodecRow {
    /* Each row lists several accepted spellings, numeric ones such as "7" included, for one id. */
    const char *names[6]; /* NULL-terminated */
    uint32_t id;
} CodecRow;

/* Rows are searched in order and the first matching name wins, so "MP3" gives 2. */
static const CodecRow kAudioCodecs[] = {
    {{"MP4A.32", "MP4A.33", "MP4A.34", "2", NULL}, 2},
    {{"AAC", "AAC-LC", "HE-AAC", "MP4A", "10", NULL}, 10},
    {{"MP3", ".MP3", NULL}, 2},
    {{"VORBIS", NULL}, 9},
    {{"OPUS", NULL}, 12},
    {{"SPEEX", "11", NULL}, 11},
    {{"PCM_BE", NULL}, 0},
    {{"AC3", NULL}, 1},
    {{"PCM_LE", "3", NULL}, 3},
    {{"NELLYMOSER_16MONO", "4", NULL}, 4},
    {{"NELLYMOSER_8MONO", "5", NULL}, 5},
    {{"NELLYMOSER", "6", NULL}, 6},
    {{"G711_ALAW", "7", NULL}, 7},
    {{"G711_MULAW", "8", NULL}, 8},
    {{"MP3_8", "14", NULL}, 15},
};

static const CodecRow kVideoCodecs[] = {
    {{"h264", "h.264", "avc1", "7", NULL}, 7},
    {{"h265", "h.265", "hvc1", "hevc", NULL}, 12},
    {{"SPARK", NULL}, 2},
    {{"SCREEN", "3", NULL}, 3},
    {{"VP6", "4", NULL}, 4},
    {{"VP6A", "5", NULL}, 5},
    {{"SCREEN2", "6", NULL}, 6},
    {{"VP8", "VP9", NULL}, 8},
    {{"MPEG4", "MPG4", "MP4", "MP4V", NULL}, 10},
    {{"MPEG2", "MPG2", "MP2", "MP2V", NULL}, 11},
    {{"h263", "h.263", "2", NULL}, 9},
};

static uint32_t lookUp(const CodecRow *rows, size_t count, const char *name)
{
    /* Both a NULL name and an unknown name give PUSH_PUBLISH_CODEC_NONE. */
    if (name == NULL) {
        return PUSH_PUBLISH_CODEC_NONE;
    }
    for (size_t r = 0; r < count; r++) {
        for (const char *const *n = rows[r].names; *n != NULL; n++) {
            if (equalsIgnoringCase(*n, name)) {
                return rows[r].id;
            }
        }
    }
    return PUSH_PUBLISH_CODEC_NONE;
}

uint32_t pushPublishAudioCodecStringToId(const char *name)
{
    return lookUp(kAudioCodecs, sizeof kAudioCodecs / sizeof kAudioCodecs[0], name);
}

uint32_t pushPublishVideoCodecStringToId(const char *name)
{
    return lookUp(kVideoCodecs, sizeof kVideoCodecs / sizeof kVideoCodecs[0], name);
}

/* The text of a String item, else NULL. */
static const char *stringItem(const AMFDataList *list, uint32_t index)
{
    const AMFData *value = amfDataListGetChild(list, index);
    /* Returns NULL for a missing item or one that is not a String. */
    if (value == NULL || value->objectType != AMFDataTypeString) {
        return NULL;
    }
    return amfDataItemGetString((const AMFDataItem *)value);
}

uint32_t pushPublishMessageIsOnMetaData(const AMFDataList *list, AMFDataObj **object)
{
    /* The object is cleared first, so on every path where none is found it stays NULL. */
    if (object != NULL) {
        *object = NULL;
    }
    if (list == NULL || amfDataListGetCount(list) == 0) {
        return 0;
    }
    const char *first = stringItem(list, 0);
    if (first == NULL) {
        return 0;
    }
    /* A leading "@setDataFrame" moves the name to index 1 and the object to index 2; for example,
       ["@setDataFrame", "onMetaData", {...}]. */
    uint32_t nameIndex = equalsIgnoringCase(first, "@setDataFrame") ? 1 : 0;
    const char *name = stringItem(list, nameIndex);
    if (name == NULL) {
        return 0;
    }
    AMFDataObj *found = NULL;
    /* The object after the name is returned even when the name is not onMetaData. */
    if (object != NULL && amfDataListGetObj(list, nameIndex + 1, &found) == 0) {
        *object = found;
    }
    return equalsIgnoringCase(name, "onMetaData") ? 1u : 0u;
}

/* A metadata number as a whole number: truncated, clamped to 0..4294967295, and 0
 * for NaN. */
static uint32_t wholeNumber(double value)
{
    /* !(value > 0) covers NaN, zero and negatives: -5 gives 0, 29.97 gives 29, and 5e9 gives
       UINT32_MAX. */
    if (!(value > 0)) {
        return 0;
    }
    if (value >= 4294967295.0) {
        return UINT32_MAX;
    }
    return (uint32_t)value;
}

static int number(const AMFDataObj *object, const char *key, double *out)
{
    return amfDataObjGetNumber(object, key, out) == 0;
}

static void takeWhole(const AMFDataObj *object, const char *key, uint32_t *field)
{
    double value;
    /* The field keeps its value when the key is missing or not a number. */
    if (number(object, key, &value)) {
        *field = wholeNumber(value);
    }
}

/* A data rate given in kbit/s, as bits per second. */
static void takeRate(const AMFDataObj *object, const char *key, uint32_t *field)
{
    double value;
    /* The value is multiplied by 1024: 128 becomes 131072. */
    if (number(object, key, &value)) {
        *field = wholeNumber(value * 1024.0);
    }
}

uint32_t pushPublishMessageHandleStreamDataEvent(PushPublishSessionZORV *session,
                                                 const PushPublishMessageHolder *holder, const AMFDataList *list)
{
    PushPublishStream *stream = pushPublishMessageGetStream(session, holder);
    AMFDataObj *meta = NULL;
    /* The call returns 0 on every path, including when the list is not onMetaData. */
    if (stream == NULL || !pushPublishMessageIsOnMetaData(list, &meta) || meta == NULL) {
        return 0;
    }
    const char *text;
    double value;
    if (amfDataObjGetString(meta, "videocodecid", &text) == 0) {
        uint32_t id = pushPublishVideoCodecStringToId(text);
        /* An unknown codec name leaves the stored id unchanged. */
        if (id != PUSH_PUBLISH_CODEC_NONE) {
            stream->videoCodecId = (int32_t)id;
        }
    }
    takeWhole(meta, "framewidth", &stream->frameWidth);
    takeWhole(meta, "frameheight", &stream->frameHeight);
    /* displaywidth takes precedence; width is only read when it is absent. */
    if (number(meta, "displaywidth", &value) || number(meta, "width", &value)) {
        stream->displayWidth = wholeNumber(value);
    }
    if (number(meta, "displayheight", &value) || number(meta, "height", &value)) {
        stream->displayHeight = wholeNumber(value);
    }
    /* The frame rate and the AVC level are kept as doubles, without truncation. */
    if (number(meta, "framerate", &value)) {
        stream->frameRate = value;
    }
    takeRate(meta, "videodatarate", &stream->videoDataRate);
    takeWhole(meta, "avcprofile", &stream->avcProfile);
    if (number(meta, "avclevel", &value)) {
        stream->avcLevel = value;
    }
    if (amfDataObjGetString(meta, "audiocodecid", &text) == 0) {
        uint32_t id = pushPublishAudioCodecStringToId(text);
        if (id != PUSH_PUBLISH_CODEC_NONE) {
            stream->audioCodecId = (int32_t)id;
        }
    }
    takeWhole(meta, "audiosamplerate", &stream->audioSampleRate);
    takeWhole(meta, "audiochannels", &stream->audioChannels);
    takeRate(meta, "audiodatarate", &stream->audioDataRate);
    takeWhole(meta, "aacaot", &stream->aacObjectType);
    return 0;
}
