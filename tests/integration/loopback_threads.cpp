// The SDK's whole loop in one process: the SDK object broadcasts the synthetic
// camera and the tone microphone to the loopback test server, which relays the
// stream to a ZORVPlayer drawing into a headless view with a manual display link
// and a manual audio output, driven tick by tick from here. Every picture shown
// carries the camera's frame index; the audio played must be the tone.
//
// Gaps: an index may be missing from the pictures shown only when a frame was
// reported dropped on the way (the camera's late frames and the encoder's
// skips, on the SDK object; the player's dropped frames). Under load the
// pictures shown fall behind the camera instead (the manual audio output's
// clock runs at the loop's pace, and the player shows one frame per tick):
// that is delay, not a gap. Runs under TSan too (a _threads file).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zorv/testserver/TestServer.h>
#include <zorva/platform/AudioInputQueue.h>
#include <zorva/platform/AudioOutput.h>
#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/CapturePermissions.h>
#include <zorva/platform/DisplayLink.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/SyntheticCamera.h>
#include <zorva/platform/View.h>

#include "playback/AudioUnitPlayer.h"
#include "playback/QVEPlayer.h"
#include "playback/ZORVPlayerInternals.h"
#include "support/PlaybackMedia.h"
#include "support/PlayerHarness.h"
#include "support/ProcessEntries.h"
#include "support/ServerConfig.h"
#include "support/Wait.h"
#include "zorva/broadcast/ZorvaCastrel.h"
#include "zorva/capture/ZORVH264Encoder.h"
#include "zorva/playback/ZORVPlayer.h"

namespace zorva {
namespace {

using namespace std::chrono;
using platform::CaptureMediaType;
using platform::CapturePermissions;
using testsupport::countEntries;
using testsupport::RecordingPlayerCallback;
using testsupport::threadNames;

constexpr int kWidth = 352, kHeight = 288, kFps = 15;

class BroadcastRecorder : public ZORVBroadcastStatusCallback {
 public:
  void onZORVStatus(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(s->state());
    changed_.notify_all();
  }
  void onZORVError(const std::shared_ptr<ZORVBroadcastStatus>& s) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(s->error() ? s->error()->code : -1);
    changed_.notify_all();
  }
  bool waitForState(uint64_t state, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return std::find(states_.begin(), states_.end(), state) != states_.end(); });
  }
  std::vector<int64_t> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint64_t> states_;
  std::vector<int64_t> errors_;
};

