// Publishing media on a push-publish session: stream parameters, parameter sets and
// decoder records, the FLV-style media bodies, the metadata, the per-frame
// dispatchers, and a short H.264 + AAC stream judged by ffmpeg.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <zorv/amf.h>
#include <zorv/byte_buffer.h>
#include <zorv/push_publish_media.h>
#include <zorv/push_publish_session.h>
#include <zorv/push_publish_ts.h>
#include <zorv/zorv_header.h>

#include "publish/session_p.h"
#include "support/Commands.h"
#include "support/Files.h"
#include "support/TransportPtrs.h"
#include "support/WireBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

using zorva::testsupport::SessionPtr;

// One message as a server reads it: absolute timecode from its channel's state.
struct WireMessage {
    // Message type read from the header. The tests below expect 8 for audio bodies, 9 for video
    // bodies and 18 for metadata and data frames.
    uint32_t type = 0;
    uint32_t channel = 0;
    uint32_t streamId = 0;
    // Absolute timecode taken from the channel's record after the header has updated it. A header
    // that carries only a delta still yields a full time this way.
    uint64_t time = 0;
    Bytes payload;
};

// A session with one stream whose server id is 1, in the framed protocol.
struct Publisher {
    // The session is owned here and released when the Publisher goes, so each test case gets a
    // fresh session with no queued messages left from another.
    SessionPtr session{pushPublishSessionZORVNew()};
    // Reading-side state for each channel. It lives as long as the Publisher, so delta headers in
    // a later takeNodes call resolve against timecodes seen in earlier calls.
    ZORVChannelStates received{};

    // The channel states must be initialised before parse uses them. The stream added here is
    // expected at index 0, which every call below passes as its stream index.
    Publisher()
    {
        zorvChannelStatesInit(&received);
        EXPECT_EQ(pushPublishSessionZORVAddStream(s()), 0u);
        // Messages for this stream then carry stream id 1, which several tests check in
        // WireMessage::streamId.
        stream()->serverStreamId = 1;
    }
    PushPublishSessionZORV *s() const
    {
        // Raw pointer for the C API; ownership stays with the SessionPtr.
        return session.get();
    }
    PushPublishStream *stream() const
    {
        // Stream 0, the only one the constructor adds; its fields are read directly to see what
        // the setters stored.
        return pushPublishSessionZORVGetStream(s(), 0);
    }

    // Every queued node as the messages it holds (protocol messages left out), and
    // the queue reported written.
    std::vector<std::vector<WireMessage>> takeNodes()
    {
        // Each pass takes the head of the write queue, parses only its unwritten part
        // (bytesWritten up to length), then reports the whole remaining length written so the
        // queue moves on to the next node.
        std::vector<std::vector<WireMessage>> nodes;
        while (PushPublishMessage *m = pushPublishSessionZORVGetMessagesToWrite(s())) {
            Bytes bytes(m->data + m->bytesWritten, m->data + m->length);
            nodes.push_back(parse(bytes));
            // If the report fails, the same node would come back forever, so the loop stops after
            // recording the failure.
            if (pushPublishSessionZORVIncrementMessageBytesWritten(
                    s(), m, pushPublishSessionZORVGetMessagesToWriteLen(s(), m)) != 0) {
                ADD_FAILURE() << "a queued message could not be reported written";
                break;
            }
        }
        return nodes;
    }
    std::vector<WireMessage> take()
    {
        // Same as takeNodes but with node boundaries dropped, for tests that only care about the
        // order of messages.
        std::vector<WireMessage> all;
        for (auto &node : takeNodes())
            all.insert(all.end(), node.begin(), node.end());
        return all;
    }

    std::vector<WireMessage> parse(Bytes &bytes)
    {
        // Walks one node's bytes header by header; a node may hold several messages back to back.
        std::vector<WireMessage> out;
        ByteBuffer *in = byteBufferWrap(bytes.data(), static_cast<uint32_t>(bytes.size()));
        ZORVHeader h;
        while (byteBufferGetRemaining(in) > 0) {
            // The body length is checked against what is left before the body is touched, so a
            // short node is reported instead of being read past its end.
            if (zorvSessionParseHeader(&h, in) != 0 || byteBufferGetRemaining(in) < h.length) {
                ADD_FAILURE() << "truncated message in a queued node";
                break;
            }
            const uint8_t *p = byteBufferGetBufferAtPos(in);
            // Protocol messages are stepped over but not returned, and they do not update the
            // channel states.
            if (!h.isProtocol) {
                AMFObj *record = zorvChannelStatesGet(&received, h.channelId);
                // The channel record turns the header's timecode, possibly relative, into the
                // absolute time stored in the WireMessage.
                amfObjUpdateFromHeader(record, &h);
                out.push_back({h.messageType, h.channelId, h.streamId, record->timestamp, Bytes(p, p + h.length)});
            }
            // Advances past the body in both cases, so the next header is read from the right
            // place.
            byteBufferIncPos(in, h.length);
        }
        byteBufferDestroy(in);
        return out;
    }
};

using zorva::testsupport::wire::adtsHeader;
using zorva::testsupport::wire::be;
using zorva::testsupport::wire::cat;

Bytes storedBytes(const uint8_t *p, uint32_t n)
{
    // A null pointer means nothing is stored and gives an empty vector, so "nothing stored" and
    // "stored but empty" compare equal to an empty expectation.
    return p ? Bytes(p, p + n) : Bytes();
}

// A heap block of exactly the bytes given, so that AddressSanitizer sees any read
// past them.
struct Exact {
    // An empty input still gets a one-byte block so data is a real heap pointer, while size stays
    // 0 and nothing past it is meant to be read.
    explicit Exact(const Bytes &b) : size(b.size()), data(static_cast<uint8_t *>(std::malloc(b.empty() ? 1 : b.size())))
    {
        if (!b.empty())
            std::memcpy(data, b.data(), b.size());
    }
    ~Exact()
    {
        // Frees the block the constructor allocated; one Exact owns exactly one block.
        std::free(data);
    }
    // Copying is deleted so two objects never free the same block.
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    size_t size;
    uint8_t *data;
};

// The metadata message body read back: keys in order with their values as text.
std::vector<std::pair<std::string, std::string>> readMetaData(const Bytes &payload, std::vector<std::string> *head)
{
    // Collects each key of the third value with its value written as a type letter and text, for
    // example "n:1280" or "s:avc1".
    std::vector<std::pair<std::string, std::string>> entries;
    // The wrap takes a mutable pointer, so a private copy is wrapped rather than the caller's
    // const payload.
    Bytes copy = payload;
    AMFDataContextSerialize *ctx = amfDataContextSerializeWrap(copy.data(), static_cast<uint32_t>(copy.size()));
    AMFDataList *list = nullptr;
    EXPECT_EQ(amfDataListDeserialize(ctx, &list), 0);
    // Nothing may be left after the list, so trailing bytes in the body make the test fail.
    EXPECT_EQ(byteBufferGetRemaining(amfDataContextSerializeGetByteBuffer(ctx)), 0u);
    // The body must be exactly two strings followed by an object; any other shape is reported and
    // yields no entries.
    if (list != nullptr && amfDataListGetCount(list) == 3) {
        const char *text = nullptr;
        for (uint32_t i = 0; i < 2; i++) {
            // The first two values are the strings written before the object; they are collected
            // only when the caller passes a head vector.
            if (amfDataListGetString(list, i, &text) == 0 && head)
                head->push_back(text);
        }
        AMFDataObj *obj = nullptr;
        EXPECT_EQ(amfDataListGetObj(list, 2, &obj), 0);
        EXPECT_EQ(amfDataGetObjectType(&obj->head), AMFDataTypeObject);
        // Object items are visited in their linked order, so the returned entries keep the order
        // of the serialized keys.
        for (AMFDataObjItem *e = obj->first; e != nullptr; e = e->next) {
            // The child is read as a scalar item; only its member that matches the type tested
            // below is used.
            auto *item = reinterpret_cast<AMFDataItem *>(e->child);
            std::string value;
            switch (amfDataGetObjectType(e->child)) {
                case AMFDataTypeString:
                    value = "s:" + std::string(item->scalar.string);
                    break;
                case AMFDataTypeBoolean:
                    value = item->scalar.boolean ? "b:1" : "b:0";
                    break;
                case AMFDataTypeNumber: {
                    std::ostringstream os;
                    // Default stream formatting prints 29.97 as "29.97" and whole numbers without
                    // a fraction, such as "n:1280".
                    os << "n:" << item->scalar.number;
                    value = os.str();
                    break;
                }
                default:
                    // Types with no case here, such as nested objects, show as "?", so an
                    // unexpected one makes the comparison fail.
                    value = "?";
                    break;
            }
            entries.emplace_back(e->key, value);
        }
    } else {
        ADD_FAILURE() << "metadata is not three values";
    }
    amfDataListDestroy(list);
    amfDataContextSerializeDestroy(ctx);
    return entries;
}

