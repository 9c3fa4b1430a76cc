// The H.264 encoder component: pacing against a fake broadcaster, and the real
// encoder judged by a decoder (sizes, key frames, AVCC framing, frame indexes,
// bitrate changes, quick stop and start, background re-sending).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <zorva/platform/Clock.h>
#include <zorva/platform/CompressionSession.h>
#include <zorva/platform/DecompressionSession.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/SyntheticCamera.h>

#include "foundation/ZorvaBroadcaster.h"
#include "support/Wait.h"
#include "zorva/capture/ZORVH264Encoder.h"
#include "zorva/foundation/ZORVStreamConfig.h"

namespace zorva {
namespace {

using platform::MediaSampleRef;
using platform::MediaTime;
using platform::PixelBuffer;
using platform::PixelBufferRef;

// Nanosecond timescale, used for every frame time and duration in these tests.
constexpr int32_t kNs = 1000000000;

// The key-frame interval is set to the same value as the frame rate. A rate of 0 therefore gives
// an interval of 0 as well, which one size case below relies on.
std::shared_ptr<ZORVStreamConfig> makeConfig(uint64_t w, uint64_t h, uint64_t rate = 30, uint64_t bitrate = 1000000) {
  auto c = std::make_shared<ZORVStreamConfig>();
  c->setVideoWidth(w);
  c->setVideoHeight(h);
  c->setVideoFrameRate(rate);
  c->setVideoKeyFrameInterval(rate);
  c->setVideoBitrate(bitrate);
  return c;
}

// Receives samples and bitrate notices; waits for a number of samples.
class Sink : public ZORVMediaSink,
             public ZORVMediaSink::VideoFrameWasEncoded,
             public ZORVMediaSink::VideoBitrateDidChange {
 public:
  // Runs on the encoder's output thread. It stores a deep copy of each sample and wakes waitFor.
  void videoFrameWasEncoded(const MediaSampleRef& sample) override {
    std::lock_guard<std::mutex> lock(mutex);
    samples.push_back(sample->deepCopy());
    cv.notify_all();
  }
  void videoBitrateDidChange(uint64_t bitrate, uint64_t previous) override {
    std::lock_guard<std::mutex> lock(mutex);
    bitrates.emplace_back(bitrate, previous);
  }
  // Waits up to kPatience for n samples and returns false on timeout, so callers ASSERT on it
  // rather than hang.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, zorva::testsupport::kPatience, [&] { return samples.size() >= n; });
  }
  // Returns a copy of the list taken under the lock, so the caller can index it while samples keep
  // arriving.
  std::vector<MediaSampleRef> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<MediaSampleRef> samples;
  std::vector<std::pair<uint64_t, uint64_t>> bitrates;
};

// A broadcaster whose sent count the test sets; records what it is told.
class FakeBroadcaster : public ZorvaBroadcaster {
 public:
  // The fields are plain members because the pacing tests call videoFrameWasCaptured on the test
  // thread, which runs these callbacks there too.
  uint64_t broadcastedVideoFrameCount() override { return sent; }
  void processBandwidthError() override { log.push_back("bandwidth"); }
  bool isBroadcasting() override { return broadcasting; }
  void videoBitrateDidChange(uint64_t b, uint64_t p) override {
    log.push_back("bitrate " + std::to_string(b) + " " + std::to_string(p));
  }
  void encodingDidPause() override { log.push_back("pause"); }
  void encodingDidResume() override { log.push_back("resume"); }
  // Returns the log and leaves it empty, so each step checks only the notices its own frame
  // caused.
  std::vector<std::string> take() { return std::exchange(log, {}); }

