// The MPEG transport stream packetizer: program tables, continuity, blocks, PES
// headers, PCR and timestamps with an injected clock, and a real H.264 + AAC stream
// judged by ffprobe and ffmpeg.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <zorv/packet_fragment_list.h>
#include <zorv/push_publish_elementary.h>
#include <zorv/push_publish_media.h>
#include <zorv/push_publish_session.h>
#include <zorv/push_publish_ts.h>
#include <zorv/zorv_log.h>

#include "publish/session_p.h"
#include "support/Commands.h"
#include "support/Files.h"
#include "support/WireBytes.h"
#include "ts/elementary_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zorva::testsupport::runCommand;

int64_t gNow = 0;
int64_t fakeClock()
{
    return gNow;
}

// A session with one stream in transport-stream output, on the fake clock.
struct TS {
    PushPublishSessionZORV *session = pushPublishSessionZORVNew();
    PushPublishStream *stream = nullptr;
    PushPublishStreamTSSession *ts = nullptr;

    explicit TS(int32_t videoCodec = 7, int32_t audioCodec = 10, uint32_t sampleRate = 48000)
    {
        gNow = 1'000'000;
        EXPECT_NE(PUSH_PUBLISH_NO_STREAM, pushPublishSessionZORVAddStream(session));
        pushPublishSessionZORVStreamSetVideoCodecId(session, 0, videoCodec);
        pushPublishSessionZORVStreamSetAudioCodecId(session, 0, audioCodec);
        pushPublishSessionZORVStreamSetAudioSampleRate(session, 0, sampleRate);
        pushPublishSessionZORVStreamSetAudioChannels(session, 0, 1);
        EXPECT_EQ(0u, pushPublishSessionTSPacketizerPrepare(session));
        stream = pushPublishSessionZORVGetStream(session, 0);
        ts = stream->tsSession;
        ts->currentTimeMillis = fakeClock;
    }
    ~TS()
    {
        for (uint32_t i = 0; i < pushPublishSessionZORVGetStreamCount(session); i++) {
            pushPublishSessionTSPacketizerFreeSessions(session, pushPublishSessionZORVGetStream(session, i));
        }
        pushPublishSessionZORVDestroy(session);
    }
    TS(const TS &) = delete;
    TS &operator=(const TS &) = delete;

    // Queued blocks, one vector each.
    std::vector<Bytes> queued() const
    {
        std::vector<Bytes> out;
        for (PushPublishMessage *m = pushPublishSessionZORVGetMessagesToWrite(session); m; m = m->next)
            out.emplace_back(m->data + m->bytesWritten, m->data + m->length);
        return out;
    }
    // Every packet written so far: the queued blocks, then the block being filled.
    std::vector<Bytes> packets() const
    {
        Bytes all;
        for (const auto &b : queued())
            all.insert(all.end(), b.begin(), b.end());
        if (ts->block)
            all.insert(all.end(), ts->block + ts->blockStart, ts->block + ts->blockStart + ts->packetsInBlock * 188);
        std::vector<Bytes> out;
        for (size_t i = 0; i + 188 <= all.size(); i += 188)
            out.emplace_back(all.begin() + long(i), all.begin() + long(i + 188));
        EXPECT_EQ(all.size() % 188, 0u);
        return out;
    }
    void video(uint64_t pts, uint64_t dts, uint32_t type, const Bytes &frame)
    {
        EXPECT_EQ(pushPublishSessionTSPacketizerAddVideoFrame(session, 0, pts, dts, type, frame.data(),
                                                              uint32_t(frame.size())),
                  0u);
    }
    void audio(uint64_t tc, const Bytes &frame)
    {
        EXPECT_EQ(pushPublishSessionTSPacketizerAddAudioFrame(session, 0, tc, frame.data(), uint32_t(frame.size())),
                  0u);
    }
    // Stores the stream's SPS and PPS, which the packetizer puts in front of key frames.
    void parameterSets(const Bytes &sps, const Bytes &pps)
    {
        EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALSPS(session, 0, sps.data(), uint32_t(sps.size())));
        EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALPPS(session, 0, pps.data(), uint32_t(pps.size())));
    }
};

struct Packet {
    uint32_t pid;
    bool start;
    uint32_t cc;
    Bytes adaptation;  // the adaptation field with its length byte; empty when absent
    Bytes payload;
};

Packet parse(const Bytes &p)
{
    EXPECT_EQ(p.size(), 188u);
    EXPECT_EQ(p[0], 0x47);
    Packet r;
    r.pid = uint32_t(p[1] & 0x1F) << 8 | p[2];
    r.start = (p[1] & 0x40) != 0;
    r.cc = p[3] & 0x0F;
    EXPECT_EQ(p[3] & 0x10, 0x10);
    size_t at = 4;
    if (p[3] & 0x20) {
        size_t len = p[4];
        r.adaptation.assign(p.begin() + 4, p.begin() + long(5 + len));
        at = 5 + len;
    }
    r.payload.assign(p.begin() + long(at), p.end());
    return r;
}

