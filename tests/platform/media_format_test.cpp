/*
 * Checks H.264 SPS parsing, video and audio format descriptions, and the avcC records built from
 * and parsed back into parameter sets. Inputs come from two places: recorded streams in kStreams,
 * turned into bytes by hex, and synthetic SPS units that buildSps describes through SpsFields and
 * SpsWriter emits bit by bit. parseH264Sps is checked on picture size and profile, and on refusing
 * malformed units. createFromH264ParameterSets, avcC and fromAvcC are checked as a chain: build a
 * description, serialise it, parse it back and compare.
 */
#include <zorva/platform/FormatDescription.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace zorva::platform;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte; a trailing odd digit is dropped because the loop needs i + 1 <
// size, and an empty string gives no bytes.
Bytes hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Parameter sets and avcC records written by x264 and ffmpeg's mp4 muxer.
struct RealStream {
  const char* name;
  const char* sps;
  const char* pps;
  const char* avcC;  // empty when not recorded
  // Expected picture size after cropping, and the profile number the parser should report as
  // profileIdc.
  int width, height;
  uint8_t profile;
};
// Entry 0 is the baseline reference that the refusal tests mutate. Entries with an empty avcC are
// skipped wherever the muxer record is compared or truncated.
const RealStream kStreams[] = {
    {"baseline 1280x720", "6742c01fd9005005bb0110000003001000000303c0f1832480", "68cb83cb20",
     "0142c01fffe100196742c01fd9005005bb0110000003001000000303c0f183248001000568cb83cb20", 1280, 720, 66},
    {"high 1920x1080 (bottom crop)", "67640028acd940780227e5c044000003000400000300f03c60c658", "68ebe3cb22c0",
     "01640028ffe1001b67640028acd940780227e5c044000003000400000300f03c60c65801000668ebe3cb22c0fdf8f800", 1920, 1080,
     100},
    {"high 318x238 (crop both axes)", "6764000dacd94141feab0110000003001000000303c0f1429960", "68ebe3cb22c0", "", 318,
     238, 100},
    {"high 720x480 interlaced", "6764001eacd940b47b6022000003000200000300783e28532c", "68fba3cb22c0", "", 720, 480,
     100},
};

