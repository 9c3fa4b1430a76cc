#pragma once

// A typed value exchanged with the server: stream metadata, connection
// parameters, data event parameters and the results of server function calls are
// built from these items. ZORVDataMap and ZORVDataList (the two collection kinds)
// derive from it.
//
// Items are shared objects: make them with the factories or std::make_shared,
// and hold them through std::shared_ptr. Putting an item into a map or a list
// stores that very object. Items take no locks: build and read one on one thread
// or queue at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <zorva/platform/Export.h>

namespace zorva::platform {
class KeyedArchiveEncoder;
class KeyedArchiveDecoder;
}  // namespace zorva::platform

namespace zorva {

class ZORVDataMap;
class ZORVDataList;

enum ZORVDataType : uint64_t {
  ZORVDataTypeNull = 0,
  ZORVDataTypeString = 1,
  ZORVDataTypeBoolean = 2,
  ZORVDataTypeDate = 3,
  ZORVDataTypeInteger = 4,
  ZORVDataTypeFloat = 5,
  ZORVDataTypeDouble = 6,
  ZORVDataTypeMap = 7,
  ZORVDataTypeList = 8,
};

// A point in wall-clock time. On the wire and in archives it travels as seconds
// since 1970 (UTC).
using ZORVDate = std::chrono::system_clock::time_point;

// The null object held by a Null item.
struct ZORVNull {
  bool operator==(const ZORVNull&) const = default;
};

// What a scalar item holds. std::monostate is "nothing" (a String or Date item
// made without a value); collections keep their contents in ZORVDataMap::data()
// and ZORVDataList::elements() and hold nothing here.
using ZORVDataValue = std::variant<std::monostate, ZORVNull, std::string, bool, ZORVDate, int64_t, float, double>;

class ZORVA_EXPORT ZORVDataItem : public std::enable_shared_from_this<ZORVDataItem> {
 public:
  // Type Null, holding the null object.
  ZORVDataItem();
  virtual ~ZORVDataItem();

  ZORVDataItem(const ZORVDataItem&) = delete;
  ZORVDataItem& operator=(const ZORVDataItem&) = delete;

  // --- factories -------------------------------------------------------------
  static std::shared_ptr<ZORVDataItem> itemWithInteger(int64_t value);
  static std::shared_ptr<ZORVDataItem> itemWithDouble(double value);
  static std::shared_ptr<ZORVDataItem> itemWithFloat(float value);
  static std::shared_ptr<ZORVDataItem> itemWithBool(bool value);
  // A String item; std::nullopt makes one without text.
  static std::shared_ptr<ZORVDataItem> itemWithString(std::optional<std::string> value);
  // A Date item; std::nullopt makes one without a date.
  static std::shared_ptr<ZORVDataItem> itemWithDate(std::optional<ZORVDate> value);

  // --- properties ------------------------------------------------------------
  ZORVDataType type() const { return type_; }
  void setType(ZORVDataType type) { type_ = type; }
  const ZORVDataValue& value() const { return value_; }
  void setValue(ZORVDataValue value) { value_ = std::move(value); }

  // --- typed reads -----------------------------------------------------------
  // The number when type() is exactly Integer, Double, Float, resp. Boolean and a
  // value of that kind is held; otherwise 0 or false. There is no conversion
  // between types: an Integer item's doubleValue() is 0.
  int64_t integerValue() const;
  double doubleValue() const;
  float floatValue() const;
  bool boolValue() const;
  // The text or date when type() is String, resp. Date, and one is held.
  std::optional<std::string> stringValue() const;
  std::optional<ZORVDate> dateValue() const;
  // This very item when it is a map, resp. a list (whatever type() says), else
  // null. Null too for an item that no std::shared_ptr owns.
  std::shared_ptr<ZORVDataMap> mapValue();
  std::shared_ptr<const ZORVDataMap> mapValue() const;
  std::shared_ptr<ZORVDataList> listValue();
  std::shared_ptr<const ZORVDataList> listValue() const;

  // "ZORVDataTypeInteger: 5", "ZORVDataTypeString: text", ...; empty for a type
  // outside ZORVDataType.
  std::string description() const;

  // A new item with the same type and a copy of the value. A map's or a list's
  // copy is a new collection holding the same item objects.
  virtual std::shared_ptr<ZORVDataItem> copy() const;
  // The same as copy(): every value a C++ item holds is already mutable.
  std::shared_ptr<ZORVDataItem> mutableCopy() const { return copy(); }

  // --- keyed archive ---------------------------------------------------------
  // The type as an integer under "type" and the value under "value". A map keeps
  // its entries under "data" and a list its elements under "elements", written
  // once, with "value" holding the name of that key ("data", "elements").
  // Collections nested deeper than 32 levels (more than the wire carries) are
  // left out with an error line.
  void encodeWithCoder(platform::KeyedArchiveEncoder& coder) const;
  // The item an archive describes (a ZORVDataMap or ZORVDataList for those
  // types), or null with an error line when the archive is damaged: an unknown
  // type, a value that does not agree with the type, a list of more than 50
  // elements, or a damaged nested item.
  static std::shared_ptr<ZORVDataItem> makeWithCoder(const platform::KeyedArchiveDecoder& coder);

 protected:
  explicit ZORVDataItem(ZORVDataType type) : type_(type) {}

 private:
  friend class ZORVDataMap;
  friend class ZORVDataList;

  virtual std::string describe(unsigned depth) const;
  virtual void encode(platform::KeyedArchiveEncoder& coder, unsigned depth) const;

  ZORVDataType type_ = ZORVDataTypeNull;
  ZORVDataValue value_ = ZORVNull{};
};

namespace detail {
// Seconds since 1970 of a date.
ZORVA_EXPORT double secondsSince1970(ZORVDate date);
// The date `seconds` after 1970, or nothing for a value that is not finite or lies
// outside what ZORVDate can hold.
ZORVA_EXPORT std::optional<ZORVDate> dateFromSecondsSince1970(double seconds);
// Collections nest at most this deep in what the items write (wire and archive).
inline constexpr unsigned kMaxDataItemDepth = 32;
}  // namespace detail

}  // namespace zorva
