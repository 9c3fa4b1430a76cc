#pragma once

// Owning pointers for the transport's C objects: the one way the object layer
// (and its tests) holds a session, an AMF value, a list, a serialize context, a
// byte buffer or a text the transport allocated. Each frees its object with the
// transport's own function when it goes out of scope; release() hands the
// object over to a call that takes it.
//
//   AMFDataListPtr list(toAMFDataList(values));
//   client.sendStreamEventData(list.get(), timecode, &timeout);  // the caller keeps it
//
// The object that holds one frees it on the queue that owns it (ARCHITECTURE.md).

#include <cstdlib>
#include <memory>

#include <zorv/amf.h>
#include <zorv/byte_buffer.h>
#include <zorv/packet_fragment_list.h>
#include <zorv/push_publish_session.h>
#include <zorv/str_buff.h>

namespace zorva {

namespace detail {
// Calls the transport's free function `Free` on a non-null object.
template <auto Free>
struct TransportFree {
  template <class T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};

// A session is closed (nothing is sent) and then destroyed.
struct SessionClose {
  void operator()(PushPublishSessionZORV* session) const noexcept {
    pushPublishSessionZORVClose(session);
    pushPublishSessionZORVDestroy(session);
  }
};

struct CFree {
  void operator()(void* bytes) const noexcept { std::free(bytes); }
};
}  // namespace detail

using PushPublishSessionPtr = std::unique_ptr<PushPublishSessionZORV, detail::SessionClose>;
using AMFDataObjPtr = std::unique_ptr<AMFDataObj, detail::TransportFree<amfDataObjDestroy>>;
using AMFDataListPtr = std::unique_ptr<AMFDataList, detail::TransportFree<amfDataListDestroy>>;
using AMFDataItemPtr = std::unique_ptr<AMFDataItem, detail::TransportFree<amfDataItemDestroy>>;
using AMFDataContextPtr =
    std::unique_ptr<AMFDataContextSerialize, detail::TransportFree<amfDataContextSerializeDestroy>>;
using ByteBufferPtr = std::unique_ptr<ByteBuffer, detail::TransportFree<byteBufferDestroy>>;
using PacketFragmentListPtr = std::unique_ptr<PacketFragmentList, detail::TransportFree<packetFragmentListDestroy>>;
using StrBuffPtr = std::unique_ptr<StrBuff, detail::TransportFree<strBuffFree>>;
// Texts and byte arrays the transport returns for the caller to free() (the
// text form of AMF values, decoded Base64).
using TransportCStringPtr = std::unique_ptr<char, detail::CFree>;

}  // namespace zorva
