// The session's reader: handshake answer, framing on the way in, session control,
// pings, acknowledgement window and command dispatch.
//
// Server bytes are written here by hand (AMF0 values and compact headers are
// encoded by the helpers of tests/support/WireBytes.h, straight from the wire
// format), so that the parser is checked against the format and not against the
// library's writers.

#include <gtest/gtest.h>
#include <zorv/amf.h>
#include <zorv/push_publish_receive.h>
#include <zorv/push_publish_session.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "publish/session_p.h"
#include "support/TransportPtrs.h"
#include "support/WireBytes.h"

namespace {

using namespace zorva::testsupport::wire;  // Bytes, cat, be, fromHex, frame, command, handshakeAnswer

// ---- AMF0, by hand ----

const auto amfStr = amf0::string;
// Together with amfStr, these short names let each test build AMF0 bodies inline. The same
// encoders also build the needles searched for in written output, so the expected bytes on both
// sides come from one place.
const auto amfNum = amf0::number;
const auto amfObj = amf0::object;
using amf0::kNull;

// ---- a session and its reads ----

using zorva::testsupport::SessionPtr;

// One parsed message, copied out of the holder so that it outlives the read buffer. operator==
// compares all four fields, which lets a whole transcript be checked with a single ASSERT_EQ on
// two vectors.
struct Message {
    uint32_t type;
    uint32_t srcId;
    // The absolute time the parser reports. In the transcript, frames sent with delta times 33 and
    // 300 come out as 1033 and 1333, each added to the time of the frame before it.
    uint64_t timecode;
    Bytes payload;
    bool operator==(const Message &o) const
    {
        return type == o.type && srcId == o.srcId && timecode == o.timecode && payload == o.payload;
    }
};

// gtest uses this printer when a check on a Message or a vector of them fails. It prints the
// payload's size but not its bytes, so a 200000-byte payload stays readable in failure output.
std::ostream &operator<<(std::ostream &os, const Message &m)
{
    return os << "{type " << m.type << ", srcId " << m.srcId << ", timecode " << m.timecode << ", " << m.payload.size()
              << " bytes}";
}

// Builds a session, sets its direction, adds the given number of streams and only then prepares
// it. Each step is checked with EXPECT rather than ASSERT, so a failure is reported but the
// session is still returned to the test.
SessionPtr newSession(uint32_t direction = PushPublishDirectionPublish, int streams = 1)
{
    SessionPtr s(pushPublishSessionZORVNew());
    pushPublishSessionZORVSetDirection(s.get(), direction);
    for (int i = 0; i < streams; ++i)
        EXPECT_NE(PUSH_PUBLISH_NO_STREAM, pushPublishSessionZORVAddStream(s.get()));
    EXPECT_EQ(pushPublishSessionZORVPrepare(s.get()), 0u);
    return s;
}

// One read of up to `bytes.size()` bytes the way the client does it; returns the
// messages it yielded.
std::vector<Message> readOnce(PushPublishSessionZORV *s, const uint8_t *bytes, size_t n)
{
    std::vector<Message> out;
    // The bytes are copied into the session's own input buffer at the place it offers. If it
    // offers less room than n, or no pointer at all, nothing is copied and the read yields no
    // messages; the EXPECTs above make that failure visible.
    const uint32_t room = pushPublishSessionZORVGetInputBufferSize(s);
    uint8_t *at = pushPublishSessionZORVReadGetInputBufferPtr(s);
    EXPECT_GE(room, n);
    EXPECT_NE(at, nullptr);
    if (at == nullptr || room < n)
        return out;
    std::memcpy(at, bytes, n);
    // parser is the caller-held cursor state for one read. Init primes it with the number of bytes
    // just placed in the buffer.
    uint32_t parser = 0;
    pushPublishSessionZORVParserInit(s, &parser, static_cast<uint32_t>(n));
    // NextMessage returns 0 each time it hands out a message, and non-zero once no further whole
    // message is left in this read. The holder is zeroed on every turn so that no field is left
    // over from the previous message.
    for (;;) {
        PushPublishMessageHolder holder;
        std::memset(&holder, 0, sizeof holder);
        if (pushPublishSessionZORVParserNextMessage(s, &parser, &holder) != 0)
            break;
        // The holder's pointer refers into the session's buffer. The payload is therefore copied
        // into a Bytes at once, before the next NextMessage or Done call is made.
        const uint8_t *p = pushPublishMessageHolderGetBufferPtr(&holder);
        const uint32_t len = pushPublishMessageHolderGetBufferLen(&holder);
        // Every message in these tests is expected to report object encoding 0.
        EXPECT_EQ(pushPublishMessageHolderGetObjectEncoding(&holder), 0u);
        out.push_back({pushPublishMessageHolderGetType(&holder), pushPublishMessageHolderGetSrcId(&holder),
                       pushPublishMessageHolderGetTimecode(&holder), Bytes(p, p + len)});
    }
    // Done ends the read. Until Done is called, the session counts as parsing and offers no room
    // for a new read; the re-entry tests below pin this down.
    pushPublishSessionZORVParserDone(s, &parser);
    return out;
}

// Hands the bytes over in reads of at most chunk bytes each, and concatenates the messages of all
// reads in order. For example, 10 bytes with a chunk of 4 become reads of 4, 4 and 2. The default
// chunk of SIZE_MAX means one read.
std::vector<Message> feed(PushPublishSessionZORV *s, const Bytes &bytes, size_t chunk = SIZE_MAX)
{
    std::vector<Message> out;
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = std::min(chunk, bytes.size() - at);
        auto got = readOnce(s, bytes.data() + at, n);
        out.insert(out.end(), got.begin(), got.end());
        at += n;
    }
    return out;
}

// Everything queued for the server, in order, each message as written out.
std::vector<Bytes> drain(PushPublishSessionZORV *s)
{
    // Takes queued messages from the front of the queue. For each, it reports the whole length as
    // written, which retires it so the next call returns the following message. A non-zero return
    // from IncrementMessageBytesWritten stops the loop instead of asking again.
    std::vector<Bytes> out;
    while (PushPublishMessage *m = pushPublishSessionZORVGetMessagesToWrite(s)) {
        const uint8_t *p = pushPublishSessionZORVGetMessagesToWritePtr(s, m);
        const uint32_t len = pushPublishSessionZORVGetMessagesToWriteLen(s, m);
        out.emplace_back(p, p + len);
        if (pushPublishSessionZORVIncrementMessageBytesWritten(s, m, len) != 0)
            break;
    }
    return out;
}

// Counts every place where needle occurs inside each written message. Overlapping hits are counted
// because the search restarts one byte after each hit: "aa" in "aaa" counts 2. A needle split
// across two messages is not found.
size_t countOccurrences(const std::vector<Bytes> &written, const Bytes &needle)
{
    size_t count = 0;
    for (const auto &w : written) {
        for (auto it = w.begin(); (it = std::search(it, w.end(), needle.begin(), needle.end())) != w.end(); ++it) {
            ++count;
        }
    }
    return count;
}

// Tests pass {written[i]} to ask about one particular message, or the whole vector to ask about
// any of them.
bool wrote(const std::vector<Bytes> &written, const Bytes &needle)
{
    return countOccurrences(written, needle) > 0;
}

// A session whose handshake answer was accepted (connect pending with id 1), with
// its queue emptied.
SessionPtr connectSent(uint32_t direction = PushPublishDirectionPublish, int streams = 1)
{
    // Feeding the server's handshake answer makes the session queue its connect and move to
    // CONNECT_SENT. Draining then discards the handshake block and the connect, so each test sees
    // only what its own input causes.
    SessionPtr s = newSession(direction, streams);
    feed(s.get(), handshakeAnswer());
    EXPECT_EQ(pushPublishSessionZORVGetSessionState(s.get()), SESSIONSTATE_CONNECT_SENT);
    drain(s.get());
    return s;
}

// Walks the session's private list of pending result handlers from session_p.h, head first. It
// returns their function ids in list order, which the tests compare against insertion order.
std::vector<uint32_t> pendingIds(const PushPublishSessionZORV *s)
{
    std::vector<uint32_t> ids;
    for (auto *e = s->pendingHandlers; e != nullptr; e = e->next)
        ids.push_back(e->functionId);
    return ids;
}

// Copies the session's error description into a std::string so it can be compared with EXPECT_EQ.
std::string errorText(const PushPublishSessionZORV *s)
{
    return pushPublishSessionZORVGetSessionErrorDescription(s);
}

// ---- the recorded transcript ----

