// Hostile bytes as the media a publisher hands over: parameter sets, avcC and hvcC
// records, Annex-B video frames and ADTS audio frames, then the messages made from
// them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <zorv/push_publish_media.h>
#include <zorv/push_publish_session.h>

#include "publish/session_p.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A heap copy of exactly the input, so that a read past it is caught.
uint8_t* exactCopy(const uint8_t* data, size_t size) {
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  return copy;
}

// A stored parameter set is a piece of the record it came from.
void checkInside(const uint8_t* stored, uint32_t length, const uint8_t* record, size_t size) {
  if (stored == nullptr) {
    check(length == 0);
    return;
  }
  check(length <= size && memmem(record, size, stored, length) != nullptr);
}

// A converted frame is a sequence of length-prefixed NAL units that ends exactly
// at the frame's end.
void checkConversion(const uint8_t* data, size_t size) {
  uint8_t* frame = exactCopy(data, size);
  uint32_t units = convertStartCodesToNALLenInPlace(frame, 0, static_cast<uint32_t>(size));
  if (units == 0) {
    check(size == 0 || std::memcmp(frame, data, size) == 0);
  } else {
    size_t pos = 0;
    uint32_t seen = 0;
    while (pos < size) {
      check(size - pos >= 4);
      pos += 4 + size_t(be32(frame + pos));
      check(pos <= size);
      seen++;
    }
    check(seen == units);
  }
  std::free(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  checkConversion(data, size);

  PushPublishSessionZORV* s = pushPublishSessionZORVNew();
  if (s == nullptr) return 0;
  (void)pushPublishSessionZORVAddStream(s);
  (void)pushPublishSessionZORVAddStream(s);
  uint8_t* input = exactCopy(data, size);
  const uint32_t n = static_cast<uint32_t>(size);

  // Stream 0: H.264 from the bytes as an avcC, or as SPS and PPS.
  pushPublishSessionZORVStreamSetVideoCodecId(s, 0, PUSH_PUBLISH_VIDEO_CODEC_AVC);
  (void)pushPublishSessionZORVStreamSetVideoAVCC(s, 0, input, n);
  PushPublishStream* st = pushPublishSessionZORVGetStream(s, 0);
  checkInside(st->sps, st->spsLength, input, size);
  checkInside(st->pps, st->ppsLength, input, size);
  (void)pushPublishMessageSendVideoCodecConfig(s, 0, 0);
  (void)pushPublishSessionZORVStreamSetVideoAVCC(s, 0, nullptr, 0);
  (void)pushPublishSessionZORVStreamSetVideoNALSPS(s, 0, input, n);
  (void)pushPublishSessionZORVStreamSetVideoNALPPS(s, 0, input, n / 2);
  (void)pushPublishSessionZORVStreamAddVideoFrame(s, 0, 40, 0, 1, input, n);
  (void)pushPublishSessionZORVStreamAddAudioFrame(s, 0, 20, input, n);

  // Stream 1: H.265 from the bytes as an hvcC.
  pushPublishSessionZORVStreamSetVideoCodecId(s, 1, PUSH_PUBLISH_VIDEO_CODEC_HEVC);
  (void)pushPublishSessionZORVStreamSetVideoHVCC(s, 1, input, n);
  st = pushPublishSessionZORVGetStream(s, 1);
  checkInside(st->vps, st->vpsLength, input, size);
  checkInside(st->sps, st->spsLength, input, size);
  checkInside(st->pps, st->ppsLength, input, size);
  (void)pushPublishSessionZORVStreamAddVideoFrame(s, 1, 0, 0, 2, input, n);

  // Every byte of input is still the caller's.
  check(size == 0 || std::memcmp(input, data, size) == 0);
  std::free(input);
  pushPublishSessionZORVDestroy(s);
  return 0;
}
