/*
 * Checks the broadcast and player status types. A typed suite runs the same construction, reset
 * and copy checks against both types. Per-type tables then pin the exact description text built
 * from state, event and error. The sdkError helper builds errors in the SDK domain, so an expected
 * and an actual error compare equal field by field. Data is set in several cases only to show that
 * reset clears it and that description ignores it.
 */
#include <any>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/ZORVErrorMaker.h"
#include "zorva/foundation/ZORVBroadcastStatus.h"
#include "zorva/foundation/ZORVPlayerStatus.h"

namespace zorva {
namespace {

// Wraps code and description in an Error of the SDK domain; callers pass a literal, so the
// description is always set in these tests.
Error sdkError(int64_t code, std::optional<std::string> description) {
  return Error{ZorvaCastrelSDKErrorDomain, code, std::move(description)};
}

// ---- Behaviour shared by both status classes -------------------------------

template <class T>
class StatusCommon : public ::testing::Test {};
using StatusTypes = ::testing::Types<ZORVBroadcastStatus, ZORVPlayerStatus>;
// Each TYPED_TEST below is instantiated once per type in StatusTypes, so both classes must offer
// the same constructors, factories, accessors and StateType alias.
TYPED_TEST_SUITE(StatusCommon, StatusTypes);

// Every constructor and static factory must report the state, event and error it was given, and
// State{}, ZORVBroadcastEventNone and no error for whatever it was not given.
TYPED_TEST(StatusCommon, ConstructorsAndClassOperationsSetStateEventAndError) {
  using S = TypeParam;
  using State = typename S::StateType;
  // States come from casting 1 and 2 so the same code compiles against either class's own state
  // enum.
  const State one = static_cast<State>(1);
  const State two = static_cast<State>(2);
  const Error err = sdkError(5, "Bad login");

  // One row per way of building a status: a label for the trace, the built object, and the state,
  // event and error it must report.
  struct Case {
    const char* name;
    std::shared_ptr<S> status;
    State state;
    ZORVBroadcastEvent event;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"init", std::make_shared<S>(), State{}, ZORVBroadcastEventNone, std::nullopt},
      {"status", S::status(), State{}, ZORVBroadcastEventNone, std::nullopt},
      {"initWithState", std::make_shared<S>(two), two, ZORVBroadcastEventNone, std::nullopt},
      {"statusWithState", S::statusWithState(two), two, ZORVBroadcastEventNone, std::nullopt},
      {"initWithStateAndError", std::make_shared<S>(one, err), one, ZORVBroadcastEventNone, err},
      {"statusWithStateAndError", S::statusWithStateAndError(one, err), one, ZORVBroadcastEventNone, err},
      {"initWithEvent", std::make_shared<S>(ZORVBroadcastEventEncoderPaused), State{}, ZORVBroadcastEventEncoderPaused,
       std::nullopt},
      {"statusWithEvent", S::statusWithEvent(ZORVBroadcastEventBitrateReduced), State{},
       ZORVBroadcastEventBitrateReduced, std::nullopt},
      {"initWithStateEvent", std::make_shared<S>(two, ZORVBroadcastEventLowBandwidth), two,
       ZORVBroadcastEventLowBandwidth, std::nullopt},
      {"statusWithStateEvent", S::statusWithState(one, ZORVBroadcastEventEncoderResumed), one,
       ZORVBroadcastEventEncoderResumed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASSERT failure returns from the whole test function, so a null factory result stops every
    // later row rather than dereferencing an empty pointer.
    ASSERT_TRUE(c.status);
    EXPECT_EQ(c.status->state(), c.state);
    EXPECT_EQ(c.status->event(), c.event);
    EXPECT_EQ(c.status->error(), c.error);
    // hasError must agree with error(): true only for the two rows built with an error, false for
    // the other eight.
    EXPECT_EQ(c.status->hasError(), c.error.has_value());
    // No constructor or factory fills the data dictionary.
    EXPECT_TRUE(c.status->data().empty());
  }
}

// Starting from state 2 with error 7, an event and one data entry, resetStatusWithState(1) must
// set state 1 and clear error, event and data together.
TYPED_TEST(StatusCommon, ResetWithStateClearsErrorEventAndData) {
  using S = TypeParam;
  using State = typename S::StateType;
  S status(static_cast<State>(2), sdkError(7, "x"));
  status.setEvent(ZORVBroadcastEventBitrateIncreased);
  status.setData({{"k", std::string("v")}});

  status.resetStatusWithState(static_cast<State>(1));
  EXPECT_EQ(status.state(), static_cast<State>(1));
  EXPECT_FALSE(status.hasError());
  EXPECT_EQ(status.event(), ZORVBroadcastEventNone);
  EXPECT_TRUE(status.data().empty());

  status.setEvent(ZORVBroadcastEventEncoderPaused);
  // Without an argument the reset goes back to the default state, the same one a
  // default-constructed status reports.
  status.resetStatus();
  EXPECT_EQ(status.state(), State{});
  EXPECT_EQ(status.event(), ZORVBroadcastEventNone);
}

// copy() and the copy constructor must both give objects that share nothing with the original.
TYPED_TEST(StatusCommon, CopiesAreIndependentOfLaterChanges) {
  using S = TypeParam;
  using State = typename S::StateType;
  auto original = S::statusWithState(static_cast<State>(2), ZORVBroadcastEventBitrateReduced);
  original->setError(sdkError(6, "Broken"));
  original->setData({{ZORVBroadcastStatusNewBitrateKey, uint64_t{500000}}});

  const std::shared_ptr<S> copy = original->copy();
  const S byValue = *original;
  // The same checks run over the copy() result and the by-value copy, and each must be a distinct
  // object from the original.
  for (const S* c : std::initializer_list<const S*>{copy.get(), &byValue}) {
    ASSERT_NE(c, original.get());
    EXPECT_EQ(c->state(), static_cast<State>(2));
    EXPECT_EQ(c->event(), ZORVBroadcastEventBitrateReduced);
    EXPECT_EQ(c->error(), sdkError(6, "Broken"));
    EXPECT_EQ(c->description(), original->description());
  }

  // Every field of the original is changed and then reset, so a copy that shared any state with it
  // would fail the loop below.
  original->setState(static_cast<State>(1));
  original->setEvent(ZORVBroadcastEventEncoderResumed);
  original->setError(sdkError(9, "Other"));
  original->setData({{ZORVBroadcastStatusNewBitrateKey, uint64_t{1}}, {"extra", 1}});
  original->resetStatus();

  for (const S* c : std::initializer_list<const S*>{copy.get(), &byValue}) {
    EXPECT_EQ(c->state(), static_cast<State>(2));
    EXPECT_EQ(c->event(), ZORVBroadcastEventBitrateReduced);
    ASSERT_TRUE(c->hasError());
    EXPECT_EQ(c->error()->code, 6);
    EXPECT_EQ(c->error()->description, "Broken");
    ASSERT_EQ(c->data().size(), 1u);
    // any_cast must name uint64_t exactly as the value was stored; any other type throws
    // bad_any_cast.
    EXPECT_EQ(std::any_cast<uint64_t>(c->data().at(ZORVBroadcastStatusNewBitrateKey)), 500000u);
  }
}

// ---- Descriptions ------------------------------------------------------------

struct BroadcastCase {
  // State and event are raw integers, cast to the enums by each test, so that out-of-range values
  // such as 7 and 9 can appear in the tables.
  uint64_t state;
  uint64_t event;
  std::optional<Error> error;
  const char* text;
};

// The text is "Status is <state> ", then ", <event text>" for a described event, then ", error is
// \"<desc>\" (code = N)". For example state 1, event 3 and error 6 "Broken" give "Status is ready
// , bitrate has been increased, error is \"Broken\" (code = 6)". State 7 contributes only the
// trailing space, and events 0, 6 and 9 add nothing.
TEST(BroadcastStatus, DescriptionTable) {
  const BroadcastCase cases[] = {
      {0, 0, std::nullopt, "Status is idle "},
      {1, 0, std::nullopt, "Status is ready "},
      {2, 0, std::nullopt, "Status is broadcasting "},
      {7, 0, std::nullopt, " "},
      {0, 1, std::nullopt, "Status is idle , with low bandwidth conditions"},
      {0, 2, std::nullopt, "Status is idle , bitrate has been reduced"},
      {2, 2, std::nullopt, "Status is broadcasting , bitrate has been reduced"},
      {2, 3, std::nullopt, "Status is broadcasting , bitrate has been increased"},
      {2, 4, std::nullopt, "Status is broadcasting , encoding has been paused"},
      {2, 5, std::nullopt, "Status is broadcasting , encoding has resumed"},
      {2, 6, std::nullopt, "Status is broadcasting "},
      {0, 0, sdkError(15, "Connection failed"), "Status is idle , error is \"Connection failed\" (code = 15)"},
      {1, 3, sdkError(6, "Broken"), "Status is ready , bitrate has been increased, error is \"Broken\" (code = 6)"},
      {7, 9, sdkError(4, ""), " , error is \"\" (code = 4)"},
      // Negative codes print as signed numbers.
      {0, 0, sdkError(-1, "Not broadcasting"), "Status is idle , error is \"Not broadcasting\" (code = -1)"},
      {0, 0, Error{ZORVOSStatusErrorDomain, -50, std::nullopt},
       "Status is idle , error is \"The operation couldn't be completed. (com.zorva.platform.OSStatus error "
       "-50.)\" (code = -50)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ZORVBroadcastStatus status(static_cast<ZORVBroadcastState>(c.state), static_cast<ZORVBroadcastEvent>(c.event));
    status.setError(c.error);
    // This data is set only to show that the description leaves it out.
    status.setData({{"ignored", std::string("by the description")}});
    EXPECT_EQ(status.description(), c.text);
  }
}

// statusWithEvent leaves the state at its default, which isIdle reports and the description names.
TEST(BroadcastStatus, StatusWithEventIsIdleAndDescribesTheEvent) {
  auto status = ZORVBroadcastStatus::statusWithEvent(ZORVBroadcastEventBitrateReduced);
  EXPECT_TRUE(status->isIdle());
  EXPECT_EQ(status->description(), "Status is idle , bitrate has been reduced");
}

// The player's text uses the same layout, but it never describes the event, and states 4 to 6 have
// no state text.
TEST(PlayerStatus, DescriptionTable) {
  const BroadcastCase cases[] = {
      {0, 0, std::nullopt, "Status is idle "},
      {1, 0, std::nullopt, "Status is starting "},
      {2, 0, std::nullopt, "Status is running "},
      {3, 0, std::nullopt, "Status is stopping "},
      {4, 0, std::nullopt, " "},
      {5, 0, std::nullopt, " "},
      {6, 0, std::nullopt, " "},
      // The event is not described.
      {2, 2, std::nullopt, "Status is running "},
      {4, 0, sdkError(6, "Broken"), " , error is \"Broken\" (code = 6)"},
      {3, 1, sdkError(-3, "Gone"), "Status is stopping , error is \"Gone\" (code = -3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ZORVPlayerStatus status(static_cast<ZORVPlayerState>(c.state), static_cast<ZORVBroadcastEvent>(c.event));
    status.setError(c.error);
    EXPECT_EQ(status.description(), c.text);
  }
}

// For each state from 0 to 7, each predicate holds for exactly one value; the player's isPaused
// matches 5, and no predicate checked here matches 4, 6 or 7.
TEST(StatusPredicates, FollowTheState) {
  for (uint64_t s = 0; s <= 7; ++s) {
    SCOPED_TRACE(s);
    ZORVBroadcastStatus b(static_cast<ZORVBroadcastState>(s));
    EXPECT_EQ(b.isIdle(), s == 0);
    EXPECT_EQ(b.isReady(), s == 1);
    EXPECT_EQ(b.isBroadcasting(), s == 2);

    ZORVPlayerStatus p(static_cast<ZORVPlayerState>(s));
    EXPECT_EQ(p.isIdle(), s == 0);
    EXPECT_EQ(p.isConnecting(), s == 1);
    EXPECT_EQ(p.isPlaying(), s == 2);
    EXPECT_EQ(p.isStopping(), s == 3);
    EXPECT_EQ(p.isPaused(), s == 5);
  }
}

// An error built by ZORVErrorMaker with code 4 must show its own description text in the status
// description.
TEST(StatusErrors, MadeByTheErrorMakerShowTheirDescription) {
  auto status = ZORVBroadcastStatus::statusWithStateAndError(
      ZORVBroadcastStateIdle, ZORVErrorMaker::errorWithCode(4, std::string("The stream name is missing or invalid")));
  EXPECT_EQ(status->description(), "Status is idle , error is \"The stream name is missing or invalid\" (code = 4)");
}

}  // namespace
}  // namespace zorva