// Server side of a publishing connection with one stream.
const Bytes kStart = fromHex(
    "28000000160000000000"                // protocol header, length 22
    "000000000001"                        // base, Start
    "000000fa000009c4000000fa000009c4");  // 250, 2500, 250, 2500
// Each of these constants is one complete control message with the same 10-byte header form as
// kStart. serverTranscript below lists the payload each one must yield: everything after those ten
// bytes.
const Bytes kWindow5M = fromHex(
    "08050200040000000000"
    "004c4b40");
const Bytes kPeerBandwidth = fromHex(
    "08060200050000000000"
    "004c4b4002");
// The ping request that kPingReply7 answers. The two differ only in the second payload byte, which
// the reply's comment calls the event.
const Bytes kPing7 = fromHex(
    "08040200060000000000"
    "000600000007");
// The values built with be(…, 8) follow the header and base. The transcript test reads 4242 and 17
// back as the peer report's byte and message counts, so the last two values land in peerReport
// BYTES and MESSAGES.
const Bytes kInfo = cat({fromHex("28000000270000000000"),
                         fromHex("000000000002"
                                 "02"),
                         be(1, 8), be(1700000000123ull, 8), be(4242, 8), be(17, 8)});

// A _result for function id 1 whose fourth value carries the code NetConnection.Connect.Success.
// That code is what moves a session from CONNECT_SENT to CONNECTED, as TableOfAnswers shows.
const Bytes kConnectSuccessBody =
    cat({amfStr("_result"), amfNum(1), amfObj({{"fmsVer", amfStr("FMS/3,5,7,7009")}, {"capabilities", amfNum(31)}}),
         amfObj({{"level", amfStr("status")},
                 {"code", amfStr("NetConnection.Connect.Success")},
                 {"description", amfStr("Connection succeeded.")},
                 {"objectEncoding", amfNum(0)}})});
// The createStream answer for function id 2, carrying 1 as the server's stream id. The transcript
// test then expects stream 0 to have serverStreamId 1.
const Bytes kCreateStreamBody = cat({amfStr("_result"), amfNum(2), kNull, amfNum(1)});
// A Publish.Start status sent on the stream. It moves stream 0 to STREAMSTATE_PUBLISH.
const Bytes kPublishStartBody = cat({amfStr("onStatus"), amfNum(0), kNull,
                                     amfObj({{"level", amfStr("status")},
                                             {"code", amfStr("NetStream.Publish.Start")},
                                             {"description", amfStr("Publishing live.")}})});
// The body of the type-18 data message in the transcript. It is handed out as is, with no handler
// attached.
const Bytes kDataBody = cat({amfStr("onCuePoint"), amfObj({{"name", amfStr("cue")}, {"time", amfNum(1.5)}})});
// Three video payloads of 6, 7 and 5 bytes. The first is sent with an absolute time and the other
// two with delta times.
const Bytes kVideo1 = {0x17, 0x01, 0x00, 0x00, 0x00, 0xAA};
const Bytes kVideo2 = {0x27, 0x01, 0x00, 0x00, 0x00, 0xBB, 0xCC};
const Bytes kVideo3 = {0x27, 0x01, 0x00, 0x00, 0x00};

// Pairs the raw server bytes with the exact messages that a correct parse must yield from them, in
// order.
struct Transcript {
    Bytes bytes;
    std::vector<Message> messages;
};

Transcript serverTranscript()
{
    Transcript t;
    // As the expected list below shows, frame's arguments are type, channel, stream id, time, and
    // whether the time is absolute (true) or a delta on the previous message (false).
    t.bytes = cat({handshakeAnswer(), kStart, kWindow5M, kPeerBandwidth, frame(20, 3, 0, 0, true, kConnectSuccessBody),
                   frame(20, 3, 0, 0, true, kCreateStreamBody), frame(20, 5, 1, 0, true, kPublishStartBody), kPing7,
                   frame(18, 6, 1, 1000, true, kDataBody), frame(9, 8, 1, 1000, true, kVideo1),
                   frame(9, 8, 1, 33, false, kVideo2), frame(9, 8, 1, 300, false, kVideo3), kInfo});
    // kStart and kInfo come out with type 0 and their payload after the 10-byte header. Video
    // times accumulate: absolute 1000, then 1000+33=1033, then 1033+300=1333. Data and video
    // report srcId 1, the stream id given to frame.
    t.messages = {
        {0, 0, 0, Bytes(kStart.begin() + 10, kStart.end())},
        {5, 0, 0, {0x00, 0x4c, 0x4b, 0x40}},
        {6, 0, 0, {0x00, 0x4c, 0x4b, 0x40, 0x02}},
        {20, 0, 0, kConnectSuccessBody},
        {20, 0, 0, kCreateStreamBody},
        {20, 1, 0, kPublishStartBody},
        {4, 0, 0, {0x00, 0x06, 0x00, 0x00, 0x00, 0x07}},
        {18, 1, 1000, kDataBody},
        {9, 1, 1000, kVideo1},
        {9, 1, 1033, kVideo2},
        {9, 1, 1333, kVideo3},
        {0, 0, 0, Bytes(kInfo.begin() + 10, kInfo.end())},
    };
    return t;
}

// The ping reply as it must go out: channel 2, type 4, absolute 0, event 7, id 7.
const Bytes kPingReply7 = fromHex(
    "08040200060000000000"
    "000700000007");

TEST(ParserTranscript, EverySplitSizeYieldsEveryMessageOnce)
{
    const Transcript t = serverTranscript();
    // Every read size is tried, from 1 byte up to the whole transcript, so every split point
    // inside each header and payload is crossed. Each size gets a fresh session.
    for (size_t chunk = 1; chunk <= t.bytes.size(); ++chunk) {
        SCOPED_TRACE("read size " + std::to_string(chunk));
        SessionPtr s = newSession();
        // Before any input, the session has queued exactly one handshake block of 1537 bytes.
        // After the server's answer it sends a second block of 1536 bytes.
        const auto firstBlock = drain(s.get());
        ASSERT_EQ(firstBlock.size(), 1u);
        EXPECT_EQ(firstBlock[0].size(), 1537u);

        const auto got = feed(s.get(), t.bytes, chunk);
        ASSERT_EQ(got, t.messages);

        PushPublishSessionZORV *p = s.get();
        EXPECT_EQ(pushPublishSessionZORVGetSessionError(p), 0u) << errorText(p);
        EXPECT_EQ(pushPublishSessionZORVGetSessionState(p), SESSIONSTATE_CONNECTED);
        EXPECT_EQ(pushPublishSessionZORVGetStream(p, 0)->serverStreamId, 1u);
        EXPECT_EQ(pushPublishSessionZORVStreamGetState(p, 0), STREAMSTATE_PUBLISH);
        // The window carried by kWindow5M is expected to be stored as 625500, as
        // WindowOnlyShrinksAndDrivesAcknowledgements also expects.
        EXPECT_EQ(p->windowAckSize, 625500u);
        // bytesReceived counts every byte fed to the session, including the handshake answer.
        EXPECT_EQ(p->bytesReceived, t.bytes.size());
        EXPECT_EQ(p->flow.peerStart[0], 250);
        EXPECT_EQ(p->flow.peerStart[3], 2500);
        EXPECT_EQ(p->flow.receivedReport.peerReport[ZORV_PEER_REPORT_BYTES], 4242);
        EXPECT_EQ(p->flow.receivedReport.peerReport[ZORV_PEER_REPORT_MESSAGES], 17);
        // Ids are handed out in sending order: connect 1, createStream 2, publish 3. The first two
        // have been answered and removed from the list.
        EXPECT_EQ(pendingIds(p), std::vector<uint32_t>{3});  // publish awaits its answer

        // What went back: second handshake block, connect, releaseStream,
        // createStream, publish, and one ping reply.
        const auto written = drain(p);
        ASSERT_GE(written.size(), 6u);
        EXPECT_EQ(written[0].size(), 1536u);
        EXPECT_TRUE(wrote({written[1]}, amfStr("connect")));
        EXPECT_TRUE(wrote({written[2]}, amfStr("releaseStream")));
        EXPECT_TRUE(wrote({written[3]}, amfStr("createStream")));
        EXPECT_TRUE(wrote({written[4]}, amfStr("publish")));
        EXPECT_EQ(countOccurrences(written, kPingReply7), 1u);
    }
}

// ---- handshake answer ----

