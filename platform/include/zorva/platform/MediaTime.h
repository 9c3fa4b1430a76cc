#pragma once

#include <compare>
#include <cstdint>

#include <zorva/platform/Export.h>

namespace zorva::platform {

// Flags of a MediaTime, with the same meaning as CoreMedia's time flags.
enum MediaTimeFlags : uint32_t {
  kMediaTimeFlagValid = 1u << 0,
  kMediaTimeFlagHasBeenRounded = 1u << 1,
  kMediaTimeFlagPositiveInfinity = 1u << 2,
  kMediaTimeFlagNegativeInfinity = 1u << 3,
  kMediaTimeFlagIndefinite = 1u << 4,
};

// A rational time: value / timescale seconds.
//
// A time is numeric when it is valid and neither infinite nor indefinite. Every
// operation on a non-numeric time follows CoreMedia's rules: invalid in, invalid
// out; infinities and indefinite propagate. Arithmetic never overflows: a result
// that does not fit in 64 bits becomes positive or negative infinity.
//
// Ordering (compare, <=>, ==) is total, as CoreMedia's:
//   -infinity < every numeric time < indefinite < +infinity < invalid,
// numeric times compare exactly across timescales (1/2 == 500/1000), and all
// invalid times are equal to each other.
struct ZORVA_EXPORT MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;

  // value / timescale; a timescale <= 0 gives an invalid time.
  static MediaTime make(int64_t value, int32_t timescale);
  static MediaTime invalid();
  static MediaTime zero();  // 0 / 1, valid
  static MediaTime positiveInfinity();
  static MediaTime negativeInfinity();
  static MediaTime indefinite();
  // seconds x timescale rounded half away from zero. NaN or timescale <= 0 gives
  // invalid; +-inf or a value past 64 bits gives the infinity of that sign.
  static MediaTime fromSeconds(double seconds, int32_t timescale);

  bool isValid() const { return (flags & kMediaTimeFlagValid) != 0; }
  bool isPositiveInfinity() const { return isValid() && (flags & kMediaTimeFlagPositiveInfinity); }
  bool isNegativeInfinity() const { return isValid() && (flags & kMediaTimeFlagNegativeInfinity); }
  bool isIndefinite() const { return isValid() && (flags & kMediaTimeFlagIndefinite); }
  bool isNumeric() const {
    return isValid() &&
           !(flags & (kMediaTimeFlagPositiveInfinity | kMediaTimeFlagNegativeInfinity | kMediaTimeFlagIndefinite));
  }
  bool hasBeenRounded() const { return (flags & kMediaTimeFlagHasBeenRounded) != 0; }

  // The same time at another timescale, rounded half away from zero (exact 128-bit
  // intermediate). Non-numeric times come back unchanged; a timescale <= 0 gives
  // invalid. A rounded result carries kMediaTimeFlagHasBeenRounded.
  MediaTime convertScale(int32_t newTimescale) const;

  // Seconds as a double: NaN for invalid and indefinite, +-inf for the infinities.
  double seconds() const;

  // -1, 0 or 1 in the total order described above.
  static int compare(const MediaTime& a, const MediaTime& b);

  // Sum and difference. With equal timescales the result keeps it; otherwise the
  // least common multiple when it fits in 32 bits, else the larger timescale with
  // rounding. +inf + -inf (and +inf - +inf) is indefinite.
  static MediaTime add(const MediaTime& a, const MediaTime& b);
  static MediaTime subtract(const MediaTime& a, const MediaTime& b);

  friend MediaTime operator+(const MediaTime& a, const MediaTime& b) { return add(a, b); }
  friend MediaTime operator-(const MediaTime& a, const MediaTime& b) { return subtract(a, b); }
  friend bool operator==(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
    int c = compare(a, b);
    return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
};

}  // namespace zorva::platform
