// The microphone input queue: tone buffers and their times, AAC out of the
// queue decoded back to the tone, level metering, volume, stop/pause/restart,
// the buffer rules and the ALSA backend on ALSA's null device.

#include <gtest/gtest.h>
#include <zorva/platform/AudioInputQueue.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/PlaybackMedia.h"
#include "support/Wait.h"

namespace zp = zorva::platform;
using zp::AudioInputQueue;
using zp::AudioQueueBuffer;
using zp::AudioStreamBasicDescription;
using zp::AudioStreamPacketDescription;
using zp::AudioTimeStamp;
using zp::OSStatus;

namespace {

// Builds a signed, packed 16-bit linear PCM description with one frame per packet, for the given
// rate and channel count.
AudioStreamBasicDescription pcmFormat(double rate, uint32_t channels) {
  AudioStreamBasicDescription d;
  d.sampleRate = rate;
  d.formatID = zp::kAudioFormatLinearPCM;
  d.formatFlags = zp::kAudioFormatFlagIsSignedInteger | zp::kAudioFormatFlagIsPacked;
  d.framesPerPacket = 1;
  d.channelsPerFrame = channels;
  d.bitsPerChannel = 16;
  // Left at one channel's two bytes even for stereo. The tone test checks that
  // converterOutputFormat corrects this to two bytes times the channel count, for example 4 for
  // stereo.
  d.bytesPerFrame = d.bytesPerPacket = 2;  // as the capture engine states it, whatever the channels
  return d;
}

// Gives only the rate, the AAC format ID and the channel count. The queue fills in the rest, such
// as the 1024 frames per packet that the AAC test reads back.
AudioStreamBasicDescription aacFormat(double rate, uint32_t channels) {
  AudioStreamBasicDescription d;
  d.sampleRate = rate;
  d.formatID = zp::kAudioFormatMPEG4AAC;
  d.channelsPerFrame = channels;
  return d;
}

// What the callback received, copied out of the queue's buffers.
struct Recorder {
  struct Item {
    std::vector<uint8_t> bytes;
    AudioTimeStamp time;
    uint32_t packets = 0;
    std::vector<AudioStreamPacketDescription> descriptions;
    uint32_t capacity = 0;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Item> items;
  // When false, the callback stops putting buffers back. It is atomic because the test thread
  // writes it while the queue's callback thread reads it.
  std::atomic<bool> requeue{true};

  zp::AudioQueueInputCallback callback() {
    // The queue may reuse the buffer once it is enqueued again, so its bytes and descriptions are
    // copied out first.
    return [this](AudioInputQueue& q, AudioQueueBuffer* b, const AudioTimeStamp& t, uint32_t packets,
                  const AudioStreamPacketDescription* descs) {
      Item item;
      const auto* data = static_cast<const uint8_t*>(b->audioData);
      item.bytes.assign(data, data + b->audioDataByteSize);
      item.time = t;
      item.packets = packets;
      item.capacity = b->audioDataBytesCapacity;
      // The PCM tests expect no descriptions, and the AAC test expects exactly one per packet.
      if (descs) item.descriptions.assign(descs, descs + packets);
      bool again;
      {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(std::move(item));
        // Decided under the same lock as the push. A buffer handed back with zero packets, as stop
        // does, is never re-enqueued, which is how the tests see stop hand buffers back and keep
        // them.
        again = requeue && packets > 0;
      }
      // Notified after the lock is released, so a woken waitFor can take the mutex at once.
      changed.notify_all();
      if (again) EXPECT_EQ(q.enqueueBuffer(b), zp::kAudioNoErr);
    };
  }

  // Waits (a generous guard, not a measurement) until n items have come.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns true once n items have been recorded, or false if kPatience passes first.
    return changed.wait_for(lock, zorva::testsupport::kPatience, [&] { return items.size() >= n; });
  }

  std::vector<Item> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(items);
  }
};

// Allocates count buffers of the given size and enqueues each one. On failure the ASSERT macros
// return only from this helper, not from the calling test.
void addBuffers(AudioInputQueue& q, uint32_t bytes, int count = 3) {
  for (int i = 0; i < count; ++i) {
    AudioQueueBuffer* b = nullptr;
    ASSERT_EQ(q.allocateBuffer(bytes, &b), zp::kAudioNoErr);
    ASSERT_EQ(q.enqueueBuffer(b), zp::kAudioNoErr);
  }
}

