/*
 * Stores typed key/value archives as JSON and reads them back. An encoder fills an ordered JSON
 * object (an array encoder fills an array). It escapes keys that begin with '$' and writes byte
 * strings and non-finite doubles as one-member tagged objects. toString and toBytes dump the
 * result compactly. fromString bounds the text's size and nesting, parses it and checks every
 * object with wellFormed before it hands out a decoder. Decoders are views of one shared, constant
 * document: a child object or array decoder points at a node inside it and keeps the whole
 * document alive, and each typed read reports an ArchiveStatus and writes its output only on kOk.
 */
#include <zorva/platform/JsonLimits.h>
#include <zorva/platform/KeyedArchive.h>

#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

namespace zorva::platform {

namespace {

using Json = nlohmann::ordered_json;

// The single-'$' member names that mark a tagged value. Because of escapeKey, a caller's key is
// never stored under them.
constexpr char kBytesTag[] = "$bytes";
constexpr char kDoubleTag[] = "$double";

// --- keys -------------------------------------------------------------------

// A caller's key beginning with '$' gets one more '$', which keeps the single-'$'
// names free for the tagged forms.
std::string escapeKey(std::string_view key) {
  std::string stored;
  // For example, "$ref" is stored as "$$ref", "ref" is stored unchanged, and the empty key stays
  // empty.
  if (!key.empty() && key.front() == '$') {
    stored.reserve(key.size() + 1);
    stored.push_back('$');
  }
  stored.append(key);
  return stored;
}

// Strips one '$'. Once wellFormed has passed, any stored key beginning with '$' begins with "$$",
// so this undoes escapeKey exactly, e.g. "$$ref" becomes "$ref" again.
std::string unescapeKey(const std::string& stored) {
  if (!stored.empty() && stored.front() == '$') return stored.substr(1);
  return stored;
}

// --- base64 -----------------------------------------------------------------

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with '=' padding, its length rounded up to whole groups of four: 5 bytes give
// one full group plus a 2-byte tail, 8 characters.
std::string base64Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group of three bytes is packed into 24 bits, then split into four 6-bit indices into
  // the alphabet.
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(kBase64Alphabet[(n >> 6) & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  size_t rest = data.size() - i;
  // A 1-byte tail gives 12 bits, two characters and "=="; a 2-byte tail gives 18 bits, three
  // characters and one '='. The bits past the data are zero.
  if (rest == 1) {
    uint32_t n = uint32_t{data[i]} << 16;
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(kBase64Alphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// The index of c in kBase64Alphabet, or -1 for anything else, '=' included, so padding anywhere
// but the final group makes the decode fail.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict: padded, canonical, nothing but the alphabet.
bool base64Decode(const std::string& text, std::vector<uint8_t>* out) {
  // The length must be a multiple of four; empty text decodes to no bytes and succeeds.
  if (text.size() % 4 != 0) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only in the last group. A trailing '=' counts as two when the third
    // character is also '=', otherwise as one; a '=' in the third slot alone fails in base64Value.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    int v[4] = {0, 0, 0, 0};
    for (int j = 0; j < 4 - pad; ++j) {
      v[j] = base64Value(text[i + static_cast<size_t>(j)]);
      if (v[j] < 0) return false;
    }
    // Padded slots stay zero, so after "==" or "=" only 12 or 18 bits are real, and only the bytes
    // those bits fully cover are pushed.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    bytes.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) bytes.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) bytes.push_back(static_cast<uint8_t>(n));
    // Bits below the last byte must be zero, so every byte string has one form.
    if (pad == 2 && (n & 0xFFFF) != 0) return false;
    if (pad == 1 && (n & 0xFF) != 0) return false;
  }
  // out is written only once the whole text is valid; a null out just validates, which is how
  // wellFormed uses it.
  if (out != nullptr) *out = std::move(bytes);
  return true;
}

// --- tagged values ----------------------------------------------------------

Json makeBytes(std::span<const uint8_t> value) {
  // Byte strings have no JSON type, so they become a one-member object under kBytesTag holding
  // their base64.
  Json j = Json::object();
  j[kBytesTag] = base64Encode(value);
  return j;
}

Json makeDouble(double value) {
  // JSON has no literal for NaN or the infinities, so only these are tagged, as "nan", "inf" or
  // "-inf" under kDoubleTag. Finite values stay plain numbers.
  if (std::isfinite(value)) return Json(value);
  Json j = Json::object();
  j[kDoubleTag] = std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  return j;
}

// An object counts as tagged only with exactly one member, named tag. An object with the tag plus
// other keys is not tagged, and wellFormed then refuses it for its unescaped '$' key.
bool hasTag(const Json& j, const char* tag) { return j.is_object() && j.size() == 1 && j.begin().key() == tag; }

// Accepts exactly the three spellings makeDouble writes; anything else, a finite number included,
// is not a tagged double.
bool decodeTaggedDouble(const Json& j, double* out) {
  if (!hasTag(j, kDoubleTag)) return false;
  const Json& v = j.begin().value();
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  double d;
  if (s == "nan") {
    d = std::numeric_limits<double>::quiet_NaN();
  } else if (s == "inf") {
    d = std::numeric_limits<double>::infinity();
  } else if (s == "-inf") {
    d = -std::numeric_limits<double>::infinity();
  } else {
    return false;
  }
  if (out != nullptr) *out = d;
  return true;
}

// The payload must be a string that decodes strictly; out may be null to validate only.
bool decodeTaggedBytes(const Json& j, std::vector<uint8_t>* out) {
  if (!hasTag(j, kBytesTag)) return false;
  const Json& v = j.begin().value();
  return v.is_string() && base64Decode(v.get_ref<const std::string&>(), out);
}

// --- reading one value ------------------------------------------------------

ArchiveValueKind kindOf(const Json* j) {
  // kMissing for an absent key or index. Tagged objects report the kind they encode, so callers
  // never see them as objects.
  if (j == nullptr) return ArchiveValueKind::kMissing;
  switch (j->type()) {
    case Json::value_t::null:
      return ArchiveValueKind::kNull;
    case Json::value_t::boolean:
      return ArchiveValueKind::kBool;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return ArchiveValueKind::kInteger;
    case Json::value_t::number_float:
      return ArchiveValueKind::kDouble;
    case Json::value_t::string:
      return ArchiveValueKind::kString;
    case Json::value_t::array:
      return ArchiveValueKind::kArray;
    case Json::value_t::object:
      if (hasTag(*j, kBytesTag)) return ArchiveValueKind::kBytes;
      if (hasTag(*j, kDoubleTag)) return ArchiveValueKind::kDouble;
      return ArchiveValueKind::kObject;
    default:
      return ArchiveValueKind::kMissing;  // binary / discarded: never stored
  }
}

// Integers of either JSON kind are range-checked against T: 3000000000 into int32_t, or -1 into
// uint64_t, gives kOutOfRange. A float such as 1.0 is kWrongType, and out is left untouched on any
// failure.
template <typename T>
ArchiveStatus readInteger(const Json* j, T& out) {
  if (j == nullptr) return ArchiveStatus::kMissing;
  // The unsigned kind cannot be negative, so it is compared against T's maximum only.
  if (j->is_number_unsigned()) {
    uint64_t v = j->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return ArchiveStatus::kOutOfRange;
    out = static_cast<T>(v);
    return ArchiveStatus::kOk;
  }
  if (j->is_number_integer()) {
    int64_t v = j->get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return ArchiveStatus::kOutOfRange;
      }
    } else {
      if (v < 0) return ArchiveStatus::kOutOfRange;
    }
    out = static_cast<T>(v);
    return ArchiveStatus::kOk;
  }
  return ArchiveStatus::kWrongType;
}

// Integers are accepted and converted, which can round magnitudes above 2^53; tagged NaN and
// infinities are decoded too.
ArchiveStatus readDouble(const Json* j, double& out) {
  if (j == nullptr) return ArchiveStatus::kMissing;
  if (j->is_number_float()) {
    out = j->get<double>();
    return ArchiveStatus::kOk;
  }
  if (j->is_number_unsigned()) {
    out = static_cast<double>(j->get<uint64_t>());
    return ArchiveStatus::kOk;
  }
  if (j->is_number_integer()) {
    out = static_cast<double>(j->get<int64_t>());
    return ArchiveStatus::kOk;
  }
  if (decodeTaggedDouble(*j, &out)) return ArchiveStatus::kOk;
  return ArchiveStatus::kWrongType;
}

ArchiveStatus readBool(const Json* j, bool& out) {
  if (j == nullptr) return ArchiveStatus::kMissing;
  if (!j->is_boolean()) return ArchiveStatus::kWrongType;
  out = j->get<bool>();
  return ArchiveStatus::kOk;
}

ArchiveStatus readString(const Json* j, std::string& out) {
  if (j == nullptr) return ArchiveStatus::kMissing;
  if (!j->is_string()) return ArchiveStatus::kWrongType;
  out = j->get_ref<const std::string&>();
  return ArchiveStatus::kOk;
}

// Only the tagged form counts as bytes: a plain string, even valid base64, is kWrongType.
ArchiveStatus readBytes(const Json* j, std::vector<uint8_t>& out) {
  if (j == nullptr) return ArchiveStatus::kMissing;
  return decodeTaggedBytes(*j, &out) ? ArchiveStatus::kOk : ArchiveStatus::kWrongType;
}

ArchiveStatus readNull(const Json* j) {
  if (j == nullptr) return ArchiveStatus::kMissing;
  return j->is_null() ? ArchiveStatus::kOk : ArchiveStatus::kWrongType;
}

// --- checking a parsed document ---------------------------------------------

// Every object is either a tagged value in its exact form or a child archive
// whose '$' keys are escaped. Depth is bounded by jsonNestingWithin.
bool wellFormed(const Json& j) {
  // Arrays are checked element by element. The recursion stays shallow because fromString ran
  // jsonNestingWithin first.
  if (j.is_array()) {
    for (const Json& e : j) {
      if (!wellFormed(e)) return false;
    }
    return true;
  }
  if (!j.is_object()) return true;
  // A tagged object must also carry a valid payload, so one bad base64 string or double spelling
  // rejects the whole document.
  if (hasTag(j, kBytesTag)) return decodeTaggedBytes(j, nullptr);
  if (hasTag(j, kDoubleTag)) return decodeTaggedDouble(j, nullptr);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    // A child archive's keys may start with "$$" (escaped) but never with a single '$', the lone
    // "$" included. Such a key would collide with the tags, or unescapeKey would lose a character
    // from it.
    if (!key.empty() && key.front() == '$' && (key.size() < 2 || key[1] != '$')) return false;
    if (!wellFormed(it.value())) return false;
  }
  return true;
}

}  // namespace

// A label for messages; "unknown" covers a value outside the enum.
const char* archiveStatusName(ArchiveStatus status) {
  switch (status) {
    case ArchiveStatus::kOk:
      return "ok";
    case ArchiveStatus::kMissing:
      return "missing";
    case ArchiveStatus::kWrongType:
      return "wrong type";
    case ArchiveStatus::kOutOfRange:
      return "out of range";
  }
  return "unknown";
}

// === encoders ================================================================

struct KeyedArchiveEncoder::Impl {
  // The object being built. ordered_json keeps keys in the order they were first inserted, and
  // writing an existing key again replaces its value in place.
  Json value = Json::object();
};

struct KeyedArchiveArrayEncoder::Impl {
  Json value = Json::array();
};

KeyedArchiveEncoder::KeyedArchiveEncoder() : impl_(std::make_unique<Impl>()) {}
KeyedArchiveEncoder::~KeyedArchiveEncoder() = default;
// Copies deep-copy the JSON, so the two encoders never share state.
KeyedArchiveEncoder::KeyedArchiveEncoder(const KeyedArchiveEncoder& other)
    : impl_(std::make_unique<Impl>(*other.impl_)) {}
KeyedArchiveEncoder& KeyedArchiveEncoder::operator=(const KeyedArchiveEncoder& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
// A moved-from encoder stays usable: it is an empty archive again.
KeyedArchiveEncoder::KeyedArchiveEncoder(KeyedArchiveEncoder&& other) noexcept : impl_(std::make_unique<Impl>()) {
  // A fresh empty Impl is swapped into other, so other's impl_ is never null.
  std::swap(impl_, other.impl_);
}
KeyedArchiveEncoder& KeyedArchiveEncoder::operator=(KeyedArchiveEncoder&& other) noexcept {
  // This encoder's contents are cleared before the swap, so the moved-from side becomes an empty
  // archive instead of receiving the old entries; a self-move changes nothing.
  if (this != &other) {
    impl_->value = Json::object();
    std::swap(impl_, other.impl_);
  }
  return *this;
}

// Every encode goes through escapeKey, so a key such as "$bytes" is stored as "$$bytes" and cannot
// be mistaken for a tag.
void KeyedArchiveEncoder::encodeInt(std::string_view key, int32_t value) { impl_->value[escapeKey(key)] = value; }
void KeyedArchiveEncoder::encodeInt64(std::string_view key, int64_t value) { impl_->value[escapeKey(key)] = value; }
void KeyedArchiveEncoder::encodeUInt64(std::string_view key, uint64_t value) { impl_->value[escapeKey(key)] = value; }
void KeyedArchiveEncoder::encodeDouble(std::string_view key, double value) {
  impl_->value[escapeKey(key)] = makeDouble(value);
}
void KeyedArchiveEncoder::encodeBool(std::string_view key, bool value) { impl_->value[escapeKey(key)] = value; }
void KeyedArchiveEncoder::encodeString(std::string_view key, std::string_view value) {
  impl_->value[escapeKey(key)] = std::string(value);
}
void KeyedArchiveEncoder::encodeBytes(std::string_view key, std::span<const uint8_t> value) {
  impl_->value[escapeKey(key)] = makeBytes(value);
}
void KeyedArchiveEncoder::encodeNull(std::string_view key) { impl_->value[escapeKey(key)] = nullptr; }
void KeyedArchiveEncoder::encodeObject(std::string_view key, const KeyedArchiveEncoder& child) {
  Json copy = child.impl_->value;  // copied first: the child may be this encoder
  impl_->value[escapeKey(key)] = std::move(copy);
}
void KeyedArchiveEncoder::encodeObject(std::string_view key, KeyedArchiveEncoder&& child) {
  // A self-move would empty this encoder while writing into it, so that case falls back to the
  // copying overload.
  if (&child == this) {
    encodeObject(key, static_cast<const KeyedArchiveEncoder&>(child));
    return;
  }
  // Takes the child's JSON and leaves the child an empty archive that can still be used.
  impl_->value[escapeKey(key)] = std::exchange(child.impl_->value, Json::object());
}
void KeyedArchiveEncoder::encodeArray(std::string_view key, const KeyedArchiveArrayEncoder& array) {
  // An array encoder is a different type and cannot be this object, so no copy-first is needed.
  impl_->value[escapeKey(key)] = array.impl_->value;
}
void KeyedArchiveEncoder::encodeArray(std::string_view key, KeyedArchiveArrayEncoder&& array) {
  impl_->value[escapeKey(key)] = std::exchange(array.impl_->value, Json::array());
}

// Looks the key up in escaped form, the way encode stored it.
bool KeyedArchiveEncoder::containsKey(std::string_view key) const { return impl_->value.contains(escapeKey(key)); }

std::string KeyedArchiveEncoder::toString() const {
  // Compact output with no indentation, non-ASCII written as raw UTF-8. Invalid UTF-8 in a string
  // is replaced by U+FFFD instead of throwing, so such a string does not read back byte for byte.
  return impl_->value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The bytes of toString's text, the form fromBytes reads.
std::vector<uint8_t> KeyedArchiveEncoder::toBytes() const {
  std::string text = toString();
  return std::vector<uint8_t>(text.begin(), text.end());
}

KeyedArchiveArrayEncoder::KeyedArchiveArrayEncoder() : impl_(std::make_unique<Impl>()) {}
KeyedArchiveArrayEncoder::~KeyedArchiveArrayEncoder() = default;
KeyedArchiveArrayEncoder::KeyedArchiveArrayEncoder(const KeyedArchiveArrayEncoder& other)
    : impl_(std::make_unique<Impl>(*other.impl_)) {}
KeyedArchiveArrayEncoder& KeyedArchiveArrayEncoder::operator=(const KeyedArchiveArrayEncoder& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
KeyedArchiveArrayEncoder::KeyedArchiveArrayEncoder(KeyedArchiveArrayEncoder&& other) noexcept
    : impl_(std::make_unique<Impl>()) {
  std::swap(impl_, other.impl_);
}
// As with KeyedArchiveEncoder, the moved-from array is left empty and can still be used.
KeyedArchiveArrayEncoder& KeyedArchiveArrayEncoder::operator=(KeyedArchiveArrayEncoder&& other) noexcept {
  if (this != &other) {
    impl_->value = Json::array();
    std::swap(impl_, other.impl_);
  }
  return *this;
}

void KeyedArchiveArrayEncoder::appendInt(int32_t value) { impl_->value.push_back(value); }
void KeyedArchiveArrayEncoder::appendInt64(int64_t value) { impl_->value.push_back(value); }
void KeyedArchiveArrayEncoder::appendUInt64(uint64_t value) { impl_->value.push_back(value); }
// Doubles and bytes use the same tagged forms as keyed values.
void KeyedArchiveArrayEncoder::appendDouble(double value) { impl_->value.push_back(makeDouble(value)); }
void KeyedArchiveArrayEncoder::appendBool(bool value) { impl_->value.push_back(value); }
void KeyedArchiveArrayEncoder::appendString(std::string_view value) { impl_->value.push_back(std::string(value)); }
void KeyedArchiveArrayEncoder::appendBytes(std::span<const uint8_t> value) { impl_->value.push_back(makeBytes(value)); }
void KeyedArchiveArrayEncoder::appendNull() { impl_->value.push_back(nullptr); }
// Pushes a copy; the source encoder is unchanged.
void KeyedArchiveArrayEncoder::appendObject(const KeyedArchiveEncoder& child) {
  impl_->value.push_back(child.impl_->value);
}
void KeyedArchiveArrayEncoder::appendObject(KeyedArchiveEncoder&& child) {
  // Takes the child's object and leaves the child an empty archive.
  impl_->value.push_back(std::exchange(child.impl_->value, Json::object()));
}
void KeyedArchiveArrayEncoder::appendArray(const KeyedArchiveArrayEncoder& array) {
  Json copy = array.impl_->value;  // copied first: the array may be this one
  impl_->value.push_back(std::move(copy));
}
void KeyedArchiveArrayEncoder::appendArray(KeyedArchiveArrayEncoder&& array) {
  // A self-move falls back to a copy; otherwise the exchange would empty this array before pushing
  // it into itself.
  if (&array == this) {
    appendArray(static_cast<const KeyedArchiveArrayEncoder&>(array));
    return;
  }
  impl_->value.push_back(std::exchange(array.impl_->value, Json::array()));
}

size_t KeyedArchiveArrayEncoder::size() const { return impl_->value.size(); }

// === decoders ================================================================

// A view of one node of a parsed document; the document is shared and constant.
struct KeyedArchiveDecoder::Impl {
  // Shared by every decoder that comes from one parse, so node stays valid as long as any of them
  // lives.
  std::shared_ptr<const Json> document;
  const Json* node = nullptr;  // an object inside *document

  // Keys are escaped before the lookup, the inverse of unescapeKey. node is an object for every
  // decoder made in this file.
  const Json* find(std::string_view key) const {
    auto it = node->find(escapeKey(key));
    return it == node->end() ? nullptr : &*it;
  }
};

struct KeyedArchiveArrayDecoder::Impl {
  std::shared_ptr<const Json> document;
  const Json* node = nullptr;  // an array inside *document

  // An index past the end gives null, which the reads report as kMissing.
  const Json* at(size_t index) const { return index < node->size() ? &(*node)[index] : nullptr; }
};

namespace {

template <typename ImplT>
std::shared_ptr<const ImplT> emptyImpl(Json value) {
  auto document = std::make_shared<const Json>(std::move(value));
  auto impl = std::make_shared<ImplT>();
  // node is taken from document before document is moved into impl, since the moved-from pointer
  // would be null.
  impl->node = document.get();
  impl->document = std::move(document);
  return impl;
}

template <typename ImplT>
std::shared_ptr<const ImplT> childImpl(const std::shared_ptr<const Json>& document, const Json* node) {
  auto impl = std::make_shared<ImplT>();
  impl->document = document;
  impl->node = node;
  return impl;
}

}  // namespace

// A default decoder views its own empty object, so every read gives kMissing.
KeyedArchiveDecoder::KeyedArchiveDecoder() : impl_(emptyImpl<Impl>(Json::object())) {}
KeyedArchiveDecoder::~KeyedArchiveDecoder() = default;
// Copies share the Impl and its document rather than duplicating the JSON.
KeyedArchiveDecoder::KeyedArchiveDecoder(const KeyedArchiveDecoder& other) = default;
KeyedArchiveDecoder& KeyedArchiveDecoder::operator=(const KeyedArchiveDecoder& other) = default;
// Moving shares the document too, so a moved-from decoder still reads the same.
// NOLINTNEXTLINE(performance-move-constructor-init): shares the document on purpose, see above.
KeyedArchiveDecoder::KeyedArchiveDecoder(KeyedArchiveDecoder&& other) noexcept : impl_(other.impl_) {}
// Like the move constructor, leaves other's view intact.
KeyedArchiveDecoder& KeyedArchiveDecoder::operator=(KeyedArchiveDecoder&& other) noexcept {
  impl_ = other.impl_;
  return *this;
}

std::optional<KeyedArchiveDecoder> KeyedArchiveDecoder::fromString(std::string_view text) {
  // Size and nesting are checked on the raw text before parsing. This bounds memory and the
  // recursion of both the parser and wellFormed.
  if (text.size() > kKeyedArchiveMaxBytes) return std::nullopt;
  if (!jsonNestingWithin(text, kKeyedArchiveMaxDepth)) return std::nullopt;
  try {
    // In this non-throwing mode a syntax error yields a discarded value instead of an exception.
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    // The root is an archive, never a tagged value.
    if (hasTag(parsed, kBytesTag) || hasTag(parsed, kDoubleTag)) return std::nullopt;
    // wellFormed checks tags first and would accept a tagged root, which is why the test above is
    // needed to keep the root a plain archive.
    if (!wellFormed(parsed)) return std::nullopt;
    KeyedArchiveDecoder decoder;
    // The parsed JSON moves into a fresh shared document that this decoder's node points at.
    decoder.impl_ = emptyImpl<Impl>(std::move(parsed));
    return decoder;
  } catch (const std::exception&) {  // out of memory, or a parser surprise
    return std::nullopt;
  }
}

std::optional<KeyedArchiveDecoder> KeyedArchiveDecoder::fromBytes(std::span<const uint8_t> bytes) {
  // Reads the bytes as the JSON text, without copying them.
  return fromString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool KeyedArchiveDecoder::containsKey(std::string_view key) const { return impl_->find(key) != nullptr; }
ArchiveValueKind KeyedArchiveDecoder::kind(std::string_view key) const { return kindOf(impl_->find(key)); }
// The number of members at this level only, not counting nested ones.
size_t KeyedArchiveDecoder::size() const { return impl_->node->size(); }

std::vector<std::string> KeyedArchiveDecoder::keys() const {
  std::vector<std::string> result;
  result.reserve(impl_->node->size());
  // Keys come back unescaped, in document order.
  for (auto it = impl_->node->begin(); it != impl_->node->end(); ++it) result.push_back(unescapeKey(it.key()));
  return result;
}

ArchiveStatus KeyedArchiveDecoder::decodeInt(std::string_view key, int32_t& out) const {
  return readInteger(impl_->find(key), out);
}
ArchiveStatus KeyedArchiveDecoder::decodeInt64(std::string_view key, int64_t& out) const {
  return readInteger(impl_->find(key), out);
}
ArchiveStatus KeyedArchiveDecoder::decodeUInt64(std::string_view key, uint64_t& out) const {
  return readInteger(impl_->find(key), out);
}
ArchiveStatus KeyedArchiveDecoder::decodeDouble(std::string_view key, double& out) const {
  return readDouble(impl_->find(key), out);
}
ArchiveStatus KeyedArchiveDecoder::decodeBool(std::string_view key, bool& out) const {
  return readBool(impl_->find(key), out);
}
ArchiveStatus KeyedArchiveDecoder::decodeString(std::string_view key, std::string& out) const {
  return readString(impl_->find(key), out);
}
ArchiveStatus KeyedArchiveDecoder::decodeBytes(std::string_view key, std::vector<uint8_t>& out) const {
  return readBytes(impl_->find(key), out);
}
ArchiveStatus KeyedArchiveDecoder::decodeNull(std::string_view key) const { return readNull(impl_->find(key)); }

// Tagged bytes or doubles are kWrongType here, because kindOf reports them as values, not objects.
// out changes only on kOk.
ArchiveStatus KeyedArchiveDecoder::decodeObject(std::string_view key, KeyedArchiveDecoder& out) const {
  const Json* j = impl_->find(key);
  if (j == nullptr) return ArchiveStatus::kMissing;
  if (kindOf(j) != ArchiveValueKind::kObject) return ArchiveStatus::kWrongType;
  // The child views the node inside the same document and keeps it alive whether or not this
  // decoder lives on.
  out.impl_ = childImpl<Impl>(impl_->document, j);
  return ArchiveStatus::kOk;
}

ArchiveStatus KeyedArchiveDecoder::decodeArray(std::string_view key, KeyedArchiveArrayDecoder& out) const {
  const Json* j = impl_->find(key);
  if (j == nullptr) return ArchiveStatus::kMissing;
  // Any array qualifies; the types of its elements are checked only when they are read.
  if (!j->is_array()) return ArchiveStatus::kWrongType;
  out.impl_ = childImpl<KeyedArchiveArrayDecoder::Impl>(impl_->document, j);
  return ArchiveStatus::kOk;
}

// A default array decoder holds an empty array of its own, so every index reads as kMissing.
KeyedArchiveArrayDecoder::KeyedArchiveArrayDecoder() : impl_(emptyImpl<Impl>(Json::array())) {}
KeyedArchiveArrayDecoder::~KeyedArchiveArrayDecoder() = default;
KeyedArchiveArrayDecoder::KeyedArchiveArrayDecoder(const KeyedArchiveArrayDecoder& other) = default;
KeyedArchiveArrayDecoder& KeyedArchiveArrayDecoder::operator=(const KeyedArchiveArrayDecoder& other) = default;
// NOLINTNEXTLINE(performance-move-constructor-init): shares the array too, like the decoder.
KeyedArchiveArrayDecoder::KeyedArchiveArrayDecoder(KeyedArchiveArrayDecoder&& other) noexcept : impl_(other.impl_) {}
KeyedArchiveArrayDecoder& KeyedArchiveArrayDecoder::operator=(KeyedArchiveArrayDecoder&& other) noexcept {
  impl_ = other.impl_;
  return *this;
}

size_t KeyedArchiveArrayDecoder::size() const { return impl_->node->size(); }
ArchiveValueKind KeyedArchiveArrayDecoder::kind(size_t index) const { return kindOf(impl_->at(index)); }

ArchiveStatus KeyedArchiveArrayDecoder::decodeInt(size_t index, int32_t& out) const {
  return readInteger(impl_->at(index), out);
}
ArchiveStatus KeyedArchiveArrayDecoder::decodeInt64(size_t index, int64_t& out) const {
  return readInteger(impl_->at(index), out);
}
ArchiveStatus KeyedArchiveArrayDecoder::decodeUInt64(size_t index, uint64_t& out) const {
  return readInteger(impl_->at(index), out);
}
ArchiveStatus KeyedArchiveArrayDecoder::decodeDouble(size_t index, double& out) const {
  return readDouble(impl_->at(index), out);
}
ArchiveStatus KeyedArchiveArrayDecoder::decodeBool(size_t index, bool& out) const {
  return readBool(impl_->at(index), out);
}
ArchiveStatus KeyedArchiveArrayDecoder::decodeString(size_t index, std::string& out) const {
  return readString(impl_->at(index), out);
}
ArchiveStatus KeyedArchiveArrayDecoder::decodeBytes(size_t index, std::vector<uint8_t>& out) const {
  return readBytes(impl_->at(index), out);
}
ArchiveStatus KeyedArchiveArrayDecoder::decodeNull(size_t index) const { return readNull(impl_->at(index)); }

// Same rules as KeyedArchiveDecoder::decodeObject, with an index past the end in place of a
// missing key.
ArchiveStatus KeyedArchiveArrayDecoder::decodeObject(size_t index, KeyedArchiveDecoder& out) const {
  const Json* j = impl_->at(index);
  if (j == nullptr) return ArchiveStatus::kMissing;
  if (kindOf(j) != ArchiveValueKind::kObject) return ArchiveStatus::kWrongType;
  out.impl_ = childImpl<KeyedArchiveDecoder::Impl>(impl_->document, j);
  return ArchiveStatus::kOk;
}

ArchiveStatus KeyedArchiveArrayDecoder::decodeArray(size_t index, KeyedArchiveArrayDecoder& out) const {
  const Json* j = impl_->at(index);
  if (j == nullptr) return ArchiveStatus::kMissing;
  if (!j->is_array()) return ArchiveStatus::kWrongType;
  out.impl_ = childImpl<Impl>(impl_->document, j);
  return ArchiveStatus::kOk;
}

}  // namespace zorva::platform
