// A stream whose picture size changes mid-stream (a new decoder configuration,
// then key frames with the new parameter sets), played by the stream player
// and compared with ffmpeg's decode of the same frames.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zorv/testserver/TestServer.h>
#include <zorva/platform/CompressionSession.h>
#include <zorva/platform/DisplayLink.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/SyntheticCamera.h>

#include "playback/QVEPlayer.h"
#include "support/Commands.h"
#include "support/Files.h"
#include "support/PlayerHarness.h"

namespace zorva {
namespace {

using namespace std::chrono;
using namespace platform;
using Bytes = std::vector<uint8_t>;

// This rate is the encoder's time base and the push step: 1000 / 15 is 66 ms in integer
// arithmetic.
constexpr int kFramesPerSecond = 15;

// Frames of the test pattern, numbered from `firstIndex`, as FLV bodies (the
// configuration, then one body per frame, the first a key frame) and as an
// Annex-B stream for ffmpeg.
struct Encoded {
  // FLV AVC sequence header: byte 0x17 (key frame, codec 7), packet type 0 and a zero composition
  // time, followed by the avcC record.
  Bytes config;
  // One body per sample, led by 0x17 for a key frame or 0x27 otherwise, then packet type 1 and a
  // zero composition time.
  std::vector<Bytes> bodies;
  // Every SPS and then every PPS behind a start code, followed by each NAL unit of each sample in
  // order.
  Bytes annexB;
};

// Any failure (no session, a frame that fails to encode, no output or no format description)
// returns an empty or partial Encoded. The test's size assertions catch that case.
Encoded encode(int width, int height, uint64_t firstIndex, int count) {
  Encoded out;
  std::vector<MediaSampleRef> samples;
  // The callback adds to the local vector by reference and keeps only non-null samples.
  auto session = CompressionSession::create(width, height, [&](int32_t, uint32_t, const MediaSampleRef& sample) {
    if (sample) samples.push_back(sample);
  });
  if (!session) return out;
  (void)session->setMaxKeyFrameInterval(0);
  (void)session->setAverageBitRate(2'000'000);
  for (int i = 0; i < count; ++i) {
    auto image = PixelBuffer::allocate(size_t(width), size_t(height));
    SyntheticCamera::drawTestPattern(*image, firstIndex + uint64_t(i));
    // A nonzero result means the frame failed to encode. Nothing has been filled in yet, so the
    // result is empty.
    if (session->encodeFrame(image, MediaTime::make(i, kFramesPerSecond), MediaTime::make(1, kFramesPerSecond)) != 0) {
      return out;
    }
  }
  // Flushing before invalidating means every frame's sample has been collected before the samples
  // are read.
  session->completeFrames();
  session->invalidate();
  // The parameter sets come from the first sample's format description only. Every sample is taken
  // to share it.
  if (samples.empty() || !samples[0]->videoFormatDescription()) return out;
  const auto format = samples[0]->videoFormatDescription();
  out.config = {0x17, 0x00, 0x00, 0x00, 0x00};
  const Bytes avcc = format->avcC();
  out.config.insert(out.config.end(), avcc.begin(), avcc.end());
  const Bytes startCode = {0, 0, 0, 1};
  for (const auto& set : format->spsList()) {
    out.annexB.insert(out.annexB.end(), startCode.begin(), startCode.end());
    out.annexB.insert(out.annexB.end(), set.begin(), set.end());
  }
  for (const auto& set : format->ppsList()) {
    out.annexB.insert(out.annexB.end(), startCode.begin(), startCode.end());
    out.annexB.insert(out.annexB.end(), set.begin(), set.end());
  }
  for (const auto& sample : samples) {
    Bytes body = {uint8_t(sample->isKeyFrame() ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00};
    body.insert(body.end(), sample->data(), sample->data() + sample->size());
    out.bodies.push_back(std::move(body));
    // Length-prefixed units to start codes.
    for (size_t at = 0; at + 4 <= sample->size();) {
      const uint8_t* p = sample->data() + at;
      const size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
      if (at + 4 + n > sample->size()) break;
      out.annexB.insert(out.annexB.end(), startCode.begin(), startCode.end());
      out.annexB.insert(out.annexB.end(), p + 4, p + 4 + n);
      at += 4 + n;
    }
  }
  return out;
}

// ffmpeg's decode of an Annex-B stream: BGRA frames of width x height.
std::vector<Bytes> ffmpegDecode(const Bytes& annexB, int width, int height, const std::filesystem::path& dir) {
  // The decode output file is cut into packed frames of width*height*4 bytes, which is 921600 for
  // 640x360. A trailing partial frame is dropped, and a nonzero ffmpeg status gives an empty list.
  const auto in = dir / "stream.h264";
  const auto out = dir / "frames.bgra";
  {
    std::ofstream file(in, std::ios::binary);
    file.write(reinterpret_cast<const char*>(annexB.data()), std::streamsize(annexB.size()));
  }
  const auto result = testsupport::runCommandWithStatus(
      "ffmpeg -v error -y -f h264 -i " + testsupport::shellQuote(in.string()) + " -f rawvideo -pix_fmt bgra " +
      testsupport::shellQuote(out.string()) + " 2>&1");
  if (result.status != 0) return {};
  const Bytes all = testsupport::readFile(out);
  const size_t frameBytes = size_t(width) * size_t(height) * 4;
  std::vector<Bytes> frames;
  for (size_t at = 0; at + frameBytes <= all.size(); at += frameBytes) {
    frames.emplace_back(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + frameBytes));
  }
  return frames;
}

// Mean absolute difference of the colour channels.
double meanDifference(const PixelBuffer& image, const Bytes& reference) {
  // Image rows are stepped by bytesPerRow, which may include padding, while reference rows are
  // packed at w*4 bytes. Both must be BGRA of the same size, which the test asserts before calling
  // this. Skipping alpha leaves three channels per pixel, hence the w*h*3 divisor.
  const size_t w = image.width(), h = image.height();
  uint64_t sum = 0;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* row = image.baseAddress() + y * image.bytesPerRow();
    const uint8_t* ref = reference.data() + y * w * 4;
    for (size_t x = 0; x < w * 4; ++x) {
      if (x % 4 == 3) continue;  // alpha
      sum += uint64_t(std::abs(int(row[x]) - int(ref[x])));
    }
  }
  return double(sum) / double(w * h * 3);
}

TEST(StreamPlayerSizeChange, PicturesAfterTheChangeDecodeCleanAtTheNewSize) {
  ZORVA_REQUIRE_COMMANDS("ffmpeg");
  constexpr int kFrames = 12;
  // The second clip's indexes start at 100, so the index drawn into a picture tells which size it
  // came from.
  constexpr uint64_t kSecondIndex = 100;
  const Encoded small = encode(320, 240, 0, kFrames);
  const Encoded large = encode(640, 360, kSecondIndex, kFrames);
  ASSERT_EQ(small.bodies.size(), size_t(kFrames));
  ASSERT_EQ(large.bodies.size(), size_t(kFrames));
  // The process id keeps concurrent runs from sharing a directory. The directory is removed once
  // the reference frames are in memory.
  const auto dir = std::filesystem::temp_directory_path() / ("zorva-size-change-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto reference = ffmpegDecode(large.annexB, 640, 360, dir);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(reference.size(), size_t(kFrames));

  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  // The first configuration is pushed at timecode 1000 before the player connects.
  server.pushVideo("cam", 1000, small.config);
  auto callback = std::make_shared<testsupport::RecordingPlayerCallback>();
  auto config = testsupport::playConfig(server.host(), server.port());
  config->setAudioEnabled(false);
  auto player = QVEPlayer::make(*config, callback, {});
  player->setDisplayLinkDevice("test:");
  player->setAudioOutputDevice("test:");
  player->setCaptureLastRenderedFrame(true);
  player->play();
  ASSERT_TRUE(callback->waitForState(ZORVPlayerStateBuffering));
  // The two sizes one after the other, the new configuration between them.
  uint64_t timecode = 1000;
  // The small frames go at timecodes 1066 to 1792, 66 ms apart. The new configuration shares 1792
  // with the last small frame, and the large frames follow at 1858 to 2584.
  for (const auto& body : small.bodies) server.pushVideo("cam", timecode += 1000 / kFramesPerSecond, body);
  server.pushVideo("cam", timecode, large.config);
  for (const auto& body : large.bodies) server.pushVideo("cam", timecode += 1000 / kFramesPerSecond, body);

  // One display tick at a time; each shown picture is looked at.
  std::map<uint64_t, double> differences;  // index after the change -> mean difference
  int smallShown = 0;
  // A change in the rendered count is what marks a newly shown picture.
  uint64_t lastShown = player->framesRendered();
  const auto deadline = steady_clock::now() + seconds(30);
  // The loop ends at the deadline or once all 24 pictures are accounted for as rendered or
  // dropped.
  while (steady_clock::now() < deadline && player->framesRendered() + player->framesDropped() < 2u * kFrames) {
    // The link is looked up on each pass, and it is ticked only if it is the manual kind.
    auto* link = dynamic_cast<ManualDisplayLink*>(player->displayLink().get());
    if (link) link->tick();
    if (player->framesRendered() != lastShown) {
      lastShown = player->framesRendered();
      auto image = player->getLastRenderedImage();
      ASSERT_TRUE(image);
      const auto index = SyntheticCamera::readFrameIndex(*image);
      // A picture with no readable index falls to the else branch, whose assertions then fail.
      if (index && *index < kSecondIndex) {
        EXPECT_EQ(image->width(), 320u);
        ++smallShown;
      } else {
        ASSERT_EQ(image->width(), 640u) << "a picture of the new size at the old one";
        ASSERT_EQ(image->height(), 360u);
        ASSERT_EQ(image->pixelFormat(), kPixelFormat32BGRA);
        ASSERT_TRUE(index.has_value()) << "a picture after the change that shows no frame index";
        // The unsigned difference confines the index to 100 to 111.
        ASSERT_LT(*index - kSecondIndex, uint64_t(kFrames));
        differences[*index - kSecondIndex] = meanDifference(*image, reference[*index - kSecondIndex]);
      }
    }
    std::this_thread::sleep_for(milliseconds(5));  // lets the read and the decoder run
  }
  player->stop();
  EXPECT_EQ(smallShown, kFrames);
  EXPECT_EQ(differences.size(), size_t(kFrames)) << "pictures of the new size shown";
  // The limit is a mean of 3 levels per colour channel against ffmpeg's decode of the same frame.
  for (const auto& [index, difference] : differences) EXPECT_LT(difference, 3.0) << "picture " << index;
  EXPECT_EQ(player->framesDropped(), 0u);
}

}  // namespace
}  // namespace zorva
