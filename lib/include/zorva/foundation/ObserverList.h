#pragma once

// Ordered, non-owning list of listeners, sinks and components, safe to use from
// several threads at once.
//
// Members are held as std::weak_ptr: the list never keeps a member alive, and a
// member that has died is skipped by every pass and dropped from the list.
// Identity is the object's ownership (its control block), so shared_ptrs to
// different interfaces of one object are the same member.
//
// Threads: every operation may be called from any thread. A lock guards the
// list itself and is never held while a member is called, so a callback may
// call back into the list (or into code that takes other locks). During a call
// the pass holds the member strongly, so a member dying on another thread dies
// after its call returns.
//
// Enumeration walks a snapshot of the list taken when the pass begins, so a
// callback may add, remove or destroy members:
//  - a removal asked for on the thread of a running pass (nested passes
//    included) is deferred until that thread's outermost pass returns; the
//    member is still called in the running pass if it has not been reached yet;
//  - a removal asked for on any other thread takes effect at once: no call
//    that begins after removeObserver() returns reaches the member (a call
//    already under way on another thread completes);
//  - a member added during a pass joins the list at once but is first called
//    by the next pass;
//  - a member removed and then added again during one pass stays a member.
//
// Optional operations are small interfaces of their own. enumerateObserversForSelector<U>
// calls only the members that implement U (found with dynamic_pointer_cast), so
// "does not implement" stays different from "answers no".
//
// The owner keeps the list itself alive while a pass runs.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <zorva/platform/ThreadAnnotations.h>

namespace zorva {

template <class T>
class ObserverList {
 public:
  // Index returned when no member matches (the largest signed 64-bit integer).
  static constexpr std::size_t NotFound = static_cast<std::size_t>(INT64_MAX);

