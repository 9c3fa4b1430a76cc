#ifndef ZORV_PUSH_PUBLISH_RECEIVE_H
#define ZORV_PUSH_PUBLISH_RECEIVE_H

/*
 * The session's reader: turns the bytes the socket put into the session's input
 * buffer into messages, and acts on the ones the session itself handles.
 *
 * One read goes like this:
 *
 *     uint32_t room = pushPublishSessionZORVGetInputBufferSize(session);
 *     uint8_t *at = pushPublishSessionZORVReadGetInputBufferPtr(session);
 *     ssize_t n = read(fd, at, room);                      (n > 0)
 *     uint32_t parser;
 *     pushPublishSessionZORVParserInit(session, &parser, (uint32_t)n);
 *     for (;;) {
 *         PushPublishMessageHolder holder = {0};
 *         if (pushPublishSessionZORVParserNextMessage(session, &parser, &holder) != 0) break;
 *         ... look at the message (its payload stays valid until the next call) ...
 *     }
 *     pushPublishSessionZORVParserDone(session, &parser);
 *
 * Along the way the parser accepts the server's handshake answer (then queues the
 * second handshake block and connect), answers ping requests, follows the server's
 * acknowledgement window and queues acknowledgements, and dispatches AMF0 commands:
 * results and errors to the pending handler of their transaction id, every other
 * call to the handlers registered under its name and under "onCall". Audio (8),
 * video (9) and data (15, 18) messages are only handed to the caller.
 *
 * Bytes of an incomplete message stay at the front of the buffer for the next
 * read; the buffer grows (up to one largest message, 16 MiB plus the read room)
 * when a message does not fit.
 *
 * Faults of the peer are recorded as session errors (see push_publish_session.h);
 * the connection is meant to end on any of them. After error 3 (a handshake answer
 * without the server's signature, or a message on a channel above 39) the parser
 * reads nothing more and drops what arrives.
 *
 * One guard per session keeps the bytes of a message in place while it is acted
 * on. While the parser runs a handler, the read path of that session (the functions
 * of this header that take a parser state, and the input buffer accessors) refuses
 * to run: a handler cannot move or rewind the bytes that the message being
 * dispatched points into. Likewise the input buffer accessors, ParserInit and
 * the single-call reader refuse from ParserInit until ParserDone, also once the
 * last message of the read was handed out: a caller acting on that message may
 * send, and a send that reads again then finds nothing to read yet
 * (pushPublishSessionZORVIsParsing tells this refusal apart). A handler may drive
 * the read of another session.
 *
 * Nothing here locks; a session is driven by one thread at a time.
 */

#include <stdint.h>

#include <zorv/amf.h>
#include <zorv/push_publish_session.h>
#include <zorv/zorv_export.h>
#include <zorv/zorv_header.h>

ZORV_BEGIN_DECLS

/* One received message. The caller zeroes it before each
 * pushPublishSessionZORVParserNextMessage; the parser fills it. */
typedef struct PushPublishMessageHolder {
    uint32_t type;           /* message type */
    uint32_t srcId;          /* message stream id */
    uint64_t timecode;       /* absolute ms: the channel's running timestamp */
    uint32_t objectEncoding; /* always 0 */
    uint8_t *bufferPtr;      /* the payload, inside the input buffer: valid until the
                                next NextMessage or ParserDone */
    uint32_t bufferLen;      /* payload length */
    AMFObj *messageObj;      /* the channel's incoming record */
} PushPublishMessageHolder;

/* ---- the read path ---- */

/* Makes room for inputBufferSize bytes at the input buffer's write position and
 * returns the room (capacity minus position). 0 without a session or buffer, and
 * while a dispatch or the parse of a read (ParserInit to ParserDone) is under way. */
ZORV_API uint32_t pushPublishSessionZORVGetInputBufferSize(PushPublishSessionZORV *session);
/* Where the next read places its bytes, after the same reservation; NULL where the
 * size above is 0. */
ZORV_API uint8_t *pushPublishSessionZORVReadGetInputBufferPtr(PushPublishSessionZORV *session);
/* Begins parsing the n bytes just read at the write position: *parser = n (cut to
 * the room there was), the buffer's filled part grows by that, parsing restarts at
 * its front. Returns 0. Refused (*parser = 0, nothing changes) while a dispatch or
 * the parse of a read is under way. */
