/*
 * Tests two kinds of link. ManualDisplayLink ticks only when tick() is called; DisplayLink ticks
 * from a timer. Both run the callback on a target queue and hand out timestamps one frame interval
 * apart, defaulting to 1/30 s. TickCounter gathers real-link ticks under a mutex and lets the test
 * thread wait for a count. Calling drain on the queue lets callbacks already queued finish before
 * the ticks are checked.
 */
#include <zorva/platform/DisplayLink.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <zorva/platform/Clock.h>
#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::platform {
namespace {

struct Tick {
  double timestamp;
  double duration;
  bool onQueue;
};

TEST(ManualDisplayLink, TickFiresOnTheTargetQueueWithIncreasingTimestamps) {
  auto queue = SerialQueue::make("link.target");
  std::vector<Tick> ticks;
  auto link = ManualDisplayLink::make(
      [&](DisplayLink& l) {
        ticks.push_back({l.timestamp(), l.duration(), queue->isCurrent()});
      },
      queue, 2'000'000'000);
  // Before the first tick the timestamp is 0, not the start time.
  EXPECT_EQ(link->timestamp(), 0.0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(link->tick());
  ASSERT_EQ(ticks.size(), 3u);
  for (size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_TRUE(ticks[i].onQueue);
    EXPECT_NEAR(ticks[i].duration, 1.0 / 30, 1e-9);
    EXPECT_NEAR(ticks[i].timestamp, 2.0 + double(i + 1) / 30, 1e-6);
  }
  EXPECT_EQ(link->timestamp(), ticks.back().timestamp);
}

TEST(ManualDisplayLink, DefaultTargetIsTheMainQueue) {
  bool onMain = false;
  auto link = ManualDisplayLink::make([&](DisplayLink&) { onMain = mainQueue()->isCurrent(); });
  EXPECT_TRUE(link->tick());
  EXPECT_TRUE(onMain);
  EXPECT_EQ(link->queue(), mainQueue());
}

TEST(ManualDisplayLink, PauseStopsTicksWhileTimeGoesOn) {
  std::vector<double> stamps;
  auto link =
      ManualDisplayLink::make([&](DisplayLink& l) { stamps.push_back(l.timestamp()); }, SerialQueue::make("t"), 0);
  EXPECT_TRUE(link->tick());
  link->setPaused(true);
  EXPECT_TRUE(link->isPaused());
  // While paused, tick returns false and skips the callback, but each call still uses up a frame
  // of time.
  EXPECT_FALSE(link->tick());
  EXPECT_FALSE(link->tick());
  EXPECT_EQ(stamps.size(), 1u);
  link->setPaused(false);
  EXPECT_TRUE(link->tick());
  ASSERT_EQ(stamps.size(), 2u);
  // Two skipped ticks plus the resumed one put 3 frames between the stamps.
  EXPECT_NEAR(stamps[1] - stamps[0], 3.0 / 30, 1e-9);  // the paused frames went by unseen
}

TEST(ManualDisplayLink, PreferredFramesPerSecondSetsTheInterval) {
  struct Case {
    int requested;
    int kept;
    double duration;
  };
  // 0 and negative requests keep 0 and fall back to 1/30 s; 1000 is clamped to
  // kMaximumFramesPerSecond.
  for (const Case& c : {Case{0, 0, 1.0 / 30}, Case{15, 15, 1.0 / 15}, Case{60, 60, 1.0 / 60},
                        Case{1000, DisplayLink::kMaximumFramesPerSecond, 1.0 / DisplayLink::kMaximumFramesPerSecond},
                        Case{-5, 0, 1.0 / 30}}) {
    double duration = 0;
    auto link = ManualDisplayLink::make([&](DisplayLink& l) { duration = l.duration(); }, SerialQueue::make("t"), 0);
    link->setPreferredFramesPerSecond(c.requested);
    EXPECT_EQ(link->preferredFramesPerSecond(), c.kept) << c.requested;
    ASSERT_TRUE(link->tick());
    EXPECT_NEAR(duration, c.duration, 1e-9) << c.requested;
    // With start 0, the first timestamp equals one frame duration.
    EXPECT_NEAR(link->timestamp(), c.duration, 1e-9) << c.requested;
  }
}

TEST(ManualDisplayLink, InvalidateStopsForGoodAndReleasesTheCallback) {
  // The callback holds the only other reference to owner, so watch shows whether invalidate drops
  // the callback.
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owner;
  int calls = 0;
  auto link = ManualDisplayLink::make([owner, &calls](DisplayLink&) { ++calls; }, SerialQueue::make("t"));
  owner.reset();
  EXPECT_TRUE(link->tick());
  link->invalidate();
  EXPECT_FALSE(link->isValid());
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(link->tick());
  // Unpausing does not revive an invalidated link.
  link->setPaused(false);
  EXPECT_FALSE(link->tick());
  EXPECT_EQ(calls, 1);
}

TEST(ManualDisplayLink, InvalidateFromItsOwnCallback) {
  int calls = 0;
  auto link = ManualDisplayLink::make(
      [&](DisplayLink& l) {
        ++calls;
        // Invalidating from inside the callback still lets this tick report true, and every later
        // tick false.
        l.invalidate();
      },
      SerialQueue::make("t"));
  EXPECT_TRUE(link->tick());
  EXPECT_FALSE(link->tick());
  EXPECT_EQ(calls, 1);
}

TEST(ManualDisplayLink, EmptyCallbackMakesAnInvalidLink) {
  // A null callback still yields a link object, which is invalid from the start.
  auto link = ManualDisplayLink::make(nullptr, SerialQueue::make("t"));
  EXPECT_FALSE(link->isValid());
  EXPECT_FALSE(link->tick());
}

// Counts ticks of a real link and lets the test wait for a number of them.
struct TickCounter {
  Mutex mutex;
  ConditionVariable ticked;
  std::vector<Tick> ticks ZORVA_GUARDED_BY(mutex);

  void add(DisplayLink& link, bool onQueue) {
    MutexLock lock(mutex);
    ticks.push_back({link.timestamp(), link.duration(), onQueue});
    // Wakes waitFor on every tick so it can check the count again.
    ticked.notifyAll();
  }
  // Waits (up to a generous limit, so a slow machine passes) for n ticks.
  size_t waitFor(size_t n) {
    MutexLock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop ends on reaching n or when waitUntil returns false at the 20 s deadline, so the
    // count returned may be below n.
    while (ticks.size() < n && ticked.waitUntil(mutex, deadline)) {
    }
    return ticks.size();
  }
  std::vector<Tick> snapshot() {
    MutexLock lock(mutex);
    return ticks;
  }
};

TEST(DisplayLink, RealLinkTicksUntilPausedAndAgainAfter) {
  auto counter = std::make_shared<TickCounter>();
  auto queue = SerialQueue::make("link.real");
  auto link = DisplayLink::make([counter, queue](DisplayLink& l) { counter->add(l, queue->isCurrent()); }, queue);
  EXPECT_FALSE(link->isPaused());
  EXPECT_GE(counter->waitFor(3), 3u);

  link->setPaused(true);
  // Draining flushes ticks that were queued before the pause, so whilePaused counts all of them.
  queue->drain();
  const size_t whilePaused = counter->snapshot().size();
  // 150 ms is about 4.5 frames at 30 per second.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // several frame intervals
  queue->drain();
  EXPECT_EQ(counter->snapshot().size(), whilePaused);

  link->setPaused(false);
  EXPECT_GE(counter->waitFor(whilePaused + 2), whilePaused + 2);
  link->invalidate();

  const auto ticks = counter->snapshot();
  for (size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_TRUE(ticks[i].onQueue);
    EXPECT_NEAR(ticks[i].duration, 1.0 / 30, 1e-9);
    if (i > 0) EXPECT_GT(ticks[i].timestamp, ticks[i - 1].timestamp);
  }
}

// The link's frame times come from the monotonic clock; its timer fires on the
// system's own. When the clock has not moved on by a frame between two fires (a
// timer that fired early, a clock that stands still here), the next tick still
// gets the next frame time: never the one already handed out.
TEST(DisplayLink, NeverHandsOutTheSameFrameTimeTwice) {
  // A clock starting at 5 s.
  ManualClock clock(5'000'000'000);  // stands still unless advanced
  auto counter = std::make_shared<TickCounter>();
  auto queue = SerialQueue::make("link.real");
  auto link = DisplayLink::make([counter](DisplayLink& l) { counter->add(l, true); }, queue);
  ASSERT_GE(counter->waitFor(3), 3u);
  // 1'000'000'000 / 30 / 2 = 16'666'666 ns, half a frame.
  clock.advanceNanos(1'000'000'000 / 30 / 2);  // half a frame: still not the next one
  const size_t before = counter->snapshot().size();
  ASSERT_GE(counter->waitFor(before + 2), before + 2);
  link->invalidate();
  queue->drain();
  const auto ticks = counter->snapshot();
  for (size_t i = 0; i < ticks.size(); ++i) {
    SCOPED_TRACE(i);
    // Tick i must read 5 + (i + 1)/30, even though the clock moved only half a frame over all
    // these ticks.
    EXPECT_NEAR(ticks[i].timestamp, 5.0 + double(i + 1) / 30, 1e-6);  // one frame apart, from the start
  }
}

TEST(DisplayLink, DestroyingTheLinkStopsItAndReleasesTheCallback) {
  auto counter = std::make_shared<TickCounter>();
  std::weak_ptr<TickCounter> watch = counter;
  auto queue = SerialQueue::make("link.real");
  auto link = DisplayLink::make([counter](DisplayLink& l) { counter->add(l, true); }, queue);
  EXPECT_GE(counter->waitFor(1), 1u);
  // After this reset only the callback holds the counter, so watch expires only if destroying the
  // link drops the callback. Draining first lets any queued call that still holds it finish.
  counter.reset();
  link.reset();
  queue->drain();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zorva::platform
