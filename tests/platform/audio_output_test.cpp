// Audio output: the manual output's pulls, what happens to what the callback
// produced (short, foreign, failed, volume), the null output's own pacing, and
// the ALSA backend on ALSA's null device.

#include <gtest/gtest.h>
#include <zorva/platform/AudioOutput.h>

#include "support/AudioFormats.h"
#include "support/Wait.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zp = zorva::platform;
using zp::AudioOutput;
using zp::AudioStreamBasicDescription;
using zp::AudioTimeStamp;
using zp::ManualAudioOutput;
using zp::OSStatus;

namespace {

using zorva::testsupport::linearPCM;

// One record per render callback: the timestamp passed in, the frames asked, and buffer 0's byte
// size and the buffer count as seen before the after hook can alter them.
struct Call {
  AudioTimeStamp time;
  uint32_t frames;
  uint32_t bytes;
  uint32_t buffers;
};

// A callback that writes sample index i of the stream as the value (i % 30000)
// on every channel, and records each call.
struct Source {
  // Interleaved int16 samples written per frame; each test sets it to the output format's channel
  // count, since the fill loop writes frames * channels samples into buffer 0.
  uint32_t channels = 2;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;
  // Runs after the fill and the record, and its status becomes the callback's return; the tests
  // use it to shrink, grow, redirect or empty the buffer list, or to fail.
  std::function<OSStatus(zp::AudioBufferList&)> after;  // to alter the output

  zp::AudioOutputRenderCallback callback() {
    // sampleTime is taken as the index of the call's first frame, so consecutive calls write one
    // continuous ramp: a call at sampleTime 256 for 3 frames writes 256, 257, 258 on every
    // channel, wrapping at 30000 to stay within int16.
    return [this](const AudioTimeStamp& t, uint32_t frames, zp::AudioBufferList& io) {
      auto* s = static_cast<int16_t*>(io.buffers[0].data);
      for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c) {
          s[f * channels + c] = int16_t((int64_t(t.sampleTime) + f) % 30000);
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded under the lock because the null and ALSA outputs call back on their own thread
        // while the test reads calls.
        calls.push_back({t, frames, io.buffers[0].dataByteSize, io.numberBuffers()});
      }
      // Notified after the lock is released, so a woken waiter does not block on it.
      changed.notify_all();
      return after ? after(io) : zp::kAudioNoErr;
    };
  }

  // Returns false once the support patience runs out, so callers ASSERT on it instead of hanging.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, zorva::testsupport::kPatience, [&] { return calls.size() >= n; });
  }

  // Copies the records under the lock; the manual output tests read calls directly, since render
  // runs the callback on the test's own thread.
  std::vector<Call> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// Builds an output on "test:" and returns it as a ManualAudioOutput; a failed make or another kind
// of output records a non-fatal failure and yields null, which callers then ASSERT on.
std::unique_ptr<ManualAudioOutput> manual(Source& src, const AudioStreamBasicDescription& format) {
  std::unique_ptr<AudioOutput> out;
  EXPECT_EQ(AudioOutput::make(format, src.callback(), &out, "test:"), zp::kAudioNoErr);
  auto* m = dynamic_cast<ManualAudioOutput*>(out.get());
  EXPECT_NE(m, nullptr);
  if (!m) return nullptr;
  // Ownership is moved only after the dynamic_cast confirmed the type, so the static_cast is
  // exact.
  return std::unique_ptr<ManualAudioOutput>(static_cast<ManualAudioOutput*>(out.release()));
}

