#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/platform/Export.h>

// A keyed archive: named values (integers, doubles, booleans, strings, bytes,
// nested archives and arrays) written by an object and read back by it later.
// Stored as a JSON text (UTF-8), one JSON object per archive, keys in the order
// they were encoded.
//
// How values are stored:
//   integer -> JSON integer          double  -> JSON number (non-finite values
//   boolean -> true / false                     as {"$double": "nan"|"inf"|"-inf"})
//   string  -> JSON string          bytes   -> {"$bytes": "<base64>"}
//   null    -> null                  object  -> JSON object (a child archive)
//   array   -> JSON array
// Keys that begin with '$' are stored with one more '$' in front, so no key of
// the caller can be confused with the "$bytes"/"$double" forms.
//
// Strings are expected to be UTF-8; invalid sequences are replaced by U+FFFD when
// the archive is written.
//
// Reading treats the bytes as hostile: the size and the nesting are bounded, every
// getter checks the type and range of what it reads, and a damaged archive is
// refused (fromBytes returns nothing). No operation throws.

namespace zorva::platform {

// Result of a typed read.
enum class ArchiveStatus {
  kOk = 0,
  kMissing,     // no such key / index out of range; the out value is untouched
  kWrongType,   // the stored value has another type; the out value is untouched
  kOutOfRange,  // a number that does not fit the requested type; untouched
};

ZORVA_EXPORT const char* archiveStatusName(ArchiveStatus status);

// What is stored under a key or at an index.
enum class ArchiveValueKind {
  kMissing = 0,
  kNull,
  kBool,
  kInteger,  // signed or unsigned whole number
  kDouble,
  kString,
  kBytes,
  kObject,  // a child archive
  kArray,
};

// Bounds applied by fromBytes.
inline constexpr size_t kKeyedArchiveMaxBytes = 64u * 1024u * 1024u;
inline constexpr size_t kKeyedArchiveMaxDepth = 128;

class KeyedArchiveArrayEncoder;

// Writes an archive. Encoding a key a second time replaces its value.
class ZORVA_EXPORT KeyedArchiveEncoder {
 public:
  KeyedArchiveEncoder();
  ~KeyedArchiveEncoder();
  KeyedArchiveEncoder(const KeyedArchiveEncoder& other);
  KeyedArchiveEncoder& operator=(const KeyedArchiveEncoder& other);
  KeyedArchiveEncoder(KeyedArchiveEncoder&& other) noexcept;
  KeyedArchiveEncoder& operator=(KeyedArchiveEncoder&& other) noexcept;

  void encodeInt(std::string_view key, int32_t value);
  void encodeInt64(std::string_view key, int64_t value);
  void encodeUInt64(std::string_view key, uint64_t value);
  void encodeDouble(std::string_view key, double value);
  void encodeBool(std::string_view key, bool value);
  void encodeString(std::string_view key, std::string_view value);
  void encodeBytes(std::string_view key, std::span<const uint8_t> value);
  void encodeNull(std::string_view key);
  // The child's current contents are copied (or moved) in.
  void encodeObject(std::string_view key, const KeyedArchiveEncoder& child);
  void encodeObject(std::string_view key, KeyedArchiveEncoder&& child);
  void encodeArray(std::string_view key, const KeyedArchiveArrayEncoder& array);
  void encodeArray(std::string_view key, KeyedArchiveArrayEncoder&& array);

  bool containsKey(std::string_view key) const;

  // The archive as UTF-8 JSON text.
  std::vector<uint8_t> toBytes() const;
  std::string toString() const;

 private:
  friend class KeyedArchiveArrayEncoder;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes an array of values for KeyedArchiveEncoder::encodeArray.
class ZORVA_EXPORT KeyedArchiveArrayEncoder {
 public:
  KeyedArchiveArrayEncoder();
  ~KeyedArchiveArrayEncoder();
  KeyedArchiveArrayEncoder(const KeyedArchiveArrayEncoder& other);
  KeyedArchiveArrayEncoder& operator=(const KeyedArchiveArrayEncoder& other);
  KeyedArchiveArrayEncoder(KeyedArchiveArrayEncoder&& other) noexcept;
  KeyedArchiveArrayEncoder& operator=(KeyedArchiveArrayEncoder&& other) noexcept;

  void appendInt(int32_t value);
  void appendInt64(int64_t value);
  void appendUInt64(uint64_t value);
  void appendDouble(double value);
  void appendBool(bool value);
  void appendString(std::string_view value);
  void appendBytes(std::span<const uint8_t> value);
  void appendNull();
  void appendObject(const KeyedArchiveEncoder& child);
  void appendObject(KeyedArchiveEncoder&& child);
  void appendArray(const KeyedArchiveArrayEncoder& array);
  void appendArray(KeyedArchiveArrayEncoder&& array);

  size_t size() const;

