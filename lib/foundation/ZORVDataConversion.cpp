/*
 * Converts SDK data items to AMF values and back. Going out, itemToAMF builds one new AMF value
 * per item and fillObj/fillList attach the children, skipping items with no AMF form. Coming in,
 * amfToItem switches on the AMF type tag, decoding strings as UTF-8 and recursing through objToMap
 * and listItemsToList. Both directions pass a nesting depth down and drop containers past
 * kMaxDataItemDepth. The exported functions choose the starting depth; toZORVDataEvent also names
 * the result and picks its parameters.
 */
#include "foundation/ZORVDataConversion.h"

#include <cstring>
#include <limits>
#include <string>

#include "foundation/ZORVDataItemInternal.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {

using detail::kMaxDataItemDepth;

void destroyValue(AMFData* value) {
  if (value != nullptr && value->destroy != nullptr) value->destroy(value);
}

// --- item -> AMF -----------------------------------------------------------------

void fillObj(AMFDataObj* obj, const ZORVDataMap& map, unsigned childDepth);
void fillList(AMFDataList* list, const ZORVDataList& source, unsigned childDepth);

// The number an Integer, Float or Double item holds, as a double.
std::optional<double> heldNumber(const ZORVDataValue& value) {
  // Integers beyond 2^53 in magnitude are rounded by this conversion, since the AMF number is
  // built from a double.
  if (const auto* v = std::get_if<int64_t>(&value)) return static_cast<double>(*v);
  if (const auto* v = std::get_if<float>(&value)) return static_cast<double>(*v);
  if (const auto* v = std::get_if<double>(&value)) return *v;
  return std::nullopt;
}

// A new AMF value for an item at `depth` (0 for a body's elements and an Object
// handed out at the top), or null when it has none.
AMFData* itemToAMF(const ZORVDataItem& item, unsigned depth) {
  const ZORVDataValue& value = item.value();
  switch (item.type()) {
    case ZORVDataTypeNull:
      return &amfDataItemNewNull()->head;
    case ZORVDataTypeString: {
      const auto* text = std::get_if<std::string>(&value);
      // A held value of the wrong alternative, or text longer than the 32-bit length the transport
      // takes, gives no AMF value.
      if (text == nullptr || text->size() > std::numeric_limits<uint32_t>::max()) return nullptr;
      AMFDataItem* amf = amfDataItemNewString(text->data(), static_cast<uint32_t>(text->size()));
      return amf != nullptr ? &amf->head : nullptr;
    }
    case ZORVDataTypeBoolean: {
      const auto* flag = std::get_if<bool>(&value);
      if (flag == nullptr) return nullptr;
      AMFDataItem* amf = amfDataItemNewBoolean(*flag ? 1 : 0);
      return amf != nullptr ? &amf->head : nullptr;
    }
    case ZORVDataTypeDate: {
      const auto* date = std::get_if<ZORVDate>(&value);
      if (date == nullptr) return nullptr;
      AMFDataItem* amf = amfDataItemNewDate(0, detail::secondsSince1970(*date));
      return amf != nullptr ? &amf->head : nullptr;
    }
    case ZORVDataTypeInteger:
    case ZORVDataTypeFloat:
    // All three numeric types become one AMF number, so the distinction is lost: reading it back
    // yields a Double item (see amfToItem).
    case ZORVDataTypeDouble: {
      std::optional<double> number = heldNumber(value);
      if (!number) return nullptr;
      AMFDataItem* amf = amfDataItemNewNumber(*number);
      return amf != nullptr ? &amf->head : nullptr;
    }
    case ZORVDataTypeMap: {
      std::shared_ptr<const ZORVDataMap> map = item.mapValue();
      if (map == nullptr) return nullptr;
      // At depth kMaxDataItemDepth or beyond the map is logged and left out of its parent;
      // otherwise its children convert at depth + 1.
      if (depth >= kMaxDataItemDepth) {
        ZORV_LOG_VERBOSE("ZORVDataMap nested too deep for AMF; left out");
        return nullptr;
      }
      AMFDataObj* obj = amfDataObjNew();
      if (obj == nullptr) return nullptr;
      fillObj(obj, *map, depth + 1);
      return &obj->head;
    }
    case ZORVDataTypeList: {
      std::shared_ptr<const ZORVDataList> list = item.listValue();
      if (list == nullptr) return nullptr;
      if (depth >= kMaxDataItemDepth) {
        ZORV_LOG_VERBOSE("ZORVDataList nested too deep for AMF; left out");
        return nullptr;
      }
      AMFDataList* array = amfDataArrayNew();
      if (array == nullptr) return nullptr;
      fillList(array, *list, depth + 1);
      return &array->head;
    }
    default:
      return nullptr;
  }
}