std::vector<Packet> parsed(const TS &t)
{
    std::vector<Packet> out;
    for (const auto &p : t.packets())
        out.push_back(parse(p));
    return out;
}

uint64_t readTimestamp(const uint8_t *b)
{
    return uint64_t(b[0] >> 1 & 7) << 30 | uint64_t(b[1]) << 22 | uint64_t(b[2] >> 1) << 15 | uint64_t(b[3]) << 7 |
           uint64_t(b[4] >> 1);
}
uint64_t readPCR(const Bytes &af)
{  // af[0] length, af[1] flags, af[2..7] PCR
    return uint64_t(af[2]) << 25 | uint64_t(af[3]) << 17 | uint64_t(af[4]) << 9 | uint64_t(af[5]) << 1 | af[6] >> 7;
}

using zorva::testsupport::wire::lengthPrefixed;

// An inter frame with its own AUD and a slice of n bytes: 4+2 + 4+n payload bytes.
Bytes interFrame(size_t n)
{
    Bytes slice(n, 0xAB);
    slice[0] = 0x41;
    Bytes f = lengthPrefixed({0x09, 0x30});
    Bytes s = lengthPrefixed(slice);
    f.insert(f.end(), s.begin(), s.end());
    return f;
}

const Bytes kPAT = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                    0x00, 0x00, 0x00, 0x01, 0xEF, 0xFF, 0x36, 0x90, 0xE2, 0x3D};

Bytes pmtSection(const Bytes &section, uint32_t crc)
{
    Bytes out = {0x47, 0x4F, 0xFF, 0x10, 0x00};
    out.insert(out.end(), section.begin(), section.end());
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(crc >> s));
    return out;
}

void expectTable(const Bytes &packet, const Bytes &golden)
{
    ASSERT_EQ(packet.size(), 188u);
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + long(golden.size())), golden);
    for (size_t i = golden.size(); i < 188; i++)
        ASSERT_EQ(packet[i], 0xFF) << i;
}

// ---- program tables ----

TEST(TSPacketizer, ProgramTablesGoldenBytes)
{
    struct Case {
        const char *name;
        int32_t video, audio;
        bool sendVideo;
        Bytes pmt;
    };
    const Case cases[] = {
        {"video and audio", 7, 10, true,
         pmtSection({0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0,
                     0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00},
                    0x2F44B99B)},
        {"video only", 7, -1, true,
         pmtSection(
             {0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00},
             0x15BD4D56)},
        {"audio only", -1, 10, false,
         pmtSection(
             {0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x01, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00},
             0xECE2B094)},
        // H.265 cannot be written yet: the program is audio-only and audio carries the PCR.
        {"H.265 and audio", 12, 10, false,
         pmtSection(
             {0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x01, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00},
             0xECE2B094)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TS t(c.video, c.audio);
        if (c.sendVideo) {
            t.video(0, 0, 2, interFrame(20));
        } else {
            for (uint64_t tc : {0, 21, 43})
                t.audio(tc, Bytes(10, 0x21));
        }
        auto packets = t.packets();
        ASSERT_GE(packets.size(), 3u);
        expectTable(packets[0], kPAT);
        expectTable(packets[1], c.pmt);
        EXPECT_EQ(parse(packets[2]).pid, c.sendVideo ? 0x100u : 0x101u);
        EXPECT_EQ(readPCR(parse(packets[2]).adaptation) != 0, true) << "the first PES carries the PCR";
    }
}

TEST(TSPacketizer, TablesRepeatAfterTheIntervalWithTheirOwnContinuity)
{
    TS t(7, -1);
    t.video(0, 0, 1, interFrame(10));  // PAT, PMT, 1 packet
    gNow += 1000;
    t.video(100, 100, 2, interFrame(10));  // not more than 1000 ms: no tables
    gNow += 1;
    t.video(200, 200, 2, interFrame(400));  // tables, 3 packets
    gNow -= 5000;                           // the clock stepped back: tables again
    t.video(300, 300, 2, interFrame(10));
    std::vector<std::pair<uint32_t, uint32_t>> seen;  // pid, cc
    for (const auto &p : parsed(t))
        seen.emplace_back(p.pid, p.cc);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 0},     {0xFFF, 0}, {0x100, 1}, {0x100, 2},
                                                                 {0, 1},     {0xFFF, 1}, {0x100, 3}, {0x100, 4},
                                                                 {0x100, 5}, {0, 2},     {0xFFF, 2}, {0x100, 6}};
    EXPECT_EQ(seen, expected);
}