TEST(ParserHandshake, AnswerIsTakenAtItsLastByteAndAMessageBehindItAtOnce)
{
    // All but the last byte of the answer is fed first. The state stays HANDSHAKE_SERVER0_SENT and
    // nothing is queued, so the answer is taken only once it is complete.
    SessionPtr s = newSession();
    drain(s.get());
    const Bytes answer = handshakeAnswer();
    EXPECT_TRUE(feed(s.get(), Bytes(answer.begin(), answer.end() - 1)).empty());
    EXPECT_EQ(pushPublishSessionZORVGetSessionState(s.get()), SESSIONSTATE_HANDSHAKE_SERVER0_SENT);
    EXPECT_TRUE(drain(s.get()).empty());

    // The last byte of the answer and a whole message in one read.
    const auto got = feed(s.get(), cat({Bytes{answer.back()}, kPeerBandwidth}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 6u);
    EXPECT_EQ(pushPublishSessionZORVGetSessionState(s.get()), SESSIONSTATE_CONNECT_SENT);
    const auto written = drain(s.get());
    // Two messages go out: the 1536-byte second handshake block, then connect, with its id 1
    // pending.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].size(), 1536u);
    EXPECT_TRUE(wrote(written, amfStr("connect")));
    EXPECT_EQ(pendingIds(s.get()), std::vector<uint32_t>{1});
}

TEST(ParserHandshake, WrongSignatureStopsTheParserAndItsBuffering)
{
    SessionPtr s = newSession();
    drain(s.get());
    // handshakeAnswer(false) carries a wrong signature. The session sets PROTOCOL_INVALID, stays
    // in its handshake state and empties its input buffer (limit 0), so the kPeerBandwidth behind
    // the answer is never parsed.
    EXPECT_TRUE(feed(s.get(), cat({handshakeAnswer(false), kPeerBandwidth})).empty());
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), SESSIONERROR_PROTOCOL_INVALID);
    EXPECT_EQ(errorText(s.get()), "Protocol invalid, not ZORV.");
    EXPECT_EQ(pushPublishSessionZORVGetSessionState(s.get()), SESSIONSTATE_HANDSHAKE_SERVER0_SENT);
    EXPECT_EQ(byteBufferGetLimit(s->inputBuffer), 0u);

    // More bytes, even a good answer now, are dropped; the error stays.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(feed(s.get(), cat({handshakeAnswer(), kPeerBandwidth})).empty());
    EXPECT_EQ(byteBufferGetLimit(s->inputBuffer), 0u);
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), SESSIONERROR_PROTOCOL_INVALID);
    EXPECT_EQ(pushPublishSessionZORVGetSessionState(s.get()), SESSIONSTATE_HANDSHAKE_SERVER0_SENT);
    EXPECT_TRUE(drain(s.get()).empty());
}

// ---- framing ----

TEST(ParserFraming, PayloadShortOfOneByteWaitsAndComesWholeLater)
{
    SessionPtr s = connectSent();
    // The frame is fed one byte short. The input buffer then keeps all msg.size()-1 bytes, header
    // included, so the next read only has to add the final byte. Once the message is handed out,
    // the buffer is empty again.
    const Bytes msg = frame(9, 8, 1, 500, true, Bytes(300, 0x5A));
    EXPECT_TRUE(feed(s.get(), Bytes(msg.begin(), msg.end() - 1)).empty());
    EXPECT_EQ(byteBufferGetLimit(s->inputBuffer), msg.size() - 1);  // kept, header included
    const auto got = feed(s.get(), Bytes{msg.back()});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Message{9, 1, 500, Bytes(300, 0x5A)}));
    EXPECT_EQ(byteBufferGetLimit(s->inputBuffer), 0u);
}

TEST(ParserFraming, MessageLargerThanTheReadRoomGrowsTheBuffer)
{
    SessionPtr s = connectSent();
    // The i*31 pattern makes misplaced or repeated pieces show up in the comparison. Reads of
    // 65000 bytes need four reads for 200000 payload bytes plus the header, because three reads
    // carry only 195000.
    Bytes payload(200000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 31);
    const auto got = feed(s.get(), frame(9, 5, 1, 40, true, payload), 65000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, payload);
}

TEST(ParserFraming, ChannelAbove39EndsTheConnection)
{
    SessionPtr s = connectSent();
    // Channel 40 sets PROTOCOL_INVALID. The kPeerBandwidth behind it is not yielded, the buffer is
    // emptied, and later reads are dropped in the same way as after a bad handshake.
    const auto got = feed(s.get(), cat({frame(9, 40, 1, 0, true, {1, 2, 3}), kPeerBandwidth}));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), SESSIONERROR_PROTOCOL_INVALID);
    EXPECT_EQ(byteBufferGetLimit(s->inputBuffer), 0u);
    EXPECT_TRUE(feed(s.get(), kPeerBandwidth).empty());
    EXPECT_EQ(byteBufferGetLimit(s->inputBuffer), 0u);

    // A wide channel field with a value above 39 is the same fault.
    SessionPtr wide = connectSent();
    // The value 300 cannot fit the compact channel field, so frame writes it in the wider form.
    // The parser must apply the same limit there.
    EXPECT_TRUE(feed(wide.get(), cat({frame(8, 300, 1, 0, true, {1}), kPeerBandwidth})).empty());
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(wide.get()), SESSIONERROR_PROTOCOL_INVALID);
}

TEST(ParserFraming, OlderSingleCallReaderParsesAndDispatches)
{
    // ReadParseBytes parses and dispatches everything placed in the buffer in a single call, with
    // no holder loop. It still advances the handshake, answers the ping, and counts the read in
    // GetTotalBytesRead. Reads made through ParserInit leave totalBytesRead at 0, as the re-entry
    // test shows.
    SessionPtr s = newSession();
    drain(s.get());
    const Bytes bytes = cat({handshakeAnswer(), kPing7});
    uint8_t *at = pushPublishSessionZORVReadGetInputBufferPtr(s.get());
    ASSERT_GE(pushPublishSessionZORVGetInputBufferSize(s.get()), bytes.size());
    std::memcpy(at, bytes.data(), bytes.size());
    pushPublishSessionZORVReadParseBytes(s.get(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(pushPublishSessionZORVGetTotalBytesRead(s.get()), bytes.size());
    EXPECT_EQ(pushPublishSessionZORVGetSessionState(s.get()), SESSIONSTATE_CONNECT_SENT);
    EXPECT_EQ(countOccurrences(drain(s.get()), kPingReply7), 1u);
}

// ---- user control, window ----

TEST(ParserControl, PingRequestsNeedTheirFourIdBytes)
{
    SessionPtr s = connectSent();
    // A full ping request gets exactly one reply.
    feed(s.get(), kPing7);
    EXPECT_EQ(countOccurrences(drain(s.get()), kPingReply7), 1u);

    // Too short to carry an id: no reply (and no read past the payload).
    const Bytes shortPings[] = {frame(4, 2, 0, 0, true, {0x00, 0x06, 0x00, 0x00, 0x07}),
                                frame(4, 2, 0, 0, true, {0x00, 0x06}), frame(4, 2, 0, 0, true, {0x00})};
    for (const Bytes &msg : shortPings) {
        EXPECT_EQ(feed(s.get(), msg).size(), 1u);
    }
    EXPECT_TRUE(drain(s.get()).empty());
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), 0u);
}

// The fields start at values that the handler replaces (isError 9, message pointer 1), so the test
// can tell that each one was written by the call.
struct PingCall {
    int calls = 0;
    uint32_t streamIndex = 0, functionId = 0;
    uint8_t isError = 9;
    AMFObj *message = reinterpret_cast<AMFObj *>(1);
    std::map<std::string, double> times;
};

// The handler for a ping answer. It expects five values, with an object at index 4 that carries
// the four timing numbers. A missing key is recorded as -1. The return value 42 is not checked by
// this test.
uint32_t recordPing(PushPublishSessionZORV *, AMFObj *message, AMFDataList *values, uint32_t streamIndex,
                    uint32_t functionId, uint8_t isError, void *ctx, uint64_t)
{
    auto *call = static_cast<PingCall *>(ctx);
    ++call->calls;
    call->message = message;
    call->streamIndex = streamIndex;
    call->functionId = functionId;
    call->isError = isError;
    AMFDataObj *obj = nullptr;
    EXPECT_EQ(amfDataListGetCount(values), 5u);
    if (amfDataListGetObj(values, 4, &obj) == 0) {
        for (const char *key : {"pingId", "timeSent", "timeReceived", "responseTime"}) {
            double v = -1;
            EXPECT_EQ(amfDataObjGetNumber(obj, key, &v), 0) << key;
            call->times[key] = v;
        }
    }
    return 42;
}

