// Reads hostile bytes as a data message body and turns it into data items, as the
// client does with every data message: into a list, into a data event (both ways
// the SDK asks for one) and into a keyed archive. What the items write out must
// read back whole, and after one pass (which settles repaired texts, dropped
// values and rounded dates) items -> AMF0 -> items must be a fixed point.
#include <zorv/amf.h>
#include <zorva/platform/KeyedArchive.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/TransportHandles.h"
#include "foundation/ZORVDataConversion.h"
#include "zorva/foundation/ZORVLogger.h"

namespace {

using zorva::ZORVDataItem;
using zorva::ZORVDataList;

using zorva::AMFDataListPtr;

AMFDataListPtr parse(std::vector<uint8_t> bytes, int* result) {
  AMFDataContextSerialize* ctx =
      amfDataContextSerializeWrap(bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size()));
  if (ctx == nullptr) return nullptr;
  AMFDataList* list = nullptr;
  *result = amfDataListDeserialize(ctx, &list);
  amfDataContextSerializeDestroy(ctx);
  return AMFDataListPtr(list);
}

std::vector<uint8_t> write(AMFData* value) {
  std::vector<uint8_t> out;
  AMFDataContextSerialize* ctx = amfDataContextSerializeNew();
  if (ctx == nullptr) return out;
  if (value != nullptr && value->objectType == AMFDataTypeArray) {
    amfDataListSerialize(reinterpret_cast<AMFDataList*>(value), ctx);  // as a body
  } else if (value != nullptr) {
    value->serialize(value, ctx);
  }
  ByteBuffer* b = amfDataContextSerializeGetByteBuffer(ctx);
  if (byteBufferGetLimit(b) > 0) out.assign(byteBufferGetBuffer(b), byteBufferGetBuffer(b) + byteBufferGetLimit(b));
  amfDataContextSerializeDestroy(ctx);
  return out;
}

// Items -> AMF0 body bytes; the bytes must read back whole.
std::vector<uint8_t> sendList(const ZORVDataList& list) {
  AMFDataListPtr amf(zorva::toAMFDataList(&list));
  if (amf == nullptr) __builtin_trap();
  if (amfDataListGetCount(amf.get()) > AMF_DATA_LIST_MAX_CHILDREN) __builtin_trap();
  std::vector<uint8_t> bytes = write(&amf->head);
  int result = 1;
  AMFDataListPtr back = parse(bytes, &result);
  if (back == nullptr) return bytes;
  if (result != 0 || amfDataListGetCount(back.get()) != amfDataListGetCount(amf.get())) __builtin_trap();
  return bytes;
}

unsigned nesting(const ZORVDataItem& item) {
  unsigned deepest = 0;
  if (auto map = item.mapValue()) {
    for (const auto& [key, child] : map->data()) deepest = std::max(deepest, 1 + nesting(*child));
  } else if (auto list = item.listValue()) {
    for (const auto& child : list->elements()) deepest = std::max(deepest, 1 + nesting(*child));
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zorva::ZORVLogger::setLogLevel(zorva::ZORVLogLevelOff);
    return true;
  }();
  (void)quiet;
  if (size > (1u << 20)) return 0;
  int result = 1;
  AMFDataListPtr body = parse(std::vector<uint8_t>(data, data + size), &result);
  if (body == nullptr) return 0;

  std::shared_ptr<ZORVDataList> items = zorva::toZORVDataList(body.get());
  if (items == nullptr || items->elements().size() > ZORVDataList::maximumSize()) __builtin_trap();
  (void)items->description();

  // Data events, as the broadcast manager (index 1) and the player (index 0) make
  // them from a body that comes without a name.
  for (uint8_t index : {uint8_t{0}, uint8_t{1}}) {
    std::shared_ptr<zorva::ZORVDataEvent> event = zorva::toZORVDataEvent(body.get(), "", index);
    if (event == nullptr) continue;
    if (event->eventMapParams() == nullptr) __builtin_trap();
    (void)event->description();
    AMFDataObj* params = zorva::toAMFDataObj(event->eventMapParams().get());
    if (params == nullptr) __builtin_trap();
    std::vector<uint8_t> bytes = write(&params->head);
    amfDataObjDestroy(params);
    AMFDataContextSerialize* ctx = amfDataContextSerializeWrap(bytes.data(), uint32_t(bytes.size()));
    AMFData* back = nullptr;
    if (amfDataDeserializeInnerObject(ctx, &back) != 0) __builtin_trap();
    if (back != nullptr) back->destroy(back);
    amfDataContextSerializeDestroy(ctx);
  }

  // To AMF0 and back: one pass settles, the second must change nothing.
  std::vector<uint8_t> first = sendList(*items);
  AMFDataListPtr firstBody = parse(first, &result);
  std::shared_ptr<ZORVDataList> settled = zorva::toZORVDataList(firstBody.get());
  std::vector<uint8_t> second = sendList(*settled);
  AMFDataListPtr secondBody = parse(second, &result);
  std::shared_ptr<ZORVDataList> again = zorva::toZORVDataList(secondBody.get());
  if (sendList(*again) != second) __builtin_trap();
  if (again->description() != settled->description()) __builtin_trap();

  // Keyed archive: what is written reads back; within the nesting an archive
  // keeps, it reads back as the same items.
  zorva::platform::KeyedArchiveEncoder coder;
  settled->encodeWithCoder(coder);
  auto decoder = zorva::platform::KeyedArchiveDecoder::fromBytes(coder.toBytes());
  if (!decoder) __builtin_trap();
  std::shared_ptr<ZORVDataList> archived = ZORVDataList::makeWithCoder(*decoder);
  if (archived == nullptr) __builtin_trap();
  if (nesting(*settled) < zorva::detail::kMaxDataItemDepth && archived->description() != settled->description()) {
    __builtin_trap();
  }
  return 0;
}
