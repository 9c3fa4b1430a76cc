#pragma once

// What the broadcast and the player statuses share: the state, the last event,
// the error of a failed step and the data handed to the application with them.
//
// Statuses are plain values: copying one (by value or with copy()) gives an
// independent status with its own error and data. Statuses are also handed
// around as objects (std::shared_ptr), and a receiver may change the one it is
// given.
//
// Threads: a status is read on other threads than the one that changes it (a
// coordinator's status is read by its listeners, a player's by the
// application), so each status guards its fields with a lock of its own. Every
// accessor returns a copy; each call is atomic, and assigning a whole status
// (`*shared = ZORVBroadcastStatus(state, event)`) or resetStatusWithState()
// replaces every field at once, so a reader never sees half of a change.
// copy() is a consistent snapshot.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <zorva/platform/Export.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "zorva/foundation/ZORVError.h"

namespace zorva {

// Data handed to the application with a status, by key. The SDK's own entries
// say which type they hold (for example the bitrate keys of ZORVBroadcastStatus
// hold uint64_t values).
using ZORVStatusData = std::map<std::string, std::any>;

// Events of a broadcast; the player reports the same numbers.
enum ZORVBroadcastEvent : uint64_t {
  ZORVBroadcastEventNone = 0,
  ZORVBroadcastEventLowBandwidth = 1,
  ZORVBroadcastEventBitrateReduced = 2,
  ZORVBroadcastEventBitrateIncreased = 3,
  ZORVBroadcastEventEncoderPaused = 4,
  ZORVBroadcastEventEncoderResumed = 5,
};

template <class Derived, class State>
class ZORVStatusBase {
 public:
  using StateType = State;

  State state() const ZORVA_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return state_;
  }
  void setState(State state) ZORVA_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    state_ = state;
  }

  ZORVBroadcastEvent event() const ZORVA_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return event_;
  }
  void setEvent(ZORVBroadcastEvent event) ZORVA_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    event_ = event;
  }

  std::optional<Error> error() const ZORVA_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return error_;
  }
  void setError(std::optional<Error> error) ZORVA_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    error_ = std::move(error);
  }

  ZORVStatusData data() const ZORVA_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return data_;
  }
  void setData(ZORVStatusData data) ZORVA_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    data_ = std::move(data);
  }

  bool hasError() const ZORVA_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return error_.has_value();
  }

  // Sets the state and clears the error, the event and the data.
  void resetStatusWithState(State state) ZORVA_EXCLUDES(mutex_) {
    ZORVStatusData old;  // destroyed outside the lock
    platform::MutexLock lock(mutex_);
    state_ = state;
    event_ = ZORVBroadcastEventNone;
    error_.reset();
    old.swap(data_);
  }
  void resetStatus() { resetStatusWithState(State{}); }

  // An independent status of the same class with the same values.
  std::shared_ptr<Derived> copy() const { return std::make_shared<Derived>(static_cast<const Derived&>(*this)); }

  static std::shared_ptr<Derived> status() { return std::make_shared<Derived>(); }
  static std::shared_ptr<Derived> statusWithState(State state) { return std::make_shared<Derived>(state); }
  static std::shared_ptr<Derived> statusWithStateAndError(State state, Error error) {
    return std::make_shared<Derived>(state, std::move(error));
  }
  static std::shared_ptr<Derived> statusWithEvent(ZORVBroadcastEvent event) { return std::make_shared<Derived>(event); }
  static std::shared_ptr<Derived> statusWithState(State state, ZORVBroadcastEvent event) {
    return std::make_shared<Derived>(state, event);
  }

 protected:
  ZORVStatusBase() = default;
  ZORVStatusBase(State state, ZORVBroadcastEvent event, std::optional<Error> error)
      : state_(state), event_(event), error_(std::move(error)) {}

  // Copies are taken under the source's lock; assignment takes both locks.
  ZORVStatusBase(const ZORVStatusBase& other) ZORVA_EXCLUDES(other.mutex_) {
    platform::MutexLock lock(other.mutex_);
    state_ = other.state_;
    event_ = other.event_;
    error_ = other.error_;
    data_ = other.data_;
  }
  ZORVStatusBase& operator=(const ZORVStatusBase& other) ZORVA_EXCLUDES(mutex_, other.mutex_) {
    State state;
    ZORVBroadcastEvent event;
    std::optional<Error> error;
    ZORVStatusData data;
    {
      platform::MutexLock lock(other.mutex_);
      state = other.state_;
      event = other.event_;
      error = other.error_;
      data = other.data_;
    }
    platform::MutexLock lock(mutex_);
    state_ = state;
    event_ = event;
    error_.swap(error);
    data_.swap(data);  // the old data is destroyed outside the lock
    return *this;
  }
  ~ZORVStatusBase() = default;

 private:
  mutable platform::Mutex mutex_;
  State state_ ZORVA_GUARDED_BY(mutex_){};
  ZORVBroadcastEvent event_ ZORVA_GUARDED_BY(mutex_) = ZORVBroadcastEventNone;
  std::optional<Error> error_ ZORVA_GUARDED_BY(mutex_);
  ZORVStatusData data_ ZORVA_GUARDED_BY(mutex_);
};

}  // namespace zorva
