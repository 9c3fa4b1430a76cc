/* The push-publish session record: lifecycle, configuration, write queue, handler
 * lists, states and errors. */

#include <zorv/push_publish_session.h>

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <zorv/system_utils.h>
#include <zorv/zorv_log.h>

#include "publish/session_p.h"
#include "util/url_utils_internal.h"
#include "util/zorv_locale.h"

/* ---- labels ---- */

typedef struct StateLabel {
    /* The state code this entry names; lookupLabel compares it against the value it is asked for. */
    uint32_t value;
    const char *label;
} StateLabel;

/* Session state names used by the state-change log in pushPublishSessionZORVSetSessionState. A
   state missing from this table is logged as "UNDEFINED", the same text as SESSIONSTATE_UNDEFINED
   itself. */
static const StateLabel kSessionStateLabels[] = {
    {SESSIONSTATE_UNDEFINED, "UNDEFINED"},
    {SESSIONSTATE_HANDSHAKE_SERVER0_SEND, "HANDSHAKE_SERVER0_SEND"},
    {SESSIONSTATE_HANDSHAKE_SERVER0_SENT, "HANDSHAKE_SERVER0_SENT"},
    {SESSIONSTATE_HANDSHAKE_SERVER1_SEND, "HANDSHAKE_SERVER1_SEND"},
    {SESSIONSTATE_HANDSHAKE_SERVER1_SENT, "HANDSHAKE_SERVER1_SENT"},
    {SESSIONSTATE_CONNECT_SENT, "CONNECT_SENT"},
    {SESSIONSTATE_CONNECT_AUTH_NEEDAUTH, "CONNECT_AUTH_NEEDAUTH"},
    {SESSIONSTATE_CONNECT_AUTH_AUTHFAILED, "CONNECT_AUTH_AUTHFAILED"},
    {SESSIONSTATE_CONNECT_AUTH_AUTHREQ, "CONNECT_AUTH_AUTHREQ"},
    {SESSIONSTATE_CONNECT_REDIRECT, "CONNECT_REDIRECT"},
    {SESSIONSTATE_CONNECT_REJECTED, "CONNECT_REJECTED"},
    {SESSIONSTATE_PUBLISH_DENIED, "PUBLISH_DENIED"},
    {SESSIONSTATE_CONNECTED, "CONNECTED"},
    {SESSIONSTATE_CLOSING, "CLOSING"},
    {SESSIONSTATE_CLOSED, "CLOSED"},
};

/* Stream state names used by pushPublishSessionZORVStreamSetState when it logs a change. Unlisted
   values also come out as "UNDEFINED". */
static const StateLabel kStreamStateLabels[] = {
    {STREAMSTATE_UNDEFINED, "UNDEFINED"}, {STREAMSTATE_START, "START"}, {STREAMSTATE_PUBLISH, "PUBLISH"},
    {STREAMSTATE_UNPUBLISH, "UNPUBLISH"}, {STREAMSTATE_PLAY, "PLAY"},   {STREAMSTATE_PLAYFAILED, "PLAYFAILED"},
    {STREAMSTATE_PLAYSTOP, "PLAYSTOP"},
};

/* A linear search that returns the label of the first entry with the value. An unknown value gives
   "UNDEFINED", so the returned text alone cannot tell an unknown value from the UNDEFINED state. */
static const char *lookupLabel(const StateLabel *table, size_t count, uint32_t value)
{
    for (size_t i = 0; i < count; i++) {
        if (table[i].value == value) {
            return table[i].label;
        }
    }
    return "UNDEFINED";
}

const char *pushPublishSessionSessionStateLabel(uint32_t value)
{
    /* The count comes from the array's size, so entries added to the table are searched with no
       other change. */
    return lookupLabel(kSessionStateLabels, sizeof kSessionStateLabels / sizeof kSessionStateLabels[0], value);
}

const char *pushPublishSessionStreamStateLabel(uint32_t value)
{
    return lookupLabel(kStreamStateLabels, sizeof kStreamStateLabels / sizeof kStreamStateLabels[0], value);
}

/* ---- lifecycle ---- */