// Frequency of the first channel by counting rising zero crossings.
using zorva::testsupport::toneFrequency;

// Joins the items from index from onward into one run of 16-bit samples, reading each item's bytes
// as samples, so interleaved channels stay interleaved.
std::vector<int16_t> samplesOf(const std::vector<Recorder::Item>& items, size_t from = 0) {
  std::vector<int16_t> s;
  for (size_t i = from; i < items.size(); ++i) {
    const auto* p = reinterpret_cast<const int16_t*>(items[i].bytes.data());
    s.insert(s.end(), p, p + items[i].bytes.size() / 2);
  }
  return s;
}

struct ToneCase {
  double rate;
  uint32_t channels;
  uint32_t bufferFrames;
  double hz;
};

class ToneInputTest : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ToneInputTest, BuffersCarryWholeFramesOfTheToneWithContiguousTimes) {
  const ToneCase tc = GetParam();
  Recorder rec;
  std::unique_ptr<AudioInputQueue> q;
  char device[64];
  // Names the test device with the tone frequency, for example "test:hz=440" for the first case.
  snprintf(device, sizeof device, "test:hz=%g", tc.hz);
  ASSERT_EQ(AudioInputQueue::newInput(pcmFormat(tc.rate, tc.channels), rec.callback(), &q, device), zp::kAudioNoErr);
  // The completed format describes interleaved frames of every channel.
  const AudioStreamBasicDescription& f = q->converterOutputFormat();
  EXPECT_EQ(f.bytesPerFrame, 2 * tc.channels);
  EXPECT_EQ(f.bytesPerPacket, 2 * tc.channels);
  EXPECT_EQ(q->maximumOutputPacketSize(), 2 * tc.channels);
  EXPECT_EQ(q->deviceSampleRate(), tc.rate);
  EXPECT_FALSE(q->isRunning());
  // Without effect, accepted, as the capture engine sets it on every format.
  EXPECT_EQ(q->setEncodeBitRate(64000), zp::kAudioNoErr);

  // Byte size for bufferFrames whole frames: 1024 stereo frames at 4 bytes each give 4096.
  const uint32_t bytes = tc.bufferFrames * f.bytesPerFrame;
  addBuffers(*q, bytes);
  ASSERT_EQ(q->start(), zp::kAudioNoErr);
  EXPECT_TRUE(q->isRunning());
  // With only three buffers enqueued, twelve deliveries can only arrive if the callback
  // re-enqueues and the queue reuses them.
  ASSERT_TRUE(rec.waitFor(12));
  ASSERT_EQ(q->stop(), zp::kAudioNoErr);
  EXPECT_FALSE(q->isRunning());

  auto items = rec.take();
  // Delivered buffers first, then the three handed back empty by stop().
  size_t delivered = 0;
  while (delivered < items.size() && items[delivered].packets > 0) ++delivered;
  ASSERT_GE(delivered, 12u);
  ASSERT_EQ(items.size() - delivered, 3u);
  for (size_t i = delivered; i < items.size(); ++i) EXPECT_TRUE(items[i].bytes.empty());

  // Each buffer should advance host time by bufferFrames * 1e9 / rate nanoseconds. For 1024 frames
  // at 44100 Hz that is about 23,219,955 ns, held to within 2 ns.
  const double nsPerFrame = 1e9 / tc.rate;
  for (size_t i = 0; i < delivered; ++i) {
    const auto& it = items[i];
    EXPECT_EQ(it.packets, tc.bufferFrames) << i;
    EXPECT_EQ(it.bytes.size(), bytes) << i;
    EXPECT_TRUE(it.descriptions.empty());
    // Sample time counts frames from start. With 300-frame buffers at 16000 Hz, buffer 2 starts at
    // 600.
    EXPECT_EQ(it.time.sampleTime, double(i) * tc.bufferFrames) << i;
    EXPECT_TRUE(it.time.flags & zp::kAudioTimeStampHostTimeValid);
    if (i > 0) {
      // The unsigned difference is cast to int64 first, so a host time that went backwards shows
      // as a negative step instead of a huge one.
      const double step = double(int64_t(it.time.hostTime - items[i - 1].time.hostTime));
      EXPECT_NEAR(step, tc.bufferFrames * nsPerFrame, 2.0) << i;
    }
  }
  const auto pcm = samplesOf(std::vector<Recorder::Item>(items.begin(), items.begin() + std::ptrdiff_t(delivered)));
  EXPECT_NEAR(toneFrequency(pcm, tc.channels, tc.rate), tc.hz, tc.hz * 0.01);
  // Every channel of a frame must hold the same sample as the first channel.
  for (size_t i = 0; i + tc.channels <= pcm.size(); i += tc.channels) {
    for (uint32_t c = 1; c < tc.channels; ++c) ASSERT_EQ(pcm[i], pcm[i + c]);
  }
}

