// Received media of a playing client: the pump (sessionParseLength) hands every
// audio frame as one ADTS-framed AAC frame and every video frame as one Annex-B
// access unit, with its timecode in milliseconds. Their delivery to the playback
// delegate (format descriptions and samples) is added in this file; until then
// the frames are counted by the pump and otherwise let go here.

#include "client/ZORVClient.h"
#include "foundation/ZORVLogger.h"

namespace zorva {

void ZORVClient::receivedRawAudioFrame(uint8_t* /*data*/, uint32_t size, uint64_t timecode) {
  ZORV_LOG_VERBOSE("audio frame size:%u timecode:%llu", size, static_cast<unsigned long long>(timecode));
}

void ZORVClient::receivedRawVideoFrame(uint8_t* /*data*/, uint32_t size, uint64_t timecode) {
  ZORV_LOG_VERBOSE("video frame size:%u timecode:%llu", size, static_cast<unsigned long long>(timecode));
}

}  // namespace zorva
