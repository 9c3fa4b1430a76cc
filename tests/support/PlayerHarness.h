#pragma once

// What the player tests share: a status callback and a data sink that record
// what reaches them, and a configuration for the test server.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/Wait.h"
#include "zorva/foundation/ZORVDataEvent.h"
#include "zorva/foundation/ZORVDataSink.h"
#include "zorva/foundation/ZORVPlayerStatus.h"
#include "zorva/foundation/ZORVStatusCallbacks.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva::testsupport {

struct PlayerReport {
  enum Kind { Status, Error, Event } kind;
  ZORVPlayerState state;
  int64_t errorCode = 0;
  std::string errorText;
  std::string errorReason;  // Error::reason, "" when absent
  bool onMainQueue = false;
};

class RecordingPlayerCallback : public ZORVPlayerStatusCallback, public ZORVPlayerStatusCallback::OnZORVEvent {
 public:
  void onZORVStatus(const std::shared_ptr<ZORVPlayerStatus>& status) override { record(PlayerReport::Status, *status); }
  void onZORVError(const std::shared_ptr<ZORVPlayerStatus>& status) override { record(PlayerReport::Error, *status); }
  void onZORVEvent(const std::shared_ptr<ZORVPlayerStatus>& status) override { record(PlayerReport::Event, *status); }

  std::vector<PlayerReport> reports() const;
  // The states of the status reports, in order.
  std::vector<ZORVPlayerState> states() const;
  // Waits until a status report of the state has come. The bound only keeps a
  // fault from hanging the run; a check that something does not come passes
  // its own short one.
  bool waitForState(ZORVPlayerState state, std::chrono::milliseconds timeout = kPatience) const;
  bool waitForError(std::chrono::milliseconds timeout = kPatience) const;

 private:
  void record(PlayerReport::Kind kind, const ZORVPlayerStatus& status);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PlayerReport> reports_;
};

class RecordingDataSink : public ZORVDataSink {
 public:
  void onData(const std::shared_ptr<const ZORVDataEvent>& event) override;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// host, port, "live", the stream; audio and video enabled (serverConfig).
std::shared_ptr<ZorvaConfig> playConfig(const std::string& host, int port, const std::string& stream = "cam");

}  // namespace zorva::testsupport