// Covers mono and stereo, three rates, and a 300-frame buffer that is not a power of two.
INSTANTIATE_TEST_SUITE_P(Formats, ToneInputTest,
                         ::testing::Values(ToneCase{44100, 1, 1024, 440}, ToneCase{48000, 2, 1024, 1000},
                                           ToneCase{16000, 1, 300, 700}));

TEST(AudioInputQueueTest, StopHandsBuffersBackAndRestartCountsFromZeroWhilePauseGoesOn) {
  Recorder rec;
  std::unique_ptr<AudioInputQueue> q;
  ASSERT_EQ(AudioInputQueue::newInput(pcmFormat(44100, 1), rec.callback(), &q, "test:"), zp::kAudioNoErr);
  addBuffers(*q, 2048);
  ASSERT_EQ(q->start(), zp::kAudioNoErr);
  // Two deliveries, then a pause. Pause keeps the buffers in the queue, so none come back empty.
  ASSERT_TRUE(rec.waitFor(2));
  ASSERT_EQ(q->pause(), zp::kAudioNoErr);
  EXPECT_FALSE(q->isRunning());
  auto first = rec.take();
  for (const auto& it : first) EXPECT_GT(it.packets, 0u);  // pause keeps the buffers
  ASSERT_EQ(q->start(), zp::kAudioNoErr);
  ASSERT_TRUE(rec.waitFor(1));
  ASSERT_EQ(q->stop(), zp::kAudioNoErr);
  auto resumed = rec.take();
  // At least one delivery after resuming, plus the three buffers that stop hands back.
  ASSERT_GE(resumed.size(), 4u);
  // A mono 2048-byte buffer holds 1024 frames. After pause and start, the next sample time carries
  // on from the last one plus 1024 instead of restarting at zero.
  EXPECT_EQ(resumed.front().time.sampleTime, first.back().time.sampleTime + 1024);
  EXPECT_EQ(resumed.back().packets, 0u);

  // The callback above re-enqueued nothing that came back empty: enqueue again.
  ASSERT_EQ(q->start(), zp::kAudioNoErr);
  ASSERT_EQ(q->stop(), zp::kAudioNoErr);  // nothing enqueued: nothing comes back
  EXPECT_TRUE(rec.take().empty());
  // Fresh buffers after a stop: the first delivery starts again at sample time zero.
  addBuffers(*q, 2048);
  ASSERT_EQ(q->start(), zp::kAudioNoErr);
  ASSERT_TRUE(rec.waitFor(1));
  EXPECT_EQ(rec.take().front().time.sampleTime, 0.0);
  // Stopped while paused: the buffers come back on the caller's thread.
  ASSERT_EQ(q->pause(), zp::kAudioNoErr);
  // Drops whatever was delivered before the pause, so only the hand-backs remain to be counted.
  rec.take();
  ASSERT_EQ(q->stop(), zp::kAudioNoErr);
  auto back = rec.take();
  ASSERT_EQ(back.size(), 3u);
  for (const auto& it : back) EXPECT_EQ(it.packets, 0u);
}

