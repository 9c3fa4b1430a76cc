#include "foundation/ZCT_BitRate.h"

namespace zorva {

ZCT_BitRate::ZCT_BitRate() : rateWindow_(2000) { reset(); }

void ZCT_BitRate::reset() {
  totalBytes_ = 0;
  lastRateTime_ = 0;
  lastRateTime2_ = 0;
  lastRateValue_ = 0;
  lastRateValue2_ = 0;
}

void ZCT_BitRate::increment(uint32_t bytes) { totalBytes_ += bytes; }

void ZCT_BitRate::startSpan(uint64_t now) {
  lastRateTime_ = now;
  lastRateValue_ = totalBytes_;
  lastRateTime2_ = 0;
  lastRateValue2_ = 0;
}

uint32_t ZCT_BitRate::compute() {
  const int64_t tick = getTickMs();
  const uint64_t now = tick > 0 ? static_cast<uint64_t>(tick) : 1;

  if (lastRateTime_ == 0) {
    startSpan(now);
    return 0;
  }
  // The wall clock was set back behind a span start: no byte count can be
  // matched with a duration any more, so measuring starts over from here.
  if (now < lastRateTime_ || (lastRateTime2_ != 0 && now < lastRateTime2_)) {
    startSpan(now);
    return 0;
  }

  const uint64_t elapsed = now - lastRateTime_;
  uint32_t rate = 0;
  if (elapsed > 0) {
    rate = static_cast<uint32_t>((totalBytes_ - lastRateValue_) / elapsed * 8);
  }

  if (lastRateTime2_ != 0) {
    if (now - lastRateTime2_ >= rateWindow_) {
      lastRateTime_ = lastRateTime2_;
      lastRateValue_ = lastRateValue2_;
      lastRateTime2_ = 0;
      lastRateValue2_ = 0;
    }
  } else if (now - lastRateTime_ >= rateWindow_) {
    lastRateTime2_ = now;
    lastRateValue2_ = totalBytes_;
  }
  return rate;
}

}  // namespace zorva
