/*
 * Implements the scalar data item, which is a type tag plus a variant value, together with the
 * detail helpers that the list and map types share. The factories set both parts through makeItem.
 * Each accessor checks the tag first and then the variant, so a value is never converted from
 * another type. Archiving writes "type" and "value" keys. decodeItem reads them back: it passes
 * maps and lists to decodeMap and decodeList, which call decodeItem again with depth + 1, and it
 * checks scalars against their type in decodeScalar. mapValue and listValue work only on an item
 * owned by a shared_ptr.
 */
#include "zorva/foundation/ZORVDataItem.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <ctime>
#include <limits>

#include <zorva/platform/KeyedArchive.h>

#include "foundation/ZCTLogger.h"
#include "foundation/ZORVDataItemInternal.h"
#include "zorva/foundation/ZORVDataList.h"
#include "zorva/foundation/ZORVDataMap.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

using platform::ArchiveStatus;
using platform::ArchiveValueKind;
using platform::KeyedArchiveDecoder;
using platform::KeyedArchiveEncoder;

namespace detail {

// va_end runs before the optional is unwrapped, so the argument list is released on both the
// success path and the failure path.
std::string formatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::optional<std::string> text = ZCTLogger::vformat(format, args);
  va_end(args);
  return text ? std::move(*text) : std::string();
}

// Whole seconds and the rest are converted apart, so that a date survives the
// trip through a double to the double's own precision.
double secondsSince1970(ZORVDate date) {
  const auto sinceEpoch = date.time_since_epoch();
  // floor is used instead of truncation so that a date before 1970 keeps a fraction in [0, 1). For
  // example, -1.25 s gives whole = -2 s and a rest of 0.75 s, which sum back to -1.25.
  const auto whole = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  return static_cast<double>(whole.count()) + std::chrono::duration<double>(sinceEpoch - whole).count();
}

// Inverse of secondsSince1970. It returns nullopt for non-finite input or for seconds that the
// clock's tick count cannot hold.
std::optional<ZORVDate> dateFromSecondsSince1970(double seconds) {
  using Ticks = ZORVDate::duration;
  static_assert(Ticks::period::num == 1, "the clock counts fractions of a second");
  // Ticks per second come from the clock period. For example, a clock that counts nanoseconds
  // gives 1000000000.
  constexpr auto kTicksPerSecond = static_cast<Ticks::rep>(Ticks::period::den);
  // Whole seconds that the tick count holds with room for the fraction.
  constexpr double kLimit = static_cast<double>(std::numeric_limits<Ticks::rep>::max() / kTicksPerSecond - 1);
  if (!std::isfinite(seconds)) return std::nullopt;
  const double whole = std::floor(seconds);
  // The negated comparison also rejects NaN. The one-second margin in kLimit lets whole *
  // kTicksPerSecond take a rounded fraction that can reach a full second without overflowing.
  if (!(whole > -kLimit && whole < kLimit)) return std::nullopt;
  const double fraction = seconds - whole;  // exact: 0 <= fraction < 1
  // Worked example with nanosecond ticks: 1.5 gives whole = 1 and fraction = 0.5, so ticks =
  // 1000000000 + 500000000 = 1500000000.
  const auto ticks = static_cast<Ticks::rep>(whole) * kTicksPerSecond +
                     static_cast<Ticks::rep>(std::llround(fraction * static_cast<double>(kTicksPerSecond)));
  return ZORVDate(Ticks(ticks));
}

std::string dateDescription(ZORVDate date) {
  // The fraction of a second is dropped, and the time is broken down in UTC.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fails when the year cannot be represented in std::tm. strftime returns 0 when the
  // text does not fit in 64 bytes. Both cases give the same placeholder.
  if (gmtime_r(&t, &tm) == nullptr) return "(invalid date)";
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm) == 0) return "(invalid date)";
  return text;
}

