/* Message framing, the Start and Info protocol messages and the flow reports. */

#include <zorv/zorv_control.h>

#include <string.h>

#include <zorv/system_utils.h>
#include <zorv/zorv_log.h>

/* ---- session state ---- */

static void reportInit(ZORVSessionReport *report)
{
    /* Both counters and the peer fields start empty: lastReportTime -1 means the block's clock has
       not started yet, and -1 in peerReport means no Info has been received from the peer. */
    report->everyMessages = ZORV_REPORT_EVERY_MESSAGES;
    report->everyMs = ZORV_REPORT_EVERY_MS;
    report->lastReportTime = -1;
    report->messagesAtLastReport = 0;
    for (int i = 0; i < 4; ++i) {
        report->peerReport[i] = -1;
    }
    report->seq = 0;
    report->messages = 0;
    report->bytes = 0;
}

void zorvSessionInit(ZORVSession_data *session)
{
    if (session == NULL) {
        return;
    }
    memset(session, 0, sizeof(*session));
    session->reserved0 = 1;
    session->reserved1 = 0;
    session->reserved2 = -1;
    for (int i = 0; i < 4; ++i) {
        session->peerStart[i] = -1;
    }
    reportInit(&session->sentReport);
    reportInit(&session->receivedReport);
    /* The next zorvSessionSendStartAt call emits the Start message once and then clears this flag. */
    session->needStart = 1;
}

/* ---- framing ---- */

static void putBigEndian(uint8_t *out, uint64_t value, uint32_t width)
{
    /* Writes the low `width` bytes of value, most significant first. For example, 0x010203 with
       width 3 gives 01 02 03. */
    for (uint32_t i = 0; i < width; ++i) {
        out[i] = (uint8_t)(value >> (8 * (width - 1 - i)));
    }
}

static int fitsWidth(uint64_t value, uint32_t width)
{
    /* A width of 8 or more holds any uint64_t; otherwise the value must be below 2^(8*width). For
       width 2 that means below 65536, so a length of 70000 needs the wide length flag. */
    return width >= 8 || value < (1ull << (8 * width));
}

/* Returns the header size in bytes, or 0 when it refuses the header. The size is 2 plus the
   channel, length, timestamp and stream widths chosen by the flags: 7 bytes with all flags clear,
   20 with every wide option. `out` must have room for the widest case. */
uint32_t zorvSessionWriteHeaderInternal(ZORVSession_data *session, const ZORVHeader *header, uint8_t *out)
{
    (void)session;
    if (header == NULL || out == NULL) {
        return 0;
    }
    /* Bits 6-7 carry nothing and go out as 0. */
    const uint8_t flags = header->flags & 0x3F;
    const uint32_t channelWidth = (flags & ZORV_HEADER_FLAG_CHANNEL_WIDE) ? 3 : 1;
    const uint32_t lengthWidth = (flags & ZORV_HEADER_FLAG_LENGTH_WIDE) ? 3 : 2;
    const uint32_t mode = flags & ZORV_HEADER_FLAG_TIMESTAMP_MASK;
    const uint32_t timestampWidth = mode == ZORV_HEADER_TIMESTAMP_DELTA8    ? 1
                                    : mode == ZORV_HEADER_TIMESTAMP_DELTA24 ? 3
                                    : mode == ZORV_HEADER_TIMESTAMP_ABS32   ? 4
                                                                            : 8;
    const uint32_t streamWidth = (flags & ZORV_HEADER_FLAG_STREAM_WIDE) ? 4 : 1;
    /* Absolute modes are the ones ordered at or above ABS32. The flags must agree with isAbsolute
       and isProtocol, because the reader derives both from the flags alone. */
    const int modeIsAbsolute = mode >= ZORV_HEADER_TIMESTAMP_ABS32;

    /* Never cut a field to its width: a value that does not fit would reach the
     * peer as another value (and a wrong length desynchronises the stream). */
    if (!fitsWidth(header->messageType, 1) || !fitsWidth(header->channelId, channelWidth) ||
        !fitsWidth(header->length, lengthWidth) || !fitsWidth(header->timestamp, timestampWidth) ||
        !fitsWidth(header->streamId, streamWidth) || modeIsAbsolute != (header->isAbsolute != 0) ||
        ((flags & ZORV_HEADER_FLAG_PROTOCOL) != 0) != (header->isProtocol != 0)) {
        return 0;
    }

    uint32_t at = 0;
    out[at++] = flags;
    out[at++] = (uint8_t)header->messageType;
    putBigEndian(out + at, header->channelId, channelWidth);
    at += channelWidth;
    putBigEndian(out + at, header->length, lengthWidth);
    at += lengthWidth;
    putBigEndian(out + at, header->timestamp, timestampWidth);
    at += timestampWidth;
    putBigEndian(out + at, header->streamId, streamWidth);
    at += streamWidth;
    return at;
}

