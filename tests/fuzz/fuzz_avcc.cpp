// Parses hostile bytes as an AVCDecoderConfigurationRecord and as an SPS NAL unit.
#include <zorva/platform/FormatDescription.h>

#include <cstddef>
#include <cstdint>
#include <span>

using namespace zorva::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);

  if (auto info = parseH264Sps(bytes)) {
    if (info->width <= 0 || info->height <= 0) __builtin_trap();
  }

  if (auto d = VideoFormatDescription::fromAvcC(bytes)) {
    // What was accepted must write out and read back to the same description.
    auto again = VideoFormatDescription::fromAvcC(d->avcC());
    if (!again || again->spsList() != d->spsList() || again->ppsList() != d->ppsList() ||
        again->nalUnitHeaderLength() != d->nalUnitHeaderLength() || again->width() != d->width() ||
        again->height() != d->height()) {
      __builtin_trap();
    }
  }
  return 0;
}
