#pragma once

// AVPacket: one encoded packet on its way from the encoders to the connection.

#include <cstdint>
#include <vector>

namespace zorva {

struct AVPacket {
  static constexpr int kTypeAudio = 0;
  static constexpr int kTypeVideo = 1;

  // Video: the kept NAL units, each with its 4-byte big-endian length prefix.
  // Audio: one raw AAC access unit.
  std::vector<uint8_t> data;
  int type = kTypeAudio;
  // Bytes of data to send.
  uint32_t size = 0;
  // Video: presentation time in nanoseconds, the source of the send timecode.
  uint64_t time = 0;
  // Presentation time in nanoseconds; orders audio against video.
  uint64_t sample_time = 0;
  // Video key frames: the parameter sets of the sample's format, handed to the
  // connection just before the packet's NAL units (both empty otherwise).
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
};

}  // namespace zorva