TEST(AudioOutputTest, ManualOutputPullsTheCallbackWithTheFramesAsked) {
  Source src;
  auto out = manual(src, linearPCM(44100, 2));
  ASSERT_TRUE(out);
  // 16-bit stereo: 2 channels × 2 bytes = 4 bytes per frame.
  EXPECT_EQ(out->format().bytesPerFrame, 4u);
  EXPECT_EQ(out->deviceSampleRate(), 44100.0);
  // Before start, render returns empty and never reaches the callback.
  EXPECT_TRUE(out->render(256).empty());  // not started: no callback
  EXPECT_TRUE(src.calls.empty());

  ASSERT_EQ(out->start(), zp::kAudioNoErr);
  EXPECT_TRUE(out->isRunning());
  // The asks include a single frame and the odd count 333, and the sample time must advance by
  // each: 0, 256, 257, 1281, 5377.
  const uint32_t asks[] = {256, 1, 1024, 4096, 333};
  double expectSample = 0;
  for (uint32_t frames : asks) {
    const std::vector<int16_t> got = out->render(frames);
    ASSERT_EQ(got.size(), size_t(frames) * 2);
    const Call& c = src.calls.back();
    EXPECT_EQ(c.frames, frames);
    EXPECT_EQ(c.bytes, frames * 4);
    EXPECT_EQ(c.buffers, 1u);
    EXPECT_EQ(c.time.sampleTime, expectSample);
    EXPECT_TRUE(c.time.flags & zp::kAudioTimeStampSampleTimeValid);
    for (uint32_t f = 0; f < frames; ++f) {
      ASSERT_EQ(got[2 * f], int16_t((int64_t(expectSample) + f) % 30000));
      ASSERT_EQ(got[2 * f + 1], got[2 * f]);
    }
    expectSample += frames;
  }
  const size_t calls = src.calls.size();
  // Zero frames and one more than kAudioOutputMaximumFramesPerSlice are both refused, with an
  // empty result and no callback.
  EXPECT_TRUE(out->render(0).empty());
  EXPECT_TRUE(out->render(zp::kAudioOutputMaximumFramesPerSlice + 1).empty());
  EXPECT_EQ(src.calls.size(), calls);

  // A new start counts from 0; after stop nothing is pulled.
  ASSERT_EQ(out->stop(), zp::kAudioNoErr);
  EXPECT_FALSE(out->isRunning());
  EXPECT_TRUE(out->render(64).empty());
  EXPECT_EQ(src.calls.size(), calls);
  ASSERT_EQ(out->start(), zp::kAudioNoErr);
  out->render(64);
  // A stop followed by a start resets the sample counter, so the first pull after the restart is
  // stamped 0.
  EXPECT_EQ(src.calls.back().time.sampleTime, 0.0);
}

