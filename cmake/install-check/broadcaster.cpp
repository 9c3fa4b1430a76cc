// A broadcaster: the camera and the microphone to a zorv server for some seconds.
//   broadcaster HOST PORT STREAM SECONDS
#include <zorva/broadcast/ZorvaCastrel.h>
#include <zorva/foundation/ZORVBroadcastStatus.h>
#include <zorva/foundation/ZORVStatusCallbacks.h>
#include <zorva/foundation/ZorvaConfig.h>
#include <zorva/platform/Devices.h>
#include <zorva/platform/View.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

struct Callback : zorva::ZORVBroadcastStatusCallback {
  void onZORVStatus(const std::shared_ptr<zorva::ZORVBroadcastStatus>& status) override {
    if (status->state() == zorva::ZORVBroadcastStateBroadcasting) broadcasting = true;
  }
  void onZORVError(const std::shared_ptr<zorva::ZORVBroadcastStatus>& status) override {
    std::fprintf(stderr, "error %lld: %s\n", static_cast<long long>(status->error()->code),
                 status->error()->description.value_or("").c_str());
    failed = true;
  }
  std::atomic<bool> broadcasting{false}, failed{false};
};

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  using namespace zorva::platform;
  // The synthetic camera and a 440 Hz tone, which need no hardware and no
  // permission: leave this out to use the machine's camera and microphone.
  setDefaultDevices({.camera = "test:", .microphone = "test:"});

  auto config = std::make_shared<zorva::ZorvaConfig>();
  config->setHostAddress(argv[1]);
  config->setPortNumber(std::stoull(argv[2]));
  config->setApplicationName("live");
  config->setStreamName(argv[3]);
  config->setVideoWidth(640);
  config->setVideoHeight(360);

  auto sdk = zorva::ZorvaCastrel::sharedInstance();
  sdk->setConfig(config);
  // The camera preview's view: off-screen (headless) when no window shows it.
  auto view = View::makeHeadless(640, 360);
  sdk->setCameraView(view);
  auto callback = std::make_shared<Callback>();
  sdk->startStreaming(callback);
  // Statuses arrive on the SDK's main queue: wait for the broadcast to start.
  for (int i = 0; i < 300 && !callback->broadcasting && !callback->failed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (callback->broadcasting) std::this_thread::sleep_for(std::chrono::seconds(std::stoi(argv[4])));
  sdk->endStreaming(callback);
  const bool ok = callback->broadcasting && !callback->failed;
  std::printf("broadcaster: %s\n", ok ? "broadcast" : "failed");
  return ok ? 0 : 1;
}