/* Protocol messages are left out, so the sent counters, and the Info reports built from them,
   cover only application messages. Bytes count the payload length, not the header. */
static void countSent(ZORVSession_data *session, const ZORVHeader *header)
{
    if (header->isProtocol) {
        return;
    }
    session->sentReport.messages += 1;
    session->sentReport.bytes += header->length;
}

/* Room for n more bytes at the position (grows an owned buffer). */
static int reserve(ByteBuffer *output, uint32_t n)
{
    byteBufferPreAllocate(output, n);
    /* When the buffer cannot grow far enough, this check fails instead of the later puts writing
       short. */
    return output->pos <= output->capacity && output->capacity - output->pos >= n;
}

static void logRefused(const ZORVHeader *header)
{
    ZORVLogMessage(ZORV_LOG_ERROR,
                   "Message refused: type %u, channel %u, length %u, timestamp %llu does not fit its header\n",
                   header->messageType, header->channelId, header->length, (unsigned long long)header->timestamp);
}

/* Writes only the header. The message is counted as sent here, so the caller is expected to append
   exactly header->length payload bytes afterwards. */
uint32_t zorvSessionWriteHeader(ZORVSession_data *session, ByteBuffer *output, const ZORVHeader *header)
{
    if (session == NULL || output == NULL || header == NULL) {
        return 0;
    }
    uint8_t bytes[ZORV_HEADER_MAX_SIZE];
    const uint32_t size = zorvSessionWriteHeaderInternal(session, header, bytes);
    if (size == 0) {
        logRefused(header);
        return 0;
    }
    if (byteBufferPutBytes(output, bytes, size) != size) {
        return 0;
    }
    countSent(session, header);
    return size;
}

uint32_t zorvSessionWriteData(ZORVSession_data *session, ByteBuffer *output, const ZORVHeader *header,
                              const void *payload, uint32_t payloadLength)
{
    if (session == NULL || output == NULL || header == NULL || (payload == NULL && payloadLength > 0)) {
        return 0;
    }
    uint8_t bytes[ZORV_HEADER_MAX_SIZE];
    const uint32_t size = zorvSessionWriteHeaderInternal(session, header, bytes);
    /* The header's length must equal the payload actually given, or the peer would read the wrong
       number of bytes as this message. */
    if (size == 0 || header->length != payloadLength) {
        logRefused(header);
        return 0;
    }
    /* All or nothing: never leave a header without its payload in the output. */
    if (!reserve(output, size + payloadLength)) {
        return 0;
    }
    /* The put results go unchecked because reserve has already confirmed room for both the header
       and the payload. */
    byteBufferPutBytes(output, bytes, size);
    if (payloadLength > 0) {
        byteBufferPutBytes(output, payload, payloadLength);
    }
    countSent(session, header);
    return size + payloadLength;
}

uint32_t zorvSessionWriteByteBuffer(ZORVSession_data *session, ByteBuffer *output, const ZORVHeader *header,
                                    const ByteBuffer *payload)
{
    if (payload == NULL) {
        return 0;
    }
    /* The payload's limit is used as its length. */
    return zorvSessionWriteData(session, output, header, byteBufferGetBuffer(payload), byteBufferGetLimit(payload));
}

/* ---- protocol message records ---- */

void zorvProtocolMsgBaseInit(ZORVProtocolMsgBase *base, uint16_t msgType)
{
    if (base == NULL) {
        return;
    }
    base->reserved0 = 0;
    base->reserved1 = 0;
    base->msgType = msgType;
}

static void putBase(ByteBuffer *output, const ZORVProtocolMsgBase *base)
{
    /* Six bytes in order: a 1-byte, a 3-byte and a 2-byte field, each written by
       byteBufferPutUInt. */
    byteBufferPutUInt(output, base->reserved0, 1);
    byteBufferPutUInt(output, base->reserved1, 3);
    byteBufferPutUInt(output, base->msgType, 2);
}

