#pragma once

// What the broadcast and the player statuses share: the state, the last event,
// the error of a failed step and the data handed to the application with them.
//
// Statuses are plain values: copying one (by value or with copy()) gives an
// independent status with its own error and data. Statuses are also handed
// around as objects (std::shared_ptr), and a receiver may change the one it is
// given. They take no lock: the owner changes a status on one thread or queue at
// a time.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <zorva/platform/Export.h>

#include "foundation/ZORVError.h"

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

  State state() const { return state_; }
  void setState(State state) { state_ = state; }

  ZORVBroadcastEvent event() const { return event_; }
  void setEvent(ZORVBroadcastEvent event) { event_ = event; }

  const std::optional<Error>& error() const { return error_; }
  void setError(std::optional<Error> error) { error_ = std::move(error); }

  const ZORVStatusData& data() const { return data_; }
  void setData(ZORVStatusData data) { data_ = std::move(data); }

  bool hasError() const { return error_.has_value(); }

  // Sets the state and clears the error, the event and the data.
  void resetStatusWithState(State state) {
    state_ = state;
    event_ = ZORVBroadcastEventNone;
    error_.reset();
    data_.clear();
  }
  void resetStatus() { resetStatusWithState(State{}); }

  // An independent status of the same class with the same values.
  std::shared_ptr<Derived> copy() const {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }

  static std::shared_ptr<Derived> status() { return std::make_shared<Derived>(); }
  static std::shared_ptr<Derived> statusWithState(State state) {
    return std::make_shared<Derived>(state);
  }
  static std::shared_ptr<Derived> statusWithStateAndError(State state, Error error) {
    return std::make_shared<Derived>(state, std::move(error));
  }
  static std::shared_ptr<Derived> statusWithEvent(ZORVBroadcastEvent event) {
    return std::make_shared<Derived>(event);
  }
  static std::shared_ptr<Derived> statusWithState(State state, ZORVBroadcastEvent event) {
    return std::make_shared<Derived>(state, event);
  }

 protected:
  ZORVStatusBase() = default;
  ZORVStatusBase(State state, ZORVBroadcastEvent event, std::optional<Error> error)
      : state_(state), event_(event), error_(std::move(error)) {}

 private:
  State state_{};
  ZORVBroadcastEvent event_ = ZORVBroadcastEventNone;
  std::optional<Error> error_;
  ZORVStatusData data_;
};

}  // namespace zorva
