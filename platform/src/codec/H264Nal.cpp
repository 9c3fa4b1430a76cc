#include "codec/H264Nal.h"

#include <zorv/buffer_utils.h>

namespace zorva::platform::codec {

namespace {

// Index of the first byte after the next start code at or after `from`, or
// bytes.size() when there is none; *codeStart gets where the start code begins.
size_t nextStartCode(std::span<const uint8_t> b, size_t from, size_t* codeStart) {
  uint32_t codeLength = 0;
  *codeStart = bufferUtilsNextStartCode(b.data(), from, b.size(), &codeLength);
  return *codeStart + codeLength;
}

}  // namespace

std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> bytes) {
  std::vector<std::span<const uint8_t>> nals;
  size_t codeStart = 0;
  size_t pos = nextStartCode(bytes, 0, &codeStart);
  while (pos < bytes.size()) {
    size_t nextCode = 0;
    size_t next = nextStartCode(bytes, pos, &nextCode);
    size_t end = nextCode;
    // Trailing zero bytes belong to no NAL unit.
    while (end > pos && bytes[end - 1] == 0) --end;
    if (end > pos) nals.push_back(bytes.subspan(pos, end - pos));
    pos = next;
  }
  return nals;
}

}  // namespace zorva::platform::codec
