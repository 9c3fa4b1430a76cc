#include "codec/CodecRunner.h"

#include <utility>

namespace zorva::platform::codec {

struct CodecRunner::State {
  Mutex mutex;
  ConditionVariable changed;  // a task was queued or finished, or stop
  std::deque<Task> tasks ZORVA_GUARDED_BY(mutex);
  size_t maxQueued = 1;
  uint64_t posted ZORVA_GUARDED_BY(mutex) = 0;
  uint64_t finished ZORVA_GUARDED_BY(mutex) = 0;  // run or dropped
  bool running ZORVA_GUARDED_BY(mutex) = false;
  bool stopped ZORVA_GUARDED_BY(mutex) = false;
};

CodecRunner::CodecRunner(size_t maxQueued) : state_(std::make_shared<State>()) {
  state_->maxQueued = maxQueued == 0 ? 1 : maxQueued;
  // The thread keeps the state alive, so stop() from a task can let it go.
  thread_ = std::thread([state = state_] { loop(state); });
  threadId_ = thread_.get_id();
}

CodecRunner::~CodecRunner() { stop(); }

void CodecRunner::loop(const std::shared_ptr<State>& s) {
  MutexLock lock(s->mutex);
  for (;;) {
    while (!s->stopped && s->tasks.empty()) s->changed.wait(s->mutex);
    if (s->stopped) return;
    Task task = std::move(s->tasks.front());
    s->tasks.pop_front();
    s->running = true;
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the task counts as finished
    lock.lock();
    s->running = false;
    ++s->finished;
    s->changed.notifyAll();
  }
}

bool CodecRunner::isCurrent() const { return std::this_thread::get_id() == threadId_; }

bool CodecRunner::stopped() const {
  MutexLock lock(state_->mutex);
  return state_->stopped;
}

bool CodecRunner::post(Task task) {
  const bool current = isCurrent();
  MutexLock lock(state_->mutex);
  while (!current && !state_->stopped && state_->tasks.size() >= state_->maxQueued) {
    state_->changed.wait(state_->mutex);
  }
  if (state_->stopped) return false;
  state_->tasks.push_back(std::move(task));
  ++state_->posted;
  state_->changed.notifyAll();
  return true;
}

bool CodecRunner::run(Task task) {
  if (isCurrent()) {
    if (stopped()) return false;
    task();
    return true;
  }
  bool done = false;
  bool ran = false;
  auto s = state_;
  auto wrapped = [&, s] {
    task();
    MutexLock lock(s->mutex);
    ran = true;
  };
  uint64_t ticket;
  {
    MutexLock lock(s->mutex);
    if (s->stopped) return false;
    s->tasks.push_back(wrapped);
    ticket = ++s->posted;
    s->changed.notifyAll();
    // Once stopped, no task starts: when none is running, `wrapped` has finished
    // or was dropped, and nothing refers to this frame any more.
    while (s->finished < ticket && !(s->stopped && !s->running)) s->changed.wait(s->mutex);
    done = ran;
  }
  return done;
}

bool CodecRunner::waitIdle() {
  if (isCurrent()) return !stopped();
  MutexLock lock(state_->mutex);
  const uint64_t target = state_->posted;
  while (!state_->stopped && state_->finished < target) state_->changed.wait(state_->mutex);
  return !state_->stopped;
}

void CodecRunner::stop() {
  std::deque<Task> dropped;
  {
    MutexLock lock(state_->mutex);
    if (!state_->stopped) {
      state_->stopped = true;
      dropped.swap(state_->tasks);
      state_->changed.notifyAll();
    }
    if (!isCurrent()) {
      while (state_->running) state_->changed.wait(state_->mutex);
    }
  }
  dropped.clear();  // outside the lock: tasks may hold objects whose release calls back
  if (thread_.joinable()) {
    if (isCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

}  // namespace zorva::platform::codec
