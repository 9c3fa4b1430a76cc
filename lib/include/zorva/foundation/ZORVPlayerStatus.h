#pragma once

// The state of a player, the last event, an error and data handed to the
// application. Events use the numbers of ZORVBroadcastEvent.

#include <cstdint>
#include <optional>
#include <string>

#include <zorva/platform/Export.h>

#include "zorva/foundation/ZORVError.h"
#include "zorva/foundation/ZORVStatusBase.h"

namespace zorva {

enum ZORVPlayerState : uint64_t {
  ZORVPlayerStateIdle = 0,
  ZORVPlayerStateConnecting = 1,
  ZORVPlayerStatePlaying = 2,
  ZORVPlayerStateStopping = 3,
  ZORVPlayerStateBuffering = 4,
  ZORVPlayerStatePaused = 5,
  // Kept by the stream player for itself; never reported.
  ZORVPlayerStateReady = 6,
};

class ZORVA_EXPORT ZORVPlayerStatus : public ZORVStatusBase<ZORVPlayerStatus, ZORVPlayerState> {
 public:
  // Idle, no event, no error, no data.
  ZORVPlayerStatus() = default;
  explicit ZORVPlayerStatus(ZORVPlayerState state) : ZORVStatusBase(state, ZORVBroadcastEventNone, {}) {}
  ZORVPlayerStatus(ZORVPlayerState state, Error error)
      : ZORVStatusBase(state, ZORVBroadcastEventNone, std::move(error)) {}
  explicit ZORVPlayerStatus(ZORVBroadcastEvent event) : ZORVStatusBase(ZORVPlayerStateIdle, event, {}) {}
  ZORVPlayerStatus(ZORVPlayerState state, ZORVBroadcastEvent event) : ZORVStatusBase(state, event, {}) {}

  bool isIdle() const { return state() == ZORVPlayerStateIdle; }
  bool isConnecting() const { return state() == ZORVPlayerStateConnecting; }
  bool isPlaying() const { return state() == ZORVPlayerStatePlaying; }
  bool isStopping() const { return state() == ZORVPlayerStateStopping; }
  bool isPaused() const { return state() == ZORVPlayerStatePaused; }

  // "<state text> <error text>"; the event is not described, and buffering and
  // paused have no state text.
  std::string description() const;
};

}  // namespace zorva