TEST(TSPacketizer, ContinuityWrapsAfterFifteen)
{
    TS t(7, -1);
    t.video(0, 0, 2, interFrame(184 * 20));
    std::vector<uint32_t> ccs;
    for (const auto &p : parsed(t))
        if (p.pid == 0x100)
            ccs.push_back(p.cc);
    ASSERT_GT(ccs.size(), 17u);
    for (size_t i = 0; i < ccs.size(); i++)
        EXPECT_EQ(ccs[i], (i + 1) % 16) << i;
}

// ---- blocks ----

TEST(TSPacketizer, EighthPacketQueuesABlockOfSeven)
{
    TS t(7, -1);
    // PAT + PMT + 5 video packets = 7: nothing queued yet.
    // First video packet holds 162 bytes (PCR and 14-byte PES header), the rest 184.
    t.video(0, 0, 2, interFrame(162 + 184 * 4 - 10));
    EXPECT_TRUE(t.queued().empty());
    EXPECT_EQ(t.ts->packetsInBlock, 7u);
    t.video(40, 40, 2, interFrame(10));
    auto blocks = t.queued();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].size(), 1316u);
    EXPECT_EQ(t.ts->packetsInBlock, 1u);
    EXPECT_EQ(pushPublishSessionZORVGetTotalBytesPending(t.session), 1316u);

    TS each(7, -1);
    each.ts->flushEachFrame = 1;
    each.video(0, 0, 2, interFrame(10));
    ASSERT_EQ(each.queued().size(), 1u);
    EXPECT_EQ(each.queued()[0].size(), 3u * 188);
    EXPECT_EQ(each.ts->block, nullptr);
}

// ---- PES ----

// Written blocks are reused: the bytes must match a run whose blocks were all new,
// a change of packets per block must give blocks of the new size, and blocks still
// queued when the state goes must stay valid and be freed with the queue.
TEST(TSPacketizer, WrittenBlocksAreReusedSafely)
{
    auto drain = [](TS &t, Bytes &sink, size_t maxBlocks) {
        for (size_t n = 0; n < maxBlocks; n++) {
            PushPublishMessage *m = pushPublishSessionZORVGetMessagesToWrite(t.session);
            if (!m)
                break;
            uint32_t len = pushPublishSessionZORVGetMessagesToWriteLen(t.session, m);
            const uint8_t *p = pushPublishSessionZORVGetMessagesToWritePtr(t.session, m);
            sink.insert(sink.end(), p, p + len);
            EXPECT_EQ(pushPublishSessionZORVIncrementMessageBytesWritten(t.session, m, len), 0u);
        }
    };
    auto frames = [](TS &t, int from, int to, const std::function<void()> &after) {
        for (int i = from; i < to; i++) {
            t.video(uint64_t(i) * 33, uint64_t(i) * 33, i % 10 == 0 ? 1 : 2,
                    interFrame(i % 10 == 0 ? 3000 : 40 + i * 7));
            after();
        }
    };

    TS drained, kept;
    Bytes a, b;
    frames(drained, 0, 40, [&] { drain(drained, a, SIZE_MAX); });
    frames(kept, 0, 40, [] {});
    drain(kept, b, SIZE_MAX);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);

    drained.ts->packetsPerBlock = 3;  // the block being filled keeps its room for 7
    frames(drained, 40, 42, [&] { drain(drained, a, SIZE_MAX); });
    frames(drained, 42, 50, [&] {
        for (const Bytes &block : drained.queued())
            EXPECT_EQ(block.size(), 3u * 188);
        drain(drained, a, SIZE_MAX);
    });

    // The state goes while blocks are queued, half of them are written, then the
    // state is made again and writes behind them; the destructor drops the rest.
    TS outlive;
    frames(outlive, 0, 20, [] {});
    size_t queuedBefore = outlive.queued().size();
    ASSERT_GT(queuedBefore, 4u);
    pushPublishSessionTSPacketizerFreeSessions(outlive.session, outlive.stream);
    Bytes sink;
    drain(outlive, sink, queuedBefore / 2);
    EXPECT_EQ(sink.size(), queuedBefore / 2 * 7 * 188);
    EXPECT_EQ(0u, pushPublishSessionTSPacketizerPrepare(outlive.session));
    outlive.ts = outlive.stream->tsSession;
    outlive.ts->currentTimeMillis = fakeClock;
    frames(outlive, 20, 30, [] {});
    EXPECT_GT(outlive.queued().size(), queuedBefore - queuedBefore / 2);
}

