/*
 * Exercises the runtime's task machinery: SerialQueue ordering, delayed deadlines, inline sync,
 * drain and teardown, plus the global pool, a host-driven main queue, Timer and
 * NotificationCenter. Two helpers shape the timing. Gate parks a queue inside a blocking task so
 * later posts pile up and become due together. eventually polls a predicate for about ten seconds
 * so a broken queue fails the test instead of hanging it. Future waits are capped with
 * wait_for(10s) for the same reason.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/Timer.h>

using namespace zorva::platform;
using namespace std::chrono_literals;

namespace {

// Blocks a queue until release() so that several tasks become due together.
// Returns once the queue is inside the blocking task.
class Gate {
 public:
  explicit Gate(SerialQueue& queue) {
    // entered lives on this constructor's stack, so the constructor must wait below until the task
    // has signalled it.
    std::promise<void> entered;
    auto inside = entered.get_future();
    // The task blocks on a shared copy of released_'s future; anything posted after it stays
    // queued until release() is called.
    queue.async([f = released_.get_future().share(), &entered] {
      entered.set_value();
      f.wait();
    });
    inside.wait();
  }
  // If a Gate is destroyed without release(), the abandoned promise stores broken_promise and the
  // waiting task wakes anyway.
  void release() { released_.set_value(); }

 private:
  // One-shot: release() may be called only once, because a second set_value throws.
  std::promise<void> released_;
};

// Waits (bounded, so a fault fails instead of hanging) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  // 2000 polls 5 ms apart cap the wait at roughly ten seconds before a final check.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

}  // namespace

TEST(RuntimeQueue, AsyncRunsInOrderOnTheQueue) {
  auto q = SerialQueue::make("order");
  EXPECT_EQ(q->label(), "order");
  // Off any queue, isCurrent is false and current() reports no queue.
  EXPECT_FALSE(q->isCurrent());
  EXPECT_EQ(SerialQueue::current(), nullptr);
  std::vector<int> seen;
  bool current = true;
  for (int i = 0; i < 100; ++i) {
    q->async([&, i] {
      // Accumulates across all 100 tasks, so a single task run off the queue makes the final check
      // fail.
      current = current && q->isCurrent() && SerialQueue::current() == q;
      seen.push_back(i);
    });
  }
  // drain blocks until every task queued so far has run, so seen is complete without further
  // synchronisation.
  q->drain();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(current);
}

TEST(RuntimeQueue, DelayedTasksRunInDeadlineOrderAndFifoAmongEqualDelays) {
  auto q = SerialQueue::make("deadline");
  std::vector<std::string> seen;
  // With the queue parked, every delayed task whose deadline passes during the sleep becomes due
  // while the gate is closed.
  Gate gate(*q);
  // Posted out of deadline order; all are due by the time the gate opens.
  q->asyncAfter(30ms, [&] { seen.push_back("30"); });
  q->asyncAfter(10ms, [&] { seen.push_back("10"); });
  for (int i = 0; i < 5; ++i) q->asyncAfter(20ms, [&, i] { seen.push_back("20-" + std::to_string(i)); });
  // A negative delay counts as due at once and sorts ahead of the positive ones.
  q->asyncAfter(-5ms, [&] { seen.push_back("now"); });
  // Not due when drain runs, so drain neither waits for it nor runs it.
  q->asyncAfter(1h, [&] { seen.push_back("later"); });
  std::this_thread::sleep_for(60ms);
  gate.release();
  q->drain();
  // Deadline order first; the five equal 20 ms tasks keep their posting order.
  const std::vector<std::string> want{"now", "10", "20-0", "20-1", "20-2", "20-3", "20-4", "30"};
  EXPECT_EQ(seen, want);
}

TEST(RuntimeQueue, DelayedTaskWaitsForItsDeadlineWithoutHoldingBackOthers) {
  auto q = SerialQueue::make("mixed");
  std::promise<void> delayedRan;
  std::atomic<bool> asyncRan{false};
  q->asyncAfter(20ms, [&] { delayedRan.set_value(); });
  q->async([&] { asyncRan = true; });
  // Only the async task is due, so drain returns without the 20 ms task; the future below then
  // proves that task still ran later.
  q->drain();  // the delayed task is not due yet: drain does not wait for it
  EXPECT_TRUE(asyncRan);
  EXPECT_EQ(delayedRan.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RuntimeQueue, AnEarlierDeadlineWakesAnIdleQueueSleepingTowardsALaterOne) {
  auto q = SerialQueue::make("wake");
  std::promise<void> earlyRan;
  q->asyncAfter(1h, [] {});
  // The sleep gives the idle queue time to start waiting towards the one-hour deadline.
  std::this_thread::sleep_for(20ms);  // the queue now sleeps towards the hour
  q->asyncAfter(10ms, [&] { earlyRan.set_value(); });
  // Passes only if posting the 10 ms task wakes that wait; otherwise the queue would sleep for the
  // hour and the 10-second wait would fail.
  EXPECT_EQ(earlyRan.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RuntimeQueue, SyncReturnsAfterTheTaskAndRunsInlineOnItsOwnQueue) {
  auto q = SerialQueue::make("sync");
  int value = 0;
  q->async([&] { value = 1; });
  // sync runs after the earlier async task, so value goes from 1 to 10, not 0.
  q->sync([&] { value *= 10; });
  EXPECT_EQ(value, 10);

  std::vector<int> order;
  q->sync([&] {
    order.push_back(1);
    q->sync([&] { order.push_back(2); });  // would deadlock if not run inline
    // Called from inside the queue's own task, drain must return at once instead of waiting for
    // the task it is running in.
    q->drain();                            // runs nothing on the queue itself
    order.push_back(3);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // sync onto another queue from a task, and back onto nothing held.
  auto other = SerialQueue::make("other");
  bool onOther = false;
  // The nested sync runs on other's thread, so only other is current there even though q's task is
  // still blocked waiting.
  q->sync([&] { other->sync([&] { onOther = other->isCurrent() && !q->isCurrent(); }); });
  EXPECT_TRUE(onOther);
}

TEST(RuntimeQueue, DrainWaitsForQueuedTasksAndDueDelayedOnes) {
  auto q = SerialQueue::make("drain");
  std::atomic<int> count{0};
  for (int i = 0; i < 50; ++i) {
    q->async([&] {
      std::this_thread::sleep_for(100us);
      ++count;
    });
  }
  // A zero delay is due immediately, so drain counts it with the 50 queued tasks for 51.
  q->asyncAfter(0ns, [&] { ++count; });
  q->drain();
  EXPECT_EQ(count.load(), 51);
  // A second drain with nothing queued must not block.
  q->drain();  // nothing queued: returns at once
}

TEST(RuntimeQueue, DestroyedByItsOwnTaskFinishesThatTaskAndDropsTheRest) {
  auto q = SerialQueue::make("self");
  std::promise<void> finished;
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  std::atomic<bool> pendingRan{false};
  std::weak_ptr<SerialQueue> weakQueue = q;
  {
    // The gate keeps both tasks below queued until the test has dropped its own reference.
    Gate gate(*q);
    // This task holds the last reference once q is reset, so reset() inside it destroys the queue
    // on its own thread mid-task.
    q->async([self = q, &finished, &weakQueue]() mutable {
      self.reset();  // the last reference: the queue is destroyed on its own thread
      EXPECT_TRUE(weakQueue.expired());
      finished.set_value();
    });
    // The sentinel is owned only by this task's closure, so it expires once the dropped task is
    // destroyed, even though the task never runs.
    q->async([s = std::move(sentinel), &pendingRan] { pendingRan = true; });
    q.reset();
    gate.release();
  }
  // The self-destroying task must still run to its end.
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));  // the pending task was dropped
  EXPECT_FALSE(pendingRan);
}

TEST(RuntimeQueue, DestroyedElsewhereWaitsForTheRunningTaskAndDropsPending) {
  auto q = SerialQueue::make("elsewhere");
  std::weak_ptr<SerialQueue> weakQueue = q;
  std::atomic<bool> runningDone{false}, pendingRan{false}, delayedRan{false};
  std::promise<void> started;
  q->async([&] {
    started.set_value();
    // Still running when the last reference goes.
    EXPECT_TRUE(eventually([&] { return weakQueue.expired(); }));
    runningDone = true;
  });
  q->async([&] { pendingRan = true; });
  q->asyncAfter(0ns, [&] { delayedRan = true; });
  // Makes sure the first task is already running before the last reference goes.
  started.get_future().wait();
  // Teardown blocks until the running task returns, then discards the queued task and the due
  // delayed one unrun.
  q.reset();  // waits for the running task
  EXPECT_TRUE(runningDone);
  EXPECT_FALSE(pendingRan);
  EXPECT_FALSE(delayedRan);
}

TEST(RuntimeQueue, EmptyTasksAndHugeDelaysAreHarmless) {
  auto q = SerialQueue::make("edge");
  // Null tasks are accepted and ignored by async, sync and asyncAfter.
  q->async(nullptr);
  q->sync(nullptr);
  q->asyncAfter(1ms, nullptr);
  bool ran = false;
  // The maximum delay must not wrap into a past deadline; if it did, drain would run it and ran
  // would be true.
  q->asyncAfter(std::chrono::nanoseconds::max(), [&] { ran = true; });
  q->drain();
  EXPECT_FALSE(ran);
}

TEST(RuntimeQueue, ATaskThatThrowsIsReportedAndTheQueueGoesOn) {
  // Failure reports go to stderr; capturing them lets the test check their wording.
  testing::internal::CaptureStderr();
  auto q = SerialQueue::make("throwing");
  std::vector<int> order;
  q->async([&] { order.push_back(1); });
  q->async([] { throw std::runtime_error("host callback failed"); });
  q->async([] { throw 42; });
  q->async([&] { order.push_back(2); });
  // Run from another thread, a throwing sync task is caught and reported like an async one, and
  // sync still returns.
  q->sync([] { throw std::runtime_error("in sync"); });  // returns like a task that finished
  q->drain();
  std::atomic<bool> poolRan{false};
  std::promise<void> done;
  globalAsync([] { throw std::runtime_error("in the pool"); });
  for (int i = 0; i < 8; ++i) {
    // Pool tasks may run concurrently; exchange lets only the first one fulfil the promise, since
    // a second set_value would throw.
    globalAsync([&] {
      if (!poolRan.exchange(true)) done.set_value();
    });
  }
  // Proves the pool keeps serving tasks after one of them threw.
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Reports name the queue label and, for std::exception, the message; other thrown types get a
  // generic line.
  EXPECT_NE(err.find("task on queue \"throwing\" threw: host callback failed"), std::string::npos) << err;
  EXPECT_NE(err.find("task on queue \"throwing\" threw a non-standard exception"), std::string::npos) << err;
  EXPECT_NE(err.find("threw: in sync"), std::string::npos) << err;
  // Called on its own queue, sync() runs inline and the caller sees the exception.
  bool caught = false;
  q->sync([&] {
    try {
      // Inline sync does not catch, so the exception reaches the enclosing task's try block.
      q->sync([] { throw std::runtime_error("inline"); });
    } catch (const std::runtime_error&) {
      caught = true;
    }
  });
  EXPECT_TRUE(caught);
}

TEST(RuntimeQueue, GlobalAsyncRunsEveryTask) {
  std::atomic<int> count{0};
  std::promise<void> done;
  for (int i = 0; i < 64; ++i) {
    globalAsync([&] {
      // Only the task that takes the count to 64 fulfils the promise, so exactly one set_value
      // happens.
      if (++count == 64) done.set_value();
    });
  }
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

// The executor can only be installed before the main queue is first used, so
// this runs in a fresh process of its own.
TEST(RuntimeMainQueueDeathTest, HostExecutorRunsTheMainQueue) {
  // The threadsafe style re-runs the test binary for the child, so the child starts with an
  // untouched main queue.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports the number of failed checks as its exit code, so exit 0 means every check
  // held.
  EXPECT_EXIT(
      {
        std::mutex m;
        std::deque<Task> host;
        auto runHost = [&] {
          for (;;) {
            Task t;
            {
              std::lock_guard<std::mutex> lock(m);
              // Stops once the host deque is empty; tasks posted while a task runs are picked up
              // in the same call.
              if (host.empty()) return;
              t = std::move(host.front());
              host.pop_front();
            }
            // Runs outside the lock so a task can post back to the main queue without deadlocking
            // on m.
            t();
          }
        };
        int failures = 0;
        if (!setMainExecutor([&](Task t) {
              // Executor handed to setMainExecutor: it only queues each task for runHost; nothing
              // runs until the host thread calls runHost.
              std::lock_guard<std::mutex> lock(m);
              host.push_back(std::move(t));
            }))
          ++failures;
        auto mq = mainQueue();
        if (setMainExecutor([](const Task&) {})) ++failures;  // too late now
        std::vector<int> seen;
        for (int i = 0; i < 3; ++i) mq->async([&, i] { seen.push_back(mq->isCurrent() ? i : -1); });
        if (!seen.empty()) ++failures;  // nothing runs until the host runs it
        runHost();
        // sync from another thread waits for the host to run the task.
        std::atomic<bool> syncDone{false};
        std::thread other([&] {
          // Blocks until the host loop on the test thread runs this task, and inside it the main
          // queue must report itself current.
          mq->sync([&] { seen.push_back(mq->isCurrent() ? 3 : -3); });
          syncDone = true;
        });
        for (int i = 0; i < 10000 && !syncDone; ++i) {
          // Pumps the host queue until the other thread's sync has returned, capped at about ten
          // seconds.
          runHost();
          std::this_thread::sleep_for(1ms);
        }
        other.join();
        if (seen != std::vector<int>{0, 1, 2, 3}) ++failures;
        seen.clear();
        // A delayed task reaches the host through the executor.
        std::atomic<bool> delayed{false};
        mq->asyncAfter(1ms, [&] { delayed = mq->isCurrent(); });
        for (int i = 0; i < 2000 && !delayed; ++i) {
          // Delayed tasks also reach the host only through the executor, so the host must keep
          // pumping until the deadline passes.
          runHost();
          std::this_thread::sleep_for(1ms);
        }
        if (!delayed) ++failures;
        // drainMainQueue() on the host thread runs what is due itself.
        mq->async([&] { seen.push_back(7); });
        drainMainQueue();
        if (seen != std::vector<int>{7}) ++failures;
        std::exit(failures);
      },
      testing::ExitedWithCode(0), "");
}

TEST(RuntimeTimer, RepeatsUntilInvalidatedFromItsHandler) {
  auto q = SerialQueue::make("timer");
  std::atomic<int> fired{0};
  std::promise<void> third;
  std::shared_ptr<Timer> timer;
  timer = Timer::make(
      q, 2ms,
      [&] {
        EXPECT_TRUE(q->isCurrent());
        // Invalidating from within the handler on its third call must stop any further repeats.
        if (++fired == 3) {
          timer->invalidate();
          EXPECT_FALSE(timer->isValid());
          third.set_value();
        }
      },
      true);
  // A freshly made timer is valid but does not fire until start().
  EXPECT_TRUE(timer->isValid());
  EXPECT_EQ(fired.load(), 0);  // nothing before start()
  timer->start();
  timer->start();  // a second start changes nothing
  ASSERT_EQ(third.get_future().wait_for(10s), std::future_status::ready);
  // Covers several 2 ms intervals, so any repeat after invalidate would show up in the count.
  std::this_thread::sleep_for(20ms);  // several intervals
  q->drain();
  EXPECT_EQ(fired.load(), 3);
  // start() on an invalidated timer has no effect.
  timer->start();  // no restart after invalidate
  std::this_thread::sleep_for(10ms);
  q->drain();
  EXPECT_EQ(fired.load(), 3);
}

TEST(RuntimeTimer, OneShotFiresOnceAndDestructionStopsARepeatingTimer) {
  auto q = SerialQueue::make("timer2");
  std::atomic<int> once{0};
  auto oneShot = Timer::make(
      q, 1ms, [&] { ++once; }, false);
  oneShot->start();
  ASSERT_TRUE(eventually([&] { return once.load() == 1; }));
  // A one-shot timer becomes invalid after firing.
  EXPECT_FALSE(oneShot->isValid());

  std::atomic<int> ticks{0};
  auto repeating = Timer::make(
      q, 1ms, [&] { ++ticks; }, true);
  repeating->start();
  ASSERT_TRUE(eventually([&] { return ticks.load() >= 2; }));
  // Destroyed on its own queue so no handler can be running at the same time; any later tick would
  // raise the count.
  q->sync([&] { repeating.reset(); });
  const int atDestruction = ticks.load();
  std::this_thread::sleep_for(10ms);
  q->drain();
  EXPECT_EQ(ticks.load(), atDestruction);
  EXPECT_EQ(once.load(), 1);
}

TEST(RuntimeTimer, InvalidateReleasesTheHandler) {
  auto q = SerialQueue::make("timer3");
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto timer = Timer::make(
      q, 1h, [h = std::move(held)] { (void)h; }, true);
  timer->start();
  timer->invalidate();
  // Invalidating drops the handler at once, freeing what it captured without waiting for the timer
  // to be destroyed.
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(timer->isValid());
  // With no handler the timer is never valid, even with no queue.
  auto empty = Timer::make(nullptr, 1ms, nullptr, true);  // no handler: never valid
  EXPECT_FALSE(empty->isValid());
}

TEST(RuntimeNotification, SynchronousAndQueuedObserversGetNameAndUserInfo) {
  NotificationCenter center;
  auto q = SerialQueue::make("observer");
  std::vector<std::string> calls;
  const auto poster = std::this_thread::get_id();
  auto a = center.addObserver("ZORVBitrateUpdate", nullptr, [&](const Notification& n) {
    // A null queue makes the observer run synchronously on the posting thread.
    EXPECT_EQ(std::this_thread::get_id(), poster);
    ASSERT_NE(n.value<int>("bitrate"), nullptr);
    // value<T> returns null both for a missing key and for a key holding a different type.
    EXPECT_EQ(n.value<double>("bitrate"), nullptr);  // wrong type
    EXPECT_EQ(n.value<int>("missing"), nullptr);
    calls.push_back("sync:" + std::to_string(*n.value<int>("bitrate")));
  });
  std::string queued;
  auto b = center.addObserver("ZORVBitrateUpdate", q, [&](const Notification& n) {
    // A queued observer runs later on its queue, reached here through drain.
    EXPECT_TRUE(q->isCurrent());
    queued = n.name + ":" + *n.value<std::string>("who");
  });
  auto other =
      center.addObserver("HLSPlaybackStarted", nullptr, [&](const Notification&) { calls.push_back("other"); });
  center.post("ZORVBitrateUpdate", {{"bitrate", 500000}, {"who", std::string("me")}});
  q->drain();
  EXPECT_EQ(calls, std::vector<std::string>{"sync:500000"});
  EXPECT_EQ(queued, "ZORVBitrateUpdate:me");
  // Posting a name with no observers is a no-op.
  center.post("nobody listens");
}

TEST(RuntimeNotification, TokensUnregisterByResetRemoveDestructionAndMove) {
  NotificationCenter center;
  int a = 0, b = 0, c = 0;
  auto ta = center.addObserver("n", nullptr, [&](const Notification&) { ++a; });
  auto tb = center.addObserver("n", nullptr, [&](const Notification&) { ++b; });
  {
    auto tc = center.addObserver("n", nullptr, [&](const Notification&) { ++c; });
    // All three observers fire once; tc then unregisters when it leaves scope.
    center.post("n");
  }
  center.removeObserver(ta);
  // removeObserver also empties the token it is given.
  EXPECT_FALSE(ta);
  // Moving a token keeps its registration alive, so b counts a second time.
  ObserverToken moved = std::move(tb);
  center.post("n");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 1);
  // Assigning over a live token unregisters the observer it held.
  moved = ObserverToken();  // assigning over a live token unregisters it
  center.post("n");
  EXPECT_EQ(b, 2);
}

TEST(RuntimeNotification, ObserversMayRemoveAddAndPostDuringAPost) {
  NotificationCenter center;
  std::vector<std::string> calls;
  ObserverToken second, added;
  auto first = center.addObserver("n", nullptr, [&](const Notification&) {
    calls.push_back("first");
    // Removal takes effect within the current pass, so second, registered after first, is skipped.
    second.reset();  // later in the same pass: must not be called
    if (!added) {
      // Added during the pass: not called in this pass, but called on the next post.
      added = center.addObserver("n", nullptr, [&](const Notification&) { calls.push_back("added"); });
    }
    // Nested posts are delivered at once, before the outer pass continues.
    center.post("inner");
  });
  second = center.addObserver("n", nullptr, [&](const Notification&) { calls.push_back("second"); });
  ObserverToken self;
  self = center.addObserver("inner", nullptr, [&](const Notification&) {
    calls.push_back("inner");
    // An observer may remove itself while running, so it fires only in the first pass.
    self.reset();  // removing itself while running
  });
  center.post("n");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "inner"}));
  calls.clear();
  center.post("n");
  // second was removed and inner removed itself, so only first and added remain.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));
}

TEST(RuntimeNotification, QueuedObserverRemovedBeforeItsHopRunsIsNotCalled) {
  NotificationCenter center;
  auto q = SerialQueue::make("hop");
  std::atomic<int> calls{0};
  auto token = center.addObserver("n", q, [&](const Notification&) { ++calls; });
  Gate gate(*q);
  // The gate holds q, so this post only schedules the queued observer's call.
  center.post("n");
  // Removal before the queued call runs must cancel it.
  center.removeObserver(token);
  gate.release();
  q->drain();
  EXPECT_EQ(calls.load(), 0);
}

TEST(RuntimeNotification, TokenOutlivingItsCentreAndDefaultCentre) {
  ObserverToken token;
  {
    NotificationCenter center;
    token = center.addObserver("n", nullptr, [](const Notification&) {});
  }
  // Resetting a token after its centre is gone must be harmless.
  token.reset();  // harmless
  int calls = 0;
  auto t = NotificationCenter::defaultCenter().addObserver("RuntimeTestDefault", nullptr,
                                                           [&](const Notification&) { ++calls; });
  NotificationCenter::defaultCenter().post("RuntimeTestDefault");
  EXPECT_EQ(calls, 1);
  // A null handler registers nothing and returns an empty token.
  EXPECT_FALSE(NotificationCenter::defaultCenter().addObserver("x", nullptr, nullptr));
}