  bool broadcasting = false;
  uint64_t sent = 0;
  std::vector<std::string> log;
};

// Draws SyntheticCamera's test pattern carrying `index`. SyntheticCamera::readFrameIndex recovers
// that index from a decoded picture.
PixelBufferRef patternFrame(size_t w, size_t h, uint64_t index) {
  auto b = PixelBuffer::allocate(w, h);
  platform::SyntheticCamera::drawTestPattern(*b, index);
  return b;
}

// A moving gradient with light noise: every frame costs bits, none is a scene cut.
PixelBufferRef texturedFrame(size_t w, size_t h, int t, std::mt19937& rng) {
  // Each channel is a gradient that shifts with t, plus noise in [-12, 11], clamped to 0..255. For
  // x = 10 and t = 2, blue is (10 + 8) & 255 = 18 plus noise. Alpha is always 255.
  auto b = PixelBuffer::allocate(w, h);
  for (size_t y = 0; y < h; ++y) {
    uint8_t* row = b->baseAddress() + y * b->bytesPerRow();
    for (size_t x = 0; x < w; ++x) {
      const int n = int(rng() % 24) - 12;
      row[x * 4 + 0] = uint8_t(std::clamp(int((x + t * 4) & 255) + n, 0, 255));
      row[x * 4 + 1] = uint8_t(std::clamp(int((y * 2 + t * 3) & 255) + n, 0, 255));
      row[x * 4 + 2] = uint8_t(std::clamp(int((x + y) / 2 & 255) + n, 0, 255));
      row[x * 4 + 3] = 255;
    }
  }
  return b;
}

// Frame i at `rate` frames a second, in nanoseconds. At 30, frame 3 is 100000000 and frameTime(1),
// used as the duration, is 33333333.
MediaTime frameTime(uint64_t i, uint64_t rate = 30) { return MediaTime::make(int64_t(i) * kNs / int64_t(rate), kNs); }

// The dynamic casts check that the encoder offers broadcaster registration, sink registration and
// the capture-queue hook. A new encoder starts idle.
TEST(ZORVH264Encoder, IsABroadcastComponentWithBroadcasterRegistration) {
  std::shared_ptr<ZORVBroadcastComponent> component = ZORVH264Encoder::make();
  EXPECT_NE(dynamic_cast<ZORVBroadcastComponent::BroadcasterRegistration*>(component.get()), nullptr);
  EXPECT_NE(dynamic_cast<ZORVBroadcastComponent::SinkRegistration*>(component.get()), nullptr);
  EXPECT_NE(dynamic_cast<ZORVVideoSink::VideoCaptureUsingQueue*>(component.get()), nullptr);
  EXPECT_EQ(component->getStatus()->state(), ZORVBroadcastStateIdle);
}

// The backlog is encodeCount minus sent. Above half the limit (10) the target drops once to 0.75 x
// 1000000 = 750000. Above the limit (20) the encoder reports a bandwidth error and pauses. Below
// half it resumes, and at 0 the rate is restored.
TEST(ZORVH264Encoder, PacingAgainstTheBroadcaster) {
  // Frame rate 10 and multiplier 2: limit 20, half 10; skip count 4; factor 0.75.
  auto config = makeConfig(64, 64, 10, 1000000);
  config->setVideoFrameBufferSizeMultiplier(2);
  auto encoder = ZORVH264Encoder::make();
  auto sink = std::make_shared<Sink>();
  auto caster = std::make_shared<FakeBroadcaster>();
  encoder->registerSink(sink);
  encoder->prepareForBroadcast(config);
  ASSERT_EQ(encoder->startBroadcasting()->state(), ZORVBroadcastStateBroadcasting);
  // Registered after the start, so the broadcaster is consulted only from the frames below.
  encoder->registerBroadcaster(caster);

  auto frame = patternFrame(64, 64, 0);
  uint64_t t = 0;
  // Not broadcasting: the sent count is the encoder's own, the gap 0.
  for (int i = 0; i < 30; ++i) encoder->videoFrameWasCaptured(frame, frameTime(t++), frameTime(1));
  EXPECT_EQ(encoder->frameEncodeCount(), 30u);
  EXPECT_TRUE(caster->take().empty());
  caster->broadcasting = true;

  struct Step {
    uint64_t gap;
    std::vector<std::string> notices;
    uint64_t target;
    bool paused;
  };
  // Each step sets the backlog, sends one frame, then checks the notices, the target rate and the
  // pause state. The original rate stays 1000000 throughout.
  const Step steps[] = {
      {10, {}, 1000000, false},                         // at half: nothing
      {11, {"bitrate 750000 1000000"}, 750000, false},  // above half: lowered once
      {12, {}, 750000, false},                          // already lowered
      {21, {"bandwidth", "pause"}, 750000, true},       // above the limit: paused
      {22, {}, 750000, true},                           // stays paused
      {10, {}, 750000, true},                           // at half: still paused
      {9, {"resume"}, 750000, false},                   // below half: resumed
      {0, {"bitrate 1000000 750000"}, 1000000, false},  // caught up: restored
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "gap " << s.gap);
    // Sets the broadcaster's sent count so that the backlog is exactly s.gap when this frame
    // arrives.
    caster->sent = encoder->frameEncodeCount() - s.gap;
    encoder->videoFrameWasCaptured(frame, frameTime(t++), frameTime(1));
    EXPECT_EQ(caster->take(), s.notices);
    EXPECT_EQ(encoder->targetBitRate(), s.target);
    EXPECT_EQ(encoder->originalBitRate(), 1000000u);
    EXPECT_EQ(encoder->encoderPaused(), s.paused);
  }
  // Sinks hear of the lowering only, with (lowered, original).
  {
    std::lock_guard<std::mutex> lock(sink->mutex);
    // The sink hears only the lowering, as (750000, 1000000). The restore at gap 0 goes to the
    // broadcaster alone.
    EXPECT_EQ(sink->bitrates, (std::vector<std::pair<uint64_t, uint64_t>>{{750000, 1000000}}));
  }

