#pragma once

// Serial task queues, the process-wide main queue and a small worker pool.
//
// A SerialQueue runs its tasks one at a time, in the order they were queued,
// on a thread of its own. Delayed tasks run in deadline order (FIFO among
// equal deadlines); delays are measured on the system's monotonic clock, not
// on a clock installed for tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <zorva/platform/Export.h>

namespace zorva::platform {

using Task = std::function<void()>;

// Receives tasks to be run on a host application's main thread, in order.
using MainExecutor = std::function<void(Task)>;

class ZORVA_EXPORT SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  static std::shared_ptr<SerialQueue> make(std::string label);

  // Pending tasks are dropped; a task that is running finishes first (unless
  // the queue is destroyed from that very task, which then simply returns).
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(Task task);

  // Runs task on the queue and waits for it. Called on the queue itself the
  // task runs inline at once. Waiting from queue A for queue B while B waits
  // for A deadlocks, as with any pair of serial queues.
  void sync(Task task);

  // Runs task once delay has passed (a delay <= 0 means as soon as possible,
  // after what is already due).
  void asyncAfter(std::chrono::nanoseconds delay, Task task);

  // Blocks until every task queued so far, and every delayed task already due,
  // has run. On the queue itself it runs nothing and returns.
  void drain();

  bool isCurrent() const;
  const std::string& label() const { return label_; }

  // The queue whose task is running on the calling thread, or null.
  static std::shared_ptr<SerialQueue> current();

  struct Core;

 private:
  friend class Timer;
  friend ZORVA_EXPORT std::shared_ptr<SerialQueue> mainQueue();
  SerialQueue(std::string label, MainExecutor executor);
  void start();
  void asyncAt(std::chrono::steady_clock::time_point deadline, Task task);

  std::string label_;
  std::shared_ptr<Core> core_;
};

// The process-wide main queue. By default a SerialQueue on a thread of the
// SDK's own; with setMainExecutor() its tasks run through the host's executor.
ZORVA_EXPORT std::shared_ptr<SerialQueue> mainQueue();

// Installs the host's executor for the main queue. Only before the main queue
// is first used: returns false (and changes nothing) afterwards.
ZORVA_EXPORT bool setMainExecutor(MainExecutor executor);

// Runs the main queue until everything queued on it so far (and every delayed
// task already due) has run. With a host executor installed the calling thread
// runs those tasks itself when no pass of the host's is under way, so call it
// from the host's main thread.
ZORVA_EXPORT void drainMainQueue();

// Runs task on a small pool of worker threads (no order between tasks).
ZORVA_EXPORT void globalAsync(Task task);

}  // namespace zorva::platform