TEST(Loopback, BroadcastPlaysBackThroughTheServerInOrderWithTheTone) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  platform::CaptureDevice::useDevices("test:");
  platform::AudioInputQueue::setDefaultDevice("test:");
  CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Video, platform::kCaptureAuthorizationAuthorized);
  CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Audio, platform::kCaptureAuthorizationAuthorized);
  std::string error;
  // One view for the camera preview and the player: two GL views drawing
  // from their own threads at once upset the software rasterizer under ASan.
  // Its GL up before the threads are counted: the driver's threads stay.
  auto view = platform::View::makeHeadless(kWidth, kHeight, &error);
  ASSERT_TRUE(view && view->waitForContext(&error)) << error;

  auto sdk = ZorvaCastrel::sharedInstance();
  // The worker pool starts on first use and stays: start it before counting.
  std::promise<void> poolStarted;
  platform::globalAsync([&] { poolStarted.set_value(); });
  poolStarted.get_future().wait();
  const std::string threadsBeforeNames = threadNames();
  const size_t threadsBefore = countEntries("/proc/self/task");
  const size_t fdsBefore = countEntries("/proc/self/fd");
  auto config = testsupport::serverConfig(server.host(), server.port());
  config->setVideoWidth(kWidth);
  config->setVideoHeight(kHeight);
  config->setVideoFrameRate(kFps);
  config->setVideoBitrate(800000);
  config->setAudioSampleRate(0);
  config->setAudioBitrate(0);
  config->setAudioChannels(1);
  auto broadcast = std::make_shared<BroadcastRecorder>();
  sdk->setConfig(config);
  sdk->setCameraView(view);
  sdk->startStreaming(broadcast);
  ASSERT_TRUE(broadcast->waitForState(ZORVBroadcastStateBroadcasting, testsupport::kPatience));
  // Frames the player will show are captured after this (it starts at a key
  // frame sent after it joined), so every drop that can explain a gap counts.
  const uint64_t broadcastDropsBefore = sdk->droppedVideoFrameCount();

  auto player = ZORVPlayer::make();
  player->setDisplayLinkDevice("test:");
  player->setAudioOutputDevice("test:");
  player->setCaptureLastRenderedFrame(true);
  player->setPlayerView(view);
  auto playing = std::make_shared<RecordingPlayerCallback>();
  player->play(*testsupport::playConfig(server.host(), server.port()), playing);
  ASSERT_TRUE(playing->waitForState(ZORVPlayerStateBuffering, testsupport::kPatience));
  auto stream = ZORVPlayerInternals::streamPlayer(*player);
  ASSERT_TRUE(stream);

  // Display periods of 1/kFps s: the output plays a period's audio, the clock
  // reaches the player, the link ticks. About four seconds; longer until two
  // seconds of pictures were shown, since under load the camera drops frames
  // and the first key frame after the player joined comes later (a minute at
  // most: a play that shows nothing stops the loop there).
  std::vector<int16_t> played;
  std::optional<uint64_t> firstIndex, lastIndex;
  uint64_t shown = 0, unreadable = 0, gaps = 0, backwards = 0;
  uint64_t encodedAtFirst = 0, encodedAtLast = 0;
  uint64_t broadcastDrops = 0, playerDrops = 0;  // when the last picture was shown
  const auto& encoder = sdk->h264Encoder();
  int periods = 0;
  const auto loopStart = steady_clock::now();
  const auto giveUp = loopStart + testsupport::kPatience;
  for (; (periods < 4 * kFps || shown < 2 * uint64_t(kFps)) && steady_clock::now() < giveUp; ++periods) {
    const uint64_t renderedBefore = stream->framesRendered();
    if (auto audio = stream->audioPlayer()) {
      if (auto* out = dynamic_cast<platform::ManualAudioOutput*>(audio->output())) {
        const auto pcm = out->render(uint32_t(out->format().sampleRate / kFps));
        played.insert(played.end(), pcm.begin(), pcm.end());
      }
    }
    platform::drainMainQueue();
    if (auto* link = dynamic_cast<platform::ManualDisplayLink*>(stream->displayLink().get())) link->tick();
    std::this_thread::sleep_for(microseconds(1'000'000 / kFps));
    if (stream->framesRendered() == renderedBefore) continue;
    auto image = player->getLastRenderedImage();
    const auto index = image ? platform::SyntheticCamera::readFrameIndex(*image) : std::nullopt;
    if (!index) {
      ++unreadable;
      continue;
    }
    ++shown;
    if (!firstIndex) {
      firstIndex = index;
      encodedAtFirst = encoder->frameEncodeCount();
    } else if (*index <= *lastIndex) {
      ++backwards;
    } else {
      gaps += *index - *lastIndex - 1;
    }
    lastIndex = index;
    encodedAtLast = encoder->frameEncodeCount();
    broadcastDrops = sdk->droppedVideoFrameCount() - broadcastDropsBefore;
    playerDrops = stream->framesDropped();
  }
  EXPECT_EQ(unreadable, 0u);
  EXPECT_EQ(backwards, 0u);
  // Where the pictures stopped, when none or too few were shown: the player's
  // state and counts, what was encoded, and what the server sent each connection.
  const auto whereItStopped = [&] {
    std::ostringstream o;
    o << "frames shown in " << periods << " periods ("
      << duration_cast<milliseconds>(steady_clock::now() - loopStart).count() << " ms); player state "
      << int(stream->playState()) << ", rendered " << stream->framesRendered() << ", dropped "
      << stream->framesDropped() << ", buffered " << stream->bufferedSeconds() << " s, audio player "
      << bool(stream->audioPlayer()) << ", audio clock " << stream->audioClockSeconds() << " s, last picture "
      << stream->lastRenderedVideoSeconds() << " s, bytes received " << stream->bytesReceived() << "; encoded "
      << encoder->frameEncodeCount() << ", dropped broadcasting "
      << sdk->droppedVideoFrameCount() - broadcastDropsBefore << "; audio samples played " << played.size();
    for (const auto& c : server.connections()) {
      o << "; server connection " << c.id << " sent video " << c.sent.video << " (key " << c.sent.videoKeyFrames
        << ", held back " << c.sent.videoHeldBack << "), audio " << c.sent.audio;
    }
    return o.str();
  };
  EXPECT_GE(shown, uint64_t(kFps)) << whereItStopped();
  ASSERT_TRUE(firstIndex);
  // Every missing index is accounted for by a reported drop. What was encoded
  // and not shown meanwhile waits in the player's buffers (the delay).
  EXPECT_LE(gaps, broadcastDrops + playerDrops)
      << "indexes " << *firstIndex << ".." << *lastIndex << ", " << shown << " shown; dropped: " << broadcastDrops
      << " broadcasting (" << encoder->frameSkipCount() << " skipped by the encoder), " << playerDrops
      << " by the player";
  RecordProperty("missing_indexes", std::to_string(gaps));
  RecordProperty("frames_dropped_broadcasting", std::to_string(broadcastDrops));
  RecordProperty("frames_dropped_playing", std::to_string(playerDrops));
  RecordProperty("frames_encoded_while_shown", std::to_string(encodedAtLast - encodedAtFirst));
  RecordProperty("seconds_buffered_at_end", std::to_string(stream->bufferedSeconds()));

  // The tone, after the first second (start-up and the encoder's priming).
  const uint32_t channels = stream->audioPlayer() && stream->audioPlayer()->output()
                                ? stream->audioPlayer()->output()->format().channelsPerFrame
                                : 1;
  const double rate = stream->audioPlayer() && stream->audioPlayer()->output()
                          ? stream->audioPlayer()->output()->format().sampleRate
                          : 48000;
  // Quarter seconds of sound (an underrun under load plays silence, which
  // would read as a lower tone), after the first second.
  const size_t frames = played.size() / channels;
  ASSERT_GT(frames, size_t(2 * rate)) << "seconds of audio played";
  const size_t chunk = size_t(rate / 4);
  std::vector<double> tones;
  for (size_t at = size_t(rate); at + chunk <= frames; at += chunk) {
    const int16_t* p = played.data() + at * channels;
    const size_t quiet = size_t(std::count_if(p, p + chunk * channels, [](int16_t v) { return std::abs(v) < 64; }));
    if (quiet * 10 < chunk * channels) tones.push_back(testsupport::toneFrequency(p, chunk, channels, rate));
  }
  ASSERT_GE(tones.size(), 2u) << "quarter seconds of sound";
  std::sort(tones.begin(), tones.end());
  EXPECT_NEAR(tones[tones.size() / 2], 440.0, 5.0);

  // Stop both; nothing is left running.
  player->stop();
  EXPECT_TRUE(playing->waitForState(ZORVPlayerStateIdle, testsupport::kPatience));
  sdk->endStreaming(nullptr);
  EXPECT_FALSE(sdk->isStreaming());
  EXPECT_TRUE(broadcast->errors().empty());
  sdk->setCameraView(nullptr);
  stream.reset();
  player.reset();
  platform::drainMainQueue();
  server.stop();
  testsupport::waitUntil(
      [&] { return countEntries("/proc/self/task") <= threadsBefore && countEntries("/proc/self/fd") <= fdsBefore; });
  EXPECT_LE(countEntries("/proc/self/task"), threadsBefore)
      << "before: " << threadsBeforeNames << "\nafter: " << threadNames();
  EXPECT_LE(countEntries("/proc/self/fd"), fdsBefore);
  CapturePermissions::shared().reset();
}

}  // namespace
}  // namespace zorva