TEST(ParserControl, PingResponseReachesItsHandlerOnceAndUnknownIdsAreDropped)
{
    SessionPtr s = connectSent();
    PingCall call;
    // SendPing adds a pending entry under the next free function id. Connect already holds 1, so
    // the ping gets 2.
    const uint32_t id = pushPublishMessageSendPing(s.get(), recordPing, &call);
    ASSERT_EQ(id, 2u);  // connect took 1
    drain(s.get());

    // An answer carrying id 99 matches no pending entry. It is dropped: no handler runs, no error
    // is set, and both entries stay pending.
    feed(s.get(), frame(4, 2, 0, 0, true, cat({{0x00, 0x07}, be(99, 4)})));  // nobody asked
    EXPECT_EQ(call.calls, 0);
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), 0u);
    EXPECT_EQ(pendingIds(s.get()), (std::vector<uint32_t>{1, 2}));

    const Bytes answer = frame(4, 2, 0, 0, true, cat({{0x00, 0x07}, be(id, 4)}));
    // The same answer is sent twice in one read. The handler runs once, because the first answer
    // removes id 2 from the pending list.
    feed(s.get(), cat({answer, answer}));
    ASSERT_EQ(call.calls, 1);
    // A ping answer reaches its handler with no message object and no stream index.
    EXPECT_EQ(call.message, nullptr);
    EXPECT_EQ(call.streamIndex, PUSH_PUBLISH_NO_STREAM);
    EXPECT_EQ(call.functionId, id);
    EXPECT_EQ(call.isError, 0);
    EXPECT_EQ(call.times["pingId"], id);
    EXPECT_GT(call.times["timeSent"], 0);
    // responseTime is exactly timeReceived minus timeSent.
    EXPECT_EQ(call.times["responseTime"], call.times["timeReceived"] - call.times["timeSent"]);
    EXPECT_EQ(pendingIds(s.get()), std::vector<uint32_t>{1});
}

TEST(ParserControl, WindowOnlyShrinksAndDrivesAcknowledgements)
{
    SessionPtr s = connectSent();
    PushPublishSessionZORV *p = s.get();
    // 3073 bytes have been received at this point, all of them from the handshake answer.
    const uint64_t afterHandshake = p->bytesReceived;
    EXPECT_EQ(afterHandshake, 3073u);

    feed(p, kWindow5M);
    EXPECT_EQ(p->windowAckSize, 625500u);
    // Window payloads of any other length than 4 are not window sizes.
    feed(p, frame(5, 2, 0, 0, true, {0x00, 0x00, 0x64}));
    feed(p, frame(5, 2, 0, 0, true, {0x00, 0x00, 0x00, 0x64, 0x00}));
    EXPECT_EQ(p->windowAckSize, 625500u);
    EXPECT_TRUE(drain(p).empty());

    const Bytes window100 = frame(5, 2, 0, 0, true, {0x00, 0x00, 0x00, 0x64});
    feed(p, window100);
    EXPECT_EQ(p->windowAckSize, 100u);
    // 3073 + 14 + 15 + 14 bytes received, far past 0 + 100: acknowledged now.
    auto written = drain(p);
    const uint64_t total = afterHandshake + kWindow5M.size() + 13 + 15 + window100.size();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(wrote(written, cat({fromHex("08030200040000000000"), be(total, 4)})));
    EXPECT_EQ(p->bytesReceivedAtLastAck, total);

    // The next one goes once more than 100 bytes arrived since.
    const Bytes filler = frame(9, 8, 1, 0, true, Bytes(80, 1));  // 90 bytes
    feed(p, filler);
    EXPECT_TRUE(drain(p).empty());
    // Eleven bytes of an unfinished frame bring the count to 101 since the last acknowledgement.
    // Bytes are counted as they arrive, whether or not they complete a message, so the
    // acknowledgement is sent for total+101.
    feed(p, Bytes(filler.begin(), filler.begin() + 11));  // 101 bytes since
    written = drain(p);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(wrote(written, cat({fromHex("08030200040000000000"), be(total + 101, 4)})));
}

// ---- dispatch ----

struct Recorded {
    // Which registration was called.
    std::string tag;
    // The command's first AMF value, or "" if that value is not a String.
    std::string name;
    uint32_t streamIndex;
    uint32_t functionId;
    uint8_t isError;
};

struct Recorder {
    std::vector<Recorded> calls;
    PushPublishSessionZORV *session = nullptr;
    // When set, every call registers one more onCall handler from inside the dispatch.
    bool registerMore = false;
};

struct Tagged {
    // The recorder this registration writes into.
    Recorder *recorder;
    std::string tag;
};

// A generic command handler that records which registration was reached and with what arguments.
// Its return value 7 is not checked by these tests.
uint32_t recordCall(PushPublishSessionZORV *session, AMFObj *, AMFDataList *values, uint32_t streamIndex,
                    uint32_t functionId, uint8_t isError, void *ctx, uint64_t)
{
    auto *t = static_cast<Tagged *>(ctx);
    const char *name = "";
    (void)amfDataListGetString(values, 0, &name); /* a first value that is no string is kept as "" */
    t->recorder->calls.push_back({t->tag, name, streamIndex, functionId, isError});
    if (t->recorder->registerMore)
        EXPECT_EQ(0u, pushPublishSessionAddFunctionCallback(session, "onCall", recordCall, ctx));
    return 7;
}

TEST(ParserDispatch, CallReachesItsNamedHandlerAndOnCallInRegistrationOrder)
{
    // Setting serverStreamId 5 on stream 1 makes commands sent on stream id 5 arrive with stream
    // index 1.
    SessionPtr s = connectSent(PushPublishDirectionPublish, 2);
    s->streams[1].serverStreamId = 5;
    Recorder rec;
    Tagged a{&rec, "onCall#1"}, b{&rec, "named"}, c{&rec, "other"}, d{&rec, "onCall#2"};
    EXPECT_EQ(0u, pushPublishSessionAddFunctionCallback(s.get(), "onCall", recordCall, &a));
    EXPECT_EQ(0u, pushPublishSessionAddFunctionCallback(s.get(), "onServerCall", recordCall, &b));
    EXPECT_EQ(0u, pushPublishSessionAddFunctionCallback(s.get(), "somethingElse", recordCall, &c));
    EXPECT_EQ(0u, pushPublishSessionAddFunctionCallback(s.get(), "onCall", recordCall, &d));
    // A registration with a null callback is accepted (it returns 0), but no call through it is
    // ever recorded.
    EXPECT_EQ(0u, pushPublishSessionAddFunctionCallback(s.get(), "onServerCall", nullptr, nullptr));

    // onCall handlers receive every command. The named handler runs between the two onCall ones
    // because it was registered between them. The handler for somethingElse does not run.
    feed(s.get(), command(5, {amfStr("onServerCall"), amfNum(12), kNull, amfStr("arg")}, 6));
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0].tag, "onCall#1");
    EXPECT_EQ(rec.calls[1].tag, "named");
    EXPECT_EQ(rec.calls[2].tag, "onCall#2");
    for (const auto &call : rec.calls) {
        EXPECT_EQ(call.name, "onServerCall");
        EXPECT_EQ(call.streamIndex, 1u);
        EXPECT_EQ(call.functionId, 12u);
        EXPECT_EQ(call.isError, 0);
    }

    // Stream id 0 and unknown stream ids reach handlers as "no stream"; an id that
    // is no whole u32 arrives as 0.
    rec.calls.clear();
    // Each command reaches its named handler and both onCall handlers, 3 calls each and 6 in all.
    // Stream ids 0 and 77 give PUSH_PUBLISH_NO_STREAM; the ids -3 and NaN give functionId 0.
    feed(s.get(), command(0, {amfStr("somethingElse"), amfNum(-3)}));
    feed(s.get(), command(77, {amfStr("somethingElse"), amfNum(NAN)}));
    ASSERT_EQ(rec.calls.size(), 6u);
    for (const auto &call : rec.calls) {
        EXPECT_EQ(call.streamIndex, PUSH_PUBLISH_NO_STREAM);
        EXPECT_EQ(call.functionId, 0u);
    }

    // A handler that registers more handlers while being called does not make the
    // walk endless: only the entries that were there when the call came are run.
    rec.calls.clear();
    rec.registerMore = true;
    // "x" matches only the two onCall handlers, and each of them registers another onCall during
    // the call. Exactly 2 calls happen. The added registrations stay in place for the rest of this
    // test.
    feed(s.get(), command(0, {amfStr("x"), amfNum(0)}));
    EXPECT_EQ(rec.calls.size(), 2u);
    rec.registerMore = false;

    // Commands with too few values, a non-String name, or values that do not parse
    // are dropped.
    rec.calls.clear();
    // These are dropped: a command with a single value, a command whose first value is a number,
    // and one whose third value claims 9 string bytes but carries only 1.
    feed(s.get(), command(0, {amfStr("onServerCall")}));
    feed(s.get(), command(0, {amfNum(1), amfNum(2)}));
    feed(s.get(), command(0, {amfStr("onServerCall"), amfNum(1), Bytes{0x02, 0x00, 0x09, 'x'}}));
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), 0u);
}