TEST(AudioInputQueueTest, AACQueueGivesOneAccessUnitPerBufferThatDecodesToTheTone) {
  constexpr double kRate = 44100;
  constexpr double kHz = 1000;
  Recorder rec;
  std::unique_ptr<AudioInputQueue> q;
  ASSERT_EQ(AudioInputQueue::newInput(aacFormat(kRate, 1), rec.callback(), &q, "test:hz=1000,level=0.5"),
            zp::kAudioNoErr);
  const AudioStreamBasicDescription recordFormat = q->converterOutputFormat();
  EXPECT_EQ(recordFormat.formatID, zp::kAudioFormatMPEG4AAC);
  EXPECT_EQ(recordFormat.framesPerPacket, 1024u);
  // 768 bytes is the largest packet for this mono AAC queue. The stereo software encoder in the
  // next test reports twice that.
  EXPECT_EQ(q->maximumOutputPacketSize(), 768u);
  EXPECT_EQ(q->setHardwareCodecPolicy(zp::kAudioQueueHardwareCodecPolicy_PreferHardware), zp::kAudioNoErr);
  EXPECT_FALSE(q->usesSoftwareCodec());
  EXPECT_EQ(q->setEncodeBitRate(64000), zp::kAudioNoErr);
  // A bit rate of 1 is refused, while 64000 is accepted.
  EXPECT_EQ(q->setEncodeBitRate(1), zp::kAudioParamError);

  AudioQueueBuffer* small = nullptr;
  // One byte below maximumOutputPacketSize is refused, so every AAC buffer can hold the largest
  // packet.
  EXPECT_EQ(q->allocateBuffer(767, &small), zp::kAudioParamError);
  addBuffers(*q, q->maximumOutputPacketSize());
  ASSERT_EQ(q->start(), zp::kAudioNoErr);
  // The codec policy can only be changed while the queue is not running.
  EXPECT_EQ(q->setHardwareCodecPolicy(zp::kAudioQueueHardwareCodecPolicy_PreferSoftware),
            zp::kAudioQueueErr_InvalidRunState);
  ASSERT_TRUE(rec.waitFor(24));
  ASSERT_EQ(q->stop(), zp::kAudioNoErr);
  auto items = rec.take();
  while (!items.empty() && items.back().packets == 0) items.pop_back();
  ASSERT_GE(items.size(), 24u);

  zp::AudioConverterRef decoder;
  AudioStreamBasicDescription pcmOut = pcmFormat(kRate, 1);
  ASSERT_EQ(zp::AudioConverter::create(recordFormat, pcmOut, &decoder), zp::kAudioNoErr);
  std::vector<int16_t> decoded;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    // Each buffer holds exactly one access unit, with one packet description covering the whole
    // buffer from offset 0.
    ASSERT_EQ(it.packets, 1u) << i;
    ASSERT_EQ(it.descriptions.size(), 1u);
    EXPECT_EQ(it.descriptions[0].startOffset, 0);
    EXPECT_EQ(it.descriptions[0].dataByteSize, it.bytes.size());
    EXPECT_GT(it.bytes.size(), 0u);
    EXPECT_LE(it.bytes.size(), 768u);
    // Raw access units: no ADTS sync word in front.
    EXPECT_FALSE(it.bytes[0] == 0xFF && (it.bytes[1] & 0xF0) == 0xF0);
    // Sample times advance by one 1024-frame AAC packet per buffer. Host times advance by 1024 *
    // 1e9 / 44100, about 23,219,955 ns.
    EXPECT_EQ(it.time.sampleTime, double(i) * 1024) << i;
    if (i > 0) {
      EXPECT_NEAR(double(int64_t(it.time.hostTime - items[i - 1].time.hostTime)), 1024 * 1e9 / kRate, 2.0);
    }

    // Input procedure for the converter. The first call hands over this buffer's single access
    // unit, with a description spanning it. Any later call reports zero packets and a nonzero
    // status, so the converter stops asking for input during this fill.
    struct Feed {
      const std::vector<uint8_t>* au;
      bool given = false;
      AudioStreamPacketDescription desc{};
      static OSStatus proc(zp::AudioConverter*, uint32_t* n, zp::AudioBufferList* io, AudioStreamPacketDescription** d,
                           void* user) {
        auto* f = static_cast<Feed*>(user);
        if (f->given) {
          *n = 0;
          return 1;
        }
        f->given = true;
        io->buffers[0].data = const_cast<uint8_t*>(f->au->data());
        io->buffers[0].dataByteSize = uint32_t(f->au->size());
        f->desc = {0, 0, uint32_t(f->au->size())};
        if (d) *d = &f->desc;
        *n = 1;
        return zp::kAudioNoErr;
      }
    } feed{&it.bytes};
    // Room for 2048 frames, twice one AAC packet, so getting exactly 1024 shows that one access
    // unit decodes to one packet's worth of frames.
    int16_t pcm[2048];
    zp::AudioBufferList list;
    list.buffers = {{1, sizeof pcm, pcm}};
    uint32_t frames = 2048;
    AudioStreamPacketDescription unused;
    // The status may be the feed's "no more input now"; the frame count is checked.
    (void)decoder->fillComplexBuffer(Feed::proc, &feed, &frames, &list, &unused);
    ASSERT_EQ(frames, 1024u) << i;
    decoded.insert(decoded.end(), pcm, pcm + frames);
  }
  // Leave out the encoder's priming and settling, then measure.
  std::vector<int16_t> middle(decoded.begin() + 3 * 1024, decoded.end());
  EXPECT_NEAR(toneFrequency(middle, 1, kRate), kHz, 5.0);
  double energy = 0;
  for (int16_t v : middle) energy += double(v) * v;
  // A sine with amplitude 0.5 * 32767 has an RMS of 16383.5 / sqrt 2, about 11585. The lossy round
  // trip is allowed 1500 either way.
  EXPECT_NEAR(std::sqrt(energy / double(middle.size())), 0.5 * 32767 / std::sqrt(2.0), 1500);
}

