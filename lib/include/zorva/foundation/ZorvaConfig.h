#pragma once

// The SDK configuration handed to the SDK object, the manager and the broadcast
// object: a stream configuration with a version of its own.

#include <cstdint>
#include <memory>

#include <zorva/platform/Export.h>

#include "zorva/foundation/ZORVStreamConfig.h"

namespace zorva {

class ZORVA_EXPORT ZorvaConfig : public ZORVStreamConfig {
 public:
  // The stream configuration's defaults with the Medium preset.
  ZorvaConfig();
  explicit ZorvaConfig(uint64_t preset);
  ~ZorvaConfig() override;

  std::shared_ptr<ZORVMediaConfig> copy() const override;

  // The stream keys, then "ZorvaConfigVersion".
  void encodeWithCoder(platform::KeyedArchiveEncoder& coder) const override;
  static std::shared_ptr<ZorvaConfig> makeWithCoder(const platform::KeyedArchiveDecoder& coder);

  // The version read from an archive (0 otherwise); never copied.
  int64_t ZorvaConfigVersion() const { return zorvaConfigVersion_; }
  void setZorvaConfigVersion(int64_t v) { zorvaConfigVersion_ = v; }

 private:
  explicit ZorvaConfig(Zeroed zeroed);

  int64_t zorvaConfigVersion_ = 0;
};

}  // namespace zorva
