#ifndef ZORV_PUSH_PUBLISH_SESSION_H
#define ZORV_PUSH_PUBLISH_SESSION_H

/*
 * The push-publish session: the state of one connection attempt of the zorv
 * protocol, publishing or playing up to 11 streams.
 *
 * The library does no I/O. The caller creates a session, configures it, calls
 * pushPublishSessionZORVPrepare, writes what the write queue holds to its socket
 * (reporting what was written with pushPublishSessionZORVIncrementMessageBytesWritten),
 * hands received bytes to the parser, and polls the states and the error.
 *
 * Every writer of the library (handshake, commands, control and media messages)
 * builds its bytes in a fresh allocation and appends it to the write queue as one
 * PushPublishMessage; nothing is written to a socket here.
 *
 * The session and stream records are opaque here: their fields are the library's
 * (transport/src/publish/session_p.h); callers use the functions below.
 *
 * Conventions:
 * - Every function takes the session first and does nothing for a NULL session
 *   (result 0, or 1 where stated), nor for a stream index at or above the stream
 *   count.
 * - Texts handed in are copied; the session owns its copies.
 * - Texts received from the server are stored verbatim and never used as a format.
 * - Transaction ids of commands, module calls and pings come from one counter per
 *   session starting at 1; commands that expect no answer carry 0.
 * - A session is driven by one thread at a time; nothing here locks.
 */

#include <stdint.h>

#include <zorv/amf.h>
#include <zorv/byte_buffer.h>
#include <zorv/zorv_control.h>
#include <zorv/zorv_export.h>
#include <zorv/zorv_header.h>
#include <zorv/zorv_log.h>

ZORV_BEGIN_DECLS

/* ---- session states ---- */
#define SESSIONSTATE_UNDEFINED 0u
#define SESSIONSTATE_HANDSHAKE_SERVER0_SEND 100u
#define SESSIONSTATE_HANDSHAKE_SERVER0_SENT 101u
#define SESSIONSTATE_HANDSHAKE_SERVER1_SEND 102u
#define SESSIONSTATE_HANDSHAKE_SERVER1_SENT 103u
#define SESSIONSTATE_CONNECT_SENT 200u
#define SESSIONSTATE_CONNECT_AUTH_NEEDAUTH 201u
#define SESSIONSTATE_CONNECT_AUTH_AUTHFAILED 202u
#define SESSIONSTATE_CONNECT_AUTH_AUTHREQ 203u
#define SESSIONSTATE_CONNECT_REDIRECT 210u
#define SESSIONSTATE_CONNECT_REJECTED 220u
#define SESSIONSTATE_PUBLISH_DENIED 230u
#define SESSIONSTATE_CONNECTED 299u
#define SESSIONSTATE_CLOSING 900u
#define SESSIONSTATE_CLOSED 999u

/* ---- stream states ---- */
#define STREAMSTATE_UNDEFINED 0u
#define STREAMSTATE_START 100u
#define STREAMSTATE_PUBLISH 200u
#define STREAMSTATE_UNPUBLISH 300u
#define STREAMSTATE_PLAY 400u
#define STREAMSTATE_PLAYFAILED 401u
#define STREAMSTATE_PLAYSTOP 402u

/* ---- session error codes (4, 5, 6 and 9 are not used) ---- */
#define SESSIONERROR_NONE 0u
#define SESSIONERROR_ALLOCATION 1u        /* a handshake block or connect could not be allocated */
#define SESSIONERROR_WRITE_ORDER 2u       /* a message other than the queue head was completed */
#define SESSIONERROR_PROTOCOL_INVALID 3u  /* the handshake answer lacks the server signature */
#define SESSIONERROR_NO_RESULT_HANDLER 7u /* a _result or _error with no pending handler */
#define SESSIONERROR_CONNECT_FAILED 8u    /* connect failed */
#define SESSIONERROR_CONNECT_REJECTED 10u /* connect rejected */
#define SESSIONERROR_AUTH_FAILED 11u      /* login refused */
#define SESSIONERROR_STREAM_CREATE 12u    /* createStream failed, or publish denied */
#define SESSIONERROR_STREAM_NOT_FOUND 13u /* no stream for a createStream result, or play of a missing stream */
#define SESSIONERROR_STREAMFAILURE 14u    /* play failed, bad name, rejected, record errors */