TEST(AudioInputQueueTest, CodecPolicyChoosesTheEncoderAndFallsBack) {
  Recorder rec;
  std::unique_ptr<AudioInputQueue> q;
  // The default converter cannot be made: the queue takes the software one.
  zp::AudioConverterFaults::setCreateFailure(false, zp::kAudioConverterErr_FormatNotSupported);
  ASSERT_EQ(AudioInputQueue::newInput(aacFormat(48000, 2), rec.callback(), &q, "test:"), zp::kAudioNoErr);
  EXPECT_TRUE(q->usesSoftwareCodec());
  // 1536 is twice the 768 reported for the mono queue in the AAC test.
  EXPECT_EQ(q->maximumOutputPacketSize(), 1536u);
  EXPECT_EQ(q->setHardwareCodecPolicy(zp::kAudioQueueHardwareCodecPolicy_UseHardwareOnly),
            zp::kAudioConverterErr_FormatNotSupported);
  EXPECT_TRUE(q->usesSoftwareCodec());  // the old encoder is kept
  // Clearing the fault lets the other encoder be made, so UseHardwareOnly now succeeds and the
  // queue leaves its software codec.
  zp::AudioConverterFaults::reset();
  EXPECT_EQ(q->setHardwareCodecPolicy(zp::kAudioQueueHardwareCodecPolicy_UseHardwareOnly), zp::kAudioNoErr);
  EXPECT_FALSE(q->usesSoftwareCodec());
  EXPECT_EQ(q->setHardwareCodecPolicy(zp::kAudioQueueHardwareCodecPolicy_UseSoftwareOnly), zp::kAudioNoErr);
  EXPECT_TRUE(q->usesSoftwareCodec());
  // Policy values outside the known constants are refused.
  EXPECT_EQ(q->setHardwareCodecPolicy(5), zp::kAudioQueueErr_InvalidPropertyValue);
  // Neither kind can be made: no queue.
  zp::AudioConverterFaults::setCreateFailure(false, zp::kAudioConverterErr_FormatNotSupported);
  // With both flag values set to fail, neither encoder can be made, so newInput returns the
  // creation error and leaves the out pointer null.
  zp::AudioConverterFaults::setCreateFailure(true, zp::kAudioConverterErr_FormatNotSupported);
  std::unique_ptr<AudioInputQueue> none;
  EXPECT_EQ(AudioInputQueue::newInput(aacFormat(48000, 2), rec.callback(), &none, "test:"),
            zp::kAudioConverterErr_FormatNotSupported);
  EXPECT_EQ(none, nullptr);
  // The faults are shared state outside any queue, so they are cleared before the test ends.
  zp::AudioConverterFaults::reset();
}

struct LevelCase {
  double level;
  float volume;
  uint32_t channels;
};

class LevelMeterTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelMeterTest, MetersAverageAndPeakOfWhatIsRecorded) {
  const LevelCase lc = GetParam();
  Recorder rec;
  std::unique_ptr<AudioInputQueue> q;
  char device[64];
  // Ten whole cycles in each 1024-frame period of the tone.
  snprintf(device, sizeof device, "test:level=%g,hz=430.6640625", lc.level);
  ASSERT_EQ(AudioInputQueue::newInput(pcmFormat(44100, lc.channels), rec.callback(), &q, device), zp::kAudioNoErr);
  // One entry more than the largest channel count used here. The checks below expect entries past
  // the queue's channels to read zero.
  zp::AudioQueueLevelMeterState levels[3];
  EXPECT_EQ(q->getCurrentLevelMeter(levels), zp::kAudioQueueErr_InvalidPropertyValue);  // metering off
  ASSERT_EQ(q->setLevelMeteringEnabled(true), zp::kAudioNoErr);
  // An empty array is refused.
  EXPECT_EQ(q->getCurrentLevelMeter({}), zp::kAudioParamError);
  // Volume must lie between 0 and 1, and NaN is refused as well.
  EXPECT_EQ(q->setVolume(1.5f), zp::kAudioParamError);
  EXPECT_EQ(q->setVolume(-0.1f), zp::kAudioParamError);
  EXPECT_EQ(q->setVolume(NAN), zp::kAudioParamError);
  ASSERT_EQ(q->setVolume(lc.volume), zp::kAudioNoErr);
  EXPECT_EQ(q->volume(), lc.volume);
  // 2048 bytes per channel makes 1024 frames per buffer.
  addBuffers(*q, 2048 * lc.channels);
  ASSERT_EQ(q->start(), zp::kAudioNoErr);
  ASSERT_TRUE(rec.waitFor(3));
  ASSERT_EQ(q->getCurrentLevelMeter(levels), zp::kAudioNoErr);
  ASSERT_EQ(q->stop(), zp::kAudioNoErr);

  // The meter reads samples after volume is applied. Level 0.8 at volume 0.5 peaks at 0.4, and the
  // average, a sine's RMS, is that over sqrt 2, about 0.283.
  const double peak = lc.level * lc.volume;
  for (uint32_t c = 0; c < lc.channels; ++c) {
    EXPECT_NEAR(levels[c].peakPower, peak, 0.002) << c;
    EXPECT_NEAR(levels[c].averagePower, peak / std::sqrt(2.0), 0.002) << c;
  }
  for (uint32_t c = lc.channels; c < 3; ++c) {
    EXPECT_EQ(levels[c].peakPower, 0.0f);
    EXPECT_EQ(levels[c].averagePower, 0.0f);
  }
  // The recorded samples carry the volume too.
  const auto items = rec.take();
  const auto pcm = samplesOf(items);
  int maxAbs = 0;
  for (int16_t v : pcm) maxAbs = std::max(maxAbs, std::abs(int(v)));
  // maxAbs / 32767 gives the recorded peak as a fraction of full scale, which is compared with
  // level times volume.
  EXPECT_NEAR(maxAbs / 32767.0, peak, 0.002);
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelMeterTest,
                         ::testing::Values(LevelCase{0.25, 1.0f, 1}, LevelCase{0.8, 0.5f, 2}, LevelCase{1.0, 1.0f, 1}));

TEST(AudioInputQueueTest, RecordFormatQueryNeedsNoDevice) {
  // Neither the default device nor any sound card is touched.
  const std::string previous = AudioInputQueue::defaultDevice();
  // A default that cannot be opened: the queries below still succeed, so recordFormatForInput
  // opens no device.
  AudioInputQueue::setDefaultDevice("alsa:zorva-no-such-pcm");
  for (const AudioStreamBasicDescription& in : {pcmFormat(44100, 1), pcmFormat(48000, 2), aacFormat(22050, 2)}) {
    AudioStreamBasicDescription expected = in;
    // The expected result is the input format completed by audioFormatFillInfo.
    ASSERT_EQ(zp::audioFormatFillInfo(expected), zp::kAudioNoErr);
    AudioStreamBasicDescription out;
    ASSERT_EQ(AudioInputQueue::recordFormatForInput(in, &out), zp::kAudioNoErr);
    EXPECT_EQ(out, expected);
    // What a queue on a device would report.
    Recorder rec;
    std::unique_ptr<AudioInputQueue> q;
    ASSERT_EQ(AudioInputQueue::newInput(in, rec.callback(), &q, "test:"), zp::kAudioNoErr);
    EXPECT_EQ(q->converterOutputFormat(), out);
  }
  AudioStreamBasicDescription untouched;
  untouched.sampleRate = 1;
  // Both refusals below leave the out value alone, as the sampleRate of 1 set above shows
  // afterwards.
  EXPECT_EQ(AudioInputQueue::recordFormatForInput(aacFormat(44000, 1), &untouched),
            zp::kAudioFormatUnsupportedDataFormatError);
  EXPECT_EQ(AudioInputQueue::recordFormatForInput(pcmFormat(44100, 9), &untouched), zp::kAudioParamError);
  EXPECT_EQ(untouched.sampleRate, 1);
  EXPECT_EQ(AudioInputQueue::recordFormatForInput(pcmFormat(44100, 1), nullptr), zp::kAudioParamError);
  // Restores the saved default, so later tests see the original device.
  AudioInputQueue::setDefaultDevice(previous);
}