PushPublishSessionZORV *pushPublishSessionZORVNew(void)
{
    /* calloc leaves every pointer NULL and every count zero. pushPublishSessionZORVDestroy relies
       on this when it is called on a partly built session below. */
    PushPublishSessionZORV *session = calloc(1, sizeof *session);
    if (session == NULL) {
        return NULL;
    }
    /* The starting state before pushPublishSessionZORVPrepare moves it on. */
    session->sessionState = SESSIONSTATE_HANDSHAKE_SERVER0_SEND;
    session->logLevel = PUSH_PUBLISH_DEFAULT_LOG_LEVEL;
    zorvSessionInit(&session->flow);
    /* Function ids start at 1 because the receive dispatch uses 0 for an id that is missing or not
       a whole u32. No pending entry may carry 0. */
    session->nextFunctionId = 1;
    session->inputBufferSize = PUSH_PUBLISH_DEFAULT_INPUT_BUFFER_SIZE;
    session->windowAckSize = PUSH_PUBLISH_DEFAULT_WINDOW_ACK_SIZE;
    session->port = PUSH_PUBLISH_DEFAULT_PORT;
    session->audioCodecs = PUSH_PUBLISH_DEFAULT_AUDIO_CODECS;
    session->videoCodecs = PUSH_PUBLISH_DEFAULT_VIDEO_CODECS;
    zorvChannelStatesInit(&session->sendChannels);
    zorvChannelStatesInit(&session->receiveChannels);

    static const uint8_t startCode[4] = {0x00, 0x00, 0x00, 0x01};
    static const uint8_t avcAUD[3][2] = {{0x09, 0x10}, {0x09, 0x30}, {0x09, 0x50}};
    static const uint8_t hevcAUD[3][3] = {{0x46, 0x01, 0x10}, {0x46, 0x01, 0x30}, {0x46, 0x01, 0x50}};
    /* Each session keeps its own copy of these constant byte sequences in its fields. */
    memcpy(session->startCode, startCode, sizeof startCode);
    memcpy(session->avcAUD, avcAUD, sizeof avcAUD);
    memcpy(session->hevcAUD, hevcAUD, sizeof hevcAUD);

    /* Each session seeds its own random state at creation. */
    session->randomState = pushPublishRandomSeed();

    /* Without the "onStatus" entry, status messages dispatched by name would reach no handler and
       stream states would never change. If either step fails, the half-built session is destroyed
       and NULL is returned. */
    session->amfContext = amfDataContextSerializeNew();
    if (session->amfContext == NULL ||
        pushPublishSessionAddFunctionCallback(session, "onStatus", pushPublishMessageReceiveHandleCallbackStream,
                                              NULL) != 0) {
        pushPublishSessionZORVDestroy(session);
        return NULL;
    }
    return session;
}

/* Returns 0 on success, or 1 with the session error set. Call it after the protocol, streams and
   buffer size are configured, because it reads them all. */
uint32_t pushPublishSessionZORVPrepare(PushPublishSessionZORV *session)
{
    if (session == NULL) {
        return 0;
    }
    /* The input buffer is allocated only on the first call. A size set later with
       pushPublishSessionZORVSetInputBufferSize does not resize an existing buffer. */
    if (session->inputBuffer == NULL) {
        session->inputBuffer = byteBufferNewLen(session->inputBufferSize);
        /* A buffer object without bytes counts as a failure like a NULL one; both are released so
           the next call tries again. */
        if (session->inputBuffer == NULL || session->inputBuffer->bytes == NULL) {
            byteBufferDestroy(session->inputBuffer);
            session->inputBuffer = NULL;
            pushPublishSetSessionError(session, SESSIONERROR_ALLOCATION, "Input buffer allocation failed.");
            return 1;
        }
    }
    switch (session->protocol) {
        case PUSH_PUBLISH_PROTOCOL_ZORV:
            /* The state moves to SENT before the message is queued. If queueing fails, the state
               stays SENT and the allocation error is set. */
            pushPublishSessionZORVSetSessionState(session, SESSIONSTATE_HANDSHAKE_SERVER0_SENT);
            if (pushPublishMessageSendHandhake0(session) != 0) {
                pushPublishSetSessionError(session, SESSIONERROR_ALLOCATION, "Handshake0 message allocation failed.");
                return 1;
            }
            return 0;
        /* Every stream added so far is marked as publishing at once, since no server answer will
           ever set its state. */
        case PUSH_PUBLISH_PROTOCOL_MPEGTS:
            /* No handshake and no commands: the transport stream starts at once. */
            pushPublishSessionZORVSetSessionState(session, SESSIONSTATE_CONNECTED);
            for (uint32_t i = 0; i < session->streamCount; i++) {
                pushPublishSessionZORVStreamSetState(session, i, STREAMSTATE_PUBLISH);
            }
            /* Choosing MPEG-TS installed its writer (pushPublishSessionZORVSetProtocol). */
            if (session->mediaWriter->prepare(session) != 0) {
                pushPublishSetSessionError(session, SESSIONERROR_ALLOCATION, "TS packetizer allocation failed.");
                return 1;
            }
            return 0;
        /* Any other protocol value starts nothing and still reports success. */
        default:
            return 0;
    }
}

/* Sets CLOSING and then CLOSED, so both changes are logged. Queued messages, handlers and buffers
   stay until pushPublishSessionZORVDestroy. */
uint32_t pushPublishSessionZORVClose(PushPublishSessionZORV *session)
{
    if (session == NULL) {
        return 0;
    }
    pushPublishSessionZORVSetSessionState(session, SESSIONSTATE_CLOSING);
    pushPublishSessionZORVSetSessionState(session, SESSIONSTATE_CLOSED);
    return 0;
}

