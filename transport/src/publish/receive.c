/* The session's reader: input buffer, message framing on the way in, and the
 * messages the session handles itself (handshake answer, session control, pings,
 * acknowledgement window, commands). */

#include <zorv/push_publish_receive.h>

#include <stddef.h>
#include <string.h>

#include <zorv/buffer_utils.h>
#include <zorv/zorv_log.h>

#include "publish/session_p.h"

/* Message types the parser looks at. */
enum {
    MSG_SET_CHUNK_SIZE = 1,
    MSG_ACKNOWLEDGEMENT = 3,
    MSG_USER_CONTROL = 4,
    MSG_WINDOW_ACK_SIZE = 5,
    MSG_SET_PEER_BANDWIDTH = 6,
    MSG_AUDIO = 8,
    MSG_VIDEO = 9,
    MSG_DATA_AMF3 = 15,
    MSG_SHARED_OBJECT_AMF3 = 16,
    MSG_COMMAND_AMF3 = 17,
    MSG_DATA_AMF0 = 18,
    MSG_SHARED_OBJECT_AMF0 = 19,
    MSG_COMMAND_AMF0 = 20,
};

/* User control events. */
enum {
    UC_SET_BUFFER_LENGTH = 3,
    UC_PING_REQUEST = 6,
    UC_PING_RESPONSE = 7,
    UC_BUFFER_EMPTY = 31,
    UC_BUFFER_READY = 32,
};

/* The length of the chunk-form header that control messages are composed in. */
#define CHUNK_HEADER_SIZE 12u

/* ---- the read guard ----
 *
 * While a received message is acted on, its payload lies in the input buffer:
 * nothing may grow (move) that buffer, rewind or compact it under the message, nor
 * hand out the next message, until whoever acts on it is done. Two act on it: the
 * caller of the read, from ParserInit until ParserDone (after NextMessage handed a
 * message out, the caller may send, and a send reads again), and the session's own
 * handler of a command, which runs inside NextMessage and may call anything the
 * caller can. One phase per session says which of them holds the bytes, and each
 * entry point of the read path looks at it: a read begins only when the session is
 * idle; the next message and the end of the read are refused to a handler. Another
 * session's read is its own business: a handler may drive it. */

typedef enum PushPublishReadPhase {
    READ_IDLE = 0,    /* no read under way: a read may begin */
    READ_OPEN,        /* ParserInit until ParserDone: no new read; NextMessage and Done go on */
    READ_DISPATCHING, /* a handler of this session runs inside NextMessage: the read
                         path refuses every call */
} PushPublishReadPhase;

static int readIdle(const PushPublishSessionZORV *session)
{
    return session->readPhase == READ_IDLE;
}

static int dispatching(const PushPublishSessionZORV *session)
{
    return session->readPhase == READ_DISPATCHING;
}

/* The parser stops for good on error 3: the peer does not speak the protocol (a
 * wrong handshake answer), or the framing can no longer be trusted. */
static int parserStopped(const PushPublishSessionZORV *session)
{
    return session->sessionError == SESSIONERROR_PROTOCOL_INVALID;
}

/* Per-message traces are only written while the session's own level asks for them. */
#define TRACE(session, ...)                              \
    do {                                                 \
        if ((session)->logLevel < 2) {                   \
            ZORVLogMessage(ZORV_LOG_TRACE, __VA_ARGS__); \
        }                                                \
    } while (0)

/* ---- the input buffer ---- */

/* Reserves the read room; the room, or 0 when no read may happen now. */
static uint32_t reserveInput(PushPublishSessionZORV *session)
{
    if (session == NULL || session->inputBuffer == NULL || !readIdle(session)) {
        return 0;
    }
    ByteBuffer *input = session->inputBuffer;
    byteBufferPreAllocate(input, session->inputBufferSize);
    if (byteBufferGetBuffer(input) == NULL) {
        return 0;
    }
    return input->capacity - byteBufferGetPos(input);
}

uint32_t pushPublishSessionZORVGetInputBufferSize(PushPublishSessionZORV *session)
{
    return reserveInput(session);
}

uint8_t *pushPublishSessionZORVReadGetInputBufferPtr(PushPublishSessionZORV *session)
{
    if (reserveInput(session) == 0) {
        return NULL;
    }
    return byteBufferGetBufferAtPos(session->inputBuffer);
}

