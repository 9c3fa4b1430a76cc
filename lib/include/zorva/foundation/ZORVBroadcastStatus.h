#pragma once

// The state of a broadcast or of one of its components, the last event, an error
// and event data. The coordinator reports broadcasts with it; the encoders and the
// audio device report their own state with it.

#include <cstdint>
#include <optional>
#include <string>

#include <zorva/platform/Export.h>

#include "zorva/foundation/ZORVError.h"
#include "zorva/foundation/ZORVStatusBase.h"

namespace zorva {

enum ZORVBroadcastState : uint64_t {
  ZORVBroadcastStateIdle = 0,
  ZORVBroadcastStateReady = 1,
  ZORVBroadcastStateBroadcasting = 2,
};

// Keys of the event data of the bitrate events (values: uint64_t, bit/s).
inline constexpr char ZORVBroadcastStatusNewBitrateKey[] = "com.zorva.castrel.broadcast-status.new-bitrate";
inline constexpr char ZORVBroadcastStatusPreviousBitrateKey[] = "com.zorva.castrel.broadcast-status.previous-bitrate";

class ZORVA_EXPORT ZORVBroadcastStatus : public ZORVStatusBase<ZORVBroadcastStatus, ZORVBroadcastState> {
 public:
  // Idle, no event, no error, no data.
  ZORVBroadcastStatus() = default;
  explicit ZORVBroadcastStatus(ZORVBroadcastState state) : ZORVStatusBase(state, ZORVBroadcastEventNone, {}) {}
  ZORVBroadcastStatus(ZORVBroadcastState state, Error error)
      : ZORVStatusBase(state, ZORVBroadcastEventNone, std::move(error)) {}
  explicit ZORVBroadcastStatus(ZORVBroadcastEvent event) : ZORVStatusBase(ZORVBroadcastStateIdle, event, {}) {}
  ZORVBroadcastStatus(ZORVBroadcastState state, ZORVBroadcastEvent event) : ZORVStatusBase(state, event, {}) {}

  bool isIdle() const { return state() == ZORVBroadcastStateIdle; }
  bool isReady() const { return state() == ZORVBroadcastStateReady; }
  bool isBroadcasting() const { return state() == ZORVBroadcastStateBroadcasting; }

  // "<state text> <event text><error text>", for example
  // "Status is broadcasting , bitrate has been reduced".
  std::string description() const;
};

}  // namespace zorva