// Both std::monostate and ZORVNull are written as null, so the archive alone cannot tell them
// apart. decodeScalar recovers the difference from the item's type. A float is widened to double,
// and a date is stored as its double seconds.
void encodeValue(KeyedArchiveEncoder& coder, std::string_view key, const ZORVDataValue& value) {
  struct Visitor {
    KeyedArchiveEncoder& coder;
    std::string_view key;
    void operator()(std::monostate) const { coder.encodeNull(key); }
    void operator()(ZORVNull) const { coder.encodeNull(key); }
    void operator()(const std::string& v) const { coder.encodeString(key, v); }
    void operator()(bool v) const { coder.encodeBool(key, v); }
    void operator()(ZORVDate v) const { coder.encodeDouble(key, secondsSince1970(v)); }
    void operator()(int64_t v) const { coder.encodeInt64(key, v); }
    void operator()(float v) const { coder.encodeDouble(key, static_cast<double>(v)); }
    void operator()(double v) const { coder.encodeDouble(key, v); }
  };
  std::visit(Visitor{coder, key}, value);
}

namespace {

// Integer-kinded archive values are accepted wherever a floating-point number is expected.
bool isNumberKind(ArchiveValueKind kind) {
  return kind == ArchiveValueKind::kDouble || kind == ArchiveValueKind::kInteger;
}

// The scalar value stored under "value" for a scalar type, when it agrees with the
// type.
std::optional<ZORVDataValue> decodeScalar(const KeyedArchiveDecoder& coder, ZORVDataType type) {
  // The kind is read once. Each case below checks it against the declared type before decoding.
  const ArchiveValueKind kind = coder.kind("value");
  switch (type) {
    case ZORVDataTypeNull:
      if (kind == ArchiveValueKind::kNull) return ZORVDataValue(ZORVNull{});
      return std::nullopt;
    case ZORVDataTypeString: {
      // Null under a String type means a String item without text (monostate), which is what
      // itemWithString(nullopt) produces.
      if (kind == ArchiveValueKind::kNull) return ZORVDataValue(std::monostate{});
      std::string text;
      if (coder.decodeString("value", text) != ArchiveStatus::kOk) return std::nullopt;
      return ZORVDataValue(std::move(text));
    }
    case ZORVDataTypeBoolean: {
      bool value = false;
      // Boolean relies only on decodeBool's status; it does no separate kind check.
      if (coder.decodeBool("value", value) != ArchiveStatus::kOk) return std::nullopt;
      return ZORVDataValue(value);
    }
    case ZORVDataTypeDate: {
      if (kind == ArchiveValueKind::kNull) return ZORVDataValue(std::monostate{});
      double seconds = 0;
      // Dates accept integer or double seconds. Seconds outside the clock's range, or non-finite
      // seconds, are refused instead of being clamped.
      if (!isNumberKind(kind) || coder.decodeDouble("value", seconds) != ArchiveStatus::kOk) return std::nullopt;
      std::optional<ZORVDate> date = dateFromSecondsSince1970(seconds);
      if (!date) return std::nullopt;
      return ZORVDataValue(*date);
    }
    case ZORVDataTypeInteger: {
      int64_t value = 0;
      // Only an integer kind is accepted. A stored double such as 3.0 is refused rather than
      // truncated.
      if (kind != ArchiveValueKind::kInteger || coder.decodeInt64("value", value) != ArchiveStatus::kOk) {
        return std::nullopt;
      }
      return ZORVDataValue(value);
    }
    case ZORVDataTypeFloat: {
      double value = 0;
      if (!isNumberKind(kind) || coder.decodeDouble("value", value) != ArchiveStatus::kOk) return std::nullopt;
      // Not-a-number and the infinities are kept; finite values must fit a float.
      if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
        // For example, 1e39 is refused because it exceeds the float maximum of about 3.4e38.
        return std::nullopt;
      }
      return ZORVDataValue(static_cast<float>(value));
    }
    case ZORVDataTypeDouble: {
      double value = 0;
      if (!isNumberKind(kind) || coder.decodeDouble("value", value) != ArchiveStatus::kOk) return std::nullopt;
      return ZORVDataValue(value);
    }
    // Map and List types never reach this switch from decodeItem. Any type number outside
    // ZORVDataType is refused here.
    default:
      return std::nullopt;
  }
}

}  // namespace