/* Reads next before freeing each entry, since the entry's link is gone once it is destroyed. */
static void destroyHolderList(PushPublishFunctionHolder *entry)
{
    while (entry != NULL) {
        PushPublishFunctionHolder *next = entry->next;
        pushPublishSessionFunctionHolderDestroy(entry);
        entry = next;
    }
}

/* The media writer frees its per-stream state first, then the stream's own text and config buffers
   are freed. onMetaDataExtra is destroyed only when the stream owns it. The slot is zeroed
   afterwards so a later use of it starts empty. */
static void destroyStream(PushPublishSessionZORV *session, PushPublishStream *stream)
{
    if (session->mediaWriter != NULL) {
        (void)session->mediaWriter->freeStream(session, stream);
    }
    free(stream->name);
    free(stream->howToPublish);
    free(stream->vps);
    free(stream->sps);
    free(stream->pps);
    free(stream->avcC);
    free(stream->hvcC);
    free(stream->videoCodecConfig);
    free(stream->audioCodecConfig);
    if (stream->onMetaDataExtraOwned) {
        amfDataObjDestroy(stream->onMetaDataExtra);
    }
    memset(stream, 0, sizeof *stream);
}

/* Frees everything the session owns: the input buffer, serializer, every queued message, both
   handler lists, every text field and every stream slot, and finally the record itself. */
void pushPublishSessionZORVDestroy(PushPublishSessionZORV *session)
{
    if (session == NULL) {
        return;
    }
    byteBufferDestroy(session->inputBuffer);
    amfDataContextSerializeDestroy(session->amfContext);
    /* Walks the write queue from its head, destroying messages whether or not they were partly
       written. */
    PushPublishMessage *message = session->writeQueueHead;
    while (message != NULL) {
        PushPublishMessage *next = message->next;
        pushPublishMessageDestroy(message);
        message = next;
    }
    destroyHolderList(session->pendingHandlers);
    destroyHolderList(session->functionHandlers);

    /* Pointers to the text fields, so one loop can wipe and free them all. */
    char **texts[] = {
        &session->tcUrlPrefix,
        &session->domain,
        &session->dstApplicationName,
        &session->queryStr,
        &session->flashVersion,
        &session->swfUrl,
        &session->pageUrl,
        &session->secureTokenSharedSecret,
        &session->authUserName,
        &session->authPassword,
        &session->authSalt,
        &session->authChallenge,
        &session->authOpaque,
        &session->redirectURL,
    };
    /* Every text is zeroed before it is freed, not only the secrets. strlen stops at the first NUL
       byte, and a NULL field is only passed to free. */
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; i++) {
        /* The password and the login values are secrets: wipe them before freeing. */
        if (*texts[i] != NULL) {
            memset(*texts[i], 0, strlen(*texts[i]));
        }
        free(*texts[i]);
    }
    /* All slots are released, not just the first streamCount. Slots never added are still zero
       from calloc, so only NULL pointers are freed for them. */
    for (uint32_t i = 0; i < PUSH_PUBLISH_STREAM_SLOTS; i++) {
        destroyStream(session, &session->streams[i]);
    }
    free(session);
}

/* ---- configuration ---- */

void pushPublishSessionZORVSetDirection(PushPublishSessionZORV *session, uint32_t direction)
{
    /* Set this before pushPublishSessionZORVAddStream. A stream reads the direction when it is
       added to choose sendFCSubscribe, and sendStreamCommands reads it again later. */
    if (session != NULL) {
        session->direction = direction;
    }
}

/* pushPublishSessionZORVSetProtocol is in ts/ts_packetizer.c: choosing the
 * transport stream installs its writer. */

static char *copyRange(const char *start, size_t length)
{
    /* A NUL-terminated copy of length bytes from start; NULL when allocation fails. */
    char *copy = malloc(length + 1);
    if (copy != NULL) {
        memcpy(copy, start, length);
        copy[length] = '\0';
    }
    return copy;
}

/* Takes ownership of text and frees whatever the slot held before. */
static void replaceText(char **slot, char *text)
{
    free(*slot);
    *slot = text;
}

/* Returns 0 on success and 1 on refusal; a NULL session returns 0. On a refusal the session's
   fields are left as they were. */