uint32_t pushPublishSessionZORVParserInit(PushPublishSessionZORV *session, uint32_t *parser, uint32_t n)
{
    if (parser == NULL) {
        return 0;
    }
    *parser = 0;
    if (session == NULL || session->inputBuffer == NULL || !readIdle(session)) {
        return 0;
    }
    ByteBuffer *input = session->inputBuffer;
    /* The bytes were read at the write position, which is the limit: no more can
     * have arrived than there was room for. */
    const uint32_t room = input->capacity - byteBufferGetLimit(input);
    if (n > room) {
        n = room;
    }
    byteBufferIncLimit(input, n);
    byteBufferSetPos(input, 0);
    session->readPhase = READ_OPEN;
    *parser = n;
    return 0;
}

/* ---- control messages ---- */

/* Queues a control message on channel 2 (stream id 0, timestamp 0), composed in
 * the chunk form that the session re-frames. */
static void queueControl(PushPublishSessionZORV *session, uint32_t messageType, const uint8_t *payload, uint32_t length)
{
    uint8_t chunk[CHUNK_HEADER_SIZE + 8];
    if (length > sizeof chunk - CHUNK_HEADER_SIZE) {
        return;
    }
    memset(chunk, 0, CHUNK_HEADER_SIZE);
    chunk[0] = PUSH_PUBLISH_CHANNEL_CONTROL;
    bufferUtilsUIntToByteArray(length, chunk, 4, 3);
    chunk[7] = (uint8_t)messageType;
    memcpy(chunk + CHUNK_HEADER_SIZE, payload, length);
    if (pushPublishMessageSendWrap(session, chunk, CHUNK_HEADER_SIZE + length) == 0) {
        /* The peer waits for this answer: a session that cannot give it is failed. */
        pushPublishSetSessionError(session, SESSIONERROR_ALLOCATION, "Control message allocation failed.");
    }
}

static void handleUserControl(PushPublishSessionZORV *session, const uint8_t *payload, uint32_t length)
{
    if (length < 2) {
        ZORVLogMessage(ZORV_LOG_WARNING, "message[setbuffersize:unknown]: size:%d cmdId:%d", (int)length, 0);
        return;
    }
    const uint32_t event = bufferUtilsBufferToInt(payload, 0, 2);
    switch (event) {
        case UC_SET_BUFFER_LENGTH:
            if (length >= 8) {
                TRACE(session, "message[setbuffersize:buffersize]: size:%d", (int)length);
            }
            return;
        case UC_PING_REQUEST:
            if (length >= 6) {
                const uint32_t pingId = bufferUtilsBufferToInt(payload, 2, 4);
                TRACE(session, "message[setbuffersize:pingreq]: size:%d pingId:%d", (int)length, (int)pingId);
                uint8_t reply[6];
                bufferUtilsUIntToByteArray(UC_PING_RESPONSE, reply, 0, 2);
                memcpy(reply + 2, payload + 2, 4);
                queueControl(session, MSG_USER_CONTROL, reply, sizeof reply);
                return;
            }
            break;
        case UC_PING_RESPONSE:
            if (length >= 6) {
                const uint32_t pingId = bufferUtilsBufferToInt(payload, 2, 4);
                TRACE(session, "message[setbuffersize:pingresp]: size:%d pingId:%d", (int)length, (int)pingId);
                pushPublishMessageReceiveHandlePingResponse(session, pingId);
                return;
            }
            break;
        case UC_BUFFER_EMPTY:
            TRACE(session, "message[setbuffersize:31]: size:%d", (int)length);
            return;
        case UC_BUFFER_READY:
            TRACE(session, "message[setbuffersize:32]: size:%d", (int)length);
            return;
        default:
            break;
    }
    /* Unknown events, and pings too short to carry their id. */
    ZORVLogMessage(ZORV_LOG_WARNING, "message[setbuffersize:unknown]: size:%d cmdId:%d", (int)length, (int)event);
}

static void handleCommand(PushPublishSessionZORV *session, const PushPublishMessageHolder *holder)
{
    AMFDataContextSerialize *context = amfDataContextSerializeWrap(holder->bufferPtr, holder->bufferLen);
    if (context == NULL) {
        return;
    }
    AMFDataList *list = NULL;
    /* A command whose values do not all parse is dropped. */
    if (amfDataListDeserialize(context, &list) == 0 && list != NULL) {
        pushPublishMessageHandleSessionFunction(session, holder, list);
    }
    amfDataListDestroy(list);
    amfDataContextSerializeDestroy(context);
}

/* Acts on a message of the table of types. The payload lies at the buffer's
 * position; where the position ends up does not matter (the caller moves it past
 * the payload). */
