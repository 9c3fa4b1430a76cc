// H.264 compression and decompression sessions on the real codec.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <zorva/platform/CompressionSession.h>
#include <zorva/platform/DecompressionSession.h>
#include <zorva/platform/GLView.h>
#include <zorva/platform/ImageOps.h>

#include "codec/H264Nal.h"
#include "support/Commands.h"

namespace zorva::platform {
namespace {

using testsupport::runCommand;

// 320 × 240 is below 360 lines, so makeEncoder picks the baseline profile for these default
// frames.
constexpr int kW = 320;
constexpr int kH = 240;

struct Rgb {
  uint8_t r, g, b;
};
// Quadrant colours: top-left, top-right, bottom-left, bottom-right.
constexpr Rgb kQuadrants[4] = {{200, 40, 40}, {40, 180, 60}, {50, 60, 200}, {220, 220, 210}};

// Fills a BGRA frame (bytes b, g, r, a) with four flat colours. The index adds 2 for the bottom
// half and 1 for the right half, so at 320 × 240 the pixel (200, 50) takes entry 1, the top-right
// green.
PixelBufferRef quadrantFrame(int w, int h) {
  auto pb = PixelBuffer::allocate(w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = pb->baseAddress() + y * pb->bytesPerRow();
    for (int x = 0; x < w; ++x) {
      const Rgb c = kQuadrants[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
      row[x * 4 + 0] = c.b;
      row[x * 4 + 1] = c.g;
      row[x * 4 + 2] = c.r;
      row[x * 4 + 3] = 255;
    }
  }
  return pb;
}

// Fresh noise every frame: the encoder spends whatever the rate allows.
PixelBufferRef noiseFrame(std::mt19937& rng) {
  // Every byte, alpha included, is random, so no two frames share content and the encoder cannot
  // save bits on any of them.
  auto pb = PixelBuffer::allocate(kW, kH);
  for (size_t i = 0; i < pb->dataSize(); ++i) pb->baseAddress()[i] = uint8_t(rng());
  return pb;
}

// 1001/30000 s per frame, that is 29.97 fps. Frame 30 falls at 30030/30000 ≈ 1.001 s.
MediaTime framePts(int i) { return MediaTime::make(int64_t(i) * 1001, 30000); }
MediaTime frameDuration() { return MediaTime::make(1001, 30000); }

// Collects what an output callback receives.
struct EncodedSink {
  // The callback runs on the encoder's thread, so every field is written under this lock.
  std::mutex mutex;
  std::vector<MediaSampleRef> samples;
  std::vector<int32_t> errors;
  std::thread::id thread;

  CompressionSession::OutputCallback callback() {
    return [this](int32_t status, uint32_t, const MediaSampleRef& s) {
      std::lock_guard<std::mutex> lock(mutex);
      // Only the last caller's thread is kept; the tests check it is not the test thread.
      thread = std::this_thread::get_id();
      // A null sample is treated as a failure, and its status is kept in `errors`.
      if (s) {
        samples.push_back(s);
      } else {
        errors.push_back(status);
      }
    };
  }
};

// EXPECT rather than ASSERT because a fatal gtest assertion cannot be used in a function returning
// a value; a null session is returned instead.
CompressionSessionRef makeEncoder(EncodedSink& sink, int w = kW, int h = kH, int32_t bitRate = 500'000) {
  int32_t status = -1;
  auto s = CompressionSession::create(w, h, sink.callback(), &status);
  EXPECT_EQ(status, kVTNoErr);
  if (!s) return nullptr;
  EXPECT_EQ(s->setMaxKeyFrameInterval(60), kVTNoErr);
  EXPECT_EQ(s->setExpectedFrameRate(30), kVTNoErr);
  EXPECT_EQ(s->setMaxKeyFrameIntervalDuration(2), kVTNoErr);
  EXPECT_EQ(s->setAllowFrameReordering(false), kVTNoErr);
  EXPECT_EQ(s->setAverageBitRate(bitRate), kVTNoErr);
  // Frames under 360 lines get baseline (profile_idc 66) and taller ones main (77); two tests
  // check the resulting SPS.
  EXPECT_EQ(s->setProfileLevel(h < 360 ? H264ProfileLevel::BaselineAutoLevel : H264ProfileLevel::MainAutoLevel),
            kVTNoErr);
  EXPECT_EQ(s->setRealTime(true), kVTNoErr);
  // Called after all the properties are set, so the encoder starts with them.
  EXPECT_EQ(s->prepareToEncodeFrames(), kVTNoErr);
  return s;
}

// Encodes `frames` quadrant frames and returns the samples.
std::vector<MediaSampleRef> encodeQuadrants(int frames, PixelBufferRef input = nullptr) {
  EncodedSink sink;
  auto enc = makeEncoder(sink);
  if (!input) input = quadrantFrame(kW, kH);
  for (int i = 0; i < frames; ++i) {
    EXPECT_EQ(enc->encodeFrame(input, framePts(i), frameDuration()), kVTNoErr);
  }
  EXPECT_EQ(enc->completeFrames(), kVTNoErr);
  enc->invalidate();
  EXPECT_TRUE(sink.errors.empty());
  return sink.samples;
}

// A big-endian 32-bit read, the form of an AVCC length prefix.
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// NAL units of an AVCC sample; fails the test when the lengths do not add up.
std::vector<std::vector<uint8_t>> avccNals(const MediaSample& s) {
  std::vector<std::vector<uint8_t>> nals;
  size_t pos = 0;
  while (pos + 4 <= s.size()) {
    const uint32_t n = be32(s.data() + pos);
    pos += 4;
    // A zero length, or one past the end, stops the walk. Here `s.size() - pos` cannot wrap,
    // because pos ≤ size after the 4-byte step.
    if (n == 0 || n > s.size() - pos) {
      ADD_FAILURE() << "bad NAL length " << n << " at " << pos;
      return nals;
    }
    nals.emplace_back(s.data() + pos, s.data() + pos + n);
    pos += n;
  }
  // One to three bytes left over, too few for a length, end the loop without reaching the end of
  // the sample.
  EXPECT_EQ(pos, s.size()) << "AVCC lengths do not add up to the sample size";
  return nals;
}

// Reads one pixel at the centre of each quadrant: at 320 × 240 these are x = 80 or 240 and y = 60
// or 180. `rgba` says whether red is the first byte; the default tolerance allows for codec loss,
// and 0 is used for exact copies.
void expectQuadrantColours(const uint8_t* base, size_t stride, int w, int h, bool rgba, int tolerance = 14) {
  for (int q = 0; q < 4; ++q) {
    const int x = (q % 2) ? w * 3 / 4 : w / 4;
    const int y = (q / 2) ? h * 3 / 4 : h / 4;
    const uint8_t* p = base + y * stride + x * 4;
    const int r = rgba ? p[0] : p[2], g = p[1], b = rgba ? p[2] : p[0];
    EXPECT_NEAR(r, kQuadrants[q].r, tolerance) << "quadrant " << q;
    EXPECT_NEAR(g, kQuadrants[q].g, tolerance) << "quadrant " << q;
    EXPECT_NEAR(b, kQuadrants[q].b, tolerance) << "quadrant " << q;
  }
}

TEST(H264CompressionSession, EachFrameGivesOneAvccSampleWithParameterSetsAndTimes) {
  EncodedSink sink;
  auto enc = makeEncoder(sink);
  ASSERT_TRUE(enc);
  EXPECT_FALSE(enc->encoderName().empty());
  auto input = quadrantFrame(kW, kH);
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(enc->encodeFrame(input, framePts(i), frameDuration()), kVTNoErr);
  }
  ASSERT_EQ(enc->completeFrames(), kVTNoErr);
  enc->invalidate();

  ASSERT_EQ(sink.samples.size(), size_t(kFrames));
  EXPECT_TRUE(sink.errors.empty());
  // Output is delivered on a thread of the encoder, not inside encodeFrame on the caller's thread.
  EXPECT_NE(sink.thread, std::this_thread::get_id()) << "callbacks come on the encoder's thread";

  const auto& first = *sink.samples[0];
  ASSERT_TRUE(first.isKeyFrame());
  ASSERT_NE(first.attachments(), nullptr);
  EXPECT_EQ(first.attachments()->dependsOnOthers, std::optional<bool>(false));
  auto fmt = first.videoFormatDescription();
  ASSERT_TRUE(fmt);
  ASSERT_EQ(fmt->spsList().size(), 1u);
  ASSERT_EQ(fmt->ppsList().size(), 1u);
  // Matches the 4-byte lengths that avccNals reads.
  EXPECT_EQ(fmt->nalUnitHeaderLength(), 4);
  ASSERT_TRUE(fmt->spsInfo());
  EXPECT_EQ(fmt->spsInfo()->width, kW);
  EXPECT_EQ(fmt->spsInfo()->height, kH);
  EXPECT_EQ(fmt->spsInfo()->profileIdc, 66) << "baseline below 360 lines";
  // The avcC record the format produces must parse back into a format.
  EXPECT_TRUE(VideoFormatDescription::fromAvcC(fmt->avcC()));

  for (int i = 0; i < kFrames; ++i) {
    const auto& s = *sink.samples[i];
    SCOPED_TRACE(i);
    auto nals = avccNals(s);
    ASSERT_FALSE(nals.empty());
    for (const auto& nal : nals) {
      // The NAL type is the low 5 bits of the first header byte.
      const int type = nal[0] & 0x1f;
      EXPECT_NE(type, codec::kNalSps) << "parameter sets travel in the format only";
      EXPECT_NE(type, codec::kNalPps);
      EXPECT_NE(type, codec::kNalAud);
    }
    const bool idr =
        std::any_of(nals.begin(), nals.end(), [](const auto& n) { return (n[0] & 0x1f) == codec::kNalIdr; });
    EXPECT_EQ(s.isKeyFrame(), idr);
    if (!s.isKeyFrame()) {
      EXPECT_EQ(s.attachments()->dependsOnOthers, std::optional<bool>(true));
    }
    // The same format object (compared as references), not just equal bytes, for as long as the
    // parameter sets stay the same.
    EXPECT_EQ(s.videoFormatDescription(), fmt) << "unchanged parameter sets share one format";
    EXPECT_EQ(s.presentationTimeStamp().timescale, 1'000'000'000);
    // Input times are rescaled to nanoseconds: frame 1's 1001/30000 s is about 33,366,667 ns.
    EXPECT_EQ(s.presentationTimeStamp(), framePts(i).convertScale(1'000'000'000));
    EXPECT_EQ(s.duration(), frameDuration().convertScale(1'000'000'000));
    // Frame reordering is off, so decode order equals presentation order and no decode timestamp
    // is set.
    EXPECT_FALSE(s.decodeTimeStamp().isValid());
  }
  // Key-frame interval: at most 60 frames, so frames 1..39 are not key frames.
  for (int i = 1; i < kFrames; ++i) EXPECT_FALSE(sink.samples[i]->isKeyFrame()) << i;
}

// A source slower than the expected rate (a camera dropping frames): the key-frame
// duration bounds the time between key frames, the frame interval alone would not.
TEST(H264CompressionSession, KeyFrameDurationCountsTimeWhenFramesComeSlowly) {
  struct Case {
    double durationSeconds;
    std::vector<size_t> keys;
  };
  // 20 frames 0.25 s apart at an expected 30 fps and at most 60 frames per key frame.
  const Case cases[] = {
      {2, {0, 8, 16}},  // at 0, 2 and 4 s
      {1, {0, 4, 8, 12, 16}},
      {0, {0}},  // no duration limit: only the frame count, never reached here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.durationSeconds);
    EncodedSink sink;
    int32_t status = -1;
    auto enc = CompressionSession::create(kW, kH, sink.callback(), &status);
    ASSERT_TRUE(enc);
    ASSERT_EQ(enc->setMaxKeyFrameInterval(60), kVTNoErr);
    ASSERT_EQ(enc->setExpectedFrameRate(30), kVTNoErr);
    // 0 turns the time limit off, which leaves only the 60-frame count.
    ASSERT_EQ(enc->setMaxKeyFrameIntervalDuration(c.durationSeconds), kVTNoErr);
    ASSERT_EQ(enc->setAverageBitRate(500'000), kVTNoErr);
    ASSERT_EQ(enc->setRealTime(true), kVTNoErr);
    const auto input = quadrantFrame(kW, kH);
    for (int i = 0; i < 20; ++i) {
      // Frames 0.25 s apart: with a 2 s limit a key frame comes every 8 frames, with 1 s every 4.
      ASSERT_EQ(enc->encodeFrame(input, MediaTime::make(int64_t(i) * 250, 1000), MediaTime::make(250, 1000)), kVTNoErr);
    }
    ASSERT_EQ(enc->completeFrames(), kVTNoErr);
    enc->invalidate();
    ASSERT_EQ(sink.samples.size(), 20u);
    std::vector<size_t> keys;
    for (size_t i = 0; i < sink.samples.size(); ++i) {
      if (sink.samples[i]->isKeyFrame()) keys.push_back(i);
    }
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(H264CompressionSession, MainProfileFromThreeHundredSixtyLines) {
  EncodedSink sink;
  // 360 lines is the first height that gets the main profile (profile_idc 77).
  auto enc = makeEncoder(sink, 640, 360);
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->encodeFrame(quadrantFrame(640, 360), framePts(0), frameDuration()), kVTNoErr);
  enc->completeFrames();
  enc->invalidate();
  ASSERT_EQ(sink.samples.size(), 1u);
  auto info = sink.samples[0]->videoFormatDescription()->spsInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->profileIdc, 77);
  EXPECT_EQ(info->height, 360);
}

struct DecodedFrames {
  std::mutex mutex;
  std::vector<PixelBufferRef> images;
  std::vector<MediaTime> pts, durations;
  std::vector<int32_t> errors;
  std::thread::id thread;

  DecompressionSession::OutputCallback callback() {
    return [this](int32_t status, uint32_t, const PixelBufferRef& image, MediaTime p, MediaTime d) {
      std::lock_guard<std::mutex> lock(mutex);
      thread = std::this_thread::get_id();
      // A failing status or a missing image counts as an error; only complete frames go into the
      // three parallel vectors, so their indices line up.
      if (status != kVTNoErr || !image) {
        errors.push_back(status);
        return;
      }
      images.push_back(image);
      pts.push_back(p);
      durations.push_back(d);
    };
  }
};

TEST(H264DecompressionSession, DecodesWhatTheEncoderMadeInBgraAndRgba) {
  auto samples = encodeQuadrants(20);
  ASSERT_EQ(samples.size(), 20u);
  for (uint32_t format : {kPixelFormat32BGRA, kPixelFormat32RGBA}) {
    SCOPED_TRACE(format);
    DecodedFrames out;
    int32_t status = -1;
    auto dec = DecompressionSession::create(samples[0]->videoFormatDescription(), out.callback(), &status, format);
    ASSERT_EQ(status, kVTNoErr);
    ASSERT_TRUE(dec);
    for (const auto& s : samples) {
      uint32_t info = 0;
      ASSERT_EQ(
          dec->decodeFrame(s, kVTDecodeFrameEnableAsynchronousDecompression | kVTDecodeFrame1xRealTimePlayback, &info),
          kVTNoErr);
      EXPECT_EQ(info, kVTDecodeInfoAsynchronous);
    }
    // Waits for every frame queued so far before the results are read.
    ASSERT_EQ(dec->waitForAsynchronousFrames(), kVTNoErr);
    dec->invalidate();
    EXPECT_TRUE(out.errors.empty());
    ASSERT_EQ(out.images.size(), samples.size());
    EXPECT_NE(out.thread, std::this_thread::get_id());
    for (size_t i = 0; i < samples.size(); ++i) {
      // Each picture comes back with the timestamp and duration of its own sample, in the same
      // order.
      EXPECT_EQ(out.pts[i], samples[i]->presentationTimeStamp());
      EXPECT_EQ(out.durations[i], samples[i]->duration());
      const auto& img = *out.images[i];
      ASSERT_EQ(img.width(), size_t(kW));
      ASSERT_EQ(img.height(), size_t(kH));
      EXPECT_EQ(img.pixelFormat(), format);
    }
    const auto& last = *out.images.back();
    // Only the last picture is checked for colour, read with the byte order of the requested
    // format.
    expectQuadrantColours(last.baseAddress(), last.bytesPerRow(), kW, kH, format == kPixelFormat32RGBA);
  }
}

TEST(H264DecompressionSession, SynchronousDecodeCallsBackBeforeReturning) {
  auto samples = encodeQuadrants(3);
  ASSERT_EQ(samples.size(), 3u);
  DecodedFrames out;
  auto dec = DecompressionSession::create(samples[0]->videoFormatDescription(), out.callback());
  ASSERT_TRUE(dec);
  for (size_t i = 0; i < samples.size(); ++i) {
    // 99 is a non-zero start value, so the check shows the session really wrote 0 (synchronous)
    // back.
    uint32_t info = 99;
    ASSERT_EQ(dec->decodeFrame(samples[i], 0, &info), kVTNoErr);
    EXPECT_EQ(info, 0u);
    std::lock_guard<std::mutex> lock(out.mutex);
    // By the time a synchronous decodeFrame returns, its picture has already arrived.
    EXPECT_EQ(out.images.size(), i + 1);
  }
}

// A picture the display has let go is decoded into again; one still held is
// never handed out. A stream that changes size mid-session gets pictures of its
// new size, and those go round too.
TEST(H264DecompressionSession, PicturesComeFromBuffersThatGoRoundAndFollowASizeChange) {
  auto encodeAt = [](int w, int h, int frames) {
    EncodedSink sink;
    auto enc = makeEncoder(sink, w, h);
    auto input = quadrantFrame(w, h);
    for (int i = 0; i < frames; ++i) EXPECT_EQ(enc->encodeFrame(input, framePts(i), frameDuration()), kVTNoErr);
    EXPECT_EQ(enc->completeFrames(), kVTNoErr);
    enc->invalidate();
    return sink.samples;
  };
  const auto large = encodeAt(kW, kH, 12);
  auto small = encodeAt(160, 120, 12);
  ASSERT_EQ(large.size(), 12u);
  ASSERT_EQ(small.size(), 12u);
  {
    // The new size's parameter sets go in band, before its first key frame.
    std::vector<uint8_t> bytes;
    const auto& format = *small[0]->videoFormatDescription();
    for (size_t i = 0; i < format.parameterSetCount(); ++i) {
      const auto set = format.parameterSetAtIndex(i);
      const auto n = static_cast<uint32_t>(set.size());
      bytes.insert(bytes.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
      bytes.insert(bytes.end(), set.begin(), set.end());
    }
    bytes.insert(bytes.end(), small[0]->data(), small[0]->data() + small[0]->size());
    auto key = MediaSample::createCopy(bytes.data(), bytes.size());
    // The timing is given as duration, presentation time, decode time; the decode time is left
    // invalid.
    key->setTiming({small[0]->duration(), small[0]->presentationTimeStamp(), MediaTime::invalid()});
    small[0] = key;
  }

  std::mutex mutex;
  std::vector<const uint8_t*> addresses;
  std::vector<std::pair<size_t, size_t>> sizes;
  // Holding the first picture keeps its buffer from being reused; it is checked after all 24
  // decodes.
  PixelBufferRef kept;  // the first picture, held throughout
  auto callback = [&](int32_t status, uint32_t, const PixelBufferRef& image, MediaTime, MediaTime) {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(status, kVTNoErr);
    ASSERT_TRUE(image);
    if (!kept) kept = image;
    addresses.push_back(image->baseAddress());
    sizes.emplace_back(image->width(), image->height());
  };
  // The session starts with the 320 × 240 format, and the 160 × 120 frames arrive later on the
  // same session.
  auto dec = DecompressionSession::create(large[0]->videoFormatDescription(), callback);
  ASSERT_TRUE(dec);
  for (const auto& s : large) ASSERT_EQ(dec->decodeFrame(s, 0), kVTNoErr);
  for (const auto& s : small) ASSERT_EQ(dec->decodeFrame(s, 0), kVTNoErr);
  ASSERT_EQ(dec->waitForAsynchronousFrames(), kVTNoErr);
  dec->invalidate();

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(addresses.size(), 24u);
  // The held picture still shows its quadrants after 23 more decodes, so its buffer was never
  // written to again.
  expectQuadrantColours(kept->baseAddress(), kept->bytesPerRow(), kW, kH, false);
  for (size_t half = 0; half < 2; ++half) {
    SCOPED_TRACE(half == 0 ? "320x240" : "160x120");
    const auto begin = addresses.begin() + static_cast<std::ptrdiff_t>(half * 12);
    std::vector<const uint8_t*> distinct(begin, begin + 12);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // The held picture's and one going round (two while the decoder's thread
    // gives one back as the next is made).
    EXPECT_LE(distinct.size(), half == 0 ? 3u : 2u);
    // The first large picture is the held one itself, so the check starts from the second.
    for (size_t i = half * 12 + (half == 0 ? 1 : 0); i < half * 12 + 12; ++i) {
      EXPECT_NE(addresses[i], kept->baseAddress()) << i;
      EXPECT_EQ(sizes[i], half == 0 ? std::make_pair(size_t(kW), size_t(kH)) : std::make_pair(size_t(160), size_t(120)))
          << i;
    }
  }
}

TEST(H264CompressionSession, FramesOfAnotherSizeAreScaled) {
  // 640 × 480 frames into a 320 × 240 session; the quadrants keep their places when scaled, so the
  // colours can still be checked.
  auto samples = encodeQuadrants(2, quadrantFrame(640, 480));
  ASSERT_EQ(samples.size(), 2u);
  DecodedFrames out;
  auto dec = DecompressionSession::create(samples[0]->videoFormatDescription(), out.callback());
  ASSERT_TRUE(dec);
  for (const auto& s : samples) ASSERT_EQ(dec->decodeFrame(s, 0), kVTNoErr);
  ASSERT_EQ(out.images.size(), 2u);
  EXPECT_EQ(out.images[0]->width(), size_t(kW));
  expectQuadrantColours(out.images[1]->baseAddress(), out.images[1]->bytesPerRow(), kW, kH, false);
}

TEST(H264CompressionSession, FfprobeAndFfmpegReadTheStream) {
  ZORVA_REQUIRE_COMMANDS("ffprobe ffmpeg");
  constexpr int kFrames = 10;
  auto samples = encodeQuadrants(kFrames);
  ASSERT_EQ(samples.size(), size_t(kFrames));
  // The process ID in the directory name keeps test runs that happen at the same time from sharing
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("zorva_h264_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "out.h264";
  {
    std::ofstream f(file, std::ios::binary);
    // The four-byte Annex B start code that replaces each AVCC length.
    const uint8_t sc[4] = {0, 0, 0, 1};
    auto fmt = samples[0]->videoFormatDescription();
    for (const auto& s : samples) {
      // The samples carry no SPS or PPS, so they are written before each key frame to make the
      // file decodable from its start.
      if (s->isKeyFrame()) {
        for (size_t i = 0; i < fmt->parameterSetCount(); ++i) {
          auto ps = fmt->parameterSetAtIndex(i);
          f.write(reinterpret_cast<const char*>(sc), 4);
          f.write(reinterpret_cast<const char*>(ps.data()), std::streamsize(ps.size()));
        }
      }
      for (const auto& nal : avccNals(*s)) {
        f.write(reinterpret_cast<const char*>(sc), 4);
        f.write(reinterpret_cast<const char*>(nal.data()), std::streamsize(nal.size()));
      }
    }
  }
  const std::string probe = runCommand(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
      file.string() + "'");
  // One CSV line of codec, width, height and decoded frame count, for example "h264,320,240,10".
  EXPECT_EQ(probe, "h264," + std::to_string(kW) + "," + std::to_string(kH) + "," + std::to_string(kFrames) + "\n");

  const auto raw = dir / "last.bgra";
  const std::string cmd =
      "ffmpeg -v error -y -i '" + file.string() + "' -f rawvideo -pix_fmt bgra '" + raw.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream r(raw, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(r)), {});
  // All frames as raw BGRA: 320 × 240 × 4 × 10 = 3,072,000 bytes.
  ASSERT_EQ(bytes.size(), size_t(kW) * kH * 4 * kFrames);
  // The offset of the last frame is (kFrames − 1) whole frames.
  expectQuadrantColours(bytes.data() + size_t(kW) * kH * 4 * (kFrames - 1), kW * 4, kW, kH, false);
  std::filesystem::remove_all(dir);
}

// Decode-order samples of a clip with two B-frames between references, made by
// the ffmpeg command line. Frame n is a flat grey of luma 16 + 7n, so a picture
// shows which frame it is, and sample i has the times of the frame it holds.
struct ReorderedClip {
  std::vector<MediaSampleRef> samples;
  // Indexed by decode order: entry i is the presentation index of sample i.
  std::vector<int> frameOfSample;
};

// 10 fps: frame n is at n/10 s.
MediaTime clipPts(int frame) { return MediaTime::make(frame, 10); }

// The samples of an H.264 file that the ffmpeg command line makes from
// `arguments` (its input and encoder options).
ReorderedClip makeClip(const std::filesystem::path& file, const std::string& arguments) {
  ReorderedClip clip;
  const std::string make = "ffmpeg -v error -y " + arguments + " -f h264 '" + file.string() + "'";
  EXPECT_EQ(std::system(make.c_str()), 0);
  // ffprobe lists the frames in presentation order with their decode indices.
  const std::string order =
      runCommand("ffprobe -v error -show_entries frame=coded_picture_number -of csv=p=0 '" + file.string() + "'");
  std::vector<int> codedOfFrame;
  // Pulls every run of digits out of the output, whatever the separators. For example "0\n3\n1\n"
  // gives [0, 3, 1].
  for (size_t i = 0; i < order.size();) {
    if (!std::isdigit(static_cast<unsigned char>(order[i]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < order.size() && std::isdigit(static_cast<unsigned char>(order[end]))) ++end;
    codedOfFrame.push_back(std::stoi(order.substr(i, end - i)));
    i = end;
  }

  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::vector<uint8_t>> sps, pps;
  std::vector<std::vector<std::span<const uint8_t>>> units;  // access units
  bool unitHasPicture = false;
  for (auto nal : codec::splitAnnexB(bytes)) {
    const int type = codec::nalType(nal);
    // SPS and PPS go into the format description and are kept out of the samples, as with the
    // encoder's output.
    if (type == codec::kNalSps) {
      sps.emplace_back(nal.begin(), nal.end());
      continue;
    }
    if (type == codec::kNalPps) {
      pps.emplace_back(nal.begin(), nal.end());
      continue;
    }
    const bool slice = type >= 1 && type <= 5;
    // A new unit starts at a slice with first_mb_in_slice 0 or at what comes before one.
    const bool starts = slice ? nal.size() > 1 && (nal[1] & 0x80) != 0 : true;
    // A new unit opens only when the current one already has a picture, so an SEI ahead of a slice
    // stays with that slice.
    if (units.empty() || (starts && unitHasPicture)) {
      units.emplace_back();
      unitHasPicture = false;
    }
    units.back().push_back(nal);
    unitHasPicture = unitHasPicture || slice;
  }
  auto format = VideoFormatDescription::createFromH264ParameterSets(sps, pps);
  EXPECT_TRUE(format);
  EXPECT_EQ(units.size(), codedOfFrame.size());
  // This inverts the ffprobe list. For decode indices [0, 2, 3, 1] by frame, frameOfSample becomes
  // [0, 3, 1, 2]. An index out of range or seen twice fails the test and returns an empty clip.
  clip.frameOfSample.assign(units.size(), -1);
  for (size_t f = 0; f < codedOfFrame.size(); ++f) {
    const int coded = codedOfFrame[f];
    if (coded < 0 || size_t(coded) >= units.size() || clip.frameOfSample[coded] != -1) {
      ADD_FAILURE() << "decode index " << coded << " of frame " << f;
      return {};
    }
    clip.frameOfSample[coded] = int(f);
  }
  for (size_t i = 0; i < units.size(); ++i) {
    std::vector<uint8_t> avcc;
    bool idr = false;
    for (auto nal : units[i]) {
      const uint32_t n = uint32_t(nal.size());
      // Each NAL is re-framed with a 4-byte big-endian length, the layout the session's samples
      // use.
      avcc.insert(avcc.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
      avcc.insert(avcc.end(), nal.begin(), nal.end());
      idr = idr || codec::nalType(nal) == codec::kNalIdr;
    }
    auto s = MediaSample::createOwned(std::move(avcc));
    s->setFormatDescription(format);
    // Each sample lasts one frame (0.1 s) and carries the presentation time of the frame it holds,
    // with no decode time.
    s->setTiming({clipPts(1), clipPts(clip.frameOfSample[i]), MediaTime::invalid()});
    // Only samples with an IDR slice are sync samples.
    s->mutableAttachments().notSync = !idr;
    clip.samples.push_back(s);
  }
  return clip;
}

ReorderedClip makeReorderedClip(const std::filesystem::path& dir) {
  // 30 frames of 160 × 120 at 10 fps. Luma steps by 7 per frame, from 16 to 219 at frame 29; there
  // is a key frame every 10 and a fixed pattern of two B-frames.
  return makeClip(dir / "bframes.h264",
                  "-f lavfi -i \"color=c=black:s=160x120:r=10,geq=lum='16+7*N':cb=128:cr=128\" -t 3 -c:v libx264 "
                  "-bf 2 -g 10 -x264-params b-adapt=0 -pix_fmt yuv420p");
}

// The bytes of a file.
std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// Decodes every sample of the clip in a session asked for planes, then closes
// the session: `out` holds the pictures it gave, which outlive it.
void decodeAsPlanes(const ReorderedClip& clip, DecodedFrames& out) {
  ASSERT_FALSE(clip.samples.empty());
  int32_t status = -1;
  // I420 asks for planar pictures rather than the default packed BGRA.
  auto dec = DecompressionSession::create(clip.samples[0]->videoFormatDescription(), out.callback(), &status,
                                          kPixelFormatI420);
  ASSERT_EQ(status, kVTNoErr);
  ASSERT_TRUE(dec);
  for (const auto& s : clip.samples) ASSERT_EQ(dec->decodeFrame(s, 0), kVTNoErr);
  ASSERT_EQ(dec->waitForAsynchronousFrames(), kVTNoErr);
  dec->invalidate();
}

// How far two BGRA pictures of one size are apart, over every colour channel of
// every pixel: the mean and the 90th percentile of the differences.
struct Difference {
  double mean = 0;
  int p90 = 0;
};

// Compares the first three bytes of each pixel and skips alpha; `b` must be as large as `a`. For
// 320 × 240 there are 230400 differences, and the 90th percentile is element 207360 after sorting.
Difference differenceOf(const PixelBuffer& a, const uint8_t* b, size_t bBytesPerRow) {
  std::vector<int> all;
  all.reserve(a.width() * a.height() * 3);
  for (size_t y = 0; y < a.height(); ++y) {
    const uint8_t* pa = a.baseAddress() + y * a.bytesPerRow();
    const uint8_t* pb = b + y * bBytesPerRow;
    for (size_t x = 0; x < a.width() * 4; x += 4) {
      for (size_t c = 0; c < 3; ++c) all.push_back(std::abs(int(pa[x + c]) - int(pb[x + c])));
    }
  }
  Difference d;
  for (int v : all) d.mean += v;
  d.mean /= double(all.size());
  std::sort(all.begin(), all.end());
  d.p90 = all[all.size() * 90 / 100];
  return d;
}

// Asked for planes, the session hands out the decoder's own pictures: the
// samples ffmpeg decodes the stream to, in the colours the stream declares.
// They stay whole after the session has gone. Drawn by the GL view's shader, and
// converted on the CPU for a snapshot, they show what ffmpeg shows in BGRA.
TEST(H264DecompressionSession, PlanarPicturesAreTheDecodedSamplesInTheStreamsColours) {
  ZORVA_REQUIRE_COMMANDS("ffprobe ffmpeg");
  struct Case {
    const char* tags;
    YCbCrColor color;
  };
  // Untagged streams are taken as BT.601 limited range. The bt709 tags give BT.709 limited, and
  // color_range pc gives BT.709 full range.
  const Case cases[] = {
      {"", YCbCrColor{YCbCrMatrix::kBT601, false}},
      {"-colorspace bt709 -color_primaries bt709 -color_trc bt709", YCbCrColor{YCbCrMatrix::kBT709, false}},
      {"-colorspace bt709 -color_range pc", YCbCrColor{YCbCrMatrix::kBT709, true}},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("zorva_h264_planes_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  constexpr size_t kWidth = 320, kHeight = 240, kFrames = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    // The same path serves every case; ffmpeg's -y overwrites it.
    const auto file = dir / "planes.h264";
    const ReorderedClip clip =
        makeClip(file, std::string("-f lavfi -i testsrc2=s=320x240:r=10 -frames:v 8 -c:v libx264 -bf 0 ") + c.tags +
                           " -pix_fmt yuv420p");
    ASSERT_EQ(clip.samples.size(), kFrames);
    DecodedFrames out;
    ASSERT_NO_FATAL_FAILURE(decodeAsPlanes(clip, out));

    const auto raw = dir / "planes.yuv";
    // The decoder's own layout (a full-range stream decodes as yuvj420p, which
    // asking for yuv420p would convert).
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + file.string() + "' -f rawvideo '" + raw.string() + "'").c_str()),
              0);
    const std::vector<uint8_t> expected = readFile(raw);
    // 320 × 240 luma plus two 160 × 120 chroma planes: 76800 + 38400 = 115200 bytes per frame.
    const size_t cw = kWidth / 2, ch = kHeight / 2, frameBytes = kWidth * kHeight + 2 * cw * ch;
    ASSERT_EQ(expected.size(), frameBytes * kFrames);
    std::lock_guard<std::mutex> lock(out.mutex);
    EXPECT_TRUE(out.errors.empty());
    ASSERT_EQ(out.images.size(), kFrames);
    for (size_t f = 0; f < kFrames; ++f) {
      SCOPED_TRACE(f);
      const PixelBuffer& image = *out.images[f];
      ASSERT_EQ(image.pixelFormat(), kPixelFormatI420);
      ASSERT_EQ(image.planeCount(), 3u);
      ASSERT_EQ(image.width(), kWidth);
      ASSERT_EQ(image.height(), kHeight);
      EXPECT_EQ(image.ycbcrColor(), c.color);
      const uint8_t* want = expected.data() + f * frameBytes;
      // The raw file packs rows at exactly the plane width, whereas the picture's rows may be
      // padded, so rows are compared one by one at bytesPerRowOfPlane.
      for (size_t plane = 0; plane < 3; ++plane) {
        const size_t w = image.widthOfPlane(plane), h = image.heightOfPlane(plane);
        ASSERT_EQ(w, plane == 0 ? kWidth : cw);
        ASSERT_EQ(h, plane == 0 ? kHeight : ch);
        size_t differingRows = 0;
        for (size_t y = 0; y < h; ++y) {
          const uint8_t* row = image.baseAddressOfPlane(plane) + y * image.bytesPerRowOfPlane(plane);
          if (!std::equal(row, row + w, want + y * w)) ++differingRows;
        }
        EXPECT_EQ(differingRows, 0u) << "plane " << plane;
        want += w * h;
      }
    }

    const auto bgraFile = dir / "planes.bgra";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + file.string() + "' -f rawvideo -pix_fmt bgra '" +
                           bgraFile.string() + "'")
                              .c_str()),
              0);
    const std::vector<uint8_t> bgra = readFile(bgraFile);
    ASSERT_EQ(bgra.size(), kWidth * kHeight * 4 * kFrames);
    const uint8_t* ffmpegLast = bgra.data() + kWidth * kHeight * 4 * (kFrames - 1);
    const PixelBufferRef& last = out.images.back();
    GLViewOptions options;
    options.width = int(kWidth);
    options.height = int(kHeight);
    auto view = GLView::make(options);
    ASSERT_TRUE(view);
    bool drawn = false;
    // display runs the drawing callback, which draws the whole picture at its own size; its result
    // is checked separately through `drawn`.
    ASSERT_TRUE(view->display([&](GLView& v) {
      drawn = v.drawImage(*last, GLRect{0, 0, kWidth, kHeight}, GLRect{0, 0, kWidth, kHeight});
    }));
    ASSERT_TRUE(drawn);
    const PixelBufferRef drawnPixels = view->readPixels();
    // The CPU conversion path, checked against ffmpeg in the same way as the GL drawing.
    const ImageSnapshotRef snapshot = ImageSnapshot::fromPixelBuffer(last);
    ASSERT_TRUE(drawnPixels);
    ASSERT_TRUE(snapshot);
    for (const auto& [what, pixels] :
         {std::pair{"drawn", drawnPixels}, std::pair{"snapshot", snapshot->pixelBuffer()}}) {
      const Difference d = differenceOf(*pixels, ffmpegLast, kWidth * 4);
      // The shader interpolates chroma between its samples, where ffmpeg
      // repeats each: they differ along sharp colour edges (a few per cent of
      // the pixels of this pattern), nowhere else. A wrong matrix or range
      // moves every coloured pixel.
      EXPECT_LE(d.mean, 4.0) << what;
      EXPECT_LE(d.p90, 5) << what;
    }
  }
  std::filesystem::remove_all(dir);
}

// Asked for planes, a picture the planes cannot carry (4:2:2 here) comes as
// BGRA, and says so: its pixel format is BGRA, it has no planes to read, and it
// shows what ffmpeg decodes the stream to.
TEST(H264DecompressionSession, APictureNotIn420ComesAsBgraAndSaysSo) {
  ZORVA_REQUIRE_COMMANDS("ffprobe ffmpeg");
  const auto dir = std::filesystem::temp_directory_path() / ("zorva_h264_422_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  constexpr size_t kWidth = 320, kHeight = 240, kFrames = 4;
  const auto file = dir / "pictures.h264";
  const ReorderedClip clip = makeClip(file,
                                      "-f lavfi -i testsrc2=s=320x240:r=10 -frames:v 4 -c:v libx264 -bf 0 "
                                      "-profile:v high422 -pix_fmt yuv422p");
  ASSERT_EQ(clip.samples.size(), kFrames);
  DecodedFrames out;
  ASSERT_NO_FATAL_FAILURE(decodeAsPlanes(clip, out));
  const auto bgraFile = dir / "pictures.bgra";
  ASSERT_EQ(std::system(
                ("ffmpeg -v error -y -i '" + file.string() + "' -f rawvideo -pix_fmt bgra '" + bgraFile.string() + "'")
                    .c_str()),
            0);
  const std::vector<uint8_t> bgra = readFile(bgraFile);
  // The directory can go as soon as the BGRA bytes are read; the decoded pictures do not depend on
  // it.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(bgra.size(), kWidth * kHeight * 4 * kFrames);
  std::lock_guard<std::mutex> lock(out.mutex);
  EXPECT_TRUE(out.errors.empty());
  ASSERT_EQ(out.images.size(), kFrames);
  for (size_t f = 0; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    const PixelBuffer& image = *out.images[f];
    EXPECT_EQ(image.pixelFormat(), kPixelFormat32BGRA);
    // Although planes were asked for, the 4:2:2 picture is packed BGRA with a single plane, and it
    // reports that itself.
    EXPECT_FALSE(image.isPlanar());
    EXPECT_EQ(image.planeCount(), 1u);
    ASSERT_EQ(image.width(), kWidth);
    ASSERT_EQ(image.height(), kHeight);
    const Difference d = differenceOf(image, bgra.data() + kWidth * kHeight * 4 * f, kWidth * 4);
    EXPECT_LE(d.mean, 4.0);
    EXPECT_LE(d.p90, 5);
  }
}

TEST(H264DecompressionSession, BFramesComeOutEveryOneInPresentationOrderWithTheirOwnTimes) {
  ZORVA_REQUIRE_COMMANDS("ffprobe ffmpeg");
  const auto dir = std::filesystem::temp_directory_path() / ("zorva_h264_bframes_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const ReorderedClip clip = makeReorderedClip(dir);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(clip.samples.size(), 30u);
  // Decode order must differ from presentation order, or the test would not exercise reordering.
  ASSERT_FALSE(std::is_sorted(clip.frameOfSample.begin(), clip.frameOfSample.end())) << "the clip should reorder";

  auto expectEveryFrameInOrder = [&](DecodedFrames& out) {
    std::lock_guard<std::mutex> lock(out.mutex);
    EXPECT_TRUE(out.errors.empty());
    ASSERT_EQ(out.images.size(), clip.samples.size());
    for (size_t f = 0; f < out.images.size(); ++f) {
      SCOPED_TRACE(f);
      EXPECT_EQ(out.pts[f], clipPts(int(f)));
      EXPECT_EQ(out.durations[f], clipPts(1));
      const auto& img = *out.images[f];
      // The centre pixel of a BGRA picture: row h/2, byte offset width × 2 (pixel width/2 × 4).
      const uint8_t* p = img.baseAddress() + (img.height() / 2) * img.bytesPerRow() + img.width() * 2;
      // The grey frame f has limited-range luma 16 + 7f, which widens to (Y − 16) × 255/219 in
      // full range; frame 29 expects about 236.4 in green.
      EXPECT_NEAR(p[1], 7.0 * double(f) * 255 / 219, 3.0) << "the picture of another frame";
    }
  };

  {
    SCOPED_TRACE("asynchronous");
    DecodedFrames out;
    auto dec = DecompressionSession::create(clip.samples[0]->videoFormatDescription(), out.callback());
    ASSERT_TRUE(dec);
    for (const auto& s : clip.samples) {
      ASSERT_EQ(dec->decodeFrame(s, kVTDecodeFrameEnableAsynchronousDecompression), kVTNoErr);
    }
    ASSERT_EQ(dec->waitForAsynchronousFrames(), kVTNoErr);
    expectEveryFrameInOrder(out);
  }
  {
    // Synchronous, with a wait before each key frame: every wait gives out all
    // the frames of the samples so far, and decoding goes on from the key frame.
    SCOPED_TRACE("synchronous");
    DecodedFrames out;
    auto dec = DecompressionSession::create(clip.samples[0]->videoFormatDescription(), out.callback());
    ASSERT_TRUE(dec);
    for (size_t i = 0; i < clip.samples.size(); ++i) {
      // A key frame comes every 10 samples, so waits happen at samples 10 and 20. Each must
      // release every picture up to that point, the ones held back for reordering included.
      if (i > 0 && clip.samples[i]->isKeyFrame()) {
        ASSERT_EQ(dec->waitForAsynchronousFrames(), kVTNoErr);
        std::lock_guard<std::mutex> lock(out.mutex);
        EXPECT_EQ(out.images.size(), i);
      }
      ASSERT_EQ(dec->decodeFrame(clip.samples[i], 0), kVTNoErr);
    }
    ASSERT_EQ(dec->waitForAsynchronousFrames(), kVTNoErr);
    expectEveryFrameInOrder(out);
  }
  {
    // A reset before each key frame gives out the frames held back as a wait
    // does, and the key frame starts afresh as in a new session.
    SCOPED_TRACE("reset");
    DecodedFrames out;
    auto dec = DecompressionSession::create(clip.samples[0]->videoFormatDescription(), out.callback());
    ASSERT_TRUE(dec);
    for (size_t i = 0; i < clip.samples.size(); ++i) {
      if (i > 0 && clip.samples[i]->isKeyFrame()) {
        // Stands in for the wait: it must also give out the held pictures before the next key
        // frame is decoded.
        ASSERT_EQ(dec->reset(), kVTNoErr);
        std::lock_guard<std::mutex> lock(out.mutex);
        EXPECT_EQ(out.images.size(), i);
      }
      ASSERT_EQ(dec->decodeFrame(clip.samples[i], kVTDecodeFrameEnableAsynchronousDecompression), kVTNoErr);
    }
    // The final reset flushes the last group just as the final wait does in the other variants.
    ASSERT_EQ(dec->reset(), kVTNoErr);
    expectEveryFrameInOrder(out);
  }
}

TEST(H264CompressionSession, BitRateChangeDuringEncodingChangesTheRate) {
  EncodedSink sink;
  auto enc = makeEncoder(sink, kW, kH, 150'000);
  ASSERT_TRUE(enc);
  // A fixed seed makes the noise, and so the sizes, the same on every run.
  std::mt19937 rng(7);
  constexpr int kSegment = 90;  // 3 s at 30 fps per rate
  for (int i = 0; i < 2 * kSegment; ++i) {
    if (i == kSegment) ASSERT_EQ(enc->setAverageBitRate(900'000), kVTNoErr);
    ASSERT_EQ(enc->encodeFrame(noiseFrame(rng), framePts(i), frameDuration()), kVTNoErr);
  }
  ASSERT_EQ(enc->completeFrames(), kVTNoErr);
  enc->invalidate();
  ASSERT_EQ(sink.samples.size(), size_t(2 * kSegment));
  // Bits per second over the last two seconds of each segment (past the key
  // frame and the VBV's settling).
  auto rate = [&](int from, int to) {
    double bytes = 0;
    for (int i = from; i < to; ++i) bytes += double(sink.samples[i]->size());
    // Bits per second at 30 fps: the byte total × 8 × 30 divided by the frame count; the windows
    // are frames 30–89 and 120–179.
    return bytes * 8 * 30 / (to - from);
  };
  const double low = rate(30, kSegment), high = rate(kSegment + 30, 2 * kSegment);
  // The low segment must stay under 225000 bit/s. The high one must reach at least 540000 and more
  // than three times the low rate.
  EXPECT_LT(low, 150'000 * 1.5) << "low " << low;
  EXPECT_GT(high, 900'000 * 0.6) << "high " << high;
  EXPECT_GT(high, low * 3) << "low " << low << " high " << high;
}

TEST(H264CompressionSession, InvalidateEndsEverythingAndNoCallbackFollows) {
  // The callback runs on another thread, so the counters are atomics.
  std::atomic<int> calls{0};
  std::atomic<bool> invalidated{false};
  std::atomic<int> afterInvalidate{0};
  auto enc = CompressionSession::create(kW, kH, [&](int32_t, uint32_t, const MediaSampleRef&) {
    ++calls;
    if (invalidated) ++afterInvalidate;
  });
  ASSERT_TRUE(enc);
  auto input = quadrantFrame(kW, kH);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(enc->encodeFrame(input, framePts(i), frameDuration()), kVTNoErr);
  enc->invalidate();
  // Set only after invalidate has returned, so any callback counted in `afterInvalidate` came
  // after it.
  invalidated = true;
  // A second invalidate changes nothing and must not fail.
  enc->invalidate();  // idempotent
  EXPECT_EQ(enc->encodeFrame(input, framePts(7), frameDuration()), kVTInvalidSessionErr);
  EXPECT_EQ(enc->setAverageBitRate(1000), kVTInvalidSessionErr);
  EXPECT_EQ(enc->prepareToEncodeFrames(), kVTInvalidSessionErr);
  EXPECT_EQ(enc->completeFrames(), kVTInvalidSessionErr);
  // Gives the encoder's thread time to deliver a late callback, if one were going to come.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(afterInvalidate.load(), 0);
  // At most one output per frame; frames still pending at invalidate may never come out.
  EXPECT_LE(calls.load(), 6);
}

TEST(H264CompressionSession, InvalidateFromItsOwnCallback) {
  CompressionSessionRef enc;
  std::atomic<int> calls{0};
  // `enc` is captured by reference and is set by the time the first output comes. The callback
  // ends its own session on the first output.
  enc = CompressionSession::create(kW, kH, [&](int32_t, uint32_t, const MediaSampleRef&) {
    if (++calls == 1) enc->invalidate();
  });
  ASSERT_TRUE(enc);
  auto input = quadrantFrame(kW, kH);
  EXPECT_EQ(enc->encodeFrame(input, framePts(0), frameDuration()), kVTNoErr);
  // The first output may invalidate the session at any of these: either status is right.
  for (int i = 1; i < 5; ++i) (void)enc->encodeFrame(input, framePts(i), frameDuration());
  EXPECT_EQ(enc->completeFrames(), kVTInvalidSessionErr);
  // No output follows the invalidation, so the count stays at one.
  EXPECT_EQ(calls.load(), 1);
  // The last reference is dropped on the test thread, outside the callback.
  enc.reset();
}

TEST(H264CodecSessions, RefuseBadArguments) {
  auto cb = [](int32_t, uint32_t, const MediaSampleRef&) {};
  struct Size {
    int32_t w, h;
  };
  // Refused: a zero width, an odd width or height (321, 239), 8 × 8 and a width of 8194.
  for (Size s : {Size{0, 240}, Size{321, 240}, Size{320, 239}, Size{8, 8}, Size{8194, 240}}) {
    int32_t status = 0;
    EXPECT_FALSE(CompressionSession::create(s.w, s.h, cb, &status)) << s.w << "x" << s.h;
    EXPECT_EQ(status, kVTParameterErr);
  }
  int32_t status = 0;
  EXPECT_FALSE(CompressionSession::create(kW, kH, nullptr, &status));
  EXPECT_EQ(status, kVTParameterErr);

  auto enc = CompressionSession::create(kW, kH, cb);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->encodeFrame(nullptr, framePts(0), frameDuration()), kVTParameterErr);
  EXPECT_EQ(enc->encodeFrame(quadrantFrame(kW, kH), MediaTime::invalid(), frameDuration()), kVTParameterErr);
  // The encoder takes BGRA frames only; an RGBA frame of the right size is refused.
  EXPECT_EQ(enc->encodeFrame(PixelBuffer::allocate(kW, kH, kPixelFormat32RGBA), framePts(0), frameDuration()),
            kVTParameterErr);
  EXPECT_EQ(enc->setAverageBitRate(0), kVTParameterErr);
  EXPECT_EQ(enc->setExpectedFrameRate(0), kVTParameterErr);
  EXPECT_EQ(enc->setMaxKeyFrameInterval(-1), kVTParameterErr);

  auto dcb = [](int32_t, uint32_t, const PixelBufferRef&, MediaTime, MediaTime) {};
  EXPECT_FALSE(DecompressionSession::create(nullptr, dcb, &status));
  EXPECT_EQ(status, kVTParameterErr);
  auto image = PixelBuffer::allocate(16, 16);
  // A format described from an image buffer carries no H.264 parameter sets, so no decoder can be
  // made from it.
  EXPECT_FALSE(DecompressionSession::create(VideoFormatDescription::createForImageBuffer(*image), dcb, &status));
  EXPECT_EQ(status, kVTParameterErr);
}

TEST(H264DecompressionSession, HostileSamplesFailAloneAndTheNextKeyFrameDecodes) {
  auto samples = encodeQuadrants(2);
  ASSERT_EQ(samples.size(), 2u);
  DecodedFrames out;
  auto dec = DecompressionSession::create(samples[0]->videoFormatDescription(), out.callback());
  ASSERT_TRUE(dec);
  std::mt19937 rng(3);
  std::vector<std::vector<uint8_t>> junk = {
      {0, 0, 0, 9, 0x65, 1},     // length past the end
      {0xff, 0xff, 0xff, 0xff},  // huge length
      {0, 0, 0, 1},              // zero-byte NAL after the length
  };
  std::vector<uint8_t> noise(3000);
  for (auto& b : noise) b = uint8_t(rng());
  junk.push_back(noise);
  for (const auto& j : junk) {
    auto s = MediaSample::createCopy(j.data(), j.size());
    // Junk is timed at frame 100, so a picture with that time would show junk got through.
    s->setTiming({frameDuration(), framePts(100), MediaTime::invalid()});
    (void)dec->decodeFrame(s, kVTDecodeFrameEnableAsynchronousDecompression);  // junk: any status; the session lives
  }
  // An empty sample is refused at once with a parameter error, not handed to the decoder.
  EXPECT_EQ(dec->decodeFrame(MediaSample::createOwned({}), 0), kVTParameterErr);
  ASSERT_EQ(dec->decodeFrame(samples[0], 0), kVTNoErr);
  ASSERT_EQ(dec->waitForAsynchronousFrames(), kVTNoErr);
  std::lock_guard<std::mutex> lock(out.mutex);
  ASSERT_FALSE(out.images.empty());
  // The last picture belongs to the real key frame, not to any of the junk samples.
  EXPECT_EQ(out.pts.back(), samples[0]->presentationTimeStamp());
  expectQuadrantColours(out.images.back()->baseAddress(), out.images.back()->bytesPerRow(), kW, kH, false);
}

TEST(H264DecompressionSession, InvalidateRefusesFurtherSamples) {
  auto samples = encodeQuadrants(1);
  ASSERT_EQ(samples.size(), 1u);
  DecodedFrames out;
  auto dec = DecompressionSession::create(samples[0]->videoFormatDescription(), out.callback());
  ASSERT_TRUE(dec);
  dec->invalidate();
  EXPECT_EQ(dec->decodeFrame(samples[0], 0), kVTInvalidSessionErr);
  EXPECT_EQ(dec->decodeFrame(samples[0], kVTDecodeFrameEnableAsynchronousDecompression), kVTInvalidSessionErr);
  EXPECT_EQ(dec->waitForAsynchronousFrames(), kVTInvalidSessionErr);
  EXPECT_EQ(dec->reset(), kVTInvalidSessionErr);
  // No sample was ever decoded, so no picture arrived.
  EXPECT_TRUE(out.images.empty());
}

TEST(H264CodecSessions, SwappingRedAndBlue) {
  auto bgra = quadrantFrame(32, 32);
  auto rgba = pixelBufferCopySwappingRedAndBlue(bgra);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->pixelFormat(), kPixelFormat32RGBA);
  // Tolerance 0: the swap is an exact byte copy with red and blue exchanged.
  expectQuadrantColours(rgba->baseAddress(), rgba->bytesPerRow(), 32, 32, true, 0);
  auto back = pixelBufferCopySwappingRedAndBlue(rgba);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixelFormat(), kPixelFormat32BGRA);
  expectQuadrantColours(back->baseAddress(), back->bytesPerRow(), 32, 32, false, 0);
  EXPECT_FALSE(pixelBufferCopySwappingRedAndBlue(nullptr));
  // Only BGRA and RGBA are swapped; null and ARGB give nothing.
  EXPECT_FALSE(pixelBufferCopySwappingRedAndBlue(PixelBuffer::allocate(4, 4, kPixelFormat32ARGB)));
}

TEST(H264Nal, SplitsAnnexBAtThreeAndFourByteStartCodes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::vector<std::vector<uint8_t>> want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"no start code", {0x67, 1, 2}, {}},
      {"four-byte", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}, {{0x67, 1}, {0x68, 2}}},
      {"three-byte", {0, 0, 1, 0x65, 7, 0, 0, 1, 0x41, 8}, {{0x65, 7}, {0x41, 8}}},
      {"trailing zeros", {0, 0, 1, 0x65, 7, 0, 0}, {{0x65, 7}}},
      {"empty unit", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
      {"start code at end", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
  };
  // The spans are copied into vectors so they can be compared by value with the expected units.
  for (const auto& c : cases) {
    auto got = codec::splitAnnexB(c.in);
    std::vector<std::vector<uint8_t>> g;
    for (auto s : got) g.emplace_back(s.begin(), s.end());
    EXPECT_EQ(g, c.want) << c.name;
  }
}

}  // namespace
}  // namespace zorva::platform