int pushPublishSessionZORVSetConnectionURL(PushPublishSessionZORV *session, const char *url)
{
    if (session == NULL) {
        return 0;
    }
    UrlParts parts;
    const UrlSplitResult split = urlUtilsSplit(url, &parts);
    /* A URL with no scheme is refused before anything is copied. */
    if (split == URL_SPLIT_NO_SCHEME) {
        return 1;
    }
    char *scheme = copyRange(parts.scheme, parts.schemeLength);
    if (scheme == NULL) {
        return 1;
    }
    /* BAD_HOST and BAD_PORT are checked only after this branch, so they do not refuse a URL that
       has no path. Domain, port and application keep their old values. */
    if (parts.path == NULL) {
        /* No application: only the scheme is taken. */
        replaceText(&session->tcUrlPrefix, scheme);
        return 0;
    }
    if (split == URL_SPLIT_BAD_HOST) {
        ZORVLogMessage(ZORV_LOG_ERROR, "Connection URL refused: the bracketed host is not closed or empty\n");
        free(scheme);
        return 1;
    }
    if (split == URL_SPLIT_BAD_PORT) {
        ZORVLogMessage(ZORV_LOG_ERROR, "Connection URL refused: the port is not a number from 1 to 65535\n");
        free(scheme);
        return 1;
    }

    /* Only these four schemes default to 443 here (the host/port split takes any
     * scheme ending in 's'): the session speaks the streaming protocol alone, and
     * callers rely on exactly this rule. */
    uint32_t port = (strcmp(scheme, "zorvs") == 0 || strcmp(scheme, "ZORVS") == 0 || strcmp(scheme, "rtmps") == 0 ||
                     strcmp(scheme, "RTMPS") == 0)
                        ? PUSH_PUBLISH_DEFAULT_SECURE_PORT
                        : PUSH_PUBLISH_DEFAULT_PORT;
    /* A port of 0 from the split means none was given. For example, an "rtmps" URL without a port
       gets PUSH_PUBLISH_DEFAULT_SECURE_PORT, while an explicit port always wins. */
    if (parts.port != 0) {
        port = parts.port;
    }

    /* The domain goes into the tcUrl of the connect command: an IPv6 literal keeps
     * its brackets there. */
    const size_t bracket = parts.hostBracketed ? 1 : 0;
    /* For a bracketed host the copy starts one byte earlier and is two bytes longer, so it takes
       in both brackets. For example, a host of length 3 inside brackets becomes a 5-byte copy. */
    char *host = copyRange(parts.host - bracket, parts.hostLength + 2 * bracket);
    char *app = copyRange(parts.path, parts.pathLength);
    char *query = parts.query != NULL ? copyRange(parts.query, parts.queryLength) : NULL;
    /* If any copy fails, all are freed together, so the session never holds a mix of old and new
       URL parts. */
    if (host == NULL || app == NULL || (parts.query != NULL && query == NULL)) {
        free(scheme);
        free(host);
        free(app);
        free(query);
        return 1;
    }
    /* The new values are committed only after every copy succeeded. A URL without a query leaves
       the earlier queryStr in place rather than clearing it. */
    replaceText(&session->tcUrlPrefix, scheme);
    replaceText(&session->domain, host);
    session->port = port;
    replaceText(&session->dstApplicationName, app);
    if (query != NULL) {
        replaceText(&session->queryStr, query);
    }
    return 0;
}

/* Each setter stores its own copy of text through systemUtilsCopyString; a NULL session makes it
   do nothing. */
#define DEFINE_TEXT_SETTER(function, field)                          \
    void function(PushPublishSessionZORV *session, const char *text) \
    {                                                                \
        if (session != NULL) {                                       \
            systemUtilsCopyString(&session->field, text);            \
        }                                                            \
    }

/* One setter per text field. Whatever was stored there is handed to systemUtilsCopyString to
   replace. */
DEFINE_TEXT_SETTER(pushPublishSessionZORVSetConnectionFlashVersion, flashVersion)
DEFINE_TEXT_SETTER(pushPublishSessionZORVSetConnectionSwfURL, swfUrl)
DEFINE_TEXT_SETTER(pushPublishSessionZORVSetConnectionPageURL, pageUrl)
DEFINE_TEXT_SETTER(pushPublishSessionZORVSetConnectionTcURLPrefix, tcUrlPrefix)
DEFINE_TEXT_SETTER(pushPublishSessionZORVSetConnectionDomain, domain)
DEFINE_TEXT_SETTER(pushPublishSessionZORVSetConnectionQueryStr, queryStr)
DEFINE_TEXT_SETTER(pushPublishSessionZORVSetConnectionSecureTokenSharedSecret, secureTokenSharedSecret)
DEFINE_TEXT_SETTER(pushPublishSessionZORVSetDstApplicationName, dstApplicationName)
DEFINE_TEXT_SETTER(pushPublishSessionZORVSetAuthUserName, authUserName)
DEFINE_TEXT_SETTER(pushPublishSessionZORVSetAuthSalt, authSalt)
DEFINE_TEXT_SETTER(pushPublishSessionZORVSetAuthChallenge, authChallenge)
DEFINE_TEXT_SETTER(pushPublishSessionZORVSetAuthOpaque, authOpaque)
DEFINE_TEXT_SETTER(pushPublishSessionZORVSetRedirectURL, redirectURL)

void pushPublishSessionZORVSetAuthPassword(PushPublishSessionZORV *session, const char *text)
{
    /* The old password is wiped before it is replaced. This is skipped when text is that same
       stored string, because wiping it first would erase the source of the copy. */
    if (session == NULL) {
        return;
    }
    if (session->authPassword != NULL && session->authPassword != text) {
        memset(session->authPassword, 0, strlen(session->authPassword));
    }
    systemUtilsCopyString(&session->authPassword, text);
}