TEST(AudioInputQueueTest, RefusesBadFormatsDevicesAndBuffers) {
  Recorder rec;
  std::unique_ptr<AudioInputQueue> q;
  AudioStreamBasicDescription floatPCM = pcmFormat(44100, 1);
  floatPCM.formatFlags = zp::kAudioFormatFlagIsFloat;
  floatPCM.bitsPerChannel = 32;
  struct FormatCase {
    AudioStreamBasicDescription format;
    OSStatus status;
  };
  AudioStreamBasicDescription h264;
  h264.formatID = zp::fourCC("avc1");
  h264.sampleRate = 44100;
  h264.channelsPerFrame = 1;
  // Float PCM, an AAC rate of 44000, nine channels and a video format ID are each refused, and q
  // stays null.
  for (const FormatCase& fc : {FormatCase{floatPCM, zp::kAudioFormatUnsupportedDataFormatError},
                               FormatCase{aacFormat(44000, 1), zp::kAudioFormatUnsupportedDataFormatError},
                               FormatCase{pcmFormat(44100, 9), zp::kAudioParamError},
                               FormatCase{h264, zp::kAudioFormatUnsupportedDataFormatError}}) {
    EXPECT_EQ(AudioInputQueue::newInput(fc.format, rec.callback(), &q, "test:"), fc.status);
    EXPECT_EQ(q, nullptr);
  }
  // An unknown scheme, a missing colon, a bad or out-of-range hz, a level above 1, a volume option
  // and a nonexistent ALSA device are all refused as invalid devices.
  for (const char* device : {"nope:", "test", "test:hz=abc", "test:hz=0", "test:hz=30000", "test:level=2",
                             "test:volume=1", "alsa:zorva-no-such-pcm"}) {
    EXPECT_EQ(AudioInputQueue::newInput(pcmFormat(44100, 1), rec.callback(), &q, device),
              zp::kAudioQueueErr_InvalidDevice)
        << device;
    EXPECT_EQ(q, nullptr);
  }
  EXPECT_EQ(AudioInputQueue::newInput(pcmFormat(44100, 1), nullptr, &q, "test:"), zp::kAudioParamError);
  EXPECT_EQ(AudioInputQueue::newInput(pcmFormat(44100, 1), rec.callback(), nullptr, "test:"), zp::kAudioParamError);

  // The default device is used when none is named.
  const std::string saved = AudioInputQueue::defaultDevice();
  // The built-in default device is "alsa:default".
  EXPECT_EQ(saved, "alsa:default");
  AudioInputQueue::setDefaultDevice("test:hz=500");
  // No device is named, so the default set just above is used. It is restored right after the
  // queue is made.
  ASSERT_EQ(AudioInputQueue::newInput(pcmFormat(44100, 2), rec.callback(), &q), zp::kAudioNoErr);
  AudioInputQueue::setDefaultDevice(saved);

  std::unique_ptr<AudioInputQueue> other;
  ASSERT_EQ(AudioInputQueue::newInput(pcmFormat(44100, 2), rec.callback(), &other, "test:"), zp::kAudioNoErr);
  AudioQueueBuffer* b = nullptr;
  AudioQueueBuffer* foreign = nullptr;
  EXPECT_EQ(q->allocateBuffer(0, &b), zp::kAudioParamError);
  // A stereo 16-bit frame is 4 bytes, so 3 bytes cannot hold one frame. The next call's 17 << 20
  // bytes, 17 MiB, is refused as too large.
  EXPECT_EQ(q->allocateBuffer(3, &b), zp::kAudioParamError);  // less than a stereo frame
  EXPECT_EQ(q->allocateBuffer(17u << 20, &b), zp::kAudioParamError);
  EXPECT_EQ(q->allocateBuffer(4096, nullptr), zp::kAudioParamError);
  ASSERT_EQ(q->allocateBuffer(4096, &b), zp::kAudioNoErr);
  EXPECT_EQ(b->audioDataBytesCapacity, 4096u);
  EXPECT_EQ(b->audioDataByteSize, 0u);
  ASSERT_EQ(other->allocateBuffer(4096, &foreign), zp::kAudioNoErr);
  // A buffer belongs to the queue that allocated it, so another queue's buffer is refused, and so
  // is a null pointer.
  EXPECT_EQ(q->enqueueBuffer(foreign), zp::kAudioQueueErr_InvalidBuffer);
  EXPECT_EQ(q->freeBuffer(foreign), zp::kAudioQueueErr_InvalidBuffer);
  EXPECT_EQ(q->enqueueBuffer(nullptr), zp::kAudioQueueErr_InvalidBuffer);
  ASSERT_EQ(q->enqueueBuffer(b), zp::kAudioNoErr);
  // A buffer already in the queue can be neither enqueued again nor freed.
  EXPECT_EQ(q->enqueueBuffer(b), zp::kAudioQueueErr_BufferInQueue);
  EXPECT_EQ(q->freeBuffer(b), zp::kAudioQueueErr_BufferInQueue);
  // Stop hands it back; then it can be freed.
  ASSERT_EQ(q->start(), zp::kAudioNoErr);
  ASSERT_EQ(q->start(), zp::kAudioNoErr);  // already running
  // With requeue off, the callback puts nothing back, so after stop b is outside the queue and can
  // be freed.
  rec.requeue = false;
  ASSERT_EQ(q->stop(), zp::kAudioNoErr);
  ASSERT_EQ(q->stop(), zp::kAudioNoErr);  // already stopped
  EXPECT_EQ(q->freeBuffer(b), zp::kAudioNoErr);
  // Once freed, the buffer is no longer this queue's.
  EXPECT_EQ(q->freeBuffer(b), zp::kAudioQueueErr_InvalidBuffer);
}

