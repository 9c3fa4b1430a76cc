// Message framing, per-channel header state and the Start/Info session control.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <zorv/byte_buffer.h>
#include <zorv/zorv_control.h>
#include <zorv/zorv_header.h>

#include "support/TransportPtrs.h"
#include "support/WireBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

using zorva::testsupport::BufferPtr;

// Both buffer helpers hand the new ByteBuffer to a BufferPtr, and tests pass .get() wherever the C
// API wants the raw pointer.
BufferPtr newBuffer()
{
    return BufferPtr(byteBufferNew());
}
BufferPtr bufferOf(const Bytes &bytes)
{
    // The size is cast to uint32_t because the buffer API takes 32-bit lengths. The largest input
    // here is a framed stream of a few hundred bytes.
    return BufferPtr(byteBufferNewBytes(bytes.data(), static_cast<uint32_t>(bytes.size())));
}
Bytes contents(const ByteBuffer *b)
{
    // Copies from index 0 up to the limit and ignores the cursor, so after writing it shows
    // everything the writer put into the buffer.
    const uint8_t *p = byteBufferGetBuffer(b);
    return Bytes(p, p + byteBufferGetLimit(b));
}
using zorva::testsupport::wire::cat;

// Sets the fields first and then derives the flags from them through zorvHeaderUpdateFlags. Tests
// that need flags that disagree with the fields edit the header after this call, as
// RefusesFieldsThatDoNotFit does.
ZORVHeader makeHeader(uint32_t type, uint32_t channel, uint32_t length, uint64_t timestamp, bool absolute,
                      uint32_t streamId, bool protocol = false)
{
    ZORVHeader h;
    zorvHeaderInit(&h);
    h.messageType = type;
    h.channelId = channel;
    h.length = length;
    h.timestamp = timestamp;
    h.isAbsolute = absolute ? 1 : 0;
    h.streamId = streamId;
    h.isProtocol = protocol ? 1 : 0;
    zorvHeaderUpdateFlags(&h);
    return h;
}

void expectSameFields(const ZORVHeader &a, const ZORVHeader &b)
{
    // Compares every field the parser fills, including the flags byte, so a parse that gets the
    // values right from the wrong form still fails.
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.messageType, b.messageType);
    EXPECT_EQ(a.channelId, b.channelId);
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.isAbsolute, b.isAbsolute);
    EXPECT_EQ(a.isProtocol, b.isProtocol);
    EXPECT_EQ(a.streamId, b.streamId);
}

// One header form: the header built through makeHeader, paired with the exact bytes the writer
// must produce and the parser must accept.
struct HeaderCase {
    const char *name;
    ZORVHeader header;
    Bytes wire;
};

