#pragma once

// Owning pointers for the transport objects that the transport's tests make:
// the aliases of lib/foundation/TransportHandles.h, which the
// object layer holds them by. The session pointer alone differs: the object
// layer's also closes the session, while a transport test destroys it as it left
// it. Header-only, on the transport alone (TransportHandles.h includes nothing
// else of the SDK).

#include <memory>

#include "foundation/TransportHandles.h"

namespace zorva::testsupport {

using SessionPtr = std::unique_ptr<PushPublishSessionZORV, zorva::detail::TransportFree<pushPublishSessionZORVDestroy>>;
using ListPtr = AMFDataListPtr;
using ContextPtr = AMFDataContextPtr;
using BufferPtr = ByteBufferPtr;

}  // namespace zorva::testsupport
