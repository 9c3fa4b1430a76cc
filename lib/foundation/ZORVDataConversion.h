#pragma once

// Conversion of data items to and from AMF0 values.
//
// Outgoing (item -> AMF): every value the caller gets belongs to the caller, who
// destroys it with its head's destroy (or amfDataObjDestroy / amfDataListDestroy).
// Entries that cannot be converted are skipped: a String item without text, a Date
// item without a date, a number type that holds no number, a type outside
// ZORVDataType, and collections nested deeper than the wire carries (32 levels).
// A list converts at most 49 elements (the AMF list's limit).
//
// Incoming (AMF -> item): bytes from the network, so nothing is trusted. Numbers
// come back as Double items (an Integer sent out returns as a Double), Dates as
// seconds since 1970; Null, Undefined, ECMA arrays, Long strings and XML are dropped
// with a verbose log line. Texts are decoded as UTF-8, invalid sequences replaced by
// U+FFFD. A map takes an Object's first 50 keys.

#include <cstdint>
#include <memory>
#include <string_view>

#include <zorv/amf.h>
#include <zorva/platform/Export.h>

#include "zorva/foundation/ZORVDataEvent.h"
#include "zorva/foundation/ZORVDataItem.h"
#include "zorva/foundation/ZORVDataList.h"
#include "zorva/foundation/ZORVDataMap.h"

namespace zorva {

// A new AMF0 Object with one entry per convertible map entry; null for a null map.
ZORVA_EXPORT AMFDataObj* toAMFDataObj(const ZORVDataMap* map);
// A new value list (a message body, isArray 0) of the convertible elements in
// order; null for a null list. Nested lists are written as strict arrays.
ZORVA_EXPORT AMFDataList* toAMFDataList(const ZORVDataList* list);

// A new item (or map or list) for one AMF value, or null.
ZORVA_EXPORT std::shared_ptr<ZORVDataItem> amfItemToZORVDataItem(const AMFData* value);
// A new list of the convertible values among items[0..count).
ZORVA_EXPORT std::shared_ptr<ZORVDataList> listItemsToZORVDataList(const AMFDataListItem* items, uint32_t count);
// A new map of an Object's (or ECMA array's) first 50 keys with convertible
// values; null for a null object.
ZORVA_EXPORT std::shared_ptr<ZORVDataMap> toZORVDataMap(const AMFDataObj* obj);
// listItemsToZORVDataList over the list's children; null for a null list.
ZORVA_EXPORT std::shared_ptr<ZORVDataList> toZORVDataList(const AMFDataList* list);

// The data event a received data message body describes.
// The name is `name`, or, when that is empty, the text of the body's first value.
// The parameters are the map at position index + 1 when there is one there, else
// a new map holding the whole converted body under the event name.
// Null when the list is null, or when no name can be found (an empty `name` and a
// first value that is not a string): callers log and drop such a body.
ZORVA_EXPORT std::shared_ptr<ZORVDataEvent> toZORVDataEvent(const AMFDataList* list, std::string_view name,
                                                            uint8_t index);

}  // namespace zorva