ZORV_API uint32_t pushPublishSessionZORVParserInit(PushPublishSessionZORV *session, uint32_t *parser, uint32_t n);
/* Consumes one message: 0 when one was consumed (and the holder, when given,
 * filled), 1 to stop (nothing complete is left, the handshake is not through yet,
 * the parser stopped on error 3, or a handler of this session is running). */
ZORV_API uint32_t pushPublishSessionZORVParserNextMessage(PushPublishSessionZORV *session, uint32_t *parser,
                                                          PushPublishMessageHolder *holder);
/* Ends the read: counts its bytes, queues an acknowledgement when the window is
 * passed, and moves the unparsed bytes to the front of the buffer. Returns 0. */
ZORV_API uint32_t pushPublishSessionZORVParserDone(PushPublishSessionZORV *session, uint32_t *parser);
/* The older single-call reader (nothing calls it): totalBytesRead += n, then Init,
 * NextMessage without a holder until it stops, and Done. Returns 0; does nothing
 * while the parse of a read is under way. */
ZORV_API uint32_t pushPublishSessionZORVReadParseBytes(PushPublishSessionZORV *session, uint32_t n);
/* 1 from ParserInit until ParserDone and while a handler of the session runs (the
 * read path refuses meanwhile), else 0. */
ZORV_API uint8_t pushPublishSessionZORVIsParsing(const PushPublishSessionZORV *session);

/* ---- the holder's fields (0 / NULL for a NULL holder) ---- */

ZORV_API uint32_t pushPublishMessageHolderGetType(const PushPublishMessageHolder *holder);
ZORV_API uint32_t pushPublishMessageHolderGetSrcId(const PushPublishMessageHolder *holder);
ZORV_API uint64_t pushPublishMessageHolderGetTimecode(const PushPublishMessageHolder *holder);
ZORV_API uint32_t pushPublishMessageHolderGetObjectEncoding(const PushPublishMessageHolder *holder);
ZORV_API uint8_t *pushPublishMessageHolderGetBufferPtr(const PushPublishMessageHolder *holder);
ZORV_API uint32_t pushPublishMessageHolderGetBufferLen(const PushPublishMessageHolder *holder);
ZORV_API AMFObj *pushPublishMessageHolderGetMessageObj(const PushPublishMessageHolder *holder);

/* ---- dispatch ---- */

/* pushPublishMessageReceiveFunction with the holder's channel record. */
ZORV_API uint32_t pushPublishMessageHandleSessionFunction(PushPublishSessionZORV *session,
                                                          const PushPublishMessageHolder *holder, AMFDataList *list);
/* Dispatches one command's values ([name, transaction id, ...]): "_result" and
 * "_error" to the pending handler of the id, any other name to every handler
 * registered under it or under "onCall", in registration order. The transaction
 * id is truncated to a whole number; one that is not a finite number from 0 to
 * 4294967295 counts as 0, which no pending entry carries. Returns the result of
 * the last handler called, 0 when none. */
ZORV_API uint32_t pushPublishMessageReceiveFunction(PushPublishSessionZORV *session, AMFObj *message,
                                                    AMFDataList *list);
/* Hands a result to the first pending entry with the id (unlinked and freed
 * afterwards); error 7 when there is none. Returns the handler's result, else 0. */
ZORV_API uint32_t pushPublishMessageReceiveHandleResult(PushPublishSessionZORV *session, AMFObj *message,
                                                        AMFDataList *list, uint32_t functionId, uint8_t isError);
/* The answer to a ping: hands the pending entry of the id a list [Null, id, Null,
 * Null, {pingId, timeSent, timeReceived, responseTime}] (ms). Returns the handler's
 * result, 0 without an entry or a handler. */
ZORV_API uint32_t pushPublishMessageReceiveHandlePingResponse(PushPublishSessionZORV *session, uint32_t pingId);

/* A handler that does nothing and returns 0. (The other handlers of the parser,
 * for the connect and createStream results, the publish and play results and
 * "onStatus", are declared with the session.) */
ZORV_API uint32_t pushPublishMessageReceiveHandleCallbackGeneral(PushPublishSessionZORV *session, AMFObj *message,
                                                                 AMFDataList *values, uint32_t streamIndex,
                                                                 uint32_t functionId, uint8_t isError, void *ctx,
                                                                 uint64_t extra);

ZORV_END_DECLS

#endif
