/*
 * Runs a handler once or repeatedly on a SerialQueue by posting asyncAt tasks. Each posted task
 * holds the timer weakly, so a destroyed or invalidated timer stops firing. A one-shot timer
 * invalidates itself before calling its handler. A repeating timer reschedules on its original
 * phase after the handler returns.
 */
#include <zorva/platform/Timer.h>

#include <algorithm>
#include <utility>

namespace zorva::platform {

using SteadyClock = std::chrono::steady_clock;

namespace {
constexpr std::chrono::nanoseconds kMinimumRepeatInterval = std::chrono::microseconds(100);
}

std::shared_ptr<Timer> Timer::make(std::shared_ptr<SerialQueue> queue, std::chrono::nanoseconds interval, Task handler,
                                   bool repeats) {
  return std::shared_ptr<Timer>(new Timer(std::move(queue), interval, std::move(handler), repeats));
}

Timer::Timer(std::shared_ptr<SerialQueue> queue, std::chrono::nanoseconds interval, Task handler, bool repeats)
    : queue_(queue ? std::move(queue) : mainQueue()),
      interval_(repeats ? std::max(interval, kMinimumRepeatInterval)
                        : std::max(interval, std::chrono::nanoseconds::zero())),
      repeats_(repeats) {
  MutexLock lock(mutex_);
  if (handler) {
    handler_ = std::make_shared<Task>(std::move(handler));
  } else {
    valid_ = false;
  }
}

// Pending firings hold the timer weakly, so destruction alone stops it.
Timer::~Timer() = default;

void Timer::start() {
  {
    MutexLock lock(mutex_);
    // Only the first start() on a valid timer schedules anything.
    if (!valid_ || started_) return;
    started_ = true;
  }
  schedule(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(interval_));
}

void Timer::invalidate() {
  std::shared_ptr<Task> handler;
  {
    MutexLock lock(mutex_);
    valid_ = false;
    handler = std::move(handler_);
  }
  // The handler is released outside the lock (a firing under way holds its own reference).
}

bool Timer::isValid() const {
  MutexLock lock(mutex_);
  return valid_;
}

void Timer::schedule(SteadyClock::time_point deadline) {
  queue_->asyncAt(deadline, [weak = weak_from_this(), deadline] {
    if (auto self = weak.lock()) self->fire(deadline);
  });
}

void Timer::fire(SteadyClock::time_point deadline) {
  std::shared_ptr<Task> handler;
  {
    MutexLock lock(mutex_);
    if (!valid_) return;
    handler = handler_;
    if (!repeats_) {
      valid_ = false;
      handler_.reset();
    }
  }
  (*handler)();
  handler.reset();
  if (!repeats_) return;
  {
    MutexLock lock(mutex_);
    // Stops rescheduling when the handler or another thread invalidated the timer during the call.
    if (!valid_) return;
  }
  // Keep the phase; skip firings the queue was too busy to make.
  const auto step = std::chrono::duration_cast<SteadyClock::duration>(interval_);
  auto next = deadline + step;
  const auto now = SteadyClock::now();
  // With a 10 ms interval, a deadline at 0 and a handler finishing at 35 ms, next is 10 and (35 −
  // 10) / 10 + 1 = 3. That moves next to 40 and skips the firings at 10, 20 and 30.
  if (next <= now) next += step * ((now - next) / step + 1);
  schedule(next);
}

}  // namespace zorva::platform
