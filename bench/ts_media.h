// The media bench_ts muxes and our side of it: 10 s of H.264 and AAC fed to the
// transport-stream packetizer, its write queue drained into memory. Shared by
// bench_ts (timed against libavformat) and count_ts (run under an instruction
// counter).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include <zorv/push_publish_media.h>
#include <zorv/push_publish_session.h>
#include <zorv/push_publish_ts.h>

namespace tsbench {

using Bytes = std::vector<uint8_t>;

// One access unit; ms serves as both presentation and decode time, and key is set on every audio
// frame and on one video frame in 30.
struct Frame {
  bool video;
  bool key;
  uint64_t ms;
  Bytes data;
};

const uint8_t kAsc[2] = {0x11, 0x88};  // AAC LC, 48 kHz, mono

inline std::vector<Frame> makeMedia() {
  // The fixed seed makes the media identical on every run, so both muxers and every measurement
  // see the same bytes.
  std::mt19937 rng(7);
  auto fill = [&](Bytes& b, size_t n) {  // no zero bytes: no start code by accident
    for (size_t i = 0; i < n; i++) b.push_back(uint8_t(1 + rng() % 255));
  };
  // Appends a four-byte start code, the header bytes and then n filler bytes.
  auto unit = [&](Bytes& b, std::initializer_list<uint8_t> head, size_t n) {
    b.insert(b.end(), {0, 0, 0, 1});
    b.insert(b.end(), head);
    fill(b, n);
  };
  std::vector<Frame> video, audio;
  // There are 300 video frames at i*100/3 ms, which is 30 fps over 10 s with integer truncation:
  // i=1 gives 33, i=2 gives 66 and i=3 gives 100.
  for (int i = 0; i < 300; i++) {
    Frame f{true, i % 30 == 0, uint64_t(i) * 100 / 3, {}};
    unit(f.data, {0x09, uint8_t(f.key ? 0x10 : 0x30)}, 0);
    // A keyframe carries three more units, the last with 60000 filler bytes; every other frame
    // carries a single unit of 4000 to 7999 bytes.
    if (f.key) {
      unit(f.data, {0x67, 0x64, 0x00, 0x1F}, 12);
      unit(f.data, {0x68, 0xEE}, 3);
      unit(f.data, {0x65, 0x88}, 60000);
    } else {
      unit(f.data, {0x41, 0x9A}, 4000 + rng() % 4000);
    }
    video.push_back(std::move(f));
  }
  // There are 469 frames of 1024 samples at 48 kHz. Adding 24000 before dividing by 48000 rounds
  // to the nearest ms: i=1 gives 1048000/48000 = 21, and i=468 gives 9984.
  for (int i = 0; i < 469; i++) {
    Frame f{false, true, (uint64_t(i) * 1024 * 1000 + 24000) / 48000, {}};
    // Each audio payload is 300 to 449 bytes.
    fill(f.data, 300 + rng() % 150);
    audio.push_back(std::move(f));
  }
  std::vector<Frame> all;
  size_t v = 0, a = 0;
  // Merges the two lists by ms, taking video first on a tie; once one list runs out, the rest of
  // the other follows.
  while (v < video.size() || a < audio.size()) {
    bool takeVideo = a >= audio.size() || (v < video.size() && video[v].ms <= audio[a].ms);
    all.push_back(std::move(takeVideo ? video[v++] : audio[a++]));
  }
  return all;
}

// Built once on the first call and shared by every later call, so generating the media stays out
// of the measured muxing.
inline const std::vector<Frame>& media() {
  static const std::vector<Frame> m = makeMedia();
  return m;
}

// ---- ours ----

inline size_t muxOurs(const std::vector<Frame>& frames, Bytes& sink) {
  // Follows the same contract as muxLibav: sink holds the stream and the result is its size, or 0
  // on any failure.
  sink.clear();
  PushPublishSessionZORV* s = pushPublishSessionZORVNew();
  if (s == nullptr) return 0;
  // Stream index 0 is the session's only stream and carries both the video and the audio.
  bool ok = pushPublishSessionZORVAddStream(s) == 0;
  pushPublishSessionZORVStreamSetVideoCodecId(s, 0, PUSH_PUBLISH_VIDEO_CODEC_AVC);
  pushPublishSessionZORVStreamSetAudioCodecId(s, 0, PUSH_PUBLISH_AUDIO_CODEC_AAC);
  pushPublishSessionZORVStreamSetAudioSampleRate(s, 0, 48000);
  pushPublishSessionZORVStreamSetAudioChannels(s, 0, 1);
  ok = ok && pushPublishSessionTSPacketizerPrepare(s) == 0;
  // Copies each queued message's bytes into sink and reports them written so the next message
  // comes up; it returns false as soon as the session refuses a count.
  auto drain = [&] {
    while (PushPublishMessage* m = pushPublishSessionZORVGetMessagesToWrite(s)) {
      uint32_t n = pushPublishSessionZORVGetMessagesToWriteLen(s, m);
      const uint8_t* p = pushPublishSessionZORVGetMessagesToWritePtr(s, m);
      sink.insert(sink.end(), p, p + n);
      if (pushPublishSessionZORVIncrementMessageBytesWritten(s, m, n) != 0) return false;
    }
    return true;
  };
  // The queue is drained after every frame, so it never holds more than one frame's output, and
  // the loop stops at the first failure.
  for (size_t i = 0; ok && i < frames.size(); i++) {
    const Frame& f = frames[i];
    const uint32_t failed =
        f.video ? pushPublishSessionTSPacketizerAddVideoFrame(s, 0, f.ms, f.ms, f.key ? 1 : 2, f.data.data(),
                                                              uint32_t(f.data.size()))
                : pushPublishSessionTSPacketizerAddAudioFrame(s, 0, f.ms, f.data.data(), uint32_t(f.data.size()));
    ok = failed == 0 && drain();
  }
  // Teardown also runs after a failure, so the session is freed on every path past the null check.
  PushPublishStream* stream = pushPublishSessionZORVGetStream(s, 0);
  pushPublishSessionTSPacketizerFreeSessions(s, stream);
  pushPublishSessionZORVDestroy(s);
  return ok ? sink.size() : 0;
}

}  // namespace tsbench