// ---- start codes -> NAL lengths ----

TEST(MediaStartCodes, ConvertsFourByteStartCodesOnly)
{
    struct Case {
        const char *name;
        Bytes in;
        Bytes out;
        // Count of NAL units the conversion is expected to report for this input.
        uint32_t units;
    };
    // Only 4-byte start codes split units, each turned into a 4-byte big-endian length. For "two
    // units", 65 AA BB is 3 bytes and 41 CC is 2. For "zero before a start code" the unit is 09 F0
    // 00 and the next prefix, for the single byte 41, stays 0 0 0 1.
    const std::vector<Case> cases = {
        {"two units",
         {0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0, 0, 0, 1, 0x41, 0xCC},
         {0, 0, 0, 3, 0x65, 0xAA, 0xBB, 0, 0, 0, 2, 0x41, 0xCC},
         2},
        {"one unit", {0, 0, 0, 1, 0x65}, {0, 0, 0, 1, 0x65}, 1},
        {"3-byte start code stays inside",
         {0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88},
         {0, 0, 0, 7, 0x06, 0x05, 0, 0, 1, 0x65, 0x88},
         1},
        {"zero before a start code",
         {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 0, 1, 0x41},
         {0, 0, 0, 3, 0x09, 0xF0, 0, 0, 0, 0, 1, 0x41},
         2},
        {"start codes back to back", {0, 0, 0, 1, 0, 0, 0, 1, 0x41}, {0, 0, 0, 0, 0, 0, 0, 1, 0x41}, 2},
        {"start code at the very end", {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1}, {0, 0, 0, 2, 0x41, 0x9A, 0, 0, 0, 0}, 2},
        {"units of one byte look like start codes",
         {0, 0, 0, 1, 0x67, 1, 2, 3, 4, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65},
         {0, 0, 0, 5, 0x67, 1, 2, 3, 4, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65},
         3},
        {"exactly 4 bytes", {0, 0, 0, 1}, {0, 0, 0, 1}, 0},
        {"no leading start code", {0, 0, 1, 0x65, 0, 0, 0, 1, 0x41}, {0, 0, 1, 0x65, 0, 0, 0, 1, 0x41}, 0},
        {"length-prefixed already", {0, 0, 0, 2, 0x41, 0x9A}, {0, 0, 0, 2, 0x41, 0x9A}, 0},
    };
    // Each input is copied into an exact heap block, so a read past its end is caught by
    // AddressSanitizer.
    for (const auto &c : cases) {
        Exact frame(c.in);
        // Offset 0 and the full length make the whole block the range that is converted in place.
        uint32_t units = convertStartCodesToNALLenInPlace(frame.data, 0, static_cast<uint32_t>(frame.size));
        Bytes got(frame.data, frame.data + frame.size);
        EXPECT_EQ(got, c.out) << c.name;
        EXPECT_EQ(units, c.units) << c.name;
    }
}

TEST(MediaStartCodes, EveryPositionOfASecondStartCodeIsFound)
{
    // A second start code after NAL units of 1 to 9 bytes lands on every alignment
    // of the 4-byte walk.
    for (uint8_t first = 1; first <= 9; first++) {
        // For first = 3 the second start code sits at bytes 7 to 10 and the first prefix must
        // become 0 0 0 3.
        Bytes in = {0, 0, 0, 1};
        for (uint8_t i = 0; i < first; i++)
            in.push_back(static_cast<uint8_t>(0x40 + i));
        in.insert(in.end(), {0, 0, 0, 1, 0x41, 0x42});
        Exact frame(in);
        EXPECT_EQ(convertStartCodesToNALLenInPlace(frame.data, 0, static_cast<uint32_t>(frame.size)), 2u);
        EXPECT_EQ(Bytes(frame.data, frame.data + 4), (Bytes{0, 0, 0, first})) << int(first);
        // The second start code becomes a length of 2 for the two bytes 41 42 that follow it.
        EXPECT_EQ(Bytes(frame.data + 4 + first, frame.data + 8 + first), (Bytes{0, 0, 0, 2})) << int(first);
    }
}

TEST(MediaStartCodes, WorksInsideTheGivenRangeOnly)
{
    // The range is bytes 2..16; the bytes after it would complete a start code
    // with its last byte, and must not be looked at.
    Bytes in = {0xEE, 0xEE, 0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41, 0x42, 0x43, 0x44, 0, 0, 0, 1};
    Exact frame(in);
    // Offset 2 and length 15 cover bytes 2 to 16. The zero at byte 16 belongs to the second unit,
    // giving 41 42 43 44 00, a length of 5, while bytes 17 to 19 stay as they are.
    EXPECT_EQ(convertStartCodesToNALLenInPlace(frame.data, 2, 15), 2u);
    EXPECT_EQ(Bytes(frame.data, frame.data + frame.size),
              (Bytes{0xEE, 0xEE, 0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 5, 0x41, 0x42, 0x43, 0x44, 0, 0, 0, 1}));
    // A null buffer yields 0 units.
    EXPECT_EQ(convertStartCodesToNALLenInPlace(nullptr, 0, 8), 0u);
    // An offset of UINT32_MAX plus a length of 8 would wrap past zero, and the call is expected to
    // return 0 units.
    EXPECT_EQ(convertStartCodesToNALLenInPlace(frame.data, UINT32_MAX, 8), 0u);  // range would wrap
}

// ---- AAC tables and configuration ----

