/*
 * A stream configuration with one version key of its own. It copies, archives and decodes as
 * ZORVStreamConfig does, then adds that key. Decoding reads the stream fields first; it refuses
 * the archive when the extra key holds the wrong kind but accepts it when the key is missing.
 */
#include "zorva/foundation/ZorvaConfig.h"

#include <zorva/platform/KeyedArchive.h>

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

ZorvaConfig::ZorvaConfig() : ZorvaConfig(ZORVMediaConfigPresetMedium) {}

ZorvaConfig::ZorvaConfig(uint64_t preset) : ZORVStreamConfig(preset) {}

ZorvaConfig::ZorvaConfig(Zeroed zeroed) : ZORVStreamConfig(zeroed) {}

ZorvaConfig::~ZorvaConfig() = default;

// Overridden so that the copy's dynamic type is ZorvaConfig; copyTo() then fills in the inherited
// settings.
std::shared_ptr<ZORVMediaConfig> ZorvaConfig::copy() const {
  auto config = std::make_shared<ZorvaConfig>();
  copyTo(*config);
  return config;
}

void ZorvaConfig::encodeWithCoder(platform::KeyedArchiveEncoder& coder) const {
  ZORVStreamConfig::encodeWithCoder(coder);
  // The value written under ZorvaConfigVersion is ZORVLatestSessionConfigVersion.
  coder.encodeInt64("ZorvaConfigVersion", ZORVLatestSessionConfigVersion);
}

std::shared_ptr<ZorvaConfig> ZorvaConfig::makeWithCoder(const platform::KeyedArchiveDecoder& coder) {
  ZORV_LOG_VERBOSE("makeWithCoder");
  std::shared_ptr<ZorvaConfig> config(new ZorvaConfig(Zeroed{}));
  if (!config->decodeStreamFields(coder)) return nullptr;
  // A missing key leaves zorvaConfigVersion_ as the zeroed constructor left it.
  platform::ArchiveStatus status = coder.decodeInt64("ZorvaConfigVersion", config->zorvaConfigVersion_);
  if (status != platform::ArchiveStatus::kOk && status != platform::ArchiveStatus::kMissing) {
    ZORV_LOG_ERROR("ZorvaConfig archive refused: \"ZorvaConfigVersion\" is %s", platform::archiveStatusName(status));
    return nullptr;
  }
  return config;
}

}  // namespace zorva
