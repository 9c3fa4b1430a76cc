#include <zorva/platform/Queue.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::platform {

using SteadyClock = std::chrono::steady_clock;

namespace {

// Runs a queued task. An exception that escapes it (a host callback that
// throws, usually) would otherwise end the process from the queue's thread:
// it is written to stderr instead and the queue goes on with its next task.
void runTask(const Task& task, const std::string& label) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorva: a task on queue \"%s\" threw: %s\n", label.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "zorva: a task on queue \"%s\" threw a non-standard exception\n", label.c_str());
  }
}

}  // namespace

struct SerialQueue::Core : std::enable_shared_from_this<SerialQueue::Core> {
  explicit Core(MainExecutor exec) : executor(std::move(exec)) {}

  // Empty: tasks run on `thread`. Otherwise tasks run in passes handed to the
  // executor, and `thread` only waits for deadlines of delayed tasks.
  const MainExecutor executor;
  // Written once before the thread starts, read only afterwards.
  std::weak_ptr<SerialQueue> owner;
  std::string label;
  std::thread thread;

  Mutex mutex;
  ConditionVariable wake;      // the thread: new work, an earlier deadline, stop
  ConditionVariable progress;  // sync()/drain() waiters: a task completed
  std::deque<Task> ready ZORVA_GUARDED_BY(mutex);
  std::map<std::pair<SteadyClock::time_point, uint64_t>, Task> delayed ZORVA_GUARDED_BY(mutex);
  uint64_t delayedSeq ZORVA_GUARDED_BY(mutex) = 0;
  uint64_t queued ZORVA_GUARDED_BY(mutex) = 0;     // tasks ever put on `ready`
  uint64_t completed ZORVA_GUARDED_BY(mutex) = 0;  // tasks taken off `ready` and finished
  bool stopping ZORVA_GUARDED_BY(mutex) = false;
  bool pumping ZORVA_GUARDED_BY(mutex) = false;     // executor mode: a pass is running
  bool pumpPosted ZORVA_GUARDED_BY(mutex) = false;  // executor mode: a pass awaits the host

  void promoteDue(SteadyClock::time_point now) ZORVA_REQUIRES(mutex) {
    while (!delayed.empty() && delayed.begin()->first.first <= now) {
      ready.push_back(std::move(delayed.begin()->second));
      ++queued;
      delayed.erase(delayed.begin());
    }
  }

  // Takes the oldest ready task and runs it with the lock released. The task
  // (and what it captured) is destroyed before the lock is taken again.
  void runOne() ZORVA_REQUIRES(mutex) {
    Task task = std::move(ready.front());
    ready.pop_front();
    mutex.unlock();
    runTask(task, label);
    task = nullptr;
    mutex.lock();
    ++completed;
    progress.notifyAll();
  }

  // Everything that is left when the queue goes away is dropped, outside the
  // lock; waiters are released.
  void dropPending() ZORVA_REQUIRES(mutex) {
    std::deque<Task> dropReady = std::move(ready);
    auto dropDelayed = std::move(delayed);
    ready.clear();
    delayed.clear();
    completed = queued;
    progress.notifyAll();
    mutex.unlock();
    dropReady.clear();
    dropDelayed.clear();
    mutex.lock();
  }

  void runPass() ZORVA_REQUIRES(mutex);
  void postPass() ZORVA_REQUIRES(mutex);
  void enqueueReady(Task task);
  void enqueueDelayed(SteadyClock::time_point deadline, Task task);
  void waitFor(uint64_t ticket, bool mayPump);
};

