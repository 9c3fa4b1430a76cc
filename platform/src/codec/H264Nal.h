#pragma once

// H.264 byte-stream helpers for the codec sessions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorva::platform::codec {

// The NAL units of an Annex-B byte stream (start codes of 3 or 4 bytes), without
// their start codes; empty units are skipped. Every index stays inside `bytes`.
std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> bytes);

inline int nalType(std::span<const uint8_t> nal) { return nal.empty() ? -1 : (nal[0] & 0x1f); }

inline constexpr int kNalIdr = 5;
inline constexpr int kNalSei = 6;
inline constexpr int kNalSps = 7;
inline constexpr int kNalPps = 8;
inline constexpr int kNalAud = 9;

}  // namespace zorva::platform::codec
