#include <zorva/platform/MediaPlayer.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/HlsTestServer.h"
#include "support/Wait.h"

using namespace zorva::platform;
using zorva::testsupport::HlsTestServer;
using zorva::testsupport::kPatience;
using zorva::testsupport::waitUntil;
using namespace std::chrono_literals;

namespace {

struct Events {
  std::mutex mutex;
  std::vector<MediaPlayerEvent> seen;
  std::atomic<bool> onMainQueue{true};

  MediaPlayerEventHandler handler() {
    return [this](MediaPlayerEvent e, const std::string&) {
      if (!mainQueue()->isCurrent()) onMainQueue = false;
      std::lock_guard guard(mutex);
      seen.push_back(e);
    };
  }
  bool waitFor(MediaPlayerEvent e, std::chrono::milliseconds limit = kPatience) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard guard(mutex);
        for (auto s : seen)
          if (s == e) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool has(MediaPlayerEvent e) {
    std::lock_guard guard(mutex);
    for (auto s : seen)
      if (s == e) return true;
    return false;
  }
};

class MediaPlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::filesystem::temp_directory_path() / ("zorva-hls-" + std::to_string(::getpid()));
    made_ = zorva::testsupport::makeHlsFolder(folder_.string(), 3);
    certs_ = zorva::testsupport::makeTestCertificates((folder_ / "certs").string());
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }
  void SetUp() override {
    ASSERT_TRUE(made_) << "ffmpeg could not make the HLS stream";
    server_ = std::make_unique<HlsTestServer>(folder_.string());
    ASSERT_TRUE(server_->start());
  }

  MediaPlayerOptions options() {
    MediaPlayerOptions o;
    o.audioDevice = "null:";
    return o;
  }

  static inline std::filesystem::path folder_;
  static inline bool made_ = false;
  static inline bool certs_ = false;
  std::unique_ptr<HlsTestServer> server_;
};

TEST(MediaPlayerAddress, OnlyHttpAndHttpsAreAccepted) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080/live.m3u8", true},
      {"HTTPS://example.com/a.m3u8", true},
      {"", false},
      {"file:///etc/passwd", false},
      {"ftp://host/live.m3u8", false},
      {"concat:http://a|http://b", false},
      {"pipe:0", false},
      {"data:application/vnd.apple.mpegurl,#EXTM3U", false},
      {"crypto+http://host/a.ts", false},
      {"http://", false},
      {"http:///path", false},
      {"http://host/a b", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    std::string error;
    auto player = MediaPlayer::make(c.address, {}, &error);
    EXPECT_EQ(MediaPlayer::isPlayableAddress(c.address), c.ok) << c.address;
    EXPECT_EQ(player != nullptr, c.ok) << c.address;
    if (!c.ok) EXPECT_FALSE(error.empty()) << c.address;
  }
}

TEST_F(MediaPlayerTest, PlaysToTheLayerInOrderAndStops) {
  auto player = MediaPlayer::make(server_->url(), options());
  ASSERT_TRUE(player);
  std::string error;
  auto view = View::makeHeadless(160, 120, &error);
  if (view) view->insertLayer(player->layer(), 0);
  Events events;
  player->setEventHandler(events.handler());
  player->play();
  ASSERT_TRUE(events.waitFor(MediaPlayerEvent::ReadyToPlay));
  EXPECT_TRUE(player->isReady());
  // Pictures keep coming, in presentation order. On a loaded machine the short
  // stream may be shown to its end before the ready event is seen here, so the
  // order is checked on every look rather than by a later time than at ready.
  double previous = player->lastFrameTime();
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (player->framesRendered() < 20 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    const double now = player->lastFrameTime();
    EXPECT_GE(now, previous);
    previous = now;
  }
  EXPECT_GE(player->framesRendered(), 20u);
  EXPECT_GT(player->lastFrameTime(), 0.0);
  ASSERT_TRUE(player->layer()->contents());
  EXPECT_EQ(player->layer()->contents()->width(), 160u);
  EXPECT_EQ(player->layer()->contents()->height(), 120u);
  player->stop();
  EXPECT_FALSE(player->layer()->superview());
  uint64_t frames = player->framesRendered();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(player->framesRendered(), frames);
  EXPECT_TRUE(events.onMainQueue.load());
  EXPECT_FALSE(events.has(MediaPlayerEvent::Failed));
}

