#pragma once

// Clang thread-safety annotations and an annotated mutex, so that state owned
// by a lock says so and -Wthread-safety checks every access.
//
//   class Meter {
//     zorva::platform::Mutex mutex_;
//     int64_t bytes_ ZORVA_GUARDED_BY(mutex_) = 0;
//     void addLocked(int64_t n) ZORVA_REQUIRES(mutex_);
//   };

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <zorva/platform/Export.h>

#if defined(__clang__)
#define ZORVA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZORVA_THREAD_ANNOTATION(x)
#endif

// Prefixed so that they never clash with, or silently take the meaning of, a host
// application's own GUARDED_BY and friends.
#define ZORVA_CAPABILITY(x) ZORVA_THREAD_ANNOTATION(capability(x))
#define ZORVA_SCOPED_CAPABILITY ZORVA_THREAD_ANNOTATION(scoped_lockable)
#define ZORVA_GUARDED_BY(x) ZORVA_THREAD_ANNOTATION(guarded_by(x))
#define ZORVA_PT_GUARDED_BY(x) ZORVA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZORVA_ACQUIRED_BEFORE(...) ZORVA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ZORVA_ACQUIRED_AFTER(...) ZORVA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ZORVA_REQUIRES(...) ZORVA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZORVA_REQUIRES_SHARED(...) ZORVA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ZORVA_ACQUIRE(...) ZORVA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZORVA_RELEASE(...) ZORVA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZORVA_TRY_ACQUIRE(...) ZORVA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZORVA_EXCLUDES(...) ZORVA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZORVA_ASSERT_CAPABILITY(x) ZORVA_THREAD_ANNOTATION(assert_capability(x))
#define ZORVA_RETURN_CAPABILITY(x) ZORVA_THREAD_ANNOTATION(lock_returned(x))
#define ZORVA_NO_THREAD_SAFETY_ANALYSIS ZORVA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zorva::platform {

// std::mutex with capability annotations. It meets BasicLockable/Lockable, so
// it also works with std::condition_variable_any and std::scoped_lock; native()
// gives the std::mutex itself for code that needs one.
class ZORVA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ZORVA_ACQUIRE() { mutex_.lock(); }
  void unlock() ZORVA_RELEASE() { mutex_.unlock(); }
  bool try_lock() ZORVA_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the caller holds the mutex (checked nowhere else).
  void assertHeld() const ZORVA_ASSERT_CAPABILITY(this) {}

  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope. unlock()/lock() let a scope step out of the
// lock, e.g. to call a listener, and come back.
class ZORVA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ZORVA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() ZORVA_RELEASE() {
    if (locked_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() ZORVA_RELEASE() {
    mutex_.unlock();
    locked_ = false;
  }
  void lock() ZORVA_ACQUIRE() {
    mutex_.lock();
    locked_ = true;
  }

 private:
  Mutex& mutex_;
  bool locked_ = true;
};

// A condition variable that waits on a Mutex the caller holds. Waits are
// plain (callers loop on their own condition), which keeps guarded reads in
// the caller's function where the analysis can see the lock.
class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void wait(Mutex& mutex) ZORVA_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // Returns false on time-out. The deadline is taken by value: a reference
  // into guarded state could change while the lock is released.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mutex, std::chrono::time_point<Clock, Duration> deadline) ZORVA_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
    const bool signalled = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }

  template <class Rep, class Period>
  bool waitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout) ZORVA_REQUIRES(mutex) {
    return waitUntil(mutex, std::chrono::steady_clock::now() + timeout);
  }

  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace zorva::platform