TEST(TSPacketizer, VideoPESHeaderPCRAndFlags)
{
    TS t(7, 10);
    t.video(100, 100, 1, interFrame(10));
    t.video(300, 200, 2, interFrame(10));
    auto ps = parsed(t);
    ASSERT_EQ(ps.size(), 4u);
    const Packet &key = ps[2];
    EXPECT_TRUE(key.start);
    ASSERT_EQ(key.adaptation.size(), 1u + 7 + (184 - 8 - 14 - 20));
    EXPECT_EQ(key.adaptation[1], 0x90 | 0x40) << "PCR, discontinuity, random access";
    EXPECT_EQ(readPCR(key.adaptation), uint64_t(95443717 - 650) * 90);
    EXPECT_EQ(key.adaptation[7], 0x00);
    for (size_t i = 8; i < key.adaptation.size(); i++)
        EXPECT_EQ(key.adaptation[i], 0xFF);
    ASSERT_EQ(key.payload.size(), 14u + 20);
    EXPECT_EQ(Bytes(key.payload.begin(), key.payload.begin() + 9),
              (Bytes{0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x84, 0x80, 0x05}));
    EXPECT_EQ(key.payload[9] >> 4, 2);
    EXPECT_EQ(readTimestamp(&key.payload[9]), 9000u);
    // Key frame without stored sets: the AUD is its own (09 30), so nothing is inserted.
    EXPECT_EQ(Bytes(key.payload.begin() + 14, key.payload.begin() + 20), (Bytes{0, 0, 0, 1, 0x09, 0x30}));

    const Packet &inter = ps[3];
    EXPECT_EQ(inter.adaptation[1], 0x10) << "PCR only";
    EXPECT_EQ(readPCR(inter.adaptation), uint64_t(95443717 - 550) * 90);
    ASSERT_EQ(inter.payload.size(), 19u + 20);
    EXPECT_EQ(Bytes(inter.payload.begin(), inter.payload.begin() + 9),
              (Bytes{0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x84, 0xC0, 0x0A}));
    EXPECT_EQ(inter.payload[9] >> 4, 3);
    EXPECT_EQ(readTimestamp(&inter.payload[9]), 27000u);
    EXPECT_EQ(inter.payload[14] >> 4, 1);
    EXPECT_EQ(readTimestamp(&inter.payload[14]), 18000u);

    // Past 750 ms the PCR needs no wrap; timestamps are kept to 33 bits.
    TS u(7, -1);
    u.video(95443718, 95443718, 2, interFrame(10));
    auto p = parsed(u)[2];
    EXPECT_EQ(readPCR(p.adaptation), (uint64_t(95443718 - 750) * 90) & 0x1FFFFFFFFull);
    EXPECT_EQ(readTimestamp(&p.payload[9]), (95443718ull * 90) & 0x1FFFFFFFFull);
}

TEST(TSPacketizer, AdaptationFieldTakesUpTheSlack)
{
    // 346 payload bytes fill the first packet (162) and the second (184) exactly.
    struct Case {
        size_t slice;
        Bytes lastAdaptation;
    };
    const Case cases[] = {{336, {}}, {335, {0x00}}, {334, {0x01, 0x00}}, {332, {0x03, 0x00, 0xFF, 0xFF}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.slice);
        TS t(7, -1);
        t.video(0, 0, 2, interFrame(c.slice));
        auto ps = parsed(t);
        ASSERT_EQ(ps.size(), 4u);
        EXPECT_EQ(ps[2].adaptation.size(), 8u) << "PCR without stuffing";
        EXPECT_EQ(ps[3].adaptation, c.lastAdaptation);
        EXPECT_EQ(ps[3].payload.back(), 0xAB);
    }
}

TEST(TSPacketizer, StartCodesAreConvertedOnACopy)
{
    TS t(7, -1);
    const Bytes slice = {0x41, 0x9A, 0x55, 0x66};
    Bytes annexB = {0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1};
    annexB.insert(annexB.end(), slice.begin(), slice.end());
    const Bytes original = annexB;
    t.video(0, 0, 2, annexB);
    EXPECT_EQ(annexB, original);
    auto pes = parsed(t)[2].payload;
    EXPECT_EQ(Bytes(pes.begin() + 14, pes.end()), original);
}

TEST(TSPacketizer, LargeFramesAndBoundedPESLengths)
{
    const size_t slice = 70000;
    // Unbounded (the default): one PES.
    TS t(7, -1);
    t.video(0, 0, 2, interFrame(slice));
    size_t starts = 0, total = 0;
    for (const auto &p : parsed(t))
        if (p.pid == 0x100) {
            starts += p.start;
            total += p.payload.size();
        }
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(total, 14 + 10 + slice);

    // Bounded: PES of at most 65522 payload bytes, the first one aligned.
    TS b(7, -1);
    b.ts->zeroPESLength = 0;
    b.video(0, 0, 2, interFrame(slice));
    std::vector<Bytes> heads;
    for (const auto &p : parsed(b))
        if (p.pid == 0x100 && p.start)
            heads.emplace_back(p.payload.begin(), p.payload.begin() + 9);
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0], (Bytes{0, 0, 1, 0xE0, 0xFF, 0xFA, 0x84, 0x80, 0x05}));  // 3 + 5 + 65522
    const uint32_t rest = uint32_t(slice + 10 - 65522 + 8);
    EXPECT_EQ(heads[1], (Bytes{0, 0, 1, 0xE0, uint8_t(rest >> 8), uint8_t(rest), 0x80, 0x80, 0x05}));
}

