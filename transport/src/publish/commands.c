/* Framing of everything the client sends after the handshake apart from media:
 * connect with its login, the stream commands, module calls, data events, pings
 * and the control messages re-framed from the chunk form. */

#include <zorv/push_publish_session.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <zorv/str_buff.h>
#include <zorv/system_utils.h>
#include <zorv/zorv_log.h>

#include "publish/base64.h"
#include "publish/session_p.h"
#include "util/md5.h"

/* Command names that pushPublishMessageSendModuleFunctionCall refuses, compared exactly and
   case-sensitively; the NULL entry ends the scan. */
const char *const FUNCTION_NAME_BLACKLIST[] = {"connect", "createStream", "publish", "play", NULL};

/* Size of the chunk form read by pushPublishMessageSendWrap: byte 0 carries the channel in its low
   6 bits, bytes 1-3 the timestamp, byte 7 the type and bytes 8-11 the stream id, big-endian; bytes
   4-6 are not read. */
#define CHUNK_HEADER_SIZE 12u
/* Room for [Start] [received report] ... [sent report] around one message. */
#define PROTOCOL_MESSAGES_ROOM (32u + 49u + 49u)

/* ---- framing ---- */

/*
 * Frames one message and queues it; when pendingId is not 0, also registers the
 * pending handler. Nothing is queued, registered or updated when it fails.
 * forceAbsolute: control messages always carry an absolute timestamp.
 */
static uint32_t frameAndQueue(PushPublishSessionZORV *session, uint32_t channel, uint32_t messageType,
                              uint32_t streamId, uint64_t timecode, int forceAbsolute, const void *head,
                              uint32_t headLength, const void *body, uint32_t bodyLength, uint32_t pendingId,
                              PushPublishFunctionHandler handler, void *ctx, uint64_t extra)
{
    /* Summed in 64 bits so that a head and body too large together are refused instead of wrapping
       to a small length. */
    uint64_t total = (uint64_t)headLength + bodyLength;
    if (total > UINT32_MAX) {
        return 1;
    }
    ZORVHeader header;
    zorvHeaderInit(&header);
    header.messageType = messageType;
    header.channelId = channel;
    header.length = (uint32_t)total;
    header.streamId = streamId;
    /* The record may be NULL; it is then neither used for the timecode's flags nor updated at the
       end. */
    AMFObj *record = zorvChannelStatesGet(&session->sendChannels, channel);
    if (forceAbsolute) {
        header.isAbsolute = 1;
        header.timestamp = timecode;
        zorvHeaderUpdateFlags(&header);
    } else {
        zorvHeaderSetTimecode(&header, record, timecode);
    }
    /* A header that cannot carry the message is refused before the flow state moves. */
    uint8_t probe[ZORV_HEADER_MAX_SIZE];
    /* The header is written into a scratch buffer with no flow state, so a zero result means it
       cannot be encoded at all. */
    if (zorvSessionWriteHeaderInternal(NULL, &header, probe) == 0) {
        return 1;
    }

    /* Room for the message, its largest header and the protocol messages that the Start/Stop pair
       may add; clamped to what a 32-bit length can hold. */
    uint64_t capacity = total + ZORV_HEADER_MAX_SIZE + PROTOCOL_MESSAGES_ROOM;
    ByteBuffer *output = byteBufferNewLen(capacity > UINT32_MAX ? UINT32_MAX : (uint32_t)capacity);
    if (output == NULL) {
        return 1;
    }
    zorvSessionSendStart(&session->flow, output);
    int ok = zorvSessionWriteHeader(&session->flow, output, &header) != 0;
    if (ok && headLength > 0) {
        ok = byteBufferPutBytes(output, head, headLength) == headLength;
    }
    if (ok && bodyLength > 0) {
        ok = byteBufferPutBytes(output, body, bodyLength) == bodyLength;
    }
    /* Stop closes the Start only when header, head and body were all written; on any failure the
       buffer is simply destroyed below. */
    if (ok) {
        zorvSessionSendStop(&session->flow, output);
    }
    PushPublishMessage *message =
        ok ? pushPublishMessageNew(byteBufferGetBuffer(output), byteBufferGetLimit(output)) : NULL;
    if (message == NULL) {
        byteBufferDestroy(output);
        return 1;
    }
    /* The handler is registered only after the message exists, so that a registration failure can
       still undo everything and leave no entry behind. */
    if (pendingId != 0 && pushPublishSessionAddPendingCallback(session, pendingId, handler, ctx, extra) != 0) {
        /* The message's buffer pointer is cleared before it is destroyed, leaving the bytes to be
           released with output just below. */
        message->buffer = NULL;
        pushPublishMessageDestroy(message);
        byteBufferDestroy(output);
        return 1;
    }
    byteBufferMarkAsWrap(output);
    byteBufferDestroy(output);
    /* The channel record changes only once nothing can fail any more, which keeps the rule that a
       failure leaves all state as it was. */
    if (record != NULL) {
        amfObjUpdateFromHeader(record, &header);
    }
    pushPublishSessionAddMessage(session, message);
    return 0;
}