static void getBase(ByteBuffer *input, ZORVProtocolMsgBase *base)
{
    /* A temporary is used for the 1-byte and 2-byte fields because byteBufferGetUInt writes a
       uint32_t. */
    uint32_t value = 0;
    byteBufferGetUInt(input, &value, 1);
    base->reserved0 = (uint8_t)value;
    byteBufferGetUInt(input, &base->reserved1, 3);
    byteBufferGetUInt(input, &value, 2);
    base->msgType = (uint16_t)value;
}

/* Like every serializer and deserializer here, this returns 0 on success and 1 on a NULL argument
   or too little room or data. */
int zorvProtocolMsgBaseSerialize(const ZORVProtocolMsgBase *base, ByteBuffer *output)
{
    if (base == NULL || output == NULL || !reserve(output, ZORV_PROTOCOL_MSG_BASE_SIZE)) {
        return 1;
    }
    putBase(output, base);
    return 0;
}

int zorvProtocolMsgBaseDeserialize(ZORVProtocolMsgBase *base, ByteBuffer *input)
{
    if (base == NULL || input == NULL || byteBufferGetRemaining(input) < ZORV_PROTOCOL_MSG_BASE_SIZE) {
        return 1;
    }
    getBase(input, base);
    return 0;
}

void zorvProtocolMsgStartInit(ZORVProtocolMsgStart *start)
{
    if (start == NULL) {
        return;
    }
    zorvProtocolMsgBaseInit(&start->base, ZORV_PROTOCOL_MSG_START);
    start->sendReportEveryMessages = ZORV_REPORT_EVERY_MESSAGES;
    start->sendReportEveryMs = ZORV_REPORT_EVERY_MS;
    start->recvReportEveryMessages = ZORV_REPORT_EVERY_MESSAGES;
    start->recvReportEveryMs = ZORV_REPORT_EVERY_MS;
}

int zorvProtocolMsgStartSerialize(const ZORVProtocolMsgStart *start, ByteBuffer *output)
{
    /* Reserving the full record size first means the individual puts below cannot fall short. */
    if (start == NULL || output == NULL || !reserve(output, ZORV_PROTOCOL_MSG_START_SIZE)) {
        return 1;
    }
    putBase(output, &start->base);
    byteBufferPutUInt(output, start->sendReportEveryMessages, 4);
    byteBufferPutUInt(output, start->sendReportEveryMs, 4);
    byteBufferPutUInt(output, start->recvReportEveryMessages, 4);
    byteBufferPutUInt(output, start->recvReportEveryMs, 4);
    return 0;
}

int zorvProtocolMsgStartDeserialize(ZORVProtocolMsgStart *start, ByteBuffer *input)
{
    /* The remaining-bytes check covers the whole record, so each following read finds its bytes. */
    if (start == NULL || input == NULL || byteBufferGetRemaining(input) < ZORV_PROTOCOL_MSG_START_SIZE) {
        return 1;
    }
    getBase(input, &start->base);
    byteBufferGetUInt(input, &start->sendReportEveryMessages, 4);
    byteBufferGetUInt(input, &start->sendReportEveryMs, 4);
    byteBufferGetUInt(input, &start->recvReportEveryMessages, 4);
    byteBufferGetUInt(input, &start->recvReportEveryMs, 4);
    return 0;
}

void zorvProtocolMsgInfoInit(ZORVProtocolMsgInfo *info)
{
    if (info == NULL) {
        return;
    }
    zorvProtocolMsgBaseInit(&info->base, ZORV_PROTOCOL_MSG_INFO);
    info->kind = 0;
    info->seq = 0;
    /* -1 marks no time set. Kind 0 chooses neither report block when parsed back. */
    info->timeMs = -1;
    info->bytes = 0;
    info->messages = 0;
}

int zorvProtocolMsgInfoSerialize(const ZORVProtocolMsgInfo *info, ByteBuffer *output)
{
    if (info == NULL || output == NULL || !reserve(output, ZORV_PROTOCOL_MSG_INFO_SIZE)) {
        return 1;
    }
    putBase(output, &info->base);
    byteBufferPutUInt(output, info->kind, 1);
    byteBufferPutULong(output, info->seq, 8);
    byteBufferPutLong(output, info->timeMs, 8);
    byteBufferPutULong(output, info->bytes, 8);
    byteBufferPutULong(output, info->messages, 8);
    return 0;
}

