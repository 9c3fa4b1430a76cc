// The observer list used from several threads: passes on one thread while
// members are added, removed and released on others.

#include "zorva/foundation/ObserverList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zorva {
namespace {

struct Member {
  virtual ~Member() = default;
  std::atomic<uint64_t> calls{0};
  // The highest pass number this member was called in.
  std::atomic<uint64_t> lastPass{0};
};

// An optional operation, for the selector form of a pass.
struct Tick {
  virtual ~Tick() = default;
  virtual void tick() = 0;
};

struct TickMember : Member, Tick {
  void tick() override { calls.fetch_add(1); }
};

using List = ObserverList<Member>;

// A small one-shot latch (gate) a test thread waits on.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ObserverListThreads, RemovalFromAnotherThreadStopsCallsThatBeginAfterIt) {
  List list;
  auto first = std::make_shared<Member>();
  auto second = std::make_shared<Member>();
  list.addObserver(first);
  list.addObserver(second);

  Gate inFirst, removed;
  std::thread passer([&] {
    list.enumerateObserversWithBlock([&](const std::shared_ptr<Member>& m) {
      m->calls.fetch_add(1);
      if (m == first) {
        inFirst.open();
        removed.wait();  // the other thread removes `second` meanwhile
      }
    });
  });
  inFirst.wait();
  EXPECT_TRUE(list.iterating());
  list.removeObserver(second);  // not deferred: the pass runs on another thread
  EXPECT_FALSE(list.hasObserver(second));
  removed.open();
  passer.join();

  EXPECT_EQ(first->calls.load(), 1u);
  EXPECT_EQ(second->calls.load(), 0u);
  EXPECT_EQ(list.count(), 1u);
}

TEST(ObserverListThreads, ReleasedOnAnotherThreadDuringItsCallDiesAfterTheCall) {
  List list;
  struct Watched : Member {
    std::atomic<bool>* alive;
    explicit Watched(std::atomic<bool>* a) : alive(a) { *alive = true; }
    ~Watched() override { *alive = false; }
  };
  std::atomic<bool> alive{false};
  auto member = std::make_shared<Watched>(&alive);
  list.addObserver(member);

  Gate inCall, released;
  bool aliveAtEndOfCall = false;
  std::thread passer([&] {
    list.enumerateObserversWithBlock([&](const std::shared_ptr<Member>&) {
      inCall.open();
      released.wait();
      aliveAtEndOfCall = alive.load();
    });
  });
  inCall.wait();
  member.reset();  // the owner lets go while the member is being called
  released.open();
  passer.join();
  EXPECT_TRUE(aliveAtEndOfCall);
  EXPECT_FALSE(alive.load());
  EXPECT_EQ(list.count(), 0u);
}

// Registration and removal race passes on another thread: members come and go,
// die while listed, and remove themselves or others from inside their calls.
TEST(ObserverListThreads, RegistrationAndRemovalRacePasses) {
  List list;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> passesStarted{0}, passesEnded{0};
  auto steady = std::make_shared<TickMember>();
  list.addObserver(steady);

  std::thread passer([&] {
    while (!done.load()) {
      const uint64_t n = passesStarted.fetch_add(1) + 1;
      list.enumerateObserversWithBlock([&](const std::shared_ptr<Member>& m) {
        m->calls.fetch_add(1);
        m->lastPass.store(n);
      });
      list.enumerateObserversForSelector<Tick>([](const std::shared_ptr<Tick>& t) { t->tick(); });
      passesEnded.store(n);
    }
  });

  // Members that remove themselves, and add a short-lived member, from inside
  // a pass on the passing thread.
  std::thread churner([&] {
    for (int round = 0; round < 300; ++round) {
      std::vector<std::shared_ptr<Member>> batch;
      for (int i = 0; i < 4; ++i) {
        auto m = std::make_shared<Member>();
        list.addObserver(m, static_cast<size_t>(i));
        batch.push_back(m);
      }
      EXPECT_NE(list.indexOfFirstObserverWithSelector<Tick>(), List::NotFound);
      batch[0].reset();  // dies while listed
      list.removeObserver(batch[1]);
      if (round % 50 == 0) {
        list.removeAll();
        list.addObserver(steady);
      }
      std::this_thread::yield();
      for (auto& m : batch) list.removeObserver(m);
    }
  });

  // A member removed on this thread is not called by any pass that starts
  // after the removal returned.
  for (int round = 0; round < 50; ++round) {
    auto watched = std::make_shared<Member>();
    list.addObserver(watched);
    while (watched->calls.load() == 0) {
      if (!list.hasObserver(watched)) list.addObserver(watched);  // the churner emptied the list
      std::this_thread::yield();
    }
    list.removeObserver(watched);
    const uint64_t startedBefore = passesStarted.load();
    while (passesEnded.load() < startedBefore + 1) std::this_thread::yield();
    EXPECT_LE(watched->lastPass.load(), startedBefore);
  }

  churner.join();
  done = true;
  passer.join();
  EXPECT_TRUE(list.hasObserver(steady));
  EXPECT_GT(steady->calls.load(), 0u);
}

}  // namespace
}  // namespace zorva
