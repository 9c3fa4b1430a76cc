// Received media bodies: their fields, the decoder configurations they carry, the
// Annex-B and ADTS rebuilds, onMetaData intake, the packet fragment list, and the
// H.264 fragment lists of the transport-stream path.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <zorv/amf.h>
#include <zorv/packet_fragment_list.h>
#include <zorv/push_publish_elementary.h>
#include <zorv/push_publish_media.h>
#include <zorv/push_publish_receive.h>
#include <zorv/push_publish_session.h>
#include <zorv/zorv_log.h>

#include "support/TransportPtrs.h"
#include "support/WireBytes.h"
#include "ts/elementary_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

using zorva::testsupport::SessionPtr;

// Baseline H.264 and short H.265 parameter sets (tests/support), and the units sent
// with them.
using zorva::testsupport::wire::kPps;
using zorva::testsupport::wire::kSps;
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x04};
// Equal to the AUD the rebuild adds for an inter frame. A body that already carries it shows
// whether a second one gets added.
const Bytes kAudInter = {0x09, 0x30};
using zorva::testsupport::wire::kHevcPps;
using zorva::testsupport::wire::kHevcSps;
using zorva::testsupport::wire::kHevcVps;
const Bytes kIdr265 = {0x26, 0x01, 0xAF, 0x09};

using zorva::testsupport::wire::annexB;
using zorva::testsupport::wire::cat;
using zorva::testsupport::wire::lengthPrefixed;

// A session with one stream whose server stream id is 1.
struct Fixture {
    // The session owns one stream at index 0. Its serverStreamId of 1 matches holderOf's default
    // srcId, so test messages find this stream.
    SessionPtr session{pushPublishSessionZORVNew()};
    PushPublishStream *stream = nullptr;
    Fixture()
    {
        EXPECT_EQ(pushPublishSessionZORVAddStream(session.get()), 0u);
        stream = pushPublishSessionZORVGetStream(session.get(), 0);
        stream->serverStreamId = 1;
    }
    // Stores kSps and kPps on the stream so that key-frame rebuilds can insert them.
    void setSpsPps()
    {
        EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALSPS(session.get(), 0, kSps.data(), uint32_t(kSps.size())));
        EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALPPS(session.get(), 0, kPps.data(), uint32_t(kPps.size())));
    }
};

// Builds a type-9 holder that points into body without copying, so body must outlive the holder.
// An empty body gives a null pointer and length 0.
PushPublishMessageHolder holderOf(Bytes &body, uint32_t srcId = 1)
{
    PushPublishMessageHolder h{};
    h.type = 9;
    h.srcId = srcId;
    h.bufferPtr = body.empty() ? nullptr : body.data();
    h.bufferLen = static_cast<uint32_t>(body.size());
    return h;
}