// Annex-B frames are read in place; the bytes must be those of the same frame with
// its start codes turned into lengths. From the first slice on the frame is taken
// as it is, so frames that are malformed after that slice (an empty unit, or a
// delimiter or parameter set out of its place) are not compared.
std::vector<std::string> gPrints;
void capturePrint(const char *text)
{
    gPrints.emplace_back(text);
}

struct Split {
    Bytes bytes;
    std::vector<std::string> prints;
    bool operator==(const Split &o) const
    {
        return bytes == o.bytes && prints == o.prints;
    }
};

Split splitWith(bool inPlace, PushPublishSessionZORV *s, const PushPublishStream *stream, uint32_t type, Bytes frame)
{
    gPrints.clear();
    PacketFragmentList *list = packetFragmentListNew();
    if (inPlace) {
        tsH264AnnexBFrameToPacketFragmentList(s, stream, type, frame.data(), uint32_t(frame.size()), list);
    } else {
        convertStartCodesToNALLenInPlace(frame.data(), 0, uint32_t(frame.size()));
        EXPECT_EQ(0u, pushPublishMessageH264FrameToElementaryPacketFragmentList(s, stream, type, frame.data(),
                                                                                uint32_t(frame.size()), list));
    }
    Split out;
    for (uint32_t i = 0; i < list->count; i++)
        out.bytes.insert(out.bytes.end(), list->items[i].data, list->items[i].data + list->items[i].size);
    out.prints = gPrints;
    packetFragmentListDestroy(list);
    return out;
}

// Parameter sets too short to describe a picture: the split tests only need their
// NAL unit types.
const Bytes kShortSps = {0x67, 0x42, 0x00, 0x1E};
const Bytes kShortPps = {0x68, 0xCE};

// True when, after the first slice, the length-prefixed walk would stop at an empty
// unit or see an AUD, SPS or PPS.
bool malformedAfterSlice(Bytes frame)
{
    convertStartCodesToNALLenInPlace(frame.data(), 0, uint32_t(frame.size()));
    bool slice = false;
    for (size_t pos = 0; pos + 4 <= frame.size();) {
        uint32_t n = uint32_t(frame[pos]) << 24 | uint32_t(frame[pos + 1]) << 16 | uint32_t(frame[pos + 2]) << 8 |
                     frame[pos + 3];
        if (n == 0 || n > frame.size() - pos - 4)
            return slice;
        uint8_t t = frame[pos + 4] & 0x1F;
        if (slice && t >= 7 && t <= 9)
            return true;
        slice = slice || (t >= 1 && t <= 5);
        pos += 4 + n;
    }
    return false;
}

TEST(TSPacketizer, AnnexBSplitMatchesLengthPrefixedWalk)
{
    TS t(7, -1);
    t.parameterSets(kShortSps, kShortPps);
    zorvSetPrintHook(capturePrint);
    const std::vector<Bytes> cases = {
        {0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41, 0x9A},
        {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x65, 0x01},
        {0, 0, 0, 1, 0x06, 0, 0, 1, 0x22, 0, 0, 0, 1, 0x41},     // 3-byte start code stays inside
        {0, 0, 0, 1, 0x06, 0, 0, 0, 0, 1, 0x41},                 // a zero before a start code
        {0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0, 0, 0, 1, 0x41},  // empty unit: warning, walk ends
        {0, 0, 0, 1, 0x09, 0x10, 0x00, 0x00, 0x00, 0x01},        // start code at the very end
        {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65, 0x01},
    };
    for (const auto &frame : cases) {
        for (uint32_t type : {1u, 2u, 0u}) {
            EXPECT_EQ(splitWith(true, t.session, t.stream, type, frame),
                      splitWith(false, t.session, t.stream, type, frame))
                << testing::PrintToString(frame) << " type " << type;
        }
    }
    std::mt19937 rng(1);
    int compared = 0;
    for (int n = 0; n < 4000; n++) {
        Bytes frame = {0, 0, 0, 1};
        size_t len = 1 + rng() % 40;
        for (size_t i = 0; i < len; i++) {
            uint32_t r = rng() % 10;
            frame.push_back(r < 4 ? 0 : r < 6 ? 1 : r < 7 ? 0x65 : r < 8 ? 0x67 : r < 9 ? 0x68 : 0x09);
        }
        if (malformedAfterSlice(frame))
            continue;
        compared++;
        uint32_t type = rng() % 4;
        ASSERT_EQ(splitWith(true, t.session, t.stream, type, frame), splitWith(false, t.session, t.stream, type, frame))
            << testing::PrintToString(frame) << " type " << type;
    }
    EXPECT_GT(compared, 1000);
    zorvSetPrintHook(nullptr);
}

