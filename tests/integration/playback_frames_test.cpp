// End to end: real H.264 and AAC, made by the ffmpeg command line as an FLV file,
// pushed tag by tag by the test server to a playing ZORVClient; what the client
// delivers must decode through the platform's H.264 decompression session and AAC
// converter without an error.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zorv/testserver/TestServer.h>
#include <zorva/platform/AudioConverter.h>
#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/DecompressionSession.h>
#include <zorva/platform/FormatDescription.h>
#include <zorva/platform/MediaSample.h>

#include "client/ZORVClient.h"
#include "client_server_util.h"

namespace zorva {
namespace {

using namespace platform;
using clientserver::Bytes;
using testserver::TestServer;

// Wire timecodes start here: the client drops media at timecode 0.
constexpr uint64_t kTimecodeBase = 1000;

// What ffmpeg makes: the picture size and the encoder's threads. With one thread
// libx264 writes one slice a picture; zerolatency with more threads (what our own
// encoder uses) writes one slice per thread, all in one FLV video message.
struct Clip {
  int width = 160;
  int height = 120;
  bool multiSlice = false;
};

struct FlvTag {
  uint8_t type = 0;  // 8 audio, 9 video, 18 data
  uint64_t timestamp = 0;
  Bytes body;
};

// The tags of an FLV file; empty when it is not one.
std::vector<FlvTag> parseFlv(const Bytes& file) {
  std::vector<FlvTag> tags;
  if (file.size() < 13 || file[0] != 'F' || file[1] != 'L' || file[2] != 'V') return tags;
  size_t pos = (size_t(file[5]) << 24 | size_t(file[6]) << 16 | size_t(file[7]) << 8 | file[8]) + 4;
  while (pos + 11 <= file.size()) {
    const size_t size = size_t(file[pos + 1]) << 16 | size_t(file[pos + 2]) << 8 | file[pos + 3];
    if (pos + 11 + size > file.size()) break;
    FlvTag tag;
    tag.type = file[pos] & 0x1F;
    tag.timestamp =
        uint64_t(file[pos + 7]) << 24 | uint64_t(file[pos + 4]) << 16 | uint64_t(file[pos + 5]) << 8 | file[pos + 6];
    tag.body.assign(file.begin() + std::ptrdiff_t(pos + 11), file.begin() + std::ptrdiff_t(pos + 11 + size));
    tags.push_back(std::move(tag));
    pos += 11 + size + 4;
  }
  return tags;
}

// 1.2 s of a test pattern (H.264 Main, no B-frames, as live encoders send) and a
// stereo tone (AAC LC, 44100 Hz), made once per clip and run.
std::vector<FlvTag> makeTags(const Clip& clip) {
  const std::string path = ::testing::TempDir() + "zorva_playback_frames_" + std::to_string(::getpid()) + "_" +
                           std::to_string(clip.width) + ".flv";
  const std::string threads = clip.multiSlice ? " -tune zerolatency -threads 4" : " -threads 1";
  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel error -y"
      " -f lavfi -i testsrc=size=" +
      std::to_string(clip.width) + "x" + std::to_string(clip.height) +
      ":rate=25"
      " -f lavfi -i sine=frequency=440:sample_rate=44100"
      " -t 1.2 -c:v libx264 -profile:v main -bf 0 -g 12 -pix_fmt yuv420p" +
      threads + " -c:a aac -b:a 64k -ac 2 -f flv '" + path + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return parseFlv(file);
}

const std::vector<FlvTag>& mediaTags() {
  static const std::vector<FlvTag> tags = makeTags(Clip{});
  return tags;
}

const Clip kMultiSliceClip{320, 240, true};

const std::vector<FlvTag>& multiSliceTags() {
  static const std::vector<FlvTag> tags = makeTags(kMultiSliceClip);
  return tags;
}

// Coded slices (NAL types 1 and 5) in an FLV AVC body of length-prefixed units.
int sliceCount(const Bytes& body) {
  int slices = 0;
  size_t pos = 5;
  while (pos + 4 < body.size()) {
    const size_t length =
        size_t(body[pos]) << 24 | size_t(body[pos + 1]) << 16 | size_t(body[pos + 2]) << 8 | body[pos + 3];
    const uint8_t type = body[pos + 4] & 0x1F;
    if (type == 1 || type == 5) slices++;
    pos += 4 + length;
  }
  return slices;
}

// Decodes what the client delivers, as the stream player does.
class DecodingDelegate : public ZORVClientPlaybackDelegate {
 public:
  DecodingDelegate(bool decodeInsideTheCall, const Clip& clip)
      : syncDecode_(decodeInsideTheCall), width_(clip.width), height_(clip.height) {}