// Null items and items without an AMF form are skipped. On success the object keeps the value, so
// only a value the object refuses (nonzero return) is destroyed here.
void fillObj(AMFDataObj* obj, const ZORVDataMap& map, unsigned childDepth) {
  for (const auto& [key, item] : map.data()) {
    if (item == nullptr) continue;
    AMFData* value = itemToAMF(*item, childDepth);
    if (value == nullptr) continue;
    if (amfDataObjPutChild(obj, key.c_str(), value) != 0) destroyValue(value);
  }
}

void fillList(AMFDataList* list, const ZORVDataList& source, unsigned childDepth) {
  for (const auto& item : source.elements()) {
    // Stops once AMF_DATA_LIST_MAX_CHILDREN children are held, dropping later elements before they
    // are converted.
    if (amfDataListGetCount(list) >= AMF_DATA_LIST_MAX_CHILDREN) break;
    if (item == nullptr) continue;
    AMFData* value = itemToAMF(*item, childDepth);
    if (value == nullptr) continue;
    if (amfDataListAddChild(list, value) != 0) destroyValue(value);
  }
}

// --- AMF -> item -----------------------------------------------------------------

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string decodeUtf8(const char* bytes, size_t size) {
  std::string text;
  if (bytes == nullptr) return text;
  text.reserve(size);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  while (i < size) {
    const unsigned char c = p[i];
    size_t length = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      min = 0x10000;
    }
    // A lead byte that matched no pattern (a continuation byte, or 0xF8 and above) leaves length
    // 0; a sequence running past the end is invalid too.
    bool valid = length != 0 && i + length <= size;
    // 0x7F >> length keeps the lead byte's payload bits: 5 for length 2, 4 for length 3, 3 for
    // length 4.
    uint32_t code = valid ? (c & (0x7Fu >> length)) : 0;
    for (size_t k = 1; valid && k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        valid = false;
      } else {
        code = (code << 6) | (p[i + k] & 0x3Fu);
      }
    }
    // Overlong forms (code below min), values past U+10FFFF and surrogates are rejected; e.g. E0
    // 80 80 decodes to 0, which is below 0x800.
    if (valid && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
    if (valid) {
      text.append(bytes + i, length);
      i += length;
    } else {
      text.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so each byte of a bad sequence is judged on its own: C0 80
      // yields two U+FFFD.
      ++i;
    }
  }
  return text;
}

std::shared_ptr<ZORVDataItem> amfToItem(const AMFData* value, unsigned depth);
std::shared_ptr<ZORVDataMap> objToMap(const AMFDataObj* obj, unsigned depth);

// Converts at most AMF_DATA_LIST_SLOTS entries whatever count says, skipping those amfToItem
// cannot convert; a null array gives an empty list, not null.
std::shared_ptr<ZORVDataList> listItemsToList(const AMFDataListItem* items, uint32_t count, unsigned depth) {
  auto list = std::make_shared<ZORVDataList>();
  if (items == nullptr) return list;
  if (count > AMF_DATA_LIST_SLOTS) count = AMF_DATA_LIST_SLOTS;
  for (uint32_t i = 0; i < count; ++i) {
    std::shared_ptr<ZORVDataItem> item = amfToItem(items[i].child, depth);
    if (item != nullptr) list->addItem(std::move(item));
  }
  return list;
}

void logUnsupported() { ZORV_LOG_VERBOSE("Attempt to deserialize a ZORVDataItem from an unsupported type"); }

std::shared_ptr<ZORVDataItem> amfToItem(const AMFData* value, unsigned depth) {
  if (value == nullptr) return nullptr;
  const auto* scalar = reinterpret_cast<const AMFDataItem*>(value);
  switch (value->objectType) {
    case AMFDataTypeNumber:
      return ZORVDataItem::itemWithDouble(scalar->scalar.number);
    case AMFDataTypeBoolean:
      return ZORVDataItem::itemWithBool(scalar->scalar.boolean != 0);
    case AMFDataTypeString:
      return ZORVDataItem::itemWithString(decodeUtf8(scalar->scalar.string, scalar->size));
    case AMFDataTypeDate: {
      std::optional<ZORVDate> date = detail::dateFromSecondsSince1970(scalar->scalar.number);
      if (!date) {
        ZORV_LOG_VERBOSE("Attempt to deserialize a ZORVDataItem from a Date out of range");
        return nullptr;
      }
      return ZORVDataItem::itemWithDate(*date);
    }
    case AMFDataTypeInteger:
      return ZORVDataItem::itemWithInteger(scalar->scalar.integer);
    case AMFDataTypeObject:
      // Containers convert while depth is at most kMaxDataItemDepth; beyond that they are dropped
      // without a log line.
      if (depth > kMaxDataItemDepth) return nullptr;
      return objToMap(reinterpret_cast<const AMFDataObj*>(value), depth + 1);
    case AMFDataTypeArray: {
      if (depth > kMaxDataItemDepth) return nullptr;
      const auto* list = reinterpret_cast<const AMFDataList*>(value);
      return listItemsToList(list->children, list->count, depth + 1);
    }
    default:
      logUnsupported();
      return nullptr;
  }
}