// Writes an SPS bit by bit, then adds the NAL header and emulation prevention.
class SpsWriter {
 public:
  // Appends the low n bits of v, most significant first; n = 0 appends nothing.
  SpsWriter& u(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
    return *this;
  }
  // Exp-Golomb: x = v + 1, len = floor(log2 x), then len zeros followed by x in len + 1 bits. For
  // v = 3: x = 4, len = 2, bits 00100; v = 0 gives the single bit 1. x is 64-bit, so v =
  // 0xFFFFFFFE still encodes, as x = 2^32 - 1 with len 31.
  SpsWriter& ue(uint32_t v) {
    uint64_t x = uint64_t(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    for (int i = len; i >= 0; --i) bits_.push_back((x >> i) & 1);
    return *this;
  }
  // Signed mapping onto ue: 1 becomes 1, -1 becomes 2, 0 becomes 0, -3 becomes 6.
  SpsWriter& se(int32_t v) { return ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
  // Adds the stop bit and zero padding to a byte boundary, then prefixes the 0x67 NAL header,
  // which is the byte the type and forbidden-bit tests later alter.
  Bytes nal() const {
    std::vector<bool> b = bits_;
    b.push_back(true);
    while (b.size() % 8) b.push_back(false);
    Bytes out{0x67};
    int zeros = 0;
    for (size_t i = 0; i < b.size(); i += 8) {
      uint8_t byte = 0;
      for (size_t j = 0; j < 8; ++j) byte = uint8_t((byte << 1) | b[i + j]);
      // Emulation prevention: after two zero bytes, a byte of 0 to 3 gets a 3 in front, so 00 00
      // 01 becomes 00 00 03 01. The zero count restarts because the inserted 3 breaks the run.
      if (zeros >= 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      out.push_back(byte);
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// The defaults describe a baseline, frame-only picture of 80 x 45 macroblocks, which is 1280 x
// 720, with poc type 2 and no crop.
struct SpsFields {
  uint8_t profile = 66;
  uint32_t spsId = 0;
  uint32_t chromaFormat = 1;  // written only for profiles that carry it
  bool scalingLists = false;
  uint32_t pocType = 2;
  uint32_t widthMbsMinus1 = 79, heightMapUnitsMinus1 = 44;
  bool frameMbsOnly = true;
  uint32_t crop[4] = {0, 0, 0, 0};  // left right top bottom
  bool cropFlag = false;
};

// Emits fields in SPS syntax order, with constraint flags 0 and level 31. Only the fields in
// SpsFields vary; every other field has a fixed value.
Bytes buildSps(const SpsFields& f) {
  SpsWriter w;
  w.u(8, f.profile).u(8, 0).u(8, 31).ue(f.spsId);
  // Profiles 100 and 244 carry chroma format, zero bit depths, the bypass flag and the scaling
  // matrix flag. The separate-plane flag is written only for 4:4:4.
  if (f.profile == 100 || f.profile == 244) {
    w.ue(f.chromaFormat);
    if (f.chromaFormat == 3) w.u(1, 0);
    w.ue(0).ue(0).u(1, 0).u(1, f.scalingLists);
    // Eight lists, or twelve in 4:4:4. Only even indices are present; indices below 6 are 4x4 with
    // 16 deltas, the rest 8x8 with 64. This makes the parser skip real delta_scale values.
    if (f.scalingLists) {
      int lists = f.chromaFormat != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        w.u(1, i % 2 == 0);
        if (i % 2 == 0) {
          int size = i < 6 ? 16 : 64;
          for (int j = 0; j < size; ++j) w.se(j == 0 ? 8 : (j % 3 == 0 ? -5 : 3));
        }
      }
    }
  }
  // log2_max_frame_num_minus4 is 0. Poc type 0 adds its lsb size; type 1 adds the offsets and a
  // three-frame cycle with one offset per frame.
  w.ue(0).ue(f.pocType);
  if (f.pocType == 0) w.ue(2);
  if (f.pocType == 1) {
    w.u(1, 0).se(-3).se(7).ue(3).se(1).se(-1).se(2);
  }
  // One reference frame and no gaps flag. When frames are not frame-only, the adaptive flag
  // follows and each map unit covers two macroblock rows.
  w.ue(1).u(1, 0).ue(f.widthMbsMinus1).ue(f.heightMapUnitsMinus1).u(1, f.frameMbsOnly);
  if (!f.frameMbsOnly) w.u(1, 0);
  w.u(1, 1).u(1, f.cropFlag);
  if (f.cropFlag) w.ue(f.crop[0]).ue(f.crop[1]).ue(f.crop[2]).ue(f.crop[3]);
  w.u(1, 0);  // no VUI
  return w.nal();
}

TEST(H264SpsTest, RealParameterSets) {
  for (const auto& s : kStreams) {
    SCOPED_TRACE(s.name);
    auto info = parseH264Sps(hex(s.sps));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, s.width);
    EXPECT_EQ(info->height, s.height);
    EXPECT_EQ(info->profileIdc, s.profile);
  }
  // Whatever follows the fields read (VUI, junk) does not matter, however long.
  Bytes longSps = hex(kStreams[1].sps);
  // Pads with 0xA5 up to 100000 bytes. The parse must still succeed, so bytes after the size
  // fields cannot make it fail.
  longSps.resize(100000, 0xA5);
  auto info = parseH264Sps(longSps);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->height, 1080);
}

TEST(H264SpsTest, SyntheticLayouts) {
  struct Case {
    const char* name;
    SpsFields f;
    int width, height;
  };
  SpsFields base;
  SpsFields scaling = base;
  scaling.profile = 100;
  scaling.scalingLists = true;
  SpsFields chroma444 = base;
  chroma444.profile = 244;
  chroma444.chromaFormat = 3;
  chroma444.scalingLists = true;
  chroma444.cropFlag = true;
  chroma444.crop[1] = 3;  // crop unit 1 in 4:4:4
  chroma444.crop[3] = 1;
  SpsFields poc1 = base;
  poc1.pocType = 1;
  SpsFields poc0Field = base;
  poc0Field.pocType = 0;
  poc0Field.frameMbsOnly = false;
  poc0Field.heightMapUnitsMinus1 = 14;  // 15 map units of 32 lines
  poc0Field.cropFlag = true;
  poc0Field.crop[3] = 2;  // 2 x (2 x 2) = 8 lines
  // 4:4:4 crop: 1280 - 3 = 1277 and 720 - 1 = 719. Field crop: 15 units x 32 lines = 480, minus 8
  // = 472.
  const Case cases[] = {
      {"baseline", base, 1280, 720},
      {"scaling lists", scaling, 1280, 720},
      {"4:4:4 with crop", chroma444, 1277, 719},
      {"poc type 1", poc1, 1280, 720},
      {"field coding crop", poc0Field, 1280, 472},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = parseH264Sps(buildSps(c.f));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
  }
}

TEST(H264SpsTest, RefusesInvalidOrHostileUnits) {
  struct Case {
    const char* name;
    Bytes nal;
  };
  // f is reset to its defaults with f = {} before each case, so every built unit differs from a
  // valid one in a single field.
  SpsFields f;
  std::vector<Case> cases;
  // SPS ids run from 0 to 31.
  f.spsId = 32;
  cases.push_back({"sps id 32", buildSps(f)});
  f = {};
  f.profile = 100;
  f.chromaFormat = 4;
  cases.push_back({"chroma format 4", buildSps(f)});
  f = {};
  f.pocType = 3;
  cases.push_back({"poc type 3", buildSps(f)});
  f = {};
  f.widthMbsMinus1 = 2048;
  cases.push_back({"width beyond the cap", buildSps(f)});
  f = {};
  f.cropFlag = true;
  f.crop[0] = 640;  // 2 x 640 = the whole width
  cases.push_back({"crop eats the picture", buildSps(f)});
  f = {};
  f.cropFlag = true;
  // A crop that can only be rejected when the size arithmetic does not wrap.
  f.crop[2] = 0xFFFFFFFE;
  cases.push_back({"huge crop", buildSps(f)});
  Bytes good = hex(kStreams[0].sps);
  Bytes wrongType = good;
  // 0x68 turns the header into a PPS NAL type.
  wrongType[0] = 0x68;
  cases.push_back({"pps header", wrongType});
  Bytes forbidden = good;
  // The top header bit is the forbidden zero bit.
  forbidden[0] |= 0x80;
  cases.push_back({"forbidden bit", forbidden});
  cases.push_back({"all zero payload", Bytes{0x67, 0x42, 0, 0x1f, 0, 0, 0, 0, 0, 0, 0, 0}});
  cases.push_back({"empty", Bytes{}});
  // Prefixes of 0 to 7 bytes, ending before the size fields, including the empty one.
  for (size_t cut = 0; cut < 8; ++cut) {
    cases.push_back({"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(cut))});
  }
  for (const auto& c : cases) {
    EXPECT_FALSE(parseH264Sps(c.nal)) << c.name << " (" << c.nal.size() << " bytes)";
  }
}

TEST(VideoFormatDescriptionTest, CreateFromParameterSets) {
  for (const auto& s : kStreams) {
    SCOPED_TRACE(s.name);
    // status starts at 1, so the zero result must come from the call.
    int32_t status = 1;
    auto d = VideoFormatDescription::createFromH264ParameterSets({hex(s.sps)}, {hex(s.pps)}, 4, &status);
    ASSERT_TRUE(d);
    EXPECT_EQ(status, kFormatDescriptionNoError);
    EXPECT_EQ(d->codecType(), kVideoCodecTypeH264);
    EXPECT_EQ(d->width(), s.width);
    EXPECT_EQ(d->height(), s.height);
    EXPECT_EQ(d->nalUnitHeaderLength(), 4);
    ASSERT_EQ(d->parameterSetCount(), 2u);
    // Parameter sets are indexed SPS first, then PPS; an index past the end gives an empty span.
    auto sps = d->parameterSetAtIndex(0);
    auto pps = d->parameterSetAtIndex(1);
    EXPECT_EQ(Bytes(sps.begin(), sps.end()), hex(s.sps));
    EXPECT_EQ(Bytes(pps.begin(), pps.end()), hex(s.pps));
    EXPECT_TRUE(d->parameterSetAtIndex(2).empty());
  }
}

TEST(VideoFormatDescriptionTest, CreateRefusesBadInput) {
  Bytes sps = hex(kStreams[0].sps), pps = hex(kStreams[0].pps);
  struct Case {
    const char* name;
    std::vector<Bytes> sps, pps;
    int nalLength;
  };
  const Case cases[] = {
      {"no sps", {}, {pps}, 4},
      {"no pps", {sps}, {}, 4},
      {"empty sps", {Bytes{}}, {pps}, 4},
      {"empty pps", {sps}, {Bytes{}}, 4},
      {"swapped", {pps}, {sps}, 4},
      {"unparsable sps", {Bytes{0x67, 0x42}}, {pps}, 4},
      {"nal length 3", {sps}, {pps}, 3},
      {"nal length 0", {sps}, {pps}, 0},
      {"32 sps", std::vector<Bytes>(32, sps), {pps}, 4},
      {"oversized pps",
       {sps},
       {[] {
         // 70000 bytes cannot fit avcC's 16-bit set length, whose largest value is 65535.
         Bytes b(70000, 0xAA);
         b[0] = 0x68;
         return b;
       }()},
       4},
  };
  for (const auto& c : cases) {
    // status starts at 0, so kFormatDescriptionErrorInvalidParameter must be written by each
    // refusal.
    int32_t status = 0;
    EXPECT_FALSE(VideoFormatDescription::createFromH264ParameterSets(c.sps, c.pps, c.nalLength, &status)) << c.name;
    EXPECT_EQ(status, kFormatDescriptionErrorInvalidParameter) << c.name;
  }
  // Length-field sizes 1, 2 and 4 are accepted, while 3 and 0 are refused above.
  for (int ok : {1, 2, 4}) {
    EXPECT_TRUE(VideoFormatDescription::createFromH264ParameterSets({sps}, {pps}, ok));
  }
}

TEST(VideoFormatDescriptionTest, AvcCMatchesMuxerAndRoundTrips) {
  for (const auto& s : kStreams) {
    SCOPED_TRACE(s.name);
    // No length argument is given; the parsed record is expected to report 4.
    auto d = VideoFormatDescription::createFromH264ParameterSets({hex(s.sps)}, {hex(s.pps)});
    ASSERT_TRUE(d);
    Bytes avcC = d->avcC();
    // The generated avcC must match the muxer's bytes exactly wherever they were recorded.
    if (*s.avcC) EXPECT_EQ(avcC, hex(s.avcC));
    auto back = VideoFormatDescription::fromAvcC(avcC);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->spsList(), d->spsList());
    EXPECT_EQ(back->ppsList(), d->ppsList());
    EXPECT_EQ(back->nalUnitHeaderLength(), 4);
    EXPECT_EQ(back->width(), s.width);
    EXPECT_EQ(back->height(), s.height);
    EXPECT_EQ(back->avcC(), avcC);
  }
  // Several sets and a 2-byte length field survive the round trip.
  Bytes sps0 = hex(kStreams[1].sps), sps1 = hex(kStreams[2].sps);
  Bytes pps0 = hex(kStreams[1].pps), pps1 = hex(kStreams[3].pps);
  // Two SPS and two PPS with 2-byte lengths, so the record holds four sets.
  auto multi = VideoFormatDescription::createFromH264ParameterSets({sps0, sps1}, {pps0, pps1}, 2);
  ASSERT_TRUE(multi);
  auto back = VideoFormatDescription::fromAvcC(multi->avcC());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nalUnitHeaderLength(), 2);
  EXPECT_EQ(back->parameterSetCount(), 4u);
  EXPECT_EQ(back->spsList(), multi->spsList());
  EXPECT_EQ(back->ppsList(), multi->ppsList());
}

TEST(VideoFormatDescriptionTest, FromAvcCRefusesEveryTruncation) {
  for (const auto& s : kStreams) {
    if (!*s.avcC) continue;
    Bytes full = hex(s.avcC);
    // A High-profile record is complete without its 4-byte extension.
    size_t complete = s.profile == 100 ? full.size() - 4 : full.size();
    for (size_t cut = 0; cut < full.size(); ++cut) {
      auto d = VideoFormatDescription::fromAvcC(std::span<const uint8_t>(full.data(), cut));
      EXPECT_EQ(d != nullptr, cut >= complete) << s.name << " cut at " << cut;
    }
  }
}

TEST(VideoFormatDescriptionTest, FromAvcCRefusesInconsistentRecords) {
  Bytes good = hex(kStreams[0].avcC);
  // Copies the baseline record and overwrites one byte.
  auto mutate = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"version 0", mutate(0, 0)},
      {"3-byte lengths", mutate(4, 0xFE)},
      {"no sps", mutate(5, 0xE0)},
      {"two sps declared", mutate(5, 0xE2)},
      {"sps length past end", mutate(6, 0xFF)},
      {"sps length 0",
       [&] {
         Bytes b = mutate(6, 0);
         b[7] = 0;
         return b;
       }()},
      {"no pps", mutate(33, 0)},
      {"pps length past end", mutate(35, 0x06)},
      {"sps is a pps", mutate(8, 0x68)},
  };
  // Confirms the assumed layout before any case relies on offset 33.
  ASSERT_EQ(good[33], 1);  // numOfPictureParameterSets of the baseline record
  for (const auto& c : cases) EXPECT_FALSE(VideoFormatDescription::fromAvcC(c.bytes)) << c.name;
  // Extension of a High-profile record whose set length runs past the end.
  Bytes high = hex(kStreams[1].avcC);
  high.back() = 1;
  EXPECT_FALSE(VideoFormatDescription::fromAvcC(high));
}

TEST(VideoFormatDescriptionTest, ImageBufferDescription) {
  auto pb = PixelBuffer::allocate(64, 48);
  ASSERT_TRUE(pb);
  // A description built from a pixel buffer reports the pixel format as its codec type, and
  // carries no avcC.
  auto d = VideoFormatDescription::createForImageBuffer(*pb);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->codecType(), kPixelFormat32BGRA);
  EXPECT_EQ(d->width(), 64);
  EXPECT_EQ(d->height(), 48);
  EXPECT_TRUE(d->avcC().empty());
}

