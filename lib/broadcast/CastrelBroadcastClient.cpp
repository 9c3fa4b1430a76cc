/*
 * Adapts a ZORVClient to the CastrelBroadcastClient interface that the broadcast manager drives.
 * makeZORVBroadcastClient() builds a ZORVBroadcastClient, which creates its own ZORVClient and
 * passes every call, argument and result straight through to it. The adapter keeps no state beyond
 * the shared pointer to that client and adds no locking, so the calling rules of the interface
 * (one serial caller, interrupt() from any thread) rest on the ZORVClient and its callers.
 */
#include "broadcast/CastrelBroadcastClient.h"

#include <utility>

namespace zorva {

// Defined out of line with a default body; the interface itself holds no members to release.
CastrelBroadcastClient::~CastrelBroadcastClient() = default;

namespace {

// Forwards every call to the ZORVClient it owns.
class ZORVBroadcastClient final : public CastrelBroadcastClient {
 public:
  // Each adapter makes a fresh ZORVClient at construction, so every connection the manager's
  // factory asks for gets a client of its own.
  ZORVBroadcastClient() : client_(std::make_shared<ZORVClient>()) {}

  // The delegate arrives as a weak pointer and is moved on as one, so the client gets no ownership
  // of the manager that registers itself here.
  void setDataEventDelegate(std::weak_ptr<ZORVClientDataEventDelegate> delegate) override {
    client_->setDataEventDelegate(std::move(delegate));
  }
  // connectionParameters may be null and is passed on as is; the result code comes back unchanged
  // for the caller to check.
  ZORVClientResultCode connectTo(const std::string& host, int port, const std::string& application,
                                 const std::string& stream, const ZORVDataMap* connectionParameters) override {
    return client_->connectTo(host, port, application, stream, connectionParameters);
  }
  void setUser(std::string user) override { client_->setUser(std::move(user)); }
  void setPass(std::string pass) override { client_->setPass(std::move(pass)); }
  ZORVClientResultCode prepareSession(int direction) override { return client_->prepareSession(direction); }
  void registerPublishDataEventCallback(const std::string& name) override {
    client_->registerPublishDataEventCallback(name);
  }
  void prepareVideo(uint32_t width, uint32_t height, double frameRate, float bitRate) override {
    client_->prepareVideo(width, height, frameRate, bitRate);
  }
  void prepareAudio(uint32_t sampleRate, uint32_t bitrate, uint32_t channels) override {
    client_->prepareAudio(sampleRate, bitrate, channels);
  }
  void preparePublish() override { client_->preparePublish(); }
  ZORVClientPublishState publishState() const override { return client_->publishState(); }
  ZORVClientResultCode waitForEventWithTimeout(uint32_t timeoutMs) override {
    return client_->waitForEventWithTimeout(timeoutMs);
  }
  std::string host() const override { return client_->host(); }
  int port() const override { return client_->port(); }
  void closeConnection() override { client_->closeConnection(); }

  // The spans are views onto the caller's bytes and are handed on without a copy here.
  void prepareNALSPS(std::span<const uint8_t> sps, std::span<const uint8_t> pps) override {
    client_->prepareNALSPS(sps, pps);
  }
  ZORVClientResultCode sendAACWithTimecode(uint64_t timecode, const uint8_t* frameData, uint32_t frameDataLength,
                                           const struct timeval* timeout) override {
    return client_->sendAACWithTimecode(timecode, frameData, frameDataLength, timeout);
  }
  ZORVClientResultCode sendNalWithTimecode(uint64_t timecode, const uint8_t* frameData, uint32_t frameDataLength,
                                           const struct timeval* timeout) override {
    return client_->sendNalWithTimecode(timecode, frameData, frameDataLength, timeout);
  }
  // dataObj is moved on, which keeps the interface's rule that the callee takes it over in every
  // case.
  ZORVClientResultCode callServerModuleNamed(const std::string& name, uint64_t timecode, AMFDataObjPtr dataObj,
                                             const struct timeval* timeout, ZORVClientResultBlock callback) override {
    return client_->callServerModuleNamed(name, timecode, std::move(dataObj), timeout, std::move(callback));
  }
  ZORVClientResultCode sendPingRequest(ZORVClientResultBlock callback, const struct timeval* timeout) override {
    return client_->sendPingRequest(std::move(callback), timeout);
  }
  // Only the raw pointer goes on; the list stays the caller's to keep and destroy, as the
  // interface requires.
  ZORVClientResultCode sendStreamEventData(AMFDataList* list, uint64_t timecode,
                                           const struct timeval* timeout) override {
    return client_->sendStreamEventData(list, timecode, timeout);
  }
  std::shared_ptr<ZORVDataMap> onMetaData() const override { return client_->onMetaData(); }
  // Overrides the base's default of none, so the manager's stall tracking sees whatever progress
  // the ZORVClient reports.
  std::optional<ZORVSendProgress> sendProgress() override { return client_->sendProgress(); }
  std::string failureReason() const override { return client_->failureReason(); }
  // Overrides the base's no-op, so a stop on another thread can cut a connect or wait short.
  void interrupt() override { client_->interrupt(); }

 private:
  std::shared_ptr<ZORVClient> client_;
};

}  // namespace

// The manager's default ClientFactory; every call returns a new adapter with a new client.
std::shared_ptr<CastrelBroadcastClient> makeZORVBroadcastClient() { return std::make_shared<ZORVBroadcastClient>(); }

}  // namespace zorva