/* Longest error description kept (the array holds one byte more). */
#define PUSH_PUBLISH_ERROR_DESCRIPTION_MAX 1024u

/* Stream slots: 11 usable (the array has one more). */
#define PUSH_PUBLISH_MAX_STREAMS 11u
#define PUSH_PUBLISH_STREAM_SLOTS 12u

/* "No stream": AddStream beyond the limit, and the stream index handed to handlers
 * when a message's stream id matches no stream. */
#define PUSH_PUBLISH_NO_STREAM 0xFFFFFFFFu

/* Defaults of a new session. */
#define PUSH_PUBLISH_DEFAULT_LOG_LEVEL 4u
#define PUSH_PUBLISH_DEFAULT_INPUT_BUFFER_SIZE 65000u
#define PUSH_PUBLISH_DEFAULT_WINDOW_ACK_SIZE 625500u
#define PUSH_PUBLISH_DEFAULT_PORT 1935u
#define PUSH_PUBLISH_DEFAULT_SECURE_PORT 443u
#define PUSH_PUBLISH_DEFAULT_AUDIO_CODECS 3191u
#define PUSH_PUBLISH_DEFAULT_VIDEO_CODECS 252u

/* Channels and message types used by the command writers. */
#define PUSH_PUBLISH_CHANNEL_PROTOCOL 0u
#define PUSH_PUBLISH_CHANNEL_CONTROL 2u
#define PUSH_PUBLISH_CHANNEL_COMMAND 3u
#define PUSH_PUBLISH_MSG_ACKNOWLEDGEMENT 3u
#define PUSH_PUBLISH_MSG_USER_CONTROL 4u
#define PUSH_PUBLISH_MSG_WINDOW_ACK_SIZE 5u
#define PUSH_PUBLISH_MSG_AUDIO 8u
#define PUSH_PUBLISH_MSG_VIDEO 9u
#define PUSH_PUBLISH_MSG_DATA_AMF0 18u
#define PUSH_PUBLISH_MSG_COMMAND_AMF0 20u

/* Handshake block sizes. */
#define ZORV_HANDSHAKE_SIGNATURE_SIZE 64u
#define ZORV_HANDSHAKE0_SIZE 1537u
#define ZORV_HANDSHAKE1_SIZE 1536u
#define ZORV_HANDSHAKE_ANSWER_SIZE 3073u

/* The 64-byte signatures of protocol version 1: the client's goes at bytes 1..64
 * of the first handshake block; the server's answer carries its own there. */
ZORV_API extern const uint8_t zorvHandshakeSignatureClientVersion1[ZORV_HANDSHAKE_SIGNATURE_SIZE];
ZORV_API extern const uint8_t zorvHandshakeSignatureServerVersion1[ZORV_HANDSHAKE_SIGNATURE_SIZE];

typedef enum PushPublishDirection {
    PushPublishDirectionPublish = 0,
    PushPublishDirectionPlay = 1
} PushPublishDirection;

/* Values of `protocol`. */
#define PUSH_PUBLISH_PROTOCOL_ZORV 0u   /* the framed streaming protocol */
#define PUSH_PUBLISH_PROTOCOL_MPEGTS 1u /* MPEG transport stream output */

typedef struct PushPublishSessionZORV PushPublishSessionZORV;

/* MPEG-TS state of one stream; made and freed by the transport-stream packetizer. */
typedef struct PushPublishStreamTSSession PushPublishStreamTSSession;

/* One write-queue node. `buffer` is the allocation to free (or NULL); `data` the
 * first byte of the message; the caller writes data + bytesWritten onward.
 * `release`, when set, takes the node back once it is written or the queue is
 * dropped, in place of freeing `buffer` and the node (the owner may reuse it). */
typedef struct PushPublishMessage {
    uint8_t *buffer;
    uint8_t *data;
    uint32_t bytesWritten;
    uint32_t length;
    struct PushPublishMessage *next;
    void (*release)(struct PushPublishMessage *message);
} PushPublishMessage;