// Every failure is logged and gives null. Because decodeList and decodeMap return null when any
// child fails, one bad nested entry rejects the whole archive.
std::shared_ptr<ZORVDataItem> decodeItem(const KeyedArchiveDecoder& coder, unsigned depth) {
  uint64_t rawType = 0;
  if (coder.decodeUInt64("type", rawType) != ArchiveStatus::kOk) {
    ZORV_LOG_ERROR("ZORVDataItem archive has no valid \"type\"; refused");
    return nullptr;
  }
  // Any 64-bit number is cast to the enum. Values outside it fall through to decodeScalar's
  // default case and are refused.
  const auto type = static_cast<ZORVDataType>(rawType);
  // The depth is passed unchanged; decodeMap and decodeList apply the depth limit themselves.
  if (type == ZORVDataTypeMap) return decodeMap(coder, depth);
  if (type == ZORVDataTypeList) return decodeList(coder, depth);
  std::optional<ZORVDataValue> value = decodeScalar(coder, type);
  if (!value) {
    ZORV_LOG_ERROR("ZORVDataItem archive of type %" PRIu64 " holds a value that does not agree with it; refused",
                   rawType);
    return nullptr;
  }
  auto item = std::make_shared<ZORVDataItem>();
  item->setType(type);
  item->setValue(std::move(*value));
  return item;
}

}  // namespace detail

// --- ZORVDataItem ---------------------------------------------------------------

ZORVDataItem::ZORVDataItem() = default;
ZORVDataItem::~ZORVDataItem() = default;

namespace {

// The one place where scalar items receive their type and value; both the factories and copy use
// it.
std::shared_ptr<ZORVDataItem> makeItem(ZORVDataType type, ZORVDataValue value) {
  auto item = std::make_shared<ZORVDataItem>();
  item->setType(type);
  item->setValue(std::move(value));
  return item;
}

// Returns the fallback when the variant holds another alternative. For example, a Double-typed
// item whose value is monostate reads as 0.
template <typename T>
T heldOr(const ZORVDataValue& value, T fallback) {
  const T* held = std::get_if<T>(&value);
  return held != nullptr ? *held : fallback;
}

}  // namespace

std::shared_ptr<ZORVDataItem> ZORVDataItem::itemWithInteger(int64_t value) {
  return makeItem(ZORVDataTypeInteger, value);
}
std::shared_ptr<ZORVDataItem> ZORVDataItem::itemWithDouble(double value) { return makeItem(ZORVDataTypeDouble, value); }
std::shared_ptr<ZORVDataItem> ZORVDataItem::itemWithFloat(float value) { return makeItem(ZORVDataTypeFloat, value); }
std::shared_ptr<ZORVDataItem> ZORVDataItem::itemWithBool(bool value) { return makeItem(ZORVDataTypeBoolean, value); }
std::shared_ptr<ZORVDataItem> ZORVDataItem::itemWithString(std::optional<std::string> value) {
  // nullopt is stored as monostate, so stringValue later returns nullopt for this item.
  return makeItem(ZORVDataTypeString, value ? ZORVDataValue(std::move(*value)) : ZORVDataValue(std::monostate{}));
}
std::shared_ptr<ZORVDataItem> ZORVDataItem::itemWithDate(std::optional<ZORVDate> value) {
  return makeItem(ZORVDataTypeDate, value ? ZORVDataValue(*value) : ZORVDataValue(std::monostate{}));
}

// The type tag is checked first. An Integer item asked for doubleValue gives 0; its number is not
// converted.
int64_t ZORVDataItem::integerValue() const { return type_ == ZORVDataTypeInteger ? heldOr<int64_t>(value_, 0) : 0; }
double ZORVDataItem::doubleValue() const { return type_ == ZORVDataTypeDouble ? heldOr<double>(value_, 0) : 0; }
float ZORVDataItem::floatValue() const { return type_ == ZORVDataTypeFloat ? heldOr<float>(value_, 0) : 0; }
bool ZORVDataItem::boolValue() const { return type_ == ZORVDataTypeBoolean && heldOr<bool>(value_, false); }