// A video body: header for codec 7/12 and the length-prefixed units.
Bytes videoBody(uint8_t frameType, uint8_t codec, std::initializer_list<Bytes> units, int32_t cto = 0)
{
    // Byte 0 holds the frame type in the high nibble and the codec in the low nibble. Byte 1 is
    // packet type 1, which is units rather than a configuration. Bytes 2–4 hold the composition
    // time offset as 24 bits, big-endian.
    Bytes b = {uint8_t(frameType << 4 | codec), 1, uint8_t(cto >> 16), uint8_t(cto >> 8), uint8_t(cto)};
    for (const auto &u : units) {
        Bytes p = lengthPrefixed(u);
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// Records the call's result, the output bytes, whether the call allocated them (flag 1), and
// whether the output was null.
struct Rebuilt {
    uint32_t result = 0;
    Bytes bytes;
    bool owned = false;
    bool empty = true;
};

Rebuilt rebuildVideo(Fixture &f, Bytes body, int32_t *cto = nullptr)
{
    auto h = holderOf(body);
    // out, len and flag start with non-default values, so a null output, a length of 0 or a flag
    // of 1 must come from the call itself.
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    uint32_t len = 99;
    uint8_t flag = 7;
    int32_t offset = 0;
    Rebuilt r;
    r.result = pushPublishMessageVideoGenerateElementary(f.session.get(), &h, &offset, &out, &len, &flag);
    if (cto)
        *cto = offset;
    r.empty = out == nullptr;
    if (out)
        r.bytes.assign(out, out + len);
    r.owned = flag == 1;
    // With flag 1 the output was allocated by the call, and this helper frees it. Otherwise, as
    // the other-codec test shows, it points into the body and must not be freed.
    if (flag == 1)
        free(out);
    // A null output must come with length 0.
    if (!out)
        EXPECT_EQ(len, 0u);
    return r;
}

// ---- body fields ----

TEST(ElementaryBody, FieldsOfVideoAndAudioBodies)
{
    struct Case {
        Bytes body;
        uint32_t frameType, codec, key, dataOffset, isConfig;
        int32_t cto;
    };
    // Each row gives the body, then the expected frame type, codec, key flag, data offset, config
    // flag and offset. Codecs 7 and 12 use a 5-byte header whose 24-bit offset is signed (FF FF FE
    // reads as -2). Other codecs use a 1-byte header, and a body too short for five bytes falls
    // back to it. An empty body reports frame type 2, no codec and offset 1.
    const Case cases[] = {
        {{0x17, 0x00, 0, 0, 0, 1, 0x64}, 1, 7, 1, 5, 1, 0},
        {{0x27, 0x01, 0xFF, 0xFF, 0xFE}, 2, 7, 0, 5, 0, -2},
        {{0x1C, 0x01, 0x00, 0x00, 0x21}, 1, 12, 1, 5, 0, 33},
        {{0x17, 0x00, 0x00}, 1, 7, 1, 1, 1, 0},              // short: 1-byte header, but still a configuration
        {{0x22, 0x00, 0x01, 0x02, 0x03}, 2, 2, 0, 1, 0, 0},  // another codec: 1-byte header
        {{}, 2, PUSH_PUBLISH_CODEC_NONE, 0, 1, 0, 0},
    };
    for (const auto &c : cases) {
        Bytes body = c.body;
        auto h = holderOf(body);
        SCOPED_TRACE(testing::PrintToString(c.body));
        EXPECT_EQ(pushPublishMessageGetVideoFrameType(&h), c.frameType);
        EXPECT_EQ(pushPublishMessageGetVideoCodec(&h), c.codec);
        EXPECT_EQ(pushPublishMessageIsVideoKeyFrame(&h), c.key);
        EXPECT_EQ(pushPublishMessageGetVideoDataOffset(&h), c.dataOffset);
        EXPECT_EQ(pushPublishMessageIsVideoCodecConfig(&h), c.isConfig);
        EXPECT_EQ(pushPublishMessageGetVideoTimecodeOffset(&h), c.cto);
    }
    // With frame type 5 and exactly two bytes, the body is an enhanced seek whose second byte is
    // the command. One extra byte makes it no longer count.
    Bytes seek = {0x57, 0x02};
    auto hs = holderOf(seek);
    uint8_t command = 0;
    EXPECT_EQ(pushPublishMessageIsVideoEnhancedSeek(&hs, &command), 1u);
    EXPECT_EQ(command, 2);
    Bytes notSeek = {0x57, 0x02, 0x00};
    auto hn = holderOf(notSeek);
    EXPECT_EQ(pushPublishMessageIsVideoEnhancedSeek(&hn, &command), 0u);

    struct AudioCase {
        Bytes body;
        uint32_t codec, offset, isConfig;
    };
    // The codec sits in the high nibble. Codecs 10 and 9 use a two-byte header whose second byte 0
    // marks a configuration, and 10 keeps offset 2 even when that byte is missing. Others, such as
    // 2 and 11, use a one-byte header and are never a configuration.
    const AudioCase audio[] = {
        {{0xAF, 0x00, 0x12, 0x10}, 10, 2, 1},
        {{0xAF, 0x01, 0x21}, 10, 2, 0},
        {{0xAF}, 10, 1, 0},
        {{0x2F, 0x00, 0xFF}, 2, 1, 0},  // MP3: no packet type
        {{0xBF, 0x00}, 11, 1, 0},
        {{0x9F, 0x00}, 9, 2, 1},
        {{}, PUSH_PUBLISH_CODEC_NONE, 1, 0},
    };
    for (const auto &c : audio) {
        Bytes body = c.body;
        auto h = holderOf(body);
        SCOPED_TRACE(testing::PrintToString(c.body));
        EXPECT_EQ(pushPublishMessageGetAudioCodec(&h), c.codec);
        EXPECT_EQ(pushPublishMessageGetAudioDataOffset(&h), c.offset);
        EXPECT_EQ(pushPublishMessageIsAudioCodecConfig(&h), c.isConfig);
    }
}

TEST(ElementaryBody, MessagesFindTheirStreamByServerId)
{
    Fixture f;
    Bytes body = {0x27, 1, 0, 0, 0};
    auto mine = holderOf(body, 1);
    auto other = holderOf(body, 2);
    // srcId 0 finds no stream, just as 2 does. A null session also returns null.
    auto zero = holderOf(body, 0);
    EXPECT_EQ(pushPublishMessageGetStream(f.session.get(), &mine), f.stream);
    EXPECT_EQ(pushPublishMessageGetStream(f.session.get(), &other), nullptr);
    EXPECT_EQ(pushPublishMessageGetStream(f.session.get(), &zero), nullptr);
    EXPECT_EQ(pushPublishMessageGetStream(nullptr, &mine), nullptr);
    // No stream: the rebuilds fail, intake does nothing.
    Bytes aac = {0xAF, 0x01, 0x21};
    auto h = holderOf(aac, 2);
    uint8_t *out;
    uint32_t len;
    uint8_t flag;
    // Each rebuild, whether H.264, AAC or another codec, returns 1 when the message's srcId finds
    // no stream.
    EXPECT_EQ(pushPublishMessageVideoGenerateElementaryH264(f.session.get(), &other, &out, &len, &flag), 1u);
    EXPECT_EQ(pushPublishMessageAudioGenerateElementary(f.session.get(), &h, &out, &len, &flag), 1u);
    int32_t cto;
    Bytes vp6 = {0x24, 0xAA};
    auto hv = holderOf(vp6, 2);
    EXPECT_EQ(pushPublishMessageVideoGenerateElementary(f.session.get(), &hv, &cto, &out, &len, &flag), 1u);
}

// ---- decoder configurations ----

TEST(ElementaryConfig, AvcCBodyStoresParameterSetsUsedOnKeyFrames)
{
    Fixture f;
    // SetCodecConfig parses the avcC record into separate SPS and PPS copies on the stream, and
    // records the whole record's length.
    const Bytes avcC = zorva::testsupport::wire::avcC(kSps, kPps);
    Bytes body = cat({{0x17, 0x00, 0, 0, 0}, avcC});
    auto h = holderOf(body);
    EXPECT_EQ(pushPublishMessageVideoSetCodecConfig(f.session.get(), &h), 0u);
    ASSERT_EQ(f.stream->avcCLength, avcC.size());
    EXPECT_EQ(Bytes(f.stream->sps, f.stream->sps + f.stream->spsLength), kSps);
    EXPECT_EQ(Bytes(f.stream->pps, f.stream->pps + f.stream->ppsLength), kPps);

    // The stored sets are then placed after the key-frame AUD, in front of the slice.
    auto r = rebuildVideo(f, videoBody(1, 7, {kIdr}));
    EXPECT_EQ(r.result, 0u);
    EXPECT_TRUE(r.owned);
    EXPECT_EQ(r.bytes, cat({annexB({0x09, 0x10}), annexB(kSps), annexB(kPps), annexB(kIdr)}));

    // For an AAC configuration body, the bytes after the 2-byte header are stored as the audio
    // configuration.
    Bytes asc = {0xAF, 0x00, 0x12, 0x10};
    auto ha = holderOf(asc);
    EXPECT_EQ(pushPublishMessageAudioSetCodecConfig(f.session.get(), &ha), 0u);
    EXPECT_EQ(Bytes(f.stream->audioCodecConfig, f.stream->audioCodecConfig + f.stream->audioCodecConfigLength),
              (Bytes{0x12, 0x10}));
    Bytes other = {0x22, 0x00, 0xAB, 0xCD};  // codec 2: the rest after its 1-byte header
    auto ho = holderOf(other);
    EXPECT_EQ(0u, pushPublishMessageVideoSetCodecConfig(f.session.get(), &ho));
    EXPECT_EQ(Bytes(f.stream->videoCodecConfig, f.stream->videoCodecConfig + f.stream->videoCodecConfigLength),
              (Bytes{0x00, 0xAB, 0xCD}));
}

// ---- Annex-B rebuilds ----

TEST(ElementaryRebuild, H264AccessUnits)
{
    // The AUDs the rebuild adds for frame types 1, 2 and 3 respectively.
    const Bytes audKey = annexB({0x09, 0x10}), audInter = annexB({0x09, 0x30}), audDisp = annexB({0x09, 0x50});
    Bytes pastEnd = videoBody(2, 7, {kSlice});
    pastEnd.insert(pastEnd.end(), {0x00, 0x00, 0x00, 0x09, 0x41, 0x00});  // announces 9, holds 2
    Bytes zeroUnit = videoBody(2, 7, {kSlice});
    // A unit that announces length 0, after a good slice.
    zeroUnit.insert(zeroUnit.end(), {0x00, 0x00, 0x00, 0x00});
    Bytes zeroThenSlice = cat({zeroUnit, lengthPrefixed(kSlice)});
    // Only two bytes are left, too few for a 4-byte length prefix.
    Bytes shortPrefix = cat({videoBody(2, 7, {kSlice}), {0x00, 0x00}});
    struct Case {
        const char *name;
        bool withParameterSets;
        Bytes body;
        Bytes expected;
    };
    // Key frames gain an AUD and any stored SPS or PPS they lack, placed after the AUD and any
    // sets of their own. A unit running past the body, or a cut-short prefix, ends the walk and
    // keeps the earlier units. A length-0 unit is skipped and the walk goes on. Frame type 0 gets
    // no AUD.
    const Case cases[] = {
        {"key frame gets AUD, SPS, PPS", true, videoBody(1, 7, {kIdr}),
         cat({audKey, annexB(kSps), annexB(kPps), annexB(kIdr)})},
        {"key frame without stored sets gets only AUD", false, videoBody(1, 7, {kIdr}), cat({audKey, annexB(kIdr)})},
        {"key frame with its own SPS gets the PPS after it", true, videoBody(1, 7, {kSps, kIdr}),
         cat({audKey, annexB(kSps), annexB(kPps), annexB(kIdr)})},
        {"key frame with its own sets gets nothing but AUD", true, videoBody(1, 7, {kSps, kPps, kIdr}),
         cat({audKey, annexB(kSps), annexB(kPps), annexB(kIdr)})},
        {"inter frame with AUD is copied", true, videoBody(2, 7, {kAudInter, kSlice}),
         cat({annexB(kAudInter), annexB(kSlice)})},
        {"disposable frame", true, videoBody(3, 7, {kSlice}), cat({audDisp, annexB(kSlice)})},
        {"frame type 0 gets no AUD", true, videoBody(0, 7, {kSlice}), annexB(kSlice)},
        {"unit past the end dropped", true, pastEnd, cat({audInter, annexB(kSlice)})},
        {"length prefix cut short", true, shortPrefix, cat({audInter, annexB(kSlice)})},
        {"unit of length 0 skipped", true, zeroThenSlice, cat({audInter, annexB(kSlice), annexB(kSlice)})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.withParameterSets)
            f.setSpsPps();
        auto r = rebuildVideo(f, c.body);
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(r.bytes, c.expected);
    }
    // Only a PPS stored: it takes position 1.
    Fixture f;
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetVideoNALPPS(f.session.get(), 0, kPps.data(), uint32_t(kPps.size())));
    EXPECT_EQ(rebuildVideo(f, videoBody(1, 7, {kIdr})).bytes, cat({audKey, annexB(kPps), annexB(kIdr)}));
}

TEST(ElementaryRebuild, FortyNineUnitsPassFiftyFail)
{
    struct Case {
        uint8_t frameType;
        int units;  // of the body
        uint32_t result;
    };
    // Inter frames gain an AUD; key frames an AUD, SPS and PPS.
    const Case cases[] = {{2, 48, 0}, {2, 49, 1}, {1, 46, 0}, {1, 47, 1}, {2, 60, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.units);
        Fixture f;
        f.setSpsPps();
        Bytes body = {uint8_t(c.frameType << 4 | 7), 1, 0, 0, 0};
        for (int i = 0; i < c.units; i++) {
            Bytes p = lengthPrefixed(kSlice);
            body.insert(body.end(), p.begin(), p.end());
        }
        auto r = rebuildVideo(f, body);
        EXPECT_EQ(r.result, c.result);
        if (c.result == 0) {
            // Each of the 49 units gets a 4-byte start code. The rest is the slice bytes plus the
            // 2-byte AUD, and on key frames the stored SPS and PPS too.
            EXPECT_EQ(r.bytes.size(), 49u * 4 + size_t(c.units) * kSlice.size() +
                                          (c.frameType == 1 ? 2 + kSps.size() + kPps.size() : 2));
        } else {
            EXPECT_TRUE(r.empty);
        }
    }
}

TEST(ElementaryRebuild, H265AccessUnits)
{
    // The AUD added to H.265 key frames; inter frames get 0x46 0x01 0x30 instead.
    const Bytes aud = annexB({0x46, 0x01, 0x10});
    Fixture f;
    // Stores one parameter set on stream 0 through the given setter.
    auto set = [&](auto fn, const Bytes &b) { fn(f.session.get(), 0, b.data(), uint32_t(b.size())); };
    set(pushPublishSessionZORVStreamSetVideoNALVPS, kHevcVps);
    set(pushPublishSessionZORVStreamSetVideoNALSPS, kHevcSps);
    set(pushPublishSessionZORVStreamSetVideoNALPPS, kHevcPps);
    int32_t cto = 0;
    // The offset of 40 in the body header comes back through the offset output.
    auto r = rebuildVideo(f, videoBody(1, 12, {kIdr265}, 40), &cto);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(cto, 40);
    EXPECT_EQ(r.bytes, cat({aud, annexB(kHevcVps), annexB(kHevcSps), annexB(kHevcPps), annexB(kIdr265)}));

    // Its own VPS: SPS and PPS follow it.
    EXPECT_EQ(rebuildVideo(f, videoBody(1, 12, {kHevcVps, kIdr265})).bytes,
              cat({aud, annexB(kHevcVps), annexB(kHevcSps), annexB(kHevcPps), annexB(kIdr265)}));
    // No VPS anywhere: the SPS and PPS move forward.
    Fixture g;
    EXPECT_EQ(
        0u, pushPublishSessionZORVStreamSetVideoNALSPS(g.session.get(), 0, kHevcSps.data(), uint32_t(kHevcSps.size())));
    EXPECT_EQ(
        0u, pushPublishSessionZORVStreamSetVideoNALPPS(g.session.get(), 0, kHevcPps.data(), uint32_t(kHevcPps.size())));
    EXPECT_EQ(rebuildVideo(g, videoBody(1, 12, {kIdr265})).bytes,
              cat({aud, annexB(kHevcSps), annexB(kHevcPps), annexB(kIdr265)}));
    // Inter frame.
    EXPECT_EQ(rebuildVideo(g, videoBody(2, 12, {kIdr265})).bytes, cat({annexB({0x46, 0x01, 0x30}), annexB(kIdr265)}));
}

TEST(ElementaryRebuild, OtherCodecsAreHandedOnInPlace)
{
    Fixture f;
    Bytes body = {0x22, 0xAA, 0xBB, 0xCC};
    auto h = holderOf(body);
    uint8_t *out = nullptr;
    uint32_t len = 0;
    uint8_t flag = 9;
    int32_t cto = 5;
    EXPECT_EQ(pushPublishMessageVideoGenerateElementary(f.session.get(), &h, &cto, &out, &len, &flag), 0u);
    // Codec 2 is not rebuilt. out points into the body just past its 1-byte header, flag 0 means
    // there is nothing to free, and the offset is reset to 0.
    EXPECT_EQ(out, body.data() + 1);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(cto, 0);

    Bytes mp3 = {0x2F, 0x11, 0x22};
    auto ha = holderOf(mp3);
    // MP3 is handed on in the same way, after its 1-byte header.
    EXPECT_EQ(pushPublishMessageAudioGenerateElementary(f.session.get(), &ha, &out, &len, &flag), 0u);
    EXPECT_EQ(out, mp3.data() + 1);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(flag, 0);

    Bytes only = {0x22};  // nothing after the header
    auto h1 = holderOf(only);
    // A body that is only a header gives a null output and length 0, yet the result is still 0.
    EXPECT_EQ(pushPublishMessageVideoGenerateElementary(f.session.get(), &h1, &cto, &out, &len, &flag), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
}

// ---- ADTS ----

TEST(ElementaryAAC, AdtsFromAudioSpecificConfig)
{
    struct Case {
        Bytes asc;
        uint8_t byte2, byte3;
    };
    // Each row gives an AudioSpecificConfig and the ADTS bytes 2 and 3 expected from it. Those
    // bytes carry the profile, sampling index and channel configuration.
    const Case cases[] = {
        {{0x12, 0x10}, 0x50, 0x80},  // LC, 44100 Hz, stereo
        {{0x11, 0x90}, 0x4C, 0x80},  // LC, 48000 Hz, stereo
        {{0x13, 0x88}, 0x5C, 0x40},  // LC, 22050 Hz, mono
        {{0x2B, 0x10}, 0x18, 0x80},  // HE-AAC (5): profile 0, 24000 Hz, stereo
        {{0x11, 0xB0}, 0x4D, 0x80},  // LC, 48000 Hz, 5.1 (channel configuration 6)
    };
    // 0x123 payload bytes plus the 7-byte header give the frame length 0x12A traced below.
    const Bytes payload(0x123, 0x5A);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.asc));
        Fixture f;
        EXPECT_EQ(0u, pushPublishSessionZORVStreamSetAudioCodecConfig(f.session.get(), 0, c.asc.data(),
                                                                      uint32_t(c.asc.size())));
        Bytes body = cat({{0xAF, 0x01}, payload});
        auto h = holderOf(body);
        uint8_t *out = nullptr;
        uint32_t len = 0;
        uint8_t flag = 0;
        ASSERT_EQ(pushPublishMessageAudioGenerateElementary(f.session.get(), &h, &out, &len, &flag), 0u);
        ASSERT_EQ(flag, 1);
        Bytes got(out, out + len);
        free(out);
        // frame length 0x12A: bits 12-11 0, bits 10-3 0x25, bits 2-0 2
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 7), (Bytes{0xFF, 0xF1, c.byte2, c.byte3, 0x25, 0x5F, 0xFC}));
        // The payload follows the 7-byte header unchanged.
        EXPECT_EQ(Bytes(got.begin() + 7, got.end()), payload);
    }
}

