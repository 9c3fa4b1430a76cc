/*
 * Implements rational media times, a 64-bit value over a positive 32-bit timescale, plus the
 * non-numeric kinds invalid, indefinite and positive or negative infinity, which are marked by
 * flags. Addition and subtraction go through sum, which settles the non-numeric cases first and
 * hands two numeric times to sumNumeric. Conversions and comparisons widen to 128-bit integers, so
 * a 64-bit value times a 32-bit timescale cannot overflow. Results beyond 64 bits become
 * infinities through numericOrInfinity. Any rounding step sets the has-been-rounded flag, which is
 * also carried over from either operand.
 */
#include <zorva/platform/MediaTime.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace zorva::platform {

namespace {

using i128 = __int128;

constexpr i128 kInt64Max = std::numeric_limits<int64_t>::max();
constexpr i128 kInt64Min = std::numeric_limits<int64_t>::min();

MediaTime withFlags(uint32_t extra) {
  MediaTime t;
  t.value = 0;
  t.timescale = 0;
  t.flags = kMediaTimeFlagValid | extra;
  return t;
}

// n / d rounded half away from zero; d > 0. *inexact tells whether it was rounded.
i128 divRound(i128 n, i128 d, bool* inexact) {
  i128 q = n / d;
  i128 r = n % d;
  if (r != 0) {
    *inexact = true;
    i128 ar = r < 0 ? -r : r;
    // Rounds half away from zero: for d = 4, n = 6 gives q 1 and r 2, and 2*2 >= 4 makes q 2; n =
    // -6 likewise gives -2.
    if (2 * ar >= d) q += (n < 0) ? -1 : 1;
  }
  return q;
}

// A numeric result, or the infinity of its sign when it does not fit in 64 bits.
MediaTime numericOrInfinity(i128 value, int32_t timescale, bool rounded) {
  if (value > kInt64Max) return MediaTime::positiveInfinity();
  if (value < kInt64Min) return MediaTime::negativeInfinity();
  MediaTime t = MediaTime::make(static_cast<int64_t>(value), timescale);
  if (rounded) t.flags |= kMediaTimeFlagHasBeenRounded;
  return t;
}

// Rank in the total order for non-numeric kinds.
int rank(const MediaTime& t) {
  // The total order is -inf < numeric < indefinite < +inf < invalid, and invalid ranks last
  // whatever other flags are set.
  if (!t.isValid()) return 4;
  if (t.flags & kMediaTimeFlagPositiveInfinity) return 3;
  if (t.flags & kMediaTimeFlagIndefinite) return 2;
  if (t.flags & kMediaTimeFlagNegativeInfinity) return 0;
  return 1;
}

// Sum of a and sign x b (sign = +1 or -1), for numeric a and b.
MediaTime sumNumeric(const MediaTime& a, const MediaTime& b, int sign) {
  bool rounded = a.hasBeenRounded() || b.hasBeenRounded();
  if (a.timescale == b.timescale) {
    i128 v = i128(a.value) + sign * i128(b.value);
    return numericOrInfinity(v, a.timescale, rounded);
  }
  int64_t ta = a.timescale, tb = b.timescale;
  int64_t g = std::gcd(ta, tb);
  // Both timescales are positive int32 values, so the common multiple stays below 2^62 and fits
  // int64; dividing before multiplying keeps the intermediate small.
  int64_t lcm = ta / g * tb;  // < 2^62
  // Example: 1/2 + 1/3 has lcm 6, so n = 1*3 + 1*2 = 5, giving exactly 5/6.
  i128 n = i128(a.value) * (lcm / ta) + sign * (i128(b.value) * (lcm / tb));
  if (lcm <= std::numeric_limits<int32_t>::max()) {
    return numericOrInfinity(n, static_cast<int32_t>(lcm), rounded);
  }
  // The larger timescale divides the common multiple, so the exact sum at that
  // timescale is n / (lcm / larger): one rounding only.
  int64_t target = ta > tb ? ta : tb;
  bool inexact = false;
  i128 v = divRound(n, lcm / target, &inexact);
  return numericOrInfinity(v, static_cast<int32_t>(target), rounded || inexact);
}

MediaTime sum(const MediaTime& a, const MediaTime& b, int sign) {
  if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
  if (a.isIndefinite() || b.isIndefinite()) return MediaTime::indefinite();
  // Infinities: +1 for +inf, -1 for -inf, 0 for numeric; b's sign is flipped
  // when subtracting.
  int ia = a.isPositiveInfinity() ? 1 : (a.isNegativeInfinity() ? -1 : 0);
  int ib = (b.isPositiveInfinity() ? 1 : (b.isNegativeInfinity() ? -1 : 0)) * sign;
  if (ia != 0 || ib != 0) {
    // +inf plus -inf, or +inf minus +inf, has no value, so the result is indefinite.
    if (ia != 0 && ib != 0 && ia != ib) return MediaTime::indefinite();
    int s = ia != 0 ? ia : ib;
    return s > 0 ? MediaTime::positiveInfinity() : MediaTime::negativeInfinity();
  }
  return sumNumeric(a, b, sign);
}

}  // namespace

