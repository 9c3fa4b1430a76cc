#pragma once

// A timer that fires a handler on a serial queue, once or repeatedly.
//
//   auto timer = Timer::make(queue, std::chrono::milliseconds(33), [weak] { ... }, true);
//   timer->start();
//   ...
//   timer->invalidate();
//
// Firings of a repeating timer keep their phase (start + n * interval); a
// firing missed because the queue was busy is skipped, not run late twice.
// Destroying the timer invalidates it. The handler should capture its owner
// weakly: the timer keeps the handler until it is invalidated.

#include <chrono>
#include <memory>

#include <zorva/platform/Export.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::platform {

class ZORVA_EXPORT Timer : public std::enable_shared_from_this<Timer> {
 public:
  // A null queue means the main queue. A repeating timer's interval is at
  // least 100 microseconds.
  static std::shared_ptr<Timer> make(std::shared_ptr<SerialQueue> queue, std::chrono::nanoseconds interval,
                                     Task handler, bool repeats);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Schedules the first firing one interval from now. Does nothing when the
  // timer is already started or has been invalidated.
  void start();

  // Stops the timer for good and releases the handler. Once it returns on the
  // timer's queue the handler is never called again; called from another
  // thread, a firing already under way completes and none follows.
  void invalidate();

  bool isValid() const;

  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  Timer(std::shared_ptr<SerialQueue> queue, std::chrono::nanoseconds interval, Task handler, bool repeats);
  void schedule(std::chrono::steady_clock::time_point deadline);
  void fire(std::chrono::steady_clock::time_point deadline);

  const std::shared_ptr<SerialQueue> queue_;
  const std::chrono::nanoseconds interval_;
  const bool repeats_;
  mutable Mutex mutex_;
  std::shared_ptr<Task> handler_ ZORVA_GUARDED_BY(mutex_);
  bool valid_ ZORVA_GUARDED_BY(mutex_) = true;
  bool started_ ZORVA_GUARDED_BY(mutex_) = false;
};

}  // namespace zorva::platform