/* Public framing without a pending handler and with the timestamp form chosen from the channel
   record. A NULL session gives 0 with nothing queued; NULL data with a nonzero length gives 1. */
uint32_t pushPublishMessageFrameAndQueue(PushPublishSessionZORV *session, uint32_t channel, uint32_t messageType,
                                         uint32_t streamId, uint64_t timecode, const void *head, uint32_t headLength,
                                         const void *body, uint32_t bodyLength)
{
    if (session == NULL) {
        return 0;
    }
    if ((head == NULL && headLength > 0) || (body == NULL && bodyLength > 0)) {
        return 1;
    }
    return frameAndQueue(session, channel, messageType, streamId, timecode, 0, head, headLength, body, bodyLength, 0,
                         NULL, NULL, 0);
}

/* Builds the text only when the log level is 2 or below, the same level at which
   pushPublishMessageSendConnect builds the redacted list. */
static void logList(const char *title, AMFDataList *list)
{
    if (ZORVGetLogLevel() > 2) {
        return;
    }
    char *text = amfDataArrayToString(list);
    ZORVLogMessage(ZORV_LOG_FLOW, "%s\n", title);
    if (text != NULL) {
        ZORVLogMessage(ZORV_LOG_FLOW, "%s\n", text);
    }
    free(text);
}

/* The common sequence: serialise `list`, frame and queue it. `shown` is the list
 * that the verbose log shows, or NULL to show nothing (the connect shows a
 * redacted twin). */
static uint32_t packageAndSend(PushPublishSessionZORV *session, uint32_t functionId, PushPublishFunctionHandler handler,
                               void *ctx, AMFDataList *list, AMFDataList *shown, uint32_t streamId, uint64_t timecode,
                               uint32_t channel, uint32_t messageType)
{
    if (list == NULL) {
        return 1;
    }
    if (shown != NULL) {
        logList("Sending message with the following properties:", shown);
    }
    /* The shared context is emptied first so that nothing left from an earlier serialisation
       precedes this payload. */
    amfDataContextSerializeEmpty(session->amfContext);
    amfDataListSerialize(list, session->amfContext);
    ByteBuffer *payload = amfDataContextSerializeGetByteBuffer(session->amfContext);
    /* The timecode is also passed as the pending entry's extra value. */
    uint32_t result =
        frameAndQueue(session, channel, messageType, streamId, timecode, 0, NULL, 0, byteBufferGetBuffer(payload),
                      byteBufferGetLimit(payload), functionId, handler, ctx, timecode);
    /* Emptied only after frameAndQueue has copied the payload into its own buffer. */
    amfDataContextSerializeEmpty(session->amfContext);
    return result;
}

uint32_t pushPublishMessagePackageAndSendMessage(PushPublishSessionZORV *session, uint32_t functionId,
                                                 PushPublishFunctionHandler handler, void *ctx, AMFDataList *list,
                                                 uint32_t streamId, uint64_t timecode, uint32_t channel,
                                                 uint32_t messageType)
{
    if (session == NULL) {
        return 0;
    }
    return packageAndSend(session, functionId, handler, ctx, list, list, streamId, timecode, channel, messageType);
}

/* ---- building lists ---- */

/* Appends a value to the list; the value is destroyed when it cannot be added.
 * 0, or 1 (also for a NULL value: its allocation failed). */
static int addValue(AMFDataList *list, void *value)
{
    /* Ownership of value always passes to this call: it ends up in the list or destroyed. */
    if (value == NULL) {
        return 1;
    }
    if (amfDataListAddChild(list, value) != 0) {
        ((AMFData *)value)->destroy(value);
        return 1;
    }
    return 0;
}