TEST(MediaAudio, SampleRateTable)
{
    // With no buffer the call reports the size in bytes it needs: 13 rates of 4 bytes each make
    // 52.
    EXPECT_EQ(aacSampleRates(nullptr, 0), 52u);
    uint32_t rates[13] = {};
    // A buffer one byte short gets nothing written and a result of 0.
    EXPECT_EQ(aacSampleRates(rates, 51), 0u);
    EXPECT_EQ(rates[0], 0u);
    // With room for all 13 rates the result is their count, not their size in bytes.
    EXPECT_EQ(aacSampleRates(rates, sizeof rates), 13u);
    const uint32_t want[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    EXPECT_TRUE(std::equal(std::begin(rates), std::end(rates), std::begin(want)));
}

TEST(MediaAudio, ConfigurationBytesFromStreamParameters)
{
    struct Case {
        uint32_t rate, channels, objectType;
        Bytes config;
    };
    // The expected bytes follow the AAC AudioSpecificConfig layout: 5 bits of object type, 4 bits
    // of rate index, 4 bits of channel configuration. For 44100 Hz stereo LC that is 00010, 0100,
    // 0010 and three zero bits, giving 12 10.
    const std::vector<Case> cases = {
        {44100, 2, 2, {0x12, 0x10}}, {48000, 1, 2, {0x11, 0x88}}, {0, 0, 0, {0x11, 0x90}},  // unset: LC, 48000, stereo
        {12345, 3, 1, {0x09, 0x98}},  // unknown rate -> 48000; Main profile kept
        {22050, 8, 5, {0x13, 0xB8}},  // object type 5 -> LC; 8 channels -> configuration 7
        {7350, 7, 4, {0x26, 0x10}},   // 7 channels have no configuration -> stereo
    };
    for (const auto &c : cases) {
        Publisher p;
        pushPublishSessionZORVStreamSetAudioSampleRate(p.s(), 0, c.rate);
        pushPublishSessionZORVStreamSetAudioChannels(p.s(), 0, c.channels);
        pushPublishSessionZORVStreamSetAudioAACObjectType(p.s(), 0, c.objectType);
        // Builds only the decoder configuration message for stream 0 and queues it.
        EXPECT_EQ(pushPublishMessageSendAudioCodecConfig(p.s(), 0, 0), 0u);
        auto msgs = p.take();
        ASSERT_EQ(msgs.size(), 1u);
        // The body is 0xAF, the FLV audio byte for AAC, followed by packet type 0 and then the
        // configuration bytes.
        EXPECT_EQ(msgs[0].payload, cat({{0xAF, 0x00}, c.config})) << c.rate << "/" << c.channels;
    }
}

TEST(MediaAudio, FirstFrameBringsMetadataAndConfigurationEachInItsOwnNode)
{
    // The codec id is set to AAC because the first frame's extra messages depend on it.
    Publisher p;
    pushPublishSessionZORVStreamSetAudioCodecId(p.s(), 0, PUSH_PUBLISH_AUDIO_CODEC_AAC);
    pushPublishSessionZORVStreamSetAudioSampleRate(p.s(), 0, 44100);
    pushPublishSessionZORVStreamSetAudioChannels(p.s(), 0, 2);
    const Bytes raw = {0x21, 0x10, 0x05, 0x00};
    EXPECT_EQ(pushPublishSessionZORVStreamAddAudioFrame(p.s(), 0, 0, raw.data(), 4), 0u);
    auto nodes = p.takeNodes();
    // Metadata, configuration and frame each arrive in a node of their own, not packed into one.
    ASSERT_EQ(nodes.size(), 3u);
    for (auto &node : nodes)
        ASSERT_EQ(node.size(), 1u);
    // Metadata travels as type 18 on channel 6; audio travels as type 8 on channel 4.
    EXPECT_EQ(nodes[0][0].type, 18u);
    EXPECT_EQ(nodes[0][0].channel, 6u);
    EXPECT_EQ(nodes[1][0].type, 8u);
    EXPECT_EQ(nodes[1][0].channel, 4u);
    EXPECT_EQ(nodes[1][0].payload, (Bytes{0xAF, 0x00, 0x12, 0x10}));
    // An audio frame is packet type 1 followed by the raw bytes unchanged.
    EXPECT_EQ(nodes[2][0].payload, (Bytes{0xAF, 0x01, 0x21, 0x10, 0x05, 0x00}));
    for (auto &node : nodes) {
        EXPECT_EQ(node[0].streamId, 1u);
        EXPECT_EQ(node[0].time, 0u);
    }

    // From the second frame onward only the frame itself is queued, at its own time of 23.
    EXPECT_EQ(pushPublishSessionZORVStreamAddAudioFrame(p.s(), 0, 23, raw.data(), 4), 0u);
    auto second = p.takeNodes();
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(second[0].size(), 1u);
    EXPECT_EQ(second[0][0].payload, (Bytes{0xAF, 0x01, 0x21, 0x10, 0x05, 0x00}));
    EXPECT_EQ(second[0][0].time, 23u);
}

TEST(MediaAudio, AdtsHeaderDroppedOnlyWhenItDescribesTheWholeFrame)
{
    // Four raw AAC bytes used as the payload of every case below.
    const Bytes aac = {0x21, 0x1A, 0x2B, 0x3C};
    struct Case {
        const char *name;
        Bytes frame;
        Bytes body;
    };
    // Headers of AAC LC (profile 1), 44100 Hz (index 4), stereo (2); the length field
    // counts the header.
    const std::vector<Case> cases = {
        {"matching header", cat({adtsHeader(1, 4, 2, 11), aac}), aac},
        {"length disagrees", cat({adtsHeader(1, 4, 2, 12), aac}), cat({adtsHeader(1, 4, 2, 12), aac})},
        {"with CRC", cat({adtsHeader(1, 4, 2, 13, true), {0xAB, 0xCD}, aac}), aac},
        {"too short to be ADTS",
         {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC},
         {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC}},
        {"raw AAC", aac, aac},
    };
    // The frame is sent directly, without the first-frame metadata or configuration, so each case
    // queues exactly one message.
    for (const auto &c : cases) {
        Publisher p;
        Exact frame(c.frame);
        // Time 40 is passed through unchanged to the message's absolute timecode.
        EXPECT_EQ(pushPublishMessageSendAudioFrame(p.s(), 0, 40, frame.data, static_cast<uint32_t>(frame.size)), 0u);
        auto msgs = p.take();
        ASSERT_EQ(msgs.size(), 1u) << c.name;
        // When the ADTS header is dropped only the raw AAC remains: 11 is 7 header bytes plus 4,
        // and 13 is 9 header bytes (7 plus a 2-byte CRC) plus 4. A length of 12 matches neither,
        // so the whole frame is sent as given.
        EXPECT_EQ(msgs[0].payload, cat({{0xAF, 0x01}, c.body})) << c.name;
        EXPECT_EQ(msgs[0].time, 40u);
    }
}

// ---- parameter sets and decoder records ----

using zorva::testsupport::wire::kPps;
using zorva::testsupport::wire::kSps;
// An avcC holding kSps and kPps.
const Bytes kAvcC = zorva::testsupport::wire::avcC(kSps, kPps);

TEST(MediaParameterSets, PrefixesAreDroppedOnlyWhenTheyAreOne)
{
    struct Case {
        const char *name;
        Bytes in;
        Bytes stored;
    };
    const std::vector<Case> cases = {
        {"start code", cat({{0, 0, 0, 1}, kSps}), kSps},
        {"length prefix", cat({be(kSps.size(), 4), kSps}), kSps},
        {"neither", kSps, kSps},
        {"prefix that disagrees", cat({be(kSps.size() + 1, 4), kSps}), cat({be(kSps.size() + 1, 4), kSps})},
        {"shorter than a prefix", {0x67, 0x42}, {0x67, 0x42}},
        {"start code alone", {0, 0, 0, 1}, {}},
    };
    // The same input goes to the SPS, PPS and VPS setters in turn, and each is expected to store
    // the same bytes under the same prefix rules.
    for (const auto &c : cases) {
        Publisher p;
        // The setter gets an exact heap copy, so checking a prefix never reads past the input.
        Exact in(c.in);
        EXPECT_EQ(pushPublishSessionZORVStreamSetVideoNALSPS(p.s(), 0, in.data, static_cast<uint32_t>(in.size)), 0u);
        EXPECT_EQ(storedBytes(p.stream()->sps, p.stream()->spsLength), c.stored) << c.name;
        EXPECT_EQ(pushPublishSessionZORVStreamSetVideoNALPPS(p.s(), 0, in.data, static_cast<uint32_t>(in.size)), 0u);
        EXPECT_EQ(storedBytes(p.stream()->pps, p.stream()->ppsLength), c.stored) << c.name;
        EXPECT_EQ(pushPublishSessionZORVStreamSetVideoNALVPS(p.s(), 0, in.data, static_cast<uint32_t>(in.size)), 0u);
        EXPECT_EQ(storedBytes(p.stream()->vps, p.stream()->vpsLength), c.stored) << c.name;
    }
    Publisher p;
    // An SPS is stored first so that the null call below can be seen clearing it.
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALSPS(p.s(), 0, kSps.data(), uint32_t(kSps.size())));
    // A null pointer with length 0 clears the stored SPS: the pointer becomes null and the length
    // 0.
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALSPS(p.s(), 0, nullptr, 0));
    EXPECT_EQ(p.stream()->sps, nullptr);
    EXPECT_EQ(p.stream()->spsLength, 0u);
}

TEST(MediaParameterSets, AvcCGivesItsFirstSpsAndPpsAndTruncationNeverReadsPast)
{
    Publisher whole;
    EXPECT_EQ(pushPublishSessionZORVStreamSetVideoAVCC(whole.s(), 0, kAvcC.data(), static_cast<uint32_t>(kAvcC.size())),
              0u);
    // The record itself is kept byte for byte, next to the SPS and PPS taken from it.
    EXPECT_EQ(storedBytes(whole.stream()->avcC, whole.stream()->avcCLength), kAvcC);
    EXPECT_EQ(storedBytes(whole.stream()->sps, whole.stream()->spsLength), kSps);
    EXPECT_EQ(storedBytes(whole.stream()->pps, whole.stream()->ppsLength), kPps);

    // Every cut: the record is kept as given, the sets only when both lie inside.
    for (size_t n = 0; n < kAvcC.size(); n++) {
        Publisher p;
        Exact cut(Bytes(kAvcC.begin(), kAvcC.begin() + static_cast<long>(n)));
        // A zero-length cut passes null, the same as handing over no record at all.
        EXPECT_EQ(pushPublishSessionZORVStreamSetVideoAVCC(p.s(), 0, n ? cut.data : nullptr, static_cast<uint32_t>(n)),
                  0u);
        EXPECT_EQ(p.stream()->avcCLength, n);
        EXPECT_EQ(p.stream()->sps, nullptr) << n;
        EXPECT_EQ(p.stream()->pps, nullptr) << n;
    }

    // Lengths that point past the record.
    Bytes lying = kAvcC;
    // Byte 7 is the low byte of the first SPS length in an avcC; 0xF0 makes that length reach past
    // the end of the record.
    lying[7] = 0xF0;  // SPS length 240
    Publisher p;
    Exact in(lying);
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoAVCC(p.s(), 0, in.data, static_cast<uint32_t>(in.size)));
    EXPECT_EQ(p.stream()->sps, nullptr);

    // A record that declares no SPS, or an empty one, stores none.
    for (size_t at : {size_t(5), size_t(7)}) {
        Bytes none = kAvcC;
        none[at] = at == 5 ? 0xE0 : 0x00;
        Publisher q;
        EXPECT_EQ(0u,
                  pushPublishSessionZORVStreamSetVideoAVCC(q.s(), 0, none.data(), static_cast<uint32_t>(none.size())));
        EXPECT_EQ(q.stream()->sps, nullptr) << at;
        EXPECT_EQ(q.stream()->pps, nullptr) << at;
        // The record is still stored at its full length even though no set was taken from it.
        EXPECT_EQ(q.stream()->avcCLength, none.size());
    }
}

