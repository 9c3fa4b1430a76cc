/*
 * Builds a readable sentence for a broadcast status from its state, its event and its error text,
 * each piece mapped to a fixed phrase.
 */
#include "zorva/foundation/ZORVBroadcastStatus.h"

#include "foundation/ZORVStatusDescription.h"

namespace zorva {
namespace {

const char* stateText(uint64_t state) {
  switch (state) {
    case ZORVBroadcastStateIdle:
      return "Status is idle";
    case ZORVBroadcastStateReady:
      return "Status is ready";
    case ZORVBroadcastStateBroadcasting:
      return "Status is broadcasting";
    default:
      // An unknown state gives an empty phrase, so the text then starts with the separating space.
      return "";
  }
}

const char* eventText(uint64_t event) {
  switch (event) {
    case ZORVBroadcastEventLowBandwidth:
      return ", with low bandwidth conditions";
    case ZORVBroadcastEventBitrateReduced:
      return ", bitrate has been reduced";
    case ZORVBroadcastEventBitrateIncreased:
      return ", bitrate has been increased";
    case ZORVBroadcastEventEncoderPaused:
      return ", encoding has been paused";
    case ZORVBroadcastEventEncoderResumed:
      return ", encoding has resumed";
    default:
      return "";
  }
}

}  // namespace

std::string ZORVBroadcastStatus::description() const {
  const ZORVBroadcastStatus snapshot(*this);  // one consistent reading
  std::string text = stateText(snapshot.state());
  // The space is added whatever the event, so a status with no event ends its state phrase with a
  // space before the error text.
  text += ' ';
  text += eventText(snapshot.event());
  text += detail::statusErrorText(snapshot.error());
  return text;
}

}  // namespace zorva
