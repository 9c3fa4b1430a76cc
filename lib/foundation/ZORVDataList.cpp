/*
 * Implements an ordered list of items that holds at most maximumSize elements and never stores
 * null. Every add* wraps its value with the ZORVDataItem factories and goes through addItem, which
 * enforces both rules. describe and encode visit children with depth + 1 and stop at
 * detail::kMaxDataItemDepth for nested collections. decodeList mirrors encode, and is reached from
 * makeWithCoder or from decodeItem for nested lists.
 */
#include "zorva/foundation/ZORVDataList.h"

#include <zorva/platform/KeyedArchive.h>

#include "foundation/ZORVDataItemInternal.h"
#include "zorva/foundation/ZORVDataMap.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

using platform::ArchiveStatus;
using platform::KeyedArchiveArrayDecoder;
using platform::KeyedArchiveArrayEncoder;
using platform::KeyedArchiveDecoder;
using platform::KeyedArchiveEncoder;

ZORVDataList::ZORVDataList() : ZORVDataItem(ZORVDataTypeList) {}
ZORVDataList::~ZORVDataList() = default;

std::shared_ptr<ZORVDataList> ZORVDataList::dataListWithArray(Elements array) {
  // An array that is too large is refused as a whole, not truncated. The size is checked before
  // nulls are removed, so an array one over the limit that contains a null is still refused.
  if (array.size() > maximumSize()) {
    ZORV_LOG_ERROR("ZORVDataList initialized with array with too many elements (%d, maximum is %d); returning nil",
                   static_cast<int>(array.size()), static_cast<int>(maximumSize()));
    return nullptr;
  }
  auto list = std::make_shared<ZORVDataList>();
  // Nulls are removed here, so elements_ never holds null.
  std::erase(array, nullptr);
  list->elements_ = std::move(array);
  return list;
}

void ZORVDataList::addInteger(int64_t value) { addItem(ZORVDataItem::itemWithInteger(value)); }
void ZORVDataList::addDouble(double value) { addItem(ZORVDataItem::itemWithDouble(value)); }
void ZORVDataList::addFloat(float value) { addItem(ZORVDataItem::itemWithFloat(value)); }
void ZORVDataList::addBool(bool value) { addItem(ZORVDataItem::itemWithBool(value)); }
void ZORVDataList::addString(std::optional<std::string> value) {
  addItem(ZORVDataItem::itemWithString(std::move(value)));
}
void ZORVDataList::addDate(std::optional<ZORVDate> value) { addItem(ZORVDataItem::itemWithDate(value)); }
void ZORVDataList::addMap(std::shared_ptr<ZORVDataMap> map) { addItem(std::move(map)); }
void ZORVDataList::addList(std::shared_ptr<ZORVDataList> list) { addItem(std::move(list)); }

// A null item is ignored without a log. A full list logs and drops the item, so callers learn of
// the loss only through the log.
void ZORVDataList::addItem(std::shared_ptr<ZORVDataItem> item) {
  if (item == nullptr) return;
  if (elements_.size() >= maximumSize()) {
    ZORV_LOG_ERROR(
        "Adding item to ZORVDataList that contains maximum number of elements (maximum is %d); nothing added",
        static_cast<int>(maximumSize()));
    return;
  }
  elements_.push_back(std::move(item));
}

std::string ZORVDataList::describe(unsigned depth) const {
  std::string text = "ZORVDataList:\n";
  for (const auto& item : elements_) {
    text += "\nItem\n\t";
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

// The copy is shallow: the shared pointers are copied, so both lists share the same child items,
// and a change to a child map shows in both.
std::shared_ptr<ZORVDataItem> ZORVDataList::copy() const {
  auto list = std::make_shared<ZORVDataList>();
  list->setType(type());
  list->setValue(value());
  list->elements_ = elements_;
  return list;
}

void ZORVDataList::encode(KeyedArchiveEncoder& coder, unsigned depth) const {
  coder.encodeUInt64("type", type());
  KeyedArchiveArrayEncoder array;
  for (const auto& item : elements_) {
    if (item == nullptr) continue;
    // Once the cap is reached the remaining elements are skipped entirely, unlike the too-deep
    // case, which skips one element and goes on.
    if (array.size() >= maximumSize()) break;
    // The same depth rule as describe. A collection one level below the limit is left out, so
    // decodeList never meets an archive deeper than it accepts.
    if (depth + 1 >= detail::kMaxDataItemDepth && (item->mapValue() || item->listValue())) {
      ZORV_LOG_ERROR("ZORVDataList nested too deep; an element left out of the archive");
      continue;
    }
    KeyedArchiveEncoder child;
    item->encode(child, depth + 1);
    array.appendObject(std::move(child));
  }
  // The array is written once; "value" names the key that holds it (see
  // ZORVDataMap::encode).
  coder.encodeString("value", "elements");
  coder.encodeArray("elements", std::move(array));
}

std::shared_ptr<ZORVDataList> ZORVDataList::makeWithCoder(const KeyedArchiveDecoder& coder) {
  ZORV_LOG_VERBOSE("makeWithCoder");
  uint64_t type = 0;
  // Only this entry checks the type. decodeItem has already checked it before calling decodeList.
  if (coder.decodeUInt64("type", type) != ArchiveStatus::kOk || type != ZORVDataTypeList) {
    ZORV_LOG_ERROR("ZORVDataList archive is not a list; refused");
    return nullptr;
  }
  return detail::decodeList(coder, 0);
}

namespace detail {

// All or nothing: the depth limit, a missing "elements" marker, too many elements, or any element
// that is not a valid item makes the whole list null.
std::shared_ptr<ZORVDataList> decodeList(const KeyedArchiveDecoder& coder, unsigned depth) {
  KeyedArchiveArrayDecoder elements;
  std::string value;
  if (depth >= kMaxDataItemDepth || coder.decodeString("value", value) != ArchiveStatus::kOk || value != "elements" ||
      coder.decodeArray("elements", elements) != ArchiveStatus::kOk) {
    ZORV_LOG_ERROR("ZORVDataList archive is damaged; refused");
    return nullptr;
  }
  // The count is checked before building, so an oversized archive is refused instead of being
  // silently cut by addItem's cap.
  if (elements.size() > ZORVDataList::maximumSize()) {
    ZORV_LOG_ERROR("ZORVDataList archive holds %zu elements (maximum is %d); refused", elements.size(),
                   static_cast<int>(ZORVDataList::maximumSize()));
    return nullptr;
  }
  auto list = std::make_shared<ZORVDataList>();
  for (size_t i = 0; i < elements.size(); ++i) {
    KeyedArchiveDecoder child;
    if (elements.decodeObject(i, child) != ArchiveStatus::kOk) {
      ZORV_LOG_ERROR("ZORVDataList archive element %zu is not an item; refused", i);
      return nullptr;
    }
    std::shared_ptr<ZORVDataItem> item = decodeItem(child, depth + 1);
    if (item == nullptr) return nullptr;
    // The item is never null here, and the earlier count check keeps addItem from hitting its cap.
    list->addItem(std::move(item));
  }
  return list;
}

}  // namespace detail

}  // namespace zorva