TEST(ParserDispatch, ResultWithoutPendingIdSetsError7AndLeavesOthersPending)
{
    SessionPtr s = connectSent();
    Recorder rec;
    Tagged t{&rec, "pending"};
    // A pending handler for id 3 sits behind connect's id 1.
    EXPECT_EQ(0u, pushPublishSessionAddPendingCallback(s.get(), 3, recordCall, &t, 0));
    ASSERT_EQ(pendingIds(s.get()), (std::vector<uint32_t>{1, 3}));

    // A _result for id 2 finds no pending entry. It sets NO_RESULT_HANDLER with the id in the
    // text, and removes neither entry.
    feed(s.get(), command(0, {amfStr("_result"), amfNum(2), kNull}));
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), SESSIONERROR_NO_RESULT_HANDLER);
    EXPECT_EQ(errorText(s.get()),
              "A function response handler was not found for a function result received with the function id: 2");
    EXPECT_EQ(pendingIds(s.get()), (std::vector<uint32_t>{1, 3}));

    // Ids that are not a whole u32 match nothing, not even after wrapping.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1.0,
                       4294967296.0 + 3.0, 1e300}) {
        pushPublishSessionZORVClearError(s.get());
        feed(s.get(), command(0, {amfStr("_result"), amfNum(bad), kNull}));
        EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), SESSIONERROR_NO_RESULT_HANDLER) << bad;
    }
    EXPECT_EQ(pendingIds(s.get()), (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(rec.calls.empty());

    // 3.9 is truncated to 3; an _error reaches the handler with isError 1, once.
    pushPublishSessionZORVClearError(s.get());
    // The first _error for 3.9 matches id 3 and removes it. The second _error for 3 then finds
    // nothing, which is why only one call is recorded.
    feed(s.get(), command(0, {amfStr("_error"), amfNum(3.9), kNull}));
    feed(s.get(), command(0, {amfStr("_error"), amfNum(3), kNull}));
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].functionId, 3u);
    EXPECT_EQ(rec.calls[0].isError, 1);
    EXPECT_EQ(pendingIds(s.get()), std::vector<uint32_t>{1});
}

// ---- connect result ----

struct ConnectCase {
    const char *label;
    bool isError;
    // Encoded as the fourth value of the answer; left out entirely when empty.
    Bytes info;  // element 3, or empty for none
    uint32_t state;
    uint32_t error;
    std::string description;
    // Expected salt, challenge, opaque and redirect URL; "" for each one the answer must not set.
    std::string salt, challenge, opaque, redirect;
};

// Always sets level "error", and adds code and description only when they are non-null. This lets
// a case leave out either of them.
Bytes status(const char *code, const char *description)
{
    std::vector<std::pair<std::string, Bytes>> entries = {{"level", amfStr("error")}};
    if (code)
        entries.push_back({"code", amfStr(code)});
    if (description)
        entries.push_back({"description", amfStr(description)});
    return amfObj(entries);
}

// A positional builder for ConnectCase. The four trailing auth and redirect values default to "".
ConnectCase answer(const char *label, bool isError, Bytes info, uint32_t state, uint32_t error, std::string description,
                   std::string salt = "", std::string challenge = "", std::string opaque = "",
                   std::string redirect = "")
{
    return {label,
            isError,
            std::move(info),
            state,
            error,
            std::move(description),
            std::move(salt),
            std::move(challenge),
            std::move(opaque),
            std::move(redirect)};
}

// The rejection code. Only under this code is the description parsed for a login request, needauth
// values, authfailed or a redirect.
const char *kRejected = "NetConnection.Connect.Rejected";

// Calls the getter with a 512-byte buffer and returns the text up to its first NUL. The getter's
// return value is not used.
std::string fetch(uint32_t (*get)(const PushPublishSessionZORV *, char *, uint32_t), PushPublishSessionZORV *s)
{
    char buf[512];
    get(s, buf, sizeof buf);
    return buf;
}

TEST(ParserConnectResult, TableOfAnswers)
{
    const std::string needauth =
        "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth&user=alice&salt=Zx9+/w==&challenge=Q1r3"
        "&opaque=op4que";
    const std::string authfailed = "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=authfailed&user=alice";
    const ConnectCase cases[] = {
        answer("success", false, status("NetConnection.Connect.Success", "ok"), SESSIONSTATE_CONNECTED, 0, ""),
        answer("result with another code", false, status("NetConnection.Connect.Closed", "closed"),
               SESSIONSTATE_CONNECT_SENT, SESSIONERROR_CONNECT_FAILED, "closed"),
        answer("result without info", false, {}, SESSIONSTATE_CONNECT_SENT, SESSIONERROR_CONNECT_FAILED,
               "Unknown connection error"),
        answer("info without code", true, status(nullptr, "no code here"), SESSIONSTATE_CONNECT_SENT,
               SESSIONERROR_CONNECT_FAILED, "no code here"),
        answer("error that is no rejection", true, status("NetConnection.Connect.Failed", nullptr),
               SESSIONSTATE_CONNECT_SENT, SESSIONERROR_CONNECT_FAILED, "Unknown connection error"),
        answer("redirect wins over the description", true,
               amfObj({{"code", amfStr(kRejected)},
                       {"description", amfStr(needauth)},
                       {"ex", amfObj({{"code", amfNum(302)}, {"redirect", amfStr("zorv://edge2.example.net/live")}})}}),
               SESSIONSTATE_CONNECT_REDIRECT, 0, "", "", "", "", "zorv://edge2.example.net/live"),
        answer("login required", true,
               status(kRejected, "[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ]"),
               SESSIONSTATE_CONNECT_AUTH_AUTHREQ, 0, ""),
        answer("needauth with salt, challenge, opaque", true, status(kRejected, needauth.c_str()),
               SESSIONSTATE_CONNECT_AUTH_NEEDAUTH, 0, "", "Zx9+/w==", "Q1r3", "op4que"),
        answer("authfailed", true, status(kRejected, authfailed.c_str()), SESSIONSTATE_CONNECT_AUTH_AUTHFAILED,
               SESSIONERROR_AUTH_FAILED, "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=authfailed"),
        answer("authfailed without a description tail", true, status(kRejected, "?reason=authfailed"),
               SESSIONSTATE_CONNECT_AUTH_AUTHFAILED, SESSIONERROR_AUTH_FAILED, "?reason=authfailed"),
        answer("keys matched on their leading letters", true, status(kRejected, "x?reasonCode=needauth&saltValue=s1"),
               SESSIONSTATE_CONNECT_AUTH_NEEDAUTH, 0, "", "s1"),
        answer("query with another reason", true, status(kRejected, "x ?reason=blocked&salt=s2&junk&=v"),
               SESSIONSTATE_CONNECT_REJECTED, SESSIONERROR_CONNECT_REJECTED, "x ?reason=blocked", "s2"),
        answer("plain rejection", true, status(kRejected, "Connection refused by policy"),
               SESSIONSTATE_CONNECT_REJECTED, SESSIONERROR_CONNECT_REJECTED, "Connection refused by policy"),
        answer("rejection without description", true, status(kRejected, nullptr), SESSIONSTATE_CONNECT_REJECTED,
               SESSIONERROR_CONNECT_REJECTED, "Cnnection attempt rejected"),
        answer("server text is no format", true, status(kRejected, "%s%n%d%%"), SESSIONSTATE_CONNECT_REJECTED,
               SESSIONERROR_CONNECT_REJECTED, "%s%n%d%%"),
    };
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.label);
        SessionPtr s = connectSent();
        PushPublishSessionZORV *p = s.get();
        // Each case answers connect's id 1 with _result or _error, followed by null and the case's
        // info when it has one.
        Bytes body = cat({amfStr(c.isError ? "_error" : "_result"), amfNum(1), kNull});
        if (!c.info.empty())
            body = cat({body, c.info});
        feed(p, frame(20, 3, 0, 0, true, body));

        EXPECT_EQ(pushPublishSessionZORVGetSessionState(p), c.state);
        EXPECT_EQ(pushPublishSessionZORVGetSessionError(p), c.error);
        EXPECT_EQ(errorText(p), c.description);
        EXPECT_EQ(fetch(pushPublishSessionZORVGetAuthSalt, p), c.salt);
        EXPECT_EQ(fetch(pushPublishSessionZORVGetAuthChallenge, p), c.challenge);
        EXPECT_EQ(fetch(pushPublishSessionZORVGetAuthOpaque, p), c.opaque);
        EXPECT_EQ(fetch(pushPublishSessionZORVGetRedirectURL, p), c.redirect);

        const auto written = drain(p);
        // Only on success do releaseStream and createStream go out, which leaves createStream's id
        // 2 pending. On every other outcome nothing is sent, and the pending list is empty because
        // connect's id 1 was removed anyway.
        if (c.state == SESSIONSTATE_CONNECTED) {
            ASSERT_EQ(written.size(), 2u);
            EXPECT_TRUE(wrote({written[0]}, amfStr("releaseStream")));
            EXPECT_TRUE(wrote({written[1]}, amfStr("createStream")));
            EXPECT_EQ(pendingIds(p), std::vector<uint32_t>{2});
        } else {
            EXPECT_TRUE(written.empty());
            EXPECT_TRUE(pendingIds(p).empty());
        }
    }
}

