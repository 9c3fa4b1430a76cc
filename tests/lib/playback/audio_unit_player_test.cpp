// The audio-unit player over the manual output: what each render call plays,
// the ring's latency cap, and the rendered-time clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <zorva/platform/AudioOutput.h>
#include <zorva/platform/Queue.h>

#include "playback/AudioUnitPlayer.h"
#include "playback/ZORVAudioDataPrerollBuffer.h"
#include "support/PlaybackMedia.h"

namespace zorva {
namespace {

using namespace platform;

constexpr uint32_t kFrames = 1024;  // one 4096-byte stereo block per render

struct Clock : AudioUnitPlayerDelegate {
  std::vector<MediaTime> converted, rendered;
  void didFinishConvertingAudioSampleAtTime(MediaTime t) override { converted.push_back(t); }
  void didRenderAudioSampleAtTime(MediaTime t) override { rendered.push_back(t); }
};

class AudioUnitPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    player = std::make_shared<AudioUnitPlayer>();
    clock = std::make_shared<Clock>();
    preroll = std::make_shared<ZORVAudioDataPrerollBuffer>("audio");
    player->setDelegate(clock);
    player->setPrerollBuffer(preroll);
    player->setOutputDevice("test:");
  }

  void preparePcm(uint32_t channelCount = 2) {
    channels = channelCount;
    AudioStreamBasicDescription pcm;
    pcm.sampleRate = 44100;
    pcm.formatID = kAudioFormatLinearPCM;
    pcm.channelsPerFrame = channels;
    ASSERT_EQ(player->prepareWithFormat(&pcm), 0);
    out = dynamic_cast<ManualAudioOutput*>(player->output());
    ASSERT_NE(out, nullptr);
  }

  // One block of 1024 frames (4096 bytes in stereo) whose samples all hold `value`.
  void feed(int16_t value, int64_t ms) {
    std::vector<int16_t> block(kFrames * channels, value);
    preroll->popBufferWith(reinterpret_cast<const uint8_t*>(block.data()), uint32_t(block.size() * 2),
                           MediaTime::make(ms, 1000));
  }

  std::shared_ptr<AudioUnitPlayer> player;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<ZORVAudioDataPrerollBuffer> preroll;
  ManualAudioOutput* out = nullptr;
  uint32_t channels = 2;
};

TEST_F(AudioUnitPlayerTest, LatencyCapInBlocks) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 48}, {1, 48}, {2, 96}, {3, 144}, {4, 192}, {10, 192}};
  for (auto [seconds, blocks] : cases) {
    player->setMaxSecondsOfAudioLatency(seconds);
    EXPECT_EQ(player->maxSecondsOfAudioLatency(), blocks) << seconds;
  }
}

TEST_F(AudioUnitPlayerTest, SilenceUntilStartedAndOnUnderrunThenTheRingInOrder) {
  preparePcm();
  feed(100, 10);  // before any render call: dropped
  EXPECT_EQ(player->ringFillCount(), 0u);
  out->render(kFrames);
  feed(200, 20);
  feed(300, 30);
  EXPECT_EQ(player->ringFillCount(), 8192u);
  EXPECT_TRUE(player->minimumBufferAttained());
  auto silent = out->render(kFrames);  // not started: silence, nothing consumed
  EXPECT_EQ(silent, std::vector<int16_t>(kFrames * 2, 0));
  EXPECT_EQ(player->ringFillCount(), 8192u);

  player->setPlaybackStarted(true);
  EXPECT_EQ(out->render(kFrames), std::vector<int16_t>(kFrames * 2, 200));
  EXPECT_EQ(out->render(2 * kFrames), std::vector<int16_t>(4 * kFrames, 0));  // asks more than held
  EXPECT_EQ(player->ringFillCount(), 4096u);
  EXPECT_EQ(out->render(kFrames), std::vector<int16_t>(kFrames * 2, 300));
  drainMainQueue();
  // The offset after the first block is the second block's start.
  EXPECT_EQ(clock->converted, (std::vector<MediaTime>{MediaTime::make(20, 1000), MediaTime::make(30, 1000)}));
  ASSERT_FALSE(clock->rendered.empty());
  EXPECT_EQ(clock->rendered.front(), MediaTime::make(30, 1000));
}