using zorva::testsupport::wire::hvcC;
using zorva::testsupport::wire::kHevcPps;
using zorva::testsupport::wire::kHevcSps;
using zorva::testsupport::wire::kHevcVps;

TEST(MediaParameterSets, HvcCGivesVpsSpsAndPpsOnlyWhenAllThreeAreWhole)
{
    // The arrays are given with their NAL types 32, 33 and 34, which H.265 uses for VPS, SPS and
    // PPS.
    const Bytes record = hvcC({{32, kHevcVps}, {33, kHevcSps}, {34, kHevcPps}});
    Publisher whole;
    EXPECT_EQ(
        pushPublishSessionZORVStreamSetVideoHVCC(whole.s(), 0, record.data(), static_cast<uint32_t>(record.size())),
        0u);
    EXPECT_EQ(storedBytes(whole.stream()->hvcC, whole.stream()->hvcCLength), record);
    EXPECT_EQ(storedBytes(whole.stream()->vps, whole.stream()->vpsLength), kHevcVps);
    EXPECT_EQ(storedBytes(whole.stream()->sps, whole.stream()->spsLength), kHevcSps);
    EXPECT_EQ(storedBytes(whole.stream()->pps, whole.stream()->ppsLength), kHevcPps);

    // As with avcC, every cut keeps the record at length n and stores none of the three sets.
    for (size_t n = 0; n < record.size(); n++) {
        Publisher p;
        Exact cut(Bytes(record.begin(), record.begin() + static_cast<long>(n)));
        EXPECT_EQ(0u,
                  pushPublishSessionZORVStreamSetVideoHVCC(p.s(), 0, n ? cut.data : nullptr, static_cast<uint32_t>(n)));
        EXPECT_EQ(p.stream()->hvcCLength, n);
        EXPECT_EQ(p.stream()->vps, nullptr) << n;
        EXPECT_EQ(p.stream()->sps, nullptr) << n;
        EXPECT_EQ(p.stream()->pps, nullptr) << n;
    }

    // No PPS array: nothing stored. An empty array (3 bytes) is walked over. An
    // array count larger than the arrays present stops at the end.
    Publisher noPps;
    // With the PPS array absent, VPS and SPS are not stored either: the three sets are taken all
    // together or not at all.
    const Bytes two = hvcC({{32, kHevcVps}, {33, kHevcSps}});
    EXPECT_EQ(0u,
              pushPublishSessionZORVStreamSetVideoHVCC(noPps.s(), 0, two.data(), static_cast<uint32_t>(two.size())));
    EXPECT_EQ(noPps.stream()->vps, nullptr);

    Bytes withEmpty = hvcC({{32, kHevcVps}, {33, kHevcSps}, {34, kHevcPps}});
    // Byte 22 of the record is the array count; raising it to 5 with four arrays present makes the
    // walk reach the end of the record first.
    withEmpty[22] = 5;
    // The inserted array has type 0x27 and a NAL count of 0, so it is 3 bytes long and the walk
    // must step over it to reach the PPS.
    withEmpty.insert(withEmpty.begin() + 23, {0x27, 0x00, 0x00});  // an SEI array with no NAL units
    Exact in(withEmpty);
    Publisher p;
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoHVCC(p.s(), 0, in.data, static_cast<uint32_t>(in.size)));
    EXPECT_EQ(storedBytes(p.stream()->pps, p.stream()->ppsLength), kHevcPps);

    // An empty NAL unit in an array is walked over; the last whole one counts.
    Bytes emptyFirst = hvcC({{32, kHevcVps}, {33, kHevcSps}, {34, kHevcPps}});
    // The last array is 1 type byte, 2 count bytes, 2 length bytes and the PPS, so this is where
    // it starts.
    const size_t ppsArray = emptyFirst.size() - kHevcPps.size() - 5;
    // The low byte of that array's NAL count.
    emptyFirst[ppsArray + 2] = 2;                                                           // two PPS NAL units
    // Two zero bytes are inserted where the first NAL length goes, making an empty unit ahead of
    // the real PPS.
    emptyFirst.insert(emptyFirst.begin() + static_cast<long>(ppsArray) + 3, {0x00, 0x00});  // the first is empty
    Publisher q;
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoHVCC(q.s(), 0, emptyFirst.data(),
                                                           static_cast<uint32_t>(emptyFirst.size())));
    EXPECT_EQ(storedBytes(q.stream()->pps, q.stream()->ppsLength), kHevcPps);
}

// ---- video bodies ----

TEST(MediaVideo, FrameBodyCarriesFrameTypeCompositionOffsetAndNalLengths)
{
    struct Case {
        uint32_t frameType;
        uint64_t pts, dts;
        Bytes head;
    };
    // The head is the frame-type nibble (1 key, 2 inter) with the AVC codec nibble 7, then packet
    // type 1, then the signed 24-bit offset pts minus dts. Here 1040 − 1000 = 40 = 0x28, and 999 −
    // 1000 = −1 = FF FF FF.
    const std::vector<Case> cases = {
        {1, 1000, 1000, {0x17, 0x01, 0x00, 0x00, 0x00}},
        {2, 1040, 1000, {0x27, 0x01, 0x00, 0x00, 0x28}},
        {2, 999, 1000, {0x27, 0x01, 0xFF, 0xFF, 0xFF}},  // negative offsets are signed 24-bit
    };
    const Bytes frame = {0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0, 0, 0, 1, 0x41, 0xCC};
    for (const auto &c : cases) {
        Publisher p;
        pushPublishSessionZORVStreamSetVideoCodecId(p.s(), 0, PUSH_PUBLISH_VIDEO_CODEC_AVC);
        Exact in(frame);
        // Only 13 bytes, the whole frame, are passed, and the conversion to NAL lengths is
        // expected to work on a copy.
        EXPECT_EQ(pushPublishMessageSendVideoFrame(p.s(), 0, c.pts, c.dts, c.frameType, in.data, 13), 0u);
        EXPECT_EQ(Bytes(in.data, in.data + 13), frame) << "the caller's frame is not changed";
        auto msgs = p.take();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].type, 9u);
        EXPECT_EQ(msgs[0].channel, 5u);
        // The message time is the decoding time; the presentation time shows only as the
        // composition offset.
        EXPECT_EQ(msgs[0].time, c.dts);
        // The two start codes become lengths 3 and 2, the same as in the start-code cases above.
        EXPECT_EQ(msgs[0].payload, cat({c.head, {0, 0, 0, 3, 0x65, 0xAA, 0xBB, 0, 0, 0, 2, 0x41, 0xCC}}));
    }
}

