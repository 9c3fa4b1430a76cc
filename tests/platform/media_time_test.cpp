/*
 * Checks MediaTime's rational time: a 64-bit value counted in ticks of a positive 32-bit
 * timescale, alongside the non-numeric states invalid, indefinite and the two infinities. Each
 * test builds times with make, fromSeconds or the named constructors. It then reads back value,
 * timescale, the rounded flag, seconds(), ordering, and sums and differences. Table rows run under
 * SCOPED_TRACE so a failure names its inputs. Results that do not fit 64 bits are expected to
 * saturate to an infinity rather than wrap.
 */
#include <zorva/platform/MediaTime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

using zorva::platform::MediaTime;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Ticks per second for nanosecond timescales, used as the fine target scale throughout.
constexpr int32_t kNs = 1'000'000'000;

struct ConvertCase {
  int64_t value;
  int32_t timescale;
  int32_t newTimescale;
  int64_t expected;
  // Whether convertScale is expected to report that precision was lost; exact conversions such as
  // 40/1000 s to 40'000'000 ns must leave it false.
  bool rounded;
};

// Rounding is half away from zero, so negative halves mirror positive ones; for example -1/2 s at
// timescale 1 gives -1 rather than truncating to 0.
TEST(MediaTimeTest, ConvertScaleRoundsHalfAwayFromZero) {
  // The overflow row: kMax/2 is 2^62-1, half of that is 2^61-0.5, which rounds to 2^61, and 2^61
  // equals kMax/4+1.
  const ConvertCase cases[] = {
      {1, 2, 1, 1, true},    // 0.5 -> 1
      {-1, 2, 1, -1, true},  // -0.5 -> -1, not 0
      {3, 2, 1, 2, true},    // 1.5 -> 2
      {-3, 2, 1, -2, true},  // -1.5 -> -2
      {1, 3, 1, 0, true},    // 0.33 -> 0
      {-1, 3, 1, 0, true},
      {2, 3, 1, 1, true},  // 0.67 -> 1
      {-2, 3, 1, -1, true},
      {1001, 30000, 1000, 33, true},  // 33.3666 ms
      {15, 1000, 100, 2, true},       // 1.5 -> 2
      {-15, 1000, 100, -2, true},
      {14, 1000, 100, 1, true},
      {-14, 1000, 100, -1, true},
      {1, 30, kNs, 33'333'333, true},
      {2, 3, kNs, 666'666'667, true},
      {-2, 3, kNs, -666'666'667, true},
      {40, 1000, kNs, 40'000'000, false},
      {7, 1, 7, 49, false},
      // value x newTimescale needs more than 64 bits; the result does not.
      {kMax / 2, kNs, kNs / 2, kMax / 4 + 1, true},
      {kMin, 1, 1, kMin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << "/" << c.timescale << " -> " << c.newTimescale);
    // convertScale computes value times newTimescale over timescale, as in 1001*1000/30000 =
    // 33.37, which rounds to 33.
    MediaTime t = MediaTime::make(c.value, c.timescale).convertScale(c.newTimescale);
    // Stop this row if the result is not numeric, since its value and timescale would mean
    // nothing.
    ASSERT_TRUE(t.isNumeric());
    EXPECT_EQ(t.value, c.expected);
    EXPECT_EQ(t.timescale, c.newTimescale);
    EXPECT_EQ(t.hasBeenRounded(), c.rounded);
  }
}

TEST(MediaTimeTest, ConvertScaleOutOfRangeAndNonNumeric) {
  // kMax seconds in nanoseconds cannot fit 64 bits, so the result saturates to positive infinity;
  // kMin times 2 saturates the other way.
  EXPECT_TRUE(MediaTime::make(kMax, 1).convertScale(kNs).isPositiveInfinity());
  EXPECT_TRUE(MediaTime::make(kMin, 1).convertScale(2).isNegativeInfinity());
  EXPECT_FALSE(MediaTime::invalid().convertScale(kNs).isValid());
  // A zero or negative target timescale yields invalid rather than a division by zero or a sign
  // flip.
  EXPECT_FALSE(MediaTime::make(1, 1).convertScale(0).isValid());
  EXPECT_FALSE(MediaTime::make(1, 1).convertScale(-5).isValid());
  // Infinities and indefinite keep their state through any valid conversion.
  EXPECT_TRUE(MediaTime::positiveInfinity().convertScale(kNs).isPositiveInfinity());
  EXPECT_TRUE(MediaTime::indefinite().convertScale(kNs).isIndefinite());
}

