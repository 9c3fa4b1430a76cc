#pragma once

// An ordered list of at most 50 data items (type List).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zorva/platform/Export.h>

#include "zorva/foundation/ZORVDataItem.h"

namespace zorva {

class ZORVA_EXPORT ZORVDataList : public ZORVDataItem {
 public:
  using Elements = std::vector<std::shared_ptr<ZORVDataItem>>;

  // Type List, no elements.
  ZORVDataList();
  ~ZORVDataList() override;

  // A list holding the array's items (null items are left out), or null with an
  // error line when the array holds more than maximumSize() items.
  static std::shared_ptr<ZORVDataList> dataListWithArray(Elements array);

  // The most elements a list holds.
  static constexpr size_t maximumSize() { return 50; }

  // The elements. Null items put here directly are ignored by every reader.
  Elements& elements() { return elements_; }
  const Elements& elements() const { return elements_; }

  // Make an item of that type and addItem() it.
  void addInteger(int64_t value);
  void addDouble(double value);
  void addFloat(float value);
  void addBool(bool value);
  void addString(std::optional<std::string> value);
  void addDate(std::optional<ZORVDate> value);
  void addMap(std::shared_ptr<ZORVDataMap> map);
  void addList(std::shared_ptr<ZORVDataList> list);
  // Appends the item while fewer than maximumSize() are held; a full list logs an
  // error line and stays as it was. A null item is ignored.
  void addItem(std::shared_ptr<ZORVDataItem> item);

  std::shared_ptr<ZORVDataItem> copy() const override;

  // The list an archive describes, or null when it is damaged or not a list.
  static std::shared_ptr<ZORVDataList> makeWithCoder(const platform::KeyedArchiveDecoder& coder);

 private:
  friend class ZORVDataItem;

  std::string describe(unsigned depth) const override;
  void encode(platform::KeyedArchiveEncoder& coder, unsigned depth) const override;

  Elements elements_;
};

}  // namespace zorva
