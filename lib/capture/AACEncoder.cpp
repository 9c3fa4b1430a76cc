#include "capture/AACEncoder.h"

#include <cmath>

namespace zorva {

int AACEncoder::computeRecordBufferSize(const platform::AudioStreamBasicDescription& format, int maxPacketSize,
                                        float seconds) {
  if (!(seconds > 0)) seconds = 0.03f;
  const auto frames = static_cast<int>(std::ceil(double(seconds) * format.sampleRate));
  if (format.bytesPerFrame > 0) return frames * int(format.bytesPerFrame);
  const int packetSize = format.bytesPerPacket > 0 ? int(format.bytesPerPacket) : maxPacketSize;
  int packets = format.framesPerPacket > 0 ? frames / int(format.framesPerPacket) : frames;
  if (packets == 0) packets = 1;
  return packets * packetSize;
}

}  // namespace zorva
