#pragma once

// Waiting for what other threads do: a condition looked at until it holds.
//
//   ASSERT_TRUE(testsupport::waitUntil([&] { return sink->frames() > 0; })) << "no frame arrived";
//
// A test judges what happened, never how soon: the bound only keeps a fault
// from hanging the run, so it is far above what the slowest machine CI may be
// (two loaded cores under a sanitizer) needs, and the wait ends as soon as the
// condition holds.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zorva::testsupport {

inline constexpr std::chrono::seconds kPatience{60};

// True as soon as `condition` holds; false when it still does not after `limit`.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A call held where it is until the test lets it go: the held thread (a
// callback, a sink, a stand-in for a system call) calls hold(); the test waits
// for that with waitUntilHeld() and ends it with letGo(). Once let go, later
// holds pass straight through. A hold lasts at most `limit`, so that a test
// whose letGo() never comes fails instead of hanging.
class CallGate {
 public:
  void hold(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, limit, [this] { return released_; })) ADD_FAILURE() << "a held call was never let go";
  }
  // True once a call is held (or was, before letGo()).
  [[nodiscard]] bool waitUntilHeld(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return held_; });
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace zorva::testsupport