  // While paused only every fourth captured frame is encoded.
  caster->sent = encoder->frameEncodeCount() - 30;
  encoder->videoFrameWasCaptured(frame, frameTime(t++), frameTime(1));
  ASSERT_TRUE(encoder->encoderPaused());
  std::vector<bool> encoded;
  const uint64_t skippedBefore = encoder->frameSkipCount();
  for (int i = 0; i < 8; ++i) {
    const uint64_t before = encoder->frameEncodeCount();
    caster->sent = before - 30;
    encoder->videoFrameWasCaptured(frame, frameTime(t++), frameTime(1));
    encoded.push_back(encoder->frameEncodeCount() > before);
    // While paused a frame is encoded only when the capture count is a multiple of 4. Over these 8
    // frames that happens twice and the other 6 are skipped.
    EXPECT_EQ(encoded.back(), encoder->frameCaptureCount() % 4 == 0) << encoder->frameCaptureCount();
  }
  EXPECT_EQ(std::count(encoded.begin(), encoded.end(), true), 2);
  EXPECT_EQ(encoder->frameSkipCount() - skippedBefore, 6u);  // the frames left out are counted

  // A broadcaster that is not broadcasting: the gap is 0, the pause lifted and
  // the bitrate restored at once.
  caster->take();
  caster->broadcasting = false;
  // A broadcaster that is not broadcasting makes the backlog 0. This one frame lifts the pause and
  // restores 1000000, with "resume" reported before the bitrate notice.
  encoder->videoFrameWasCaptured(frame, frameTime(t++), frameTime(1));
  EXPECT_FALSE(encoder->encoderPaused());
  EXPECT_EQ(encoder->targetBitRate(), 1000000u);
  EXPECT_EQ(caster->take(), (std::vector<std::string>{"resume", "bitrate 1000000 750000"}));
  encoder->stopBroadcasting();
}

// A scaling factor of 1.0 leaves the rate as it is: nothing is lowered and no
// bitrate notice goes out however long the backlog stays high; the pause still
// comes above the limit.
TEST(ZORVH264Encoder, AFactorOfOneLowersNothing) {
  auto config = makeConfig(64, 64, 10, 1000000);
  config->setVideoFrameBufferSizeMultiplier(2);  // limit 20, half 10
  // A factor of 1.0 gives 1000000 x 1.0 = 1000000, so lowering changes nothing and no bitrate
  // notice is sent.
  config->setVideoBitrateLowBandwidthScalingFactor(1.0f);
  auto encoder = ZORVH264Encoder::make();
  auto sink = std::make_shared<Sink>();
  auto caster = std::make_shared<FakeBroadcaster>();
  encoder->registerSink(sink);
  encoder->prepareForBroadcast(config);
  ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
  encoder->registerBroadcaster(caster);
  auto frame = patternFrame(64, 64, 0);
  uint64_t t = 0;
  for (int i = 0; i < 30; ++i) encoder->videoFrameWasCaptured(frame, frameTime(t++), frameTime(1));
  caster->broadcasting = true;
  std::vector<std::string> heard;
  // The gaps run from just above half the limit to above the limit. Only 21, the first gap above
  // 20, produces "bandwidth" and "pause"; at 22 the encoder is already paused.
  for (uint64_t gap : {11, 12, 14, 16, 18, 20, 21, 22}) {
    caster->sent = encoder->frameEncodeCount() - gap;
    encoder->videoFrameWasCaptured(frame, frameTime(t++), frameTime(1));
    for (auto& line : caster->take()) heard.push_back(line);
    EXPECT_EQ(encoder->targetBitRate(), 1000000u) << gap;
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"bandwidth", "pause"}));
  std::lock_guard<std::mutex> lock(sink->mutex);
  EXPECT_TRUE(sink->bitrates.empty());
}