TEST(ElementaryAAC, RefusesWhatAdtsCannotCarry)
{
    Fixture f;
    uint8_t *out = nullptr;
    uint32_t len = 0;
    uint8_t flag = 0;
    Bytes frame = {0xAF, 0x01, 0x21, 0x00};
    auto h = holderOf(frame);
    // Without a stored AudioSpecificConfig the AAC rebuild fails with 1.
    EXPECT_EQ(pushPublishMessageAudioGenerateElementaryAAC(f.session.get(), &h, &out, &len, &flag), 1u)
        << "no AudioSpecificConfig yet";
    const uint8_t asc[] = {0x12, 0x10};
    EXPECT_EQ(0u, pushPublishSessionZORVStreamSetAudioCodecConfig(f.session.get(), 0, asc, 2));

    Bytes shortBody = {0xAF};
    auto hs = holderOf(shortBody);
    // A 1-byte body has nothing after its header, so the result is 1 and the output is null.
    EXPECT_EQ(pushPublishMessageAudioGenerateElementaryAAC(f.session.get(), &hs, &out, &len, &flag), 1u);
    EXPECT_EQ(out, nullptr);

    // 8184 payload bytes plus 7 header bytes make 8191, the largest value the 13-bit ADTS frame
    // length can hold. Its bits then fill the low bits of byte 3 and all of bytes 4 and 5.
    Bytes largest = cat({{0xAF, 0x01}, Bytes(8191 - 7, 0)});
    auto hl = holderOf(largest);
    ASSERT_EQ(pushPublishMessageAudioGenerateElementaryAAC(f.session.get(), &hl, &out, &len, &flag), 0u);
    EXPECT_EQ(len, 8191u);
    EXPECT_EQ(out[3] & 3, 3);
    EXPECT_EQ(out[4], 0xFF);
    EXPECT_EQ(out[5], 0xFF);
    free(out);
    // One more byte makes 8192, which the field cannot hold, so the frame is refused.
    Bytes tooLong = cat({{0xAF, 0x01}, Bytes(8191 - 6, 0)});
    auto ht = holderOf(tooLong);
    EXPECT_EQ(pushPublishMessageAudioGenerateElementaryAAC(f.session.get(), &ht, &out, &len, &flag), 1u);
    EXPECT_EQ(out, nullptr);
}

