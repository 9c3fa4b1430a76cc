#pragma once

// A display link: a tick source at the display's frame rate (30 frames a
// second here unless asked for another rate) that calls its callback on a
// target queue, the main queue by default.
//
//   auto link = DisplayLink::make([weak](DisplayLink& l) {
//     if (auto self = weak.lock()) self->tick(l.timestamp());
//   });
//   link->setPaused(true);
//   link->setPreferredFramesPerSecond(30);
//   ...
//   link->invalidate();
//
// timestamp() is the time of the frame being shown, in seconds of the
// monotonic clock (monotonicNanos() / 1e9); duration() the time between two
// frames. Both are read inside the callback. A link runs from its creation
// until it is paused or invalidated. It keeps the callback until it is
// invalidated or destroyed, so the callback should hold its owner weakly.
// ManualDisplayLink is the twin for tests: it ticks only when told.
//
// Devices by name: "display:" the link driven by its own clock; "test:" or
// "test:NAME" a ManualDisplayLink, which a test reaches with
// ManualDisplayLink::find(NAME). make() opens the default (Devices.h) when
// given no name.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <zorva/platform/Export.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::platform {

class ZORVA_EXPORT DisplayLink : public std::enable_shared_from_this<DisplayLink> {
 public:
  using Callback = std::function<void(DisplayLink& link)>;

  static constexpr int kDefaultFramesPerSecond = 30;
  static constexpr int kMaximumFramesPerSecond = 120;

  // A link on the named device (empty: defaultDevice()); a null queue means the
  // main queue. Null for a name that is not a display link's.
  static std::shared_ptr<DisplayLink> make(Callback callback, std::shared_ptr<SerialQueue> queue = nullptr,
                                           const std::string& device = {});

  // The device make uses when given none; "display:" unless set. False,
  // changing nothing, for a name that is not a display link's.
  static bool setDefaultDevice(std::string device);
  static std::string defaultDevice();
  static bool isDeviceName(std::string_view device);

  virtual ~DisplayLink();
  DisplayLink(const DisplayLink&) = delete;
  DisplayLink& operator=(const DisplayLink&) = delete;

  // A paused link calls nothing; its time keeps running.
  void setPaused(bool paused);
  bool isPaused() const;

  // 0 (the default) means kDefaultFramesPerSecond; other values are held to
  // 1...kMaximumFramesPerSecond.
  void setPreferredFramesPerSecond(int framesPerSecond);
  int preferredFramesPerSecond() const;

  // Seconds; 0 before the first tick.
  double timestamp() const;
  double duration() const;

  // Stops the link for good and releases the callback. Once it returns on
  // the target queue the callback is not called again; from another thread a
  // call under way completes and none follows.
  void invalidate();
  bool isValid() const;

  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

 protected:
  DisplayLink(Callback callback, std::shared_ptr<SerialQueue> queue);

  // Called (outside the lock) after the paused state, the rate or the
  // validity changed.
  virtual void scheduleChanged() {}

  // On the target queue: records the tick at timestampNanos and calls the
  // callback unless the link is paused or invalid. Returns whether it did.
  bool deliver(int64_t timestampNanos);

  int64_t frameIntervalNanosLocked() const ZORVA_REQUIRES(mutex_);

  mutable Mutex mutex_;
  bool paused_ ZORVA_GUARDED_BY(mutex_) = false;
  bool valid_ ZORVA_GUARDED_BY(mutex_) = true;

 private:
  const std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<Callback> callback_ ZORVA_GUARDED_BY(mutex_);
  int preferredFramesPerSecond_ ZORVA_GUARDED_BY(mutex_) = 0;
  int64_t timestampNanos_ ZORVA_GUARDED_BY(mutex_) = 0;
  int64_t durationNanos_ ZORVA_GUARDED_BY(mutex_) = 0;
};

// A display link that ticks only when tick() is called, on a timeline of its
// own that starts at startNanos.
class ZORVA_EXPORT ManualDisplayLink final : public DisplayLink {
 public:
  static std::shared_ptr<ManualDisplayLink> make(Callback callback, std::shared_ptr<SerialQueue> queue = nullptr,
                                                 int64_t startNanos = 1'000'000'000);

  // The most recently made link that DisplayLink::make opened on this device
  // name and that is still valid, or null: how a test reaches the link an
  // object made inside itself. (Links made with ManualDisplayLink::make are
  // not found.)
  static std::shared_ptr<ManualDisplayLink> find(std::string_view device = "test:");

  // Advances the timeline by one frame interval and, unless the link is
  // paused or invalid, runs the callback on the target queue and waits for it
  // (inline when called on that queue). Returns whether the callback ran.
  bool tick();

  // The timeline's current time, in nanoseconds.
  int64_t nowNanos() const;

 private:
  ManualDisplayLink(Callback callback, std::shared_ptr<SerialQueue> queue, int64_t startNanos);
  int64_t nowNanos_ ZORVA_GUARDED_BY(mutex_);
};

}  // namespace zorva::platform