/*
 * A handler for a result, a ping reply or an incoming call.
 *   message:     the channel record of the message (NULL for ping replies)
 *   values:      the message's AMF0 values (the caller destroys them afterwards)
 *   streamIndex: the stream whose server id the message carries, or
 *                PUSH_PUBLISH_NO_STREAM
 *   functionId:  the transaction id of the call or result (0: no answer expected)
 *   isError:     1 for an _error result
 *   ctx, extra:  as registered
 * The result is passed back by the dispatch.
 */
typedef uint32_t (*PushPublishFunctionHandler)(PushPublishSessionZORV *session, AMFObj *message, AMFDataList *values,
                                               uint32_t streamIndex, uint32_t functionId, uint8_t isError, void *ctx,
                                               uint64_t extra);

/* One handler entry: named (incoming calls; functionId 0) or pending (results and
 * ping replies, by function id; name NULL). */
typedef struct PushPublishFunctionHolder {
    char *name;                         /* own copy; named entries only */
    uint32_t functionId;                /* pending entries only */
    void *ctx;                          /* the caller's context, handed back */
    PushPublishFunctionHandler handler; /* may be NULL */
    uint64_t extra;                     /* the call's timecode, or a ping's send time in ms */
    struct PushPublishFunctionHolder *next;
} PushPublishFunctionHolder;

/* One stream slot (transport/src/publish/session_p.h holds the record; the API
 * reads and sets it through the functions below). */
typedef struct PushPublishStream PushPublishStream;

/* ==== lifecycle ==== */

/* A new session with the defaults, or NULL when memory runs out. */
ZORV_API ZORV_NODISCARD PushPublishSessionZORV *pushPublishSessionZORVNew(void);
/* Creates the input buffer (inputBufferSize bytes). Streaming protocol: state 101
 * and the first handshake block queued. MPEG-TS: state 299, every stream 200, and
 * a packetizer state per stream. 0, or 1 when memory runs out (session error 1). */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVPrepare(PushPublishSessionZORV *session);
/* State 900, then 999; nothing is sent. Returns 0. */
ZORV_API uint32_t pushPublishSessionZORVClose(PushPublishSessionZORV *session);
/* Frees the session and everything it owns. */
ZORV_API void pushPublishSessionZORVDestroy(PushPublishSessionZORV *session);

/* ==== configuration (before Prepare) ==== */

ZORV_API void pushPublishSessionZORVSetDirection(PushPublishSessionZORV *session, uint32_t direction);
ZORV_API void pushPublishSessionZORVSetProtocol(PushPublishSessionZORV *session, uint32_t protocol);
/* Splits scheme://[user@]host[:port]/application[?query] into tcUrlPrefix, domain,
 * port (default 443 for "zorvs", "ZORVS", "rtmps", "RTMPS", else 1935),
 * dstApplicationName and queryStr (kept when the URL has no "?"). The host part
 * ends at the first '/', '?' or '#'; a user info is not part of the domain; an
 * IPv6 literal is written "[addr]" and stored with its brackets. Returns 0 when
 * the URL was taken, 1 when it was refused (NULL, no "://", an explicit port that
 * is not 1 to 5 digits of a number from 1 to 65535, or a "[" without "]", "[]" or
 * text between "]" and ':'); a refused URL changes nothing. A URL whose host part
 * is not followed by "/" stores only the scheme. */
ZORV_API ZORV_NODISCARD int pushPublishSessionZORVSetConnectionURL(PushPublishSessionZORV *session, const char *url);
/* Text setters: replace the stored copy; NULL clears it. */
ZORV_API void pushPublishSessionZORVSetConnectionFlashVersion(PushPublishSessionZORV *session, const char *text);
ZORV_API void pushPublishSessionZORVSetConnectionSwfURL(PushPublishSessionZORV *session, const char *text);
ZORV_API void pushPublishSessionZORVSetConnectionPageURL(PushPublishSessionZORV *session, const char *text);
ZORV_API void pushPublishSessionZORVSetConnectionTcURLPrefix(PushPublishSessionZORV *session, const char *text);
ZORV_API void pushPublishSessionZORVSetConnectionDomain(PushPublishSessionZORV *session, const char *text);
ZORV_API void pushPublishSessionZORVSetConnectionQueryStr(PushPublishSessionZORV *session, const char *text);
ZORV_API void pushPublishSessionZORVSetConnectionSecureTokenSharedSecret(PushPublishSessionZORV *session,
                                                                         const char *text);
