/*
 * Drives ZORVSession with a ManualClock that each test creates first; advanceMillis moves both the
 * elapsed time and the wall time. Start and end are reported as wall-clock dates, but duration
 * follows the advancing clock, so setting the wall clock back changes the end date and leaves
 * duration as it was. A start while active and an end while inactive change nothing. copy, the
 * copy constructor and copyTo carry times and duration but not the audio device; assignment keeps
 * the target's own device.
 */
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include <gtest/gtest.h>
#include <zorva/platform/Clock.h>

#include "zorva/foundation/ZORVSession.h"

namespace zorva {
namespace {

using platform::ManualClock;

// Turns a millisecond count since the epoch into a Date, so expected start and end times can be
// written as kWallStart plus an offset.
ZORVSession::Date dateMillis(int64_t ms) { return ZORVSession::Date(std::chrono::milliseconds(ms)); }

// Wall time in milliseconds that each ManualClock starts at; the second constructor argument.
constexpr int64_t kWallStart = 1'700'000'000'000;

TEST(Session, StartsInactiveWithoutTimes) {
  ZORVSession session;
  EXPECT_FALSE(session.isSessionActive());
  EXPECT_FALSE(session.startTime());
  EXPECT_FALSE(session.endTime());
  EXPECT_EQ(session.duration(), 0.0);
  EXPECT_FALSE(ZORVSession::isSimulator());
}

// An end before any start leaves both times empty and duration at 0.
TEST(Session, EndWithoutStartChangesNothing) {
  ManualClock clock(1'000'000'000, kWallStart);
  ZORVSession session;
  session.endSession();
  EXPECT_FALSE(session.isSessionActive());
  EXPECT_FALSE(session.startTime());
  EXPECT_FALSE(session.endTime());
  EXPECT_EQ(session.duration(), 0.0);
}

TEST(Session, DurationGrowsWhileActiveAndFreezesAtEnd) {
  ManualClock clock(1'000'000'000, kWallStart);
  ZORVSession session;
  session.startSession();
  EXPECT_TRUE(session.isSessionActive());
  EXPECT_EQ(session.startTime(), dateMillis(kWallStart));
  EXPECT_FALSE(session.endTime());
  EXPECT_EQ(session.duration(), 0.0);

  clock.advanceMillis(1500);
  // 1500 ms since start gives 1.5 s; another 1000 ms gives 2.5.
  EXPECT_DOUBLE_EQ(session.duration(), 1.5);
  clock.advanceMillis(1000);
  EXPECT_DOUBLE_EQ(session.duration(), 2.5);

  // A second start while active keeps the first start time.
  session.startSession();
  EXPECT_EQ(session.startTime(), dateMillis(kWallStart));
  EXPECT_DOUBLE_EQ(session.duration(), 2.5);

  session.endSession();
  EXPECT_FALSE(session.isSessionActive());
  // The end date is the start plus all advances so far: kWallStart + 1500 + 1000.
  EXPECT_EQ(session.endTime(), dateMillis(kWallStart + 2500));
  clock.advanceMillis(10'000);
  // Ten more seconds do not move an ended session's duration.
  EXPECT_DOUBLE_EQ(session.duration(), 2.5);

  // A second end changes nothing.
  session.endSession();
  EXPECT_EQ(session.endTime(), dateMillis(kWallStart + 2500));
  EXPECT_DOUBLE_EQ(session.duration(), 2.5);
}

TEST(Session, RestartClearsTheLastEndAndDuration) {
  ManualClock clock(1'000'000'000, kWallStart);
  ZORVSession session;
  session.startSession();
  clock.advanceMillis(3000);
  session.endSession();
  clock.advanceMillis(2000);

  session.startSession();
  EXPECT_TRUE(session.isSessionActive());
  // The new start is kWallStart + 3000 + 2000; the earlier end and duration are dropped.
  EXPECT_EQ(session.startTime(), dateMillis(kWallStart + 5000));
  EXPECT_FALSE(session.endTime());
  EXPECT_EQ(session.duration(), 0.0);
}

TEST(Session, DurationIgnoresWallClockSteps) {
  ManualClock clock(1'000'000'000, kWallStart);
  ZORVSession session;
  session.startSession();
  clock.advanceMillis(4000);
  // The wall clock is set back an hour during the session.
  platform::setWallClock([] { return kWallStart - 3'600'000; });
  // The end date follows the stepped wall clock, one hour earlier than start, while duration still
  // reads the 4000 ms advanced.
  session.endSession();
  EXPECT_DOUBLE_EQ(session.duration(), 4.0);
  EXPECT_EQ(session.endTime(), dateMillis(kWallStart - 3'600'000));
}

TEST(Session, CopiesTakeTimesAndDurationButNotTheAudioDevice) {
  ManualClock clock(1'000'000'000, kWallStart);
  ZORVSession session;
  // The audio device class is only declared here; a stand-in pointer that is
  // never dereferenced is enough to see which copies carry it.
  auto holder = std::make_shared<int>(0);
  std::shared_ptr<ZORVAudioDevice> device(holder, reinterpret_cast<ZORVAudioDevice*>(holder.get()));
  session.setAudioDevice(device);
  session.startSession();
  clock.advanceMillis(2000);
  session.endSession();

  // Three copy routes are checked alike: copy, the copy constructor and copyTo.
  auto copy = session.copy();
  ZORVSession byValue(session);
  ZORVSession target;
  session.copyTo(target);
  for (const ZORVSession* c : std::initializer_list<const ZORVSession*>{copy.get(), &byValue, &target}) {
    EXPECT_FALSE(c->isSessionActive());
    EXPECT_EQ(c->startTime(), dateMillis(kWallStart));
    EXPECT_EQ(c->endTime(), dateMillis(kWallStart + 2000));
    EXPECT_DOUBLE_EQ(c->duration(), 2.0);
    EXPECT_EQ(c->audioDevice(), nullptr);
  }

  EXPECT_EQ(session.audioDevice(), device);
  ZORVSession assigned;
  assigned.setAudioDevice(device);
  assigned = session;
  // Assignment copies times, giving 2.0 s, yet the target keeps the device it was given before.
  EXPECT_EQ(assigned.audioDevice(), device);  // assignment keeps the target's own device
  EXPECT_DOUBLE_EQ(assigned.duration(), 2.0);

  // Later changes to the original leave the copies alone.
  clock.advanceMillis(1000);
  // Restarting the original 1000 ms later leaves the earlier copy's start and duration unchanged.
  session.startSession();
  EXPECT_EQ(copy->startTime(), dateMillis(kWallStart));
  EXPECT_DOUBLE_EQ(copy->duration(), 2.0);

  // A copy of an active session keeps running from the same start.
  auto active = session.copy();
  clock.advanceMillis(500);
  EXPECT_TRUE(active->isSessionActive());
  // The copy of the active session counts 500 ms from the shared start.
  EXPECT_DOUBLE_EQ(active->duration(), 0.5);
  active->endSession();
  // Ending the copy does not end the original.
  EXPECT_TRUE(session.isSessionActive());
}

}  // namespace
}  // namespace zorva