TEST(MediaVideo, ConfigurationFromParameterSetsOrStoredRecord)
{
    // From SPS and PPS: an avcC with 4-byte lengths and one set each.
    Publisher fromSets;
    pushPublishSessionZORVStreamSetVideoCodecId(fromSets.s(), 0, PUSH_PUBLISH_VIDEO_CODEC_AVC);
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALSPS(fromSets.s(), 0, kSps.data(), uint32_t(kSps.size())));
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALPPS(fromSets.s(), 0, kPps.data(), uint32_t(kPps.size())));
    EXPECT_EQ(pushPublishMessageSendVideoCodecConfig(fromSets.s(), 0, 0), 0u);
    auto msgs = fromSets.take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].payload, cat({{0x17, 0x00, 0x00, 0x00, 0x00}, kAvcC}));
    // A record with one SPS and one PPS has 11 bytes beyond the two sets: 6 header bytes, 2 for
    // the SPS length, 1 for the PPS count and 2 for the PPS length.
    EXPECT_EQ(kAvcC.size(), kSps.size() + kPps.size() + 11);

    // A stored avcC goes as stored, even when sets were given too.
    Bytes odd = kAvcC;
    // The low two bits of byte 4 give NAL length size minus one, so 0xFE declares 3-byte lengths;
    // the stored record is sent as it is anyway.
    odd[4] = 0xFE;  // 3-byte lengths: the caller's choice
    Publisher stored;
    pushPublishSessionZORVStreamSetVideoCodecId(stored.s(), 0, PUSH_PUBLISH_VIDEO_CODEC_AVC);
    EXPECT_EQ(0u,
              pushPublishSessionZORVStreamSetVideoAVCC(stored.s(), 0, odd.data(), static_cast<uint32_t>(odd.size())));
    EXPECT_EQ(pushPublishMessageSendVideoCodecConfig(stored.s(), 0, 0), 0u);
    EXPECT_EQ(stored.take().at(0).payload, cat({{0x17, 0, 0, 0, 0}, odd}));

    // H.265: the stored hvcC.
    const Bytes record = hvcC({{32, kHevcVps}, {33, kHevcSps}, {34, kHevcPps}});
    Publisher hevc;
    pushPublishSessionZORVStreamSetVideoCodecId(hevc.s(), 0, PUSH_PUBLISH_VIDEO_CODEC_HEVC);
    EXPECT_EQ(
        0u, pushPublishSessionZORVStreamSetVideoHVCC(hevc.s(), 0, record.data(), static_cast<uint32_t>(record.size())));
    EXPECT_EQ(pushPublishMessageSendVideoCodecConfig(hevc.s(), 0, 0), 0u);
    // 0x1C is frame-type nibble 1 with the HEVC codec's nibble, followed by the stored hvcC
    // unchanged.
    EXPECT_EQ(hevc.take().at(0).payload, cat({{0x1C, 0, 0, 0, 0}, record}));

    // Nothing to make: no message, result 0.
    struct Nothing {
        int32_t codec;
        Bytes sps;
        Bytes pps;
    };
    // Each case lacks something the configuration needs: codec 7 with no sets, codec 7 with a
    // 4-byte SPS, codec 7 with no PPS, codec 12 with sets but no stored hvcC, and codec −1.
    for (const auto &c : std::vector<Nothing>{
             {7, {}, {}}, {7, {0x67, 0x42, 0xC0, 0x1E}, kPps}, {7, kSps, {}}, {12, kSps, kPps}, {-1, kSps, kPps}}) {
        Publisher p;
        pushPublishSessionZORVStreamSetVideoCodecId(p.s(), 0, c.codec);
        EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALSPS(p.s(), 0, c.sps.data(),
                                                                 static_cast<uint32_t>(c.sps.size())));
        EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALPPS(p.s(), 0, c.pps.data(),
                                                                 static_cast<uint32_t>(c.pps.size())));
        EXPECT_EQ(pushPublishMessageSendVideoCodecConfig(p.s(), 0, 0), 0u);
        // Such a call still returns 0 but queues nothing.
        EXPECT_TRUE(p.take().empty()) << c.codec << " sps " << c.sps.size() << " pps " << c.pps.size();
    }
}

TEST(MediaVideo, FirstFrameSendsMetadataThenConfigurationAtPresentationTime)
{
    Publisher p;
    pushPublishSessionZORVStreamSetVideoCodecId(p.s(), 0, PUSH_PUBLISH_VIDEO_CODEC_AVC);
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALSPS(p.s(), 0, kSps.data(), uint32_t(kSps.size())));
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALPPS(p.s(), 0, kPps.data(), uint32_t(kPps.size())));
    const Bytes frame = {0, 0, 0, 1, 0x65, 0x88};
    // Presentation time 1066 and decoding time 1000 on a key frame.
    EXPECT_EQ(pushPublishSessionZORVStreamAddVideoFrame(p.s(), 0, 1066, 1000, 1, frame.data(), 6), 0u);
    auto msgs = p.take();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].type, 18u);
    // Metadata goes at the decoding time, while the configuration goes at the presentation time.
    EXPECT_EQ(msgs[0].time, 1000u);
    EXPECT_EQ(msgs[1].type, 9u);
    EXPECT_EQ(msgs[1].time, 1066u);
    EXPECT_EQ(msgs[1].payload, cat({{0x17, 0, 0, 0, 0}, kAvcC}));
    // The configuration went first on the video channel at 1066, so the frame at 1000 is earlier
    // than its channel's last time; the reading side still sees 1000.
    EXPECT_EQ(msgs[2].time, 1000u);  // a timecode behind its channel goes absolute
    // 0x42 is the composition offset of 66, followed by one NAL unit of length 2.
    EXPECT_EQ(msgs[2].payload, (Bytes{0x17, 0x01, 0x00, 0x00, 0x42, 0, 0, 0, 2, 0x65, 0x88}));

    // Later frames bring no further metadata or configuration.
    EXPECT_EQ(pushPublishSessionZORVStreamAddVideoFrame(p.s(), 0, 1100, 1100, 2, frame.data(), 6), 0u);
    EXPECT_EQ(p.take().size(), 1u);
}

TEST(MediaVideo, ConfigurationThatCannotBeMadeAtTheFirstFrameIsNotTriedAgain)
{
    Publisher p;
    pushPublishSessionZORVStreamSetVideoCodecId(p.s(), 0, PUSH_PUBLISH_VIDEO_CODEC_AVC);
    const Bytes frame = {0, 0, 0, 1, 0x65, 0x88};
    // A key frame with no sets stored: metadata is queued, but no configuration can be built.
    EXPECT_EQ(pushPublishSessionZORVStreamAddVideoFrame(p.s(), 0, 0, 0, 1, frame.data(), 6), 0u);
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALSPS(p.s(), 0, kSps.data(), uint32_t(kSps.size())));
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALPPS(p.s(), 0, kPps.data(), uint32_t(kPps.size())));
    // Sets given after that first frame do not cause a configuration at the next key frame.
    EXPECT_EQ(pushPublishSessionZORVStreamAddVideoFrame(p.s(), 0, 33, 33, 1, frame.data(), 6), 0u);
    auto msgs = p.take();
    ASSERT_EQ(msgs.size(), 3u);  // metadata, frame, frame
    EXPECT_EQ(msgs[0].type, 18u);
    // Byte 1 of 1 means a NAL unit packet, so neither video message is a configuration.
    EXPECT_EQ(msgs[1].payload[1], 0x01);
    EXPECT_EQ(msgs[2].payload[1], 0x01);
}

// The encoder remade at another size hands over new parameter sets: the next
// frame carries the new configuration, since its slices refer to it. The same
// sets handed over again (with every key frame) send nothing more.
TEST(MediaVideo, ADifferentParameterSetSendsTheConfigurationAgain)
{
    Publisher p;
    pushPublishSessionZORVStreamSetVideoCodecId(p.s(), 0, PUSH_PUBLISH_VIDEO_CODEC_AVC);
    const Bytes frame = {0, 0, 0, 1, 0x65, 0x88};
    Bytes otherSps = kSps;
    // A changed SPS byte makes the set differ from kSps, so it counts as a new set.
    otherSps[5] = 0x01;  // another picture size
    const Bytes otherPps = {0x68, 0xCE, 0x3C, 0x81};
    struct Step {
        const char *name;
        const Bytes &sps;
        const Bytes &pps;
        std::vector<Bytes> configs;  // decoder configurations sent before the frame
    };
    const Step steps[] = {
        {"first frame", kSps, kPps, {kAvcC}},
        {"same sets", kSps, kPps, {}},
        {"new SPS", otherSps, kPps, {zorva::testsupport::wire::avcC(otherSps, kPps)}},
        {"new PPS", otherSps, otherPps, {zorva::testsupport::wire::avcC(otherSps, otherPps)}},
        {"same again", otherSps, otherPps, {}},
    };
    // Frames are 33 ms apart and every step sends a key frame.
    uint64_t time = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALSPS(p.s(), 0, step.sps.data(), uint32_t(step.sps.size())));
        EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALPPS(p.s(), 0, step.pps.data(), uint32_t(step.pps.size())));
        EXPECT_EQ(pushPublishSessionZORVStreamAddVideoFrame(p.s(), 0, time, time, 1, frame.data(), 6), 0u);
        time += 33;
        std::vector<Bytes> configs;
        for (const WireMessage &m : p.take()) {
            // A video body whose packet type byte is 0 is a configuration; the record starts after
            // its 5-byte head.
            if (m.type == 9 && m.payload.size() > 5 && m.payload[1] == 0) {
                configs.emplace_back(m.payload.begin() + 5, m.payload.end());
            }
        }
        // A configuration is sent only on the first frame and when the SPS or PPS bytes differ
        // from those last sent.
        EXPECT_EQ(configs, step.configs);
    }
}

// ---- metadata ----

