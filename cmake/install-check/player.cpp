// A player: a live stream from a zorv server until it shows a picture.
//   player HOST PORT STREAM SECONDS
#include <zorva/foundation/ZORVPlayerStatus.h>
#include <zorva/foundation/ZORVStatusCallbacks.h>
#include <zorva/foundation/ZorvaConfig.h>
#include <zorva/platform/View.h>
#include <zorva/playback/ZORVPlayer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

struct Callback : zorva::ZORVPlayerStatusCallback {
  void onZORVStatus(const std::shared_ptr<zorva::ZORVPlayerStatus>& status) override {
    if (status->state() == zorva::ZORVPlayerStatePlaying) playing = true;
  }
  void onZORVError(const std::shared_ptr<zorva::ZORVPlayerStatus>& status) override {
    std::fprintf(stderr, "error %lld: %s\n", static_cast<long long>(status->error()->code),
                 status->error()->description.value_or("").c_str());
  }
  std::atomic<bool> playing{false};
};

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  zorva::ZorvaConfig config;
  config.setHostAddress(argv[1]);
  config.setPortNumber(std::stoull(argv[2]));
  config.setApplicationName("live");
  config.setStreamName(argv[3]);

  auto player = zorva::ZORVPlayer::make();
  // Off-screen, as no window is shown (View::make draws into a host's window).
  auto view = zorva::platform::View::makeHeadless(640, 360);
  player->setPlayerView(view);
  player->setCaptureLastRenderedFrame(true);
  // The sound is discarded: "alsa:default" plays it on the sound card.
  player->setAudioOutputDevice("null:");
  auto callback = std::make_shared<Callback>();
  player->play(config, callback);

  zorva::platform::PixelBufferRef picture;
  for (int i = 0; i < std::stoi(argv[4]) * 10 && !picture; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (callback->playing) picture = player->getLastRenderedImage();
  }
  player->stop();
  if (!picture) return 1;
  std::printf("player: a %zux%zu picture shown\n", picture->width(), picture->height());
  return 0;
}