// The pause (the adaptation's last step) does not outlive its broadcast: a stop
// lifts it, and the next broadcast encodes its first frames without a "resume".
TEST(ZORVH264Encoder, AStopLiftsThePause) {
  auto config = makeConfig(64, 64, 10, 1000000);
  config->setVideoFrameBufferSizeMultiplier(2);  // pause above a backlog of 20
  config->setVideoFrameRateLowBandwidthSkipCount(4);
  auto encoder = ZORVH264Encoder::make();
  auto caster = std::make_shared<FakeBroadcaster>();
  encoder->prepareForBroadcast(config);
  ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
  encoder->registerBroadcaster(caster);
  auto frame = patternFrame(64, 64, 0);
  uint64_t t = 0;
  for (int i = 0; i < 25; ++i) encoder->videoFrameWasCaptured(frame, frameTime(t++), frameTime(1));
  caster->broadcasting = true;
  // 25 frames encoded and none sent makes a backlog of 25, above the limit of 20, so the next
  // frame pauses the encoder.
  caster->sent = 0;  // a backlog of 25
  encoder->videoFrameWasCaptured(frame, frameTime(t++), frameTime(1));
  ASSERT_TRUE(encoder->encoderPaused());

  // The stop itself lifts the pause. Whatever the stop reports is discarded by the take() below,
  // so the later empty log shows that the new broadcast sends no "resume".
  encoder->stopBroadcasting();
  EXPECT_FALSE(encoder->encoderPaused());
  caster->take();
  ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
  EXPECT_FALSE(encoder->encoderPaused());
  for (uint64_t i = 1; i <= 4; ++i) {
    caster->sent = encoder->frameEncodeCount();  // the link keeps up
    encoder->videoFrameWasCaptured(frame, frameTime(t++), frameTime(1));
    // The encode count restarts at 0 for the new broadcast, and with the link keeping up each
    // frame is encoded.
    EXPECT_EQ(encoder->frameEncodeCount(), i) << "no frame of the new broadcast is skipped";
  }
  EXPECT_EQ(encoder->frameSkipCount(), 0u);
  EXPECT_TRUE(caster->take().empty());
  encoder->stopBroadcasting();
}

TEST(ZORVH264Encoder, BitrateSettersTellTheBroadcasterOncePerChange) {
  auto encoder = ZORVH264Encoder::make();
  auto caster = std::make_shared<FakeBroadcaster>();
  encoder->registerBroadcaster(caster);
  // There is no session yet, so the setter notifies nobody.
  encoder->setTargetBitRate(500000);  // no session: nothing to tell
  EXPECT_TRUE(caster->take().empty());
  encoder->prepareForBroadcast(makeConfig(64, 64, 30, 800000));
  ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
  EXPECT_EQ(encoder->originalBitRate(), 800000u);  // the session starts at the configured rate
  encoder->setTargetBitRate(600000);
  encoder->setLimitedBitRate(300000);
  encoder->setLimitedBitRate(600000);
  // Each notice is (new, previous): 600000 replaces the configured 800000, the limit 300000
  // replaces 600000, and the limit 600000 replaces 300000.
  EXPECT_EQ(caster->take(),
            (std::vector<std::string>{"bitrate 600000 800000", "bitrate 300000 600000", "bitrate 600000 300000"}));
  // A new configuration while broadcasting applies its bitrate.
  encoder->prepareForBroadcast(makeConfig(64, 64, 30, 900000));
  EXPECT_EQ(encoder->targetBitRate(), 900000u);
  EXPECT_EQ(caster->take(), (std::vector<std::string>{"bitrate 900000 600000"}));
  // Once unregistered, the broadcaster hears no further changes.
  encoder->unregisterBroadcaster(caster);
  encoder->setTargetBitRate(1000000);
  EXPECT_TRUE(caster->take().empty());
}

