#pragma once

// The players inside a ZORVPlayer, for the SDK's own code and its tests: the
// application sees a play through the facade and ZORVPlayer::statistics().

#include <memory>

#include "zorva/playback/ZORVPlayer.h"

namespace zorva {

class QVEPlayer;
class HLSPlayer;

struct ZORVPlayerInternals {
  // The stream player of the player's current play, or null.
  static std::shared_ptr<QVEPlayer> streamPlayer(const ZORVPlayer& player) { return player.streamPlayer(); }
  // The HLS player of the player's current play, or null.
  static std::shared_ptr<HLSPlayer> playerHLS(const ZORVPlayer& player) { return player.playerHLS(); }
};

}  // namespace zorva