// A list that cannot grow (its count at the top of the range, so the next record
// has no room) fails the builder's first addition. The builder must then report 1
// and leave nothing of the frame: before, later additions went into the emptied
// list and a part of the frame was written as if whole.
TEST(TSPacketizer, FragmentBuildersReportAListThatCannotGrow)
{
    TS t(7, -1);
    t.parameterSets(kShortSps, kShortPps);
    zorvSetPrintHook(capturePrint);
    struct Case {
        const char *name;
        bool annexB;
        uint32_t frameType;
        Bytes frame;
    };
    const Case cases[] = {
        {"length-prefixed units", false, 1, {0, 0, 0, 4, 0x67, 0x42, 0x00, 0x1E, 0, 0, 0, 2, 0x65, 0x88}},
        {"length-prefixed, first length cannot fit: only the inserts", false, 1, {0, 0, 0, 9, 0x65, 0x88}},
        {"length-prefixed inter frame", false, 2, lengthPrefixed({0x41, 0x9A})},
        {"Annex-B slice first", true, 1, {0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41, 0x9A}},
        {"Annex-B parameter set first", true, 1, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x01}},
        {"Annex-B empty first unit: only the inserts", true, 1, {0, 0, 0, 1, 0, 0, 0, 1, 0x65}},
    };
    auto build = [&](const Case &c, PacketFragmentList *list) {
        return c.annexB ? tsH264AnnexBFrameToPacketFragmentList(t.session, t.stream, c.frameType, c.frame.data(),
                                                                uint32_t(c.frame.size()), list)
                        : pushPublishMessageH264FrameToElementaryPacketFragmentList(
                              t.session, t.stream, c.frameType, c.frame.data(), uint32_t(c.frame.size()), list);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PacketFragmentList, decltype(&packetFragmentListDestroy)> roomy(packetFragmentListNew(),
                                                                                        packetFragmentListDestroy);
        ASSERT_NE(roomy, nullptr);
        EXPECT_EQ(build(c, roomy.get()), 0u);
        EXPECT_GT(packetFragmentListGetCount(roomy.get()), 0u);

        std::unique_ptr<PacketFragmentList, decltype(&packetFragmentListDestroy)> full(packetFragmentListNew(),
                                                                                       packetFragmentListDestroy);
        ASSERT_NE(full, nullptr);
        const PacketFragment one = {kShortSps.data(), uint32_t(kShortSps.size())};
        ASSERT_EQ(packetFragmentListAddItem(full.get(), &one), 0u);
        full->count = full->capacity = UINT32_MAX - 3;  // never read: the first addition fails
        EXPECT_EQ(build(c, full.get()), 1u);
        EXPECT_EQ(packetFragmentListGetCount(full.get()), 0u);
    }
    zorvSetPrintHook(nullptr);
}

// ---- audio ----

TEST(TSPacketizer, AudioSampleClockAndPESOfThreeFrames)
{
    TS t(-1, 10, 48000);
    t.audio(0, Bytes(100, 0x11));
    t.audio(21, Bytes(101, 0x22));
    EXPECT_EQ(t.ts->pendingAudioCount, 2u);
    EXPECT_TRUE(t.packets().empty()) << "nothing before the third frame";
    t.audio(43, Bytes(102, 0x33));
    EXPECT_EQ(t.ts->pendingAudioCount, 0u);
    t.audio(64, Bytes(10, 0x44));
    t.audio(85, Bytes(10, 0x44));
    t.audio(200, Bytes(10, 0x44));  // far from the clock: restarted from the timecode
    t.audio(221, Bytes(10, 0x44));
    t.audio(243, Bytes(10, 0x44));
    t.audio(264, Bytes(10, 0x44));
    std::vector<uint64_t> pts;
    std::vector<Bytes> payloads;
    for (const auto &p : parsed(t))
        if (p.pid == 0x101 && p.start) {
            EXPECT_EQ(p.payload[3], 0xC0);
            pts.push_back(readTimestamp(&p.payload[9]));
            payloads.push_back(p.payload);
        }
    EXPECT_EQ(pts, (std::vector<uint64_t>{0, 5760, 20 * 900 + 1920}))
        << "frames 1024 samples apart at 48 kHz; a jump restarts the clock at the timecode";
    // PES: length = payload + 8, then three ADTS frames.
    const Bytes &first = payloads[0];
    const uint32_t payload = 3 * 7 + 100 + 101 + 102;
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 9),
              (Bytes{0, 0, 1, 0xC0, uint8_t((payload + 8) >> 8), uint8_t(payload + 8), 0x80, 0x80, 0x05}));
    EXPECT_EQ(Bytes(first.begin() + 14, first.begin() + 21), (Bytes{0xFF, 0xF1, 0x4C, 0x40, 0x0D, 0x7F, 0xFC}));
    EXPECT_EQ(first[21], 0x11);
    EXPECT_EQ(first[21 + 100], 0xFF);  // the second ADTS header
    EXPECT_EQ(first[21 + 100 + 7], 0x22);

    // Audio-only: the PCR rides on audio, from the first frame of the PES.
    auto ps = parsed(t);
    ASSERT_EQ(ps[2].pid, 0x101u);
    EXPECT_EQ(ps[2].adaptation[1], 0x90);
    EXPECT_EQ(readPCR(ps[2].adaptation), uint64_t(95443717 - 750) * 90);
}