/* [name, id, Null]; NULL when memory runs out. */
static AMFDataList *commandList(const char *name, uint32_t functionId)
{
    AMFDataList *list = amfDataListNew();
    if (list == NULL) {
        return NULL;
    }
    if (addValue(list, amfDataItemNewChars(name)) != 0 || addValue(list, amfDataItemNewNumber(functionId)) != 0 ||
        addValue(list, amfDataItemNewNull()) != 0) {
        amfDataListDestroy(list);
        return NULL;
    }
    return list;
}

/* Takes ownership of list and destroys it after sending; a NULL list, from a build that ran out of
   memory, gives 1, so callers can pass their build result straight in. */
static uint32_t sendList(PushPublishSessionZORV *session, AMFDataList *list, uint32_t functionId,
                         PushPublishFunctionHandler handler, uint32_t streamId)
{
    if (list == NULL) {
        return 1;
    }
    uint32_t result = packageAndSend(session, functionId, handler, NULL, list, list, streamId, 0,
                                     PUSH_PUBLISH_CHANNEL_COMMAND, PUSH_PUBLISH_MSG_COMMAND_AMF0);
    amfDataListDestroy(list);
    return result;
}

/* Skips 0 on wraparound, because id 0 means no pending handler: after UINT32_MAX is handed out,
   the next id is 1. */
static uint32_t takeFunctionId(PushPublishSessionZORV *session)
{
    uint32_t id = session->nextFunctionId++;
    if (session->nextFunctionId == 0) {
        session->nextFunctionId = 1;
    }
    return id;
}

/* A stream without a name is sent with an empty string. */
static const char *streamName(const PushPublishStream *stream)
{
    return stream->name != NULL ? stream->name : "";
}

/* [name, 0, Null, stream name] on stream id 0: releaseStream and the FC commands. */
static uint32_t sendNameCommand(PushPublishSessionZORV *session, uint32_t index, const char *name)
{
    PushPublishStream *stream = pushPublishSessionZORVGetStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    AMFDataList *list = commandList(name, 0);
    if (list != NULL && addValue(list, amfDataItemNewChars(streamName(stream))) != 0) {
        amfDataListDestroy(list);
        list = NULL;
    }
    return sendList(session, list, 0, NULL, 0);
}

uint32_t pushPublishMessageSendReleaseStream(PushPublishSessionZORV *session, uint32_t index)
{
    return sendNameCommand(session, index, "releaseStream");
}

uint32_t pushPublishMessageSendFCPublish(PushPublishSessionZORV *session, uint32_t index)
{
    return sendNameCommand(session, index, "FCPublish");
}

uint32_t pushPublishMessageSendFCAnnounce(PushPublishSessionZORV *session, uint32_t index)
{
    return sendNameCommand(session, index, "FCAnnounce");
}

uint32_t pushPublishMessageSendFCSubscribe(PushPublishSessionZORV *session, uint32_t index)
{
    return sendNameCommand(session, index, "FCSubscribe");
}

uint32_t pushPublishMessageSendFCUnpublish(PushPublishSessionZORV *session, uint32_t index)
{
    return sendNameCommand(session, index, "FCUnpublish");
}

uint32_t pushPublishMessageSendFCUnsubscribe(PushPublishSessionZORV *session, uint32_t index)
{
    return sendNameCommand(session, index, "FCUnsubscribe");
}

uint32_t pushPublishMessageSendCreateStream(PushPublishSessionZORV *session, uint32_t index)
{
    if (pushPublishSessionZORVGetStream(session, index) == NULL) {
        return 0;
    }
    /* The fresh id keys the pending createStream handler that takes the server's answer. */
    uint32_t id = takeFunctionId(session);
    return sendList(session, commandList("createStream", id), id, pushPublishMessageReceiveHandleResultCreateStream, 0);
}

uint32_t pushPublishMessageSendPublish(PushPublishSessionZORV *session, uint32_t index)
{
    PushPublishStream *stream = pushPublishSessionZORVGetStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    uint32_t id = takeFunctionId(session);
    AMFDataList *list = commandList("publish", id);
    /* howToPublish is appended only when set, so the list has four or five entries. */
    if (list != NULL &&
        (addValue(list, amfDataItemNewChars(streamName(stream))) != 0 ||
         (stream->howToPublish != NULL && addValue(list, amfDataItemNewChars(stream->howToPublish)) != 0))) {
        amfDataListDestroy(list);
        list = NULL;
    }
    /* Sent on the stream id the server assigned, unlike createStream, which goes on stream 0. */
    return sendList(session, list, id, pushPublishMessageReceiveHandleResultStreamPublish, stream->serverStreamId);
}

