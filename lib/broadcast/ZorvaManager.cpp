/*
 * A facade over one BroadcastCoordinator, which is created lazily under a mutex and then shared by
 * every later call. Each public operation fetches the coordinator and forwards to it. A streaming
 * start either takes its own claim through beginStart() or uses a claim that SDK code took earlier
 * through ZorvaManagerInternals. The caller's status callback is registered as a listener before a
 * start or stop acts. Encoders that also implement SinkRegistration are linked to the coordinator
 * in both directions on register and unregister.
 */
#include "zorva/broadcast/ZorvaManager.h"

#include "broadcast/BroadcastCoordinator.h"

#include <utility>

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

// The public factory passes a null client factory; other factories come in only through
// ZorvaManagerInternals::makeManager.
std::shared_ptr<ZorvaManager> ZorvaManager::make() { return std::shared_ptr<ZorvaManager>(new ZorvaManager(nullptr)); }

ZorvaManager::ZorvaManager(ClientFactory factory) : clientFactory_(std::move(factory)) { ZORV_LOG_VERBOSE("init"); }

ZorvaManager::~ZorvaManager() { ZORV_LOG_VERBOSE("dealloc"); }

// The lock covers both the check and the creation, so concurrent first calls make a single
// coordinator. The lock is released before the caller uses the returned pointer.
std::shared_ptr<BroadcastCoordinator> ZorvaManager::broadcastCoordinator() {
  platform::MutexLock lock(mutex_);
  if (!broadcastCoordinator_) {
    ZORV_LOG_VERBOSE("lazy create");
    broadcastCoordinator_ = BroadcastCoordinator::make(clientFactory_);
  }
  return broadcastCoordinator_;
}

ZORVBroadcastState ZorvaManager::state() { return broadcastCoordinator()->state(); }

std::shared_ptr<ZORVDataMap> ZorvaManager::metaData() { return broadcastCoordinator()->metaData(); }

// Only videoFramesSent is filled in; every other field keeps the value it has after default
// construction.
ZORVBroadcastStatistics ZorvaManager::statistics() {
  ZORVBroadcastStatistics figures;
  figures.videoFramesSent = broadcastCoordinator()->broadcastManager()->broadcastedVideoFrameCount();
  return figures;
}

void ZorvaManager::startStreaming(const std::shared_ptr<const ZorvaConfig>& config,
                                  const std::shared_ptr<ZORVBroadcastStatusCallback>& callback) {
  // Takes a claim at this point; the three-argument overload exists so that a start begun earlier
  // can pass the claim it already holds.
  startStreaming(config, callback, broadcastCoordinator()->beginStart());
}

void ZorvaManager::startStreaming(const std::shared_ptr<const ZorvaConfig>& config,
                                  const std::shared_ptr<ZORVBroadcastStatusCallback>& callback, uint64_t claim) {
  ZORV_LOG_VERBOSE("startStreaming");
  auto coordinator = broadcastCoordinator();
  // The listener is added before the start so that it can receive the statuses the start reports;
  // it stays registered after the call.
  if (callback) coordinator->addListener(callback);
  // The start takes the configuration as its own; a start that is refused
  // because another one runs leaves that one's configuration in place.
  coordinator->startSink(config, claim);
}

// Unlike a start, a stop registers the callback only while stopSink() runs and removes it as soon
// as stopSink() returns.
void ZorvaManager::endStreaming(const std::shared_ptr<ZORVBroadcastStatusCallback>& callback) {
  ZORV_LOG_VERBOSE("endStreaming");
  auto coordinator = broadcastCoordinator();
  if (callback) coordinator->addListener(callback);
  coordinator->stopSink();
  if (callback) coordinator->removeListener(callback);
}

void ZorvaManager::sendDataEvent(uint64_t scope, const std::optional<std::string>& eventName,
                                 const std::shared_ptr<ZORVDataMap>& params, ZORVClientResultBlock callback) {
  ZORV_LOG_VERBOSE("sendDataEvent");
  broadcastCoordinator()->sendDataEvent(scope, eventName, params, std::move(callback));
}

void ZorvaManager::sendPingRequest(ZORVClientResultBlock callback) {
  ZORV_LOG_VERBOSE("sendPingRequest");
  broadcastCoordinator()->sendPingRequest(std::move(callback));
}

void ZorvaManager::registerEncoder(const std::shared_ptr<ZORVEncoder>& encoder) {
  ZORV_LOG_VERBOSE("registerEncoder");
  auto coordinator = broadcastCoordinator();
  coordinator->registerEncoder(encoder);
  // The coordinator learns about the encoder first and is then handed to it as a sink;
  // unregisterEncoder undoes both steps in the same order.
  if (auto registration = std::dynamic_pointer_cast<ZORVEncoder::SinkRegistration>(encoder)) {
    registration->registerSink(coordinator);
  }
}

void ZorvaManager::unregisterEncoder(const std::shared_ptr<ZORVEncoder>& encoder) {
  ZORV_LOG_VERBOSE("unregisterEncoder");
  auto coordinator = broadcastCoordinator();
  coordinator->unregisterEncoder(encoder);
  if (auto registration = std::dynamic_pointer_cast<ZORVEncoder::SinkRegistration>(encoder)) {
    registration->unregisterSink(coordinator);
  }
}

void ZorvaManager::registerBroadcastComponent(const std::shared_ptr<ZORVBroadcastComponent>& component) {
  ZORV_LOG_VERBOSE("registerBroadcastComponent");
  broadcastCoordinator()->registerBroadcastComponent(component);
}

void ZorvaManager::unregisterBroadcastComponent(const std::shared_ptr<ZORVBroadcastComponent>& component) {
  ZORV_LOG_VERBOSE("unregisterBroadcastComponent");
  broadcastCoordinator()->unregisterBroadcastComponent(component);
}

void ZorvaManager::addListener(const std::shared_ptr<ZORVBroadcastStatusCallback>& listener) {
  ZORV_LOG_VERBOSE("addListener");
  broadcastCoordinator()->addListener(listener);
}

void ZorvaManager::removeListener(const std::shared_ptr<ZORVBroadcastStatusCallback>& listener) {
  ZORV_LOG_VERBOSE("removeListener");
  broadcastCoordinator()->removeListener(listener);
}

void ZorvaManager::registerDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName) {
  ZORV_LOG_VERBOSE("registerDataSink");
  broadcastCoordinator()->registerDataSink(sink, eventName);
}

void ZorvaManager::unregisterDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName) {
  ZORV_LOG_VERBOSE("unregisterDataSink");
  broadcastCoordinator()->unregisterDataSink(sink, eventName);
}

}  // namespace zorva