TEST(MediaMetaData, KeysInOrderWithTheirConditions)
{
    Publisher p;
    auto *s = p.s();
    // Every setter below adds one or more keys to the metadata in a fixed order.
    pushPublishSessionZORVStreamSetVideoCodecId(s, 0, PUSH_PUBLISH_VIDEO_CODEC_AVC);
    pushPublishSessionZORVStreamSetVideoFrameSize(s, 0, 1280, 720);
    pushPublishSessionZORVStreamSetVideoDisplaySize(s, 0, 1920, 1080);
    pushPublishSessionZORVStreamSetVideoFrameRate(s, 0, 29.97);
    // The expectations show data rates divided by 1024: 3750000 becomes 3662 and 128000 becomes
    // 125.
    pushPublishSessionZORVStreamSetVideoDataRate(s, 0, 3750000);
    pushPublishSessionZORVStreamSetVideoAVCProfile(s, 0, 77);
    pushPublishSessionZORVStreamSetVideoAVCLevel(s, 0, 3.1);
    pushPublishSessionZORVStreamSetAudioCodecId(s, 0, PUSH_PUBLISH_AUDIO_CODEC_AAC);
    pushPublishSessionZORVStreamSetAudioSampleRate(s, 0, 48000);
    pushPublishSessionZORVStreamSetAudioChannels(s, 0, 2);
    pushPublishSessionZORVStreamSetAudioDataRate(s, 0, 128000);
    EXPECT_EQ(pushPublishMessageSendOnMetaData(s, 0, 0), 0u);
    auto msgs = p.take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, 18u);
    EXPECT_EQ(msgs[0].channel, 6u);
    EXPECT_EQ(msgs[0].streamId, 1u);
    std::vector<std::string> head;
    auto entries = readMetaData(msgs[0].payload, &head);
    EXPECT_EQ(head, (std::vector<std::string>{"@setDataFrame", "onMetaData"}));
    // The frame size is sent both as width/height and as frameWidth/frameHeight; aacaot is 2 even
    // though no object type was set.
    const std::vector<std::pair<std::string, std::string>> want = {{"videocodecid", "s:avc1"},
                                                                   {"width", "n:1280"},
                                                                   {"height", "n:720"},
                                                                   {"frameWidth", "n:1280"},
                                                                   {"frameHeight", "n:720"},
                                                                   {"displayWidth", "n:1920"},
                                                                   {"displayHeight", "n:1080"},
                                                                   {"framerate", "n:29.97"},
                                                                   {"videodatarate", "n:3662"},
                                                                   {"avcprofile", "n:77"},
                                                                   {"avclevel", "n:3.1"},
                                                                   {"audiocodecid", "s:mp4a"},
                                                                   {"audiosamplerate", "n:48000"},
                                                                   {"audiochannels", "n:2"},
                                                                   {"audiodatarate", "n:125"},
                                                                   {"aacaot", "n:2"}};
    EXPECT_EQ(entries, want);

    // Golden bytes of the head of the body: the two strings and the object marker.
    Bytes golden = {0x02, 0x00, 0x0D};
    for (char ch : std::string("@setDataFrame"))
        golden.push_back(static_cast<uint8_t>(ch));
    golden.insert(golden.end(), {0x02, 0x00, 0x0A});
    for (char ch : std::string("onMetaData"))
        golden.push_back(static_cast<uint8_t>(ch));
    golden.insert(golden.end(), {0x03, 0x00, 0x0C});
    for (char ch : std::string("videocodecid"))
        golden.push_back(static_cast<uint8_t>(ch));
    golden.insert(golden.end(), {0x02, 0x00, 0x04, 'a', 'v', 'c', '1'});
    ASSERT_GE(msgs[0].payload.size(), golden.size());
    EXPECT_EQ(Bytes(msgs[0].payload.begin(), msgs[0].payload.begin() + static_cast<long>(golden.size())), golden);
    // An AMF0 object ends with an empty key followed by the end marker 0x09.
    EXPECT_EQ(Bytes(msgs[0].payload.end() - 3, msgs[0].payload.end()), (Bytes{0x00, 0x00, 0x09}));

    // A fresh stream carries only its default AAC object type; a half-set size is left out.
    Publisher bare;
    // A width with a zero height puts neither size into the metadata.
    pushPublishSessionZORVStreamSetVideoFrameSize(bare.s(), 0, 640, 0);
    pushPublishSessionZORVStreamSetVideoCodecId(bare.s(), 0, PUSH_PUBLISH_VIDEO_CODEC_HEVC);
    EXPECT_EQ(0u, pushPublishMessageSendOnMetaData(bare.s(), 0, 0));
    EXPECT_EQ(readMetaData(bare.take().at(0).payload, nullptr),
              (std::vector<std::pair<std::string, std::string>>{{"videocodecid", "s:hvc1"}, {"aacaot", "n:2"}}));
}

TEST(MediaMetaData, ExtraEntriesAreCopiedReplaceAndAppend)
{
    Publisher p;
    pushPublishSessionZORVStreamSetVideoCodecId(p.s(), 0, PUSH_PUBLISH_VIDEO_CODEC_AVC);
    AMFDataObj *extra = amfDataObjNew();
    // An extra key that matches a built-in one replaces its value in the built-in position; new
    // keys go after the built-in ones in the order given.
    EXPECT_EQ(0, amfDataObjPutChild(extra, "videocodecid", &amfDataItemNewChars("H264Avc")->head));
    EXPECT_EQ(0, amfDataObjPutChild(extra, "encoder", &amfDataItemNewChars("zorva")->head));
    // A nested object and, below, a null are not put into the metadata.
    EXPECT_EQ(0, amfDataObjPutChild(extra, "nested", &amfDataObjNew()->head));  // not metadata: skipped
    EXPECT_EQ(0, amfDataObjPutChild(extra, "live", &amfDataItemNewBoolean(1)->head));
    EXPECT_EQ(0, amfDataObjPutChild(extra, "aacaot", &amfDataItemNewNumber(5)->head));
    EXPECT_EQ(0, amfDataObjPutChild(extra, "nothing", &amfDataItemNewNull()->head));
    // The extra entries are set here; the metadata is built from them when it is sent below.
    EXPECT_EQ(pushPublishSessionZORVStreamSetOnMetaDataExtra(p.s(), 0, extra), 0u);
    // The session holds its own copy: the caller's object may go at once.
    amfDataObjDestroy(extra);

    EXPECT_EQ(pushPublishMessageSendOnMetaData(p.s(), 0, 0), 0u);
    // videocodecid and aacaot keep their places with the new values; encoder and live follow,
    // while nested and nothing are absent.
    EXPECT_EQ(readMetaData(p.take().at(0).payload, nullptr),
              (std::vector<std::pair<std::string, std::string>>{
                  {"videocodecid", "s:H264Avc"}, {"aacaot", "n:5"}, {"encoder", "s:zorva"}, {"live", "b:1"}}));

    // Only the first 50 entries count; clearing drops them all.
    AMFDataObj *many = amfDataObjNew();
    // 60 numeric entries, k0 to k59, are set as the extra entries.
    for (int i = 0; i < 60; i++) {
        EXPECT_EQ(0, amfDataObjPutChild(many, ("k" + std::to_string(i)).c_str(), &amfDataItemNewNumber(i)->head));
    }
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetOnMetaDataExtra(p.s(), 0, many));
    amfDataObjDestroy(many);
    EXPECT_EQ(0u, pushPublishMessageSendOnMetaData(p.s(), 0, 0));
    auto entries = readMetaData(p.take().at(0).payload, nullptr);
    // Two built-in keys (videocodecid and aacaot) plus the first 50 extras; k50 to k59 are
    // dropped.
    EXPECT_EQ(entries.size(), 2u + 50u);
    EXPECT_EQ(entries.back().first, "k49");

    // Passing null clears the extras, leaving only the two built-in keys.
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetOnMetaDataExtra(p.s(), 0, nullptr));
    EXPECT_EQ(0u, pushPublishMessageSendOnMetaData(p.s(), 0, 0));
    EXPECT_EQ(readMetaData(p.take().at(0).payload, nullptr).size(), 2u);
}

// ---- dispatchers ----