TEST(TSPacketizer, AudioEdgeCases)
{
    // Sample rate 0: timestamps straight from the timecodes.
    TS zero(-1, 10, 0);
    for (uint64_t tc : {0, 21, 43, 64, 85, 107})
        zero.audio(tc, Bytes(10, 1));
    std::vector<uint64_t> pts;
    for (const auto &p : parsed(zero))
        if (p.pid == 0x101 && p.start)
            pts.push_back(readTimestamp(&p.payload[9]));
    EXPECT_EQ(pts, (std::vector<uint64_t>{0, 64 * 90}));

    // A frame too long for ADTS cannot be carried: it is dropped and the call says
    // so, here and through the session's dispatcher; one that just fits goes in.
    // Other codecs and data frames write nothing.
    TS t(7, 10);
    const Bytes tooLong(8185, 1);
    EXPECT_EQ(pushPublishSessionTSPacketizerAddAudioFrame(t.session, 0, 0, tooLong.data(), uint32_t(tooLong.size())),
              1u);
    EXPECT_EQ(t.ts->pendingAudioCount, 0u);
    pushPublishSessionZORVSetProtocol(t.session, PUSH_PUBLISH_PROTOCOL_MPEGTS);
    EXPECT_EQ(pushPublishSessionZORVStreamAddAudioFrame(t.session, 0, 0, tooLong.data(), uint32_t(tooLong.size())), 1u);
    EXPECT_EQ(t.ts->pendingAudioCount, 0u);
    t.audio(0, Bytes(8184, 1));
    EXPECT_EQ(t.ts->pendingAudioCount, 1u);
    EXPECT_EQ(pushPublishSessionTSPacketizerAddDataFrame(t.session, 0, 0, nullptr), 0u);
    TS mp3(7, 2);
    mp3.audio(0, Bytes(10, 1));
    EXPECT_EQ(mp3.ts->pendingAudioCount, 0u);
    EXPECT_TRUE(mp3.packets().empty());
    // Out-of-range index and NULL session are ignored.
    EXPECT_EQ(pushPublishSessionTSPacketizerAddAudioFrame(t.session, 3, 0, nullptr, 0), 0u);
    EXPECT_EQ(pushPublishSessionTSPacketizerAddVideoFrame(nullptr, 0, 0, 0, 1, nullptr, 0), 0u);
}

TEST(TSPacketizer, H265WritesNoVideo)
{
    TS t(12, 10);
    t.video(0, 0, 1, interFrame(50));
    EXPECT_TRUE(t.packets().empty());
}

// ---- a real decoder as the judge ----

using zorva::testsupport::readFile;

// Annex-B NAL units (start code stripped).
std::vector<Bytes> nalUnits(const Bytes &b)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= b.size(); i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        while (end > starts[k] && b[end - 1] == 0)
            end--;  // trailing zeros / 4-byte start code
        out.emplace_back(b.begin() + long(starts[k]), b.begin() + long(end));
    }
    return out;
}

