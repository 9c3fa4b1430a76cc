#pragma once

// Helpers shared by the data item classes and their conversions. Not installed.

#include <memory>
#include <string>
#include <string_view>

#include "zorva/foundation/ZORVDataItem.h"

namespace zorva {
class ZORVDataMap;
class ZORVDataList;
}  // namespace zorva

namespace zorva::detail {

// printf-style text with C-locale numbers; empty for a bad format.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "2026-01-31 12:00:00 +0000".
std::string dateDescription(ZORVDate date);

// Writes a scalar value under key (nothing and the null object as null, a date as
// seconds since 1970).
void encodeValue(platform::KeyedArchiveEncoder& coder, std::string_view key, const ZORVDataValue& value);

// Archive readers; `depth` counts the collections around the item.
std::shared_ptr<ZORVDataItem> decodeItem(const platform::KeyedArchiveDecoder& coder, unsigned depth);
std::shared_ptr<ZORVDataMap> decodeMap(const platform::KeyedArchiveDecoder& coder, unsigned depth);
std::shared_ptr<ZORVDataList> decodeList(const platform::KeyedArchiveDecoder& coder, unsigned depth);

}  // namespace zorva::detail