ZORV_API void pushPublishSessionZORVSetDstApplicationName(PushPublishSessionZORV *session, const char *text);
/* Value setters. A port above 65535 is refused (result 1); 0 leaves the port out
 * of tcUrl. An input buffer size of 0 is refused (result 1). */
ZORV_API ZORV_NODISCARD int pushPublishSessionZORVSetConnectionPort(PushPublishSessionZORV *session, uint32_t port);
ZORV_API void pushPublishSessionZORVSetConnectionAudioCodecs(PushPublishSessionZORV *session, uint32_t value);
ZORV_API void pushPublishSessionZORVSetConnectionVideoCodecs(PushPublishSessionZORV *session, uint32_t value);
ZORV_API void pushPublishSessionZORVSetConnectionFPad(PushPublishSessionZORV *session, uint8_t value);
ZORV_API void pushPublishSessionZORVSetSendAppInstance(PushPublishSessionZORV *session, uint8_t value);
ZORV_API ZORV_NODISCARD int pushPublishSessionZORVSetInputBufferSize(PushPublishSessionZORV *session, uint32_t size);
/* Login texts. */
ZORV_API void pushPublishSessionZORVSetAuthUserName(PushPublishSessionZORV *session, const char *text);
ZORV_API void pushPublishSessionZORVSetAuthPassword(PushPublishSessionZORV *session, const char *text);
ZORV_API void pushPublishSessionZORVSetAuthSalt(PushPublishSessionZORV *session, const char *text);
ZORV_API void pushPublishSessionZORVSetAuthChallenge(PushPublishSessionZORV *session, const char *text);
ZORV_API void pushPublishSessionZORVSetAuthOpaque(PushPublishSessionZORV *session, const char *text);
/* Stores the session's level and sets the transport log level (ZORVSetLogLevel). */
ZORV_API void pushPublishSessionZORVSetLogLevel(PushPublishSessionZORV *session, uint32_t level);

/* The next stream slot, or PUSH_PUBLISH_NO_STREAM when 11 streams exist. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVAddStream(PushPublishSessionZORV *session);

/* ==== getters for the client ==== */

ZORV_API const char *pushPublishSessionZORVGetConnectionTcURLPrefix(const PushPublishSessionZORV *session);
ZORV_API const char *pushPublishSessionZORVGetConnectionDomain(const PushPublishSessionZORV *session);
ZORV_API uint32_t pushPublishSessionZORVGetConnectionPort(const PushPublishSessionZORV *session);
ZORV_API const char *pushPublishSessionZORVGetConnectionQueryStr(const PushPublishSessionZORV *session);
ZORV_API const char *pushPublishSessionZORVGetDstApplicationName(const PushPublishSessionZORV *session);
/* The id that the next call expecting an answer will take. */
ZORV_API uint32_t pushPublishSessionZORVGetNextFunctionId(const PushPublishSessionZORV *session);

/* Copy the stored text into the caller's buffer of `size` bytes: the buffer is
 * emptied first, the text is cut to size - 1 characters and always terminated.
 * Return the length of the stored text (0 when none), so a result >= size means
 * the copy was cut. */
ZORV_API uint32_t pushPublishSessionZORVGetAuthSalt(const PushPublishSessionZORV *session, char *buffer, uint32_t size);
ZORV_API uint32_t pushPublishSessionZORVGetAuthChallenge(const PushPublishSessionZORV *session, char *buffer,
                                                         uint32_t size);
ZORV_API uint32_t pushPublishSessionZORVGetAuthOpaque(const PushPublishSessionZORV *session, char *buffer,
                                                      uint32_t size);
ZORV_API uint32_t pushPublishSessionZORVGetRedirectURL(const PushPublishSessionZORV *session, char *buffer,
                                                       uint32_t size);
/* Stores the redirect target (verbatim). */
ZORV_API void pushPublishSessionZORVSetRedirectURL(PushPublishSessionZORV *session, const char *text);

/* ==== write queue ==== */

/* Appends the node at the tail; totalBytesPending += its length. The session owns
 * the node from now on. */