TEST(TSPacketizer, FfmpegDecodesTheOutput)
{
    ZORVA_REQUIRE_COMMANDS("ffmpeg ffprobe");
    char dirTemplate[] = "/tmp/zorv-ts-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 2 -c:v libx264 -bf 0 -g 10 "
                           "-pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264 " +
                           dir + "/x.h264")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 1 -c:a aac "
                           "-f adts " +
                           dir + "/x.aac")
                              .c_str()),
              0);

    // Video: access units end with their slice; SPS and PPS go to the stream record so
    // that the packetizer puts them in front of each key frame itself.
    struct AU {
        Bytes frame;   // length-prefixed units
        Bytes annexB;  // the same with start codes
        bool key = false;
    };
    std::vector<AU> video;
    AU current;
    Bytes sps, pps;
    for (const auto &nal : nalUnits(readFile(dir + "/x.h264"))) {
        uint8_t type = nal[0] & 0x1F;
        if (type == 7) {
            sps = nal;
            continue;
        }
        if (type == 8) {
            pps = nal;
            continue;
        }
        Bytes p = lengthPrefixed(nal);
        current.frame.insert(current.frame.end(), p.begin(), p.end());
        current.annexB.insert(current.annexB.end(), {0, 0, 0, 1});
        current.annexB.insert(current.annexB.end(), nal.begin(), nal.end());
        if (type == 5)
            current.key = true;
        if (type == 1 || type == 5) {
            video.push_back(current);
            current = AU{};
        }
    }
    ASSERT_EQ(video.size(), 20u);
    // Audio: raw AAC frames out of ADTS.
    std::vector<Bytes> audio;
    Bytes adts = readFile(dir + "/x.aac");
    for (size_t pos = 0; pos + 7 <= adts.size();) {
        size_t len = size_t(adts[pos + 3] & 3) << 11 | size_t(adts[pos + 4]) << 3 | adts[pos + 5] >> 5;
        size_t header = (adts[pos + 1] & 1) ? 7 : 9;
        ASSERT_GE(len, header);
        ASSERT_LE(pos + len, adts.size());
        audio.emplace_back(adts.begin() + long(pos + header), adts.begin() + long(pos + len));
        pos += len;
    }
    ASSERT_GT(audio.size(), 60u);

    TS t(7, 10, 48000);
    t.ts->currentTimeMillis = nullptr;  // the wall clock, as in use
    pushPublishSessionZORVStreamSetAudioAACObjectType(t.session, 0, 2);
    t.parameterSets(sps, pps);
    size_t v = 0, a = 0;
    std::vector<uint64_t> videoMs, audioMs;
    while (v < video.size() || a < audio.size()) {
        uint64_t vt = v * 100, at = (a * 1024 * 1000 + 24000) / 48000;
        if (v < video.size() && (a >= audio.size() || vt <= at)) {
            // Both input forms: length-prefixed and Annex-B, in turn.
            t.video(vt, vt, video[v].key ? 1 : 2, v % 2 ? video[v].annexB : video[v].frame);
            videoMs.push_back(vt);
            v++;
        } else {
            t.audio(at, audio[a]);
            audioMs.push_back(at);
            a++;
        }
    }
    {
        std::ofstream out(dir + "/out.ts", std::ios::binary);
        for (const auto &p : t.packets())
            out.write(reinterpret_cast<const char *>(p.data()), long(p.size()));
    }
    const std::string ts = dir + "/out.ts";

    std::string programs = runCommand("ffprobe -v error -show_programs -of flat " + ts);
    EXPECT_NE(programs.find("programs.program.0.program_num=1"), std::string::npos) << programs;
    EXPECT_NE(programs.find("programs.program.0.pmt_pid=4095"), std::string::npos) << programs;
    EXPECT_NE(programs.find("programs.program.0.pcr_pid=256"), std::string::npos) << programs;
    std::string streams = runCommand(
        "ffprobe -v error -show_entries stream=index,codec_name,id,sample_rate,channels,width,"
        "height,r_frame_rate -of flat " +
        ts);
    EXPECT_NE(streams.find("codec_name=\"h264\""), std::string::npos) << streams;
    EXPECT_NE(streams.find("width=160"), std::string::npos) << streams;
    EXPECT_NE(streams.find("r_frame_rate=\"10/1\""), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=\"aac\""), std::string::npos) << streams;
    EXPECT_NE(streams.find("sample_rate=\"48000\""), std::string::npos) << streams;
    EXPECT_NE(streams.find("id=\"0x100\""), std::string::npos) << streams;
    EXPECT_NE(streams.find("id=\"0x101\""), std::string::npos) << streams;

    // Packets: video PTS = ms x 90 with key frames flagged; audio PTS 1920 apart.
    std::istringstream lines(
        runCommand("ffprobe -v error -show_entries packet=codec_type,pts,flags -of csv=p=0 " + ts));
    std::vector<uint64_t> videoPts, audioPts;
    std::vector<bool> keys;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string type, pts, flags;
        std::getline(fields, type, ',');
        std::getline(fields, pts, ',');
        std::getline(fields, flags, ',');
        if (type == "video") {
            videoPts.push_back(std::stoull(pts));
            keys.push_back(flags.find('K') != std::string::npos);
        } else if (type == "audio") {
            audioPts.push_back(std::stoull(pts));
        }
    }
    ASSERT_EQ(videoPts.size(), video.size());
    for (size_t i = 0; i < videoPts.size(); i++) {
        EXPECT_EQ(videoPts[i], videoMs[i] * 90) << i;
        EXPECT_EQ(keys[i], video[i].key) << i;
    }
    EXPECT_TRUE(keys[0] && keys[10]);
    ASSERT_GE(audioPts.size(), audio.size() - 2);  // the last group may still wait for its third frame
    for (size_t i = 0; i < audioPts.size(); i++) {
        EXPECT_EQ(audioPts[i], i * 1920) << i;
        EXPECT_LE(std::llabs(int64_t(audioPts[i]) - int64_t(audioMs[i] * 90)), 2 * 90) << i;
    }

    EXPECT_EQ(runCommand("ffmpeg -v error -i " + ts + " -f null - 2>&1"), "");
    std::string debug = runCommand("ffmpeg -v debug -i " + ts + " -f null - 2>&1");
    EXPECT_EQ(debug.find("Continuity check failed"), std::string::npos);
    EXPECT_EQ(debug.find("discontinuity"), std::string::npos) << "no timestamp discontinuity reported";
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