TEST(MediaDispatch, GuardsAndModes)
{
    const Bytes aac = {0x21, 0x00};
    // A null session returns 0 and does nothing.
    EXPECT_EQ(pushPublishSessionZORVStreamAddAudioFrame(nullptr, 0, 0, aac.data(), 2), 0u);
    Publisher p;
    // Stream index 1 does not exist: every call returns 0 and nothing is queued, and the setters
    // ignore it.
    EXPECT_EQ(pushPublishSessionZORVStreamAddAudioFrame(p.s(), 1, 0, aac.data(), 2), 0u);
    EXPECT_EQ(pushPublishSessionZORVStreamAddVideoFrame(p.s(), 1, 0, 0, 1, aac.data(), 2), 0u);
    EXPECT_EQ(pushPublishSessionZORVStreamAddDataFrame(p.s(), 1, 0, nullptr), 0u);
    EXPECT_EQ(pushPublishMessageSendAudioFrame(p.s(), 1, 0, aac.data(), 2), 0u);
    EXPECT_EQ(pushPublishMessageSendOnMetaData(p.s(), 1, 0), 0u);
    pushPublishSessionZORVStreamSetAudioSampleRate(p.s(), 1, 44100);  // ignored
    pushPublishSessionZORVStreamSetAudioSampleRate(nullptr, 0, 44100);
    EXPECT_TRUE(p.take().empty());

    // Protocol value 7 is not one the dispatcher sends on, so the frame is dropped with result 0.
    pushPublishSessionZORVSetProtocol(p.s(), 7);
    EXPECT_EQ(pushPublishSessionZORVStreamAddAudioFrame(p.s(), 0, 0, aac.data(), 2), 0u);
    EXPECT_TRUE(p.take().empty());

    // In MPEG-TS mode the frames go to the packetizer: no framed message, no
    // metadata, only whole 188-byte transport packets on the write queue.
    pushPublishSessionZORVSetProtocol(p.s(), PUSH_PUBLISH_PROTOCOL_MPEGTS);
    pushPublishSessionZORVStreamSetVideoCodecId(p.s(), 0, PUSH_PUBLISH_VIDEO_CODEC_AVC);
    // The packetizer is prepared before any frame is given to it in MPEG-TS mode.
    ASSERT_EQ(pushPublishSessionTSPacketizerPrepare(p.s()), 0u);
    // Large enough to fill more than one block of seven packets.
    Bytes idr = {0, 0, 0, 1, 0x65};
    idr.resize(3000, 0x5A);
    EXPECT_EQ(pushPublishSessionZORVStreamAddAudioFrame(p.s(), 0, 0, aac.data(), 2), 0u);
    EXPECT_EQ(pushPublishSessionZORVStreamAddVideoFrame(p.s(), 0, 40, 40, 1, idr.data(), idr.size()), 0u);
    EXPECT_EQ(pushPublishSessionZORVStreamAddDataFrame(p.s(), 0, 40, nullptr), 0u);
    // No metadata is sent in this mode, so the flag asking for it stays set.
    EXPECT_EQ(p.stream()->needMetaData, 1);
    Bytes ts;
    // Drains the whole queue as raw bytes, without parsing any framed headers.
    while (PushPublishMessage *m = pushPublishSessionZORVGetMessagesToWrite(p.s())) {
        ts.insert(ts.end(), m->data + m->bytesWritten, m->data + m->length);
        ASSERT_EQ(0u, pushPublishSessionZORVIncrementMessageBytesWritten(
                          p.s(), m, pushPublishSessionZORVGetMessagesToWriteLen(p.s(), m)));
    }
    ASSERT_FALSE(ts.empty());
    // A whole number of 188-byte packets, each starting with the MPEG-TS sync byte 0x47.
    ASSERT_EQ(ts.size() % 188, 0u);
    for (size_t i = 0; i < ts.size(); i += 188)
        EXPECT_EQ(ts[i], 0x47) << i;
}

TEST(MediaDispatch, DataFrameFollowsTheMetadataOnTheDataChannel)
{
    Publisher p;
    // A data list of a string and the number 3, sent twice at different times.
    AMFDataList *list = amfDataListNew();
    EXPECT_EQ(0, amfDataListAddChild(list, &amfDataItemNewChars("onCuePoint")->head));
    EXPECT_EQ(0, amfDataListAddChild(list, &amfDataItemNewNumber(3)->head));
    EXPECT_EQ(pushPublishSessionZORVStreamAddDataFrame(p.s(), 0, 500, list), 0u);
    EXPECT_EQ(pushPublishSessionZORVStreamAddDataFrame(p.s(), 0, 700, list), 0u);
    amfDataListDestroy(list);
    auto msgs = p.take();
    // Only the first data frame brings metadata: metadata, then the two data frames.
    ASSERT_EQ(msgs.size(), 3u);
    std::vector<std::string> head;
    readMetaData(msgs[0].payload, &head);
    EXPECT_EQ(head.at(1), "onMetaData");
    // The list as AMF0: a string of length 10, then marker 0x00 and 3.0 as an 8-byte double.
    Bytes event = {0x02, 0x00, 0x0A, 'o',  'n',  'C', 'u', 'e', 'P', 'o', 'i',
                   'n',  't',  0x00, 0x40, 0x08, 0,   0,   0,   0,   0,   0};
    for (size_t i = 1; i < 3; i++) {
        EXPECT_EQ(msgs[i].type, 18u);
        EXPECT_EQ(msgs[i].channel, 6u);
        EXPECT_EQ(msgs[i].payload, event);
    }
    // Each data frame keeps the time it was given.
    EXPECT_EQ(msgs[1].time, 500u);
    EXPECT_EQ(msgs[2].time, 700u);
}

// ---- a real stream, judged by ffmpeg ----

using zorva::testsupport::runCommandWithStatus;

using zorva::testsupport::readFile;

// NAL units of an Annex-B stream (3- and 4-byte start codes), without start codes.
std::vector<Bytes> splitAnnexB(const Bytes &s)
{
    // Splits on 3-byte start codes; a 4-byte one is a 3-byte one whose leading zero is trimmed off
    // the end of the unit before it.
    std::vector<Bytes> units;
    // SIZE_MAX marks that no start code has been seen yet, so bytes before the first one are
    // dropped.
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                // The check on start keeps an empty unit from being trimmed below its own start.
                if (end > start && s[end - 1] == 0)
                    end--;  // the zero of a 4-byte start code
                units.emplace_back(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    // The last unit runs to the end of the input.
    if (start != SIZE_MAX)
        units.emplace_back(s.begin() + static_cast<long>(start), s.end());
    return units;
}

// The md5 column of a framemd5 listing.
std::vector<std::string> frameHashes(const std::string &listing)
{
    std::vector<std::string> hashes;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        // framemd5 header lines begin with '#'.
        if (line.empty() || line[0] == '#')
            continue;
        // The hash is the last column, after ", ", hence the skip of two characters.
        auto comma = line.rfind(',');
        if (comma != std::string::npos)
            hashes.push_back(line.substr(comma + 2));
    }
    return hashes;
}