ZORV_API void pushPublishSessionAddMessage(PushPublishSessionZORV *session, PushPublishMessage *message);
/* The oldest queued message, or NULL. */
ZORV_API PushPublishMessage *pushPublishSessionZORVGetMessagesToWrite(PushPublishSessionZORV *session);
/* data + bytesWritten: where the next write of the message starts. */
ZORV_API uint8_t *pushPublishSessionZORVGetMessagesToWritePtr(PushPublishSessionZORV *session,
                                                              PushPublishMessage *message);
/* length - bytesWritten: what remains of the message. */
ZORV_API uint32_t pushPublishSessionZORVGetMessagesToWriteLen(PushPublishSessionZORV *session,
                                                              PushPublishMessage *message);
/* Reports n more bytes of the message written. When the message is complete and
 * is the queue head it is unlinked and freed (result 0). A complete message that
 * is not the head sets error 2 "Write message out of order." and stays queued
 * (result 1). n beyond what remains of the message is refused (result 1, nothing
 * changes). */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVIncrementMessageBytesWritten(PushPublishSessionZORV *session,
                                                                                    PushPublishMessage *message,
                                                                                    uint32_t n);
ZORV_API uint64_t pushPublishSessionZORVGetTotalBytesPending(const PushPublishSessionZORV *session);
ZORV_API uint64_t pushPublishSessionZORVGetTotalBytesWritten(const PushPublishSessionZORV *session);
ZORV_API uint64_t pushPublishSessionZORVGetTotalBytesRead(const PushPublishSessionZORV *session);

/* A node owning `buffer` (freed with the node); data = buffer. NULL when memory
 * runs out (the buffer is then still the caller's). */
ZORV_API ZORV_NODISCARD PushPublishMessage *pushPublishMessageNew(uint8_t *buffer, uint32_t length);
/* Frees the node and its buffer. */
ZORV_API void pushPublishMessageDestroy(PushPublishMessage *message);
/* Hands the bytes of an owned ByteBuffer (0 to its limit) to a new node and queues
 * it; the buffer record is destroyed either way. 0, or 1 when memory runs out
 * (nothing queued). */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionQueueByteBuffer(PushPublishSessionZORV *session, ByteBuffer *output);

/*
 * The common framing of every message after the handshake: computes the header of
 * a message of `headLength` + `bodyLength` payload bytes (either part may be empty)
 * on the channel with the timestamp rule (absolute, or a delta to the channel's
 * running timestamp), writes [Start] [received report] header head body [sent
 * report] into a fresh buffer, updates the channel's outgoing record and queues the
 * buffer. 0, or 1 when memory runs out or the header cannot carry the message
 * (nothing queued, the channel record unchanged).
 */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageFrameAndQueue(PushPublishSessionZORV *session, uint32_t channel,
                                                                 uint32_t messageType, uint32_t streamId,
                                                                 uint64_t timecode, const void *head,
                                                                 uint32_t headLength, const void *body,
                                                                 uint32_t bodyLength);

/* ==== handlers ==== */

/* Appends a named entry for incoming calls (a name may be registered more than
 * once; "onCall" receives every incoming call). 0, or 1 when out of memory. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionAddFunctionCallback(PushPublishSessionZORV *session,
                                                                       const char *name,
                                                                       PushPublishFunctionHandler handler, void *ctx);
/* Appends a pending entry for the answer to a call or ping. 0, or 1 when out of memory. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionAddPendingCallback(PushPublishSessionZORV *session,
                                                                      uint32_t functionId,
                                                                      PushPublishFunctionHandler handler, void *ctx,
                                                                      uint64_t extra);
/* Frees the entry's name and the entry (not linked entries after it). */
ZORV_API void pushPublishSessionFunctionHolderDestroy(PushPublishFunctionHolder *entry);

/* ==== states, errors, streams ==== */

/* Stores the state; logs "Session state changed from %s to %s" at level 2 when it
 * changed. 0, or 1 for NULL. */
ZORV_API uint32_t pushPublishSessionZORVSetSessionState(PushPublishSessionZORV *session, uint32_t value);
/* The same for a stream ("Stream %d state changed from %s to %s"). 1 for NULL or
 * an index not below the stream count. */
