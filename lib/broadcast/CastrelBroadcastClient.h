#pragma once

// The calls the broadcast manager makes on its connection, as an interface: the
// manager talks to a ZORVClient through makeZORVBroadcastClient(), and tests hand
// it a scripted stand-in instead.
//
// The manager makes every call from one serial queue (its sender queue), as the
// client requires. The operations mean what the ZORVClient operations of the same
// names mean.

#include <sys/time.h>
#include <zorv/amf.h>
#include <zorva/platform/Export.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/ZORVClient.h"
#include "client/ZORVClientResultCode.h"
#include "foundation/TransportHandles.h"
#include "zorva/foundation/ZORVDataMap.h"

namespace zorva {

class ZORVA_EXPORT CastrelBroadcastClient {
 public:
  virtual ~CastrelBroadcastClient();

  virtual void setDataEventDelegate(std::weak_ptr<ZORVClientDataEventDelegate> delegate) = 0;

  [[nodiscard]] virtual ZORVClientResultCode connectTo(const std::string& host, int port,
                                                       const std::string& application, const std::string& stream,
                                                       const ZORVDataMap* connectionParameters) = 0;
  virtual void setUser(std::string user) = 0;
  virtual void setPass(std::string pass) = 0;
  [[nodiscard]] virtual ZORVClientResultCode prepareSession(int direction) = 0;
  virtual void registerPublishDataEventCallback(const std::string& name) = 0;
  virtual void prepareVideo(uint32_t width, uint32_t height, double frameRate, float bitRate) = 0;
  virtual void prepareAudio(uint32_t sampleRate, uint32_t bitrate, uint32_t channels) = 0;
  virtual void preparePublish() = 0;
  virtual ZORVClientPublishState publishState() const = 0;
  [[nodiscard]] virtual ZORVClientResultCode waitForEventWithTimeout(uint32_t timeoutMs) = 0;
  virtual std::string host() const = 0;
  virtual int port() const = 0;
  virtual void closeConnection() = 0;

  virtual void prepareNALSPS(std::span<const uint8_t> sps, std::span<const uint8_t> pps) = 0;
  [[nodiscard]] virtual ZORVClientResultCode sendAACWithTimecode(uint64_t timecode, const uint8_t* frameData,
                                                                 uint32_t frameDataLength,
                                                                 const struct timeval* timeout) = 0;
  [[nodiscard]] virtual ZORVClientResultCode sendNalWithTimecode(uint64_t timecode, const uint8_t* frameData,
                                                                 uint32_t frameDataLength,
                                                                 const struct timeval* timeout) = 0;
  // Takes dataObj over in every case.
  [[nodiscard]] virtual ZORVClientResultCode callServerModuleNamed(const std::string& name, uint64_t timecode,
                                                                   AMFDataObjPtr dataObj, const struct timeval* timeout,
                                                                   ZORVClientResultBlock callback) = 0;
  [[nodiscard]] virtual ZORVClientResultCode sendPingRequest(ZORVClientResultBlock callback,
                                                             const struct timeval* timeout) = 0;
  // The caller keeps and destroys the list.
  [[nodiscard]] virtual ZORVClientResultCode sendStreamEventData(AMFDataList* list, uint64_t timecode,
                                                                 const struct timeval* timeout) = 0;

  virtual std::shared_ptr<ZORVDataMap> onMetaData() const = 0;

  // How far the written bytes have got; none (every write counts as gone) when
  // the connection cannot tell.
  virtual std::optional<ZORVSendProgress> sendProgress() { return std::nullopt; }
  // Why the last call failed, in words for the user; empty when not known.
  virtual std::string failureReason() const { return {}; }
  // From any thread: a connect or wait under way fails at once, and every later
  // one too (the manager's cancel of a connect).
  virtual void interrupt() {}
};

// A new ZORVClient behind the interface.
ZORVA_EXPORT std::shared_ptr<CastrelBroadcastClient> makeZORVBroadcastClient();

}  // namespace zorva
