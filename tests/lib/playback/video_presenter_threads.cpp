// The presenter's stop from another thread while decodes are in flight: the
// cleanup of the decoder and the buffers runs on the present queue, after
// which no picture comes and nothing is left.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <zorva/platform/CompressionSession.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/SyntheticCamera.h>

#include "playback/VideoPresenter.h"

namespace zorva {
namespace {

using namespace platform;

struct PlayStub : VideoPresenterDelegate {
  std::atomic<bool> playing{true};
  bool presenterIsPlaying() const override { return playing.load(); }
  bool presenterIsBackgrounded() const override { return false; }
  ZORVPlayerState presenterPlayState() const override { return ZORVPlayerStatePlaying; }
  void presenterReportsState(ZORVPlayerState) override {}
  void presenterFailed() override { playing.store(false); }
  uint64_t presenterBytesReceived() const override { return 0; }
  void presenterDidPoll() override {}
  void presenterDidShowPicture() override {}
};

TEST(VideoPresenterThreads, StopCleansUpOnThePresentQueueWhileADecodeIsInFlight) {
  std::vector<MediaSampleRef> samples;
  {
    auto encoder = CompressionSession::create(320, 240, [&](int32_t, uint32_t, const MediaSampleRef& sample) {
      if (sample) samples.push_back(sample);
    });
    ASSERT_TRUE(encoder);
    (void)encoder->setMaxKeyFrameInterval(0);
    for (int i = 0; i < 30; ++i) {
      auto frame = PixelBuffer::allocate(320, 240);
      SyntheticCamera::drawTestPattern(*frame, uint64_t(i));
      ASSERT_EQ(encoder->encodeFrame(frame, MediaTime::make(30 + i, 30), MediaTime::make(1, 30)), 0);
    }
    encoder->completeFrames();
  }
  ASSERT_EQ(samples.size(), 30u);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto play = std::make_shared<PlayStub>();
    auto presenter = VideoPresenter::make(play);
    presenter->setFormat(samples[0]->videoFormatDescription());
    presenter->startPolling();
    std::atomic<bool> ticking{true};
    // The read queue's part and the display ticks, from threads of their own.
    std::thread reader([&] {
      for (const auto& s : samples) presenter->receiveSample(s, s->isKeyFrame() ? 1 : 0);
    });
    std::thread ticker([&] {
      double now = 1.0;
      while (ticking.load()) {
        presenter->queue()->sync([&] { presenter->displayRefreshTimestamp(now); });
        now += 1.0 / 30;
        std::this_thread::yield();
      }
    });
    // Stop once decoding is under way (a few rounds stop before the first).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (round > 1 && presenter->framesRendered() + presenter->framesDropped() < uint64_t(round) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    std::thread stopper([&] {
      play->playing.store(false);
      presenter->stop();
    });
    stopper.join();
    const uint64_t shown = presenter->framesRendered();
    const uint64_t dropped = presenter->framesDropped();
    ticking.store(false);
    ticker.join();
    // Whatever the decoder still held was let go with it: the pictures it gave
    // out after the stop never reach the display, and the buffers are empty.
    presenter->queue()->sync([] {});
    EXPECT_EQ(presenter->framesRendered(), shown);
    EXPECT_EQ(presenter->framesDropped(), dropped);
    EXPECT_EQ(presenter->bufferedVideoSeconds(), 0.0);
  }
}

}  // namespace
}  // namespace zorva