ZORV_API uint32_t pushPublishSessionZORVStreamSetState(PushPublishSessionZORV *session, uint32_t index, uint32_t value);
/* Labels (the name without prefix); "UNDEFINED" for values outside the tables. */
ZORV_API const char *pushPublishSessionSessionStateLabel(uint32_t value);
ZORV_API const char *pushPublishSessionStreamStateLabel(uint32_t value);

/* Stores the code; when code is not 0 and a format is given, formats the
 * description (cut to 1024 characters) and logs "%s (error code: %d)" at level 5;
 * otherwise empties the description. The format is always the library's own. */
ZORV_API void pushPublishSetSessionError(PushPublishSessionZORV *session, uint32_t code, const char *format, ...)
    ZORV_PRINTF_FORMAT(3, 4);
/* Stores the code and the text as it is (cut to 1024 characters): for texts from
 * the server, which are never used as a format. When code is not 0 and text is
 * not NULL logs "%s (error code: %d)" at level 5; NULL text empties the description. */
ZORV_API void pushPublishSetSessionErrorText(PushPublishSessionZORV *session, uint32_t code, const char *text);
ZORV_API uint32_t pushPublishSessionZORVGetSessionState(const PushPublishSessionZORV *session);
ZORV_API uint32_t pushPublishSessionZORVGetSessionError(const PushPublishSessionZORV *session);
/* The description text (owned by the session), or NULL for NULL. */
ZORV_API const char *pushPublishSessionZORVGetSessionErrorDescription(const PushPublishSessionZORV *session);
/* Code 0 and empty text. */
ZORV_API void pushPublishSessionZORVClearError(PushPublishSessionZORV *session);

/* The stream, or NULL for an index not below the stream count. */
ZORV_API PushPublishStream *pushPublishSessionZORVGetStream(PushPublishSessionZORV *session, uint32_t index);
ZORV_API uint32_t pushPublishSessionZORVGetStreamCount(const PushPublishSessionZORV *session);
/* 0 when out of range. */
ZORV_API uint32_t pushPublishSessionZORVStreamGetState(const PushPublishSessionZORV *session, uint32_t index);
/* The index of the stream whose server id is streamId, or PUSH_PUBLISH_NO_STREAM
 * for 0 or no match. */
ZORV_API uint32_t pushPublishSessionZORVStreamIndexForServerId(const PushPublishSessionZORV *session,
                                                               uint32_t streamId);

/* Channel bookkeeping after framing (outgoing) or parsing (incoming): updates the
 * header's channel record from the header and returns it; NULL for a channel above
 * 39. */
ZORV_API AMFObj *pushPublishMessagesUpdateReqAMFObj(PushPublishSessionZORV *session, const ZORVHeader *header);
ZORV_API AMFObj *pushPublishMessagesUpdateRespAMFObj(PushPublishSessionZORV *session, const ZORVHeader *header);

/* ==== handshake ==== */

/* Queue the first (1537 bytes: 0x03, the client signature, filler) or second
 * (1536 filler bytes) handshake block. 0, or 1 when out of memory. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendHandhake0(PushPublishSessionZORV *session);
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendHandhake1(PushPublishSessionZORV *session);
/* 1 when the 64 bytes at bytes + position equal the server signature, else 0. */
ZORV_API uint32_t zorvUtilsGetZORVServerVersion(const uint8_t *bytes, uint32_t position);

/* ==== commands ==== */

/*
 * Frames an AMF0 value list as one message and queues it. When functionId is not
 * 0 a pending entry (functionId, handler, ctx, extra = timecode) is registered.
 * The caller keeps the list. 0, or 1 when out of memory (nothing queued or
 * registered).
 */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessagePackageAndSendMessage(
    PushPublishSessionZORV *session, uint32_t functionId, PushPublishFunctionHandler handler, void *ctx,
    AMFDataList *list, uint32_t streamId, uint64_t timecode, uint32_t channel, uint32_t messageType);

/* connect, with the login query; extraQuery (or NULL) is appended to the query.
 * 0, or 1 when memory runs out (nothing is sent: never a query cut short). */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendConnect(PushPublishSessionZORV *session, const char *extraQuery);
