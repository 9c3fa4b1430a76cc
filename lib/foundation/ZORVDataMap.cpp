/*
 * Implements a string-keyed map of items that never stores a null value. Every set* wraps its
 * value with the ZORVDataItem factories and goes through setItem, where null means removal.
 * describe, encode and decodeMap follow the same depth rule as the list, using
 * detail::kMaxDataItemDepth. Unlike the list, the map has no size cap in these methods.
 */
#include "zorva/foundation/ZORVDataMap.h"

#include <zorva/platform/KeyedArchive.h>

#include "foundation/ZORVDataItemInternal.h"
#include "zorva/foundation/ZORVDataList.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

using platform::ArchiveStatus;
using platform::KeyedArchiveDecoder;
using platform::KeyedArchiveEncoder;

ZORVDataMap::ZORVDataMap() : ZORVDataItem(ZORVDataTypeMap) {}

ZORVDataMap::ZORVDataMap(Dictionary dictionary) : ZORVDataItem(ZORVDataTypeMap), data_(std::move(dictionary)) {
  // Null entries from the given dictionary are dropped so the map keeps its no-null rule.
  std::erase_if(data_, [](const auto& entry) { return entry.second == nullptr; });
}

ZORVDataMap::~ZORVDataMap() = default;

std::shared_ptr<ZORVDataMap> ZORVDataMap::dataMapWithDictionary(Dictionary dictionary) {
  return std::make_shared<ZORVDataMap>(std::move(dictionary));
}

void ZORVDataMap::setInteger(int64_t value, std::string_view key) {
  setItem(ZORVDataItem::itemWithInteger(value), key);
}
void ZORVDataMap::setDouble(double value, std::string_view key) { setItem(ZORVDataItem::itemWithDouble(value), key); }
void ZORVDataMap::setFloat(float value, std::string_view key) { setItem(ZORVDataItem::itemWithFloat(value), key); }
void ZORVDataMap::setBool(bool value, std::string_view key) { setItem(ZORVDataItem::itemWithBool(value), key); }
void ZORVDataMap::setString(std::optional<std::string> value, std::string_view key) {
  setItem(ZORVDataItem::itemWithString(std::move(value)), key);
}
void ZORVDataMap::setDate(std::optional<ZORVDate> value, std::string_view key) {
  setItem(ZORVDataItem::itemWithDate(value), key);
}

// Setting null removes the key. An existing key has its item replaced in place. A new key is
// copied into a std::string only when it is inserted.
void ZORVDataMap::setItem(std::shared_ptr<ZORVDataItem> item, std::string_view key) {
  if (item == nullptr) {
    remove(key);
    return;
  }
  auto found = data_.find(key);
  if (found != data_.end()) {
    found->second = std::move(item);
  } else {
    data_.emplace(std::string(key), std::move(item));
  }
}

void ZORVDataMap::setMap(std::shared_ptr<ZORVDataMap> map, std::string_view key) { setItem(std::move(map), key); }
void ZORVDataMap::setList(std::shared_ptr<ZORVDataList> list, std::string_view key) { setItem(std::move(list), key); }

// Removing a key that is absent does nothing.
void ZORVDataMap::remove(std::string_view key) {
  auto found = data_.find(key);
  if (found != data_.end()) data_.erase(found);
}

std::string ZORVDataMap::describe(unsigned depth) const {
  std::string text = "ZORVDataMap:\n";
  // Entries are listed in data_'s iteration order.
  for (const auto& [key, item] : data_) {
    text += "\nItem:\n\t";
    text += key;
    text += " = ";
    if (item == nullptr) {
      text += "(null)";
    } else if (depth + 1 >= detail::kMaxDataItemDepth && (item->mapValue() || item->listValue())) {
      text += "...";
    } else {
      text += item->describe(depth + 1);
    }
  }
  return text;
}

// The copy is shallow, as in the list: both maps share the same child items.
std::shared_ptr<ZORVDataItem> ZORVDataMap::copy() const {
  auto map = std::make_shared<ZORVDataMap>();
  map->setType(type());
  map->setValue(value());
  map->data_ = data_;
  return map;
}

void ZORVDataMap::encode(KeyedArchiveEncoder& coder, unsigned depth) const {
  coder.encodeUInt64("type", type());
  KeyedArchiveEncoder dictionary;
  // Null values are skipped. No count limit applies here, unlike ZORVDataList::encode.
  for (const auto& [key, item] : data_) {
    if (item == nullptr) continue;
    // A nested collection one level below the limit is left out with a log, and the rest of the
    // map is still archived.
    if (depth + 1 >= detail::kMaxDataItemDepth && (item->mapValue() || item->listValue())) {
      ZORV_LOG_ERROR("ZORVDataMap nested too deep; \"%s\" left out of the archive", key.c_str());
      continue;
    }
    KeyedArchiveEncoder child;
    item->encode(child, depth + 1);
    dictionary.encodeObject(key, std::move(child));
  }
  // The dictionary is written once: "value" names the key that holds it, as a
  // reference would. Writing it under both keys would double the archive with
  // every level of nesting.
  coder.encodeString("value", "data");
  coder.encodeObject("data", std::move(dictionary));
}

std::shared_ptr<ZORVDataMap> ZORVDataMap::makeWithCoder(const KeyedArchiveDecoder& coder) {
  ZORV_LOG_VERBOSE("makeWithCoder");
  uint64_t type = 0;
  // Only this entry checks the type. decodeItem has already checked it before calling decodeMap.
  if (coder.decodeUInt64("type", type) != ArchiveStatus::kOk || type != ZORVDataTypeMap) {
    ZORV_LOG_ERROR("ZORVDataMap archive is not a map; refused");
    return nullptr;
  }
  return detail::decodeMap(coder, 0);
}

namespace detail {

// All or nothing: the depth limit, a missing "data" marker, or any entry that is not a valid item
// makes the whole map null. The number of keys is not limited.
std::shared_ptr<ZORVDataMap> decodeMap(const KeyedArchiveDecoder& coder, unsigned depth) {
  KeyedArchiveDecoder data;
  std::string value;
  if (depth >= kMaxDataItemDepth || coder.decodeString("value", value) != ArchiveStatus::kOk || value != "data" ||
      coder.decodeObject("data", data) != ArchiveStatus::kOk) {
    ZORV_LOG_ERROR("ZORVDataMap archive is damaged; refused");
    return nullptr;
  }
  auto map = std::make_shared<ZORVDataMap>();
  for (const std::string& key : data.keys()) {
    KeyedArchiveDecoder child;
    if (data.decodeObject(key, child) != ArchiveStatus::kOk) {
      ZORV_LOG_ERROR("ZORVDataMap archive entry \"%s\" is not an item; refused", key.c_str());
      return nullptr;
    }
    std::shared_ptr<ZORVDataItem> item = decodeItem(child, depth + 1);
    if (item == nullptr) return nullptr;
    // setItem replaces by key, so if keys() ever repeated a key, the later item would win.
    map->setItem(std::move(item), key);
  }
  return map;
}

}  // namespace detail

}  // namespace zorva