TEST(ZORVH264Encoder, SessionSizeProfileAndRefusals) {
  struct Case {
    uint64_t w, h, rate;
    int32_t sessionW, sessionH;
    uint8_t profile;  // 66 baseline, 77 main
  };
  // Odd edges are rounded down to even: 321 x 241 becomes a 320 x 240 session. 640 x 358 gets
  // baseline while 640 x 360 gets main, and a rate of 0 is still accepted.
  const Case cases[] = {
      {640, 358, 30, 640, 358, 66}, {640, 360, 30, 640, 360, 77},
      {321, 241, 30, 320, 240, 66}, {64, 64, 0, 64, 64, 66},  // frame rate 0: no key-frame duration to divide
      {96, 64, 30, 96, 64, 66},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.rate);
    auto encoder = ZORVH264Encoder::make();
    auto sink = std::make_shared<Sink>();
    encoder->registerSink(sink);
    encoder->prepareForBroadcast(makeConfig(c.w, c.h, c.rate));
    ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
    EXPECT_EQ(encoder->sessionWidth(), c.sessionW);
    EXPECT_EQ(encoder->sessionHeight(), c.sessionH);
    encoder->videoFrameWasCaptured(patternFrame(c.w, c.h, 0), frameTime(0), frameTime(1));
    ASSERT_TRUE(sink->waitFor(1));
    // The first sample's SPS shows the session's real size and profile, independent of the
    // encoder's own accessors.
    auto format = sink->taken()[0]->videoFormatDescription();
    ASSERT_TRUE(format && format->spsInfo());
    EXPECT_EQ(format->spsInfo()->width, c.sessionW);
    EXPECT_EQ(format->spsInfo()->height, c.sessionH);
    EXPECT_EQ(format->spsInfo()->profileIdc, c.profile);
    encoder->stopBroadcasting();
  }

  // A size the session refuses is the start's error, and the encoder stays idle.
  auto encoder = ZORVH264Encoder::make();
  // An 8 x 8 session is refused. The start reports kVTParameterErr with the creation error's text
  // and stays idle, so later frames are not even counted.
  encoder->prepareForBroadcast(makeConfig(8, 8));
  auto status = encoder->startBroadcasting();
  EXPECT_TRUE(status->isIdle());
  ASSERT_TRUE(status->error());
  EXPECT_EQ(status->error()->code, platform::kVTParameterErr);
  EXPECT_EQ(status->error()->description, std::optional<std::string>("VTCompressionSessionCreate error"));
  encoder->videoFrameWasCaptured(patternFrame(8, 8, 0), frameTime(0), frameTime(1));
  EXPECT_EQ(encoder->frameCaptureCount(), 0u);
  // Without a configuration there is nothing to start either.
  EXPECT_TRUE(ZORVH264Encoder::make()->startBroadcasting()->error());
}

TEST(ZORVH264Encoder, EncodesDecodableFramesInOrder) {
  constexpr size_t kW = 320, kH = 240;
  constexpr int kFrames = 20;
  auto encoder = ZORVH264Encoder::make();
  auto sink = std::make_shared<Sink>();
  encoder->registerSink(sink);
  encoder->prepareForBroadcast(makeConfig(kW, kH, 30, 2000000));
  ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
  for (int i = 0; i < kFrames; ++i) {
    // Each frame carries index 1000 + i, so the decoded pictures can be checked for order.
    encoder->videoFrameWasCaptured(patternFrame(kW, kH, 1000 + i), frameTime(i), frameTime(1));
  }
  ASSERT_TRUE(sink->waitFor(kFrames));
  auto samples = sink->taken();
  ASSERT_EQ(samples.size(), size_t(kFrames));
  // The stream must open with a key frame for the decoder to start from.
  EXPECT_TRUE(samples[0]->isKeyFrame());
  for (int i = 0; i < kFrames; ++i) {
    const auto& s = samples[i];
    // Presentation times pass through unchanged from the captured frames.
    EXPECT_EQ(s->presentationTimeStamp(), frameTime(i));
    // AVCC: 4-byte lengths that add up to the sample.
    size_t at = 0;
    // Walks the AVCC units, each a 4-byte big-endian length followed by its bytes. Bytes 00 00 01
    // 2c give 300, so the next unit starts 304 bytes later; consistent framing ends exactly at the
    // sample's size.
    while (at + 4 <= s->size()) {
      const uint8_t* p = s->data() + at;
      at += 4 + ((size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3]);
    }
    EXPECT_EQ(at, s->size()) << "sample " << i;
  }

  std::mutex mutex;
  std::vector<uint64_t> indexes;
  auto decoder = platform::DecompressionSession::create(
      samples[0]->videoFormatDescription(),
      [&](int32_t status, uint32_t, const PixelBufferRef& image, MediaTime, MediaTime) {
        std::lock_guard<std::mutex> lock(mutex);
        // Skips failed or empty decodes. A frame whose index cannot be read is recorded as 0,
        // which fails the comparison.
        if (status == 0 && image) indexes.push_back(platform::SyntheticCamera::readFrameIndex(*image).value_or(0));
      });
  ASSERT_TRUE(decoder);
  // Decodes every sample in order with flags 0, then waits for asynchronous output before
  // comparing the indexes.
  for (const auto& s : samples) ASSERT_EQ(decoder->decodeFrame(s, 0), 0);
  decoder->waitForAsynchronousFrames();
  std::vector<uint64_t> expected;
  for (int i = 0; i < kFrames; ++i) expected.push_back(1000 + i);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(indexes, expected);
}