TEST(AudioFormatDescriptionTest, CreateAndRefuse) {
  AudioStreamBasicDescription aac;
  aac.sampleRate = 44100;
  aac.formatID = kAudioFormatMPEG4AAC;
  aac.formatFlags = kMPEG4ObjectAACLC;
  aac.framesPerPacket = 1024;
  aac.channelsPerFrame = 2;
  // status starts at 1 so the call's 0 is observed.
  int32_t status = 1;
  auto d = AudioFormatDescription::create(aac, {0x12, 0x10}, &status);
  ASSERT_TRUE(d);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(d->mediaType(), MediaType::Audio);
  EXPECT_EQ(d->streamBasicDescription(), aac);
  EXPECT_EQ(d->magicCookie(), (Bytes{0x12, 0x10}));
  // Format IDs print as four-character codes, space padded.
  EXPECT_EQ(formatIDToString(aac.formatID), "aac ");
  EXPECT_EQ(formatIDToString(kAudioFormatLinearPCM), "lpcm");

  // True only when creation fails and the status is set to invalid parameter.
  auto bad = [&](auto change) {
    AudioStreamBasicDescription a = aac;
    change(a);
    int32_t st = 0;
    bool made = AudioFormatDescription::create(a, {}, &st) != nullptr;
    return !made && st == kFormatDescriptionErrorInvalidParameter;
  };
  EXPECT_TRUE(bad([](auto& a) { a.channelsPerFrame = 0; }));
  EXPECT_TRUE(bad([](auto& a) { a.sampleRate = 0; }));
  EXPECT_TRUE(bad([](auto& a) { a.sampleRate = -8000; }));
  EXPECT_TRUE(bad([](auto& a) { a.sampleRate = std::nan(""); }));
  EXPECT_TRUE(bad([](auto& a) { a.formatID = 0; }));
}

}  // namespace
