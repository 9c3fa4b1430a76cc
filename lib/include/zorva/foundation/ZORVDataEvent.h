#pragma once

// A data event received from the server: a name and a map of parameters.

#include <memory>
#include <string>

#include <zorva/platform/Export.h>

#include "zorva/foundation/ZORVDataMap.h"

namespace zorva {

class ZORVA_EXPORT ZORVDataEvent {
 public:
  // No name and no parameters.
  ZORVDataEvent();
  ZORVDataEvent(std::string eventName, std::shared_ptr<ZORVDataMap> eventMapParams);

  const std::string& eventName() const { return eventName_; }
  void setEventName(std::string name) { eventName_ = std::move(name); }
  const std::shared_ptr<ZORVDataMap>& eventMapParams() const { return eventMapParams_; }
  void setEventMapParams(std::shared_ptr<ZORVDataMap> params) { eventMapParams_ = std::move(params); }

  // "\nZORVDataEvent: name = <name>:\npayload = " and the parameters'
  // description when there are parameters.
  std::string description() const;

 private:
  std::string eventName_;
  std::shared_ptr<ZORVDataMap> eventMapParams_;
};

}  // namespace zorva
