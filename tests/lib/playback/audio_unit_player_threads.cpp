// The audio-unit player's presentation-time bookkeeping with its three threads
// at once: a feeding thread storing blocks, a render thread playing them and the
// main queue reporting the time heard (run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <zorva/platform/AudioOutput.h>
#include <zorva/platform/Queue.h>

#include "playback/AudioUnitPlayer.h"
#include "playback/ZORVAudioDataPrerollBuffer.h"

namespace zorva {
namespace {

using namespace platform;

constexpr uint32_t kFrames = 1024;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kBlockBytes = kFrames * kChannels * 2;

struct Heard : AudioUnitPlayerDelegate {
  std::mutex mutex;
  std::vector<MediaTime> rendered;
  void didFinishConvertingAudioSampleAtTime(MediaTime) override {}
  void didRenderAudioSampleAtTime(MediaTime t) override {
    std::lock_guard lock(mutex);
    rendered.push_back(t);
  }
};

TEST(AudioUnitPlayerThreads, FeedingRenderingAndReportingRace) {
  auto player = std::make_shared<AudioUnitPlayer>();
  auto heard = std::make_shared<Heard>();
  auto preroll = std::make_shared<ZORVAudioDataPrerollBuffer>("audio");
  player->setDelegate(heard);
  player->setPrerollBuffer(preroll);
  player->setOutputDevice("test:");
  player->setMaxSecondsOfAudioLatency(1);  // 48 blocks: the feeder also clears the ring now and then
  AudioStreamBasicDescription pcm;
  pcm.sampleRate = 44100;
  pcm.formatID = kAudioFormatLinearPCM;
  pcm.channelsPerFrame = kChannels;
  ASSERT_EQ(player->prepareWithFormat(&pcm), 0);
  auto* out = dynamic_cast<ManualAudioOutput*>(player->output());
  ASSERT_NE(out, nullptr);
  out->render(kFrames);  // blocks are stored once the output has asked once
  player->setPlaybackStarted(true);

  constexpr int kBlocks = 3000;
  std::atomic<bool> fed{false};
  // Block n holds the value n % 30000 and is stamped n ms.
  std::thread feeder([&] {
    std::vector<int16_t> block(kFrames * kChannels);
    for (int n = 0; n < kBlocks; ++n) {
      std::fill(block.begin(), block.end(), int16_t(n % 30000));
      preroll->popBufferWith(reinterpret_cast<const uint8_t*>(block.data()), kBlockBytes, MediaTime::make(n, 1000));
      if (n % 7 == 0) std::this_thread::yield();
    }
    fed.store(true);
  });
  std::vector<int16_t> firstSamples;
  std::thread renderer([&] {
    while (!fed.load() || player->ringFillCount() >= kBlockBytes) {
      const auto samples = out->render(kFrames);
      if (!samples.empty() && samples.front() != 0) firstSamples.push_back(samples.front());
    }
  });
  // The main queue reports what is heard while both run.
  for (int i = 0; i < 200 && !fed.load(); ++i) {
    drainMainQueue();
    std::this_thread::yield();
  }
  feeder.join();
  renderer.join();
  drainMainQueue();

  // What was played came in order (ring clears let blocks go, never repeat or
  // reorder them), and the time heard only went forward, naming blocks fed.
  EXPECT_FALSE(firstSamples.empty());
  EXPECT_TRUE(std::is_sorted(firstSamples.begin(), firstSamples.end()));
  std::lock_guard lock(heard->mutex);
  ASSERT_FALSE(heard->rendered.empty());
  EXPECT_TRUE(std::is_sorted(heard->rendered.begin(), heard->rendered.end())) << "the clock went back";
  for (const MediaTime& t : heard->rendered) {
    ASSERT_TRUE(t.isNumeric());
    EXPECT_GE(t.seconds(), 0.0);
    EXPECT_LT(t.seconds(), kBlocks / 1000.0);
  }
  player->stop();
}

}  // namespace
}  // namespace zorva