static void actOnMessage(PushPublishSessionZORV *session, const ZORVHeader *header,
                         const PushPublishMessageHolder *holder)
{
    const uint8_t *payload = holder->bufferPtr;
    const uint32_t length = header->length;
    if (header->isProtocol) {
        TRACE(session, "message[protocol]: size:%d", (int)length);
        zorvSessionHandleProtocolMessage(&session->flow, header, session->inputBuffer);
        return;
    }
    switch (header->messageType) {
        case MSG_SET_CHUNK_SIZE:
            TRACE(session, "message[setchunksize]: size:%d", (int)length);
            break;
        case MSG_ACKNOWLEDGEMENT:
            TRACE(session, "message[watchdog]: size:%d", (int)length);
            break;
        case MSG_USER_CONTROL:
            handleUserControl(session, payload, length);
            break;
        case MSG_WINDOW_ACK_SIZE:
            TRACE(session, "message[ackbandwidth]: size:%d", (int)length);
            /* The window is one u32; any other payload is not a window size. */
            if (length == 4) {
                const uint64_t window = bufferUtilsBufferToInt(payload, 0, 4);
                if (window < session->windowAckSize) {
                    session->windowAckSize = window;
                }
            }
            break;
        case MSG_SET_PEER_BANDWIDTH:
            TRACE(session, "message[setbandwidth]: size:%d", (int)length);
            break;
        case MSG_AUDIO:
        case MSG_VIDEO:
        case MSG_DATA_AMF3:
        case MSG_DATA_AMF0:
            break;
        case MSG_SHARED_OBJECT_AMF3:
        case MSG_SHARED_OBJECT_AMF0:
            ZORVLogMessage(ZORV_LOG_WARNING, "message[sharedobject]: size:%d type:%d", (int)length,
                           (int)header->messageType);
            break;
        case MSG_COMMAND_AMF3:
        case MSG_COMMAND_AMF0:
            handleCommand(session, holder);
            break;
        default:
            ZORVLogMessage(ZORV_LOG_WARNING, "message[unknown]: size:%d type:%d", (int)length,
                           (int)header->messageType);
            break;
    }
}

/* ---- the handshake answer ---- */

/* 0 when the answer was taken (or is still incomplete), 1 to stop. */
static uint32_t takeHandshakeAnswer(PushPublishSessionZORV *session)
{
    ByteBuffer *input = session->inputBuffer;
    if (byteBufferGetRemaining(input) < ZORV_HANDSHAKE_ANSWER_SIZE) {
        return 1;
    }
    const uint32_t pos = byteBufferGetPos(input);
    if (!zorvUtilsGetZORVServerVersion(byteBufferGetBuffer(input), pos + 1)) {
        pushPublishSetSessionError(session, SESSIONERROR_PROTOCOL_INVALID, "Protocol invalid, not ZORV.");
        return 1;
    }
    byteBufferSetPos(input, pos + ZORV_HANDSHAKE_ANSWER_SIZE);
    pushPublishSessionZORVSetSessionState(session, SESSIONSTATE_CONNECT_SENT);
    if (pushPublishMessageSendHandhake1(session) != 0) {
        pushPublishSetSessionError(session, SESSIONERROR_ALLOCATION, "Handshake1 message allocation failed.");
    }
    if (pushPublishMessageSendConnect(session, NULL) != 0) {
        pushPublishSetSessionError(session, SESSIONERROR_ALLOCATION, "Connect message allocation failed.");
    }
    return byteBufferGetRemaining(input) == 0 ? 1 : 0;
}

/* ---- one message ---- */

static uint32_t nextMessage(PushPublishSessionZORV *session, PushPublishMessageHolder *holder)
{
    ByteBuffer *input = session->inputBuffer;
    if (byteBufferGetRemaining(input) == 0 || parserStopped(session)) {
        return 1;
    }
    if (session->sessionState == SESSIONSTATE_HANDSHAKE_SERVER0_SENT && takeHandshakeAnswer(session) != 0) {
        return 1;
    }
    if (session->sessionState < SESSIONSTATE_HANDSHAKE_SERVER1_SEND) {
        return 1;
    }

    const uint32_t start = byteBufferGetPos(input);
    ZORVHeader header;
    if (zorvSessionParseHeader(&header, input) != 0) {
        return 1;
    }
    if (byteBufferGetRemaining(input) < header.length) {
        byteBufferSetPos(input, start);
        return 1;
    }
    if (header.channelId >= ZORV_CHANNEL_COUNT) {
        /* There is no record to take the timestamp from, and nothing of ours sends
         * on such a channel: the framing is not to be trusted any further. */
        ZORVLogMessage(ZORV_LOG_WARNING, "pushPublishSessionZORVReadParseBytes: Invalid CID: %d",
                       (int)header.channelId);
        pushPublishSetSessionError(session, SESSIONERROR_PROTOCOL_INVALID, "Protocol invalid, message on channel %u.",
                                   header.channelId);
        byteBufferSetPos(input, start);
        return 1;
    }
    const uint32_t payloadStart = byteBufferGetPos(input);
    AMFObj *record = pushPublishMessagesUpdateRespAMFObj(session, &header);

    PushPublishMessageHolder local;
    if (holder == NULL) {
        holder = &local;
    }
    holder->type = header.messageType;
    holder->srcId = header.streamId;
    holder->timecode = record != NULL ? record->timestamp : 0;
    holder->objectEncoding = 0;
    holder->bufferPtr = byteBufferGetBuffer(input) + payloadStart;
    holder->bufferLen = header.length;
    holder->messageObj = record;

    actOnMessage(session, &header, holder);

    byteBufferSetPos(input, payloadStart + header.length);
    return 0;
}