std::shared_ptr<ZORVDataMap> objToMap(const AMFDataObj* obj, unsigned childDepth) {
  if (obj == nullptr) return nullptr;
  auto map = std::make_shared<ZORVDataMap>();
  // At most ZORVDataList::maximumSize() keys are read, so an object with more is cut short; keys
  // are decoded as UTF-8.
  const char* keys[ZORVDataList::maximumSize()] = {};
  const uint32_t count = amfDataObjGetKeys(obj, keys, ZORVDataList::maximumSize());
  for (uint32_t i = 0; i < count; ++i) {
    if (keys[i] == nullptr) continue;
    std::shared_ptr<ZORVDataItem> item = amfToItem(amfDataObjGetChild(obj, keys[i]), childDepth);
    if (item != nullptr) map->setItem(std::move(item), decodeUtf8(keys[i], std::strlen(keys[i])));
  }
  return map;
}

}  // namespace

// Children start at depth 1, one level below a list body's elements; the caller owns the returned
// object.
AMFDataObj* toAMFDataObj(const ZORVDataMap* map) {
  ZORV_LOG_VERBOSE("toAMFDataObj");
  if (map == nullptr) return nullptr;
  AMFDataObj* obj = amfDataObjNew();
  if (obj == nullptr) return nullptr;
  fillObj(obj, *map, 1);
  return obj;
}

// A body is a plain AMF list, not an array value, with its elements at depth 0; null input or a
// failed allocation gives null.
AMFDataList* toAMFDataList(const ZORVDataList* list) {
  ZORV_LOG_VERBOSE("toAMFDataList");
  if (list == nullptr) return nullptr;
  AMFDataList* body = amfDataListNew();
  if (body == nullptr) return nullptr;
  fillList(body, *list, 0);
  return body;
}

std::shared_ptr<ZORVDataItem> amfItemToZORVDataItem(const AMFData* value) { return amfToItem(value, 0); }

std::shared_ptr<ZORVDataList> listItemsToZORVDataList(const AMFDataListItem* items, uint32_t count) {
  return listItemsToList(items, count, 0);
}

std::shared_ptr<ZORVDataMap> toZORVDataMap(const AMFDataObj* obj) {
  ZORV_LOG_VERBOSE("toZORVDataMap");
  return objToMap(obj, 1);
}

std::shared_ptr<ZORVDataList> toZORVDataList(const AMFDataList* list) {
  ZORV_LOG_VERBOSE("toZORVDataList");
  if (list == nullptr) return nullptr;
  return listItemsToList(list->children, list->count, 0);
}

// The name comes from `name`, or else from the first element's string value; the parameters are
// the map at index + 1. E.g. index 0 with elements ["onMeta", {w:640}] gives name onMeta and that
// map.
std::shared_ptr<ZORVDataEvent> toZORVDataEvent(const AMFDataList* list, std::string_view name, uint8_t index) {
  ZORV_LOG_VERBOSE("toZORVDataEvent");
  if (list == nullptr) return nullptr;
  std::shared_ptr<ZORVDataList> converted = toZORVDataList(list);
  if (converted == nullptr) return nullptr;
  const auto& elements = converted->elements();

  std::optional<std::string> eventName;
  if (!name.empty()) {
    eventName = std::string(name);
  } else if (!elements.empty() && elements[0] != nullptr) {
    eventName = elements[0]->stringValue();
  }
  // Without a name the parameters would have no key to stand under.
  if (!eventName) {
    ZORV_LOG_VERBOSE("toZORVDataEvent: the data event has no name");
    return nullptr;
  }

  std::shared_ptr<ZORVDataMap> params;
  // index is widened before adding 1, so index 255 gives position 256 rather than wrapping to 0.
  const size_t paramsAt = static_cast<size_t>(index) + 1;
  if (elements.size() > paramsAt && elements[paramsAt] != nullptr) params = elements[paramsAt]->mapValue();
  // With no map at that position, the whole converted list is wrapped in a new map under the event
  // name instead.
  if (params == nullptr) {
    params = std::make_shared<ZORVDataMap>();
    params->setList(converted, *eventName);
  }
  return std::make_shared<ZORVDataEvent>(std::move(*eventName), std::move(params));
}

}  // namespace zorva
