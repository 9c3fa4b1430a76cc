/*
 * Pairs an event name with an optional parameter map and renders both as one block of log text.
 */
#include "zorva/foundation/ZORVDataEvent.h"

namespace zorva {

ZORVDataEvent::ZORVDataEvent() = default;

ZORVDataEvent::ZORVDataEvent(std::string eventName, std::shared_ptr<ZORVDataMap> eventMapParams)
    : eventName_(std::move(eventName)), eventMapParams_(std::move(eventMapParams)) {}

std::string ZORVDataEvent::description() const {
  std::string text = "\nZORVDataEvent: name = " + eventName_ + ":\npayload = ";
  // A null parameter map leaves the text ending at the payload label, with nothing after it.
  if (eventMapParams_ != nullptr) text += eventMapParams_->description();
  return text;
}

}  // namespace zorva