uint32_t pushPublishMessageSendPlay(PushPublishSessionZORV *session, uint32_t index)
{
    PushPublishStream *stream = pushPublishSessionZORVGetStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    uint32_t id = takeFunctionId(session);
    AMFDataList *list = commandList("play", id);
    if (list != NULL) {
        int failed = addValue(list, amfDataItemNewChars(streamName(stream)));
        /* Start and length are added together, and only when not both at their defaults: playStart
           0 with playLen -1 sends just the name, while playStart 5 sends 5 and -1 as well. */
        if (!failed && !(stream->playStart == 0.0 && stream->playLen == -1.0)) {
            failed = addValue(list, amfDataItemNewNumber(stream->playStart)) != 0 ||
                     addValue(list, amfDataItemNewNumber(stream->playLen)) != 0;
        }
        if (failed) {
            amfDataListDestroy(list);
            list = NULL;
        }
    }
    return sendList(session, list, id, pushPublishMessageReceiveHandleResultStreamPlay, stream->serverStreamId);
}

uint32_t pushPublishMessageSendCloseStream(PushPublishSessionZORV *session, uint32_t index)
{
    PushPublishStream *stream = pushPublishSessionZORVGetStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    return sendList(session, commandList("closeStream", 0), 0, NULL, stream->serverStreamId);
}

uint32_t pushPublishMessageSendDeleteStream(PushPublishSessionZORV *session, uint32_t index)
{
    PushPublishStream *stream = pushPublishSessionZORVGetStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    /* deleteStream goes on stream 0 and names the server's stream id as an argument, while
       closeStream goes on that stream itself. */
    AMFDataList *list = commandList("deleteStream", 0);
    if (list != NULL && addValue(list, amfDataItemNewNumber(stream->serverStreamId)) != 0) {
        amfDataListDestroy(list);
        list = NULL;
    }
    return sendList(session, list, 0, NULL, 0);
}

uint32_t pushPublishSessionZORVCloseStream(PushPublishSessionZORV *session, uint32_t index)
{
    PushPublishStream *stream = pushPublishSessionZORVGetStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    /* Any other protocol only prints a line and reports 0. */
    if (session->protocol != PUSH_PUBLISH_PROTOCOL_ZORV) {
        zorvPrintf("pushPublishSessionZORVCloseStream\n");
        return 0;
    }
    /* Every command is tried even when one before it could not be queued. */
    uint32_t failed = 0;
    /* Play sessions undo FCSubscribe and others undo FCPublish, each only when it was sent; this
       runs before closeStream and deleteStream. */
    if (session->direction == PushPublishDirectionPlay) {
        if (stream->sendFCSubscribe) {
            failed |= pushPublishMessageSendFCUnsubscribe(session, index);
        }
    } else if (stream->sendFCPublish) {
        failed |= pushPublishMessageSendFCUnpublish(session, index);
    }
    failed |= pushPublishMessageSendCloseStream(session, index);
    failed |= pushPublishMessageSendDeleteStream(session, index);
    /* 1 when any of the commands could not be queued, else 0. */
    return failed != 0 ? 1 : 0;
}

/* ---- module calls, results, data events ---- */

static void destroyValue(AMFData *value)
{
    if (value != NULL) {
        value->destroy(value);
    }
}

/* Takes ownership of argument on every path: it is destroyed on each early return, and addValue
   destroys it when it cannot join the list. */