void putU24(Bytes &b, uint32_t v)
{
    // Big-endian, low 24 bits of v only.
    b.insert(b.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
void putU32(Bytes &b, uint32_t v)
{
    // Big-endian, all 32 bits of v.
    b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

TEST(MediaFfmpeg, PublishedH264AndAacDecodeAsTheSourceDoes)
{
    // The test needs both tools; the macro handles the case where they are not there.
    ZORVA_REQUIRE_COMMANDS("ffmpeg ffprobe");
    // mkdtemp replaces the Xs in place, so the template must be a writable array.
    char dirTemplate[] = "/tmp/zorv_media_test_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    // Removes the directory when the test ends, including through an early return from a failed
    // ASSERT; the error_code form does not throw.
    struct RemoveDir {
        std::string path;
        ~RemoveDir()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } removeDir{dir};
    // Source MP4, its H.264 elementary stream, the ADTS audio, and the FLV rebuilt from the
    // published messages.
    const std::string mp4 = dir + "/in.mp4", h264 = dir + "/in.h264", aacFile = dir + "/in.aac", flv = dir + "/out.flv";

    // H.264 with B-frames (so composition offsets matter), an access unit delimiter
    // per frame, a key frame every 5 frames; mono AAC in ADTS.
    auto r = runCommandWithStatus(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 2 -pix_fmt yuv420p -c:v libx264 "
        "-profile:v main -bf 2 -g 5 -x264-params aud=1 " +
        mp4);
    // Each ffmpeg step must succeed; its output is shown when it does not.
    ASSERT_EQ(r.status, 0) << r.output;
    r = runCommandWithStatus("ffmpeg -v error -y -i " + mp4 + " -c:v copy -bsf:v h264_mp4toannexb -f h264 " + h264);
    ASSERT_EQ(r.status, 0) << r.output;
    r = runCommandWithStatus(
        "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:a aac -b:a 64k -f adts " +
        aacFile);
    ASSERT_EQ(r.status, 0) << r.output;
    // Presentation and decoding time of each video packet, in decoding order, in seconds.
    auto times = runCommandWithStatus(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,dts_time -of csv=p=0 " + mp4);
    ASSERT_EQ(times.status, 0) << times.output;

    // Packet times in decoding order, in ms; shifted so that none is negative.
    std::vector<std::pair<int64_t, int64_t>> ptsDts;
    {
        std::istringstream in(times.output);
        std::string line;
        while (std::getline(in, line)) {
            double pts = 0, dts = 0;
            // Lines that do not hold two numbers are skipped.
            if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &dts) == 2) {
                ptsDts.emplace_back(std::llround(pts * 1000), std::llround(dts * 1000));
            }
        }
    }
    // 2 seconds at 10 frames per second make 20 packets.
    ASSERT_EQ(ptsDts.size(), 20u) << times.output;
    // If any time is negative, the largest magnitude becomes the shift, so all times fed to the
    // session, which takes unsigned values, are zero or more.
    int64_t shift = 0;
    for (auto &[pts, dts] : ptsDts)
        shift = std::max(shift, -std::min(pts, dts));

    // Access units, each begun by its delimiter (type 9).
    struct VideoFrame {
        bool key = false;
        Bytes annexB;  // slices behind 4-byte start codes, as the encoder path hands them over
    };
    std::vector<VideoFrame> frames;
    Bytes sps, pps;
    // Units are grouped into access units at each delimiter. The last SPS and PPS seen are kept;
    // slices of type 1 and 5 are added behind 4-byte start codes, and other units are left out.
    for (const Bytes &nal : splitAnnexB(readFile(h264))) {
        uint8_t type = nal.at(0) & 0x1F;
        if (type == 9) {
            frames.emplace_back();
        } else if (type == 7) {
            sps = nal;
        } else if (type == 8) {
            pps = nal;
        } else if ((type == 1 || type == 5) && !frames.empty()) {
            // A frame is a key frame if any of its slices is an IDR slice (type 5).
            frames.back().key |= type == 5;
            frames.back().annexB.insert(frames.back().annexB.end(), {0, 0, 0, 1});
            frames.back().annexB.insert(frames.back().annexB.end(), nal.begin(), nal.end());
        }
    }
    // One access unit per probed packet, so frames[v] lines up with ptsDts[v].
    ASSERT_EQ(frames.size(), ptsDts.size());
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());

    // ADTS frames, split by their frame length.
    const Bytes adtsStream = readFile(aacFile);
    std::vector<Bytes> audio;
    // Each ADTS frame is cut using its 13-bit length field, which is spread over bytes 3 to 5 and
    // counts the header.
    for (size_t pos = 0; pos + 7 <= adtsStream.size();) {
        size_t len =
            ((adtsStream[pos + 3] & 3u) << 11) | (size_t(adtsStream[pos + 4]) << 3) | (adtsStream[pos + 5] >> 5);
        // A length below the 7-byte header would never move pos forward.
        ASSERT_GE(len, 7u);
        ASSERT_LE(pos + len, adtsStream.size());
        audio.emplace_back(adtsStream.begin() + static_cast<long>(pos),
                           adtsStream.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    // 2 seconds at 44100 Hz with 1024 samples per frame is about 86 frames.
    ASSERT_GT(audio.size(), 80u);

    // Publish, interleaved by time as the broadcast path sends.
    Publisher p;
    auto *s = p.s();
    pushPublishSessionZORVStreamSetVideoCodecId(s, 0, PUSH_PUBLISH_VIDEO_CODEC_AVC);
    pushPublishSessionZORVStreamSetVideoFrameSize(s, 0, 160, 120);
    pushPublishSessionZORVStreamSetVideoFrameRate(s, 0, 10);
    pushPublishSessionZORVStreamSetAudioCodecId(s, 0, PUSH_PUBLISH_AUDIO_CODEC_AAC);
    pushPublishSessionZORVStreamSetAudioSampleRate(s, 0, 44100);
    pushPublishSessionZORVStreamSetAudioChannels(s, 0, 1);
    // The SPS is given behind a start code and the PPS behind a 4-byte length, so both prefix
    // kinds are stripped on the way.
    Bytes prefixed = cat({{0, 0, 0, 1}, sps});
    EXPECT_EQ(
        0u, pushPublishSessionZORVStreamSetVideoNALSPS(s, 0, prefixed.data(), static_cast<uint32_t>(prefixed.size())));
    // The length prefix uses a single byte, so it holds the PPS size only when that is below 256.
    prefixed = cat({{0, 0, 0, static_cast<uint8_t>(pps.size())}, pps});
    EXPECT_EQ(
        0u, pushPublishSessionZORVStreamSetVideoNALPPS(s, 0, prefixed.data(), static_cast<uint32_t>(prefixed.size())));
    size_t v = 0, a = 0;
    // Whichever of the next audio and video times comes first is sent; a tie goes to video.
    while (v < frames.size() || a < audio.size()) {
        // Audio frame a starts at a × 1024 / 44100 seconds; for a = 10 that is 232 ms before the
        // shift.
        uint64_t audioTime = static_cast<uint64_t>(std::llround(a * 1024 * 1000.0 / 44100)) + shift;
        // With no video left, the UINT64_MAX time makes every remaining audio frame win.
        uint64_t videoDts = v < frames.size() ? static_cast<uint64_t>(ptsDts[v].second + shift) : UINT64_MAX;
        if (a < audio.size() && audioTime < videoDts) {
            ASSERT_EQ(pushPublishSessionZORVStreamAddAudioFrame(s, 0, audioTime, audio[a].data(),
                                                                static_cast<uint32_t>(audio[a].size())),
                      0u);
            a++;
        } else {
            // Each frame goes through an exact heap copy so a read past its end is caught.
            Exact frame(frames[v].annexB);
            ASSERT_EQ(pushPublishSessionZORVStreamAddVideoFrame(s, 0, static_cast<uint64_t>(ptsDts[v].first + shift),
                                                                videoDts, frames[v].key ? 1 : 2, frame.data,
                                                                static_cast<uint32_t>(frame.size)),
                      0u);
            v++;
        }
    }

    // The server's side: each message becomes an FLV tag at its absolute timecode;
    // metadata is stored without its "@setDataFrame" as servers do.
    Bytes file = {'F', 'L', 'V', 0x01, 0x05, 0, 0, 0, 9, 0, 0, 0, 0};
    size_t videoTags = 0, audioTags = 0;
    // Each tag has type, 24-bit body size, the low 24 bits of the time, the time's top byte, a
    // zero stream id, the body, and then its own total size.
    for (auto &m : p.take()) {
        Bytes body = m.payload;
        if (m.type == 18) {
            // AMF0 string "@setDataFrame": marker 0x02 and a length of 13.
            const Bytes marker = {0x02, 0x00, 0x0D, '@', 's', 'e', 't', 'D', 'a', 't', 'a', 'F', 'r', 'a', 'm', 'e'};
            ASSERT_TRUE(std::equal(marker.begin(), marker.end(), body.begin()));
            body.erase(body.begin(), body.begin() + static_cast<long>(marker.size()));
        }
        videoTags += m.type == 9;
        audioTags += m.type == 8;
        EXPECT_EQ(m.streamId, 1u);
        Bytes tag = {static_cast<uint8_t>(m.type)};
        putU24(tag, static_cast<uint32_t>(body.size()));
        putU24(tag, static_cast<uint32_t>(m.time & 0xFFFFFF));
        tag.push_back(static_cast<uint8_t>(m.time >> 24));
        putU24(tag, 0);
        tag.insert(tag.end(), body.begin(), body.end());
        // At this point the tag is 11 header bytes plus the body, which is the value the trailing
        // size field holds.
        putU32(tag, static_cast<uint32_t>(tag.size()));
        file.insert(file.end(), tag.begin(), tag.end());
    }
    // One configuration tag for each media type besides the frames themselves.
    EXPECT_EQ(videoTags, frames.size() + 1);
    EXPECT_EQ(audioTags, audio.size() + 1);
    {
        std::ofstream out(flv, std::ios::binary);
        out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    }

    // Decoding to the null muxer must finish with no error output at all.
    r = runCommandWithStatus("ffmpeg -v error -i " + flv + " -f null -");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "") << "ffmpeg reported errors decoding the published stream";

    auto probe = runCommandWithStatus(
        "ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels "
        "-of default=nw=1 " +
        flv);
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("width=160"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("height=120"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("sample_rate=44100"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("channels=1"), std::string::npos) << probe.output;

    // Every picture and every audio frame decodes to the same samples as the source.
    auto srcVideo = runCommandWithStatus("ffmpeg -v error -i " + mp4 + " -map 0:v -f framemd5 -");
    auto outVideo = runCommandWithStatus("ffmpeg -v error -i " + flv + " -map 0:v -f framemd5 -");
    auto srcAudio = runCommandWithStatus("ffmpeg -v error -i " + aacFile + " -map 0:a -f framemd5 -");
    auto outAudio = runCommandWithStatus("ffmpeg -v error -i " + flv + " -map 0:a -f framemd5 -");
    EXPECT_EQ(frameHashes(outVideo.output).size(), frames.size());
    EXPECT_EQ(frameHashes(outVideo.output), frameHashes(srcVideo.output));
    EXPECT_EQ(frameHashes(outAudio.output).size(), audio.size());
    EXPECT_EQ(frameHashes(outAudio.output), frameHashes(srcAudio.output));
}

}  // namespace
