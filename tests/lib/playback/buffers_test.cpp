// The preroll and display buffers: order, hand-over to the delegate, and that
// every sample a buffer holds is let go exactly when it leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <vector>

#include <zorva/platform/MediaSample.h>

#include "playback/ZORVAudioDataPrerollBuffer.h"
#include "playback/ZORVSampleBufferPrerollBuffer.h"
#include "playback/ZORVSampleDisplayBuffer.h"

namespace zorva {
namespace {

using platform::MediaSample;
using platform::MediaSampleRef;
using platform::MediaTime;

// Each call makes a new owned sample with the same five payload bytes, a presentation time of `ms`
// on a 1000 timescale and a 33 ms duration; the release test needs every sample to be separate so
// its weak_ptr can expire on its own.
MediaSampleRef sampleAt(int64_t ms) {
  auto s = MediaSample::createOwned({0, 0, 0, 1, 0x65});
  platform::SampleTiming t;
  t.presentationTimeStamp = MediaTime::make(ms, 1000);
  t.duration = MediaTime::make(33, 1000);
  s->setTiming(t);
  return s;
}

// Serves as the delegate for both video buffers: it records each handed sample's time and the
// buffer's count at the moment of the call, and always returns true.
struct VideoRecorder : ZORVSampleBufferPrerollBufferDelegate, ZORVSampleDisplayBufferDelegate {
  std::vector<int64_t> times;
  std::vector<uint32_t> countsSeen;
  bool prerollBuffer(ZORVSampleBufferPrerollBuffer& b, const MediaSampleRef& s) override {
    times.push_back(s->presentationTimeStamp().value);
    countsSeen.push_back(b.sampleCount());
    return true;
  }
  bool displayBuffer(ZORVSampleDisplayBuffer& b, const MediaSampleRef& s) override {
    times.push_back(s->presentationTimeStamp().value);
    countsSeen.push_back(b.sampleCount());
    return true;
  }
};

// The display buffer sorts by presentation time and keeps duplicates. Its four appends come out as
// 1000, 1000, 2000, 3000; the fifth pop finds the buffer empty and makes no call, so only four
// times are recorded.
TEST(PlaybackBuffers, DisplayBufferHandsFramesOverInPresentationOrder) {
  ZORVSampleDisplayBuffer buffer("videoRender");
  auto rec = std::make_shared<VideoRecorder>();
  buffer.setDelegate(rec);
  buffer.popBuffer();  // empty: no call
  for (int64_t t : {3000, 1000, 2000, 1000}) buffer.appendSampleBuffer(sampleAt(t));
  for (int i = 0; i < 5; ++i) buffer.popBuffer();
  EXPECT_EQ(rec->times, (std::vector<int64_t>{1000, 1000, 2000, 3000}));
  // The popped frame has left when the delegate looks at the count.
  EXPECT_EQ(rec->countsSeen, (std::vector<uint32_t>{3, 2, 1, 0}));
}

// With frames sorted to 1000, 2000, 3000, the predicate `head < lateBeforeMs` is tested from the
// front and stops at the first miss. For example, 3000 drops 1000 and 2000 but not 3000 itself,
// which leaves 1 frame, and the last one dropped is 2000.
TEST(PlaybackBuffers, DisplayBufferDropsLateFramesFromTheFront) {
  struct Case {
    int64_t lateBeforeMs;  // a frame earlier than this is late
    uint32_t dropped;
    int64_t lastDroppedMs;  // -1: none
    uint32_t left;
  };
  // Frames at 1000, 2000, 3000, looked at from the earliest; the last goes too.
  for (const Case& c : {Case{500, 0, -1, 3}, Case{1000, 0, -1, 3}, Case{1001, 1, 1000, 2}, Case{3000, 2, 2000, 1},
                        Case{99000, 3, 3000, 0}}) {
    SCOPED_TRACE(c.lateBeforeMs);
    ZORVSampleDisplayBuffer buffer("videoRender");
    for (int64_t t : {3000, 1000, 2000}) buffer.appendSampleBuffer(sampleAt(t));
    // This starts invalid, so a call that drops nothing leaves it invalid, and that reads as -1.
    MediaTime last = MediaTime::invalid();
    const uint32_t dropped = buffer.dropFirstWhile([&](MediaTime head) { return head.value < c.lateBeforeMs; }, &last);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(buffer.sampleCount(), c.left);
    EXPECT_EQ(last.isValid() ? last.value : -1, c.lastDroppedMs);
  }
}

// Unlike the display buffer, the preroll buffer keeps append order. Index 1 is the second sample
// appended (1000), and index 3 equals the count, so its time is invalid and the removal does
// nothing.
TEST(PlaybackBuffers, VideoPrerollIsFirstInFirstOutAndCountsWithoutThePoppedSample) {
  ZORVSampleBufferPrerollBuffer buffer("video");
  auto rec = std::make_shared<VideoRecorder>();
  buffer.setDelegate(rec);
  buffer.popBuffer();
  for (int64_t t : {3000, 1000, 2000}) buffer.appendSampleBuffer(sampleAt(t), 1);
  EXPECT_EQ(buffer.sampleTimeAtIndex(1), MediaTime::make(1000, 1000));
  EXPECT_FALSE(buffer.sampleTimeAtIndex(3).isValid());
  buffer.removeSampleAtIndex(3);  // index == count: nothing
  EXPECT_EQ(buffer.sampleCount(), 3u);
  for (int i = 0; i < 3; ++i) buffer.popBuffer();
  EXPECT_EQ(rec->times, (std::vector<int64_t>{3000, 1000, 2000}));
  EXPECT_EQ(rec->countsSeen, (std::vector<uint32_t>{2, 1, 0}));
}

// Six samples at 1000..1500 sit at indices 0..5. For example, {1300} with target 1000 has no key
// frame at or before the target, so it takes the first after, 1300 at index 3. For {1000} with
// target 1000, the key at index 0 is the oldest and never counts, so 1200 at index 2 wins.
TEST(PlaybackBuffers, VideoPrerollFindsTheKeyFrameToGoOnFrom) {
  struct Case {
    std::vector<int64_t> keyFramesMs;  // of samples every 100 ms from 1000 to 1500
    int64_t targetMs;
    size_t index;
  };
  // The last key frame at or before the target, else the first after it; the
  // oldest sample never counts, and without a later key frame there is none.
  for (const Case& c :
       {Case{{1000, 1200, 1400}, 1250, 2}, Case{{1000, 1200, 1400}, 1200, 2}, Case{{1000, 1200, 1400}, 1000, 2},
        Case{{1000, 1200, 1400}, 1450, 4}, Case{{1000, 1200, 1400}, 99000, 4}, Case{{1300}, 1000, 3},
        Case{{1000}, 1400, 0}, Case{{}, 1400, 0}}) {
    SCOPED_TRACE(c.targetMs);
    ZORVSampleBufferPrerollBuffer buffer("video");
    for (int64_t t = 1000; t <= 1500; t += 100) {
      const bool key = std::find(c.keyFramesMs.begin(), c.keyFramesMs.end(), t) != c.keyFramesMs.end();
      // The second argument is the per-sample key-frame flag that this test sets from
      // `keyFramesMs`.
      buffer.appendSampleBuffer(sampleAt(t), key ? 1 : 0);
    }
    EXPECT_EQ(buffer.keyFrameIndexFor(MediaTime::make(c.targetMs, 1000)), c.index);
  }
}

// `held` alternates between preroll and display samples for times 1, 2, 3. One pop from each
// releases both t=1 samples (held[0] and held[1]), while held[2], the preroll's t=2 sample, stays
// alive.
TEST(PlaybackBuffers, ResetFlushAndPopReleaseEverySampleOnce) {
  ZORVSampleBufferPrerollBuffer preroll("video");
  ZORVSampleDisplayBuffer display("videoRender");
  std::vector<std::weak_ptr<MediaSample>> held;
  for (int64_t t : {1, 2, 3}) {
    // `a` and `b` die at the end of each iteration, so the buffers hold the only strong
    // references, and an expired weak_ptr proves the buffer let go.
    auto a = sampleAt(t), b = sampleAt(t);
    held.push_back(a);
    held.push_back(b);
    preroll.appendSampleBuffer(a, 0);
    display.appendSampleBuffer(b);
  }
  preroll.popBuffer();  // no delegate: the sample still goes
  display.popBuffer();
  EXPECT_TRUE(held[0].expired());
  EXPECT_TRUE(held[1].expired());
  EXPECT_FALSE(held[2].expired());
  preroll.reset();
  display.flush();
  for (auto& w : held) EXPECT_TRUE(w.expired());
  EXPECT_EQ(preroll.sampleCount(), 0u);
  EXPECT_EQ(display.sampleCount(), 0u);
}

// Copies each packet's bytes into its own vector and counts pops that found nothing queued.
struct AudioRecorder : ZORVAudioDataPrerollBufferDelegate, ZORVAudioDataPrerollBufferDelegate::DidFailToPopBuffer {
  std::vector<std::vector<uint8_t>> packets;
  int failures = 0;
  void prerollBuffer(ZORVAudioDataPrerollBuffer&, const uint8_t* data, uint32_t length, MediaTime) override {
    packets.emplace_back(data, data + length);
  }
  void didFailToPopBuffer(ZORVAudioDataPrerollBuffer&) override { ++failures; }
};

TEST(PlaybackBuffers, AudioPrerollCopiesPacketsAndReportsAnEmptyPop) {
  ZORVAudioDataPrerollBuffer buffer("audio");
  auto rec = std::make_shared<AudioRecorder>();
  buffer.setDelegate(rec);
  // This is the value a fresh buffer reports before any data arrives.
  EXPECT_DOUBLE_EQ(buffer.audioFrameDuration(), 0.03);
  buffer.popBuffer();
  EXPECT_EQ(rec->failures, 1);
  EXPECT_TRUE(rec->packets.empty());

  std::vector<uint8_t> bytes{1, 2, 3};
  buffer.appendData(bytes.data(), 3, MediaTime::make(10, 1000));
  bytes.assign({9, 9, 9});  // the buffer kept its own copy
  // Only two bytes of the overwritten vector are taken, so this packet is {9, 9}.
  buffer.appendData(bytes.data(), 2, MediaTime::make(20, 1000));

  const uint8_t direct[] = {7};
  // The packet goes straight to the delegate, bypassing the queue: the queued count stays 2, but
  // the last popped time becomes 99.
  buffer.popBufferWith(direct, 1, MediaTime::make(99, 1000));
  EXPECT_EQ(buffer.frameCount(), 2u);
  EXPECT_EQ(buffer.lastPoppedPresentationTime(), MediaTime::make(99, 1000));

  buffer.popBuffer();
  buffer.popBuffer();
  EXPECT_EQ(rec->packets, (std::vector<std::vector<uint8_t>>{{7}, {1, 2, 3}, {9, 9}}));
  EXPECT_EQ(buffer.lastPoppedPresentationTime(), MediaTime::make(20, 1000));
  EXPECT_EQ(rec->failures, 1);
}

// A buffer built without an id takes the current UTC time, in this textual form, as its id; a
// given id is kept as is.
TEST(PlaybackBuffers, AnEmptyIdIsTheCurrentDate) {
  const std::regex date(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000)");
  EXPECT_TRUE(std::regex_match(ZORVAudioDataPrerollBuffer().uniqueId(), date));
  EXPECT_TRUE(std::regex_match(ZORVSampleDisplayBuffer().uniqueId(), date));
  EXPECT_EQ(ZORVSampleBufferPrerollBuffer("video").uniqueId(), "video");
}

}  // namespace
}  // namespace zorva