TEST_F(AudioUnitPlayerTest, GainMuteAndSoftClip) {
  preparePcm();
  player->setPlaybackStarted(true);
  out->render(kFrames);
  struct Case {
    float volume;
    bool muted;
    int16_t in;
    int16_t expected;
  };
  const Case cases[] = {
      {1.0f, false, 32767, 32767},  // unity: bit exact
      {1.0f, false, -1234, -1234},
      {0.5f, false, 32767, 22527},  // 1.5 * 0.5 - 0.5 * 0.125 = 0.6875 of full scale, truncated
      {2.0f, false, 16384, 32767},  // half scale and above clips
      {2.0f, false, -20000, -32767},
      {1.0f, true, 32767, 0},
  };
  for (const Case& c : cases) {
    player->setVolume(c.volume);
    player->setMuted(c.muted);
    feed(c.in, 0);
    EXPECT_EQ(out->render(kFrames)[5], c.expected) << c.volume << " " << c.in;
    EXPECT_EQ(player->ringFillCount(), 0u);  // consumed, muted or not
  }
}

TEST_F(AudioUnitPlayerTest, BlocksBeyondTheLatencyCapClearTheRing) {
  preparePcm();
  player->setMaxSecondsOfAudioLatency(1);  // 48 blocks
  out->render(kFrames);
  for (int i = 0; i < 49; ++i) feed(int16_t(i), i);
  EXPECT_EQ(player->ringFillCount(), 49u * 4096);
  feed(4242, 100);  // 49 held > 48: the ring is cleared first
  player->setPlaybackStarted(true);
  EXPECT_EQ(out->render(kFrames), std::vector<int16_t>(kFrames * 2, 4242));
  EXPECT_EQ(player->ringFillCount(), 0u);
}

TEST_F(AudioUnitPlayerTest, AudioPiledUpBeyondTheLimitIsLetGoDownToTheReserve) {
  // 44.1 kHz stereo: 176400 bytes a second; the limit is 0.3 s (52920 bytes)
  // beyond the request, the reserve 0.15 s (26460 bytes), dropped in blocks.
  struct Case {
    int blocks;      // held when the render call comes (4096 bytes, 23.2 ms each)
    int16_t played;  // the block that render call plays
    uint32_t left;   // bytes held after it
  };
  const Case cases[] = {
      {2, 0, 4096},           // a normal fill: untouched
      {13, 0, 12u * 4096},    // 53248 bytes: within request + limit (57016)
      {14, 6, 7u * 4096},     // 57344: over; 57344 - 4096 - 26460 = 26788 -> 6 blocks dropped
      {122, 114, 7u * 4096},  // 2.8 s piled up (under the latency cap): back to ~0.16 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    SetUp();
    preparePcm();
    out->render(kFrames);
    for (int i = 0; i < c.blocks; ++i) feed(int16_t(i), 1000 + i * 23);
    player->setPlaybackStarted(true);
    EXPECT_EQ(out->render(kFrames), std::vector<int16_t>(kFrames * 2, c.played));
    EXPECT_EQ(player->ringFillCount(), c.left);
    drainMainQueue();
    // The clock follows: it reports the block after the one just played.
    ASSERT_FALSE(clock->rendered.empty());
    EXPECT_EQ(clock->rendered.back(), MediaTime::make(1000 + (c.played + 1) * 23, 1000));
    // Steady feeding at the output's pace keeps the reduced backlog.
    for (int i = 0; i < 5; ++i) {
      feed(int16_t(1000 + i), 5000 + i * 23);
      out->render(kFrames);
    }
    EXPECT_EQ(player->ringFillCount(), c.left);
  }
}

