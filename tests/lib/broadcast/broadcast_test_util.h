#pragma once

// Stand-ins shared by the tests of the broadcast pipeline's upper half: a
// connection that is accepted at once, a listener that writes down what it
// hears, a hold on the main queue, the capture permissions granted, and the
// configuration of a stream.

#include <gtest/gtest.h>
#include <zorva/platform/CapturePermissions.h>
#include <zorva/platform/Queue.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "broadcast/CastrelBroadcastClient.h"
#include "zorva/foundation/ZORVStatusCallbacks.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva::broadcasttest {

// A connection that is accepted (or fails with connectResult) at once.
class InstantClient : public CastrelBroadcastClient {
 public:
  explicit InstantClient(int connectResult) : connectResult_(connectResult) {}
  void setDataEventDelegate(std::weak_ptr<ZORVClientDataEventDelegate>) override {}
  ZORVClientResultCode connectTo(const std::string&, int, const std::string&, const std::string&,
                                 const ZORVDataMap*) override {
    return static_cast<ZORVClientResultCode>(connectResult_);
  }
  void setUser(std::string) override {}
  void setPass(std::string) override {}
  ZORVClientResultCode prepareSession(int) override { return ZORVClientResultCodeSuccess; }
  void registerPublishDataEventCallback(const std::string&) override {}
  void prepareVideo(uint32_t, uint32_t, double, float) override {}
  void prepareAudio(uint32_t sampleRate, uint32_t bitrate, uint32_t) override {
    audioRate = sampleRate;
    audioBitrate = bitrate;
  }
  void preparePublish() override { state_ = ZORVClientPublishStateStart; }
  ZORVClientPublishState publishState() const override { return state_; }
  ZORVClientResultCode waitForEventWithTimeout(uint32_t) override {
    state_ = ZORVClientPublishStatePublish;
    return ZORVClientResultCodeSuccess;
  }
  std::string host() const override { return "h"; }
  int port() const override { return 1; }
  void closeConnection() override {}
  void prepareNALSPS(std::span<const uint8_t>, std::span<const uint8_t>) override {}
  ZORVClientResultCode sendAACWithTimecode(uint64_t, const uint8_t*, uint32_t, const struct timeval*) override {
    return ZORVClientResultCodeSuccess;
  }
  ZORVClientResultCode sendNalWithTimecode(uint64_t, const uint8_t*, uint32_t, const struct timeval*) override {
    return ZORVClientResultCodeSuccess;
  }
  ZORVClientResultCode callServerModuleNamed(const std::string&, uint64_t, AMFDataObjPtr, const struct timeval*,
                                             ZORVClientResultBlock) override {
    return ZORVClientResultCodeSuccess;
  }
  ZORVClientResultCode sendPingRequest(ZORVClientResultBlock, const struct timeval*) override {
    return ZORVClientResultCodeSuccess;
  }
  ZORVClientResultCode sendStreamEventData(AMFDataList*, uint64_t, const struct timeval*) override {
    return ZORVClientResultCodeSuccess;
  }
  std::shared_ptr<ZORVDataMap> onMetaData() const override { return nullptr; }

  std::atomic<uint32_t> audioRate{0};
  std::atomic<uint32_t> audioBitrate{0};

 private:
  int connectResult_;
  ZORVClientPublishState state_ = ZORVClientPublishStateUndefined;
};

// What a listener heard: "status 1", "error 2 15", "event 3".
class Listener : public ZORVBroadcastStatusCallback, public ZORVBroadcastStatusCallback::OnZORVEvent {
 public:
  void onZORVStatus(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
    add("status " + std::to_string(s->state()));
  }
  void onZORVError(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
    add("error " + std::to_string(s->state()) + " " + std::to_string(s->error()->code));
    std::lock_guard<std::mutex> lock(mutex);
    lastError = s->error();
  }
  void onZORVEvent(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
    add("event " + std::to_string(s->event()));
    std::lock_guard<std::mutex> lock(mutex);
    lastEventData = s->data();
  }
  std::vector<std::string> heard() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> log;
  std::optional<Error> lastError;
  ZORVStatusData lastEventData;
};

// Holds the main queue until letGo(), so a test sees what happens on the
// calling thread before the manager's callbacks run.
class MainQueueHold {
 public:
  MainQueueHold() {
    auto gate = release_.get_future().share();
    platform::mainQueue()->async([gate] { gate.wait(); });
  }
  ~MainQueueHold() { letGo(); }
  void letGo() {
    if (released_) return;
    released_ = true;
    release_.set_value();
    platform::drainMainQueue();
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// Camera and microphone granted, as a fixed answer (CapturePermissions::shared()
// .reset() takes it back).
inline void grantCapture() {
  auto& permissions = platform::CapturePermissions::shared();
  permissions.setFixedAnswer(platform::CaptureMediaType::Video, platform::kCaptureAuthorizationAuthorized);
  permissions.setFixedAnswer(platform::CaptureMediaType::Audio, platform::kCaptureAuthorizationAuthorized);
}

// The stream "cam" of the application "live" on example.org:1935 (the stand-in
// client never connects there), with video and, when asked, audio.
inline std::shared_ptr<ZorvaConfig> streamConfig(bool audio) {
  auto config = std::make_shared<ZorvaConfig>();
  config->setHostAddress("example.org");
  config->setPortNumber(1935);
  config->setApplicationName("live");
  config->setStreamName("cam");
  config->setVideoEnabled(true);
  config->setAudioEnabled(audio);
  return config;
}

}  // namespace zorva::broadcasttest
