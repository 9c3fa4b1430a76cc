#pragma once

// A queue checker: state that belongs to one serial queue says so, and clang's
// -Wthread-safety checks that every access is made where the queue was checked,
// as WebRTC's SequenceChecker does for its sequences.
//
//   class Sender {
//     const std::shared_ptr<SerialQueue> queue_ = SerialQueue::make("sender");
//     QueueChecker onQueue_{*queue_};
//     int sent_ ZORVA_GUARDED_BY(onQueue_) = 0;
//     void sendOnQueue() ZORVA_REQUIRES(onQueue_) { ++sent_; }
//    public:
//     void send() {
//       queue_->async([this] {
//         ZORVA_RUN_ON(onQueue_);
//         sendOnQueue();
//       });
//     }
//   };
//
// ZORVA_RUN_ON(checker) tells the analysis that the code after it runs on the
// checker's queue (a task of that queue, or a sync() onto it). In a debug build
// (NDEBUG not defined) it also checks that at run time and ends the process with
// a line naming the place and the queue when it is not so; a release build
// checks nothing at run time.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <zorva/platform/Queue.h>
#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::platform {

class ZORVA_CAPABILITY("queue") QueueChecker {
 public:
  // The queue must outlive the checker (make it a member declared after the
  // queue it checks).
  explicit QueueChecker(const SerialQueue& queue) : queue_(&queue) {}
  QueueChecker(const QueueChecker&) = delete;
  QueueChecker& operator=(const QueueChecker&) = delete;

  bool isCurrent() const { return queue_->isCurrent(); }

  // Use ZORVA_RUN_ON, which names the place.
  void assertCurrent([[maybe_unused]] const char* file, [[maybe_unused]] int line) const ZORVA_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    if (!isCurrent()) {
      std::fprintf(stderr, "zorva: %s:%d runs off its queue \"%s\"\n", file, line, queue_->label().c_str());
      std::abort();
    }
#endif
  }

 private:
  const SerialQueue* queue_;
};

// A checker for an object that belongs to no queue of its own but is used by
// one caller at a time (one thread or serial queue, which may change between
// uses), the way the client is: its state is guarded by the checker and each
// entry point holds it for its run (ZORVA_SERIAL_USE), so the analysis checks
// that state is only touched inside an entry point or a function that requires
// the checker. A nested entry on the same thread (a callback that calls back in)
// is allowed. In a debug build an entry from a second thread while another
// thread is inside ends the process with a line naming the place; a release
// build checks nothing at run time.
class ZORVA_CAPABILITY("serial use") SerialUseChecker {
 public:
  explicit SerialUseChecker(const char* name) : name_(name) {}
  SerialUseChecker(const SerialUseChecker&) = delete;
  SerialUseChecker& operator=(const SerialUseChecker&) = delete;

  void enter([[maybe_unused]] const char* file, [[maybe_unused]] int line) ZORVA_ACQUIRE() {
#ifndef NDEBUG
    const std::thread::id me = std::this_thread::get_id();
    if (holder_.load(std::memory_order_acquire) == me) {
      ++depth_;
      return;
    }
    std::thread::id none;
    if (!holder_.compare_exchange_strong(none, me, std::memory_order_acq_rel)) {
      std::fprintf(stderr, "zorva: %s:%d uses the %s while another thread is inside it\n", file, line, name_);
      std::abort();
    }
    depth_ = 1;
#endif
  }
  void leave() ZORVA_RELEASE() {
#ifndef NDEBUG
    if (--depth_ == 0) holder_.store(std::thread::id(), std::memory_order_release);
#endif
  }

 private:
  [[maybe_unused]] const char* name_;  // read by the debug checks only
  [[maybe_unused]] std::atomic<std::thread::id> holder_{};
  [[maybe_unused]] int depth_ = 0;  // written by the holder only
};

// Holds a SerialUseChecker for its scope.
class ZORVA_SCOPED_CAPABILITY SerialUseScope {
 public:
  SerialUseScope(SerialUseChecker& checker, const char* file, int line) ZORVA_ACQUIRE(checker) : checker_(checker) {
    checker_.enter(file, line);
  }
  ~SerialUseScope() ZORVA_RELEASE() { checker_.leave(); }
  SerialUseScope(const SerialUseScope&) = delete;
  SerialUseScope& operator=(const SerialUseScope&) = delete;

 private:
  SerialUseChecker& checker_;
};

}  // namespace zorva::platform

#define ZORVA_RUN_ON(checker) (checker).assertCurrent(__FILE__, __LINE__)
#define ZORVA_SERIAL_USE(checker) ::zorva::platform::SerialUseScope zorvaSerialUseScope((checker), __FILE__, __LINE__)