TEST(ElementaryAAC, TransportStreamHeaderFromStreamParameters)
{
    struct Case {
        uint32_t objectType, sampleRate, channels;
        uint8_t byte2, byte3;
    };
    // These headers come from the stream's fields rather than from a stored configuration. Values
    // outside the tables fall back as the row comments say.
    const Case cases[] = {
        {2, 44100, 2, 0x50, 0x80}, {2, 48000, 1, 0x4C, 0x40}, {1, 96000, 2, 0x00, 0x80},
        {0, 0, 0, 0x4C, 0x80},      // unknown object type: LC; rate 0: 48000; no channels: stereo
        {5, 12345, 7, 0x4C, 0x80},  // not in the tables: LC, 48000, stereo
        {2, 7350, 8, 0x71, 0xC0},   // 8 channels: configuration 7
    };
    Fixture f;
    for (const auto &c : cases) {
        f.stream->aacObjectType = c.objectType;
        f.stream->audioSampleRate = c.sampleRate;
        f.stream->audioChannels = c.channels;
        uint8_t h[7] = {};
        // Example: 10 payload bytes give length 17. 17 >> 3 = 2 goes into byte 4, and the low bits
        // 1 make byte 5 0x3F.
        ASSERT_EQ(pushPublishMessageAACFrameToADTSHeader(f.session.get(), f.stream, nullptr, 10, h), 0u);
        EXPECT_EQ(Bytes(h, h + 7), (Bytes{0xFF, 0xF1, c.byte2, uint8_t(c.byte3), 0x02, 0x3F, 0xFC}))
            << c.objectType << " " << c.sampleRate << " " << c.channels;
    }
    uint8_t h[7] = {};
    // 8184 + 7 = 8191 fits; 8185 would need 8192, so the call returns 1.
    EXPECT_EQ(pushPublishMessageAACFrameToADTSHeader(f.session.get(), f.stream, nullptr, 8184, h), 0u);
    EXPECT_EQ(pushPublishMessageAACFrameToADTSHeader(f.session.get(), f.stream, nullptr, 8185, h), 1u);
}