  void didSetAudioFormatDescription(ZORVClient&, const AudioFormatDescriptionRef& format) override {
    audioFormats++;
    audioFormat = format;
    AudioStreamBasicDescription pcm;
    pcm.sampleRate = format->streamBasicDescription().sampleRate;
    pcm.formatID = kAudioFormatLinearPCM;
    pcm.channelsPerFrame = format->streamBasicDescription().channelsPerFrame;
    ASSERT_EQ(audioFormatFillInfo(pcm), kAudioNoErr);
    ASSERT_EQ(AudioConverter::create(format->streamBasicDescription(), pcm, &aacDecoder), kAudioNoErr);
  }

  void didReceiveAudioData(ZORVClient&, const uint8_t* data, uint32_t length, MediaTime presentationTime,
                           uint32_t sampleType) override {
    audioPackets++;
    EXPECT_EQ(sampleType, 5u);
    EXPECT_GT(presentationTime, lastAudioTime);
    lastAudioTime = presentationTime;
    ASSERT_NE(aacDecoder, nullptr) << "audio before its format description";
    decodeAudio(data, length);
  }

  void didSetVideoFormatDescription(ZORVClient&, const VideoFormatDescriptionRef& format) override {
    videoFormats++;
    videoFormat = format;
    int32_t status = 0;
    decoder = DecompressionSession::create(
        format,
        [this](int32_t s, uint32_t, const PixelBufferRef& image, MediaTime, MediaTime) {
          if (s == kVTNoErr && image && image->width() == size_t(width_) && image->height() == size_t(height_)) {
            decodedImages++;
          } else {
            videoErrors++;
          }
        },
        &status);
    ASSERT_NE(decoder, nullptr) << status;
  }

  void didReceiveVideoSample(ZORVClient&, const MediaSampleRef& sample, uint32_t frameType) override {
    videoSamples++;
    if (frameType == 1) keySamples++;
    if (videoSamples == 1) EXPECT_EQ(frameType, 1u);
    ASSERT_NE(decoder, nullptr) << "a slice before its format description";
    EXPECT_EQ(sample->videoFormatDescription(), videoFormat);
    EXPECT_TRUE(sample->duration().isNumeric());
    EXPECT_GT(sample->duration(), MediaTime::zero());
    if (syncDecode_) {
      // The sample wraps the client's buffer: decode it before the call returns.
      EXPECT_FALSE(sample->ownsData());
      int32_t s = decoder->decodeFrame(sample, 0);
      if (s != kVTNoErr) videoErrors++;
    } else {
      // A buffered sample owns its bytes and may be decoded later.
      EXPECT_TRUE(sample->ownsData());
      uint32_t info = 0;
      EXPECT_EQ(decoder->decodeFrame(sample, kVTDecodeFrameEnableAsynchronousDecompression, &info), kVTNoErr);
    }
  }

  void finish() {
    if (decoder) {
      decoder->waitForAsynchronousFrames();
      decoder->invalidate();
    }
  }

  int audioFormats = 0, videoFormats = 0, audioPackets = 0, videoSamples = 0, keySamples = 0;
  int audioErrors = 0;
  uint64_t pcmFrames = 0;
  std::atomic<int> decodedImages{0}, videoErrors{0};
  AudioFormatDescriptionRef audioFormat;
  VideoFormatDescriptionRef videoFormat;
  AudioConverterRef aacDecoder;
  DecompressionSessionRef decoder;
  MediaTime lastAudioTime = MediaTime::negativeInfinity();

 private:
  struct Packet {
    const uint8_t* data;
    uint32_t size;
    bool given;
    AudioStreamPacketDescription description;
  };
  static constexpr OSStatus kNoMoreInputNow = 1;

  static OSStatus supply(AudioConverter*, uint32_t* ioPackets, AudioBufferList* ioData,
                         AudioStreamPacketDescription** outDescription, void* user) {
    auto* packet = static_cast<Packet*>(user);
    if (packet->given) {
      *ioPackets = 0;
      return kNoMoreInputNow;
    }
    packet->given = true;
    *ioPackets = 1;
    ioData->buffers[0].data = const_cast<uint8_t*>(packet->data);
    ioData->buffers[0].dataByteSize = packet->size;
    packet->description = {0, 0, packet->size};
    if (outDescription != nullptr) *outDescription = &packet->description;
    return kAudioNoErr;
  }