TEST(ZORVH264Encoder, InvalidTimeIsStampedWithTheClock) {
  // A manual clock fixed at 5000000000 ns. The frame with an invalid time must come out stamped
  // with exactly this value.
  platform::ManualClock clock(5'000'000'000);
  auto encoder = ZORVH264Encoder::make();
  auto sink = std::make_shared<Sink>();
  encoder->registerSink(sink);
  encoder->prepareForBroadcast(makeConfig(64, 64));
  ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
  // The 1/30 duration must come out rescaled to nanoseconds, as the check below shows.
  encoder->videoFrameWasCaptured(patternFrame(64, 64, 0), MediaTime::invalid(), MediaTime::make(1, 30));
  ASSERT_TRUE(sink->waitFor(1));
  const auto s = sink->taken()[0];
  EXPECT_EQ(s->presentationTimeStamp(), MediaTime::make(5'000'000'000, kNs));
  EXPECT_EQ(s->presentationTimeStamp().timescale, kNs);
  EXPECT_EQ(s->duration(), MediaTime::make(1, 30).convertScale(kNs));
  EXPECT_EQ(s->duration().timescale, kNs);
  encoder->stopBroadcasting();
}

TEST(ZORVH264Encoder, BitrateChangeMovesTheMeasuredRate) {
  constexpr size_t kW = 320, kH = 240;
  // The fixed seed makes the noise, and so the encoded sizes, the same on every run.
  std::mt19937 rng(7);
  auto encoder = ZORVH264Encoder::make();
  auto sink = std::make_shared<Sink>();
  encoder->registerSink(sink);
  encoder->prepareForBroadcast(makeConfig(kW, kH, 30, 200000));
  ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
  uint64_t t = 0;
  // Sums the byte sizes of samples [from, to) from a snapshot of the sink's list.
  auto bytesOf = [&](size_t from, size_t to) {
    size_t n = 0;
    auto samples = sink->taken();
    for (size_t i = from; i < to; ++i) n += samples[i]->size();
    return n;
  };
  // Three seconds at each rate; the last second of each is measured (the rate
  // buffer drains a lowering in about a second).
  for (int i = 0; i < 90; ++i, ++t)
    encoder->videoFrameWasCaptured(texturedFrame(kW, kH, int(t), rng), frameTime(t), frameTime(1));
  ASSERT_TRUE(sink->waitFor(90));
  encoder->setTargetBitRate(2000000);
  for (int i = 0; i < 90; ++i, ++t)
    encoder->videoFrameWasCaptured(texturedFrame(kW, kH, int(t), rng), frameTime(t), frameTime(1));
  ASSERT_TRUE(sink->waitFor(180));
  // (A limited rate would be restored at once here: nothing is behind.)
  encoder->setTargetBitRate(200000);
  for (int i = 0; i < 90; ++i, ++t)
    encoder->videoFrameWasCaptured(texturedFrame(kW, kH, int(t), rng), frameTime(t), frameTime(1));
  ASSERT_TRUE(sink->waitFor(270));
  // Measures the last 30 frames, one second at 30 fps, of each three-second stage: frames 60-89,
  // 150-179 and 240-269. The high stage must be more than 3 times each low one, against a 10x
  // ratio of rates.
  const size_t low = bytesOf(60, 90), high = bytesOf(150, 180), lowAgain = bytesOf(240, 270);
  EXPECT_GT(high, 3 * low) << low << " " << high;
  EXPECT_GT(high, 3 * lowAgain) << lowAgain << " " << high;
  encoder->stopBroadcasting();
}

TEST(ZORVH264Encoder, StopAndStartAtOnceKeepsVideoFlowing) {
  auto queue = platform::SerialQueue::make("test.capture");
  auto encoder = ZORVH264Encoder::make();
  auto sink = std::make_shared<Sink>();
  encoder->registerSink(sink);
  // Hands the encoder this queue as the capture queue. The frames below are sent through it, the
  // way a camera thread would.
  encoder->videoCaptureUsingQueue(queue);
  encoder->prepareForBroadcast(makeConfig(64, 64));
  ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
  auto frame = patternFrame(64, 64, 0);
  auto feed = [&](uint64_t from, uint64_t n) {
    for (uint64_t i = from; i < from + n; ++i) {
      // Each queued call captures the encoder's shared_ptr by value, keeping the encoder alive
      // until the call runs.
      queue->async([encoder, frame, i] { encoder->videoFrameWasCaptured(frame, frameTime(i), frameTime(1)); });
    }
  };
  feed(0, 5);
  ASSERT_TRUE(sink->waitFor(5));  // a stop drops frames not yet encoded
  queue->drain();
  // The stop reports idle at once, and the restart follows before the queue has run anything.
  EXPECT_TRUE(encoder->stopBroadcasting()->isIdle());
  ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
  feed(5, 5);
  queue->drain();
  EXPECT_TRUE(encoder->getStatus()->isBroadcasting());
  // The five frames fed after the restart are counted from 0 for the new session.
  EXPECT_EQ(encoder->frameEncodeCount(), 5u);  // counted afresh for the new session
  ASSERT_TRUE(sink->waitFor(10)) << sink->taken().size();

  // A stop alone ends the session once the capture queue gets to it.
  encoder->stopBroadcasting();
  queue->drain();
  // Draining runs the stop's work on the queue, after which the session has no width.
  EXPECT_EQ(encoder->sessionWidth(), 0);
  feed(10, 3);
  queue->drain();
  // Frames after the stop are not even counted as captured.
  EXPECT_EQ(encoder->frameCaptureCount(), 0u);
}

// A configuration changed during a broadcast: a new bitrate goes to the session
// in force; a new size, frame rate or key-frame interval makes a new session on
// the capture queue, whose first sample is a key frame of the new size. The
// pacing counts go on either way.
TEST(ZORVH264Encoder, ASessionSettingChangedLiveMakesANewSession) {
  struct Case {
    const char* name;
    std::shared_ptr<ZORVStreamConfig> config;
    bool newSession;
  };
  // A bitrate change alone keeps the session, so sample 5 is not a key frame. A change in size,
  // frame rate or key-frame interval starts a new session, whose first sample is one.
  const Case cases[] = {
      {"bitrate", makeConfig(320, 240, 30, 500000), false},
      {"size", makeConfig(640, 480), true},
      {"frame rate", makeConfig(320, 240, 15), true},
      {"key-frame interval",
       [] {
         auto c = makeConfig(320, 240);
         c->setVideoKeyFrameInterval(60);
         return c;
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = platform::SerialQueue::make("test.capture");
    auto encoder = ZORVH264Encoder::make();
    auto sink = std::make_shared<Sink>();
    encoder->registerSink(sink);
    encoder->videoCaptureUsingQueue(queue);
    encoder->prepareForBroadcast(makeConfig(320, 240));
    ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
    // The frames after the change use the new configuration's size, so the new session gets frames
    // of its own shape.
    const size_t w = c.config->videoWidth(), h = c.config->videoHeight();
    auto feed = [&](uint64_t from, size_t width, size_t height) {
      auto frame = patternFrame(width, height, from);
      for (uint64_t i = from; i < from + 5; ++i) {
        queue->async([encoder, frame, i] { encoder->videoFrameWasCaptured(frame, frameTime(i), frameTime(1)); });
      }
    };
    feed(0, 320, 240);
    ASSERT_TRUE(sink->waitFor(5));
    // Applies the new configuration mid-broadcast. The drain lets any session rebuild on the
    // capture queue finish before the checks.
    encoder->prepareForBroadcast(c.config);
    queue->drain();
    EXPECT_EQ(encoder->sessionWidth(), int32_t(w));
    EXPECT_EQ(encoder->sessionHeight(), int32_t(h));
    EXPECT_EQ(encoder->targetBitRate(), c.config->videoBitrate());
    feed(5, w, h);
    queue->drain();
    ASSERT_TRUE(sink->waitFor(10));
    // Sample 5 is the first one encoded after the change.
    const auto after = sink->taken()[5];
    EXPECT_EQ(after->isKeyFrame(), c.newSession);
    auto format = after->videoFormatDescription();
    ASSERT_TRUE(format && format->spsInfo());
    EXPECT_EQ(format->spsInfo()->width, int32_t(w));
    EXPECT_EQ(format->spsInfo()->height, int32_t(h));
    // The encode count runs on to 10 across the change, rebuild or not.
    EXPECT_EQ(encoder->frameEncodeCount(), 10u);
    EXPECT_TRUE(encoder->getStatus()->isBroadcasting());
    encoder->stopBroadcasting();
    queue->drain();
  }
}

TEST(ZORVH264Encoder, BackgroundResendsTheFirstSampleWithNewTiming) {
  auto queue = platform::SerialQueue::make("test.capture");
  auto config = makeConfig(64, 64);
  config->setBackgroundBroadcastEnabled(true);

  // Before any sample exists a background frame sends nothing but still counts.
  {
    auto encoder = ZORVH264Encoder::make();
    auto sink = std::make_shared<Sink>();
    encoder->registerSink(sink);
    encoder->prepareForBroadcast(config);
    ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
    // With background broadcast enabled, an interruption switches the encoder to background
    // encoding.
    encoder->videoCaptureInterruptionStarted();
    EXPECT_TRUE(encoder->encodingInBackground());
    // No sample exists yet to resend, so nothing reaches the sink, but the frame still counts as
    // encoded.
    encoder->videoFrameWasCaptured(patternFrame(64, 64, 1), frameTime(0), frameTime(1));
    EXPECT_EQ(encoder->frameEncodeCount(), 1u);
    EXPECT_TRUE(sink->taken().empty());
  }

  auto encoder = ZORVH264Encoder::make();
  auto sink = std::make_shared<Sink>();
  encoder->registerSink(sink);
  encoder->videoCaptureUsingQueue(queue);
  encoder->prepareForBroadcast(config);
  ASSERT_TRUE(encoder->startBroadcasting()->isBroadcasting());
  // All-white frames, although the decode at the end shows the first sample dark.
  auto white = PixelBuffer::allocate(64, 64);
  std::memset(white->baseAddress(), 0xff, white->dataSize());
  // Called directly on the test thread rather than through the queue.
  for (uint64_t i = 0; i < 3; ++i) encoder->videoFrameWasCaptured(white, frameTime(i), frameTime(1));
  ASSERT_TRUE(sink->waitFor(3));
  const auto first = sink->taken()[0];

  encoder->videoCaptureInterruptionStarted();
  for (uint64_t i = 3; i < 5; ++i) encoder->videoFrameWasCaptured(white, frameTime(i), frameTime(1));
  ASSERT_TRUE(sink->waitFor(5));
  auto samples = sink->taken();
  // Background frames resend the first sample's bytes unchanged, each stamped with its own frame
  // time.
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(samples[i]->presentationTimeStamp(), frameTime(i));
    ASSERT_EQ(samples[i]->size(), first->size());
    EXPECT_EQ(std::memcmp(samples[i]->data(), first->data(), first->size()), 0);
  }
  EXPECT_EQ(encoder->frameEncodeCount(), 5u);

  // The end rebuilds the session on the capture queue and keeps the count.
  encoder->videoCaptureInterruptionEnded();
  queue->drain();
  EXPECT_FALSE(encoder->encodingInBackground());
  EXPECT_TRUE(encoder->getStatus()->isBroadcasting());
  EXPECT_EQ(encoder->frameEncodeCount(), 5u);
  EXPECT_EQ(encoder->frameCaptureCount(), 0u);

  // The first sample was black (the first frame is replaced): decoded, it is dark.
  std::mutex mutex;
  PixelBufferRef decoded;
  auto decoder = platform::DecompressionSession::create(
      first->videoFormatDescription(), [&](int32_t, uint32_t, const PixelBufferRef& image, MediaTime, MediaTime) {
        std::lock_guard<std::mutex> lock(mutex);
        // Keeps only the first decoded picture.
        if (image && !decoded) decoded = image;
      });
  ASSERT_TRUE(decoder);
  ASSERT_EQ(decoder->decodeFrame(first, 0), 0);
  decoder->waitForAsynchronousFrames();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_TRUE(decoded);
  // Reads the second byte of pixel (32, 32), the centre of the 64 x 64 picture. A value below 40
  // is dark, where the white input would be near 255.
  EXPECT_LT(decoded->baseAddress()[decoded->bytesPerRow() * 32 + 32 * 4 + 1], 40);
  encoder->stopBroadcasting();
}

}  // namespace
}  // namespace zorva