int pushPublishSessionZORVSetConnectionPort(PushPublishSessionZORV *session, uint32_t port)
{
    if (session == NULL) {
        return 0;
    }
    /* Values from 0 to 65535 are accepted here, including 0, which the URL parser refuses. A
       larger value returns 1 and keeps the old port. */
    if (port > 65535) {
        return 1;
    }
    session->port = port;
    return 0;
}

void pushPublishSessionZORVSetConnectionAudioCodecs(PushPublishSessionZORV *session, uint32_t value)
{
    if (session != NULL) {
        session->audioCodecs = value;
    }
}

void pushPublishSessionZORVSetConnectionVideoCodecs(PushPublishSessionZORV *session, uint32_t value)
{
    if (session != NULL) {
        session->videoCodecs = value;
    }
}

void pushPublishSessionZORVSetConnectionFPad(PushPublishSessionZORV *session, uint8_t value)
{
    if (session != NULL) {
        session->fpad = value;
    }
}

void pushPublishSessionZORVSetSendAppInstance(PushPublishSessionZORV *session, uint8_t value)
{
    if (session != NULL) {
        session->sendAppInstance = value;
    }
}

int pushPublishSessionZORVSetInputBufferSize(PushPublishSessionZORV *session, uint32_t size)
{
    if (session == NULL) {
        return 0;
    }
    /* A size of 0 is refused with 1. Any other size is used only when Prepare next allocates a
       buffer. */
    if (size == 0) {
        return 1;
    }
    session->inputBufferSize = size;
    return 0;
}

void pushPublishSessionZORVSetLogLevel(PushPublishSessionZORV *session, uint32_t level)
{
    if (session == NULL) {
        return;
    }
    session->logLevel = level;
    /* The session keeps the level as given. The logger is set from it, with any level above 5
       mapped to 0. */
    ZORVSetLogLevel(level > 5 ? 0 : (int)level);
}

/* Returns the new stream's index, or PUSH_PUBLISH_NO_STREAM when PUSH_PUBLISH_MAX_STREAMS are
   already in use. A NULL session returns 0, which is also the index of a real first stream. */
uint32_t pushPublishSessionZORVAddStream(PushPublishSessionZORV *session)
{
    if (session == NULL) {
        return 0;
    }
    if (session->streamCount >= PUSH_PUBLISH_MAX_STREAMS) {
        return PUSH_PUBLISH_NO_STREAM;
    }
    uint32_t index = session->streamCount;
    PushPublishStream *stream = &session->streams[index];
    /* The slot is zeroed first, so every field not set below starts at zero. That includes
       serverStreamId, which the createStream result handler uses to find streams still waiting for
       an id. */
    memset(stream, 0, sizeof *stream);
    stream->state = STREAMSTATE_START;
    stream->index = (int32_t)index;
    /* FCSubscribe is chosen from the direction at this moment; a later direction change does not
       update streams already added. */
    stream->sendFCSubscribe = session->direction == PushPublishDirectionPlay ? 1 : 0;
    stream->sendReleaseStream = 1;
    stream->needMetaData = 1;
    stream->needVideoConfig = 1;
    stream->needAudioConfig = 1;
    stream->playStart = 0.0;
    stream->playLen = -1.0;
    stream->videoCodecId = -1;
    stream->audioCodecId = -1;
    stream->aacObjectType = 2;
    /* The count grows only once the slot is fully set, so readers of streamCount never see a
       half-built stream. */
    session->streamCount = index + 1;
    return index;
}

/* ---- getters ---- */

const char *pushPublishSessionZORVGetConnectionTcURLPrefix(const PushPublishSessionZORV *session)
{
    return session != NULL ? session->tcUrlPrefix : NULL;
}

const char *pushPublishSessionZORVGetConnectionDomain(const PushPublishSessionZORV *session)
{
    return session != NULL ? session->domain : NULL;
}

uint32_t pushPublishSessionZORVGetConnectionPort(const PushPublishSessionZORV *session)
{
    return session != NULL ? session->port : 0;
}

const char *pushPublishSessionZORVGetConnectionQueryStr(const PushPublishSessionZORV *session)
{
    return session != NULL ? session->queryStr : NULL;
}

const char *pushPublishSessionZORVGetDstApplicationName(const PushPublishSessionZORV *session)
{
    return session != NULL ? session->dstApplicationName : NULL;
}

uint32_t pushPublishSessionZORVGetNextFunctionId(const PushPublishSessionZORV *session)
{
    return session != NULL ? session->nextFunctionId : 0;
}

/* Copies text into buffer, truncated to size-1 bytes and always NUL-terminated when size > 0. It
   returns the full length, so a result >= size means the text was cut. For example, "abcdef" with
   size 4 gives "abc" and returns 6. A NULL buffer or size 0 only measures the text; NULL text
   leaves an empty buffer and returns 0. */
