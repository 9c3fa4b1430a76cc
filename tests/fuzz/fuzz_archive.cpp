// Arbitrary bytes read as the keyed archive of each configuration class. A
// configuration that decodes must archive again, decode again to the same
// settings, and hold its clamped settings inside their bounds.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include <zorva/platform/KeyedArchive.h>

#include "zorva/foundation/ZORVMediaConfig.h"
#include "zorva/foundation/ZORVStreamConfig.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace {

using zorva::platform::KeyedArchiveDecoder;
using zorva::platform::KeyedArchiveEncoder;

// Aborts unless the clamped settings hold: a low-bandwidth scaling factor in (0, 1] and a nonzero
// buffer multiplier and skip count.
void checkClamps(const zorva::ZORVMediaConfig& c) {
  float factor = c.videoBitrateLowBandwidthScalingFactor();
  // Written as a negated test so that a NaN factor, which fails every comparison, also aborts.
  if (!(factor > 0 && factor <= 1.0f)) std::abort();
  if (c.videoFrameBufferSizeMultiplier() == 0 || c.videoFrameRateLowBandwidthSkipCount() == 0) std::abort();
}

template <typename Config>
void exercise(const KeyedArchiveDecoder& decoder) {
  std::shared_ptr<Config> config = Config::makeWithCoder(decoder);
  // A null result only means the bytes do not decode as this class, which is not a failure.
  if (config == nullptr) return;
  checkClamps(*config);
  (void)config->description();
  std::string text = config->debugDescription();

  KeyedArchiveEncoder encoder;
  config->encodeWithCoder(encoder);
  // Bytes this encoder wrote must always read back as an archive.
  auto again = KeyedArchiveDecoder::fromBytes(encoder.toBytes());
  if (!again) std::abort();
  std::shared_ptr<Config> second = Config::makeWithCoder(*again);
  if (second == nullptr) std::abort();
  // The second decode must match by text and by equals, so a setting lost in the round trip shows
  // up either way.
  if (second->debugDescription() != text || !second->equals(*config)) std::abort();

  std::shared_ptr<Config> copy = zorva::copyConfig(*config);
  if (copy == nullptr || copy->debugDescription() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoder = KeyedArchiveDecoder::fromBytes(std::span<const uint8_t>(data, size));
  if (!decoder) return 0;
  (void)decoder->keys();
  // All three classes read the same decoder, so one input tests each of them.
  exercise<zorva::ZORVMediaConfig>(*decoder);
  exercise<zorva::ZORVStreamConfig>(*decoder);
  exercise<zorva::ZorvaConfig>(*decoder);
  return 0;
}
