/*
 * Records one session's wall-clock start and end times and measures its length on the monotonic
 * clock, so changes to the wall clock cannot skew the duration. startSession() and endSession()
 * each do nothing unless the session is in the opposite state. Because copyTo() and copy() carry
 * the monotonic start over, a copy of a running session keeps counting from the same moment.
 */
#include "zorva/foundation/ZORVSession.h"

#include <zorva/platform/Clock.h>

namespace zorva {
namespace {

ZORVSession::Date wallNow() { return ZORVSession::Date(std::chrono::milliseconds(platform::wallClockMillis())); }

double secondsSince(int64_t startNanos) { return static_cast<double>(platform::monotonicNanos() - startNanos) / 1e9; }

}  // namespace

void ZORVSession::startSession() {
  if (sessionActive_) return;
  endTime_.reset();
  duration_ = 0;
  startTime_ = wallNow();
  startMonotonicNanos_ = platform::monotonicNanos();
  sessionActive_ = true;
}

void ZORVSession::endSession() {
  if (!sessionActive_) return;
  endTime_ = wallNow();
  duration_ = secondsSince(startMonotonicNanos_);
  sessionActive_ = false;
}

// While the session runs, the duration is computed live; after endSession() it is the value frozen
// there.
double ZORVSession::duration() const { return sessionActive_ ? secondsSince(startMonotonicNanos_) : duration_; }

void ZORVSession::copyTo(ZORVSession& other) const {
  other.sessionActive_ = sessionActive_;
  other.startTime_ = startTime_;
  other.endTime_ = endTime_;
  other.duration_ = duration_;
  other.startMonotonicNanos_ = startMonotonicNanos_;
}

std::shared_ptr<ZORVSession> ZORVSession::copy() const {
  auto session = std::make_shared<ZORVSession>();
  copyTo(*session);
  return session;
}

}  // namespace zorva
