#pragma once

// Send-throughput meter in kilobits per second over a sliding span.
//
// The span starts at the first compute(). Once it is a window (2000 ms) old a
// second span starts; once that one is a window old it replaces the first.
// With compute() about once a second the rate therefore covers the last 3 to
// 5 seconds. Used from one queue only (no lock).

#include <cstdint>

#include <zorva/platform/Export.h>

#include "foundation/ZCTUtils.h"

namespace zorva {

class ZORVA_EXPORT ZCT_BitRate {
 public:
  ZCT_BitRate();

  // Forgets every byte and both spans; the window is kept.
  void reset();

  // Counts bytes sent.
  void increment(uint32_t bytes);

  // Kilobits per second over the current span; 0 on the first call after
  // construction or reset, and whenever no time has passed.
  uint32_t compute();

  uint64_t totalBytes() const { return totalBytes_; }
  uint32_t rateWindow() const { return rateWindow_; }

 private:
  void startSpan(uint64_t now);

  uint64_t totalBytes_ = 0;
  uint64_t lastRateTime_ = 0;
  uint64_t lastRateTime2_ = 0;
  uint64_t lastRateValue_ = 0;
  uint64_t lastRateValue2_ = 0;
  uint32_t rateWindow_ = 2000;
};

}  // namespace zorva