// Reads the WAV file the "wav:" output wrote: the left channel of 16-bit PCM.
std::vector<int16_t> readWavLeft(const std::filesystem::path& path, int* rate, int* channels) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return {};
  auto u16 = [&](size_t at) { return int(uint8_t(bytes[at])) | int(uint8_t(bytes[at + 1])) << 8; };
  *channels = u16(22);
  *rate = u16(24) | u16(26) << 16;
  size_t data = bytes.find("data", 12);
  if (data == std::string::npos || *channels < 1) return {};
  std::vector<int16_t> left;
  for (size_t at = data + 8; at + 2 * size_t(*channels) <= bytes.size(); at += 2 * size_t(*channels))
    left.push_back(int16_t(u16(at)));
  return left;
}

TEST_F(MediaPlayerTest, FramesShowInOrderByTheirDrawnIndexAndTheToneIs440Hz) {
  const auto wav = folder_ / ("out-" + std::to_string(::getpid()) + ".wav");
  auto o = options();
  o.audioDevice = "wav:" + wav.string();
  auto player = MediaPlayer::make(server_->url(), o);
  Events events;
  player->setEventHandler(events.handler());
  const auto played = std::chrono::steady_clock::now();
  player->play();
  ASSERT_TRUE(events.waitFor(MediaPlayerEvent::ReadyToPlay));
  // Sample the layer until the last frames of the 3 s stream: every index read
  // back is later than the one before.
  std::vector<int> seen;
  auto end = std::chrono::steady_clock::now() + kPatience;
  while ((seen.empty() || seen.back() < 70) && std::chrono::steady_clock::now() < end) {
    if (auto image = player->layer()->contents()) {
      int index = zorva::testsupport::readFrameIndex(image->baseAddress(), image->width(), image->height(),
                                                     image->bytesPerRow());
      if (seen.empty() || index != seen.back()) seen.push_back(index);
    }
    std::this_thread::sleep_for(5ms);
  }
  const auto lastSeen = std::chrono::steady_clock::now();
  const uint64_t rendered = player->framesRendered();
  player->stop();
  ASSERT_FALSE(seen.empty());
  // The first pictures can go by faster than the sampling while the video catches
  // up with sound that started first; the count shows none was left out.
  EXPECT_GE(rendered, uint64_t(seen.back()));
  EXPECT_GE(seen.back(), 70);
  // Paced by the sound, which the output plays in real time: picture 70 is 2.8 s
  // into the stream (25 a second), and no picture shows before the sound got to
  // its time, so it cannot show sooner than that after the play (2 s allows for
  // the sound buffered ahead). A slow machine shows it later, never sooner; a
  // player that ran through the pictures as they were decoded would show it at
  // once.
  EXPECT_GE(lastSeen - played, 2s);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << "at sample " << i;

  int rate = 0, channels = 0;
  auto left = readWavLeft(wav, &rate, &channels);
  ASSERT_GT(rate, 0);
  ASSERT_GT(left.size(), size_t(rate));  // more than a second of sound
  // Rising zero crossings over the middle of the recording (away from the
  // silent start and the cut at stop).
  size_t from = left.size() / 4, to = left.size() * 3 / 4;
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i)
    if (left[i - 1] < 0 && left[i] >= 0) ++crossings;
  double hz = crossings * double(rate) / double(to - from);
  EXPECT_NEAR(hz, 440.0, 5.0);
  std::filesystem::remove(wav);
}

// Pictures that are not 8-bit 4:2:0 (H.264 High 4:2:2 / 4:4:4, 10-bit) are
// converted and shown like the others: the drawn indexes read back in order.
TEST_F(MediaPlayerTest, PicturesOfOtherLayoutsAndDepthsPlay) {
  for (const char* format : {"yuv444p", "yuv420p10le"}) {
    const auto folder = folder_ / format;
    ASSERT_TRUE(zorva::testsupport::makeHlsFolder(folder.string(), 2, format)) << format;
    HlsTestServer server(folder.string());
    ASSERT_TRUE(server.start());
    auto player = MediaPlayer::make(server.url(), options());
    Events events;
    player->setEventHandler(events.handler());
    player->play();
    EXPECT_TRUE(events.waitFor(MediaPlayerEvent::ReadyToPlay)) << format;
    std::vector<int> seen;
    auto end = std::chrono::steady_clock::now() + kPatience;
    while ((seen.empty() || seen.back() < 40) && std::chrono::steady_clock::now() < end) {
      if (auto image = player->layer()->contents()) {
        int index = zorva::testsupport::readFrameIndex(image->baseAddress(), image->width(), image->height(),
                                                       image->bytesPerRow());
        if (seen.empty() || index != seen.back()) seen.push_back(index);
      }
      std::this_thread::sleep_for(5ms);
    }
    player->stop();
    EXPECT_FALSE(events.has(MediaPlayerEvent::Failed)) << format;
    ASSERT_FALSE(seen.empty()) << format;
    EXPECT_GE(seen.back(), 40) << format;
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << format << " at sample " << i;
  }
}

