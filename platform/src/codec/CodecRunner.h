#pragma once

// The thread a codec session owns: its codec is touched only from tasks run here,
// so closing the session never races a call still using the codec.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::platform::codec {

class CodecRunner {
 public:
  using Task = std::function<void()>;

  // maxQueued: post() blocks while that many tasks wait to run.
  explicit CodecRunner(size_t maxQueued);
  // stop()
  ~CodecRunner();
  CodecRunner(const CodecRunner&) = delete;
  CodecRunner& operator=(const CodecRunner&) = delete;

  // Queues a task. false (task dropped) once stopped. On the runner's own thread
  // it never blocks.
  bool post(Task task);
  // Runs a task on the runner's thread and waits for it; inline when called on
  // that thread. false (not run) once stopped.
  bool run(Task task);
  // Waits until every task posted so far has run. false once stopped.
  bool waitIdle();
  bool isCurrent() const;
  bool stopped() const;

  // Drops the queued tasks and waits for the running one (unless called from
  // it); no task starts afterwards. Idempotent.
  void stop();

 private:
  struct State;
  static void loop(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace zorva::platform::codec