static uint32_t copyOut(const char *text, char *buffer, uint32_t size)
{
    if (buffer != NULL && size > 0) {
        buffer[0] = '\0';
    }
    if (text == NULL) {
        return 0;
    }
    size_t length = strlen(text);
    if (buffer != NULL && size > 0) {
        size_t n = length < size - 1 ? length : size - 1;
        memcpy(buffer, text, n);
        buffer[n] = '\0';
    }
    return length > UINT32_MAX ? UINT32_MAX : (uint32_t)length;
}

uint32_t pushPublishSessionZORVGetAuthSalt(const PushPublishSessionZORV *session, char *buffer, uint32_t size)
{
    /* A NULL session behaves like an absent value: the buffer is emptied and 0 is returned. */
    return copyOut(session != NULL ? session->authSalt : NULL, buffer, size);
}

uint32_t pushPublishSessionZORVGetAuthChallenge(const PushPublishSessionZORV *session, char *buffer, uint32_t size)
{
    return copyOut(session != NULL ? session->authChallenge : NULL, buffer, size);
}

uint32_t pushPublishSessionZORVGetAuthOpaque(const PushPublishSessionZORV *session, char *buffer, uint32_t size)
{
    return copyOut(session != NULL ? session->authOpaque : NULL, buffer, size);
}

uint32_t pushPublishSessionZORVGetRedirectURL(const PushPublishSessionZORV *session, char *buffer, uint32_t size)
{
    return copyOut(session != NULL ? session->redirectURL : NULL, buffer, size);
}

/* ---- write queue ---- */

PushPublishMessage *pushPublishMessageNew(uint8_t *buffer, uint32_t length)
{
    /* The message takes ownership of buffer. data starts at the buffer and bytesWritten starts at
       0. calloc leaves next and release NULL. */
    PushPublishMessage *message = calloc(1, sizeof *message);
    if (message != NULL) {
        message->buffer = buffer;
        message->data = buffer;
        message->length = length;
    }
    return message;
}

void pushPublishMessageDestroy(PushPublishMessage *message)
{
    if (message == NULL) {
        return;
    }
    /* When a release hook is set, it replaces both frees below and must dispose of the message
       itself. */
    if (message->release != NULL) {
        message->release(message);
        return;
    }
    free(message->buffer);
    free(message);
}

/* Appends at the tail and adds only the message's unsent bytes to totalBytesPending. */
void pushPublishSessionAddMessage(PushPublishSessionZORV *session, PushPublishMessage *message)
{
    if (session == NULL || message == NULL) {
        return;
    }
    message->next = NULL;
    if (session->writeQueueTail != NULL) {
        session->writeQueueTail->next = message;
    } else {
        session->writeQueueHead = message;
    }
    session->writeQueueTail = message;
    session->totalBytesPending += message->length - message->bytesWritten;
}

/* Takes ownership of output on every path. With a NULL session it is destroyed and 0 is returned;
   a NULL output returns 1. */
uint32_t pushPublishSessionQueueByteBuffer(PushPublishSessionZORV *session, ByteBuffer *output)
{
    if (session == NULL) {
        byteBufferDestroy(output);
        return 0;
    }
    if (output == NULL) {
        return 1;
    }
    PushPublishMessage *message = pushPublishMessageNew(byteBufferGetBuffer(output), byteBufferGetLimit(output));
    if (message == NULL) {
        byteBufferDestroy(output);
        return 1;
    }
    /* The message now points at the buffer's bytes, so the ByteBuffer is marked as a wrap before
       being destroyed. Those bytes are later freed with the message by pushPublishMessageDestroy. */
    byteBufferMarkAsWrap(output);
    byteBufferDestroy(output);
    pushPublishSessionAddMessage(session, message);
    return 0;
}

/* The head is the next message to write. Messages must be completed in queue order, as
   pushPublishSessionZORVIncrementMessageBytesWritten checks. */
PushPublishMessage *pushPublishSessionZORVGetMessagesToWrite(PushPublishSessionZORV *session)
{
    return session != NULL ? session->writeQueueHead : NULL;
}

uint8_t *pushPublishSessionZORVGetMessagesToWritePtr(PushPublishSessionZORV *session, PushPublishMessage *message)
{
    if (session == NULL || message == NULL) {
        return NULL;
    }
    /* Points past the bytes already written, so a partial write resumes where it stopped. */
    return message->data + message->bytesWritten;
}

uint32_t pushPublishSessionZORVGetMessagesToWriteLen(PushPublishSessionZORV *session, PushPublishMessage *message)
{
    /* An inconsistent message, with more written than its length, reports nothing left to write. */
    if (session == NULL || message == NULL || message->bytesWritten > message->length) {
        return 0;
    }
    return message->length - message->bytesWritten;
}

/* Records n more bytes sent for the message; returns 0 on success and 1 on a refusal. For example,
   with length 100 and 60 written, n = 40 completes the message, pops it from the head and destroys
   it. n = 50 returns 1 and changes nothing. */