TEST(AudioOutputTest, WhatTheCallbackLeavesIsPlayedWithVolumeAndSilenceForTheRest) {
  Source src;
  src.channels = 1;
  auto out = manual(src, linearPCM(48000, 1));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->start(), zp::kAudioNoErr);
  // Priming render so the case loop can read where the previous call ended.
  out->render(16);  // sample values 0..15

  // The output plays from whatever pointer the callback leaves in buffer 0, so in the own memory
  // case every sample comes out as 1000.
  std::vector<int16_t> own(64, 1000);
  struct Case {
    const char* what;
    std::function<OSStatus(zp::AudioBufferList&)> after;
    float volume;
    std::function<int16_t(uint32_t i, int16_t written)> expect;
  };
  // The cases run in order on one running output, each rendering 32 mono frames at the volume set
  // just before it.
  const Case cases[] = {
      {"as written", nullptr, 1.0f, [](uint32_t, int16_t w) { return w; }},
      {"half volume", nullptr, 0.5f, [](uint32_t, int16_t w) { return int16_t(std::lround(w * 0.5f)); }},
      {"silent volume", nullptr, 0.0f, [](uint32_t, int16_t) { return int16_t(0); }},
      {"short",
       [](zp::AudioBufferList& io) {
         // 10 bytes is 5 mono int16 frames, so frames 0 to 4 keep their values and the other 27
         // are silence.
         io.buffers[0].dataByteSize = 10;
         return zp::kAudioNoErr;
       },
       1.0f, [](uint32_t i, int16_t w) { return i < 5 ? w : int16_t(0); }},
      {"longer than asked",
       [](zp::AudioBufferList& io) {
         // A size beyond the 32 frames asked is clamped: all 32 samples play as written and
         // nothing more is read.
         io.buffers[0].dataByteSize = 1 << 20;
         return zp::kAudioNoErr;
       },
       1.0f, [](uint32_t, int16_t w) { return w; }},
      {"own memory",
       [&own](zp::AudioBufferList& io) {
         io.buffers[0].data = own.data();
         return zp::kAudioNoErr;
       },
       1.0f, [](uint32_t, int16_t) { return int16_t(1000); }},
      {"failed", [](zp::AudioBufferList&) { return OSStatus(-1); }, 1.0f, [](uint32_t, int16_t) { return int16_t(0); }},
      {"no buffers",
       [](zp::AudioBufferList& io) {
         // With no buffers left, the whole slice is silence, the same result as the failing status
         // of -1.
         io.buffers.clear();
         return zp::kAudioNoErr;
       },
       1.0f, [](uint32_t, int16_t) { return int16_t(0); }},
  };
  for (const Case& c : cases) {
    src.after = c.after;
    ASSERT_EQ(out->setVolume(c.volume), zp::kAudioNoErr);
    // The ramp continues from the previous call's sampleTime plus frames; after the priming render
    // of 16 frames the first case starts at 16.
    const auto first = int64_t(src.calls.back().time.sampleTime + src.calls.back().frames);
    const std::vector<int16_t> got = out->render(32);
    ASSERT_EQ(got.size(), 32u) << c.what;
    for (uint32_t i = 0; i < 32; ++i) {
      // The written value is recomputed from the ramp; at half volume a written 33 gives
      // lround(16.5) = 17.
      ASSERT_EQ(got[i], c.expect(i, int16_t((first + i) % 30000))) << c.what << " " << i;
    }
  }
  // A volume just above 1 is refused with kAudioParamError, and the 1.0 from the last case stays
  // in force.
  EXPECT_EQ(out->setVolume(1.01f), zp::kAudioParamError);
  EXPECT_EQ(out->volume(), 1.0f);
}

TEST(AudioOutputTest, NullOutputCallsBackPacedByItsOwnClockUntilStopped) {
  Source src;
  std::unique_ptr<AudioOutput> out;
  // "null:" gives an output that is not manual and calls back from its own thread.
  ASSERT_EQ(AudioOutput::make(linearPCM(44100, 2), src.callback(), &out, "null:"), zp::kAudioNoErr);
  EXPECT_EQ(dynamic_cast<ManualAudioOutput*>(out.get()), nullptr);
  ASSERT_EQ(out->start(), zp::kAudioNoErr);
  ASSERT_TRUE(src.waitFor(4));
  ASSERT_EQ(out->stop(), zp::kAudioNoErr);
  EXPECT_FALSE(out->isRunning());
  const auto calls = src.snapshot();
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].frames, 1024u);
    // Fixed 1024-frame slices, so sample times run 0, 1024, 2048 and so on.
    EXPECT_EQ(calls[i].time.sampleTime, double(i) * 1024);
    if (i > 0) {
      // Due times follow the sample times, to the nanosecond's rounding; only a
      // render thread that fell more than four slices behind skips ahead.
      const double slice = 1024 * 1e9 / 44100;
      // The host-time difference is taken as signed; a gap more than 2 ns from one slice is
      // allowed only when it exceeds four slices.
      const double gap = double(int64_t(calls[i].time.hostTime - calls[i - 1].time.hostTime));
      if (std::abs(gap - slice) > 2.0) EXPECT_GT(gap, 4 * slice) << "call " << i;
    }
  }
  // Nothing after stop() returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // 60 ms covers more than two slices, so any call after stop would show up here.
  EXPECT_EQ(src.snapshot().size(), calls.size());
  // Restart counts from 0.
  ASSERT_EQ(out->start(), zp::kAudioNoErr);
  ASSERT_TRUE(src.waitFor(calls.size() + 1));
  out.reset();
  // The first record after the old count is the first call of the restarted run.
  EXPECT_EQ(src.snapshot()[calls.size()].time.sampleTime, 0.0);
}