TEST(AudioInputQueueTest, DisposingARunningQueueStopsItWithoutHandingBuffersBack) {
  Recorder rec;
  std::unique_ptr<AudioInputQueue> q;
  ASSERT_EQ(AudioInputQueue::newInput(pcmFormat(44100, 1), rec.callback(), &q, "test:"), zp::kAudioNoErr);
  addBuffers(*q, 2048);
  ASSERT_EQ(q->start(), zp::kAudioNoErr);
  ASSERT_TRUE(rec.waitFor(1));
  // Destroying the running queue stops it. Every recorded item carries packets, so no empty
  // hand-backs were made.
  q.reset();
  for (const auto& it : rec.take()) EXPECT_GT(it.packets, 0u);
}

// ALSA's null PCM records silence (and does not pace itself).
TEST(AudioInputQueueTest, AlsaNullDeviceDeliversSilentBuffers) {
  Recorder rec;
  std::unique_ptr<AudioInputQueue> q;
  // Where ALSA's null PCM cannot be opened, the test is skipped rather than failed.
  const OSStatus s = AudioInputQueue::newInput(pcmFormat(48000, 2), rec.callback(), &q, "alsa:null");
  if (s == zp::kAudioQueueErr_InvalidDevice) GTEST_SKIP() << "ALSA cannot open its null PCM here";
  ASSERT_EQ(s, zp::kAudioNoErr);
  EXPECT_EQ(q->deviceSampleRate(), 48000.0);
  ASSERT_EQ(q->setLevelMeteringEnabled(true), zp::kAudioNoErr);
  // 1024 frames of 16-bit stereo make 4096 bytes per buffer.
  addBuffers(*q, 1024 * 4);
  ASSERT_EQ(q->start(), zp::kAudioNoErr);
  ASSERT_TRUE(rec.waitFor(5));
  ASSERT_EQ(q->stop(), zp::kAudioNoErr);
  auto items = rec.take();
  uint64_t lastHost = 0;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(items[i].packets, 1024u);
    EXPECT_EQ(items[i].bytes.size(), 4096u);
    EXPECT_EQ(items[i].time.sampleTime, double(i) * 1024);
    // The null device does not pace itself, so host times are only checked to rise, not to be
    // spaced by the buffer length.
    EXPECT_GT(items[i].time.hostTime, lastHost);
    lastHost = items[i].time.hostTime;
    for (uint8_t byte : items[i].bytes) ASSERT_EQ(byte, 0);
  }
  zp::AudioQueueLevelMeterState levels[2];
  ASSERT_EQ(q->getCurrentLevelMeter(levels), zp::kAudioNoErr);
  // Silence meters a peak of zero.
  EXPECT_EQ(levels[0].peakPower, 0.0f);
}

}  // namespace