  void decodeAudio(const uint8_t* data, uint32_t length) {
    const uint32_t channels = aacDecoder->outputStreamDescription().channelsPerFrame;
    std::vector<int16_t> pcm(4096 * channels);
    Packet packet{data, length, false, {}};
    AudioBufferList out;
    out.buffers.push_back(AudioBuffer{channels, uint32_t(pcm.size() * sizeof(int16_t)), pcm.data()});
    uint32_t frames = 4096;
    OSStatus s = aacDecoder->fillComplexBuffer(&DecodingDelegate::supply, &packet, &frames, &out, nullptr);
    if (s != kAudioNoErr && s != kNoMoreInputNow) audioErrors++;
    pcmFrames += frames;
  }

  bool syncDecode_;
  int width_;
  int height_;
};

void playAndDecode(bool buffered, const Clip& clip = Clip{}) {
  const auto& tags = clip.multiSlice ? multiSliceTags() : mediaTags();
  ASSERT_FALSE(tags.empty()) << "ffmpeg could not make the test media";
  int videoFrames = 0, keyFrames = 0, audioFrames = 0, slices = 0;
  for (const auto& t : tags) {
    if (t.type == 9 && t.body.size() > 1 && t.body[1] == 1) {
      videoFrames++;
      slices += sliceCount(t.body);
      if ((t.body[0] >> 4) == 1) keyFrames++;
    }
    if (t.type == 8 && t.body.size() > 1 && t.body[1] == 1) audioFrames++;
  }
  ASSERT_GT(videoFrames, 20);
  ASSERT_GT(keyFrames, 1);
  ASSERT_GT(audioFrames, 40);
  // The clip is what it is meant to be: several slices a picture, or one.
  if (clip.multiSlice) {
    ASSERT_GE(slices, videoFrames * 2);
  } else {
    ASSERT_EQ(slices, videoFrames);
  }

  TestServer server;
  ASSERT_TRUE(server.start());
  auto client = std::make_shared<ZORVClient>();
  auto delegate = std::make_shared<DecodingDelegate>(!buffered, clip);
  client->setPlaybackDelegate(delegate);
  client->setPlaybackIsBuffered(buffered);
  ASSERT_EQ(clientserver::attempt(*client, server.host(), server.port(), 1), 200);

  for (const auto& t : tags) {
    if (t.type == 8) server.pushAudio("cam", kTimecodeBase + t.timestamp, t.body);
    if (t.type == 9) server.pushVideo("cam", kTimecodeBase + t.timestamp, t.body);
  }
  EXPECT_TRUE(clientserver::readUntil(
      *client, [&] { return delegate->videoSamples >= videoFrames && delegate->audioPackets >= audioFrames; }, 10000));
  (void)client->readWithTimeout(100);
  delegate->finish();

  EXPECT_EQ(delegate->audioFormats, 1);
  ASSERT_NE(delegate->audioFormat, nullptr);
  EXPECT_EQ(delegate->audioFormat->streamBasicDescription().sampleRate, 44100);
  EXPECT_EQ(delegate->audioFormat->streamBasicDescription().channelsPerFrame, 2u);
  EXPECT_EQ(delegate->audioFormat->streamBasicDescription().formatFlags, kMPEG4ObjectAACLC);
  EXPECT_EQ(delegate->audioPackets, audioFrames);
  EXPECT_EQ(delegate->audioErrors, 0);
  EXPECT_EQ(delegate->pcmFrames, uint64_t(audioFrames) * 1024);

  EXPECT_EQ(delegate->videoFormats, 1);
  ASSERT_NE(delegate->videoFormat, nullptr);
  EXPECT_EQ(delegate->videoFormat->width(), clip.width);
  EXPECT_EQ(delegate->videoFormat->height(), clip.height);
  // One sample a picture, whole: every sample decodes to one image.
  EXPECT_EQ(delegate->videoSamples, videoFrames);
  EXPECT_EQ(delegate->keySamples, keyFrames);
  EXPECT_EQ(delegate->videoErrors.load(), 0);
  EXPECT_EQ(delegate->decodedImages.load(), videoFrames);
  client->closeConnection();
  EXPECT_EQ(client->videoPlaybackFormatDesc(), nullptr);
}

TEST(PlaybackFrames, FfmpegMediaDecodesWhenWrappedInTheCall) { playAndDecode(false); }

TEST(PlaybackFrames, FfmpegMediaDecodesFromBufferedCopies) { playAndDecode(true); }

TEST(PlaybackFrames, MultiSlicePicturesArriveAsOneSampleEach) {
  playAndDecode(false, kMultiSliceClip);
  playAndDecode(true, kMultiSliceClip);
}

}  // namespace
}  // namespace zorva
