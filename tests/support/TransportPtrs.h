#pragma once

// Owning pointers for the transport objects that the transport's tests and the
// fuzz targets make: each frees its object with the transport's own destroy
// function. (The object layer and its tests hold them by the aliases of
// lib/foundation/TransportHandles.h, whose session pointer also closes the
// session; a transport test destroys it as it left it.) Header-only, on the
// transport alone.

#include <memory>

#include <zorv/amf.h>
#include <zorv/byte_buffer.h>
#include <zorv/push_publish_session.h>

namespace zorva::testsupport {

// Calls `Destroy` on a non-null object.
template <auto Destroy>
struct Destroyer {
  template <class T>
  void operator()(T* object) const {
    Destroy(object);
  }
};

using SessionPtr = std::unique_ptr<PushPublishSessionZORV, Destroyer<pushPublishSessionZORVDestroy>>;
using ListPtr = std::unique_ptr<AMFDataList, Destroyer<amfDataListDestroy>>;
using ContextPtr = std::unique_ptr<AMFDataContextSerialize, Destroyer<amfDataContextSerializeDestroy>>;
using BufferPtr = std::unique_ptr<ByteBuffer, Destroyer<byteBufferDestroy>>;

}  // namespace zorva::testsupport