TEST_F(AudioUnitPlayerTest, TheClockAndTheTrimFollowBlocksOfAnySize) {
  // Blocks of 1024 frames are 2048, 4096 and 12288 bytes in mono, stereo and
  // 5.1; the 8 MiB ring is no multiple of the last, so its blocks wrap.
  for (const uint32_t channelCount : {1u, 2u, 6u}) {
    SCOPED_TRACE(channelCount);
    SetUp();
    preparePcm(channelCount);
    const uint32_t blockBytes = kFrames * channelCount * 2;
    out->render(kFrames);
    player->setPlaybackStarted(true);
    // Past a lap of the ring and a bit, three blocks ahead of the output; then
    // the ring runs dry.
    const int blocks = int(AudioUnitPlayer::kRingBytes / blockBytes) + 20;
    int next = 0;  // value and time (ms) of block n: n
    for (; next < 3; ++next) feed(int16_t(next), next);
    for (int played = 0; played < blocks + 3; ++played) {
      if (next < blocks + 3) {
        feed(int16_t(next), next);
        ++next;
      }
      const auto samples = out->render(kFrames);
      ASSERT_EQ(samples, std::vector<int16_t>(kFrames * channelCount, int16_t(played))) << played;
      if (played % 512 == 0 || played >= blocks) drainMainQueue();
    }
    // Each report names the block after the one played, and none goes back a
    // lap when the ring ran dry where an old block had been.
    ASSERT_FALSE(clock->rendered.empty());
    EXPECT_EQ(clock->rendered.back(), MediaTime::make(blocks + 2, 1000));
    EXPECT_TRUE(std::is_sorted(clock->rendered.begin(), clock->rendered.end())) << "the clock went back";
    const size_t reported = clock->rendered.size();

    // A backlog is trimmed in whole blocks: the next render call plays one
    // whole block and the clock names the one after it.
    const int piled = int(0.6 * 44100 * 2 * channelCount / blockBytes) + 2;
    for (int i = 0; i < piled; ++i) feed(int16_t(10000 + i), 10000 + i);
    const auto samples = out->render(kFrames);
    const int16_t heard = samples.front();
    EXPECT_GT(heard, 10000);
    EXPECT_EQ(samples, std::vector<int16_t>(kFrames * channelCount, heard));
    drainMainQueue();
    ASSERT_GT(clock->rendered.size(), reported);
    EXPECT_EQ(clock->rendered.back(), MediaTime::make(heard + 1, 1000));
  }
}

TEST_F(AudioUnitPlayerTest, DecodesAacAndStopsTwice) {
  const auto aac = testsupport::aacDescription(44100, 2);
  ASSERT_EQ(player->prepareWithFormat(&aac), 0);
  EXPECT_TRUE(player->useConverter());
  out = dynamic_cast<ManualAudioOutput*>(player->output());
  ASSERT_NE(out, nullptr);
  out->render(kFrames);
  const auto units = testsupport::encodeToneAAC(44100, 2, 12);
  for (size_t i = 0; i < units.size(); ++i) {
    preroll->appendData(units[i].data(), uint32_t(units[i].size()), MediaTime::make(int64_t(i) * 1024, 44100));
    preroll->popBuffer();
  }
  EXPECT_EQ(clock->converted.size(), units.size());
  player->setPlaybackStarted(true);
  std::vector<int16_t> played;
  for (int i = 0; i < 10; ++i) {
    auto s = out->render(kFrames);
    played.insert(played.end(), s.begin(), s.end());
  }
  EXPECT_NEAR(testsupport::toneFrequency(played.data() + 4096, played.size() / 2 - 2048, 2, 44100), 440.0, 3.0);
  EXPECT_EQ(player->stop(), 0);
  // The stopped output stays with the player (a caller holding the player may
  // still read it) and is not started again.
  ASSERT_EQ(player->output(), out);
  EXPECT_FALSE(out->isRunning());
  EXPECT_NE(player->startAUGraph(), kAudioNoErr);
  EXPECT_FALSE(out->isRunning());
  EXPECT_EQ(player->stop(), 0);
  EXPECT_EQ(player->ringFillCount(), 0u);
  preroll->popBufferWith(units[0].data(), uint32_t(units[0].size()), MediaTime::zero());  // after stop: ignored
}

TEST_F(AudioUnitPlayerTest, RefusedFormatBuildsNothing) {
  AudioStreamBasicDescription bad = testsupport::aacDescription(44100, 2);
  bad.channelsPerFrame = 12;
  EXPECT_EQ(player->prepareWithFormat(&bad), -1);
  EXPECT_EQ(player->output(), nullptr);
}

}  // namespace
}  // namespace zorva
