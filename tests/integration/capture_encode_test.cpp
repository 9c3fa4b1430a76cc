// End to end, headless: synthetic camera -> capture manager -> video device ->
// H.264 encoder -> a sink writing an Annex-B stream. The ffmpeg tools judge the
// stream: its size and frame rate, and the camera's frame indexes decoded back
// in presentation order.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/OrientationSource.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/SyntheticCamera.h>

#include "support/Commands.h"
#include "support/Wait.h"
#include "zorva/capture/VideoDevice.h"
#include "zorva/capture/ZORVH264Encoder.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {
namespace {

using namespace platform;

// Writes each sample as Annex-B (parameter sets before key frames).
class AnnexBWriter : public ZORVMediaSink, public ZORVMediaSink::VideoFrameWasEncoded {
 public:
  // Converts one encoded sample from length-prefixed units to start-code units. For a key frame
  // that has a format description, each parameter set is written first. Then the sample is walked
  // as 4-byte big-endian lengths, each followed by its payload. Example: a 9-byte sample of
  // {0,0,0,5} and 5 bytes becomes a start code plus those 5 bytes, and at reaches 9, which ends
  // the loop.
  void videoFrameWasEncoded(const MediaSampleRef& sample) override {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    std::lock_guard<std::mutex> lock(mutex);
    auto format = sample->videoFormatDescription();
    if (sample->isKeyFrame() && format) {
      for (size_t i = 0; i < format->parameterSetCount(); ++i) {
        auto ps = format->parameterSetAtIndex(i);
        bytes.insert(bytes.end(), kStart, kStart + 4);
        bytes.insert(bytes.end(), ps.begin(), ps.end());
      }
    }
    // The loop ends when fewer than 4 bytes are left for a length.
    for (size_t at = 0; at + 4 <= sample->size();) {
      const uint8_t* p = sample->data() + at;
      const size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
      // A length that runs past the end of the sample drops that unit and everything after it.
      if (at + 4 + n > sample->size()) break;
      bytes.insert(bytes.end(), kStart, kStart + 4);
      bytes.insert(bytes.end(), p + 4, p + 4 + n);
      at += 4 + n;
    }
    // One time per sample, whether or not any unit in it was written.
    times.push_back(sample->presentationTimeStamp());
    // Only the first sample's key-frame flag is kept; the test checks that the stream opens on a
    // key frame.
    if (keyFrames.empty()) keyFrames.push_back(sample->isKeyFrame());
    // Wakes waitFor, which re-checks the count under the same mutex.
    cv.notify_all();
  }
  // Returns false if fewer than n samples arrived within kPatience.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, zorva::testsupport::kPatience, [&] { return times.size() >= n; });
  }
  // Guards bytes, times and keyFrames, which are written on the encoder's thread and read by the
  // test.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint8_t> bytes;
  std::vector<MediaTime> times;
  std::vector<bool> keyFrames;
};

TEST(CaptureEncode, SyntheticCameraToAnnexBJudgedByFfmpeg) {
  // The test depends on both of these tools.
  ZORVA_REQUIRE_COMMANDS("ffprobe ffmpeg");
  constexpr int kW = 640, kH = 480, kRate = 30, kFrames = 30;
  auto camera = SyntheticCamera::make(SyntheticCameraOptions::back());  // paced by its own timer
  CaptureDevice::setDevices({camera->device()});
  NotificationCenter center;
  OrientationSource orientation(center);  // landscape: frames pass unturned

  auto config = std::make_shared<ZorvaConfig>();
  config->setVideoWidth(kW);
  config->setVideoHeight(kH);
  config->setVideoFrameRate(kRate);
  config->setVideoKeyFrameInterval(kRate);
  config->setVideoBitrate(2'000'000);

  // The chain is wired before anything starts: device to encoder, and encoder to writer.
  auto device = VideoDevice::make(&orientation);
  auto encoder = ZORVH264Encoder::make();
  auto writer = std::make_shared<AnnexBWriter>();
  encoder->setIsUsingZorvaVideoCapture(true);
  encoder->registerSink(writer);
  device->registerSink(encoder);
  // The encoder is prepared and broadcasting before the device starts encoding, so no frame
  // arrives before the encoder is ready.
  encoder->prepareForBroadcast(config);
  ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
  ASSERT_TRUE(device->startEncoding(config));
  // 30 samples, about one second at 30 fps.
  ASSERT_TRUE(writer->waitFor(kFrames));
  // The device stops first, so no new frames reach the encoder while it is stopping.
  device->stopEncoding();
  encoder->stopBroadcasting();
  device->stopCapture();
  // Clears the device list that setDevices filled at the start.
  CaptureDevice::setDevices({});

  std::vector<uint8_t> bytes;
  std::vector<MediaTime> times;
  {
    // The copies are taken under the same mutex the writer's callback holds.
    std::lock_guard<std::mutex> lock(writer->mutex);
    bytes = writer->bytes;
    times = writer->times;
    // at(0) throws rather than reads past the end if nothing was recorded.
    ASSERT_TRUE(writer->keyFrames.at(0));
  }
  // Presentation times must rise strictly, sample after sample.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]) << i;

  // A directory named by process id, so concurrent runs do not share files.
  const auto dir = std::filesystem::temp_directory_path() / ("zorva_capture_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "capture.h264";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

  const std::string probe = testsupport::runCommand(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of csv=p=0 '" +
      file.string() + "'");
  // With 30 samples written, the expected line is "h264,640,480,30/1,30\n"; the count is the
  // number of frames ffprobe read.
  EXPECT_EQ(probe, "h264,640,480,30/1," + std::to_string(times.size()) + "\n");

  // Decoded back, the camera's frame indexes rise from frame to frame.
  const auto raw = dir / "capture.bgra";
  // std::system returns 0 only when ffmpeg exits successfully.
  ASSERT_EQ(
      std::system(
          ("ffmpeg -v error -y -i '" + file.string() + "' -f rawvideo -pix_fmt bgra '" + raw.string() + "'").c_str()),
      0);
  std::vector<uint8_t> pixels(std::filesystem::file_size(raw));
  std::ifstream(raw, std::ios::binary).read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size()));
  // 640 * 480 * 4 = 1,228,800 bytes per decoded BGRA frame.
  const size_t frameBytes = size_t(kW) * kH * 4;
  // Each sample written must decode to exactly one frame.
  ASSERT_EQ(pixels.size(), frameBytes * times.size());
  std::optional<uint64_t> previous;
  for (size_t i = 0; i < times.size(); ++i) {
    // The copy goes row by row, because the pixel buffer's bytesPerRow may be wider than kW * 4.
    auto copy = PixelBuffer::allocate(kW, kH);
    for (int y = 0; y < kH; ++y) {
      std::copy_n(pixels.data() + i * frameBytes + size_t(y) * kW * 4, size_t(kW) * 4,
                  copy->baseAddress() + size_t(y) * copy->bytesPerRow());
    }
    // Reads the index the synthetic camera drew into the frame; an empty result fails the test.
    const auto index = SyntheticCamera::readFrameIndex(*copy);
    ASSERT_TRUE(index) << "frame " << i;
    // Strictly rising indexes mean no frame was repeated or reordered between camera and decoder.
    if (previous) EXPECT_GT(*index, *previous) << "frame " << i;
    previous = index;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorva
