#pragma once

// Waiting for what other threads do: a condition looked at until it holds.
//
//   ASSERT_TRUE(testsupport::waitUntil([&] { return sink->frames() > 0; })) << "no frame arrived";
//
// A test judges what happened, never how soon: the bound only keeps a fault
// from hanging the run, so it is far above what the slowest machine CI may be
// (two loaded cores under a sanitizer) needs, and the wait ends as soon as the
// condition holds.

#include <chrono>
#include <functional>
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

}  // namespace zorva::testsupport