int zorvProtocolMsgInfoDeserialize(ZORVProtocolMsgInfo *info, ByteBuffer *input)
{
    if (info == NULL || input == NULL || byteBufferGetRemaining(input) < ZORV_PROTOCOL_MSG_INFO_SIZE) {
        return 1;
    }
    getBase(input, &info->base);
    uint32_t kind = 0;
    byteBufferGetUInt(input, &kind, 1);
    info->kind = (uint8_t)kind;
    byteBufferGetULong(input, &info->seq, 8);
    byteBufferGetLong(input, &info->timeMs, 8);
    byteBufferGetULong(input, &info->bytes, 8);
    byteBufferGetULong(input, &info->messages, 8);
    return 0;
}

/* ---- session control ---- */

/* Frames a protocol message body: type 0, channel 0, stream id 0, absolute 0. */
static uint32_t writeProtocolMessage(ZORVSession_data *session, ByteBuffer *output, const ByteBuffer *body)
{
    ZORVHeader header;
    zorvHeaderInit(&header);
    /* With timestamp 0 and isAbsolute set, zorvHeaderUpdateFlags picks the 32-bit absolute mode.
       The writer then finds the flags and fields consistent. */
    header.isAbsolute = 1;
    header.isProtocol = 1;
    /* The body's limit becomes the header length, which zorvSessionWriteData requires to match the
       payload it frames. */
    header.length = byteBufferGetLimit(body);
    zorvHeaderUpdateFlags(&header);
    return zorvSessionWriteByteBuffer(session, output, &header, body);
}

/* Appends an Info of the block when its time or message count is due. The first
 * check of a block only starts its clock. */
static uint32_t reportIfDue(ZORVSession_data *session, ZORVSessionReport *report, uint8_t kind, ByteBuffer *output,
                            int64_t now)
{
    if (report->lastReportTime < 0) {
        report->lastReportTime = now;
        return 0;
    }
    /* Unsigned: a wall clock stepped back makes the report due at once. */
    const uint64_t elapsed = (uint64_t)now - (uint64_t)report->lastReportTime;
    const int64_t counted = (int64_t)(report->messages - report->messagesAtLastReport);
    if (elapsed < report->everyMs && counted < (int64_t)report->everyMessages) {
        return 0;
    }
    /* The clock, the message baseline and seq move on before the body is built. The Info carries
       cumulative bytes and messages, not the counts since the last report. */
    report->lastReportTime = now;
    report->messagesAtLastReport = report->messages;
    report->seq += 1;

    ByteBuffer *body = byteBufferNewLen(ZORV_PROTOCOL_MSG_INFO_SIZE);
    if (body == NULL) {
        return 0;
    }
    ZORVProtocolMsgInfo info;
    zorvProtocolMsgInfoInit(&info);
    info.kind = kind;
    info.seq = report->seq;
    info.timeMs = now;
    info.bytes = report->bytes;
    info.messages = report->messages;
    uint32_t written = 0;
    if (zorvProtocolMsgInfoSerialize(&info, body) == 0) {
        written = writeProtocolMessage(session, output, body);
    }
    byteBufferDestroy(body);
    return written;
}

/* Returns the total bytes appended. Within one call, the Start comes before any due Info. */
uint32_t zorvSessionSendStartAt(ZORVSession_data *session, ByteBuffer *output, int64_t nowMs)
{
    if (session == NULL || output == NULL) {
        return 0;
    }
    uint32_t written = 0;
    if (session->needStart) {
        session->needStart = 0;
        ByteBuffer *body = byteBufferNewLen(ZORV_PROTOCOL_MSG_START_SIZE);
        if (body != NULL) {
            ZORVProtocolMsgStart start;
            zorvProtocolMsgStartInit(&start);
            /* The Start tells the peer this session's own report intervals, taken from both report
               blocks. */
            start.sendReportEveryMessages = session->sentReport.everyMessages;
            start.sendReportEveryMs = session->sentReport.everyMs;
            start.recvReportEveryMessages = session->receivedReport.everyMessages;
            start.recvReportEveryMs = session->receivedReport.everyMs;
            if (zorvProtocolMsgStartSerialize(&start, body) == 0) {
                written += writeProtocolMessage(session, output, body);
            }
            byteBufferDestroy(body);
        }
    }
    /* Start time is also where the received-side report block is checked, and its first check only
       starts that block's clock. */
    written += reportIfDue(session, &session->receivedReport, ZORV_PROTOCOL_INFO_RECEIVED, output, nowMs);
    return written;
}

