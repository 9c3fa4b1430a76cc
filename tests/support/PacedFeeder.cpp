/*
 * Builds short test media by encoding synthetic-camera frames to H.264 and a tone to AAC, each
 * unit prefixed for pushing as a tag body, and feeds it to a TestServer stream. Video and audio
 * are merged in timestamp order, with audio first on ties, and timecodes are milliseconds after
 * kTimecodeBase. pushAllAtOnce sends everything at once. PacedFeeder either sends up to a chosen
 * time through pushUntil or runs a thread that sends each unit when its time comes, optionally
 * looping. nextTime and pushNext share the indexes v_, a_ and passStart_, and must be called in
 * that order.
 */
#include "support/PacedFeeder.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <zorv/testserver/TestServer.h>
#include <zorva/platform/CompressionSession.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/SyntheticCamera.h>

#include "support/PlaybackMedia.h"

namespace zorva::testsupport {

using namespace platform;

// The encoder callback may run on another thread, so samples are collected under a local mutex.
std::shared_ptr<const TestMedia> makeTestMedia(const TestMediaShape& shape) {
  auto media = std::make_shared<TestMedia>();
  media->width = shape.width;
  media->height = shape.height;
  media->framesPerSecond = shape.framesPerSecond;
  media->sampleRate = 44100;
  media->channels = 2;
  const double seconds = shape.seconds;
  // Rounds up: 1.01 s at 30 fps makes 31 frames.
  const int frames = int(std::ceil(seconds * media->framesPerSecond));

  std::mutex mutex;
  std::vector<MediaSampleRef> samples;
  int32_t status = 0;
  auto session = CompressionSession::create(
      media->width, media->height,
      [&](int32_t s, uint32_t, const MediaSampleRef& sample) {
        if (s == 0 && sample) {
          std::lock_guard guard(mutex);
          samples.push_back(sample);
        }
      },
      &status);
  // On any setup failure the media carries only its size and rates, with empty video and audio
  // lists.
  if (!session) return media;
  session->setAverageBitRate(1'200'000);
  session->setExpectedFrameRate(media->framesPerSecond);
  session->setMaxKeyFrameInterval(shape.keyFrameInterval);
  session->setRealTime(true);
  if (session->prepareToEncodeFrames() != kVTNoErr) return media;
  for (int i = 0; i < frames; ++i) {
    auto image = PixelBuffer::allocate(size_t(media->width), size_t(media->height), kPixelFormat32BGRA);
    SyntheticCamera::drawTestPattern(*image, uint64_t(i));
    const int32_t encoded = session->encodeFrame(image, MediaTime::make(i, media->framesPerSecond),
                                                 MediaTime::make(1, media->framesPerSecond));
    if (encoded != kVTNoErr) break;  // the frames so far make the media
  }
  // completeFrames runs before the samples are read so that pending output has reached the
  // callback.
  session->completeFrames();
  session->invalidate();

  std::lock_guard guard(mutex);
  if (samples.empty()) return media;
  // The codec setup comes from the first sample's format description, with its avcC appended after
  // the 5-byte prefix.
  const auto format = samples.front()->videoFormatDescription();
  if (!format) return media;
  media->videoConfig = {0x17, 0x00, 0x00, 0x00, 0x00};
  const auto avcc = format->avcC();
  media->videoConfig.insert(media->videoConfig.end(), avcc.begin(), avcc.end());
  for (size_t i = 0; i < samples.size(); ++i) {
    TestMedia::Frame frame;
    frame.index = i;
    frame.key = samples[i]->isKeyFrame();
    // The prefix's first byte differs between key frames and other frames.
    frame.body = {uint8_t(frame.key ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00};
    frame.body.insert(frame.body.end(), samples[i]->data(), samples[i]->data() + samples[i]->size());
    media->video.push_back(std::move(frame));
  }

  const int rateIndex = 4;  // 44100 Hz
  // With 2 channels: (2<<11)|(4<<7)|(2<<3) = 4096+512+16 = 4624, stored big-endian as 0x12 0x10.
  const uint16_t asc = uint16_t((2 << 11) | (rateIndex << 7) | (media->channels << 3));
  media->audioConfig = {0xAF, 0x00, uint8_t(asc >> 8), uint8_t(asc & 0xff)};
  // Units of 1024 samples: 2 s at 44100 Hz needs ceil(86.13) = 87.
  const size_t units = size_t(std::ceil(seconds * media->sampleRate / 1024.0));
  for (auto& unit : encodeToneAAC(media->sampleRate, media->channels, units, 440.0)) {
    std::vector<uint8_t> body{0xAF, 0x01};
    body.insert(body.end(), unit.begin(), unit.end());
    media->audio.push_back(std::move(body));
  }
  return media;
}

std::shared_ptr<const TestMedia> liveTestMedia(double seconds) {
  static std::mutex mutex;
  static std::shared_ptr<const TestMedia> made;
  static double madeSeconds = 0;
  std::lock_guard guard(mutex);
  // The media is cached and rebuilt only for a longer request, so asking for 5 s and then 3 s
  // returns the 5 s media both times.
  if (!made || seconds > madeSeconds) {
    TestMediaShape shape;
    shape.seconds = seconds;
    made = makeTestMedia(shape);
    madeSeconds = seconds;
  }
  return made;
}

void pushAllAtOnce(testserver::TestServer& server, const std::string& stream, const TestMedia& m) {
  server.pushVideo(stream, PacedFeeder::kTimecodeBase, m.videoConfig);
  server.pushAudio(stream, PacedFeeder::kTimecodeBase, m.audioConfig);
  size_t v = 0, a = 0;
  while (v < m.video.size() || a < m.audio.size()) {
    // 1e9 puts a finished track last. Video frame 3 at 30 fps gets a timecode 100 ms after the
    // base.
    const double vTime = v < m.video.size() ? double(v) / m.framesPerSecond : 1e9;
    const double aTime = a < m.audio.size() ? double(a) * 1024.0 / m.sampleRate : 1e9;
    const uint64_t timecode = PacedFeeder::kTimecodeBase + uint64_t(std::llround(std::min(vTime, aTime) * 1000.0));
    if (aTime <= vTime) {
      server.pushAudio(stream, timecode, m.audio[a++]);
    } else {
      server.pushVideo(stream, timecode, m.video[v++].body);
    }
  }
}

PacedFeeder::PacedFeeder(testserver::TestServer& server, std::string stream, std::shared_ptr<const TestMedia> media,
                         bool loop)
    : server_(server), stream_(std::move(stream)), media_(std::move(media)), loop_(loop) {}

PacedFeeder::~PacedFeeder() { stop(); }

void PacedFeeder::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void PacedFeeder::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void PacedFeeder::setPaused(bool paused) { paused_.store(paused); }

double PacedFeeder::nextTime() {
  const TestMedia& m = *media_;
  // When both tracks are finished, looping moves passStart_ on by the longer track's length and
  // restarts both indexes. Without looping, or with empty media, it returns -1.
  if (v_ >= m.video.size() && a_ >= m.audio.size()) {
    const double passLength =
        std::max(double(m.video.size()) / m.framesPerSecond, double(m.audio.size()) * 1024.0 / m.sampleRate);
    if (!loop_ || passLength <= 0) return -1;
    passStart_ += passLength;
    v_ = a_ = 0;
  }
  const double vTime = v_ < m.video.size() ? double(v_) / m.framesPerSecond : 1e9;
  const double aTime = a_ < m.audio.size() ? double(a_) * 1024.0 / m.sampleRate : 1e9;
  return passStart_ + std::min(vTime, aTime);
}

void PacedFeeder::pushNext(double next) {
  const TestMedia& m = *media_;
  const double vTime = v_ < m.video.size() ? double(v_) / m.framesPerSecond : 1e9;
  const double aTime = a_ < m.audio.size() ? double(a_) * 1024.0 / m.sampleRate : 1e9;
  // `next` includes passStart_, so timecodes keep rising across loops. The side is chosen from the
  // same indexes nextTime used, so it matches the time it returned.
  const uint64_t timecode = kTimecodeBase + uint64_t(std::llround(next * 1000.0));
  if (aTime <= vTime) {
    server_.pushAudio(stream_, timecode, m.audio[a_++]);
  } else {
    server_.pushVideo(stream_, timecode, m.video[v_++].body);
    lastVideoTime_ = next;
    videoSent_.fetch_add(1);
  }
}

double PacedFeeder::pushUntil(double seconds) {
  if (!configured_) {
    configured_ = true;
    server_.pushVideo(stream_, kTimecodeBase, media_->videoConfig);
    server_.pushAudio(stream_, kTimecodeBase, media_->audioConfig);
  }
  // The 1e-9 tolerance keeps a unit due exactly at `seconds` from being missed through rounding.
  for (double next = nextTime(); next >= 0 && next <= seconds + 1e-9; next = nextTime()) pushNext(next);
  if (nextTime() < 0) finished_.store(true);
  // Returns the time of the last video frame pushed, not `seconds`.
  return lastVideoTime_;
}

void PacedFeeder::run() {
  using Clock = std::chrono::steady_clock;
  configured_ = true;
  server_.pushVideo(stream_, kTimecodeBase, media_->videoConfig);
  server_.pushAudio(stream_, kTimecodeBase, media_->audioConfig);
  auto begun = Clock::now();
  while (!stop_.load()) {
    const double next = nextTime();
    if (next < 0) break;
    if (paused_.load()) {
      const auto pausedAt = Clock::now();
      while (paused_.load() && !stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Moving `begun` on by the pause's length keeps the remaining units spaced from the resume,
      // rather than sending a burst of overdue ones.
      begun += Clock::now() - pausedAt;
      continue;
    }
    const auto due = begun + std::chrono::microseconds(int64_t(next * 1e6));
    if (Clock::now() < due) {
      // Sleeps at most 5 ms and then checks again, so stop and pause are noticed within about 5
      // ms.
      std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(5)));
      continue;
    }
    pushNext(next);
  }
  // finished_ is set both when the media runs out and when stop() ends the loop.
  finished_.store(true);
}

}  // namespace zorva::testsupport