uint32_t pushPublishSessionZORVParserNextMessage(PushPublishSessionZORV *session, uint32_t *parser,
                                                 PushPublishMessageHolder *holder)
{
    if (session == NULL || session->inputBuffer == NULL) {
        return 1;
    }
    if (dispatching(session)) {
        return 1;
    }
    const uint8_t outer = session->readPhase;
    session->readPhase = READ_DISPATCHING;
    const uint32_t result = nextMessage(session, holder);
    session->readPhase = outer;
    return result;
}

uint32_t pushPublishSessionZORVParserDone(PushPublishSessionZORV *session, uint32_t *parser)
{
    if (session == NULL || session->inputBuffer == NULL || dispatching(session)) {
        return 0;
    }
    const uint32_t n = parser != NULL ? *parser : 0;
    session->bytesReceived += n;
    /* Acknowledgements are framed messages: none before the handshake is through,
     * and none to a peer that is not speaking the protocol. */
    if (session->sessionState >= SESSIONSTATE_HANDSHAKE_SERVER1_SEND && !parserStopped(session) &&
        session->bytesReceived > session->windowAckSize + session->bytesReceivedAtLastAck) {
        session->bytesReceivedAtLastAck = session->bytesReceived;
        uint8_t ack[4];
        bufferUtilsUIntToByteArray((uint32_t)session->bytesReceived, ack, 0, 4);
        queueControl(session, MSG_ACKNOWLEDGEMENT, ack, sizeof ack);
    }
    ByteBuffer *input = session->inputBuffer;
    if (parserStopped(session)) {
        /* Nothing more will be parsed: keep no bytes, so the buffer cannot grow. */
        byteBufferEmpty(input);
    } else {
        byteBufferSlideToZero(input);
        byteBufferSetPosToLimit(input);
    }
    session->readPhase = READ_IDLE;
    if (parser != NULL) {
        *parser = 0;
    }
    return 0;
}

uint8_t pushPublishSessionZORVIsParsing(const PushPublishSessionZORV *session)
{
    return session != NULL && !readIdle(session);
}

uint32_t pushPublishSessionZORVReadParseBytes(PushPublishSessionZORV *session, uint32_t n)
{
    if (session == NULL || session->inputBuffer == NULL || !readIdle(session)) {
        return 0;
    }
    session->totalBytesRead += n;
    uint32_t parser = 0;
    pushPublishSessionZORVParserInit(session, &parser, n);
    while (pushPublishSessionZORVParserNextMessage(session, &parser, NULL) == 0) {
    }
    pushPublishSessionZORVParserDone(session, &parser);
    return 0;
}

/* ---- the holder ---- */

uint32_t pushPublishMessageHolderGetType(const PushPublishMessageHolder *holder)
{
    return holder != NULL ? holder->type : 0;
}

uint32_t pushPublishMessageHolderGetSrcId(const PushPublishMessageHolder *holder)
{
    return holder != NULL ? holder->srcId : 0;
}

uint64_t pushPublishMessageHolderGetTimecode(const PushPublishMessageHolder *holder)
{
    return holder != NULL ? holder->timecode : 0;
}

uint32_t pushPublishMessageHolderGetObjectEncoding(const PushPublishMessageHolder *holder)
{
    return holder != NULL ? holder->objectEncoding : 0;
}

uint8_t *pushPublishMessageHolderGetBufferPtr(const PushPublishMessageHolder *holder)
{
    return holder != NULL ? holder->bufferPtr : NULL;
}

uint32_t pushPublishMessageHolderGetBufferLen(const PushPublishMessageHolder *holder)
{
    return holder != NULL ? holder->bufferLen : 0;
}

AMFObj *pushPublishMessageHolderGetMessageObj(const PushPublishMessageHolder *holder)
{
    return holder != NULL ? holder->messageObj : NULL;
}
