/*
 * Exercises ObserverList, which calls its members in order without keeping them alive. Membership
 * goes by object identity through shared pointers: duplicates and null are refused. A member whose
 * last owner lets go is skipped, and it is left out of the count and out of indices. A pass runs a
 * block over each live member. Removals made during a pass, even inside a nested pass, take effect
 * only when the outer pass ends, and this holds even if a member throws. Additions join at once
 * but are first called in the next pass. Selector passes and index lookups reach only members that
 * also implement a given interface.
 */
#include "zorva/foundation/ObserverList.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorva {
namespace {

// A test member with a name for recording and an optional hook that a pass runs when it reaches
// the member. The virtual destructor makes the type polymorphic, as the casts to and from Pinger
// need.
struct Listener {
  explicit Listener(std::string n) : name(std::move(n)) {}
  virtual ~Listener() = default;
  std::string name;
  std::function<void()> onCall;  // run when a pass reaches this member
};

// An optional operation: implementers answer yes or no.
struct Pinger {
  virtual ~Pinger() = default;
  virtual bool ping() = 0;
};

// Derives from both bases, so one object can be a list member and also answer the optional
// operation.
struct PingListener : Listener, Pinger {
  PingListener(std::string n, bool a) : Listener(std::move(n)), answer(a) {}
  bool ping() override { return answer; }
  bool answer;
};

using List = ObserverList<Listener>;

std::shared_ptr<Listener> make(const std::string& name) { return std::make_shared<Listener>(name); }

std::vector<std::string> names(List& list) {
  std::vector<std::string> out;
  // Collects the names of the live members in pass order.
  list.enumerateObserversWithBlock([&](const std::shared_ptr<Listener>& l) { out.push_back(l->name); });
  return out;
}

// Runs one pass that records who was called and runs each member's onCall.
std::vector<std::string> pass(List& list) {
  std::vector<std::string> called;
  list.enumerateObserversWithBlock([&](const std::shared_ptr<Listener>& l) {
    called.push_back(l->name);
    if (l->onCall) l->onCall();
  });
  return called;
}

using Names = std::vector<std::string>;

TEST(ObserverList, MembershipIsByIdentityAndDuplicatesAreRefused) {
  List list;
  auto a = make("a");
  auto twin = make("a");  // equal contents, other object
  list.addObserver(a);
  list.addObserver(a);
  // Adding again at an index is still a duplicate.
  list.addObserver(a, 0);
  list.addObserver(nullptr);
  EXPECT_EQ(list.count(), 1u);
  EXPECT_TRUE(list.hasObserver(a));
  EXPECT_FALSE(list.hasObserver(twin));
  EXPECT_FALSE(list.hasObserver(nullptr));

  list.removeObserver(twin);  // not a member: nothing
  list.removeObserver(nullptr);
  EXPECT_EQ(list.count(), 1u);
  list.removeObserver(a);
  EXPECT_EQ(list.count(), 0u);
  EXPECT_FALSE(list.hasObserver(a));
}

TEST(ObserverList, InsertAtIndexAndPastTheEndAppends) {
  struct Case {
    size_t index;
    Names expected;
  };
  // Any index beyond the count, NotFound included, appends instead of failing.
  const Case cases[] = {
      {0, {"x", "a", "b"}}, {1, {"a", "x", "b"}},    {2, {"a", "b", "x"}},
      {3, {"a", "b", "x"}}, {1000, {"a", "b", "x"}}, {List::NotFound, {"a", "b", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    List list;
    auto a = make("a"), b = make("b"), x = make("x");
    list.addObserver(a);
    list.addObserver(b);
    list.addObserver(x, c.index);
    EXPECT_EQ(names(list), c.expected);
  }
}

TEST(ObserverList, RemovalDuringPassIsDeferredUntilThePassEnds) {
  List list;
  auto a = make("a"), b = make("b"), c = make("c");
  for (auto& m : {a, b, c}) list.addObserver(m);
  bool cStillMember = false;
  a->onCall = [&] {
    list.removeObserver(a);  // itself
    list.removeObserver(c);  // a member not reached yet
    cStillMember = list.hasObserver(c);
    // During the pass both removals are pending: c is still a member and the count is still 3.
    EXPECT_EQ(list.count(), 3u);
  };
  // c is still called in this pass although its removal was asked for.
  EXPECT_EQ(pass(list), (Names{"a", "b", "c"}));
  EXPECT_TRUE(cStillMember);
  EXPECT_FALSE(list.iterating());
  EXPECT_EQ(names(list), (Names{"b"}));
}

TEST(ObserverList, AMemberThatThrowsEndsThePassAtTheCallerAndLeavesTheListSound) {
  List list;
  auto a = make("a"), b = make("b"), c = make("c");
  list.addObserver(a);
  list.addObserver(b);
  list.addObserver(c);
  a->onCall = [&] { list.removeObserver(a); };  // deferred until the pass ends
  b->onCall = [] { throw std::runtime_error("listener failed"); };
  EXPECT_THROW(pass(list), std::runtime_error);  // c is not reached
  // The iteration state is reset even though the pass ended with an exception.
  EXPECT_FALSE(list.iterating());
  EXPECT_FALSE(list.hasObserver(a));  // the deferred removal was still carried out
  b->onCall = nullptr;
  // b remains, and c, never reached, is still a member.
  EXPECT_EQ(pass(list), (Names{"b", "c"}));
}

TEST(ObserverList, RemoveAllDuringPassLetsThePassFinishThenEmpties) {
  List list;
  auto a = make("a"), b = make("b"), c = make("c");
  for (auto& m : {a, b, c}) list.addObserver(m);
  // removeAll during a pass is deferred like a single removal.
  a->onCall = [&] { list.removeAll(); };
  EXPECT_EQ(pass(list), (Names{"a", "b", "c"}));
  EXPECT_EQ(list.count(), 0u);
}

TEST(ObserverList, RemovalAfterANestedPassEndsStaysDeferredInTheOuterPass) {
  List list;
  auto a = make("a"), b = make("b"), c = make("c");
  for (auto& m : {a, b, c}) list.addObserver(m);
  Names inner;
  bool innerDone = false;
  bool iteratingAfterInner = false;
  bool aMemberAfterInner = false;
  bool innerStarted = false;
  a->onCall = [&] {
    // Guards against endless recursion, since the inner pass reaches a again.
    if (innerStarted) return;
    innerStarted = true;
    list.removeObserver(a);  // queued by the outer pass, before the inner one
    // The inner pass still calls a, whose removal is pending.
    inner = pass(list);
    innerDone = true;
    // The outer pass is still running after the inner one ends, so the pending removal of a is not
    // applied yet.
    iteratingAfterInner = list.iterating();
    aMemberAfterInner = list.hasObserver(a);
  };
  // Reached by the outer pass after the inner pass has ended.
  b->onCall = [&] {
    if (innerDone) list.removeObserver(c);
  };
  EXPECT_EQ(pass(list), (Names{"a", "b", "c"}));
  EXPECT_EQ(inner, (Names{"a", "b", "c"}));
  EXPECT_TRUE(iteratingAfterInner);
  EXPECT_TRUE(aMemberAfterInner);
  // Both pending removals apply when the outer pass ends: a's from before the inner pass and c's
  // from after it.
  EXPECT_EQ(names(list), (Names{"b"}));
}

TEST(ObserverList, AdditionDuringPassJoinsAtOnceAndIsCalledFromTheNextPass) {
  List list;
  auto a = make("a"), b = make("b"), x = make("x");
  list.addObserver(a);
  list.addObserver(b);
  bool added = false;
  a->onCall = [&] {
    if (added) return;
    added = true;
    // x joins at index 0 at once, but this pass does not reach it.
    list.addObserver(x, 0);
    EXPECT_TRUE(list.hasObserver(x));
  };
  EXPECT_EQ(pass(list), (Names{"a", "b"}));
  EXPECT_EQ(pass(list), (Names{"x", "a", "b"}));
}

TEST(ObserverList, RemovedAndAddedAgainInOnePassStaysAMember) {
  List list;
  auto a = make("a"), b = make("b");
  list.addObserver(a);
  list.addObserver(b);
  // After the pass only the last request for each member counts. removeAll undoes b's re-adding,
  // and the later add undoes a's removal by removeAll.
  a->onCall = [&] {
    list.removeObserver(b);
    list.addObserver(b);
    list.removeAll();
    list.addObserver(a);
  };
  // The pass still reaches b, which is a member throughout.
  EXPECT_EQ(pass(list), (Names{"a", "b"}));
  EXPECT_EQ(names(list), (Names{"a"}));
}

TEST(ObserverList, DeadMembersAreSkippedAndNotCounted) {
  List list;
  auto a = make("a"), b = make("b"), c = make("c");
  for (auto& m : {a, b, c}) list.addObserver(m);
  // Resetting the test's only owner kills b, since the list holds no ownership of it.
  b.reset();
  EXPECT_EQ(list.count(), 2u);
  EXPECT_EQ(names(list), (Names{"a", "c"}));

  // A member that dies during a pass, before it is reached, is not called.
  auto d = make("d");
  list.addObserver(d);
  a->onCall = [&] { c.reset(); };
  EXPECT_EQ(pass(list), (Names{"a", "d"}));
  // c is gone, leaving a and d.
  EXPECT_EQ(list.count(), 2u);

  // Indices count live members only.
  list.addObserver(make("gone"), 1);  // dies at once
  auto x = make("x");
  // Index 1 counts only the live a and d, so x lands between them.
  list.addObserver(x, 1);
  a->onCall = nullptr;
  EXPECT_EQ(names(list), (Names{"a", "x", "d"}));
}

TEST(ObserverList, OptionalOperationReachesOnlyImplementersWhateverTheyAnswer) {
  List list;
  auto plain = make("plain");
  auto no = std::make_shared<PingListener>("no", false);
  auto yes = std::make_shared<PingListener>("yes", true);
  list.addObserver(plain);
  list.addObserver(no);
  list.addObserver(yes);

  Names called;
  std::vector<bool> answers;
  // The block receives each member already as the interface, and members without it are passed
  // over.
  list.enumerateObserversForSelector<Pinger>([&](const std::shared_ptr<Pinger>& p) {
    called.push_back(std::dynamic_pointer_cast<Listener>(p)->name);
    answers.push_back(p->ping());
  });
  EXPECT_EQ(called, (Names{"no", "yes"}));
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));

  // Removal inside a selector pass is deferred too.
  list.enumerateObserversForSelector<Pinger>([&](const std::shared_ptr<Pinger>&) { list.removeObserver(yes); });
  EXPECT_EQ(names(list), (Names{"plain", "no"}));
}

TEST(ObserverList, IndexOfFirstImplementer) {
  List empty;
  // NotFound is INT64_MAX as a size_t.
  EXPECT_EQ(empty.indexOfFirstObserverWithSelector<Pinger>(), List::NotFound);
  EXPECT_EQ(List::NotFound, static_cast<size_t>(INT64_MAX));

  List none;
  none.addObserver(make("a"));
  none.addObserver(make("b"));
  // Only these two are kept by owners; the first two members die at once, since only temporaries
  // held them.
  auto keepA = make("a2"), keepB = make("b2");
  none.addObserver(keepA);
  none.addObserver(keepB);
  EXPECT_EQ(none.indexOfFirstObserverWithSelector<Pinger>(), List::NotFound);

  // Placing a member ahead of the first implementer.
  auto first = std::make_shared<PingListener>("p1", false);
  auto second = std::make_shared<PingListener>("p2", true);
  none.addObserver(first);
  none.addObserver(second);
  EXPECT_EQ(none.indexOfFirstObserverWithSelector<Pinger>(), 2u);  // the two dead members are not counted
  auto ahead = make("ahead");
  // Passing that index places ahead just before the first implementer.
  none.addObserver(ahead, none.indexOfFirstObserverWithSelector<Pinger>());
  EXPECT_EQ(names(none), (Names{"a2", "b2", "ahead", "p1", "p2"}));
  // Every member is a Listener, so the first live one matches at index 0.
  EXPECT_EQ(none.indexOfFirstObserverWithSelector<Listener>(), 0u);
}

TEST(ObserverList, AnObjectIsOneMemberWhicheverInterfaceItIsAddedThrough) {
  ObserverList<Pinger> list;
  auto object = std::make_shared<PingListener>("p", true);
  std::shared_ptr<Pinger> asPinger = object;
  list.addObserver(asPinger);
  // Both pointers share one object, so the second add is a duplicate, and a removal through a
  // third pointer matches it too.
  list.addObserver(std::static_pointer_cast<Pinger>(object));
  EXPECT_EQ(list.count(), 1u);
  list.removeObserver(std::shared_ptr<Pinger>(object));
  EXPECT_EQ(list.count(), 0u);
}

}  // namespace
}  // namespace zorva