uint32_t pushPublishMessageSendModuleFunctionCall(PushPublishSessionZORV *session, const char *name, AMFData *argument,
                                                  PushPublishFunctionHandler handler, void *ctx)
{
    if (session == NULL) {
        destroyValue(argument);
        return 0;
    }
    if (name == NULL) {
        destroyValue(argument);
        return 1;
    }
    for (const char *const *reserved = FUNCTION_NAME_BLACKLIST; *reserved != NULL; reserved++) {
        if (strcmp(name, *reserved) == 0) {
            ZORVLogMessage(ZORV_LOG_ERROR, "Function name '%s' is a reserved term and cannot be used.\n", name);
            destroyValue(argument);
            return 1;
        }
    }
    /* Without a handler the call uses id 0 and registers nothing, so no answer is expected. */
    uint32_t id = handler != NULL ? takeFunctionId(session) : 0;
    AMFDataList *list = commandList(name, id);
    if (list == NULL) {
        destroyValue(argument);
        return 1;
    }
    /* A NULL argument leaves the list at its three entries. */
    if (argument != NULL && addValue(list, argument) != 0) {
        amfDataListDestroy(list);
        return 1;
    }
    uint32_t result = packageAndSend(session, id, handler, ctx, list, list, 0, 0, PUSH_PUBLISH_CHANNEL_COMMAND,
                                     PUSH_PUBLISH_MSG_COMMAND_AMF0);
    amfDataListDestroy(list);
    return result;
}

uint32_t pushPublishMessageSendModuleFunctionResult(PushPublishSessionZORV *session, uint32_t index,
                                                    uint32_t functionId, AMFData *result, uint8_t isError)
{
    PushPublishStream *stream = pushPublishSessionZORVGetStream(session, index);
    if (stream == NULL) {
        destroyValue(result);
        return 0;
    }
    /* The list becomes [_result or _error, functionId, Null, 0, result], echoing the caller's id
       so the peer can match the answer. */
    AMFDataList *list = commandList(isError ? "_error" : "_result", functionId);
    if (list == NULL || addValue(list, amfDataItemNewNumber(0)) != 0) {
        amfDataListDestroy(list);
        destroyValue(result);
        return 1;
    }
    if (result != NULL && addValue(list, result) != 0) {
        amfDataListDestroy(list);
        return 1;
    }
    /* An answer is not a call: it registers nothing. */
    uint32_t status = packageAndSend(session, 0, NULL, NULL, list, list, stream->serverStreamId, 0,
                                     PUSH_PUBLISH_CHANNEL_COMMAND, PUSH_PUBLISH_MSG_COMMAND_AMF0);
    amfDataListDestroy(list);
    return status;
}

/* Unlike the commands, the list stays owned by the caller and is not destroyed here. */
uint32_t pushPublishMessageSendStreamDataEvent(PushPublishSessionZORV *session, uint32_t index, uint64_t timecode,
                                               AMFDataList *list)
{
    PushPublishStream *stream = pushPublishSessionZORVGetStream(session, index);
    if (stream == NULL) {
        return 0;
    }
    /* Goes on the data channel derived from the stream index, with the caller's timecode. */
    return packageAndSend(session, 0, NULL, NULL, list, list, stream->serverStreamId, timecode,
                          streamIdToDataAMFObjIndex(index), PUSH_PUBLISH_MSG_DATA_AMF0);
}

/* ---- control messages ---- */

uint32_t pushPublishMessageSendWrap(PushPublishSessionZORV *session, const uint8_t *chunk, uint32_t length)
{
    /* The chunk must be longer than its header, so it always carries at least one body byte. */
    if (session == NULL || chunk == NULL || length <= CHUNK_HEADER_SIZE) {
        return 0;
    }
    uint32_t channel = chunk[0] & 63u;
    /* Only the 24-bit timestamp field is read, and it is sent as an absolute timestamp. */
    uint64_t timestamp = ((uint32_t)chunk[1] << 16) | ((uint32_t)chunk[2] << 8) | chunk[3];
    uint32_t messageType = chunk[7];
    uint32_t streamId =
        ((uint32_t)chunk[8] << 24) | ((uint32_t)chunk[9] << 16) | ((uint32_t)chunk[10] << 8) | chunk[11];
    /* The result is how much totalBytesPending grew, so 0 marks failure and a nonzero count the
       bytes queued. */
    uint64_t before = session->totalBytesPending;
    if (frameAndQueue(session, channel, messageType, streamId, timestamp, 1, NULL, 0, chunk + CHUNK_HEADER_SIZE,
                      length - CHUNK_HEADER_SIZE, 0, NULL, NULL, 0) != 0) {
        return 0;
    }
    return (uint32_t)(session->totalBytesPending - before);
}