TEST_F(MediaPlayerTest, MissingPlaylistFails) {
  server_->playlistNotFound = true;
  auto player = MediaPlayer::make(server_->url(), options());
  Events events;
  player->setEventHandler(events.handler());
  player->play();
  EXPECT_TRUE(events.waitFor(MediaPlayerEvent::Failed));
  EXPECT_FALSE(player->isReady());
  player->stop();
}

TEST_F(MediaPlayerTest, StopFromTheEventHandler) {
  server_->playlistNotFound = true;
  auto player = MediaPlayer::make(server_->url(), options());
  std::atomic<bool> stopped{false};
  MediaPlayer* raw = player.get();
  player->setEventHandler([&](MediaPlayerEvent, const std::string&) {
    raw->stop();
    stopped = true;
  });
  player->play();
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (!stopped && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stopped.load());
}

TEST_F(MediaPlayerTest, StopReturnsWhileTheServerNeverAnswers) {
  server_->neverAnswer = true;
  auto o = options();
  o.ioTimeout = 60s;  // far beyond the wait below: only the interrupt can end it
  auto player = MediaPlayer::make(server_->url(), o);
  Events events;
  player->setEventHandler(events.handler());
  // A stop that waited for the read to time out would come back the timeout
  // after the play at the earliest, however fast the machine.
  const auto begin = std::chrono::steady_clock::now();
  player->play();
  ASSERT_TRUE(waitUntil([&] { return server_->requests.load() > 0; }));
  player->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, o.ioTimeout);
  EXPECT_FALSE(events.has(MediaPlayerEvent::ReadyToPlay));
}

// A slow server: answers that come late but within the read timeout still
// play; one later than the timeout fails the play; a stop while an answer is
// on its way returns at once.
TEST_F(MediaPlayerTest, SlowAnswers) {
  struct Case {
    const char* name;
    int answerMs;
    std::chrono::milliseconds ioTimeout;
    bool plays;
  } cases[] = {
      {"within the timeout", 300, 5000ms, true},
      {"past the timeout", 4000, 1000ms, false},
  };
  for (const auto& c : cases) {
    server_->slowAnswerMs = c.answerMs;
    auto o = options();
    o.ioTimeout = c.ioTimeout;
    auto player = MediaPlayer::make(server_->url(), o);
    Events events;
    player->setEventHandler(events.handler());
    player->play();
    auto expected = c.plays ? MediaPlayerEvent::ReadyToPlay : MediaPlayerEvent::Failed;
    EXPECT_TRUE(events.waitFor(expected)) << c.name;
    if (c.plays) {
      // Segments keep coming: the pictures go on past the first segment.
      auto end = std::chrono::steady_clock::now() + kPatience;
      while (player->framesRendered() < 40 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
      EXPECT_GE(player->framesRendered(), 40u) << c.name;
      EXPECT_FALSE(events.has(MediaPlayerEvent::Failed)) << c.name;
    } else {
      EXPECT_FALSE(events.has(MediaPlayerEvent::ReadyToPlay)) << c.name;
    }
    player->stop();
  }
}

TEST_F(MediaPlayerTest, StopReturnsWhileAnAnswerIsSlow) {
  server_->slowAnswerMs = 20000;
  auto o = options();
  o.ioTimeout = 60s;
  auto player = MediaPlayer::make(server_->url(), o);
  // A stop that waited for the answer would come back the answer's delay after
  // the play at the earliest, however fast the machine.
  const auto begin = std::chrono::steady_clock::now();
  player->play();
  ASSERT_TRUE(waitUntil([&] { return server_->requests.load() > 0; }));
  std::this_thread::sleep_for(100ms);  // most likely waiting for the answer by now
  player->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(server_->slowAnswerMs.load()));
  EXPECT_FALSE(player->isReady());
}

