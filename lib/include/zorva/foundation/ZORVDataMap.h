#pragma once

// A keyed map of data items (type Map). Entries are enumerated in key order.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zorva/platform/Export.h>

#include "zorva/foundation/ZORVDataItem.h"

namespace zorva {

class ZORVA_EXPORT ZORVDataMap : public ZORVDataItem {
 public:
  using Dictionary = std::map<std::string, std::shared_ptr<ZORVDataItem>, std::less<>>;

  // Type Map, no entries.
  ZORVDataMap();
  // A map holding the dictionary's entries (null items are left out).
  explicit ZORVDataMap(Dictionary dictionary);
  static std::shared_ptr<ZORVDataMap> dataMapWithDictionary(Dictionary dictionary);
  ~ZORVDataMap() override;

  // The entries. Null items put here directly are ignored by every reader.
  Dictionary& data() { return data_; }
  const Dictionary& data() const { return data_; }

  // Store a new item of that type under the key, replacing what was there.
  void setInteger(int64_t value, std::string_view key);
  void setDouble(double value, std::string_view key);
  void setFloat(float value, std::string_view key);
  void setBool(bool value, std::string_view key);
  // std::nullopt stores a String item without text.
  void setString(std::optional<std::string> value, std::string_view key);
  // std::nullopt stores a Date item without a date.
  void setDate(std::optional<ZORVDate> value, std::string_view key);
  // Store the given item itself under the key; null removes the key.
  void setItem(std::shared_ptr<ZORVDataItem> item, std::string_view key);
  void setMap(std::shared_ptr<ZORVDataMap> map, std::string_view key);
  void setList(std::shared_ptr<ZORVDataList> list, std::string_view key);
  void remove(std::string_view key);

  std::shared_ptr<ZORVDataItem> copy() const override;

  // The map an archive describes, or null when it is damaged or not a map.
  static std::shared_ptr<ZORVDataMap> makeWithCoder(const platform::KeyedArchiveDecoder& coder);

 private:
  friend class ZORVDataItem;

  std::string describe(unsigned depth) const override;
  void encode(platform::KeyedArchiveEncoder& coder, unsigned depth) const override;

  Dictionary data_;
};

}  // namespace zorva