uint32_t pushPublishMessageSendPing(PushPublishSessionZORV *session, PushPublishFunctionHandler handler, void *ctx)
{
    if (session == NULL) {
        return 0;
    }
    /* An id is taken even without a handler, because the ping carries it. */
    uint32_t id = takeFunctionId(session);
    /* Registered before sending with the current time in milliseconds as extra; a failed
       registration sends nothing and returns 0. */
    if (handler != NULL && pushPublishSessionAddPendingCallback(session, id, handler, ctx,
                                                                (uint64_t)systemUtilsCurrentTimeMillis()) != 0) {
        return 0;
    }
    ZORVLogMessage(ZORV_LOG_FLOW, "Sending ping id %d\n", (int)id);
    /* Chunk form: channel 2, timestamp 0, length 6, type 4, stream 0; event 6, the id. */
    uint8_t chunk[CHUNK_HEADER_SIZE + 6] = {PUSH_PUBLISH_CHANNEL_CONTROL,  0, 0, 0, 0, 0, 6,
                                            PUSH_PUBLISH_MSG_USER_CONTROL, 0, 0, 0, 0, 0, 6};
    /* The id goes into bytes 14-17 big-endian, after the 2-byte event 6: id 258 gives 00 00 01 02. */
    chunk[14] = (uint8_t)(id >> 24);
    chunk[15] = (uint8_t)(id >> 16);
    chunk[16] = (uint8_t)(id >> 8);
    chunk[17] = (uint8_t)id;
    /* Framing passes pendingId 0, so the handler registered above is not registered a second time. */
    if (pushPublishMessageSendWrap(session, chunk, sizeof chunk) == 0) {
        /* Nothing went out: the reply cannot come, so drop the pending entry. */
        if (handler != NULL) {
            /* Walks the pending list by its links so that removing the head needs no special case. */
            PushPublishFunctionHolder **link = &session->pendingHandlers;
            while (*link != NULL && (*link)->functionId != id) {
                link = &(*link)->next;
            }
            if (*link != NULL) {
                PushPublishFunctionHolder *entry = *link;
                *link = entry->next;
                pushPublishSessionFunctionHolderDestroy(entry);
            }
        }
        return 0;
    }
    /* Only 0 marks failure; takeFunctionId never hands out 0 after wrapping. */
    return id;
}

/* ---- connect ---- */

/* Appends each text in turn; 1 when memory ran out for one of them (the texts
 * after it are not appended), else 0. */
static int appendAll(StrBuff *out, const char *const *texts, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (strBuffAppend(out, texts[i]) == NULL) {
            return 1;
        }
    }
    return 0;
}

/* Appends the query with every value replaced, for the log: "k=v&t" -> "k=***&***".
 * 1 when memory ran out. */
static int appendRedacted(StrBuff *out, const char *query)
{
    /* An empty segment, as between "&&", adds nothing, and a segment without "=" becomes only
       "***"; a trailing "&" is kept. */
    const char *p = query;
    while (*p != '\0') {
        const char *end = strchr(p, '&');
        size_t length = end != NULL ? (size_t)(end - p) : strlen(p);
        const char *equals = memchr(p, '=', length);
        if (equals != NULL && strBuffAppendLength(out, p, (uint32_t)(equals - p + 1)) == NULL) {
            return 1;
        }
        if (length > 0 && strBuffAppend(out, "***") == NULL) {
            return 1;
        }
        if (end == NULL) {
            break;
        }
        if (strBuffAppend(out, "&") == NULL) {
            return 1;
        }
        p = end + 1;
    }
    return 0;
}

/* Appends "?" (empty query) or "&", then the part; `shown` gets the redacted part.
 * 1 when memory ran out. */
static int appendQueryPart(StrBuff *query, StrBuff *shown, const char *part)
{
    /* The same separator goes into both buffers so that the logged query keeps the shape of the
       real one; the || chain stops at the first append that fails. */
    const char *separator = strBuffSize(query) == 0 ? "?" : "&";
    const char *texts[] = {separator, part};
    return appendAll(query, texts, 2) || strBuffAppend(shown, separator) == NULL || appendRedacted(shown, part);
}

/* Base64 of the MD5 of the concatenated texts; NULL when memory runs out. */
static char *md5Base64(const char *a, const char *b, const char *c)
{
    md5_state_t state;
    uint8_t digest[16];
    md5_init(&state);
    md5_append(&state, (const uint8_t *)a, (int)strlen(a));
    md5_append(&state, (const uint8_t *)b, (int)strlen(b));
    md5_append(&state, (const uint8_t *)c, (int)strlen(c));
    md5_finish(&state, digest);
    char *text = base64(digest, sizeof digest, NULL);
    /* Digest and hash state are zeroed before returning, as are the texts freed through wipeFree. */
    memset(digest, 0, sizeof digest);
    memset(&state, 0, sizeof state);
    return text;
}

