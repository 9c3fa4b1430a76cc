/*
 * Exposes one broadcast as a thin front over a ZorvaManager that it builds and owns. The three
 * component setters and the status-callback setter all follow one pattern: swap the stored value
 * under mutex_, then unregister the old value from the manager and register the new one after the
 * lock is released. Start, end, data events, pings and data sinks are passed straight to the
 * manager. Start and end return a fixed status at once; the real outcome reaches the callback the
 * caller gave.
 */
#include "zorva/broadcast/ZORVBroadcast.h"

#include "broadcast/BroadcastCoordinator.h"

#include <utility>

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

std::shared_ptr<ZORVBroadcast> ZORVBroadcast::make() {
  return std::shared_ptr<ZORVBroadcast>(new ZORVBroadcast(ZorvaManager::make()));
}

ZORVBroadcast::ZORVBroadcast(std::shared_ptr<ZorvaManager> manager) : manager_(std::move(manager)) {
  ZORV_LOG_VERBOSE("init");
}

ZORVBroadcast::~ZORVBroadcast() { ZORV_LOG_VERBOSE("dealloc"); }

// The old listener is read and the new one stored under the lock, but the manager is called only
// after the lock is released. Removal comes before addition, so setting the same callback twice
// leaves it registered once. A previous callback that has already expired (lock() gives null) is
// not removed, and a null callback only removes the old one.
void ZORVBroadcast::setStatusCallback(const std::shared_ptr<ZORVBroadcastStatusCallback>& callback) {
  ZORV_LOG_VERBOSE("setStatusCallback");
  std::shared_ptr<ZORVBroadcastStatusCallback> previous;
  {
    platform::MutexLock lock(mutex_);
    previous = statusCallback_.lock();
    statusCallback_ = callback;
  }
  if (previous) manager_->removeListener(previous);
  if (callback) manager_->addListener(callback);
}

std::shared_ptr<ZORVBroadcastStatusCallback> ZORVBroadcast::statusCallback() const {
  platform::MutexLock lock(mutex_);
  return statusCallback_.lock();
}

// Shared by the three component setters through a pointer to the member being replaced. Setting
// the component already in the slot unregisters it and then registers it again. Passing null only
// unregisters what was there.
void ZORVBroadcast::replace(std::shared_ptr<ZORVBroadcastComponent> ZORVBroadcast::*slot,
                            const std::shared_ptr<ZORVBroadcastComponent>& component) {
  std::shared_ptr<ZORVBroadcastComponent> previous;
  {
    platform::MutexLock lock(mutex_);
    previous = std::exchange(this->*slot, component);
  }
  if (previous) manager_->unregisterBroadcastComponent(previous);
  if (component) manager_->registerBroadcastComponent(component);
}

void ZORVBroadcast::setVideoEncoder(const std::shared_ptr<ZORVBroadcastComponent>& component) {
  ZORV_LOG_VERBOSE("setVideoEncoder");
  replace(&ZORVBroadcast::videoEncoder_, component);
}

void ZORVBroadcast::setAudioEncoder(const std::shared_ptr<ZORVBroadcastComponent>& component) {
  ZORV_LOG_VERBOSE("setAudioEncoder");
  replace(&ZORVBroadcast::audioEncoder_, component);
}

void ZORVBroadcast::setAudioDevice(const std::shared_ptr<ZORVBroadcastComponent>& component) {
  ZORV_LOG_VERBOSE("setAudioDevice");
  replace(&ZORVBroadcast::audioDevice_, component);
}

std::shared_ptr<ZORVBroadcastComponent> ZORVBroadcast::videoEncoder() const {
  platform::MutexLock lock(mutex_);
  return videoEncoder_;
}

std::shared_ptr<ZORVBroadcastComponent> ZORVBroadcast::audioEncoder() const {
  platform::MutexLock lock(mutex_);
  return audioEncoder_;
}

std::shared_ptr<ZORVBroadcastComponent> ZORVBroadcast::audioDevice() const {
  platform::MutexLock lock(mutex_);
  return audioDevice_;
}

// The config is copied, so later changes by the caller do not reach this broadcast. A null config
// starts with a default-constructed ZorvaConfig. The Ready status returned here comes before any
// connection attempt.
std::shared_ptr<ZORVBroadcastStatus> ZORVBroadcast::startBroadcast(
    const std::shared_ptr<const ZorvaConfig>& config, const std::shared_ptr<ZORVBroadcastStatusCallback>& callback) {
  ZORV_LOG_VERBOSE("startBroadcast");
  auto copy = std::make_shared<ZorvaConfig>();
  if (config) config->copyTo(*copy);
  manager_->startStreaming(copy, callback);
  return ZORVBroadcastStatus::statusWithState(ZORVBroadcastStateReady);
}

// Idle is returned whatever the manager later reports; the end's actual outcome reaches callback.
std::shared_ptr<ZORVBroadcastStatus> ZORVBroadcast::endBroadcast(
    const std::shared_ptr<ZORVBroadcastStatusCallback>& callback) {
  ZORV_LOG_VERBOSE("endBroadcast");
  manager_->endStreaming(callback);
  return ZORVBroadcastStatus::statusWithState(ZORVBroadcastStateIdle);
}

void ZORVBroadcast::sendDataEvent(uint64_t scope, const std::optional<std::string>& eventName,
                                  const std::shared_ptr<ZORVDataMap>& params, ZORVClientResultBlock callback) {
  ZORV_LOG_VERBOSE("sendDataEvent");
  manager_->sendDataEvent(scope, eventName, params, std::move(callback));
}

void ZORVBroadcast::sendPingRequest(ZORVClientResultBlock callback) {
  ZORV_LOG_VERBOSE("sendPingRequest");
  manager_->sendPingRequest(std::move(callback));
}

void ZORVBroadcast::registerDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName) {
  ZORV_LOG_VERBOSE("registerDataSink");
  manager_->registerDataSink(sink, eventName);
}

void ZORVBroadcast::unregisterDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName) {
  ZORV_LOG_VERBOSE("unregisterDataSink");
  manager_->unregisterDataSink(sink, eventName);
}

// Built fresh from the manager's current state on each call, so two calls can differ.
std::shared_ptr<ZORVBroadcastStatus> ZORVBroadcast::status() const {
  return ZORVBroadcastStatus::statusWithState(manager_->state());
}

std::shared_ptr<ZORVDataMap> ZORVBroadcast::metaData() const { return manager_->metaData(); }

}  // namespace zorva
