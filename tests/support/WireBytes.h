#pragma once

// Bytes as the peer puts them on the wire, for tests and fuzz seeds: AMF0 values,
// messages with the compact header, the server's handshake answer, and the H.264
// and AAC configurations and framings the tests stream. Header-only: the fuzz targets and the
// seed writer use it without the test libraries.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zorva::testsupport::wire {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `v` as `n` bytes, most significant first.
inline Bytes be(uint64_t v, int n) {
  Bytes out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

inline Bytes fromHex(const char* hex) {
  auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  Bytes out;
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// ---- message types ----

inline constexpr uint8_t kTypeAudio = 8;
inline constexpr uint8_t kTypeVideo = 9;
inline constexpr uint8_t kTypeData = 18;
inline constexpr uint8_t kTypeCommand = 20;

// ---- AMF0 values ----

namespace amf0 {

inline Bytes number(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return cat({{0x00}, be(bits, 8)});
}
inline Bytes boolean(bool b) { return {0x01, static_cast<uint8_t>(b ? 1 : 0)}; }
// A string of any bytes (not checked for UTF-8).
inline Bytes string(const std::string& s) {
  Bytes out = cat({{0x02}, be(s.size(), 2)});
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
inline Bytes longString(const std::string& s) {
  Bytes out = cat({{0x0c}, be(s.size(), 4)});
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
inline Bytes xml(const std::string& s) {
  Bytes out = cat({{0x0f}, be(s.size(), 4)});
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
inline const Bytes kNull = {0x05};
inline const Bytes kUndefined = {0x06};
inline const Bytes kObjectEnd = {0x00, 0x00, 0x09};
// A date: the time as it goes on the wire (milliseconds since 1970), and the
// time-zone field.
inline Bytes date(double ms, uint16_t zone = 0) {
  uint64_t bits;
  std::memcpy(&bits, &ms, 8);
  return cat({{0x0b}, be(bits, 8), be(zone, 2)});
}
// The key of an object entry: its length and bytes.
inline Bytes key(const std::string& k) {
  Bytes out = be(k.size(), 2);
  out.insert(out.end(), k.begin(), k.end());
  return out;
}

using Entries = std::vector<std::pair<std::string, Bytes>>;

inline Bytes object(const Entries& entries) {
  Bytes out = {0x03};
  for (const auto& [k, v] : entries) out = cat({out, key(k), v});
  return cat({out, kObjectEnd});
}
inline Bytes ecmaArray(const Entries& entries) {
  Bytes out = cat({{0x08}, be(entries.size(), 4)});
  for (const auto& [k, v] : entries) out = cat({out, key(k), v});
  return cat({out, kObjectEnd});
}
inline Bytes strictArray(const std::vector<Bytes>& values) {
  Bytes out = cat({{0x0a}, be(values.size(), 4)});
  for (const auto& v : values) out.insert(out.end(), v.begin(), v.end());
  return out;
}

}  // namespace amf0

// ---- messages ----

// One message with the compact header: flags, type, channel, length, timestamp
// (absolute, or a delta), stream id, payload. Each field takes the smallest
// width its value fits.
inline Bytes frame(uint8_t type, uint32_t channel, uint32_t streamId, uint64_t timestamp, bool absolute,
                   const Bytes& payload) {
  uint8_t flags = 0;
  int tsWidth = 1;
  if (absolute) {
    flags |= (timestamp >> 32) ? 0x0C : 0x08;
    tsWidth = (timestamp >> 32) ? 8 : 4;
  } else if (timestamp >= 256) {
    flags |= 0x04;
    tsWidth = 3;
  }
  if (channel > 255) flags |= 0x01;
  if (payload.size() >= 65536) flags |= 0x02;
  if (streamId >= 256) flags |= 0x10;
  return cat({{flags, type},
              be(channel, channel > 255 ? 3 : 1),
              be(payload.size(), payload.size() >= 65536 ? 3 : 2),
              be(timestamp, tsWidth),
              be(streamId, streamId >= 256 ? 4 : 1),
              payload});
}

// A command message (type 20) of the given AMF0 values.
inline Bytes command(uint32_t streamId, std::initializer_list<Bytes> values, uint32_t channel = 3) {
  return frame(kTypeCommand, channel, streamId, 0, true, cat(values));
}

// ---- handshake ----

// The server's signature of protocol version 1, as the protocol defines it.
inline constexpr const char* kServerSignatureHex =
    "c81f4a6e0d52b97f4e1a8c3d6b0f29e7a5c1d84f3b6e0a92d7c5f18b4e3a6d09"
    "c2f7b15e8a4d3c60f9b2e7a1d5c84f36b0e9a2d7c1f58b4e3a0d6c92f7b1e5d4";

// The server's handshake answer: version 3, the signature (one bit wrong when
// asked), 3008 filler bytes.
inline Bytes handshakeAnswer(bool goodSignature = true) {
  Bytes out = {0x03};
  Bytes sig = fromHex(kServerSignatureHex);
  if (!goodSignature) sig[17] ^= 0x40;
  out.insert(out.end(), sig.begin(), sig.end());
  for (int i = 0; i < 3008; ++i) out.push_back(static_cast<uint8_t>(i * 7 + 3));
  return out;
}

// ---- media configurations ----

// One H.264/H.265 NAL unit behind a 4-byte start code (Annex B), or behind its
// 4-byte big-endian length (the form avcC streams carry).
inline Bytes annexB(const Bytes& unit) { return cat({{0, 0, 0, 1}, unit}); }
inline Bytes lengthPrefixed(const Bytes& unit) { return cat({be(unit.size(), 4), unit}); }

// A baseline SPS and PPS (NAL units without start codes).
inline const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
inline const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

// The avcC record of one SPS and one PPS, with 4-byte lengths.
inline Bytes avcC(const Bytes& sps, const Bytes& pps) {
  return cat({{0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1}, be(sps.size(), 2), sps, {0x01}, be(pps.size(), 2), pps});
}

// H.265 parameter sets (NAL units without start codes): a VPS, an SPS and a PPS,
// short but of the right unit types.
inline const Bytes kHevcVps = {0x40, 0x01, 0x0C, 0x01};
inline const Bytes kHevcSps = {0x42, 0x01, 0x01, 0x01, 0x60};
inline const Bytes kHevcPps = {0x44, 0x01, 0xC1, 0x72};

// An hvcC record: the 22-byte head (version 1, every other field 0), the array
// count, then one array for each entry of `arrays`, marked complete, holding the
// one NAL unit given with the unit type given (32 VPS, 33 SPS, 34 PPS).
inline Bytes hvcC(std::initializer_list<std::pair<uint8_t, Bytes>> arrays) {
  Bytes out(22, 0);
  out[0] = 1;
  out.push_back(static_cast<uint8_t>(arrays.size()));
  for (const auto& [type, nal] : arrays)
    out = cat({out, {static_cast<uint8_t>(0x80 | type)}, be(1, 2), be(nal.size(), 2), nal});
  return out;
}

// The AudioSpecificConfig of AAC LC, 44100 Hz, stereo.
inline const Bytes kAacLc44100Stereo = {0x12, 0x10};

// The 7 fixed bytes of an ADTS header (MPEG-4, buffer fullness 0x7FF, one raw
// data block): `profile` is the AAC object type less one (1 is LC), `rateIndex`
// the sampling-frequency index (4 is 44100 Hz), `frameLength` the frame-length
// field (the whole frame, header included). With `crc` the protection-absent bit
// is clear, and the 2-byte CRC that then follows the header is the caller's.
inline Bytes adtsHeader(uint32_t profile, uint32_t rateIndex, uint32_t channelConfig, uint32_t frameLength,
                        bool crc = false) {
  return {0xFF,
          static_cast<uint8_t>(crc ? 0xF0 : 0xF1),
          static_cast<uint8_t>(profile << 6 | rateIndex << 2 | (channelConfig >> 2 & 1)),
          static_cast<uint8_t>((channelConfig & 3) << 6 | (frameLength >> 11 & 3)),
          static_cast<uint8_t>(frameLength >> 3),
          static_cast<uint8_t>((frameLength & 7) << 5 | 0x1F),
          0xFC};
}

// An ADTS frame without CRC: the header that describes it, then `payload`.
inline Bytes adts(uint32_t profile, uint32_t rateIndex, uint32_t channelConfig, const Bytes& payload) {
  return cat({adtsHeader(profile, rateIndex, channelConfig, static_cast<uint32_t>(payload.size()) + 7), payload});
}

}  // namespace zorva::testsupport::wire