static void wipeFree(char *text)
{
    if (text != NULL) {
        memset(text, 0, strlen(text));
        free(text);
    }
}

/* The challenge response: "&challenge=" c "&response=" r ["&opaque=" o]. Nothing is
 * appended when the random source fails (logged; the connect goes without a
 * response). 1 when memory ran out, else 0. */
static int appendChallengeResponse(PushPublishSessionZORV *session, StrBuff *query, StrBuff *shown)
{
    uint8_t challengeBytes[4];
    /* A failed random source returns 0, not 1, so the caller keeps building and sends the connect
       without challenge or response. */
    if (pushPublishClientChallengeBytes(session, challengeBytes, sizeof challengeBytes) != 0) {
        ZORVLogMessage(ZORV_LOG_ERROR, "The login challenge could not be made: no random source\n");
        return 0;
    }
    /* The response is the hash of (hash of user name, salt and password), the server's challenge
       and this client challenge of 4 random bytes. */
    char *clientChallenge = base64(challengeBytes, sizeof challengeBytes, NULL);
    char *hash1 = md5Base64(session->authUserName, session->authSalt, session->authPassword);
    char *response =
        clientChallenge != NULL && hash1 != NULL ? md5Base64(hash1, session->authChallenge, clientChallenge) : NULL;
    int failed = response == NULL;
    if (!failed) {
        const char *texts[] = {"&challenge=", clientChallenge, "&response=", response};
        /* The log gets placeholders only; challenge, response and opaque value stay out of shown. */
        failed = appendAll(query, texts, 4) || strBuffAppend(shown, "&challenge=***&response=***") == NULL;
    }
    if (!failed && session->authOpaque != NULL) {
        const char *texts[] = {"&opaque=", session->authOpaque};
        failed = appendAll(query, texts, 2) || strBuffAppend(shown, "&opaque=***") == NULL;
    }
    /* The secrets are wiped on every path, including when an allocation failed. */
    wipeFree(clientChallenge);
    wipeFree(hash1);
    wipeFree(response);
    return failed;
}

/* ["connect", id, {app, flashVer, swfUrl, tcUrl, fpad, audioCodecs, videoCodecs, pageUrl}]. */
static AMFDataList *connectList(const PushPublishSessionZORV *session, uint32_t id, const char *application,
                                const char *query)
{
    const char *scheme = session->tcUrlPrefix != NULL ? session->tcUrlPrefix : "zorv";
    const char *host = session->domain != NULL ? session->domain : "localhost";
    StrBuff *app = strBuffNew(application);
    StrBuff *tcUrl = strBuffNew(scheme);
    AMFDataObj *object = amfDataObjNew();
    AMFDataList *list = amfDataListNew();
    int failed = app == NULL || tcUrl == NULL || object == NULL || list == NULL;
    if (!failed) {
        /* app gets the same query as tcUrl appended to the application name. */
        failed = strBuffAppend(app, query) == NULL || strBuffAppend(tcUrl, "://") == NULL ||
                 strBuffAppend(tcUrl, host) == NULL ||
                 (session->port != 0 && strBuffFormatAppend(tcUrl, ":%u", (unsigned)session->port) == NULL) ||
                 strBuffAppend(tcUrl, "/") == NULL || strBuffAppend(tcUrl, application) == NULL ||
                 strBuffAppend(tcUrl, query) == NULL;
    }
    /* Every value is created before the loop; a NULL one (out of memory, or app and tcUrl after a
       failed build) marks failure. */
    struct {
        const char *key;
        AMFDataItem *value;
    } entries[] = {
        {"app", failed ? NULL : amfDataItemNewChars(app->buffer)},
        {"flashVer", amfDataItemNewChars(session->flashVersion != NULL ? session->flashVersion
                                                                       : "FMLE/3.0 (compatible; FMSc/1.0)")},
        {"swfUrl", amfDataItemNewChars(session->swfUrl != NULL ? session->swfUrl : "ZorvaTransportSDK")},
        {"tcUrl", failed ? NULL : amfDataItemNewChars(tcUrl->buffer)},
        {"fpad", amfDataItemNewBoolean(session->fpad != 0)},
        {"audioCodecs", amfDataItemNewNumber(session->audioCodecs)},
        {"videoCodecs", amfDataItemNewNumber(session->videoCodecs)},
        {"pageUrl", amfDataItemNewChars(session->pageUrl != NULL ? session->pageUrl : "")},
    };
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; i++) {
        /* Once failed, each remaining value is destroyed instead of added, so no item is left
           outside the object. */
        if (failed || entries[i].value == NULL ||
            amfDataObjPutChild(object, entries[i].key, &entries[i].value->head) != 0) {
            failed = 1;
            amfDataItemDestroy(entries[i].value);
        }
    }
    strBuffFree(app);
    strBuffFree(tcUrl);
    if (!failed) {
        failed = addValue(list, amfDataItemNewChars("connect")) != 0 || addValue(list, amfDataItemNewNumber(id)) != 0;
    }
    if (!failed) {
        /* The object is added last; until then it is not owned by the list and is destroyed
           separately on failure. */
        failed = amfDataListAddChild(list, &object->head) != 0;
    }
    if (failed) {
        amfDataObjDestroy(object);
        amfDataListDestroy(list);
        return NULL;
    }
    return list;
}