// ---- metadata ----

using zorva::testsupport::ListPtr;

// Each helper allocates an AMF item and returns its embedded head, so it can be added to a list or
// object.
AMFData *str(const char *s)
{
    return &amfDataItemNewChars(s)->head;
}
AMFData *num(double d)
{
    return &amfDataItemNewNumber(d)->head;
}

// Builds a list from the given values and checks that each add succeeds.
ListPtr listOf(std::initializer_list<AMFData *> values)
{
    ListPtr l(amfDataListNew());
    for (AMFData *v : values)
        EXPECT_EQ(amfDataListAddChild(l.get(), v), 0);
    return l;
}

TEST(ElementaryMetadata, RecognisesBothListShapes)
{
    AMFDataObj *o1 = amfDataObjNew();
    auto setDataFrame = listOf({str("@setDataFrame"), str("onMetaData"), &o1->head});
    AMFDataObj *o2 = amfDataMixedArrayNew();
    auto plain = listOf({str("onmetadata"), &o2->head});
    auto upper = listOf({str("@SETDATAFRAME"), str("ONMETADATA")});
    auto other = listOf({str("onTextData"), &amfDataObjNew()->head});
    auto notString = listOf({num(1), &amfDataObjNew()->head});
    auto nameNotString = listOf({str("@setDataFrame"), num(2)});
    ListPtr empty(amfDataListNew());

    // out starts as a non-null dummy so each call's write to it shows.
    AMFDataObj *out = reinterpret_cast<AMFDataObj *>(1);
    // Two shapes match: "@setDataFrame", "onMetaData", object; or "onMetaData", object. Names
    // compare without regard to case, and a mixed array counts as the object.
    EXPECT_EQ(pushPublishMessageIsOnMetaData(setDataFrame.get(), &out), 1u);
    EXPECT_EQ(out, o1);
    EXPECT_EQ(pushPublishMessageIsOnMetaData(plain.get(), &out), 1u);
    EXPECT_EQ(out, o2);
    EXPECT_EQ(pushPublishMessageIsOnMetaData(upper.get(), &out), 1u);
    // The names match, but with no object after them out is null.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pushPublishMessageIsOnMetaData(other.get(), &out), 0u);
    EXPECT_EQ(pushPublishMessageIsOnMetaData(notString.get(), &out), 0u);
    // A list that does not match still clears out.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pushPublishMessageIsOnMetaData(nameNotString.get(), &out), 0u);
    EXPECT_EQ(pushPublishMessageIsOnMetaData(empty.get(), &out), 0u);
    EXPECT_EQ(pushPublishMessageIsOnMetaData(nullptr, &out), 0u);
}

