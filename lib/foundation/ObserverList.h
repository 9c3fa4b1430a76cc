#pragma once

// Ordered, non-owning list of listeners, sinks and components.
//
// Members are held as std::weak_ptr: the list never keeps a member alive, and a
// member that has died is skipped by every pass and dropped from the list.
// Identity is the object's ownership (its control block), so shared_ptrs to
// different interfaces of one object are the same member.
//
// Enumeration walks a snapshot of the list taken when the pass begins, so a
// callback may add, remove or destroy members:
//  - a removal asked for during a pass (nested passes included) is deferred
//    until the outermost pass returns; the member is still called in the
//    running pass if it has not been reached yet;
//  - a member added during a pass joins the list at once but is first called
//    by the next pass;
//  - a member removed and then added again during one pass stays a member.
//
// Optional operations are small interfaces of their own. enumerateObserversForSelector<U>
// calls only the members that implement U (found with dynamic_pointer_cast), so
// "does not implement" stays different from "answers no".
//
// No lock: each list belongs to one thread or queue at a time, and its owner
// keeps it alive while a pass runs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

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
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& member : observers_) {
      if (!member.expired()) ++n;
    }
    return n;
  }

  // True while an enumeration (of any nesting depth) runs.
  bool iterating() const { return depth_ > 0; }

  // Appends the object unless it is already a member. A null object does nothing.
  void addObserver(const std::shared_ptr<T>& observer) { addObserver(observer, NotFound); }

  // Inserts the object before the member at `index` (counted over live members)
  // unless it is already a member; an index past the end appends.
  void addObserver(const std::shared_ptr<T>& observer, std::size_t index) {
    if (!observer) return;
    pruneDead();
    if (find(observer) != observers_.end()) {
      // Added again after a removal in the running pass: keep it.
      cancelPendingRemoval(observer);
      return;
    }
    std::weak_ptr<T> member = observer;
    if (index >= observers_.size()) {
      observers_.push_back(std::move(member));
    } else {
      observers_.insert(observers_.begin() + static_cast<std::ptrdiff_t>(index), std::move(member));
    }
  }

  // Removes the member identical to the object; during an enumeration the
  // removal happens when the outermost pass returns. Not a member: nothing.
  void removeObserver(const std::shared_ptr<T>& observer) {
    if (!observer) return;
    removeMember(observer);
  }

  // Empties the list; during an enumeration every member is queued for removal.
  void removeAll() {
    if (iterating()) {
      for (const auto& member : observers_) {
        if (!member.expired()) queueRemoval(member);
      }
      return;
    }
    observers_.clear();
    toBeRemovedPostIteration_.clear();
  }

  bool hasObserver(const std::shared_ptr<T>& observer) const {
    if (!observer) return false;
    for (const auto& member : observers_) {
      if (sameOwner(member, observer) && !member.expired()) return true;
    }
    return false;
  }

  // Calls fn(const std::shared_ptr<U>&) in list order with each live member that
  // implements U.
  template <class U, class Fn>
  void enumerateObserversForSelector(Fn&& fn) {
    enumerate([&fn](const std::shared_ptr<T>& member) {
      if (auto target = castTo<U>(member)) fn(target);
    });
  }

  // Calls fn(const std::shared_ptr<T>&) with every live member in list order.
  template <class Fn>
  void enumerateObserversWithBlock(Fn&& fn) {
    enumerate([&fn](const std::shared_ptr<T>& member) { fn(member); });
  }

  // Position (over live members) of the first member that implements U, or NotFound.
  template <class U>
  std::size_t indexOfFirstObserverWithSelector() const {
    std::size_t index = 0;
    for (const auto& member : observers_) {
      auto live = member.lock();
      if (!live) continue;
      if (castTo<U>(live)) return index;
      ++index;
    }
    return NotFound;
  }

  // Carries out the removals queued during enumeration.
  void removeToBeRemovedObjects() {
    auto queued = std::move(toBeRemovedPostIteration_);
    toBeRemovedPostIteration_.clear();
    for (const auto& member : queued) removeMember(member);
  }

 private:
  using Members = std::vector<std::weak_ptr<T>>;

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

  template <class P>
  typename Members::iterator find(const P& observer) {
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
      if (sameOwner(*it, observer)) return it;
    }
    return observers_.end();
  }

  template <class P>
  void removeMember(const P& observer) {
    if (iterating()) {
      if (find(observer) != observers_.end()) queueRemoval(observer);
      return;
    }
    auto it = find(observer);
    if (it != observers_.end()) observers_.erase(it);
    pruneDead();
  }

  template <class P>
  void queueRemoval(const P& observer) {
    for (const auto& queued : toBeRemovedPostIteration_) {
      if (sameOwner(queued, observer)) return;
    }
    toBeRemovedPostIteration_.push_back(std::weak_ptr<T>(observer));
  }

  void cancelPendingRemoval(const std::shared_ptr<T>& observer) {
    auto& queue = toBeRemovedPostIteration_;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (sameOwner(*it, observer)) {
        queue.erase(it);
        return;
      }
    }
  }

  // Dead members are dropped whenever the list is changed (passes walk a
  // snapshot, so this is safe during one too).
  void pruneDead() {
    std::erase_if(observers_, [](const std::weak_ptr<T>& m) { return m.expired(); });
  }

  template <class Call>
  void enumerate(Call&& call) {
    struct Pass {
      ObserverList* list;
      explicit Pass(ObserverList* l) : list(l) { ++list->depth_; }
      ~Pass() {
        if (--list->depth_ == 0) list->removeToBeRemovedObjects();
      }
    } pass(this);
    const Members snapshot = observers_;
    for (const auto& member : snapshot) {
      if (auto live = member.lock()) call(live);
    }
  }

  Members observers_;
  Members toBeRemovedPostIteration_;
  unsigned depth_ = 0;
};

}  // namespace zorva