  ObserverList() = default;
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  // Number of live members.
  std::size_t count() const ZORVA_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(observers_.begin(), observers_.end(), [](const EntryRef& e) { return !e->member.expired(); }));
  }

  // True while an enumeration (of any nesting depth, on any thread) runs.
  bool iterating() const ZORVA_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return !passes_.empty();
  }

  // Appends the object unless it is already a member. A null object does nothing.
  void addObserver(const std::shared_ptr<T>& observer) ZORVA_EXCLUDES(mutex_) { addObserver(observer, NotFound); }

  // Inserts the object before the member at `index` (counted over live members)
  // unless it is already a member; an index past the end appends.
  void addObserver(const std::shared_ptr<T>& observer, std::size_t index) ZORVA_EXCLUDES(mutex_) {
    if (!observer) return;
    platform::MutexLock lock(mutex_);
    pruneDeadLocked();
    if (findLocked(observer) != observers_.end()) {
      // Added again after a removal that is still deferred: keep it.
      std::erase_if(pending_, [&](const Pending& p) { return sameOwner(p.entry->member, observer); });
      return;
    }
    auto entry = std::make_shared<Entry>(observer);
    if (index >= observers_.size()) {
      observers_.push_back(std::move(entry));
    } else {
      observers_.insert(observers_.begin() + static_cast<std::ptrdiff_t>(index), std::move(entry));
    }
  }

  // Removes the member identical to the object (deferred on the thread of a
  // running pass, see above). Not a member: nothing.
  void removeObserver(const std::shared_ptr<T>& observer) ZORVA_EXCLUDES(mutex_) {
    if (!observer) return;
    platform::MutexLock lock(mutex_);
    auto it = findLocked(observer);
    if (it == observers_.end()) return;
    if (passDepthLocked(std::this_thread::get_id()) > 0) {
      queueRemovalLocked(*it);
      return;
    }
    eraseLocked(it);
    pruneDeadLocked();
  }

  // Empties the list; on the thread of a running pass every member is queued
  // for removal instead.
  void removeAll() ZORVA_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    if (passDepthLocked(std::this_thread::get_id()) > 0) {
      for (const auto& entry : observers_) {
        if (!entry->member.expired()) queueRemovalLocked(entry);
      }
      return;
    }
    for (const auto& entry : observers_) entry->removed.store(true, std::memory_order_release);
    observers_.clear();
    pending_.clear();
  }

  bool hasObserver(const std::shared_ptr<T>& observer) const ZORVA_EXCLUDES(mutex_) {
    if (!observer) return false;
    platform::MutexLock lock(mutex_);
    return std::any_of(observers_.begin(), observers_.end(),
                       [&](const EntryRef& e) { return sameOwner(e->member, observer) && !e->member.expired(); });
  }

  // Calls fn(const std::shared_ptr<U>&) in list order with each live member that
  // implements U.
  template <class U, class Fn>
  void enumerateObserversForSelector(Fn&& fn) ZORVA_EXCLUDES(mutex_) {
    enumerate([&fn](const std::shared_ptr<T>& member) {
      if (auto target = castTo<U>(member)) fn(target);
    });
  }

  // Calls fn(const std::shared_ptr<T>&) with every live member in list order.
  template <class Fn>
  void enumerateObserversWithBlock(Fn&& fn) ZORVA_EXCLUDES(mutex_) {
    enumerate([&fn](const std::shared_ptr<T>& member) { fn(member); });
  }

  // Position (over live members) of the first member that implements U, or NotFound.
  template <class U>
  std::size_t indexOfFirstObserverWithSelector() const ZORVA_EXCLUDES(mutex_) {
    // Members are locked (held strongly) outside the lock: if one dies while
    // held here, its destructor may use this list.
    const Entries snapshot = snapshotEntries();
    std::size_t index = 0;
    for (const auto& entry : snapshot) {
      auto live = entry->member.lock();
      if (!live) continue;
      if (castTo<U>(live)) return index;
      ++index;
    }
    return NotFound;
  }

  // Carries out every removal queued during enumeration, on all threads.
  void removeToBeRemovedObjects() ZORVA_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    drainLocked([](const Pending&) { return true; });
  }

 private:
  struct Entry {
    explicit Entry(const std::shared_ptr<T>& observer) : member(observer) {}
    const std::weak_ptr<T> member;
    // Set once the entry has left the list; passes holding it skip it.
    std::atomic<bool> removed{false};
  };
  using EntryRef = std::shared_ptr<Entry>;
  using Entries = std::vector<EntryRef>;

  // A removal deferred by a pass on `thread`.
  struct Pending {
    std::thread::id thread;
    EntryRef entry;
  };
  // Depth of the passes running on one thread.
  struct Pass {
    std::thread::id thread;
    unsigned depth;
  };

  template <class A, class B>
  static bool sameOwner(const A& a, const B& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  }

  template <class U>
  static std::shared_ptr<U> castTo(const std::shared_ptr<T>& member) {
    if constexpr (std::is_base_of_v<U, T>) {
      return std::static_pointer_cast<U>(member);
    } else {
      return std::dynamic_pointer_cast<U>(member);
    }
  }

  typename Entries::iterator findLocked(const std::shared_ptr<T>& observer) ZORVA_REQUIRES(mutex_) {
    return std::find_if(observers_.begin(), observers_.end(),
                        [&](const EntryRef& e) { return sameOwner(e->member, observer); });
  }

  unsigned passDepthLocked(std::thread::id thread) const ZORVA_REQUIRES(mutex_) {
    for (const auto& pass : passes_) {
      if (pass.thread == thread) return pass.depth;
    }
    return 0;
  }

  void queueRemovalLocked(const EntryRef& entry) ZORVA_REQUIRES(mutex_) {
    const auto thread = std::this_thread::get_id();
    for (const auto& p : pending_) {
      if (p.entry == entry && p.thread == thread) return;
    }
    pending_.push_back(Pending{thread, entry});
  }

  void eraseLocked(typename Entries::iterator it) ZORVA_REQUIRES(mutex_) {
    (*it)->removed.store(true, std::memory_order_release);
    observers_.erase(it);
  }

  // Carries out the queued removals that `select` picks.
  template <class Select>
  void drainLocked(Select select) ZORVA_REQUIRES(mutex_) {
    std::vector<EntryRef> chosen;
    std::erase_if(pending_, [&](const Pending& p) {
      if (!select(p)) return false;
      chosen.push_back(p.entry);
      return true;
    });
    for (const auto& entry : chosen) {
      auto it = std::find(observers_.begin(), observers_.end(), entry);
      if (it != observers_.end()) eraseLocked(it);
    }
    pruneDeadLocked();
  }

  // Dead members are dropped whenever the list is changed (passes walk a
  // snapshot, so this is safe during one too).
  void pruneDeadLocked() ZORVA_REQUIRES(mutex_) {
    std::erase_if(observers_, [](const EntryRef& e) {
      if (!e->member.expired()) return false;
      e->removed.store(true, std::memory_order_release);
      return true;
    });
  }

  Entries snapshotEntries() const ZORVA_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return observers_;
  }

  void beginPass(Entries* snapshot) ZORVA_EXCLUDES(mutex_) {
    const auto thread = std::this_thread::get_id();
    platform::MutexLock lock(mutex_);
    auto it = std::find_if(passes_.begin(), passes_.end(), [&](const Pass& p) { return p.thread == thread; });
    if (it == passes_.end()) {
      passes_.push_back(Pass{thread, 1});
    } else {
      ++it->depth;
    }
    *snapshot = observers_;
  }

  void endPass() ZORVA_EXCLUDES(mutex_) {
    const auto thread = std::this_thread::get_id();
    platform::MutexLock lock(mutex_);
    auto it = std::find_if(passes_.begin(), passes_.end(), [&](const Pass& p) { return p.thread == thread; });
    if (it == passes_.end() || --it->depth > 0) return;
    passes_.erase(it);
    drainLocked([&](const Pending& p) { return p.thread == thread; });
  }

  template <class Call>
  void enumerate(Call&& call) ZORVA_EXCLUDES(mutex_) {
    struct PassScope {
      ObserverList* list;
      ~PassScope() { list->endPass(); }
    };
    Entries snapshot;
    beginPass(&snapshot);
    PassScope scope{this};
    for (const auto& entry : snapshot) {
      if (entry->removed.load(std::memory_order_acquire)) continue;
      if (auto live = entry->member.lock()) call(live);
    }
  }

  mutable platform::Mutex mutex_;
  Entries observers_ ZORVA_GUARDED_BY(mutex_);
  std::vector<Pending> pending_ ZORVA_GUARDED_BY(mutex_);
  std::vector<Pass> passes_ ZORVA_GUARDED_BY(mutex_);
};

}  // namespace zorva