namespace {

thread_local SerialQueue::Core* tlsCurrent = nullptr;

class CurrentScope {
 public:
  explicit CurrentScope(SerialQueue::Core* core) : previous_(tlsCurrent) { tlsCurrent = core; }
  ~CurrentScope() { tlsCurrent = previous_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  SerialQueue::Core* previous_;
};

void nameThread(const std::string& label) {
  char name[16] = {};
  label.copy(name, sizeof name - 1);
  pthread_setname_np(pthread_self(), name);
}

SteadyClock::time_point deadlineAfter(std::chrono::nanoseconds delay) {
  const auto now = SteadyClock::now();
  if (delay <= std::chrono::nanoseconds::zero()) return now;
  const auto room = SteadyClock::time_point::max() - now;
  if (delay >= room) return SteadyClock::time_point::max();
  return now + std::chrono::duration_cast<SteadyClock::duration>(delay);
}

// The thread of a queue that runs its own tasks.
void runQueueThread(const std::shared_ptr<SerialQueue::Core>& core, const std::string& label) {
  nameThread(label);
  CurrentScope current(core.get());
  MutexLock lock(core->mutex);
  // The owner expires the moment its last reference goes, a little before its
  // destructor sets `stopping`: no task starts after that either.
  while (!core->stopping && !core->owner.expired()) {
    core->promoteDue(SteadyClock::now());
    if (!core->ready.empty()) {
      core->runOne();
      continue;
    }
    if (core->delayed.empty()) {
      core->wake.wait(core->mutex);
    } else {
      core->wake.waitUntil(core->mutex, core->delayed.begin()->first.first);
    }
  }
  core->dropPending();
}

// Executor mode: hands a pass to the host whenever a delayed task falls due.
void runTimerThread(const std::shared_ptr<SerialQueue::Core>& core, const std::string& label) {
  nameThread(label + "-timer");
  MutexLock lock(core->mutex);
  while (!core->stopping) {
    // The first and the last branch both wait for a wake, for different events (a
    // task delayed, a pass done): kept apart so each case reads with its reason.
    if (core->delayed.empty()) {  // NOLINT(bugprone-branch-clone)
      core->wake.wait(core->mutex);
    } else if (core->delayed.begin()->first.first > SteadyClock::now()) {
      core->wake.waitUntil(core->mutex, core->delayed.begin()->first.first);
    } else if (!core->pumpPosted && !core->pumping) {
      core->postPass();
    } else {
      // A pass is on its way and will take the due tasks; it wakes us when done.
      core->wake.wait(core->mutex);
    }
  }
}

}  // namespace

void SerialQueue::Core::runPass() {
  CurrentScope current(this);
  pumping = true;
  for (;;) {
    promoteDue(SteadyClock::now());
    if (stopping || ready.empty() || owner.expired()) break;
    runOne();
  }
  pumping = false;
  progress.notifyAll();
  wake.notifyAll();
}

void SerialQueue::Core::postPass() {
  pumpPosted = true;
  mutex.unlock();
  // The pass holds the core strongly: the host may run it after the queue is gone.
  executor([core = shared_from_this()]() {
    MutexLock passLock(core->mutex);
    core->pumpPosted = false;
    if (core->pumping) return;  // a drain() is running a pass and will take everything
    core->runPass();
  });
  mutex.lock();
}

}  // namespace zorva::platform

namespace zorva::platform {

void SerialQueue::Core::enqueueReady(Task task) {
  MutexLock lock(mutex);
  if (stopping) {
    lock.unlock();
    return;  // task is dropped here, outside the lock
  }
  ready.push_back(std::move(task));
  ++queued;
  if (!executor) {
    wake.notifyOne();
  } else if (!pumpPosted && !pumping) {
    postPass();
  }
}

void SerialQueue::Core::enqueueDelayed(SteadyClock::time_point deadline, Task task) {
  MutexLock lock(mutex);
  if (stopping) {
    lock.unlock();
    return;
  }
  const bool earliest = delayed.empty() || deadline < delayed.begin()->first.first;
  delayed.emplace(std::make_pair(deadline, delayedSeq++), std::move(task));
  if (earliest) wake.notifyOne();
}

// Waits until every task up to `ticket` has completed. In executor mode a
// drain may run the pass itself when none is running, so that a host blocked
// in drainMainQueue() on its main thread does not wait for itself.
void SerialQueue::Core::waitFor(uint64_t ticket, bool mayPump) {
  MutexLock lock(mutex);
  while (completed < ticket && !stopping) {
    if (mayPump && executor && !pumping) {
      runPass();
    } else {
      progress.wait(mutex);
    }
  }
}

SerialQueue::SerialQueue(std::string label, MainExecutor executor)
    : label_(std::move(label)), core_(std::make_shared<Core>(std::move(executor))) {}

std::shared_ptr<SerialQueue> SerialQueue::make(std::string label) {
  std::shared_ptr<SerialQueue> queue(new SerialQueue(std::move(label), nullptr));
  queue->start();
  return queue;
}

void SerialQueue::start() {
  core_->owner = weak_from_this();
  core_->label = label_;
  if (core_->executor) {
    core_->thread = std::thread(runTimerThread, core_, label_);
  } else {
    core_->thread = std::thread(runQueueThread, core_, label_);
  }
}

SerialQueue::~SerialQueue() {
  {
    MutexLock lock(core_->mutex);
    core_->stopping = true;
    core_->wake.notifyAll();
    core_->progress.notifyAll();
  }
  if (core_->thread.joinable()) {
    if (core_->thread.get_id() == std::this_thread::get_id()) {
      // Dropped by one of our own tasks: the thread keeps the core alive,
      // finishes that task, drops the rest and ends by itself.
      core_->thread.detach();
    } else {
      core_->thread.join();
    }
  }
  if (core_->executor) {
    MutexLock lock(core_->mutex);
    core_->dropPending();
  }
}

void SerialQueue::async(Task task) {
  if (task) core_->enqueueReady(std::move(task));
}

void SerialQueue::sync(Task task) {
  if (!task) return;
  if (isCurrent()) {
    task();
    return;
  }
  uint64_t ticket = 0;
  {
    MutexLock lock(core_->mutex);
    if (core_->stopping) return;
    core_->ready.push_back(std::move(task));
    ticket = ++core_->queued;
    if (!core_->executor) {
      core_->wake.notifyOne();
    } else if (!core_->pumpPosted && !core_->pumping) {
      core_->postPass();
    }
  }
  core_->waitFor(ticket, false);
}

void SerialQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
  if (task) core_->enqueueDelayed(deadlineAfter(delay), std::move(task));
}

