/*
 * Supplies monotonic nanoseconds and wall-clock milliseconds or microseconds from clock_gettime,
 * unless a process-wide override function is installed. Overrides live in one static object. An
 * atomic flag lets readers skip the mutex when none is set. Readers copy the shared_ptr under the
 * lock, so a function stays alive while being called even if it is replaced meanwhile. ManualClock
 * installs both overrides, derives wall time from elapsed monotonic time, and removes both in its
 * destructor.
 */
#include <zorva/platform/Clock.h>

#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace zorva::platform {
namespace {

struct Overrides {
  std::mutex mutex;
  std::shared_ptr<std::function<int64_t()>> monotonic;
  std::shared_ptr<std::function<int64_t()>> wall;
  std::atomic<bool> any{false};
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

int64_t systemClock(clockid_t id, int64_t divisor) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Example: 2 s and 500 ns with divisor 1'000'000 gives 2000 ms.
  return (static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec) / divisor;
}

std::shared_ptr<std::function<int64_t()>> current(bool monotonic) {
  auto& o = overrides();
  if (!o.any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lock(o.mutex);
  return monotonic ? o.monotonic : o.wall;
}

void install(bool monotonic, std::function<int64_t()> clock) {
  auto& o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  auto& slot = monotonic ? o.monotonic : o.wall;
  slot = clock ? std::make_shared<std::function<int64_t()>>(std::move(clock)) : nullptr;
  // The flag is stored under the lock with release ordering, pairing with the acquire load in
  // current.
  o.any.store(o.monotonic || o.wall, std::memory_order_release);
}

}  // namespace

int64_t monotonicNanos() {
  if (auto f = current(true)) return (*f)();
  return systemClock(CLOCK_MONOTONIC, 1);
}

int64_t wallClockMillis() {
  if (auto f = current(false)) return (*f)();
  return systemClock(CLOCK_REALTIME, 1'000'000);
}

int64_t wallClockMicros() {
  // The wall override returns milliseconds, so microseconds are that times 1000 and carry no
  // sub-millisecond part.
  if (auto f = current(false)) return (*f)() * 1000;
  return systemClock(CLOCK_REALTIME, 1'000);
}

void setMonotonicClock(std::function<int64_t()> clock) { install(true, std::move(clock)); }
void setWallClock(std::function<int64_t()> clock) { install(false, std::move(clock)); }

struct ManualClock::State {
  std::atomic<int64_t> nanos;
  std::atomic<int64_t> wallBaseMillis;
  int64_t startNanos;
};

ManualClock::ManualClock(int64_t startNanos, int64_t startWallMillis) : state_(new State) {
  state_->nanos = startNanos;
  state_->startNanos = startNanos;
  state_->wallBaseMillis = startWallMillis;
  State* s = state_;
  setMonotonicClock([s] { return s->nanos.load(); });
  // Wall time is the base plus whole elapsed milliseconds; advancing 1'500'000 ns adds 1.
  setWallClock([s] { return s->wallBaseMillis.load() + (s->nanos.load() - s->startNanos) / 1'000'000; });
}

ManualClock::~ManualClock() {
  // Both overrides capture the raw state pointer, so they are removed before that state is
  // deleted.
  setMonotonicClock({});
  setWallClock({});
  delete state_;
}

void ManualClock::advanceNanos(int64_t ns) { state_->nanos += ns; }
int64_t ManualClock::nanos() const { return state_->nanos.load(); }
int64_t ManualClock::wallMillis() const {
  return state_->wallBaseMillis.load() + (state_->nanos.load() - state_->startNanos) / 1'000'000;
}

}  // namespace zorva::platform
