// Uses one public entry of each layer, so a missing header, export or library
// shows up as a build or link failure.
#include <cstdio>

#include <zorv/byte_buffer.h>
#include <zorva/foundation/ZORVVersionInfo.h>
#include <zorva/platform/Queue.h>

int main() {
  ByteBuffer* buffer = byteBufferNew();
  byteBufferPutUInt(buffer, 0x01020304u, 4);
  byteBufferDestroy(buffer);

  int value = 0;
  zorva::platform::SerialQueue::make("install-check")->sync([&] { value = 1; });

  std::printf("%s %d\n", zorva::ZORVVersionInfo::string().c_str(), value);
  return value == 1 ? 0 : 1;
}
