/*
 * Stress tests that use SerialQueue, Timer and NotificationCenter from many threads at once. They
 * check that per-producer order survives a mix of async and sync calls, and that sync and drain
 * work while delayed tasks fall due. They also check that a queue dropped with tasks pending
 * releases every capture, and that invalidated timers and removed observers get no calls
 * afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/Timer.h>

using namespace zorva::platform;
using namespace std::chrono_literals;

TEST(RuntimeThreads, ManyProducersKeepTheirOwnOrder) {
  auto q = SerialQueue::make("producers");
  constexpr int kProducers = 8;
  constexpr int kEach = 2000;
  std::vector<int> last(kProducers, -1);  // touched only on the queue
  std::atomic<int> outOfOrder{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        auto task = [&, p, i] {
          // A task that runs early breaks the chain: if task 5 finds last[p] still at 3, it counts
          // one out-of-order run.
          if (last[p] != i - 1) ++outOfOrder;
          last[p] = i;
        };
        // Every hundredth task (i = 99, 199, ...) goes through sync, so sync and async tasks from
        // one producer must stay in FIFO order together.
        if (i % 100 == 99) {
          q->sync(task);
        } else {
          q->async(task);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // drain waits for the async tasks still pending, so last can then be read from the test thread.
  q->drain();
  EXPECT_EQ(outOfOrder.load(), 0);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(last[p], kEach - 1);
}

TEST(RuntimeThreads, DrainAndSyncFromManyThreadsWhileDelayedTasksFall) {
  auto q = SerialQueue::make("drainers");
  std::atomic<int> delayed{0};
  // Delays run from 0 to 9950 microseconds, so every task falls due while the six threads are
  // syncing and draining.
  for (int i = 0; i < 200; ++i) q->asyncAfter(std::chrono::microseconds(i * 50), [&] { ++delayed; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        int seen = 0;
        // Six threads call sync at once, and seen must already be set when sync returns.
        q->sync([&] { seen = 1; });
        EXPECT_EQ(seen, 1);
        q->drain();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Gives the latest delayed tasks time to fall due, so the final drain runs all 200.
  std::this_thread::sleep_for(20ms);
  q->drain();
  EXPECT_EQ(delayed.load(), 200);
}

TEST(RuntimeThreads, QueuesDroppedFromTheirOwnAndOtherThreads) {
  // Each queue's last reference goes away either in one of its own tasks or
  // on another queue, with tasks still pending. Every task is run or dropped:
  // none is leaked and none outlives the queue's thread.
  auto dropper = SerialQueue::make("dropper");
  // Each weak_ptr expires only once every task copy holding that round's capture has been run or
  // destroyed.
  std::vector<std::weak_ptr<int>> captures;
  for (int round = 0; round < 100; ++round) {
    auto q = SerialQueue::make("victim");
    auto capture = std::make_shared<int>(round);
    captures.push_back(capture);
    for (int i = 0; i < 20; ++i) q->async([capture] { (void)capture; });
    // This task cannot run within the test, so its capture is freed only if the queue drops it.
    q->asyncAfter(1h, [capture] { (void)capture; });
    // In even rounds the queue's last reference goes inside its own task; in odd rounds it goes on
    // dropper.
    if (round % 2 == 0) {
      q->async([self = q]() mutable { self.reset(); });
    } else {
      dropper->async([self = q]() mutable { self.reset(); });
    }
    for (int i = 0; i < 20; ++i) q->async([capture] { (void)capture; });
    // From here the self task holds the only strong reference to q.
    q.reset();
  }
  dropper->drain();
  for (auto& c : captures) {
    // Waits up to about two seconds per capture for the queue's teardown to release it.
    for (int i = 0; i < 2000 && !c.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(c.expired());
  }
}

TEST(RuntimeThreads, TimerInvalidatedFromAnotherThreadStopsAfterTheCurrentFiring) {
  auto q = SerialQueue::make("timer");
  std::atomic<int> fired{0};
  std::promise<void> inside;
  std::promise<void> proceed;
  auto proceedFuture = proceed.get_future().share();
  auto timer = Timer::make(
      q, 1ms,
      [&, proceedFuture] {
        // The second firing blocks here until the test thread has called invalidate.
        if (++fired == 2) {
          inside.set_value();
          proceedFuture.wait();
        }
      },
      true);
  timer->start();
  ASSERT_EQ(inside.get_future().wait_for(10s), std::future_status::ready);
  timer->invalidate();  // the second firing is under way on the queue
  proceed.set_value();
  // Leaves room for a third firing, which must not come.
  std::this_thread::sleep_for(10ms);
  q->drain();
  EXPECT_EQ(fired.load(), 2);
}

TEST(RuntimeThreads, TimersStartedAndInvalidatedConcurrently) {
  auto q = SerialQueue::make("timers");
  std::atomic<int> afterInvalidate{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // stopped is set in the same queue task as invalidate, so any firing that runs later sees
        // true.
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        auto timer = Timer::make(
            q, 100us,
            [stopped, &afterInvalidate] {
              if (stopped->load()) ++afterInvalidate;
            },
            true);
        timer->start();
        // About two periods, so the timer is firing when it is invalidated.
        std::this_thread::sleep_for(200us);
        // Invalidated from the timer's queue: no firing may follow.
        q->sync([&] {
          timer->invalidate();
          stopped->store(true);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(5ms);
  q->drain();
  EXPECT_EQ(afterInvalidate.load(), 0);
}

TEST(RuntimeThreads, PostsFromManyThreadsWhileObserversAreAddedAndRemoved) {
  NotificationCenter center;
  auto q = SerialQueue::make("observers");
  constexpr int kObservers = 32;
  std::vector<ObserverToken> tokens(kObservers);
  std::vector<std::atomic<int>> calls(kObservers);
  for (int i = 0; i < kObservers; ++i) {
    // Odd-indexed observers are added with q, even ones with a null queue.
    tokens[i] = center.addObserver("tick", i % 2 ? q : nullptr, [&calls, i](const Notification& n) {
      ASSERT_NE(n.value<int>("n"), nullptr);
      ++calls[i];
    });
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      // Each poster sends at least 100 posts and keeps posting until stop is set.
      for (int i = 0; !stop || i < 100; ++i) center.post("tick", {{"n", t * 100000 + i}});
    });
  }
  // Churn: observers that come and go while posts run.
  std::thread churn([&] {
    for (int i = 0; i < 300; ++i) {
      auto temp = center.addObserver("tick", i % 2 ? q : nullptr, [](const Notification&) {});
      // One in three temporary observers is removed; the rest stay registered.
      if (i % 3 == 0) center.removeObserver(temp);
    }
  });
  // Remove every observer from several threads, each its share.
  std::vector<std::thread> removers;
  for (int r = 0; r < 4; ++r) {
    removers.emplace_back([&, r] {
      // Remover r takes indexes r, r+4, r+8, ..., so the 32 tokens split into four shares of 8.
      for (int i = r; i < kObservers; i += 4) center.removeObserver(tokens[i]);
    });
  }
  for (auto& t : removers) t.join();
  churn.join();
  stop = true;
  for (auto& t : posters) t.join();
  // Runs the deliveries already queued to q before the counts are taken.
  q->drain();

  // All removed, every delivery that was under way has finished: none follows.
  std::vector<int> before(kObservers);
  for (int i = 0; i < kObservers; ++i) before[i] = calls[i].load();
  std::vector<std::thread> late;
  for (int t = 0; t < 4; ++t) {
    late.emplace_back([&] {
      for (int i = 0; i < 200; ++i) center.post("tick", {{"n", i}});
    });
  }
  for (auto& t : late) t.join();
  q->drain();
  for (int i = 0; i < kObservers; ++i) EXPECT_EQ(calls[i].load(), before[i]) << "observer " << i;
}