TEST(MediaTimeTest, MakeAndSeconds) {
  // make rejects a timescale that is not positive and returns an invalid time.
  EXPECT_FALSE(MediaTime::make(1, 0).isValid());
  EXPECT_FALSE(MediaTime::make(1, -1000).isValid());
  EXPECT_TRUE(MediaTime::zero().isNumeric());
  EXPECT_EQ(MediaTime::zero().seconds(), 0.0);
  EXPECT_DOUBLE_EQ(MediaTime::make(1500, 1000).seconds(), 1.5);
  EXPECT_DOUBLE_EQ(MediaTime::make(-1, 4).seconds(), -0.25);
  // Both invalid and indefinite report NaN seconds, while the infinities map to the matching
  // double infinities.
  EXPECT_TRUE(std::isnan(MediaTime::invalid().seconds()));
  EXPECT_TRUE(std::isnan(MediaTime::indefinite().seconds()));
  EXPECT_EQ(MediaTime::positiveInfinity().seconds(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(MediaTime::negativeInfinity().seconds(), -std::numeric_limits<double>::infinity());
}

TEST(MediaTimeTest, FromSeconds) {
  struct Case {
    double seconds;
    int32_t timescale;
    int64_t expected;
  };
  const Case cases[] = {
      {1.0 / 30, kNs, 33'333'333},   {0.04, 1000, 40}, {2.5, 1, 3}, {-2.5, 1, -3}, {-0.4, 1, 0},
      {12345.678, 1000, 12'345'678},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    MediaTime t = MediaTime::fromSeconds(c.seconds, c.timescale);
    ASSERT_TRUE(t.isNumeric());
    EXPECT_EQ(t.value, c.expected);
    EXPECT_EQ(t.timescale, c.timescale);
  }
  // NaN input or a zero timescale gives invalid.
  EXPECT_FALSE(MediaTime::fromSeconds(std::nan(""), 1000).isValid());
  EXPECT_FALSE(MediaTime::fromSeconds(1.0, 0).isValid());
  // Seconds far beyond the 64-bit range saturate to the signed infinity, as does an actual
  // infinity.
  EXPECT_TRUE(MediaTime::fromSeconds(1e300, kNs).isPositiveInfinity());
  EXPECT_TRUE(MediaTime::fromSeconds(-1e300, kNs).isNegativeInfinity());
  EXPECT_TRUE(MediaTime::fromSeconds(INFINITY, 1).isPositiveInfinity());
}

TEST(MediaTimeTest, CompareIsExactAcrossTimescalesAndTotal) {
  // Times that doubles cannot tell apart still compare exactly.
  MediaTime big = MediaTime::make(kMax, kNs);
  // Both values as doubles are about 9.22e9 seconds, too close to tell apart, so compare must
  // cross-multiply exactly.
  MediaTime bigMinusOne = MediaTime::make(kMax - 1, kNs);
  EXPECT_LT(bigMinusOne, big);
  EXPECT_EQ(MediaTime::make(1, 2), MediaTime::make(500, 1000));
  // 1/3 s is 333'333'333.3 ns, so it lies strictly between these two neighbours.
  EXPECT_LT(MediaTime::make(1, 3), MediaTime::make(333'333'334, kNs));
  EXPECT_GT(MediaTime::make(1, 3), MediaTime::make(333'333'333, kNs));
  // -1/2 is below -1/3, so signs must be kept through the cross-multiplication.
  EXPECT_LT(MediaTime::make(-1, 2), MediaTime::make(-1, 3));

  // -inf < numeric < indefinite < +inf < invalid; invalids are all equal.
  const MediaTime order[] = {MediaTime::negativeInfinity(), MediaTime::make(kMin, 1),      MediaTime::make(kMax, 1),
                             MediaTime::indefinite(),       MediaTime::positiveInfinity(), MediaTime::invalid()};
  for (size_t i = 0; i < std::size(order); ++i) {
    for (size_t j = 0; j < std::size(order); ++j) {
      // Indices give the expected sign, so every pair in order is checked both ways and against
      // itself.
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(MediaTime::compare(order[i], order[j]), expected) << i << " vs " << j;
    }
  }
  // A zero timescale makes the second time invalid, and invalids compare equal to each other.
  EXPECT_EQ(MediaTime::compare(MediaTime::invalid(), MediaTime::make(5, 0)), 0);
  // Zero at a valid timescale is numeric and must not be mistaken for the invalid state.
  EXPECT_NE(MediaTime::make(0, 1000), MediaTime::invalid());
}

TEST(MediaTimeTest, AddAndSubtract) {
  struct Case {
    MediaTime a, b;
    // Expected results are expressed at the shared timescale, the least common multiple of both
    // operands' timescales when it fits.
    int64_t sumValue, diffValue;
    int32_t timescale;
  };
  const Case cases[] = {
      {MediaTime::make(1, 1000), MediaTime::make(2, 1000), 3, -1, 1000},
      {MediaTime::make(1, 2), MediaTime::make(1, 3), 5, 1, 6},  // lcm
      {MediaTime::make(40, 1000), MediaTime::make(1, 30), 220, 20, 3000},
      {MediaTime::make(-7, 4), MediaTime::make(3, 4), -4, -10, 4},
  };
  for (const auto& c : cases) {
    MediaTime s = c.a + c.b;
    MediaTime d = c.a - c.b;
    ASSERT_TRUE(s.isNumeric());
    ASSERT_TRUE(d.isNumeric());
    EXPECT_EQ(s.value, c.sumValue);
    EXPECT_EQ(d.value, c.diffValue);
    EXPECT_EQ(s.timescale, c.timescale);
    EXPECT_EQ(d.timescale, c.timescale);
    // Exact common timescales never lose precision, so sums are never flagged as rounded.
    EXPECT_FALSE(s.hasBeenRounded());
  }
  // Timescales whose common multiple does not fit 32 bits: the larger one, rounded.
  MediaTime s = MediaTime::make(1, 999'999'937) + MediaTime::make(1, kNs);
  ASSERT_TRUE(s.isNumeric());
  EXPECT_EQ(s.timescale, kNs);
  // 1/999'999'937 s is about 1.00000006 ns, which rounds to 1; adding 1 ns gives 2.
  EXPECT_EQ(s.value, 2);
  EXPECT_TRUE(s.hasBeenRounded());

  // Overflow becomes infinity, never wraps.
  EXPECT_TRUE((MediaTime::make(kMax, 1) + MediaTime::make(1, 1)).isPositiveInfinity());
  EXPECT_TRUE((MediaTime::make(kMin, 1) - MediaTime::make(1, 1)).isNegativeInfinity());
  // Negating kMin does not fit 64 bits, so 0 - kMin saturates to positive infinity.
  EXPECT_TRUE((MediaTime::make(0, 1) - MediaTime::make(kMin, 1)).isPositiveInfinity());

  // Non-numeric operands.
  EXPECT_FALSE((MediaTime::invalid() + MediaTime::make(1, 1)).isValid());
  EXPECT_FALSE((MediaTime::positiveInfinity() - MediaTime::invalid()).isValid());
  EXPECT_TRUE((MediaTime::indefinite() + MediaTime::make(1, 1)).isIndefinite());
  EXPECT_TRUE((MediaTime::positiveInfinity() + MediaTime::make(1, 1)).isPositiveInfinity());
  EXPECT_TRUE((MediaTime::make(1, 1) - MediaTime::positiveInfinity()).isNegativeInfinity());
  // Opposite infinities cancel to indefinite, whether added with opposite signs or subtracted with
  // the same sign.
  EXPECT_TRUE((MediaTime::positiveInfinity() + MediaTime::negativeInfinity()).isIndefinite());
  EXPECT_TRUE((MediaTime::positiveInfinity() - MediaTime::positiveInfinity()).isIndefinite());
  EXPECT_TRUE((MediaTime::positiveInfinity() - MediaTime::negativeInfinity()).isPositiveInfinity());
}

}  // namespace