std::optional<std::string> ZORVDataItem::stringValue() const {
  if (type_ != ZORVDataTypeString) return std::nullopt;
  const auto* text = std::get_if<std::string>(&value_);
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<ZORVDate> ZORVDataItem::dateValue() const {
  if (type_ != ZORVDataTypeDate) return std::nullopt;
  const auto* date = std::get_if<ZORVDate>(&value_);
  return date != nullptr ? std::optional<ZORVDate>(*date) : std::nullopt;
}

// Uses weak_from_this, so it is non-null only for an object that is a ZORVDataMap and is owned by
// a shared_ptr. A plain item, a list, or a map not owned that way gives null.
std::shared_ptr<ZORVDataMap> ZORVDataItem::mapValue() {
  return std::dynamic_pointer_cast<ZORVDataMap>(weak_from_this().lock());
}
std::shared_ptr<const ZORVDataMap> ZORVDataItem::mapValue() const {
  return std::dynamic_pointer_cast<const ZORVDataMap>(weak_from_this().lock());
}
std::shared_ptr<ZORVDataList> ZORVDataItem::listValue() {
  return std::dynamic_pointer_cast<ZORVDataList>(weak_from_this().lock());
}
std::shared_ptr<const ZORVDataList> ZORVDataItem::listValue() const {
  return std::dynamic_pointer_cast<const ZORVDataList>(weak_from_this().lock());
}

std::string ZORVDataItem::description() const { return describe(0); }

namespace {

// The text of a scalar value inside a description.
std::string valueText(const ZORVDataValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "(null)"; }
    // monostate and ZORVNull get different text, so missing text and an explicit null object can
    // be told apart in logs.
    std::string operator()(ZORVNull) const { return "<null>"; }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(bool v) const { return v ? "1" : "0"; }
    std::string operator()(ZORVDate v) const { return detail::dateDescription(v); }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    // "%g" keeps six significant digits. For example, 1234567.0 prints as "1.23457e+06".
    std::string operator()(float v) const { return detail::formatText("%g", static_cast<double>(v)); }
    std::string operator()(double v) const { return detail::formatText("%g", v); }
  };
  return std::visit(Visitor{}, value);
}

// Not-a-number reads "nan" whatever its sign bit.
double unsignedNaN(double value) { return std::isnan(value) ? std::fabs(value) : value; }

}  // namespace

// Scalars have no children, so depth is ignored. The map and list overrides use it to stop
// recursion.
std::string ZORVDataItem::describe(unsigned /*depth*/) const {
  switch (type_) {
    case ZORVDataTypeNull:
      return "ZORVDataTypeNull: NULL";
    case ZORVDataTypeString:
      return "ZORVDataTypeString: " + valueText(value_);
    case ZORVDataTypeBoolean:
      return detail::formatText("ZORVDataTypeBoolean: %s", boolValue() ? "TRUE" : "FALSE");
    case ZORVDataTypeDate:
      return "ZORVDataTypeDate: " + valueText(value_);
    case ZORVDataTypeInteger:
      return detail::formatText("ZORVDataTypeInteger: %" PRId64, integerValue());
    case ZORVDataTypeFloat:
      // The float is widened and printed with four decimals. For example, 2.5 prints as "2.5000".
      return detail::formatText("ZORVDataTypeFloat: %0.4f", unsignedNaN(static_cast<double>(floatValue())));
    case ZORVDataTypeDouble:
      return detail::formatText("ZORVDataTypeDouble: %0.4f", unsignedNaN(doubleValue()));
    // A plain item marked as a collection holds no collection.
    case ZORVDataTypeMap:
      return "ZORVDataTypeMap: " + valueText(value_);
    case ZORVDataTypeList:
      return "ZORVDataTypeList: " + valueText(value_);
    // A type outside the enum yields empty text.
    default:
      return std::string();
  }
}

// The copy is a new scalar item with the same type and value; the held string is copied along with
// the variant.
std::shared_ptr<ZORVDataItem> ZORVDataItem::copy() const { return makeItem(type_, value_); }

// Public entry point for archiving. It starts at depth 0, and the virtual encode lets map and list
// write their collections.
void ZORVDataItem::encodeWithCoder(KeyedArchiveEncoder& coder) const {
  ZORV_LOG_VERBOSE("encodeWithCoder");
  encode(coder, 0);
}

void ZORVDataItem::encode(KeyedArchiveEncoder& coder, unsigned /*depth*/) const {
  // decodeItem reads back exactly these two keys.
  coder.encodeUInt64("type", type_);
  detail::encodeValue(coder, "value", value_);
}

std::shared_ptr<ZORVDataItem> ZORVDataItem::makeWithCoder(const KeyedArchiveDecoder& coder) {
  ZORV_LOG_VERBOSE("makeWithCoder");
  // Any type is accepted, so the result may also be a map or a list.
  return detail::decodeItem(coder, 0);
}

}  // namespace zorva