uint32_t pushPublishMessageSendConnect(PushPublishSessionZORV *session, const char *extraQuery)
{
    if (session == NULL) {
        return 0;
    }
    const char *application = session->dstApplicationName;
    if (application == NULL) {
        /* With no destination name the application is "_defapp_", plus "/_definst_" when
           sendAppInstance is set. */
        application = session->sendAppInstance ? "_defapp_/_definst_" : "_defapp_";
    }
    StrBuff *query = strBuffNew(NULL);
    StrBuff *shown = strBuffNew(NULL);
    if (query == NULL || shown == NULL) {
        strBuffFree(query);
        strBuffFree(shown);
        return 1;
    }
    /* A query cut short by a failed append would log in without its login or
     * response: the connect is then not sent at all. */
    int failed = 0;
    /* The query is built as queryStr, then the login, then extraQuery; the first part starts with
       "?" and each later part with "&". */
    if (session->queryStr != NULL && session->queryStr[0] != '\0') {
        failed = appendQueryPart(query, shown, session->queryStr);
    }
    if (!failed && session->authUserName != NULL && session->authPassword != NULL) {
        const char *separator = strBuffSize(query) == 0 ? "?" : "&";
        const char *texts[] = {separator, "authmod=adobe&user=", session->authUserName};
        const char *shownTexts[] = {separator, "authmod=adobe&user=***"};
        failed = appendAll(query, texts, 3) || appendAll(shown, shownTexts, 2);
        /* The challenge response is added only when both salt and challenge are known; without
           them the login carries just authmod and user. */
        if (!failed && session->authSalt != NULL && session->authChallenge != NULL) {
            failed = appendChallengeResponse(session, query, shown);
        }
    }
    if (!failed && extraQuery != NULL && extraQuery[0] != '\0') {
        failed = appendQueryPart(query, shown, extraQuery);
    }

    /* The id is only read here and taken at the call below, so a connect that cannot be built uses
       up no id. */
    uint32_t id = session->nextFunctionId;
    AMFDataList *list = failed ? NULL : connectList(session, id, application, query->buffer);
    AMFDataList *shownList = NULL;
    /* The redacted list is built only at the log level at which logList prints; otherwise
       shownList stays NULL and nothing is logged. */
    if (list != NULL && ZORVGetLogLevel() <= 2) {
        shownList = connectList(session, id, application, shown->buffer);
    }
    /* The real query holds the user name and response, so it is zeroed before its buffer is freed. */
    memset(query->buffer, 0, (size_t)strBuffSize(query));
    strBuffFree(query);
    strBuffFree(shown);
    if (list == NULL) {
        return 1;
    }
    takeFunctionId(session);
    uint32_t result = packageAndSend(session, id, pushPublishMessageReceiveHandleResultConnect, NULL, list, shownList,
                                     0, 0, PUSH_PUBLISH_CHANNEL_COMMAND, PUSH_PUBLISH_MSG_COMMAND_AMF0);
    amfDataListDestroy(list);
    amfDataListDestroy(shownList);
    return result;
}