uint32_t pushPublishSessionZORVIncrementMessageBytesWritten(PushPublishSessionZORV *session,
                                                            PushPublishMessage *message, uint32_t n)
{
    if (session == NULL) {
        return 0;
    }
    if (message == NULL || message->bytesWritten > message->length || n > message->length - message->bytesWritten) {
        return 1;
    }
    session->totalBytesWritten += n;
    /* The pending total is clamped at 0 rather than wrapping below it. */
    session->totalBytesPending = session->totalBytesPending >= n ? session->totalBytesPending - n : 0;
    message->bytesWritten += n;
    if (message->bytesWritten < message->length) {
        return 0;
    }
    /* A message completed while it is not the head is left queued and the session error is set.
       Its byte counters have already been advanced by then. */
    if (message != session->writeQueueHead) {
        pushPublishSetSessionError(session, SESSIONERROR_WRITE_ORDER, "Write message out of order.");
        return 1;
    }
    session->writeQueueHead = message->next;
    /* When the last message leaves, the tail is cleared too, so the next
       pushPublishSessionAddMessage sets the head again. */
    if (session->writeQueueTail == message) {
        session->writeQueueTail = NULL;
    }
    pushPublishMessageDestroy(message);
    return 0;
}

uint64_t pushPublishSessionZORVGetTotalBytesPending(const PushPublishSessionZORV *session)
{
    return session != NULL ? session->totalBytesPending : 0;
}

uint64_t pushPublishSessionZORVGetTotalBytesWritten(const PushPublishSessionZORV *session)
{
    return session != NULL ? session->totalBytesWritten : 0;
}

uint64_t pushPublishSessionZORVGetTotalBytesRead(const PushPublishSessionZORV *session)
{
    return session != NULL ? session->totalBytesRead : 0;
}

/* ---- handlers ---- */

static void appendHolder(PushPublishFunctionHolder **list, PushPublishFunctionHolder *entry)
{
    /* Walks to the end of the list, so entries stay in the order they were added. */
    while (*list != NULL) {
        list = &(*list)->next;
    }
    *list = entry;
}

/* Registers a handler for calls with this name. Duplicate names are kept, and the dispatcher runs
   every matching entry. An entry named "onCall" receives every call that is not a result. */
uint32_t pushPublishSessionAddFunctionCallback(PushPublishSessionZORV *session, const char *name,
                                               PushPublishFunctionHandler handler, void *ctx)
{
    if (session == NULL) {
        return 0;
    }
    if (name == NULL) {
        return 1;
    }
    PushPublishFunctionHolder *entry = calloc(1, sizeof *entry);
    if (entry == NULL) {
        return 1;
    }
    systemUtilsCopyString(&entry->name, name);
    if (entry->name == NULL) {
        free(entry);
        return 1;
    }
    entry->handler = handler;
    entry->ctx = ctx;
    appendHolder(&session->functionHandlers, entry);
    return 0;
}

/* Registers a one-shot handler for the result or ping answer carrying functionId. Entries are
   appended, so the oldest entry with an id is the one taken. For ping entries, extra holds the
   send time in milliseconds that the ping answer reports as timeSent. */
uint32_t pushPublishSessionAddPendingCallback(PushPublishSessionZORV *session, uint32_t functionId,
                                              PushPublishFunctionHandler handler, void *ctx, uint64_t extra)
{
    if (session == NULL) {
        return 0;
    }
    PushPublishFunctionHolder *entry = calloc(1, sizeof *entry);
    if (entry == NULL) {
        return 1;
    }
    entry->functionId = functionId;
    entry->handler = handler;
    entry->ctx = ctx;
    entry->extra = extra;
    appendHolder(&session->pendingHandlers, entry);
    return 0;
}

/* Frees the copied name (NULL for pending entries) and the entry itself. */
void pushPublishSessionFunctionHolderDestroy(PushPublishFunctionHolder *entry)
{
    if (entry != NULL) {
        free(entry->name);
        free(entry);
    }
}

/* ---- states and errors ---- */

uint32_t pushPublishSessionZORVSetSessionState(PushPublishSessionZORV *session, uint32_t value)
{
    /* Any value is accepted with no transition rule. A change is logged only when the value
       actually differs; a NULL session returns 1. */
    if (session == NULL) {
        return 1;
    }
    uint32_t old = session->sessionState;
    session->sessionState = value;
    if (old != value) {
        ZORVLogMessage(ZORV_LOG_FLOW, "Session state changed from %s to %s\n", pushPublishSessionSessionStateLabel(old),
                       pushPublishSessionSessionStateLabel(value));
    }
    return 0;
}

