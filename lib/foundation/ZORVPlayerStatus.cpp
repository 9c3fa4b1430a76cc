#include "zorva/foundation/ZORVPlayerStatus.h"

#include "foundation/ZORVStatusDescription.h"

namespace zorva {
namespace {

// Buffering, paused and the stream player's own ready state have no text.
const char* stateText(uint64_t state) {
  switch (state) {
    case ZORVPlayerStateIdle:
      return "Status is idle";
    case ZORVPlayerStateConnecting:
      return "Status is starting";
    case ZORVPlayerStatePlaying:
      return "Status is running";
    case ZORVPlayerStateStopping:
      return "Status is stopping";
    default:
      return "";
  }
}

}  // namespace

std::string ZORVPlayerStatus::description() const {
  const ZORVPlayerStatus snapshot(*this);  // one consistent reading
  // The event is not part of a player's description.
  std::string text = stateText(snapshot.state());
  text += ' ';
  text += detail::statusErrorText(snapshot.error());
  return text;
}

}  // namespace zorva
