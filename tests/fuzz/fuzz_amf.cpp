// Reads hostile bytes as an AMF0 message body and turns what it parsed into text.
// What was parsed must write out as a body that reads back whole; after that one
// pass (which settles keys cut at a NUL, repeated keys and the private integer)
// writing and reading must be a fixed point.
#include <zorv/amf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Body {
  std::vector<uint8_t> bytes;  // wrapped by ctx, so they must outlive it
  AMFDataContextSerialize* ctx = nullptr;
  AMFDataList* list = nullptr;
  int result = 1;
  ~Body() {
    amfDataListDestroy(list);
    amfDataContextSerializeDestroy(ctx);
  }
};

void parse(Body& body, std::vector<uint8_t> bytes) {
  body.bytes = std::move(bytes);
  body.ctx = amfDataContextSerializeWrap(body.bytes.empty() ? nullptr : body.bytes.data(), uint32_t(body.bytes.size()));
  if (body.ctx == nullptr) return;
  body.result = amfDataListDeserialize(body.ctx, &body.list);
}

std::vector<uint8_t> write(AMFDataList* list) {
  std::vector<uint8_t> out;
  AMFDataContextSerialize* ctx = amfDataContextSerializeNew();
  if (ctx == nullptr) return out;
  amfDataListSerialize(list, ctx);
  ByteBuffer* b = amfDataContextSerializeGetByteBuffer(ctx);
  if (byteBufferGetLimit(b) > 0) out.assign(byteBufferGetBuffer(b), byteBufferGetBuffer(b) + byteBufferGetLimit(b));
  amfDataContextSerializeDestroy(ctx);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  Body first;
  parse(first, std::vector<uint8_t>(data, data + size));
  if (first.list == nullptr) return 0;
  if (amfDataListGetCount(first.list) > AMF_DATA_LIST_MAX_CHILDREN) __builtin_trap();
  std::free(amfDataArrayToString(first.list));

  Body second;
  parse(second, write(first.list));
  if (second.list == nullptr) return 0;
  if (second.result != 0 || amfDataListGetCount(second.list) != amfDataListGetCount(first.list)) __builtin_trap();

  std::vector<uint8_t> settled = write(second.list);
  Body third;
  parse(third, settled);
  if (third.list == nullptr) return 0;
  if (third.result != 0 || write(third.list) != settled) __builtin_trap();
  char* a = amfDataArrayToString(second.list);
  char* b = amfDataArrayToString(third.list);
  if (a != nullptr && b != nullptr && std::strcmp(a, b) != 0) __builtin_trap();
  std::free(a);
  std::free(b);
  return 0;
}