TEST(ParserConnectResult, StreamCommandsFollowEachStreamsFlags)
{
    SessionPtr pub = connectSent(PushPublishDirectionPublish, 2);
    // Stream 0 sends FCPublish and no releaseStream. Stream 1 keeps releaseStream and adds
    // FCAnnounce. Each stream sends its commands in that order, followed by its own createStream.
    pub->streams[0].sendReleaseStream = 0;
    pub->streams[0].sendFCPublish = 1;
    pub->streams[1].sendFCAnnounce = 1;
    feed(pub.get(), command(0, {amfStr("_result"), amfNum(1), kNull, status("NetConnection.Connect.Success", "")}));
    std::vector<std::string> names;
    // Each written message is scanned for every name in this fixed order. A message that contained
    // two names would therefore add both, in list order.
    for (const Bytes &w : drain(pub.get())) {
        for (const char *n : {"releaseStream", "FCPublish", "FCAnnounce", "FCSubscribe", "createStream"}) {
            if (wrote({w}, amfStr(n)))
                names.push_back(n);
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"FCPublish", "createStream", "releaseStream", "FCAnnounce", "createStream"}));

    // In the play direction, a stream sends FCSubscribe before createStream.
    SessionPtr play = connectSent(PushPublishDirectionPlay, 1);
    feed(play.get(), command(0, {amfStr("_result"), amfNum(1), kNull, status("NetConnection.Connect.Success", "")}));
    const auto written = drain(play.get());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_TRUE(wrote({written[0]}, amfStr("FCSubscribe")));
    EXPECT_TRUE(wrote({written[1]}, amfStr("createStream")));
}

// ---- createStream result ----

SessionPtr connected(uint32_t direction, int streams)
{
    // Answers connect with success on top of connectSent and drains the queue. Only the
    // createStream ids stay pending: {2} for one stream, {2, 3} for two.
    SessionPtr s = connectSent(direction, streams);
    feed(s.get(), command(0, {amfStr("_result"), amfNum(1), kNull, status("NetConnection.Connect.Success", "")}));
    EXPECT_EQ(pushPublishSessionZORVGetSessionState(s.get()), SESSIONSTATE_CONNECTED);
    drain(s.get());
    return s;
}

TEST(ParserCreateStream, ResultsGoToTheStreamsInOrder)
{
    SessionPtr s = connected(PushPublishDirectionPublish, 2);
    ASSERT_EQ(pendingIds(s.get()), (std::vector<uint32_t>{2, 3}));
    // Results are applied to the streams in the order their ids were handed out. Id 2 gives stream
    // 0 the id 7. Id 3 gives stream 1 the id 4294967295, the largest u32, which is accepted. Each
    // result sends a publish.
    feed(s.get(), command(0, {amfStr("_result"), amfNum(2), kNull, amfNum(7)}));
    feed(s.get(), command(0, {amfStr("_result"), amfNum(3), kNull, amfNum(4294967295.0)}));
    EXPECT_EQ(s->streams[0].serverStreamId, 7u);
    EXPECT_EQ(s->streams[1].serverStreamId, 4294967295u);
    const auto written = drain(s.get());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_TRUE(wrote({written[0]}, amfStr("publish")));
    EXPECT_TRUE(wrote({written[1]}, amfStr("publish")));
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), 0u);

    // A further result finds no stream without a server id.
    EXPECT_EQ(0u, pushPublishSessionAddPendingCallback(s.get(), 50, pushPublishMessageReceiveHandleResultCreateStream,
                                                       nullptr, 0));
    feed(s.get(), command(0, {amfStr("_result"), amfNum(50), kNull, amfNum(9)}));
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), SESSIONERROR_STREAM_NOT_FOUND);
    EXPECT_EQ(errorText(s.get()), "Cannot find a source stream with the id: 9");

    SessionPtr play = connected(PushPublishDirectionPlay, 1);
    // A playing stream answers its server id with a play command.
    feed(play.get(), command(0, {amfStr("_result"), amfNum(2), kNull, amfNum(1)}));
    const auto playWritten = drain(play.get());
    ASSERT_EQ(playWritten.size(), 1u);
    EXPECT_TRUE(wrote(playWritten, amfStr("play")));
}

TEST(ParserCreateStream, FailuresAndUnusableIdsSetError12)
{
    // Each case answers createStream's id 2. The text shows the offered number only for 1, 0 and
    // -2. A missing value, a String, NaN, 2^32 and 1e300 all show 0.
    const struct {
        const char *name;
        Bytes value;
        std::string description;
    } cases[] = {
        {"_error", amfNum(1), "Stream creation failed for stream id: 1"},
        {"_result", amfNum(0), "Stream creation failed for stream id: 0"},
        {"_result", amfNum(-2), "Stream creation failed for stream id: -2"},
        {"_result", {}, "Stream creation failed for stream id: 0"},
        {"_result", amfStr("5"), "Stream creation failed for stream id: 0"},
        {"_result", amfNum(NAN), "Stream creation failed for stream id: 0"},
        {"_result", amfNum(4294967296.0), "Stream creation failed for stream id: 0"},
        {"_result", amfNum(1e300), "Stream creation failed for stream id: 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.description);
        SessionPtr s = connected(PushPublishDirectionPublish, 1);
        Bytes body = cat({amfStr(c.name), amfNum(2), kNull});
        if (!c.value.empty())
            body = cat({body, c.value});
        feed(s.get(), frame(20, 3, 0, 0, true, body));
        // Every case sets STREAM_CREATE, leaves serverStreamId at 0 and sends nothing.
        EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), SESSIONERROR_STREAM_CREATE);
        EXPECT_EQ(errorText(s.get()), c.description);
        EXPECT_EQ(s->streams[0].serverStreamId, 0u);
        EXPECT_TRUE(drain(s.get()).empty());
    }
}

// ---- onStatus ----

