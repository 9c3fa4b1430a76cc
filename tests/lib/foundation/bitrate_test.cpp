#include "foundation/ZCT_BitRate.h"

#include <gtest/gtest.h>

#include <zorva/platform/Clock.h>

namespace zorva {
namespace {

using platform::ManualClock;

TEST(TickClock, ReadsTheInjectedWallClock) {
  ManualClock clock(5'000'000'000, 1'700'000'000'123);
  EXPECT_EQ(getTickMs(), 1'700'000'000'123);
  EXPECT_EQ(getTickUs(), 1'700'000'000'123'000u);
  clock.advanceMillis(7);
  EXPECT_EQ(getTickMs(), 1'700'000'000'130);
}

TEST(TickClock, MicrosecondsHaveMicrosecondResolution) {
  // The system clock: within a few thousand reads one falls between two
  // milliseconds, and both functions read the same clock.
  bool between = false;
  for (int i = 0; i < 1'000'000 && !between; i++) between = getTickUs() % 1000 != 0;
  EXPECT_TRUE(between);
  const int64_t ms = getTickMs();
  const auto us = static_cast<int64_t>(getTickUs());
  EXPECT_GE(us / 1000, ms);
  EXPECT_LE(us / 1000 - ms, 50);
}

TEST(ZCT_BitRate, ShortSpans) {
  struct Case {
    const char* what;
    int64_t firstMs;  // time from the first compute to the second
    uint32_t bytes;   // counted between them
    uint32_t expected;
  };
  const Case cases[] = {
      {"same millisecond as the span start", 0, 5000, 0},
      {"250 bytes per millisecond", 1000, 250'000, 2000},
      {"999 bytes over 1000 ms truncates before the multiplication", 1000, 999, 0},
      {"1000 bytes over 1000 ms", 1000, 1000, 8},
      {"one byte short of 2 bytes/ms", 1500, 2999, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    ZCT_BitRate meter;
    EXPECT_EQ(meter.rateWindow(), 2000u);
    meter.increment(123);  // bytes before the span start are not counted
    EXPECT_EQ(meter.compute(), 0u);
    meter.increment(c.bytes);
    clock.advanceMillis(c.firstMs);
    EXPECT_EQ(meter.compute(), c.expected);
  }
}

TEST(ZCT_BitRate, SpanReachesBackThreeToFiveSecondsWithOneCallPerSecond) {
  ManualClock clock;
  ZCT_BitRate meter;
  EXPECT_EQ(meter.compute(), 0u);  // span starts at t=0
  // 20000 bytes in each of the first four seconds, then nothing.
  // Spans: t1..t4 from t0; t5, t6, t7 from t2; t8.. from t5.
  const uint32_t expected[] = {160, 160, 160, 160, 104, 80, 64, 0, 0};
  for (int second = 1; second <= 9; ++second) {
    SCOPED_TRACE(second);
    clock.advanceMillis(1000);
    if (second <= 4) meter.increment(20000);
    EXPECT_EQ(meter.compute(), expected[second - 1]);
  }
}

TEST(ZCT_BitRate, ResetStartsANewSpan) {
  ManualClock clock;
  ZCT_BitRate meter;
  meter.compute();
  meter.increment(100'000);
  clock.advanceMillis(3000);
  EXPECT_EQ(meter.compute(), 264u);
  meter.reset();
  EXPECT_EQ(meter.totalBytes(), 0u);
  EXPECT_EQ(meter.rateWindow(), 2000u);
  clock.advanceMillis(500);
  EXPECT_EQ(meter.compute(), 0u);
  meter.increment(4000);
  clock.advanceMillis(1000);
  EXPECT_EQ(meter.compute(), 32u);
}

TEST(ZCT_BitRate, WallClockSetBackRestartsTheSpan) {
  ManualClock clock;
  ZCT_BitRate meter;
  meter.compute();
  for (int i = 0; i < 3; ++i) {  // leaves a second span started at t=2
    clock.advanceMillis(1000);
    meter.increment(10'000);
    meter.compute();
  }
  clock.advanceMillis(-60'000);
  meter.increment(10'000);
  EXPECT_EQ(meter.compute(), 0u);
  clock.advanceMillis(1000);
  meter.increment(5000);
  EXPECT_EQ(meter.compute(), 40u);  // only the bytes since the restart
}

}  // namespace
}  // namespace zorva