/* Stream commands: 0, or 1 when out of memory. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendReleaseStream(PushPublishSessionZORV *session, uint32_t index);
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendFCPublish(PushPublishSessionZORV *session, uint32_t index);
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendFCAnnounce(PushPublishSessionZORV *session, uint32_t index);
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendFCSubscribe(PushPublishSessionZORV *session, uint32_t index);
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendCreateStream(PushPublishSessionZORV *session, uint32_t index);
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendPublish(PushPublishSessionZORV *session, uint32_t index);
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendPlay(PushPublishSessionZORV *session, uint32_t index);
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendFCUnpublish(PushPublishSessionZORV *session, uint32_t index);
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendFCUnsubscribe(PushPublishSessionZORV *session, uint32_t index);
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendCloseStream(PushPublishSessionZORV *session, uint32_t index);
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendDeleteStream(PushPublishSessionZORV *session, uint32_t index);

/* A call to a server module. The argument (or NULL) is taken over by the call in
 * every case: it becomes part of the message and is destroyed with it, or at once
 * when the call is refused. The reserved names ("connect", "createStream",
 * "publish", "play", compared exactly) are refused (result 1, no id taken). With a handler the call takes the next id
 * and registers it; without one it carries 0. 0, or 1. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendModuleFunctionCall(PushPublishSessionZORV *session,
                                                                          const char *name, AMFData *argument,
                                                                          PushPublishFunctionHandler handler,
                                                                          void *ctx);
/* Answers a call of the server: "_result" (or "_error"), the call's id, Null,
 * Number 0, then the result (taken over as above). */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendModuleFunctionResult(PushPublishSessionZORV *session,
                                                                            uint32_t index, uint32_t functionId,
                                                                            AMFData *result, uint8_t isError);
/* Frames a caller-built list as a data message (type 18) on the stream's data
 * channel at the timecode. The caller keeps the list. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendStreamDataEvent(PushPublishSessionZORV *session, uint32_t index,
                                                                       uint64_t timecode, AMFDataList *list);
/* Queues a ping request and returns its id (0 for NULL or when it could not be
 * queued). With a handler, a pending entry with extra = now in ms is registered. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendPing(PushPublishSessionZORV *session,
                                                            PushPublishFunctionHandler handler, void *ctx);
/* Re-frames a 12-byte chunk header and its payload as a control message (absolute
 * timestamp). Returns the bytes queued; 0 for fewer than 13 bytes or out of memory. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendWrap(PushPublishSessionZORV *session, const uint8_t *chunk,
                                                            uint32_t length);
/* FCUnpublish / FCUnsubscribe as the stream's flags say, then closeStream and
 * deleteStream. 0, or 1 when one of them could not be queued (the others still
 * are). */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVCloseStream(PushPublishSessionZORV *session, uint32_t index);

/* ==== handlers of the parser, registered by the session and its senders ==== */

ZORV_API uint32_t pushPublishMessageReceiveHandleResultConnect(PushPublishSessionZORV *session, AMFObj *message,
                                                               AMFDataList *values, uint32_t streamIndex,
                                                               uint32_t functionId, uint8_t isError, void *ctx,
                                                               uint64_t extra);
ZORV_API uint32_t pushPublishMessageReceiveHandleResultCreateStream(PushPublishSessionZORV *session, AMFObj *message,
                                                                    AMFDataList *values, uint32_t streamIndex,
                                                                    uint32_t functionId, uint8_t isError, void *ctx,
                                                                    uint64_t extra);
ZORV_API uint32_t pushPublishMessageReceiveHandleResultStreamPublish(PushPublishSessionZORV *session, AMFObj *message,
                                                                     AMFDataList *values, uint32_t streamIndex,
                                                                     uint32_t functionId, uint8_t isError, void *ctx,
                                                                     uint64_t extra);
ZORV_API uint32_t pushPublishMessageReceiveHandleResultStreamPlay(PushPublishSessionZORV *session, AMFObj *message,
                                                                  AMFDataList *values, uint32_t streamIndex,
                                                                  uint32_t functionId, uint8_t isError, void *ctx,
                                                                  uint64_t extra);
ZORV_API uint32_t pushPublishMessageReceiveHandleCallbackStream(PushPublishSessionZORV *session, AMFObj *message,
                                                                AMFDataList *values, uint32_t streamIndex,
                                                                uint32_t functionId, uint8_t isError, void *ctx,
                                                                uint64_t extra);

ZORV_END_DECLS

#endif