MediaTime MediaTime::make(int64_t value, int32_t timescale) {
  // Rejecting a non-positive timescale means every valid numeric time has timescale >= 1, which
  // divisions and comparisons below depend on.
  if (timescale <= 0) return invalid();
  MediaTime t;
  t.value = value;
  t.timescale = timescale;
  t.flags = kMediaTimeFlagValid;
  return t;
}

MediaTime MediaTime::invalid() { return MediaTime{}; }
MediaTime MediaTime::zero() { return make(0, 1); }
MediaTime MediaTime::positiveInfinity() { return withFlags(kMediaTimeFlagPositiveInfinity); }
MediaTime MediaTime::negativeInfinity() { return withFlags(kMediaTimeFlagNegativeInfinity); }
MediaTime MediaTime::indefinite() { return withFlags(kMediaTimeFlagIndefinite); }

MediaTime MediaTime::fromSeconds(double seconds, int32_t timescale) {
  if (std::isnan(seconds) || timescale <= 0) return invalid();
  if (std::isinf(seconds)) return seconds > 0 ? positiveInfinity() : negativeInfinity();
  double x = seconds * static_cast<double>(timescale);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // -2^63 itself fits int64, so only the lower test is strict.
  if (x >= kLimit) return positiveInfinity();
  if (x < -kLimit) return negativeInfinity();
  double r = std::round(x);
  // Rounding can carry a value just below 2^63 up to 2^63, which no longer fits.
  if (r >= kLimit) return positiveInfinity();
  MediaTime t = make(static_cast<int64_t>(r), timescale);
  if (r != x) t.flags |= kMediaTimeFlagHasBeenRounded;
  return t;
}

MediaTime MediaTime::convertScale(int32_t newTimescale) const {
  if (!isValid() || newTimescale <= 0) return invalid();
  if (!isNumeric()) return *this;
  if (newTimescale == timescale) return *this;
  bool inexact = false;
  // Example: 1001/30000 converted to 600 is 600600 / 30000 = 20.02, giving 20 with the rounded
  // flag set.
  i128 v = divRound(i128(value) * newTimescale, timescale, &inexact);
  return numericOrInfinity(v, newTimescale, hasBeenRounded() || inexact);
}

double MediaTime::seconds() const {
  if (!isValid() || isIndefinite()) return std::numeric_limits<double>::quiet_NaN();
  if (isPositiveInfinity()) return std::numeric_limits<double>::infinity();
  if (isNegativeInfinity()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(value) / static_cast<double>(timescale);
}

int MediaTime::compare(const MediaTime& a, const MediaTime& b) {
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  // Two non-numeric times of the same kind compare equal.
  if (ra != 1) return 0;
  // Cross-multiplying compares exactly without a common timescale: 1/2 against 2/4 gives 4 and 4,
  // so equal.
  i128 l = i128(a.value) * b.timescale;
  i128 r = i128(b.value) * a.timescale;
  return l < r ? -1 : (l > r ? 1 : 0);
}

MediaTime MediaTime::add(const MediaTime& a, const MediaTime& b) { return sum(a, b, 1); }
MediaTime MediaTime::subtract(const MediaTime& a, const MediaTime& b) { return sum(a, b, -1); }

}  // namespace zorva::platform