uint32_t zorvSessionSendStopAt(ZORVSession_data *session, ByteBuffer *output, int64_t nowMs)
{
    if (session == NULL || output == NULL) {
        return 0;
    }
    /* Stop checks only the sent-side block, appending a sent-kind Info when it is due. */
    return reportIfDue(session, &session->sentReport, ZORV_PROTOCOL_INFO_SENT, output, nowMs);
}

uint32_t zorvSessionSendStart(ZORVSession_data *session, ByteBuffer *output)
{
    return zorvSessionSendStartAt(session, output, systemUtilsCurrentTimeMillis());
}

uint32_t zorvSessionSendStop(ZORVSession_data *session, ByteBuffer *output)
{
    return zorvSessionSendStopAt(session, output, systemUtilsCurrentTimeMillis());
}

/* Reads a Start or Info from at most `bound` bytes at the position. */
static int parseProtocolMessage(ZORVSession_data *session, ByteBuffer *input, uint32_t bound)
{
    /* The base is read in full only once the bound covers it. */
    if (bound < ZORV_PROTOCOL_MSG_BASE_SIZE) {
        return 1;
    }
    const uint32_t start = byteBufferGetPos(input);
    ZORVProtocolMsgBase base;
    /* Peeks at the message type and rewinds, so the typed deserializer reads the base again from
       the start. On an unknown type the position stays where it was. */
    getBase(input, &base);
    byteBufferSetPos(input, start);

    if (base.msgType == ZORV_PROTOCOL_MSG_START) {
        ZORVProtocolMsgStart msg;
        if (bound < ZORV_PROTOCOL_MSG_START_SIZE || zorvProtocolMsgStartDeserialize(&msg, input) != 0) {
            return 1;
        }
        /* The peer's four 32-bit intervals are stored as int32_t. The -1 set at init means no
           Start has arrived yet. */
        session->peerStart[0] = (int32_t)msg.sendReportEveryMessages;
        session->peerStart[1] = (int32_t)msg.sendReportEveryMs;
        session->peerStart[2] = (int32_t)msg.recvReportEveryMessages;
        session->peerStart[3] = (int32_t)msg.recvReportEveryMs;
        return 0;
    }
    if (base.msgType == ZORV_PROTOCOL_MSG_INFO) {
        ZORVProtocolMsgInfo msg;
        if (bound < ZORV_PROTOCOL_MSG_INFO_SIZE || zorvProtocolMsgInfoDeserialize(&msg, input) != 0) {
            return 1;
        }
        ZORVSessionReport *report = msg.kind == ZORV_PROTOCOL_INFO_RECEIVED ? &session->receivedReport
                                    : msg.kind == ZORV_PROTOCOL_INFO_SENT   ? &session->sentReport
                                                                            : NULL;
        /* An Info of any other kind is consumed and still reported as success, but it leaves both
           blocks unchanged. */
        if (report != NULL) {
            report->peerReport[ZORV_PEER_REPORT_SEQ] = (int64_t)msg.seq;
            report->peerReport[ZORV_PEER_REPORT_TIME_MS] = msg.timeMs;
            report->peerReport[ZORV_PEER_REPORT_MESSAGES] = (int64_t)msg.messages;
            report->peerReport[ZORV_PEER_REPORT_BYTES] = (int64_t)msg.bytes;
        }
        return 0;
    }
    return 1;
}

int zorvSessionParseProtocolMsg(ZORVSession_data *session, ByteBuffer *input)
{
    if (session == NULL || input == NULL) {
        return 1;
    }
    return parseProtocolMessage(session, input, byteBufferGetRemaining(input));
}

int zorvSessionHandleProtocolMessage(ZORVSession_data *session, const ZORVHeader *header, ByteBuffer *input)
{
    if (session == NULL || header == NULL || input == NULL) {
        return 1;
    }
    /* The body never reaches past its own payload into the next message. */
    const uint32_t remaining = byteBufferGetRemaining(input);
    /* Example: a 39-byte header length with 100 bytes remaining bounds the parse to 39. With 20
       remaining, the bound is 20 and a Start or Info larger than that is rejected. */
    return parseProtocolMessage(session, input, header->length < remaining ? header->length : remaining);
}

/* Counts a received application message and its payload length toward the received report.
   Protocol messages are not counted, and the result is always 0. */
uint32_t zorvSessionHandleMessage(ZORVSession_data *session, const ZORVHeader *header)
{
    if (session == NULL || header == NULL || header->isProtocol) {
        return 0;
    }
    session->receivedReport.messages += 1;
    session->receivedReport.bytes += header->length;
    return 0;
}
