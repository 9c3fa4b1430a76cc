/*
 * Records what a player reports, under a mutex, so a test on another thread can read it or wait
 * for it. record turns each callback into a PlayerReport, notes whether it ran on the main queue,
 * appends it and wakes any waiters. waitForState and waitForError search all reports so far, so a
 * report that came before the wait began still counts.
 */
#include "support/PlayerHarness.h"

#include <algorithm>

#include <zorva/platform/Queue.h>

#include "support/ServerConfig.h"

namespace zorva::testsupport {

void RecordingPlayerCallback::record(PlayerReport::Kind kind, const ZORVPlayerStatus& status) {
  // Error fields are filled only when the status carries an error; an absent description or reason
  // becomes "".
  PlayerReport r{kind, status.state(), 0, {}, {}};
  if (status.error()) {
    r.errorCode = status.error()->code;
    r.errorText = status.error()->description.value_or("");
    r.errorReason = status.error()->reason.value_or("");
  }
  r.onMainQueue = platform::mainQueue()->isCurrent();
  std::lock_guard guard(mutex_);
  reports_.push_back(r);
  changed_.notify_all();
}

std::vector<PlayerReport> RecordingPlayerCallback::reports() const {
  std::lock_guard guard(mutex_);
  return reports_;
}

std::vector<ZORVPlayerState> RecordingPlayerCallback::states() const {
  std::vector<ZORVPlayerState> out;
  // Filters a copy from reports(), so the lock is not held while filtering.
  for (const auto& r : reports()) {
    if (r.kind == PlayerReport::Status) out.push_back(r.state);
  }
  return out;
}

bool RecordingPlayerCallback::waitForState(ZORVPlayerState state, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(reports_.begin(), reports_.end(),
                       [&](const PlayerReport& r) { return r.kind == PlayerReport::Status && r.state == state; });
  });
}

bool RecordingPlayerCallback::waitForError(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(reports_.begin(), reports_.end(),
                       [](const PlayerReport& r) { return r.kind == PlayerReport::Error; });
  });
}

void RecordingDataSink::onData(const std::shared_ptr<const ZORVDataEvent>& event) {
  std::lock_guard guard(mutex_);
  // A null event is kept as an empty name, so the list still has one entry per call.
  names_.push_back(event ? event->eventName() : "");
}

std::vector<std::string> RecordingDataSink::names() const {
  std::lock_guard guard(mutex_);
  return names_;
}

std::shared_ptr<ZorvaConfig> playConfig(const std::string& host, int port, const std::string& stream) {
  return serverConfig(host, port, stream);
}

}  // namespace zorva::testsupport