 private:
  friend class KeyedArchiveEncoder;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class KeyedArchiveArrayDecoder;

// Reads an archive. Copies are cheap and share the parsed document, which is never
// modified. A default-constructed decoder reads an empty archive.
//
// Every typed getter returns kOk and sets `out`, or returns why it could not and
// leaves `out` unchanged, so a caller can preset a default for a missing key and
// still refuse a value of the wrong type:
//   int64_t v = 7;
//   if (auto s = d.decodeInt64("k", v); s != ArchiveStatus::kOk && s != ArchiveStatus::kMissing) fail;
class ZORVA_EXPORT KeyedArchiveDecoder {
 public:
  KeyedArchiveDecoder();
  ~KeyedArchiveDecoder();
  KeyedArchiveDecoder(const KeyedArchiveDecoder& other);
  KeyedArchiveDecoder& operator=(const KeyedArchiveDecoder& other);
  KeyedArchiveDecoder(KeyedArchiveDecoder&& other) noexcept;
  KeyedArchiveDecoder& operator=(KeyedArchiveDecoder&& other) noexcept;

  // Parses an archive written by KeyedArchiveEncoder::toBytes. Returns nothing
  // for bytes that are not an archive: not JSON, not a JSON object at the top,
  // larger than kKeyedArchiveMaxBytes or nested deeper than kKeyedArchiveMaxDepth.
  [[nodiscard]] static std::optional<KeyedArchiveDecoder> fromBytes(std::span<const uint8_t> bytes);
  [[nodiscard]] static std::optional<KeyedArchiveDecoder> fromString(std::string_view text);

  bool containsKey(std::string_view key) const;
  ArchiveValueKind kind(std::string_view key) const;
  // The keys in stored order (without the '$' escape).
  std::vector<std::string> keys() const;
  size_t size() const;

  [[nodiscard]] ArchiveStatus decodeInt(std::string_view key, int32_t& out) const;
  [[nodiscard]] ArchiveStatus decodeInt64(std::string_view key, int64_t& out) const;
  [[nodiscard]] ArchiveStatus decodeUInt64(std::string_view key, uint64_t& out) const;
  // Accepts integers too (converted to double).
  [[nodiscard]] ArchiveStatus decodeDouble(std::string_view key, double& out) const;
  [[nodiscard]] ArchiveStatus decodeBool(std::string_view key, bool& out) const;
  [[nodiscard]] ArchiveStatus decodeString(std::string_view key, std::string& out) const;
  [[nodiscard]] ArchiveStatus decodeBytes(std::string_view key, std::vector<uint8_t>& out) const;
  [[nodiscard]] ArchiveStatus decodeObject(std::string_view key, KeyedArchiveDecoder& out) const;
  [[nodiscard]] ArchiveStatus decodeArray(std::string_view key, KeyedArchiveArrayDecoder& out) const;
  // kOk when the stored value is null.
  [[nodiscard]] ArchiveStatus decodeNull(std::string_view key) const;

 private:
  friend class KeyedArchiveArrayDecoder;
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Reads an array of values; the same rules as KeyedArchiveDecoder, by index.
class ZORVA_EXPORT KeyedArchiveArrayDecoder {
 public:
  KeyedArchiveArrayDecoder();
  ~KeyedArchiveArrayDecoder();
  KeyedArchiveArrayDecoder(const KeyedArchiveArrayDecoder& other);
  KeyedArchiveArrayDecoder& operator=(const KeyedArchiveArrayDecoder& other);
  KeyedArchiveArrayDecoder(KeyedArchiveArrayDecoder&& other) noexcept;
  KeyedArchiveArrayDecoder& operator=(KeyedArchiveArrayDecoder&& other) noexcept;

  size_t size() const;
  ArchiveValueKind kind(size_t index) const;

  [[nodiscard]] ArchiveStatus decodeInt(size_t index, int32_t& out) const;
  [[nodiscard]] ArchiveStatus decodeInt64(size_t index, int64_t& out) const;
  [[nodiscard]] ArchiveStatus decodeUInt64(size_t index, uint64_t& out) const;
  [[nodiscard]] ArchiveStatus decodeDouble(size_t index, double& out) const;
  [[nodiscard]] ArchiveStatus decodeBool(size_t index, bool& out) const;
  [[nodiscard]] ArchiveStatus decodeString(size_t index, std::string& out) const;
  [[nodiscard]] ArchiveStatus decodeBytes(size_t index, std::vector<uint8_t>& out) const;
  [[nodiscard]] ArchiveStatus decodeObject(size_t index, KeyedArchiveDecoder& out) const;
  [[nodiscard]] ArchiveStatus decodeArray(size_t index, KeyedArchiveArrayDecoder& out) const;
  [[nodiscard]] ArchiveStatus decodeNull(size_t index) const;

 private:
  friend class KeyedArchiveDecoder;
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zorva::platform