TEST(ElementaryMetadata, IntakeTakesTypedKeysAndClampsNumbers)
{
    Fixture f;
    AMFDataObj *meta = amfDataObjNew();
    auto put = [&](const char *k, AMFData *v) { ASSERT_EQ(amfDataObjPutChild(meta, k, v), 0); };
    put("videocodecid", str("avc1"));
    // 1280.9 truncates to 1280.
    put("framewidth", num(1280.9));
    put("frameheight", num(-5));  // clamped to 0
    put("width", num(640));       // no displaywidth: width counts
    put("displayheight", num(360));
    put("height", num(999));  // displayheight wins
    put("framerate", num(29.97));
    put("videodatarate", num(1e12));  // clamped
    put("avcprofile", num(std::nan("")));
    put("avclevel", num(3.1));
    put("audiocodecid", str("mp4a"));
    put("audiosamplerate", num(48000));
    put("audiochannels", str("2"));  // wrong type: ignored
    // audiodatarate 128 is stored as 128 × 1024.
    put("audiodatarate", num(128));
    put("aacaot", num(5));
    auto list = listOf({str("@setDataFrame"), str("onMetaData"), &meta->head});
    // These presets test what the metadata overrides. audiochannels arrives as a string and is
    // ignored, so 7 stays, while the NaN avcprofile replaces 77 with 0.
    f.stream->audioChannels = 7;
    f.stream->avcProfile = 77;
    Bytes none;
    auto h = holderOf(none);
    EXPECT_EQ(pushPublishMessageHandleStreamDataEvent(f.session.get(), &h, list.get()), 0u);
    const PushPublishStream &s = *f.stream;
    // "avc1" maps to 7 and, further down, "mp4a" to 10, through the name tables.
    EXPECT_EQ(s.videoCodecId, 7);
    EXPECT_EQ(s.frameWidth, 1280u);
    EXPECT_EQ(s.frameHeight, 0u);
    EXPECT_EQ(s.displayWidth, 640u);
    EXPECT_EQ(s.displayHeight, 360u);
    EXPECT_DOUBLE_EQ(s.frameRate, 29.97);
    EXPECT_EQ(s.videoDataRate, std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(s.avcProfile, 0u);
    EXPECT_DOUBLE_EQ(s.avcLevel, 3.1);
    EXPECT_EQ(s.audioCodecId, 10);
    EXPECT_EQ(s.audioSampleRate, 48000u);
    EXPECT_EQ(s.audioChannels, 7u);
    EXPECT_EQ(s.audioDataRate, 128u * 1024u);
    EXPECT_EQ(s.aacObjectType, 5u);

    // An unknown codec name leaves the id; another stream's message changes nothing.
    AMFDataObj *meta2 = amfDataObjNew();
    EXPECT_EQ(0, amfDataObjPutChild(meta2, "videocodecid", str("theora")));
    EXPECT_EQ(0, amfDataObjPutChild(meta2, "framewidth", num(320)));
    auto list2 = listOf({str("onMetaData"), &meta2->head});
    pushPublishMessageHandleStreamDataEvent(f.session.get(), &h, list2.get());
    EXPECT_EQ(f.stream->videoCodecId, 7);
    EXPECT_EQ(f.stream->frameWidth, 320u);
    // srcId 9 matches no stream, so this second intake leaves the stream unchanged.
    auto other = holderOf(none, 9);
    EXPECT_EQ(0, amfDataObjPutChild(meta2, "framewidth", num(100)));
    pushPublishMessageHandleStreamDataEvent(f.session.get(), &other, list2.get());
    EXPECT_EQ(f.stream->frameWidth, 320u);
}

TEST(ElementaryMetadata, CodecNameTables)
{
    // Names match without regard to case, as with H.264, HEVC and SCREEN2. Numeric strings map as
    // well, though not always to the same number: "7" gives 7 but "2" gives 9 here, and "14" gives
    // 15 for audio. "mp4a.40.2" is not recognised while "mp4a.32" is.
    const std::pair<const char *, uint32_t> video[] = {{"avc1", 7},
                                                       {"H.264", 7},
                                                       {"7", 7},
                                                       {"HEVC", 12},
                                                       {"hvc1", 12},
                                                       {"vp9", 8},
                                                       {"mp4v", 10},
                                                       {"MPEG2", 11},
                                                       {"h263", 9},
                                                       {"2", 9},
                                                       {"SCREEN2", 6},
                                                       {"spark", 2},
                                                       {"theora", PUSH_PUBLISH_CODEC_NONE},
                                                       {"", PUSH_PUBLISH_CODEC_NONE}};
    for (const auto &[name, id] : video)
        EXPECT_EQ(pushPublishVideoCodecStringToId(name), id) << name;
    const std::pair<const char *, uint32_t> audio[] = {{"mp4a", 10},      {"mp4a.40.2", PUSH_PUBLISH_CODEC_NONE},
                                                       {"mp4a.32", 2},    {"aac-lc", 10},
                                                       {"2", 2},          {".mp3", 2},
                                                       {"vorbis", 9},     {"Opus", 12},
                                                       {"speex", 11},     {"pcm_be", 0},
                                                       {"ac3", 1},        {"3", 3},
                                                       {"nellymoser", 6}, {"g711_mulaw", 8},
                                                       {"14", 15},        {"flac", PUSH_PUBLISH_CODEC_NONE}};
    for (const auto &[name, id] : audio)
        EXPECT_EQ(pushPublishAudioCodecStringToId(name), id) << name;
    EXPECT_EQ(pushPublishAudioCodecStringToId(nullptr), PUSH_PUBLISH_CODEC_NONE);
}

// ---- fragment and NAL lists ----

TEST(PacketFragmentList, GrowsInsertsAndRemoves)
{
    PacketFragmentList *list = packetFragmentListNew();
    ASSERT_NE(list, nullptr);
    uint8_t bytes[64] = {};
    // Fragment i has size i, so the 21 sizes sum to 210. Capacity starts at 20 and doubles to 40
    // when the 21st item is added.
    for (uint32_t i = 0; i < 21; i++) {
        PacketFragment f = {bytes + i, i};
        ASSERT_EQ(packetFragmentListAddItem(list, &f), 0u);
        EXPECT_EQ(list->capacity, i < 20 ? 20u : 40u);
    }
    EXPECT_EQ(packetFragmentListGetCount(list), 21u);
    EXPECT_EQ(packetFragmentListGetTotalSize(list), 210u);
    PacketFragment head = {bytes, 100};
    EXPECT_EQ(0u, packetFragmentListInsertItem(list, 0, &head));
    PacketFragment tail = {bytes, 1};
    EXPECT_EQ(0u, packetFragmentListInsertItem(list, 999, &tail));  // past the end: appended
    PacketFragment got{};
    // GetItem returns 1 when the index exists and fills `got`.
    ASSERT_EQ(packetFragmentListGetItem(list, 0, &got), 1u);
    EXPECT_EQ(got.size, 100u);
    ASSERT_EQ(packetFragmentListGetItem(list, 22, &got), 1u);
    EXPECT_EQ(got.size, 1u);
    ASSERT_EQ(packetFragmentListGetItem(list, 1, &got), 1u);
    EXPECT_EQ(got.size, 0u);
    // After the two inserts the count is 23, so index 23 is past the end and returns 0.
    EXPECT_EQ(packetFragmentListGetItem(list, 23, &got), 0u);
    // RemoveItem returns 1 on success. After it the count is 22, so index 22 is past the end and
    // returns 0. The total becomes 210 + 100 + 1 - 100 = 211.
    EXPECT_EQ(packetFragmentListRemoveItem(list, 0), 1u);
    EXPECT_EQ(packetFragmentListRemoveItem(list, 22), 0u);
    EXPECT_EQ(packetFragmentListGetCount(list), 22u);
    EXPECT_EQ(packetFragmentListGetTotalSize(list), 211u);
    packetFragmentListDestroy(list);
    // A null list has a count of 0.
    EXPECT_EQ(packetFragmentListGetCount(nullptr), 0u);
}

TEST(NALUnitList, AddAndInsertRespectBounds)
{
    NALUnitEntry storage[3];
    // Backed by a fixed array of 3 entries, starting empty.
    NALUnitList list = {storage, 0, 3};
    NALUnitEntry a = {1, nullptr, 1}, b = {2, nullptr, 2}, c = {3, nullptr, 3};
    EXPECT_EQ(insertNALUnit(&list, &a, 1), 1u);  // past the count
    EXPECT_EQ(addNALUnit(&list, &a), 0u);
    EXPECT_EQ(addNALUnit(&list, &c), 0u);
    // Inserting at index 1 with a count of 2 puts b between a and c. Both add and insert return 0
    // on success and 1 when the index is past the count or the list is full.
    EXPECT_EQ(insertNALUnit(&list, &b, 1), 0u);
    EXPECT_EQ(insertNALUnit(&list, &b, 0), 1u);  // full
    EXPECT_EQ(addNALUnit(&list, &b), 1u);
    EXPECT_EQ(storage[0].type, 1);
    EXPECT_EQ(storage[1].type, 2);
    EXPECT_EQ(storage[2].type, 3);
}

// ---- transport-stream fragment lists ----

std::vector<std::string> gPrints;
// A print hook that records each printed line so warnings can be compared exactly.
void capturePrint(const char *text)
{
    gPrints.emplace_back(text);
}

// Runs the H.264 transport-stream conversion and copies each fragment's bytes out before the list
// is destroyed.
std::vector<Bytes> fragmentsOf(Fixture &f, uint32_t frameType, const Bytes &frame)
{
    PacketFragmentList *list = packetFragmentListNew();
    EXPECT_EQ(pushPublishMessageH264FrameToElementaryPacketFragmentList(f.session.get(), f.stream, frameType,
                                                                        frame.data(), uint32_t(frame.size()), list),
              0u);
    std::vector<Bytes> out;
    for (uint32_t i = 0; i < list->count; i++)
        out.emplace_back(list->items[i].data, list->items[i].data + list->items[i].size);
    packetFragmentListDestroy(list);
    return out;
}

TEST(TSFragmentList, H264FramesBecomeStartCodedFragments)
{
    // Start codes are emitted as fragments of their own, separate from the unit bytes.
    const Bytes sc = {0, 0, 0, 1};
    Fixture f;
    // With no stored sets, the frame's own SPS and PPS are used, and an AUD is inserted first.
    EXPECT_EQ(fragmentsOf(f, 1, cat({lengthPrefixed(kSps), lengthPrefixed(kPps), lengthPrefixed(kIdr)})),
              (std::vector<Bytes>{sc, {0x09, 0x10}, sc, kSps, sc, kPps, sc, kIdr}));
    f.setSpsPps();
    EXPECT_EQ(fragmentsOf(f, 1, lengthPrefixed(kIdr)),
              (std::vector<Bytes>{sc, {0x09, 0x10}, sc, kSps, sc, kPps, sc, kIdr}));
    // The frame's own AUD is kept and no second one is added, and the stored PPS is inserted after
    // the frame's SPS.
    EXPECT_EQ(fragmentsOf(f, 1, cat({lengthPrefixed({0x09, 0xF0}), lengthPrefixed(kSps), lengthPrefixed(kIdr)})),
              (std::vector<Bytes>{sc, {0x09, 0xF0}, sc, kSps, sc, kPps, sc, kIdr}));
    EXPECT_EQ(fragmentsOf(f, 2, lengthPrefixed(kSlice)), (std::vector<Bytes>{sc, {0x09, 0x30}, sc, kSlice}));
    // Frame type 0 gets no AUD.
    EXPECT_EQ(fragmentsOf(f, 0, lengthPrefixed(kSlice)), (std::vector<Bytes>{sc, kSlice}));
}

TEST(TSFragmentList, StrangeLengthsEndTheWalkWithAWarning)
{
    // The hook is process-wide, so it is cleared again at the end of the test.
    zorvSetPrintHook(capturePrint);
    struct Case {
        Bytes frame;
        const char *warning;
    };
    // pos is 8, the offset just past the first 4 + 4-byte unit, and frameDataLen is the frame
    // size. Unlike the rebuild, this walk treats a length of 0 as strange and stops. A cut-short
    // prefix is reported as len:0. Units before the stop are kept.
    const Case cases[] = {
        {cat({lengthPrefixed(kSlice), {0, 0, 0, 0}}), "WARNING: strange nalUnit length: len:0 pos:8 frameDataLen:12\n"},
        {cat({lengthPrefixed(kSlice), {0, 0, 0, 9, 0x41}}),
         "WARNING: strange nalUnit length: len:9 pos:8 frameDataLen:13\n"},
        {cat({lengthPrefixed(kSlice), {0, 0}}), "WARNING: strange nalUnit length: len:0 pos:8 frameDataLen:10\n"},
    };
    for (const auto &c : cases) {
        Fixture f;
        gPrints.clear();
        auto frags = fragmentsOf(f, 2, c.frame);
        EXPECT_EQ(frags, (std::vector<Bytes>{{0, 0, 0, 1}, {0x09, 0x30}, {0, 0, 0, 1}, kSlice}));
        EXPECT_EQ(gPrints, std::vector<std::string>{c.warning});
    }
    Fixture f;
    gPrints.clear();
    PacketFragmentList *list = packetFragmentListNew();
    // The H.265 conversion only prints its warning and adds no fragments.
    pushPublishMessageH265FrameToElementaryPacketFragmentList(f.session.get(), f.stream, 1, kIdr265.data(), 4, list);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(gPrints, std::vector<std::string>{
                           "WARNING: pushPublishMessageH265FrameToElementaryPacketFragmentList: Not implemented\n"});
    packetFragmentListDestroy(list);
    // Clears the hook so that later tests are not captured into gPrints.
    zorvSetPrintHook(nullptr);
}

}  // namespace
