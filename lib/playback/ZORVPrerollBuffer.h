#pragma once

// ZORVPrerollBuffer: what the video and the audio preroll buffers share.
//
// A preroll buffer holds media in arrival order until its consumer pops the
// head element, which the buffer hands to its delegate from inside popBuffer().
// No buffer pops by itself: the preroll wait belongs to the stream player.
//
// Threads: every operation of a buffer runs under its one recursive mutex,
// lock(). A delegate called from a pop may call back into the same buffer on
// that thread. The stream player takes lock() itself around its compound
// operations (look at the count, then append or pop).

#include <memory>
#include <mutex>
#include <string>

#include <zorva/platform/Export.h>
#include <zorva/platform/MediaTime.h>

namespace zorva {

class ZORVA_EXPORT ZORVPrerollBuffer {
 public:
  // An empty id becomes the current date's description ("2026-01-02 03:04:05 +0000").
  explicit ZORVPrerollBuffer(std::string uniqueId = {});
  virtual ~ZORVPrerollBuffer();
  ZORVPrerollBuffer(const ZORVPrerollBuffer&) = delete;
  ZORVPrerollBuffer& operator=(const ZORVPrerollBuffer&) = delete;

  const std::string& uniqueId() const { return uniqueId_; }

  // The base holds nothing: no pop, no elements, invalid times.
  virtual void popBuffer() {}
  virtual uint32_t sampleCount() const { return 0; }
  virtual platform::MediaTime sampleTimeAtIndex(size_t) const { return platform::MediaTime::invalid(); }
  virtual void removeSampleAtIndex(size_t) {}
  // Clears the base's records (prerollFinished, rolling, sampleReceivedStartTime).
  virtual void reset();

  // The buffer's mutex; recursive, so a holder may call any operation.
  std::recursive_mutex& lock() const { return mutex_; }

  // Records the system leaves at their initial values.
  bool prerollFinished() const { return prerollFinished_; }
  bool popManually() const { return popManually_; }
  bool rolling() const { return rolling_; }
  double prerollDuration() const { return prerollDuration_; }
  double drift() const { return drift_; }
  double autoPopRateAdjustment() const { return autoPopRateAdjustment_; }
  platform::MediaTime sampleReceivedStartTime() const { return sampleReceivedStartTime_; }
  platform::MediaTime lastPopTime() const { return lastPopTime_; }

  // The description of the current date, as buffers take it for an id.
  static std::string currentDateDescription();

 private:
  mutable std::recursive_mutex mutex_;
  std::string uniqueId_;
  bool prerollFinished_ = false;
  bool popManually_ = true;
  bool rolling_ = false;
  double prerollDuration_ = 0.0;
  double drift_ = 0.0;
  double autoPopRateAdjustment_ = 1.0;
  platform::MediaTime sampleReceivedStartTime_ = platform::MediaTime::invalid();
  platform::MediaTime lastPopTime_ = platform::MediaTime::invalid();
};

}  // namespace zorva