uint32_t pushPublishSessionZORVStreamSetState(PushPublishSessionZORV *session, uint32_t index, uint32_t value)
{
    /* An index at or beyond streamCount, including PUSH_PUBLISH_NO_STREAM, returns 1 and changes
       nothing. */
    if (session == NULL || index >= session->streamCount) {
        return 1;
    }
    PushPublishStream *stream = &session->streams[index];
    uint32_t old = stream->state;
    stream->state = value;
    if (old != value) {
        ZORVLogMessage(ZORV_LOG_FLOW, "Stream %d state changed from %s to %s\n", (int)index,
                       pushPublishSessionStreamStateLabel(old), pushPublishSessionStreamStateLabel(value));
    }
    return 0;
}

/* Sets the code and formats the description into the fixed buffer, truncated to fit. Code 0 or a
   NULL format leaves an empty description, which is how an error is cleared. A formatting failure
   also empties it. */
void pushPublishSetSessionError(PushPublishSessionZORV *session, uint32_t code, const char *format, ...)
{
    if (session == NULL) {
        return;
    }
    session->sessionError = code;
    session->sessionErrorDescription[0] = '\0';
    if (code == 0 || format == NULL) {
        return;
    }
    va_list args;
    va_start(args, format);
    int count = zorvVsnprintfC(session->sessionErrorDescription, sizeof session->sessionErrorDescription, format, args);
    va_end(args);
    if (count < 0) {
        session->sessionErrorDescription[0] = '\0';
    }
    ZORVLogMessage(ZORV_LOG_ERROR, "%s (error code: %d)\n", session->sessionErrorDescription, (int)code);
}

/* Like pushPublishSetSessionError, but the text is copied as it is, so a "%" from the server is
   not read as a format. Text longer than the buffer is cut to fit. */
void pushPublishSetSessionErrorText(PushPublishSessionZORV *session, uint32_t code, const char *text)
{
    if (session == NULL) {
        return;
    }
    session->sessionError = code;
    session->sessionErrorDescription[0] = '\0';
    if (code == 0 || text == NULL) {
        return;
    }
    copyOut(text, session->sessionErrorDescription, sizeof session->sessionErrorDescription);
    ZORVLogMessage(ZORV_LOG_ERROR, "%s (error code: %d)\n", session->sessionErrorDescription, (int)code);
}

uint32_t pushPublishSessionZORVGetSessionState(const PushPublishSessionZORV *session)
{
    return session != NULL ? session->sessionState : 0;
}

uint32_t pushPublishSessionZORVGetSessionError(const PushPublishSessionZORV *session)
{
    return session != NULL ? session->sessionError : 0;
}

const char *pushPublishSessionZORVGetSessionErrorDescription(const PushPublishSessionZORV *session)
{
    return session != NULL ? session->sessionErrorDescription : NULL;
}

/* Code 0 with no format empties both the code and the description. */
void pushPublishSessionZORVClearError(PushPublishSessionZORV *session)
{
    pushPublishSetSessionError(session, 0, NULL);
}

/* ---- streams and channels ---- */

PushPublishStream *pushPublishSessionZORVGetStream(PushPublishSessionZORV *session, uint32_t index)
{
    /* Only streams already added are returned; any other index gives NULL. */
    if (session == NULL || index >= session->streamCount) {
        return NULL;
    }
    return &session->streams[index];
}

uint32_t pushPublishSessionZORVGetStreamCount(const PushPublishSessionZORV *session)
{
    return session != NULL ? session->streamCount : 0;
}

uint32_t pushPublishSessionZORVStreamGetState(const PushPublishSessionZORV *session, uint32_t index)
{
    if (session == NULL || index >= session->streamCount) {
        return 0;
    }
    return session->streams[index].state;
}

/* Server id 0 matches nothing, because streams still waiting for their createStream result also
   hold 0 and must not be picked. */
uint32_t pushPublishSessionZORVStreamIndexForServerId(const PushPublishSessionZORV *session, uint32_t streamId)
{
    if (session == NULL || streamId == 0) {
        return PUSH_PUBLISH_NO_STREAM;
    }
    for (uint32_t i = 0; i < session->streamCount; i++) {
        if (session->streams[i].serverStreamId == streamId) {
            return i;
        }
    }
    return PUSH_PUBLISH_NO_STREAM;
}

/* Updates the send-side state of the header's channel from the header and returns it. The result
   is NULL when the channel lookup fails. */
AMFObj *pushPublishMessagesUpdateReqAMFObj(PushPublishSessionZORV *session, const ZORVHeader *header)
{
    if (session == NULL || header == NULL) {
        return NULL;
    }
    AMFObj *channel = zorvChannelStatesGet(&session->sendChannels, header->channelId);
    if (channel != NULL) {
        amfObjUpdateFromHeader(channel, header);
    }
    return channel;
}

/* The same as the send-side update, but for the state of the channel a message was received on. */
AMFObj *pushPublishMessagesUpdateRespAMFObj(PushPublishSessionZORV *session, const ZORVHeader *header)
{
    if (session == NULL || header == NULL) {
        return NULL;
    }
    AMFObj *channel = zorvChannelStatesGet(&session->receiveChannels, header->channelId);
    if (channel != NULL) {
        amfObjUpdateFromHeader(channel, header);
    }
    return channel;
}