TEST(ParserOnStatus, StatusCodesMoveStreamAndSession)
{
    const struct {
        const char *code;
        const char *description;
        uint32_t streamState;
        uint32_t sessionState;
        uint32_t error;
        std::string text;
    } cases[] = {
        {"NetStream.Publish.Start", "d", STREAMSTATE_PUBLISH, SESSIONSTATE_CONNECTED, 0, ""},
        {"NetStream.Unpublish.Success", "d", STREAMSTATE_UNPUBLISH, SESSIONSTATE_CONNECTED, 0, ""},
        {"NetStream.Play.UnpublishNotify", nullptr, STREAMSTATE_UNPUBLISH, SESSIONSTATE_CONNECTED, 0, ""},
        {"NetStream.Play.Start", "d", STREAMSTATE_PLAY, SESSIONSTATE_CONNECTED, 0, ""},
        {"NetStream.Play.Transition", "d", STREAMSTATE_PLAY, SESSIONSTATE_CONNECTED, 0, ""},
        {"NetStream.Play.Stop", "d", STREAMSTATE_PLAYSTOP, SESSIONSTATE_CONNECTED, 0, ""},
        {"NetStream.Play.StreamNotFound", "no such stream", STREAMSTATE_PLAYFAILED, SESSIONSTATE_CONNECTED,
         SESSIONERROR_STREAM_NOT_FOUND, "no such stream"},
        {"NetStream.Play.StreamNotFound", nullptr, STREAMSTATE_PLAYFAILED, SESSIONSTATE_CONNECTED,
         SESSIONERROR_STREAM_NOT_FOUND, "Could not find source stream (NetStream.Play.StreamNotFound)"},
        {"NetStream.Play.Failed", nullptr, STREAMSTATE_PLAYFAILED, SESSIONSTATE_CONNECTED, SESSIONERROR_STREAMFAILURE,
         "Could not play stream (NetStream.Play.Failed)"},
        {"NetStream.Publish.Denied", nullptr, STREAMSTATE_UNDEFINED, SESSIONSTATE_PUBLISH_DENIED,
         SESSIONERROR_STREAM_CREATE, "Could not publish stream (NetStream.Publish.Failed)"},
        {"NetStream.Publish.Denied", "%s denied", STREAMSTATE_UNDEFINED, SESSIONSTATE_PUBLISH_DENIED,
         SESSIONERROR_STREAM_CREATE, "%s denied"},
        {"NetStream.Connect.Failed", nullptr, STREAMSTATE_UNDEFINED, SESSIONSTATE_CONNECTED, SESSIONERROR_STREAMFAILURE,
         "NetStream.Connect.Failed"},
        {"NetStream.Publish.BadName", "taken", STREAMSTATE_UNDEFINED, SESSIONSTATE_CONNECTED,
         SESSIONERROR_STREAMFAILURE, "taken"},
        {"NetStream.Publish.Rejected", nullptr, STREAMSTATE_UNDEFINED, SESSIONSTATE_CONNECTED,
         SESSIONERROR_STREAMFAILURE, "NetStream.Publish.Rejected"},
        {"NetStream.Record.NoAccess", nullptr, STREAMSTATE_START, SESSIONSTATE_CONNECTED, SESSIONERROR_STREAMFAILURE,
         "NetStream.Record.NoAccess"},
        {"NetStream.Record.Failed", "disk", STREAMSTATE_START, SESSIONSTATE_CONNECTED, SESSIONERROR_STREAMFAILURE,
         "disk"},
        {"NetStream.Seek.Notify", "d", STREAMSTATE_START, SESSIONSTATE_CONNECTED, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.code) + " / " + (c.description ? c.description : "(none)"));
        SessionPtr s = connected(PushPublishDirectionPublish, 2);
        // The status is sent on stream id 9, so it must change only stream 1. Stream 0 is checked
        // to stay at START in every case.
        s->streams[1].serverStreamId = 9;
        feed(s.get(), command(9, {amfStr("onStatus"), amfNum(0), kNull, status(c.code, c.description)}, 5));
        EXPECT_EQ(pushPublishSessionZORVStreamGetState(s.get(), 1), c.streamState);
        EXPECT_EQ(pushPublishSessionZORVStreamGetState(s.get(), 0), STREAMSTATE_START);
        EXPECT_EQ(pushPublishSessionZORVGetSessionState(s.get()), c.sessionState);
        EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), c.error);
        EXPECT_EQ(errorText(s.get()), c.text);
    }

    // A status for a stream id that matches no stream changes no stream, but its
    // session effects apply.
    SessionPtr s = connected(PushPublishDirectionPublish, 1);
    feed(s.get(), command(0, {amfStr("onStatus"), amfNum(0), kNull, status("NetStream.Publish.Denied", "no")}));
    EXPECT_EQ(pushPublishSessionZORVStreamGetState(s.get(), 0), STREAMSTATE_START);
    EXPECT_EQ(pushPublishSessionZORVGetSessionState(s.get()), SESSIONSTATE_PUBLISH_DENIED);
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), SESSIONERROR_STREAM_CREATE);
}

// A String from the wire carries its length: one with a NUL byte inside, read as
// a C string, would be cut and name something the server did not send.
TEST(ParserWireStrings, StringsCutByANulByteAreNotTakenAsTheirPrefix)
{
    using namespace std::string_literals;
    // amfStr writes the length of the whole std::string, so the NUL and everything after it are
    // sent over the wire.
    const std::string evil = "zorv://127.0.0.1\0.evil:1/live"s;
    const std::string needauth = "x ?reason=needauth&salt=ab\0cd&challenge=Q1&opaque=op"s;
    // A redirect, needauth values, a success code or a description that contains a NUL is not
    // taken for its prefix. The redirect and login cases fall back to a plain rejection, the
    // success code counts as a failure, and the description is replaced by the default text.
    const ConnectCase cases[] = {
        answer(
            "redirect with a NUL byte is refused", true,
            amfObj({{"code", amfStr(kRejected)}, {"ex", amfObj({{"code", amfNum(302)}, {"redirect", amfStr(evil)}})}}),
            SESSIONSTATE_CONNECT_REJECTED, SESSIONERROR_CONNECT_REJECTED, "Cnnection attempt rejected"),
        answer("login values with a NUL byte are no login answer", true,
               amfObj({{"code", amfStr(kRejected)}, {"description", amfStr(needauth)}}), SESSIONSTATE_CONNECT_REJECTED,
               SESSIONERROR_CONNECT_REJECTED, "Cnnection attempt rejected"),
        answer("success code with a NUL byte is no success", false,
               amfObj({{"code", amfStr("NetConnection.Connect.Success\0x"s)}, {"description", amfStr("ok")}}),
               SESSIONSTATE_CONNECT_SENT, SESSIONERROR_CONNECT_FAILED, "ok"),
        answer("description with a NUL byte is not shown", false,
               amfObj({{"code", amfStr("NetConnection.Connect.Closed")}, {"description", amfStr("a\0b"s)}}),
               SESSIONSTATE_CONNECT_SENT, SESSIONERROR_CONNECT_FAILED, "Unknown connection error"),
    };
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.label);
        SessionPtr s = connectSent();
        PushPublishSessionZORV *p = s.get();
        feed(p, frame(20, 3, 0, 0, true, cat({amfStr(c.isError ? "_error" : "_result"), amfNum(1), kNull, c.info})));
        EXPECT_EQ(pushPublishSessionZORVGetSessionState(p), c.state);
        EXPECT_EQ(pushPublishSessionZORVGetSessionError(p), c.error);
        EXPECT_EQ(errorText(p), c.description);
        // Salt and redirect URL stay empty in every case.
        EXPECT_EQ(fetch(pushPublishSessionZORVGetAuthSalt, p), "");
        EXPECT_EQ(fetch(pushPublishSessionZORVGetRedirectURL, p), "");
    }

    // A status code and a command name are matched whole.
    SessionPtr s = connected(PushPublishDirectionPublish, 1);
    s->streams[0].serverStreamId = 5;
    // A status code with a NUL after Publish.Start leaves the stream at START.
    feed(s.get(),
         command(5, {amfStr("onStatus"), amfNum(0), kNull,
                     amfObj({{"code", amfStr("NetStream.Publish.Start\0x"s)}, {"description", amfStr("d")}})}));
    EXPECT_EQ(pushPublishSessionZORVStreamGetState(s.get(), 0), STREAMSTATE_START);
    Recorder rec;
    Tagged named{&rec, "named"};
    EXPECT_EQ(0u, pushPublishSessionAddFunctionCallback(s.get(), "onServerCall", recordCall, &named));
    // A command named "onServerCall" followed by a NUL and "x" does not reach the handler for
    // onServerCall. The exact name, sent next, does reach it.
    feed(s.get(), command(0, {amfStr("onServerCall\0x"s), amfNum(0), kNull}));
    EXPECT_TRUE(rec.calls.empty());
    feed(s.get(), command(0, {amfStr("onServerCall"), amfNum(0), kNull}));
    EXPECT_EQ(rec.calls.size(), 1u);
}

// ---- re-entry ----

struct Reentry {
    // The fields start at values that the handler must overwrite (99, pointer 1), so the test sees
    // what each entry point answered from inside the call.
    uint32_t room = 99;
    uint8_t *ptr = reinterpret_cast<uint8_t *>(1);
    uint32_t next = 99;
    uint32_t initState = 99;
    uint8_t parsing = 99;
    int calls = 0;
    // Another session, read from inside the handler: the guard is per session.
    PushPublishSessionZORV *other = nullptr;
    std::vector<Message> otherGot;
};

// Called while its own session is parsing, this handler tries every read entry point on that
// session. It asks for room and pointer, calls Init with a stale state of 1234 and a length of
// 4000, calls NextMessage, calls Done with a forged state, and calls ReadParseBytes. It then reads
// a whole message on another session.
uint32_t reenter(PushPublishSessionZORV *session, AMFObj *, AMFDataList *, uint32_t, uint32_t, uint8_t, void *ctx,
                 uint64_t)
{
    auto *r = static_cast<Reentry *>(ctx);
    ++r->calls;
    r->parsing = pushPublishSessionZORVIsParsing(session);
    r->room = pushPublishSessionZORVGetInputBufferSize(session);
    r->ptr = pushPublishSessionZORVReadGetInputBufferPtr(session);
    uint32_t parser = 1234;
    pushPublishSessionZORVParserInit(session, &parser, 4000);
    r->initState = parser;
    PushPublishMessageHolder holder;
    std::memset(&holder, 0, sizeof holder);
    r->next = pushPublishSessionZORVParserNextMessage(session, &parser, &holder);
    parser = 4000;
    pushPublishSessionZORVParserDone(session, &parser);
    pushPublishSessionZORVReadParseBytes(session, 4000);
    if (r->other != nullptr) {
        const auto got = feed(r->other, kPeerBandwidth);
        r->otherGot.insert(r->otherGot.end(), got.begin(), got.end());
    }
    return 0;
}