// The header forms on the wire. The same bytes seed the header fuzzer's corpus.
std::vector<HeaderCase> headerCases()
{
    // The wire forms run from 7 bytes (audio_delta_1_byte) to 20 bytes (every_field_wide, where
    // every field takes its widest value). Every case goes through both WritesAndParsesEveryForm
    // and CutAtEveryByteWaitsAndLeavesTheCursor.
    return {
        {"command_at_0",
         makeHeader(20, 3, 200, 0, true, 0),
         {0x08, 0x14, 0x03, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"audio_delta_1_byte", makeHeader(8, 4, 300, 23, false, 1), {0x00, 0x08, 0x04, 0x01, 0x2C, 0x17, 0x01}},
        {"audio_delta_3_bytes",
         makeHeader(8, 4, 300, 300, false, 1),
         {0x04, 0x08, 0x04, 0x01, 0x2C, 0x00, 0x01, 0x2C, 0x01}},
        {"video_absolute_64",
         makeHeader(9, 5, 16, (1ull << 32) + 5, true, 1),
         {0x0C, 0x09, 0x05, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01}},
        {"stream_id_256",
         makeHeader(18, 6, 5, 1000, true, 256),
         {0x18, 0x12, 0x06, 0x00, 0x05, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x01, 0x00}},
        {"channel_256", makeHeader(9, 256, 1, 1, false, 1), {0x01, 0x09, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x01}},
        {"length_65536", makeHeader(9, 5, 65536, 0, false, 1), {0x02, 0x09, 0x05, 0x01, 0x00, 0x00, 0x00, 0x01}},
        {"protocol_start",
         makeHeader(0, 0, 22, 0, true, 0, true),
         {0x28, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"every_field_wide",
         makeHeader(255, 0xFFFFFF, 0xFFFFFF, UINT64_MAX, true, UINT32_MAX, true),
         {0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
}

TEST(FramingHeader, WritesAndParsesEveryForm)
{
    for (const auto &c : headerCases()) {
        SCOPED_TRACE(c.name);
        // The array is four bytes larger than the largest header and prefilled with 0xAA, so the
        // byte at index size works as a canary for any write past the header.
        uint8_t out[ZORV_HEADER_MAX_SIZE + 4];
        std::memset(out, 0xAA, sizeof out);
        // A null session formats the header only. The session-level writers used further down are
        // the ones that count messages.
        const uint32_t size = zorvSessionWriteHeaderInternal(nullptr, &c.header, out);
        ASSERT_EQ(size, c.wire.size());
        EXPECT_EQ(Bytes(out, out + size), c.wire);
        EXPECT_EQ(out[size], 0xAA) << "wrote past the header";
        // The header size must follow from the first byte alone, so a reader knows how many bytes
        // to wait for before it parses the rest.
        EXPECT_EQ(zorvSessionGetHeaderSize(c.wire[0]), size);

        // One payload byte follows the header. The cursor check below proves the parser stops
        // right after the header and leaves the payload for the caller.
        Bytes withPayloadByte = c.wire;
        withPayloadByte.push_back(0x77);
        auto in = bufferOf(withPayloadByte);
        ZORVHeader parsed;
        ASSERT_EQ(zorvSessionParseHeader(&parsed, in.get()), 0);
        expectSameFields(parsed, c.header);
        EXPECT_EQ(byteBufferGetPos(in.get()), size);
    }
}

TEST(FramingHeader, SizeFromFlagsAlone)
{
    // The size depends only on the first byte. All flags clear gives the 7-byte form, and 0x1F
    // gives the 20-byte maximum that every_field_wide uses.
    EXPECT_EQ(zorvSessionGetHeaderSize(0x00), 7u);
    EXPECT_EQ(zorvSessionGetHeaderSize(0x04), 9u);
    EXPECT_EQ(zorvSessionGetHeaderSize(0x08), 10u);
    EXPECT_EQ(zorvSessionGetHeaderSize(0x0C), 14u);
    EXPECT_EQ(zorvSessionGetHeaderSize(0x1F), 20u);
    EXPECT_EQ(zorvSessionGetHeaderSize(0xC0), 7u);  // bits 6-7 carry nothing
}

TEST(FramingHeader, CutAtEveryByteWaitsAndLeavesTheCursor)
{
    // Parsing starts at a nonzero cursor, so the parser must measure what is available from the
    // position and not from index 0.
    const Bytes junk = {0xEE, 0xEE, 0xEE};  // already consumed bytes before the header
    for (const auto &c : headerCases()) {
        SCOPED_TRACE(c.name);
        const Bytes whole = cat({junk, c.wire, {0x77}});
        // Every prefix up to the header alone is "not yet"; one byte beyond it parses.
        for (size_t cut = junk.size(); cut <= whole.size(); ++cut) {
            SCOPED_TRACE(cut);
            // Cutting the vector also cuts the buffer's limit, so the parser sees only cut minus 3
            // bytes after the cursor.
            auto in = bufferOf(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
            byteBufferSetPos(in.get(), static_cast<uint32_t>(junk.size()));
            ZORVHeader h;
            // The header is filled with a 0x5A pattern and snapshotted, so the memcmp below
            // catches any field written by a parse that then reports "not yet".
            std::memset(&h, 0x5A, sizeof h);
            ZORVHeader before;
            std::memcpy(&before, &h, sizeof h);
            const int result = zorvSessionParseHeader(&h, in.get());
            if (cut < whole.size()) {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(byteBufferGetPos(in.get()), junk.size());
                EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0) << "header touched on failure";
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(byteBufferGetPos(in.get()), junk.size() + c.wire.size());
            }
        }
    }
}

TEST(FramingHeader, HighFlagBitsAreIgnoredOnReadingAndClearedOnWriting)
{
    // The first byte is 0x08 with bits 6 and 7 also set. It must parse exactly like the
    // command_at_0 form, and writing the result back must emit 0x08 in a 10-byte header.
    auto in = bufferOf({0xC8, 0x14, 0x03, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    ZORVHeader h;
    ASSERT_EQ(zorvSessionParseHeader(&h, in.get()), 0);
    EXPECT_EQ(h.channelId, 3u);
    EXPECT_EQ(h.length, 200u);
    EXPECT_EQ(h.isAbsolute, 1);
    EXPECT_EQ(h.isProtocol, 0);
    uint8_t out[ZORV_HEADER_MAX_SIZE];
    ASSERT_EQ(zorvSessionWriteHeaderInternal(nullptr, &h, out), 10u);
    EXPECT_EQ(out[0], 0x08);
}

// A header whose fields do not fit the widths its flags give is refused instead of
// reaching the peer with its values cut.
TEST(FramingHeader, RefusesFieldsThatDoNotFit)
{
    // Every case must be refused by the internal writer (it returns 0) and by both session
    // writers. The "ab" already in the output must stay as it is, with the cursor still at 2 and
    // both counters unchanged.
    struct Case {
        const char *name;
        ZORVHeader header;
    };
    // These three headers start valid and then have one field changed after makeHeader, so their
    // flags no longer match the values. The writer must check that the fields and the flags agree,
    // not only that each field is in range.
    ZORVHeader staleFlags = makeHeader(9, 5, 10, 1, false, 1);
    staleFlags.channelId = 300;  // flags still say one byte
    ZORVHeader modeMismatch = makeHeader(9, 5, 10, 1, false, 1);
    modeMismatch.isAbsolute = 1;
    ZORVHeader protocolMismatch = makeHeader(9, 5, 10, 1, false, 1);
    protocolMismatch.isProtocol = 1;
    const Case cases[] = {
        {"length_2_pow_24", makeHeader(9, 5, 1u << 24, 0, true, 1)},
        {"channel_above_24_bits", makeHeader(9, 1u << 24, 1, 0, true, 1)},
        {"delta_2_pow_24", makeHeader(9, 5, 1, 1u << 24, false, 1)},
        {"type_above_255", makeHeader(256, 5, 1, 0, true, 1)},
        {"stale_flags", staleFlags},
        {"absolute_in_delta_mode", modeMismatch},
        {"protocol_without_flag", protocolMismatch},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[ZORV_HEADER_MAX_SIZE];
        EXPECT_EQ(zorvSessionWriteHeaderInternal(nullptr, &c.header, out), 0u);

        ZORVSession_data s;
        zorvSessionInit(&s);
        auto output = newBuffer();
        // These two bytes stand for earlier output: a refusal must neither overwrite them nor
        // append after them.
        byteBufferPutBytes(output.get(), "ab", 2);
        EXPECT_EQ(zorvSessionWriteHeader(&s, output.get(), &c.header), 0u);
        // The payload is capped at 64 bytes so no case allocates 16 MiB. Only length_2_pow_24
        // reaches the cap, and it skips WriteData; PayloadOf2Pow24BytesIsRefusedWhole covers that
        // case.
        const uint32_t len = c.header.length < 64 ? c.header.length : 64;
        std::vector<uint8_t> payload(len);
        if (c.header.length < 64) {
            EXPECT_EQ(zorvSessionWriteData(&s, output.get(), &c.header, payload.data(), len), 0u);
        }
        EXPECT_EQ(contents(output.get()), Bytes({'a', 'b'}));
        EXPECT_EQ(byteBufferGetPos(output.get()), 2u);
        EXPECT_EQ(s.sentReport.messages, 0u);
        EXPECT_EQ(s.sentReport.bytes, 0u);
    }
}

TEST(FramingHeader, PayloadOf2Pow24BytesIsRefusedWhole)
{
    // A length of 2^24 does not fit the widest length field, so nothing is written and nothing is
    // counted. 2^24 - 1 is accepted. Its header is the 10-byte absolute form with the length field
    // widened by one byte, so the call returns 11 + 16777215 = 16777226. The bytes counter gets
    // the payload size only, without the header.
    ZORVSession_data s;
    zorvSessionInit(&s);
    auto output = newBuffer();
    std::vector<uint8_t> big(1u << 24);
    const ZORVHeader h = makeHeader(9, 5, 1u << 24, 40, true, 1);
    EXPECT_EQ(zorvSessionWriteData(&s, output.get(), &h, big.data(), static_cast<uint32_t>(big.size())), 0u);
    EXPECT_EQ(byteBufferGetLimit(output.get()), 0u);
    EXPECT_EQ(s.sentReport.messages, 0u);

    // One byte less is the largest payload one message carries.
    const ZORVHeader largest = makeHeader(9, 5, (1u << 24) - 1, 40, true, 1);
    EXPECT_EQ(zorvSessionWriteData(&s, output.get(), &largest, big.data(), (1u << 24) - 1),
              11u + (1u << 24) - 1);  // 3-byte length field
    EXPECT_EQ(s.sentReport.bytes, (1u << 24) - 1);
}

TEST(FramingHeader, PayloadLengthMustMatchTheHeader)
{
    // The header declares 3 bytes but 4 are supplied. The whole message is refused rather than cut
    // to the declared length or written with a wrong length.
    ZORVSession_data s;
    zorvSessionInit(&s);
    auto output = newBuffer();
    const uint8_t payload[4] = {1, 2, 3, 4};
    const ZORVHeader h = makeHeader(8, 4, 3, 0, true, 1);
    EXPECT_EQ(zorvSessionWriteData(&s, output.get(), &h, payload, 4), 0u);
    EXPECT_EQ(byteBufferGetLimit(output.get()), 0u);
}

TEST(FramingHeader, WrappedOutputTooSmallGetsNothing)
{
    ZORVSession_data s;
    zorvSessionInit(&s);
    // The message needs 10 header bytes plus 3 payload bytes, 13 in all, but the wrapped memory
    // holds 12. Nothing is written, not even the header, the cursor stays at 0 and the counter
    // stays at 0.
    uint8_t memory[12] = {};
    BufferPtr output(byteBufferWrap(memory, sizeof memory));
    // The buffer is emptied first so the writer starts from position 0 in the wrapped memory.
    byteBufferEmpty(output.get());
    const uint8_t payload[3] = {1, 2, 3};
    const ZORVHeader h = makeHeader(20, 3, 3, 0, true, 0);  // 10 + 3 bytes
    EXPECT_EQ(zorvSessionWriteData(&s, output.get(), &h, payload, 3), 0u);
    EXPECT_EQ(byteBufferGetPos(output.get()), 0u);
    EXPECT_EQ(s.sentReport.messages, 0u);
}

TEST(FramingCounting, CountsFramedMessagesButNotProtocolMessages)
{
    // Counting uses the header's length, not the bytes written. The video call writes only a
    // 10-byte header, yet its 1000 bytes count: 300 + 1000 = 1300 bytes over 2 messages. The
    // protocol message is written (10 + 22 = 32 bytes) but is not counted.
    ZORVSession_data s;
    zorvSessionInit(&s);
    auto output = newBuffer();
    const uint8_t payload[300] = {};
    const ZORVHeader audio = makeHeader(8, 4, 300, 0, true, 1);
    EXPECT_EQ(zorvSessionWriteData(&s, output.get(), &audio, payload, 300), 310u);
    const ZORVHeader video = makeHeader(9, 5, 1000, 0, true, 1);
    EXPECT_EQ(zorvSessionWriteHeader(&s, output.get(), &video), 10u);  // caller appends the payload
    const ZORVHeader protocol = makeHeader(0, 0, 22, 0, true, 0, true);
    EXPECT_EQ(zorvSessionWriteData(&s, output.get(), &protocol, payload, 22), 32u);
    EXPECT_EQ(s.sentReport.messages, 2u);
    EXPECT_EQ(s.sentReport.bytes, 1300u);

    // The payload buffer goes from 0 to its limit, wherever its cursor is.
    auto body = bufferOf({1, 2, 3, 4, 5});
    // The cursor at 3 has no effect: all 5 bytes go out after the 10-byte header, 15 bytes in all.
    byteBufferSetPos(body.get(), 3);
    const ZORVHeader data = makeHeader(18, 6, 5, 0, true, 1);
    // Emptying the output makes contents() show only this message. The session's counters keep
    // running.
    byteBufferEmpty(output.get());
    EXPECT_EQ(zorvSessionWriteByteBuffer(&s, output.get(), &data, body.get()), 15u);
    EXPECT_EQ(contents(output.get()),
              Bytes({0x08, 0x12, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 1, 2, 3, 4, 5}));
}

TEST(FramingCounting, ReceivedMessagesCountIntoTheReceivedReport)
{
    // The received side counts the same way: the video header's length (700) counts with no
    // payload present, and the protocol header adds nothing. The sent report stays untouched.
    ZORVSession_data s;
    zorvSessionInit(&s);
    const ZORVHeader video = makeHeader(9, 5, 700, 3, false, 1);
    const ZORVHeader protocol = makeHeader(0, 0, 39, 0, true, 0, true);
    EXPECT_EQ(zorvSessionHandleMessage(&s, &video), 0u);
    EXPECT_EQ(zorvSessionHandleMessage(&s, &protocol), 0u);
    EXPECT_EQ(s.receivedReport.messages, 1u);
    EXPECT_EQ(s.receivedReport.bytes, 700u);
    EXPECT_EQ(s.sentReport.messages, 0u);
}

// ---- the per-channel timestamp rules ----

TEST(FramingTimestamps, SenderRule)
{
    // Columns: the channel's running timestamp, forceAbsolute, whether a null record is passed,
    // the timecode given, then the expected isAbsolute, stored value and timestamp bits of the
    // flags. A delta goes out only when there is a record, it is not forced, the timecode is
    // nonzero and not below the running value, and the delta is under 2^24. For example, 1000 to
    // 1023 gives delta 23 in the 1-byte form, and 1000 to 999 goes absolute as 999.
    struct Case {
        const char *name;
        uint64_t running;
        bool force;
        bool noRecord;
        uint64_t timecode;
        bool absolute;
        uint64_t value;
        uint8_t mode;
    };
    const Case cases[] = {
        {"delta_1_byte", 1000, false, false, 1023, false, 23, 0x00},
        {"delta_3_bytes", 1000, false, false, 1300, false, 300, 0x04},
        {"same_time", 1000, false, false, 1000, false, 0, 0x00},
        {"timecode_0", 1000, false, false, 0, true, 0, 0x08},
        {"clock_reset", 1000, false, false, 999, true, 999, 0x08},
        {"forced", 1000, true, false, 1023, true, 1023, 0x08},
        {"no_record", 1000, false, true, 1023, true, 1023, 0x08},
        {"absolute_64", 5000, true, false, (1ull << 32) + 1, true, (1ull << 32) + 1, 0x0C},
        {"largest_delta", 1000, false, false, 1000 + (1ull << 24) - 1, false, (1ull << 24) - 1, 0x04},
        {"delta_2_pow_24", 1000, false, false, 1000 + (1ull << 24), true, 1000 + (1ull << 24), 0x08},
        // A fresh channel's running timestamp is 0: a host-clock timecode of hours
        // would otherwise go out as a cut delta.
        {"first_on_channel_large", 0, false, false, 1ull << 24, true, 1ull << 24, 0x08},
        {"first_on_channel_small", 0, false, false, 40, false, 40, 0x00},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AMFObj channel;
        amfObjInit(&channel);
        channel.timestamp = c.running;
        channel.forceAbsolute = c.force ? 1 : 0;
        // The header starts in delta mode with timestamp 0. zorvHeaderSetTimecode must overwrite
        // the timestamp, isAbsolute and the timestamp bits of the flags together.
        ZORVHeader h = makeHeader(8, 4, 10, 0, false, 1);
        zorvHeaderSetTimecode(&h, c.noRecord ? nullptr : &channel, c.timecode);
        EXPECT_EQ(h.isAbsolute, c.absolute ? 1 : 0);
        EXPECT_EQ(h.timestamp, c.value);
        EXPECT_EQ(h.flags & ZORV_HEADER_FLAG_TIMESTAMP_MASK, c.mode);
        uint8_t out[ZORV_HEADER_MAX_SIZE];
        // Each rule's output must pass the width checks shown in RefusesFieldsThatDoNotFit. For
        // example, a delta of 2^24 must switch to absolute instead of being refused.
        EXPECT_NE(zorvSessionWriteHeaderInternal(nullptr, &h, out), 0u) << "the rule must give a writable header";
    }
}

TEST(FramingTimestamps, ChannelRecordFollowsEachMessage)
{
    // The record starts with forceAbsolute set, so the first timecode goes out absolute. The
    // update then stores 1000 and clears the force, and the next timecode, 1033, goes out as delta
    // 33. The second update adds that delta to get 1033 back, so the record always holds the
    // absolute time.
    AMFObj channel;
    amfObjInit(&channel);
    channel.forceAbsolute = 1;
    ZORVHeader h = makeHeader(9, 5, 42, 0, false, 7);
    zorvHeaderSetTimecode(&h, &channel, 1000);
    amfObjUpdateFromHeader(&channel, &h);
    EXPECT_EQ(channel.timestamp, 1000u);
    EXPECT_EQ(channel.forceAbsolute, 0);
    EXPECT_EQ(channel.length, 42u);
    EXPECT_EQ(channel.messageType, 9u);
    EXPECT_EQ(channel.streamId, 7u);
    zorvHeaderSetTimecode(&h, &channel, 1033);
    EXPECT_EQ(h.isAbsolute, 0);
    amfObjUpdateFromHeader(&channel, &h);
    EXPECT_EQ(channel.timestamp, 1033u);
    EXPECT_EQ(channel.reserved, 0u);
    EXPECT_EQ(channel.objectEncoding, 0u);
}

// One application-level message: the channel, the absolute timecode (a delta never appears here)
// and the payload bytes.
struct Sent {
    uint32_t channel;
    uint64_t timecode;
    Bytes payload;
};

// Frames the messages as a session would (Start, reports, message) into one stream.
Bytes frameAll(const std::vector<Sent> &messages, int64_t startMs, int64_t stepMs)
{
    // Each message goes through the sender order: Start or reports first, then the timecode set
    // from the channel record, the message written, the record updated and any due sent report.
    // The record is updated only after SetTimecode, so each delta is taken against the previous
    // message on that channel.
    ZORVSession_data s;
    zorvSessionInit(&s);
    ZORVChannelStates channels;
    zorvChannelStatesInit(&channels);
    auto output = newBuffer();
    int64_t now = startMs;
    for (const auto &m : messages) {
        zorvSessionSendStartAt(&s, output.get(), now);
        ZORVHeader h =
            makeHeader(m.channel % 3 == 1 ? 8 : 9, m.channel, static_cast<uint32_t>(m.payload.size()), 0, false, 1);
        AMFObj *record = zorvChannelStatesGet(&channels, m.channel);
        zorvHeaderSetTimecode(&h, record, m.timecode);
        EXPECT_NE(zorvSessionWriteData(&s, output.get(), &h, m.payload.data(), static_cast<uint32_t>(m.payload.size())),
                  0u);
        amfObjUpdateFromHeader(record, &h);
        zorvSessionSendStopAt(&s, output.get(), now);
        // The step decides how often the time-based reports fall due between messages.
        now += stepMs;
    }
    return contents(output.get());
}

// The reader's state: the session keeps the peer values and counts, and the channel records turn
// received deltas back into absolute timecodes.
struct Received {
    std::vector<Sent> messages;
    ZORVSession_data session;
    ZORVChannelStates channels;
    Received()
    {
        zorvSessionInit(&session);
        zorvChannelStatesInit(&channels);
    }
};

// A minimal reader over a stream that arrives in pieces: takes every whole message,
// leaves a partial one for the next piece.
void readAvailable(ByteBuffer *input, Received &r)
{
    // Takes messages until the input runs short. A partial header leaves the cursor where it was;
    // a whole header with a partial payload rewinds to the header's start, so the next call parses
    // that header again.
    for (;;) {
        const uint32_t start = byteBufferGetPos(input);
        ZORVHeader h;
        if (zorvSessionParseHeader(&h, input) != 0)
            return;
        if (byteBufferGetRemaining(input) < h.length) {
            // Without this rewind the header would be consumed while its payload is skipped, and
            // the next call would read payload bytes as a header.
            byteBufferSetPos(input, start);
            return;
        }
        const uint32_t payloadStart = byteBufferGetPos(input);
        if (h.isProtocol) {
            EXPECT_EQ(zorvSessionHandleProtocolMessage(&r.session, &h, input), 0);
        } else {
            AMFObj *record = zorvChannelStatesGet(&r.channels, h.channelId);
            EXPECT_NE(record, nullptr);
            // The record is updated before the timestamp is read, so a delta header turns into the
            // absolute timecode that the sender gave.
            amfObjUpdateFromHeader(record, &h);
            const uint8_t *p = byteBufferGetBuffer(input) + payloadStart;
            r.messages.push_back({h.channelId, record->timestamp, Bytes(p, p + h.length)});
        }
        // The cursor is set from payloadStart and the header's length, not left where the handler
        // put it, so the next header is read from the right place.
        byteBufferSetPos(input, payloadStart + h.length);
    }
}

void expectSameMessages(const std::vector<Sent> &got, const std::vector<Sent> &want)
{
    // Compares channel, absolute timecode and payload in order. A size mismatch ends the check
    // before the per-index comparisons.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].channel, want[i].channel);
        EXPECT_EQ(got[i].timecode, want[i].timecode);
        EXPECT_EQ(got[i].payload, want[i].payload);
    }
}

std::vector<Sent> timecodeSequence()
{
    // The timecodes cover each branch of the sender rule across three channels, including clock
    // resets and switches between the 8-byte and narrower forms on the same channel.
    return {
        {4, 1u << 24, {1}},  // first on the channel, 2^24 or more: absolute
        {4, (1u << 24) + 23, {2, 2}},
        {5, 0, {3}},  // 0 is always absolute
        {5, 40, {4}},
        {5, 340, {}},                // empty payload, 3-byte delta
        {4, (1u << 24) + 20, {5}},   // clock reset on channel 4
        {5, 100, {6}},               // clock reset on channel 5
        {4, (1ull << 32) + 9, {7}},  // 8-byte absolute
        {4, (1ull << 32) + 10, {8}},
        {4, (1ull << 32) + 10 + (1u << 24), {9}},  // delta too wide: absolute
        {6, 5, {10}},
        {4, 0, {11}},
        {4, 1, {12}},
    };
}

TEST(FramingTimestamps, TimecodesSurviveSenderAndReceiverRules)
{
    // The stream is read in a single pass. Every byte must be consumed, and every absolute
    // timecode must come back out of the deltas and channel records.
    const auto sent = timecodeSequence();
    const Bytes stream = frameAll(sent, 1'700'000'000'000, 10);
    auto input = bufferOf(stream);
    Received r;
    readAvailable(input.get(), r);
    EXPECT_EQ(byteBufferGetRemaining(input.get()), 0u);
    expectSameMessages(r.messages, sent);
}

// The reader gets the stream in two pieces split at every byte: the same messages
// come out, and the peer values taken from the protocol messages are the same.
TEST(FramingTimestamps, TranscriptSplitAtEveryByte)
{
    // With one message per second, Info reports fall due every few messages, so the stream carries
    // a Start and reports of both kinds.
    const auto sent = timecodeSequence();
    const Bytes stream = frameAll(sent, 1'700'000'000'000, 1000);  // reports come every few messages
    Received whole;
    {
        auto input = bufferOf(stream);
        readAvailable(input.get(), whole);
    }
    // These checks make the later memcmp comparisons meaningful: they confirm the peer values
    // moved off their initial state instead of two untouched sessions matching.
    ASSERT_GT(whole.session.peerStart[0], 0);
    ASSERT_GE(whole.session.receivedReport.peerReport[ZORV_PEER_REPORT_SEQ], 1);
    ASSERT_GE(whole.session.sentReport.peerReport[ZORV_PEER_REPORT_SEQ], 1);

    for (size_t split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE(split);
        Received r;
        auto input = BufferPtr(byteBufferNew());
        // The first piece is put into an empty buffer and read. Its cursor is kept, the rest is
        // appended at the limit, and reading resumes from the kept cursor, as a receiver would
        // with data that arrives in pieces.
        byteBufferPutBytes(input.get(), stream.data(), static_cast<uint32_t>(split));
        byteBufferSetPos(input.get(), 0);
        readAvailable(input.get(), r);
        const uint32_t pos = byteBufferGetPos(input.get());
        // PutBytes writes at the cursor, so it is moved to the limit first. Otherwise the second
        // piece would overwrite bytes that have not been read yet.
        byteBufferSetPosToLimit(input.get());
        byteBufferPutBytes(input.get(), stream.data() + split, static_cast<uint32_t>(stream.size() - split));
        byteBufferSetPos(input.get(), pos);
        readAvailable(input.get(), r);
        EXPECT_EQ(byteBufferGetRemaining(input.get()), 0u);
        expectSameMessages(r.messages, sent);
        EXPECT_EQ(std::memcmp(r.session.peerStart, whole.session.peerStart, sizeof r.session.peerStart), 0);
        EXPECT_EQ(std::memcmp(r.session.sentReport.peerReport, whole.session.sentReport.peerReport,
                              sizeof r.session.sentReport.peerReport),
                  0);
        EXPECT_EQ(std::memcmp(r.session.receivedReport.peerReport, whole.session.receivedReport.peerReport,
                              sizeof r.session.receivedReport.peerReport),
                  0);
    }
}

TEST(FramingChannels, StreamChannelsAndRecords)
{
    // The channels come three per stream: stream 0 uses 4, 5 and 6, and stream 10's data channel
    // is 36, 30 above stream 0's.
    EXPECT_EQ(streamIdToAudioAMFObjIndex(0), 4u);
    EXPECT_EQ(streamIdToVideoAMFObjIndex(0), 5u);
    EXPECT_EQ(streamIdToDataAMFObjIndex(0), 6u);
    EXPECT_EQ(streamIdToDataAMFObjIndex(10), 36u);  // the highest channel of 11 streams
    EXPECT_GE(streamIdToAudioAMFObjIndex(0x55555555), ZORV_CHANNEL_COUNT) << "must not wrap to a low channel";

    ZORVChannelStates states;
    // The 0xFF fill makes zorvChannelStatesInit prove it sets every field checked here instead of
    // relying on zeroed memory.
    std::memset(&states, 0xFF, sizeof states);
    zorvChannelStatesInit(&states);
    // Index 39 is the last record; 40 returns null instead of a pointer past the array.
    EXPECT_EQ(zorvChannelStatesGet(&states, 39), &states.channels[39]);
    EXPECT_EQ(zorvChannelStatesGet(&states, 40), nullptr);
    EXPECT_EQ(states.channels[39].timestamp, 0u);
    EXPECT_EQ(states.channels[0].forceAbsolute, 0);

    // A record from amfObjNew starts with forceAbsolute set, unlike those from
    // zorvChannelStatesInit, so its first message goes absolute. amfObjDestroy also accepts null.
    AMFObj *single = amfObjNew();
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->forceAbsolute, 1);
    EXPECT_EQ(single->timestamp, 0u);
    amfObjDestroy(single);
    amfObjDestroy(nullptr);
}

// ---- protocol messages ----

const Bytes kStartBody = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFA, 0x00,
                          0x00, 0x09, 0xC4, 0x00, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x09, 0xC4};

Bytes infoBody(uint8_t kind, uint64_t seq, int64_t timeMs, uint64_t bytes, uint64_t messages)
{
    // The body is a 7-byte prefix ending in the kind, followed by seq, time, bytes and messages as
    // 8-byte big-endian values: 7 + 32 = 39 bytes. The cast keeps the two's-complement bits of a
    // negative time.
    Bytes out = {0x00, 0x00, 0x00, 0x00, 0x00, 0x02, kind};
    for (uint64_t v : {seq, static_cast<uint64_t>(timeMs), bytes, messages}) {
        for (int i = 7; i >= 0; --i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return out;
}

// The same 10-byte protocol header form as protocol_start, with the body length each message
// needs: 22 for Start and 39 for Info.
const Bytes kStartHeader = {0x28, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kInfoHeader = {0x28, 0x00, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST(FramingProtocolMessages, StartAndInfoBodies)
{
    // Default Start and Info bodies serialize to the reference bytes. An Info's timeMs starts at
    // -1 until it is set.
    auto out = newBuffer();
    ZORVProtocolMsgStart start;
    zorvProtocolMsgStartInit(&start);
    EXPECT_EQ(zorvProtocolMsgStartSerialize(&start, out.get()), 0);
    EXPECT_EQ(contents(out.get()), kStartBody);

    byteBufferEmpty(out.get());
    ZORVProtocolMsgInfo info;
    zorvProtocolMsgInfoInit(&info);
    EXPECT_EQ(info.timeMs, -1);
    info.kind = 1;
    info.seq = 3;
    info.timeMs = 1'700'000'000'123;
    info.bytes = 0x0102030405060708ull;
    info.messages = 250;
    EXPECT_EQ(zorvProtocolMsgInfoSerialize(&info, out.get()), 0);
    EXPECT_EQ(contents(out.get()), infoBody(1, 3, 1'700'000'000'123, 0x0102030405060708ull, 250));
    EXPECT_EQ(contents(out.get()).size(), ZORV_PROTOCOL_MSG_INFO_SIZE);

    ZORVProtocolMsgInfo back;
    // Right after serializing, the cursor sits at the limit, so deserializing finds no bytes and
    // returns 1.
    EXPECT_EQ(zorvProtocolMsgInfoDeserialize(&back, out.get()), 1) << "cursor is at the end";
    byteBufferSetPos(out.get(), 0);
    ASSERT_EQ(zorvProtocolMsgInfoDeserialize(&back, out.get()), 0);
    // msgType 2 is read from the same prefix that infoBody writes.
    EXPECT_EQ(back.base.msgType, 2);
    EXPECT_EQ(back.kind, 1);
    EXPECT_EQ(back.seq, 3u);
    EXPECT_EQ(back.timeMs, 1'700'000'000'123);
    EXPECT_EQ(back.bytes, 0x0102030405060708ull);
    EXPECT_EQ(back.messages, 250u);
}

TEST(FramingProtocolMessages, BodiesCutAtEveryByteAreNotConsumed)
{
    // The Base and Start deserializers are given Info bytes here. Each succeeds once its own size
    // is available, so they check length only, not the message type. On a short read, every one
    // leaves the cursor at 1.
    const Bytes info = infoBody(2, 1, 5, 6, 7);
    for (size_t cut = 0; cut <= info.size(); ++cut) {
        SCOPED_TRACE(cut);
        auto in = bufferOf(cat({{0xEE}, Bytes(info.begin(), info.begin() + static_cast<long>(cut))}));
        byteBufferSetPos(in.get(), 1);
        ZORVProtocolMsgBase base;
        ZORVProtocolMsgStart start;
        ZORVProtocolMsgInfo msg;
        const int baseResult = zorvProtocolMsgBaseDeserialize(&base, in.get());
        EXPECT_EQ(baseResult, cut >= ZORV_PROTOCOL_MSG_BASE_SIZE ? 0 : 1);
        EXPECT_EQ(byteBufferGetPos(in.get()), baseResult == 0 ? 1 + ZORV_PROTOCOL_MSG_BASE_SIZE : 1u);
        byteBufferSetPos(in.get(), 1);
        const int startResult = zorvProtocolMsgStartDeserialize(&start, in.get());
        EXPECT_EQ(startResult, cut >= ZORV_PROTOCOL_MSG_START_SIZE ? 0 : 1);
        EXPECT_EQ(byteBufferGetPos(in.get()), startResult == 0 ? 1 + ZORV_PROTOCOL_MSG_START_SIZE : 1u);
        byteBufferSetPos(in.get(), 1);
        const int infoResult = zorvProtocolMsgInfoDeserialize(&msg, in.get());
        EXPECT_EQ(infoResult, cut == info.size() ? 0 : 1);
        EXPECT_EQ(byteBufferGetPos(in.get()), infoResult == 0 ? 1 + info.size() : 1u);

        // The session's intake: too short is refused without moving the cursor.
        ZORVSession_data s;
        zorvSessionInit(&s);
        byteBufferSetPos(in.get(), 1);
        // The session's intake needs the whole Info body. A short one changes nothing, and
        // peerReport[0] keeps its initial -1.
        EXPECT_EQ(zorvSessionParseProtocolMsg(&s, in.get()), cut == info.size() ? 0 : 1);
        if (cut < info.size()) {
            EXPECT_EQ(byteBufferGetPos(in.get()), 1u);
            EXPECT_EQ(s.receivedReport.peerReport[0], -1);
        }
    }
}

TEST(FramingProtocolMessages, IntakeStoresPeerValuesOnly)
{
    ZORVSession_data s;
    zorvSessionInit(&s);
    ZORVSession_data before;
    std::memcpy(&before, &s, sizeof s);

    // The Start body's last 16 bytes become four signed 32-bit peer values; 0x80 followed by zeros
    // reads as INT32_MIN.
    auto start = bufferOf({0, 0, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30, 0x80, 0, 0, 0});
    EXPECT_EQ(zorvSessionParseProtocolMsg(&s, start.get()), 0);
    EXPECT_EQ(s.peerStart[0], 10);
    EXPECT_EQ(s.peerStart[1], 20);
    EXPECT_EQ(s.peerStart[2], 30);
    EXPECT_EQ(s.peerStart[3], INT32_MIN);

    auto received = bufferOf(infoBody(2, 4, 1000, 500, 9));
    EXPECT_EQ(zorvSessionParseProtocolMsg(&s, received.get()), 0);
    // peerReport stores seq, timeMs, messages and bytes, which differs from the wire order: the
    // wire carries bytes before messages. Kind 2 fills receivedReport and kind 1 fills sentReport.
    const int64_t wantReceived[4] = {4, 1000, 9, 500};  // seq, timeMs, messages, bytes
    EXPECT_EQ(std::memcmp(s.receivedReport.peerReport, wantReceived, sizeof wantReceived), 0);
    EXPECT_EQ(s.sentReport.peerReport[0], -1);

    auto sentInfo = bufferOf(infoBody(1, 2, 2000, 600, 8));
    EXPECT_EQ(zorvSessionParseProtocolMsg(&s, sentInfo.get()), 0);
    const int64_t wantSent[4] = {2, 2000, 8, 600};
    EXPECT_EQ(std::memcmp(s.sentReport.peerReport, wantSent, sizeof wantSent), 0);

    ZORVSession_data afterKnown;
    std::memcpy(&afterKnown, &s, sizeof s);
    auto otherKind = bufferOf(infoBody(3, 7, 7, 7, 7));
    // An unknown Info kind still returns 0 and is consumed, but no field changes.
    EXPECT_EQ(zorvSessionParseProtocolMsg(&s, otherKind.get()), 0);
    EXPECT_EQ(std::memcmp(&s, &afterKnown, sizeof s), 0) << "an Info of another kind is dropped";

    // Nothing but the peer values changed.
    before.peerStart[0] = s.peerStart[0];
    before.peerStart[1] = s.peerStart[1];
    before.peerStart[2] = s.peerStart[2];
    before.peerStart[3] = s.peerStart[3];
    std::memcpy(before.sentReport.peerReport, s.sentReport.peerReport, sizeof s.sentReport.peerReport);
    std::memcpy(before.receivedReport.peerReport, s.receivedReport.peerReport, sizeof s.receivedReport.peerReport);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);

    // An unknown message type is refused with 1, and its bytes stay unread.
    auto type3 = bufferOf({0, 0, 0, 0, 0, 3, 1, 2, 3, 4});
    EXPECT_EQ(zorvSessionParseProtocolMsg(&s, type3.get()), 1);
    EXPECT_EQ(byteBufferGetPos(type3.get()), 0u);
}

TEST(FramingProtocolMessages, BodyNeverReadsPastItsPayload)
{
    ZORVSession_data s;
    zorvSessionInit(&s);
    // A Start whose header claims 10 bytes, followed by the next message's bytes.
    auto in = bufferOf(cat({kStartBody, {0, 0, 0, 0}}));
    const ZORVHeader h = makeHeader(0, 0, 10, 0, true, 0, true);
    // The header's length of 10 is shorter than a Start body. The body is refused without reading
    // the 22 bytes that are there, nothing is stored, and the cursor stays at 0.
    EXPECT_EQ(zorvSessionHandleProtocolMessage(&s, &h, in.get()), 1);
    EXPECT_EQ(s.peerStart[0], -1);
    EXPECT_EQ(byteBufferGetPos(in.get()), 0u);

    const ZORVHeader whole = makeHeader(0, 0, 22, 0, true, 0, true);
    // With the right length, exactly 22 bytes are consumed and the 4 trailing bytes stay for the
    // next message.
    EXPECT_EQ(zorvSessionHandleProtocolMessage(&s, &whole, in.get()), 0);
    EXPECT_EQ(s.peerStart[0], 250);
    EXPECT_EQ(byteBufferGetPos(in.get()), 22u);
}

// ---- Start and flow reports around framed messages ----

class FlowReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test gets a fresh session. frame() reuses it, so needStart, the counters and the
        // report times carry over from call to call.
        zorvSessionInit(&s);
    }

    // One framed command the way every sender frames it; returns the output split
    // into (before the message, the message, after it).
    struct Framed {
        Bytes before, message, after;
    };
    // Each call writes one command into a new buffer in sender order: Start or received report,
    // message, sent report. It splits the output using the returned sizes and asserts they add up
    // to the whole output.
    Framed frame(int64_t now, uint32_t length = 5)
    {
        auto out = newBuffer();
        const uint32_t a = zorvSessionSendStartAt(&s, out.get(), now);
        std::vector<uint8_t> payload(length, 0x33);
        // An absolute command at timestamp 0 takes the 10-byte header, so the default 5-byte
        // payload makes the 15-byte message.
        const ZORVHeader h = makeHeader(20, 3, length, 0, true, 0);
        const uint32_t m = zorvSessionWriteData(&s, out.get(), &h, payload.data(), length);
        const uint32_t b = zorvSessionSendStopAt(&s, out.get(), now);
        const Bytes all = contents(out.get());
        EXPECT_EQ(all.size(), a + m + b);
        return {Bytes(all.begin(), all.begin() + a), Bytes(all.begin() + a, all.begin() + a + m),
                Bytes(all.begin() + a + m, all.end())};
    }
    ZORVSession_data s;
};

TEST_F(FlowReports, StartGoesFirstAndReportsFollowTheirInterval)
{
    // The first frame sends only Start (10 + 22 = 32 bytes) and sets both report times to t0. A
    // report falls due once 2500 ms have passed since the last one: 2499 is too early and 2500 is
    // due. The totals are cumulative: 3 messages times 5 bytes gives 15 at the first report, and 5
    // messages give 25 at the second.
    const int64_t t0 = 1'700'000'000'000;
    EXPECT_EQ(s.needStart, 1);
    Framed first = frame(t0);
    EXPECT_EQ(first.before, cat({kStartHeader, kStartBody}));  // 32 bytes, no Info
    EXPECT_EQ(first.message.size(), 15u);
    EXPECT_TRUE(first.after.empty());
    EXPECT_EQ(s.needStart, 0);
    EXPECT_EQ(s.sentReport.lastReportTime, t0);
    EXPECT_EQ(s.receivedReport.lastReportTime, t0);

    Framed early = frame(t0 + 2499);
    EXPECT_TRUE(early.before.empty());
    EXPECT_TRUE(early.after.empty());

    Framed due = frame(t0 + 2500);
    EXPECT_EQ(due.before, cat({kInfoHeader, infoBody(2, 1, t0 + 2500, 0, 0)}));
    EXPECT_EQ(due.after, cat({kInfoHeader, infoBody(1, 1, t0 + 2500, 15, 3)}));
    EXPECT_EQ(s.sentReport.seq, 1u);
    EXPECT_EQ(s.sentReport.messagesAtLastReport, 3u);
    EXPECT_EQ(s.sentReport.messages, 3u) << "protocol messages are not counted";

    Framed next = frame(t0 + 4999);
    EXPECT_TRUE(next.before.empty());
    EXPECT_TRUE(next.after.empty());
    Framed second = frame(t0 + 5000);
    EXPECT_EQ(second.before, cat({kInfoHeader, infoBody(2, 2, t0 + 5000, 0, 0)}));
    EXPECT_EQ(second.after, cat({kInfoHeader, infoBody(1, 2, t0 + 5000, 25, 5)}));
}

TEST_F(FlowReports, The250thMessageTriggersTheSentReport)
{
    const int64_t t0 = 1'700'000'000'000;
    // Nothing moves the clock, so only the count can trigger the report. The 250th message since
    // the last report makes it due: 1250 bytes after 250 messages, then 2500 bytes after 500 with
    // seq 2.
    for (int i = 1; i < 250; ++i) {
        Framed f = frame(t0);
        ASSERT_TRUE(f.after.empty()) << "message " << i;
    }
    Framed f = frame(t0);
    EXPECT_EQ(f.after, cat({kInfoHeader, infoBody(1, 1, t0, 250 * 5, 250)}));
    EXPECT_TRUE(f.before.empty()) << "nothing received, so no received report by count";
    for (int i = 1; i < 250; ++i)
        ASSERT_TRUE(frame(t0).after.empty());
    EXPECT_EQ(frame(t0).after, cat({kInfoHeader, infoBody(1, 2, t0, 500 * 5, 500)}));
}

TEST_F(FlowReports, ReceivedReportCarriesWhatWasCounted)
{
    // The two received video headers add 1234 bytes each, 2468 in total, and that is what the
    // kind-2 report before the next frame carries.
    const int64_t t0 = 1'700'000'000'000;
    frame(t0);
    const ZORVHeader video = makeHeader(9, 5, 1234, 1, false, 1);
    zorvSessionHandleMessage(&s, &video);
    zorvSessionHandleMessage(&s, &video);
    Framed due = frame(t0 + 2500);
    EXPECT_EQ(due.before, cat({kInfoHeader, infoBody(2, 1, t0 + 2500, 2468, 2)}));
}

TEST_F(FlowReports, WallClockSteppedBackMakesAReportDue)
{
    // A clock stepped back 60 s makes both reports due (10 + 39 = 49 bytes each). Their time
    // becomes t0 - 60000, so 1000 ms later nothing is due yet.
    const int64_t t0 = 1'700'000'000'000;
    frame(t0);
    Framed back = frame(t0 - 60'000);
    EXPECT_EQ(back.before.size(), 49u);
    EXPECT_EQ(back.after.size(), 49u);
    EXPECT_TRUE(frame(t0 - 59'000).after.empty()) << "timed from the new report on";
}

TEST_F(FlowReports, CadenceSentIsTheSessionsOwn)
{
    // The Start body carries the session's own cadence values. With everyMs set to 100, a sent
    // report of 49 bytes falls due at 1100, 100 ms after the first frame.
    s.sentReport.everyMessages = 10;
    s.sentReport.everyMs = 100;
    s.receivedReport.everyMessages = 20;
    s.receivedReport.everyMs = 200;
    Framed first = frame(1000);
    EXPECT_EQ(first.before,
              cat({kStartHeader, {0, 0, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0, 100, 0, 0, 0, 20, 0, 0, 0, 200}}));
    EXPECT_EQ(frame(1100).after.size(), 49u);
}

TEST(FramingNulls, NullArgumentsDoNothing)
{
    // Writers given a null session, output, header or buffer return 0, and parsers given a null
    // header or input return 1; none of them writes anything. A zero-length command with a null
    // payload is still accepted as a 10-byte header.
    ZORVSession_data s;
    zorvSessionInit(&s);
    auto out = newBuffer();
    ZORVHeader h = makeHeader(20, 3, 0, 0, true, 0);
    EXPECT_EQ(zorvSessionWriteData(nullptr, out.get(), &h, nullptr, 0), 0u);
    EXPECT_EQ(zorvSessionWriteData(&s, nullptr, &h, nullptr, 0), 0u);
    EXPECT_EQ(zorvSessionWriteData(&s, out.get(), nullptr, nullptr, 0), 0u);
    EXPECT_EQ(zorvSessionWriteByteBuffer(&s, out.get(), &h, nullptr), 0u);
    EXPECT_EQ(zorvSessionSendStart(nullptr, out.get()), 0u);
    EXPECT_EQ(zorvSessionSendStop(&s, nullptr), 0u);
    EXPECT_EQ(zorvSessionParseHeader(nullptr, out.get()), 1);
    EXPECT_EQ(zorvSessionParseHeader(&h, nullptr), 1);
    EXPECT_EQ(zorvSessionHandleProtocolMessage(&s, &h, nullptr), 1);
    EXPECT_EQ(byteBufferGetLimit(out.get()), 0u);
    // An empty command is a whole message: header only.
    EXPECT_EQ(zorvSessionWriteData(&s, out.get(), &h, nullptr, 0), 10u);
}

TEST(FramingNulls, SendStartUsesTheWallClock)
{
    ZORVSession_data s;
    zorvSessionInit(&s);
    auto out = newBuffer();
    // Without an explicit time, Start reads the wall clock in milliseconds. A Stop right after it
    // finds no report due and writes nothing, but its sent-report time is still on the wall clock.
    EXPECT_EQ(zorvSessionSendStart(&s, out.get()), 32u);
    EXPECT_GT(s.receivedReport.lastReportTime, 1'500'000'000'000);
    EXPECT_EQ(zorvSessionSendStop(&s, out.get()), 0u);
    EXPECT_GT(s.sentReport.lastReportTime, 1'500'000'000'000);
}

}  // namespace