// A live playlist that stops growing is reloaded until the stall timeout, at
// its default, has passed on the player's stall clock since the last packet;
// then the stall is reported. The test moves that clock on by hand.
TEST_F(MediaPlayerTest, LiveStreamThatStopsGrowingStallsAfterTheDefaultTimeout) {
  server_->stallAfterSegments = 2;
  std::atomic<int64_t> clockNs{1'000'000'000};
  auto o = options();
  o.stallClock = [&clockNs] { return clockNs.load(); };
  const auto timeout = MediaPlayerOptions{}.stallTimeout;
  auto player = MediaPlayer::make(server_->url(), o);
  Events events;
  player->setEventHandler(events.handler());
  player->play();
  ASSERT_TRUE(events.waitFor(MediaPlayerEvent::ReadyToPlay));
  // The pictures of both segments shown but the few the decoder holds until
  // more come: every packet has been read by now.
  ASSERT_TRUE(waitUntil([&] { return player->framesRendered() >= 45; })) << player->framesRendered();
  const int64_t lastRead = clockNs.load();
  // A second at a time; the player looks at the clock while it waits to reload.
  while (!events.has(MediaPlayerEvent::Stalled) && clockNs.load() - lastRead < 2 * timeout / 1ns) {
    clockNs += int64_t(1'000'000'000);
    events.waitFor(MediaPlayerEvent::Stalled, 300ms);
  }
  ASSERT_TRUE(events.waitFor(MediaPlayerEvent::Stalled));
  EXPECT_GT(clockNs.load() - lastRead, timeout / 1ns);
  EXPECT_FALSE(events.has(MediaPlayerEvent::Ended));
  EXPECT_FALSE(events.has(MediaPlayerEvent::Failed));
  player->stop();
}

// A live playlist that is taken away while it plays: its reload fails and the
// play ends with the failure and its reason.
TEST_F(MediaPlayerTest, LivePlaylistTakenAwayFails) {
  server_->stallAfterSegments = 2;
  auto player = MediaPlayer::make(server_->url(), options());
  std::mutex mutex;
  std::string failure;
  Events events;
  auto record = events.handler();
  player->setEventHandler([&](MediaPlayerEvent e, const std::string& message) {
    if (e == MediaPlayerEvent::Failed) {
      std::lock_guard guard(mutex);
      failure = message;
    }
    record(e, message);
  });
  player->play();
  ASSERT_TRUE(events.waitFor(MediaPlayerEvent::ReadyToPlay));
  server_->playlistNotFound = true;
  ASSERT_TRUE(events.waitFor(MediaPlayerEvent::Failed));
  player->stop();
  std::lock_guard guard(mutex);
  EXPECT_NE(failure.find("404"), std::string::npos) << failure;
  EXPECT_FALSE(events.has(MediaPlayerEvent::Ended));
}

// A finished playlist plays to its last picture, then reports its end (and
// nothing else).
TEST_F(MediaPlayerTest, FinishedPlaylistPlaysEveryPictureThenEnds) {
  auto player = MediaPlayer::make(server_->url(), options());
  Events events;
  player->setEventHandler(events.handler());
  player->play();
  ASSERT_TRUE(events.waitFor(MediaPlayerEvent::Ended));
  EXPECT_EQ(player->framesRendered(), 75u);  // 3 s at 25 fps
  EXPECT_FALSE(events.has(MediaPlayerEvent::Failed));
  EXPECT_FALSE(events.has(MediaPlayerEvent::Stalled));
  player->stop();
}

// Streams whose segments are odd: each plays to its end without a crash or a
// hang, showing the pictures it holds and, where it has sound, the tone to the
// end. The cases play side by side.
TEST_F(MediaPlayerTest, OddSegmentsPlayToTheirEnd) {
  using zorva::testsupport::HlsPart;
  struct Case {
    const char* name;
    std::vector<HlsPart> parts;
    uint64_t minFrames, maxFrames;
    double toneSeconds;              // at least this much of the tone is heard
    const char* truncate = nullptr;  // a segment cut short
  };
  HlsPart mono;
  mono.channels = 1;
  HlsPart rate48;
  rate48.sampleRate = 48000;
  HlsPart silent;
  silent.audio = false;
  HlsPart blind;
  blind.video = false;
  HlsPart large;
  large.width = 320;
  large.height = 240;
  HlsPart four;
  four.segments = 4;
  HlsPart fourMono = four;
  fourMono.channels = 1;
  Case cases[] = {
      {"stereo then mono", {four, fourMono}, 96, 96, 3.5},
      {"44.1 then 48 kHz", {HlsPart{}, rate48}, 48, 48, 1.7},
      {"no audio", {silent}, 24, 24, 0},
      {"no video", {blind}, 0, 0, 0.8},
      {"sound stops", {HlsPart{}, silent}, 48, 48, 0.8},
      {"picture size changes", {HlsPart{}, large}, 48, 48, 1.7},
      {"a truncated segment", {four}, 24, 48, 1.0, "seg001.ts"},
  };
  struct Run {
    std::unique_ptr<HlsTestServer> server;
    std::unique_ptr<MediaPlayer> player;
    std::unique_ptr<Events> events;
    std::filesystem::path wav;
  };
  // ffmpeg writes the streams side by side too.
  std::vector<std::future<bool>> made;
  for (size_t i = 0; i < std::size(cases); ++i) {
    made.push_back(std::async(std::launch::async, [folder = folder_ / ("odd" + std::to_string(i)), &c = cases[i]] {
      return zorva::testsupport::makeHlsStream(folder.string(), c.parts);
    }));
  }
  std::vector<Run> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto folder = folder_ / ("odd" + std::to_string(i));
    ASSERT_TRUE(made[i].get()) << c.name;
    if (c.truncate) {
      const auto segment = folder / c.truncate;
      std::filesystem::resize_file(segment, std::filesystem::file_size(segment) * 3 / 5 + 7);
    }
    Run run;
    run.server = std::make_unique<HlsTestServer>(folder.string());
    ASSERT_TRUE(run.server->start());
    run.wav = folder / "out.wav";
    auto o = options();
    o.audioDevice = "wav:" + run.wav.string();
    run.player = MediaPlayer::make(run.server->url(), o);
    run.events = std::make_unique<Events>();
    run.player->setEventHandler(run.events->handler());
    run.player->play();
    runs.push_back(std::move(run));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    Run& run = runs[i];
    EXPECT_TRUE(run.events->waitFor(MediaPlayerEvent::Ended)) << c.name;
    run.player->stop();
    EXPECT_FALSE(run.events->has(MediaPlayerEvent::Failed)) << c.name;
    EXPECT_GE(run.player->framesRendered(), c.minFrames) << c.name;
    EXPECT_LE(run.player->framesRendered(), c.maxFrames) << c.name;
    if (c.toneSeconds > 0) {
      int rate = 0, channels = 0;
      const auto left = readWavLeft(run.wav, &rate, &channels);
      ASSERT_GT(rate, 0) << c.name;
      // The tone (peak about 4096, or 2900 from mono) is above 1000 for about
      // four in five samples; silence and lost sound are not.
      const auto loud = std::count_if(left.begin(), left.end(), [](int16_t v) { return std::abs(v) > 1000; });
      EXPECT_GE(double(loud) / rate, c.toneSeconds * 0.7) << c.name;
    }
  }
}

TEST_F(MediaPlayerTest, HttpsIsVerifiedAgainstTheCaFile) {
  ASSERT_TRUE(certs_) << "openssl could not make the test certificates";
  const auto certs = folder_ / "certs";
  HlsTestServer https(folder_.string());
  ASSERT_TRUE(https.useTls((certs / "server.pem").string(), (certs / "server.key").string()));
  ASSERT_TRUE(https.start());
  ASSERT_EQ(https.url().rfind("https://", 0), 0u);
  struct Case {
    const char* name;
    std::string caFile;
    bool plays;
  } cases[] = {
      {"test CA", (certs / "ca.pem").string(), true},
      {"a CA that signed nothing here", (certs / "other-ca.pem").string(), false},
      {"system bundle", "", false},
  };
  for (const auto& c : cases) {
    int requestsBefore = https.requests.load();
    auto o = options();
    o.caFile = c.caFile;
    auto player = MediaPlayer::make(https.url(), o);
    Events events;
    player->setEventHandler(events.handler());
    player->play();
    auto expected = c.plays ? MediaPlayerEvent::ReadyToPlay : MediaPlayerEvent::Failed;
    EXPECT_TRUE(events.waitFor(expected)) << c.name;
    player->stop();
    if (c.plays) {
      EXPECT_GT(player->framesRendered(), 0u) << c.name;
      EXPECT_FALSE(events.has(MediaPlayerEvent::Failed)) << c.name;
    } else {
      // Refused in the handshake: not even the playlist was asked for.
      EXPECT_FALSE(events.has(MediaPlayerEvent::ReadyToPlay)) << c.name;
      EXPECT_EQ(https.requests.load(), requestsBefore) << c.name;
    }
  }
}

}  // namespace