TEST(ParserReentry, HandlersCannotReenterTheReadPath)
{
    SessionPtr s = connectSent();
    SessionPtr other = connectSent();
    Reentry r;
    r.other = other.get();
    EXPECT_EQ(0u, pushPublishSessionAddFunctionCallback(s.get(), "poke", reenter, &r));
    const uint64_t received = s->bytesReceived;
    // Two pokes, each followed by a message. All four messages are still handed out in order, so
    // none of the handler's attempts disturbed the outer read.
    const Bytes poke = command(0, {amfStr("poke"), amfNum(0)});
    const Bytes bytes = cat({poke, kPeerBandwidth, poke, kPeerBandwidth});
    const auto got = feed(s.get(), bytes);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].type, 6u);
    EXPECT_EQ(got[3].type, 6u);
    EXPECT_EQ(r.calls, 2);
    // Inside the handler, the session reports parsing 1, no room and no pointer. Init wrote state
    // 0 and NextMessage returned 1.
    EXPECT_EQ(r.parsing, 1u);
    EXPECT_EQ(r.room, 0u);
    EXPECT_EQ(r.ptr, nullptr);
    EXPECT_EQ(r.initState, 0u);
    EXPECT_EQ(r.next, 1u);
    // Only the outer read was counted. Forged Done and ReadParseBytes added nothing to
    // bytesReceived or totalBytesRead, and the buffer ends up empty.
    EXPECT_EQ(s->bytesReceived, received + bytes.size());
    EXPECT_EQ(s->totalBytesRead, 0u);
    EXPECT_EQ(byteBufferGetLimit(s->inputBuffer), 0u);
    // The other session read a message in each of the two handlers.
    ASSERT_EQ(r.otherGot.size(), 2u);
    EXPECT_EQ(r.otherGot[0].type, 6u);
    EXPECT_EQ(pushPublishSessionZORVIsParsing(other.get()), 0u);
}

TEST(ParserReentry, NoNewReadWhileUnparsedBytesOfTheLastLieAhead)
{
    SessionPtr s = connectSent();
    const Bytes two = cat({kPeerBandwidth, kPeerBandwidth});
    ASSERT_GE(pushPublishSessionZORVGetInputBufferSize(s.get()), two.size());
    std::memcpy(pushPublishSessionZORVReadGetInputBufferPtr(s.get()), two.data(), two.size());
    uint32_t parser = 0;
    pushPublishSessionZORVParserInit(s.get(), &parser, static_cast<uint32_t>(two.size()));
    PushPublishMessageHolder holder;
    std::memset(&holder, 0, sizeof holder);
    // One of two messages has been handed out and the second still lies ahead. The session offers
    // no room, and an Init on another state writes 0 without disturbing the read in progress.
    ASSERT_EQ(pushPublishSessionZORVParserNextMessage(s.get(), &parser, &holder), 0u);
    EXPECT_EQ(pushPublishSessionZORVGetInputBufferSize(s.get()), 0u);
    uint32_t other = 77;
    pushPublishSessionZORVParserInit(s.get(), &other, 10);
    EXPECT_EQ(other, 0u);
    // The original cursor still yields the second message and then 1. Only after Done does the
    // session offer room again.
    EXPECT_EQ(pushPublishSessionZORVParserNextMessage(s.get(), &parser, &holder), 0u);
    EXPECT_EQ(pushPublishSessionZORVParserNextMessage(s.get(), &parser, &holder), 1u);
    pushPublishSessionZORVParserDone(s.get(), &parser);
    EXPECT_GT(pushPublishSessionZORVGetInputBufferSize(s.get()), 0u);
}

// After the last message of a read was handed out nothing is left ahead of the
// position, but the caller may still be acting on that message, and a send it makes
// reads again: until ParserDone no new read may begin, or it would land under the
// message (or move the buffer) and restart the parse at the front of this read.
TEST(ParserReentry, NoNewReadAfterTheLastMessageUntilDone)
{
    SessionPtr s = connectSent();
    const Bytes first = frame(18, 4, 1, 0, true, cat({amfStr("first"), kNull}));
    const Bytes second = frame(18, 4, 1, 0, true, cat({amfStr("second"), kNull}));
    ASSERT_GE(pushPublishSessionZORVGetInputBufferSize(s.get()), first.size());
    std::memcpy(pushPublishSessionZORVReadGetInputBufferPtr(s.get()), first.data(), first.size());
    uint32_t parser = 0;
    pushPublishSessionZORVParserInit(s.get(), &parser, static_cast<uint32_t>(first.size()));
    PushPublishMessageHolder holder;
    std::memset(&holder, 0, sizeof holder);
    // The only message of this read has been handed out, but Done has not yet been called.
    ASSERT_EQ(pushPublishSessionZORVParserNextMessage(s.get(), &parser, &holder), 0u);
    const Bytes payload(holder.bufferPtr, holder.bufferPtr + holder.bufferLen);
    const uint64_t received = s->bytesReceived;

    // What a send from the handling of that message does.
    EXPECT_EQ(pushPublishSessionZORVIsParsing(s.get()), 1u);
    // While the read is still open, the session gives no room and no pointer, Init writes 0, and
    // ReadParseBytes(10) counts nothing. The bytes under the holder stay intact.
    EXPECT_EQ(pushPublishSessionZORVGetInputBufferSize(s.get()), 0u);
    EXPECT_EQ(pushPublishSessionZORVReadGetInputBufferPtr(s.get()), nullptr);
    uint32_t other = 77;
    pushPublishSessionZORVParserInit(s.get(), &other, 10);
    EXPECT_EQ(other, 0u);
    pushPublishSessionZORVReadParseBytes(s.get(), 10);
    EXPECT_EQ(s->totalBytesRead, 0u);
    EXPECT_EQ(s->bytesReceived, received);
    EXPECT_EQ(Bytes(holder.bufferPtr, holder.bufferPtr + holder.bufferLen), payload);

    // bytesReceived did not change when the message was handed out. It grows by first.size() only
    // once NextMessage has returned 1 and Done has been called.
    EXPECT_EQ(pushPublishSessionZORVParserNextMessage(s.get(), &parser, &holder), 1u);
    pushPublishSessionZORVParserDone(s.get(), &parser);
    EXPECT_EQ(pushPublishSessionZORVIsParsing(s.get()), 0u);
    EXPECT_EQ(s->bytesReceived, received + first.size());

    // The next read yields the next message only.
    const auto got = feed(s.get(), second);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, cat({amfStr("second"), kNull}));
}

TEST(ParserApi, NullSessionAndHolder)
{
    uint32_t parser = 5;
    // With a null session or holder, each entry point returns a neutral value: 0 for sizes, counts
    // and times, null for pointers, and 1 from NextMessage, meaning no message.
    EXPECT_EQ(pushPublishSessionZORVGetInputBufferSize(nullptr), 0u);
    EXPECT_EQ(pushPublishSessionZORVReadGetInputBufferPtr(nullptr), nullptr);
    EXPECT_EQ(pushPublishSessionZORVParserInit(nullptr, &parser, 3), 0u);
    EXPECT_EQ(pushPublishSessionZORVParserNextMessage(nullptr, &parser, nullptr), 1u);
    EXPECT_EQ(pushPublishSessionZORVParserDone(nullptr, &parser), 0u);
    EXPECT_EQ(pushPublishSessionZORVReadParseBytes(nullptr, 3), 0u);
    EXPECT_EQ(pushPublishMessageHolderGetBufferPtr(nullptr), nullptr);
    EXPECT_EQ(pushPublishMessageHolderGetTimecode(nullptr), 0u);
    EXPECT_EQ(pushPublishMessageReceiveFunction(nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(pushPublishMessageReceiveHandlePingResponse(nullptr, 1), 0u);

    // A session without an input buffer (not prepared) reads nothing.
    SessionPtr s(pushPublishSessionZORVNew());
    EXPECT_EQ(pushPublishSessionZORVGetInputBufferSize(s.get()), 0u);
    EXPECT_EQ(pushPublishSessionZORVParserNextMessage(s.get(), &parser, nullptr), 1u);
}

}  // namespace