void SerialQueue::asyncAt(SteadyClock::time_point deadline, Task task) {
  if (task) core_->enqueueDelayed(deadline, std::move(task));
}

void SerialQueue::drain() {
  if (isCurrent()) return;
  uint64_t target = 0;
  {
    MutexLock lock(core_->mutex);
    core_->promoteDue(SteadyClock::now());
    target = core_->queued;
    if (!core_->executor) core_->wake.notifyOne();
  }
  core_->waitFor(target, true);
}

bool SerialQueue::isCurrent() const { return tlsCurrent == core_.get(); }

std::shared_ptr<SerialQueue> SerialQueue::current() { return tlsCurrent ? tlsCurrent->owner.lock() : nullptr; }

// ---- main queue ----

namespace {

struct MainState {
  Mutex mutex;
  MainExecutor executor ZORVA_GUARDED_BY(mutex);
  bool used ZORVA_GUARDED_BY(mutex) = false;
};

MainState& mainState() {
  static auto* state = new MainState;  // never destroyed: usable during exit
  return *state;
}

}  // namespace

std::shared_ptr<SerialQueue> mainQueue() {
  // Never destroyed, so tasks posted while the process exits stay harmless.
  static auto* queue = [] {
    MainState& state = mainState();
    MainExecutor executor;
    {
      MutexLock lock(state.mutex);
      state.used = true;
      executor = state.executor;
    }
    auto* q = new std::shared_ptr<SerialQueue>(new SerialQueue("main", std::move(executor)));
    (*q)->start();
    return q;
  }();
  return *queue;
}

bool setMainExecutor(MainExecutor executor) {
  MainState& state = mainState();
  MutexLock lock(state.mutex);
  if (state.used) return false;
  state.executor = std::move(executor);
  return true;
}

void drainMainQueue() { mainQueue()->drain(); }

// ---- worker pool ----

namespace {

class WorkerPool {
 public:
  WorkerPool() {
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i) {
      std::thread([this, i] { run(i); }).detach();
    }
  }

  void post(Task task) {
    MutexLock lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notifyOne();
  }

 private:
  void run(unsigned index) {
    const std::string workerLabel = "zorva-global-" + std::to_string(index);
    nameThread(workerLabel);
    MutexLock lock(mutex_);
    for (;;) {
      while (tasks_.empty()) cv_.wait(mutex_);
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      runTask(task, workerLabel);
      task = nullptr;
      lock.lock();
    }
  }

  Mutex mutex_;
  ConditionVariable cv_;
  std::deque<Task> tasks_ ZORVA_GUARDED_BY(mutex_);
};

}  // namespace

void globalAsync(Task task) {
  if (!task) return;
  static auto* pool = new WorkerPool;  // never destroyed; its threads live as long as the process
  pool->post(std::move(task));
}

}  // namespace zorva::platform