TEST(AudioOutputTest, AlsaNullDeviceIsPulledPeriodByPeriod) {
  Source src;
  std::unique_ptr<AudioOutput> out;
  const OSStatus s = AudioOutput::make(linearPCM(48000, 2), src.callback(), &out, "alsa:null");
  // Skipped, not failed, where ALSA cannot open its null PCM.
  if (s == zp::kAudioHardwareBadDeviceError) GTEST_SKIP() << "ALSA cannot open its null PCM here";
  ASSERT_EQ(s, zp::kAudioNoErr);
  ASSERT_EQ(out->start(), zp::kAudioNoErr);
  ASSERT_TRUE(src.waitFor(6));
  ASSERT_EQ(out->stop(), zp::kAudioNoErr);
  const auto calls = src.snapshot();
  double expect = 0;
  for (const Call& c : calls) {
    EXPECT_GT(c.frames, 0u);
    EXPECT_LE(c.frames, zp::kAudioOutputMaximumFramesPerSlice);
    // Every call is the same size, one device period.
    EXPECT_EQ(c.frames, calls[0].frames);  // one device period each time
    EXPECT_EQ(c.bytes, c.frames * 4);
    EXPECT_EQ(c.time.sampleTime, expect);
    expect += c.frames;
  }
  // A second start after stop must deliver at least two more calls.
  ASSERT_EQ(out->start(), zp::kAudioNoErr);  // and again
  ASSERT_TRUE(src.waitFor(calls.size() + 2));
}

TEST(AudioOutputTest, RefusesBadFormatsAndDevices) {
  Source src;
  std::unique_ptr<AudioOutput> out;
  AudioStreamBasicDescription aac = linearPCM(44100, 2);
  aac.formatID = zp::kAudioFormatMPEG4AAC;
  AudioStreamBasicDescription floatPCM = linearPCM(44100, 2);
  floatPCM.formatFlags = zp::kAudioFormatFlagIsFloat;
  floatPCM.bitsPerChannel = 32;
  // AAC, 32-bit float, a zero rate and zero channels are each refused with FormatNotSupported, and
  // out is left null.
  for (const auto& f : {aac, floatPCM, linearPCM(0, 2), linearPCM(44100, 0)}) {
    EXPECT_EQ(AudioOutput::make(f, src.callback(), &out, "test:"), zp::kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(out, nullptr);
  }
  // Unknown names, a null device with a suffix, "wav:" and an ALSA PCM that does not exist are all
  // refused as bad devices.
  for (const char* device : {"speaker", "nope:", "null:x", "wav:", "alsa:zorva-no-such-pcm"}) {
    EXPECT_EQ(AudioOutput::make(linearPCM(44100, 2), src.callback(), &out, device), zp::kAudioHardwareBadDeviceError)
        << device;
    EXPECT_EQ(out, nullptr);
  }
  // A null callback and a null out pointer are both parameter errors.
  EXPECT_EQ(AudioOutput::make(linearPCM(44100, 2), nullptr, &out, "test:"), zp::kAudioParamError);
  EXPECT_EQ(AudioOutput::make(linearPCM(44100, 2), src.callback(), nullptr, "test:"), zp::kAudioParamError);

  // The default device is process-wide state, so it is saved and restored to keep later tests on
  // "alsa:default".
  const std::string saved = AudioOutput::defaultDevice();
  EXPECT_EQ(saved, "alsa:default");
  AudioOutput::setDefaultDevice("test:");
  // The three-argument make uses the default device, so switching it to "test:" yields a manual
  // output.
  ASSERT_EQ(AudioOutput::make(linearPCM(22050, 1), src.callback(), &out), zp::kAudioNoErr);
  EXPECT_NE(dynamic_cast<ManualAudioOutput*>(out.get()), nullptr);
  AudioOutput::setDefaultDevice(saved);
}

}  // namespace
