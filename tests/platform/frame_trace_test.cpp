/*
 * Checks that frameTraceKey rounds a presentation time to whole milliseconds, and that markFrame
 * and markFrameAt reach the sink only between installing and removing it. record is installed by
 * address and appends each mark to gMarks, which the test clears first because it outlives any
 * single test.
 */
#include <zorva/platform/FrameTrace.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zorva::platform {
namespace {

struct Mark {
  FramePoint point;
  int64_t key, nanos, value;
};
std::vector<Mark> gMarks;
void record(FramePoint point, int64_t key, int64_t nanos, int64_t value) {
  gMarks.push_back({point, key, nanos, value});
}

// Keys must be the milliseconds the broadcaster writes into the stream, or the
// two sides of a latency measurement do not meet.
TEST(FrameTrace, KeyIsThePresentationTimeInWholeMillisecondsHalvesAwayFromZero) {
  struct Case {
    MediaTime time;
    int64_t key;
  };
  const Case cases[] = {
      {MediaTime::make(1'234'499'999, 1'000'000'000), 1234},
      {MediaTime::make(1'234'500'000, 1'000'000'000), 1235},
      {MediaTime::make(-1'500'000, 1'000'000'000), -2},
      {MediaTime::make(4321, 1000), 4321},
      {MediaTime::make(1, 30), 33},
      {MediaTime::invalid(), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(frameTraceKey(c.time), c.key) << c.time.value << "/" << c.time.timescale;
}

TEST(FrameTrace, MarksReachTheInstalledSinkOnlyWhileItIsInstalled) {
  gMarks.clear();
  // No sink is installed yet, so this mark is dropped.
  markFrame(FramePoint::Encoded, 1);
  EXPECT_FALSE(frameTraceEnabled());
  setFrameTraceSink(&record);
  EXPECT_TRUE(frameTraceEnabled());
  const int64_t before = monotonicNanos();
  // 2'000'400'000 ns is 2000.4 ms, which gives key 2000. Its nanos come from the clock at the
  // call, so they are at least before.
  markFrame(FramePoint::Encoded, MediaTime::make(2'000'400'000, 1'000'000'000), 77);
  // markFrameAt passes its own nanos (123) instead of reading the clock.
  markFrameAt(FramePoint::Captured, 5, 123, 9);
  setFrameTraceSink(nullptr);
  // The sink has been removed, so only the two marks above are recorded.
  markFrame(FramePoint::Shown, 3);
  ASSERT_EQ(gMarks.size(), 2u);
  EXPECT_EQ(gMarks[0].point, FramePoint::Encoded);
  EXPECT_EQ(gMarks[0].key, 2000);
  EXPECT_EQ(gMarks[0].value, 77);
  EXPECT_GE(gMarks[0].nanos, before);
  EXPECT_EQ(gMarks[1].point, FramePoint::Captured);
  EXPECT_EQ(gMarks[1].nanos, 123);
  EXPECT_STREQ(framePointName(FramePoint::EncoderInput), "encoder_input");
}

}  // namespace
}  // namespace zorva::platform
