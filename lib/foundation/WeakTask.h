#pragma once

// The hop onto a queue that holds its owner weakly: a task queued by an object
// must not keep the object alive, and does nothing once the object is gone.
//
//   asyncWeakly(*senderQueue_, weak_from_this(), [packet](Manager& self) { self.send(packet); });
//
// The task gets the owner by reference; a strong reference is held for the run.
// With OwnerGone::Log a task that finds its owner gone writes the verbose line
// "weak self is nil" under the caller's source file name, as the hand-written
// blocks did.

#include <chrono>
#include <memory>
#include <utility>

#include <zorva/platform/Queue.h>

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

enum class OwnerGone {
  Ignore,  // nothing
  Log,     // the verbose line "weak self is nil"
};

namespace detail {

constexpr const char* weakTaskBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

struct WeakTaskSite {
  OwnerGone gone;
  const char* file;
  const char* function;
  int line;
  void ownerGone() const {
    if (gone == OwnerGone::Log) ZORVLogVerbose(weakTaskBaseName(file), function, line, "weak self is nil");
  }
};

}  // namespace detail

// A task that runs fn(owner) when `owner` is still alive as it runs.
template <class Owner, class Fn>
platform::Task weakTask(std::weak_ptr<Owner> owner, Fn fn, OwnerGone gone = OwnerGone::Ignore,
                        const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                        int line = __builtin_LINE()) {
  return [owner = std::move(owner), fn = std::move(fn), site = detail::WeakTaskSite{gone, file, function, line}]() {
    if (auto self = owner.lock()) {
      fn(*self);
    } else {
      site.ownerGone();
    }
  };
}

// Queues fn(owner) on `queue`.
template <class Owner, class Fn>
void asyncWeakly(platform::SerialQueue& queue, std::weak_ptr<Owner> owner, Fn fn, OwnerGone gone = OwnerGone::Ignore,
                 const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                 int line = __builtin_LINE()) {
  queue.async(weakTask(std::move(owner), std::move(fn), gone, file, function, line));
}

// Queues fn(owner) on `queue` after `delay`.
template <class Owner, class Fn>
void asyncAfterWeakly(platform::SerialQueue& queue, std::chrono::nanoseconds delay, std::weak_ptr<Owner> owner, Fn fn,
                      OwnerGone gone = OwnerGone::Ignore, const char* file = __builtin_FILE(),
                      const char* function = __builtin_FUNCTION(), int line = __builtin_LINE()) {
  queue.asyncAfter(delay, weakTask(std::move(owner), std::move(fn), gone, file, function, line));
}

}  // namespace zorva
