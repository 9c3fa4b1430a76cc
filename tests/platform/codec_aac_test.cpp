// AAC converters: PCM -> AAC -> PCM round trips, the input-procedure protocol,
// bit rates, and the fault switches behind the hardware/software fallbacks.

#include <zorva/platform/AudioConverter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "support/PlaybackMedia.h"
#include "support/WireBytes.h"

namespace zp = zorva::platform;
using zp::AudioConverter;
using zp::AudioConverterRef;
using zp::AudioStreamBasicDescription;
using zp::AudioStreamPacketDescription;
using zp::OSStatus;

namespace {

constexpr OSStatus kNoMoreInputNow = 100077;

// Every helper here assumes 16-bit samples: encodeOnce sizes the input as frames × channels × 2
// bytes, and the decoders' output is read back as int16_t.
AudioStreamBasicDescription pcmFormat(double rate, uint32_t channels) {
  return zp::interleavedPCM16Format(rate, channels);
}

// Only the sample rate, format ID, flags and channel count are set; audioFormatFillInfo derives
// the rest, and FormatInfo shows it sets framesPerPacket to 1024 and leaves the flags at 1.
AudioStreamBasicDescription aacFormat(double rate, uint32_t channels) {
  AudioStreamBasicDescription d;
  d.sampleRate = rate;
  d.formatID = zp::kAudioFormatMPEG4AAC;
  d.formatFlags = 1;  // what the capture side asks for
  d.channelsPerFrame = channels;
  // EXPECT rather than ASSERT because a gtest fatal assertion cannot be used in a function that
  // returns a value; a failure is recorded and the description is still returned.
  EXPECT_EQ(zp::audioFormatFillInfo(d), zp::kAudioNoErr);
  return d;
}

// Builds `frames` interleaved frames of a sine at `hz` with peak 12000. The same value goes to
// every channel, so a stereo tone has identical left and right samples, which the round-trip test
// checks after decoding.
std::vector<int16_t> tone(double rate, uint32_t channels, size_t frames, double hz) {
  std::vector<int16_t> s(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    // Sample i is 12000·sin(2π·hz·i/rate), rounded. At 440 Hz and 44100 Hz the phase step is about
    // 0.0627 rad. Its RMS is 12000/√2 ≈ 8485, the value the round trip compares against.
    const auto v = int16_t(std::lround(12000.0 * std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
    for (uint32_t c = 0; c < channels; ++c) s[i * channels + c] = v;
  }
  return s;
}

// The encoder's input procedure as the PCM to AAC converter drives it: the whole
// sample on the first call, then "no more input now". With `end` set, the call
// after the sample says end of stream (0 packets, no error).
struct PcmFeed {
  // Points into the caller's sample vector; the feed never owns or copies it.
  const int16_t* data = nullptr;
  uint32_t bytes = 0;
  // For interleaved PCM one packet is one frame, so this is channels × 2; the default of 2 fits
  // mono.
  uint32_t bytesPerPacket = 2;
  // Counts every call, including the empty ones, so a test can see how many times the converter
  // asked for input.
  int calls = 0;
  bool end = false;

  static OSStatus proc(AudioConverter*, uint32_t* n, zp::AudioBufferList* io, AudioStreamPacketDescription**,
                       void* user) {
    auto* f = static_cast<PcmFeed*>(user);
    ++f->calls;
    // After the first call, or with no data at all, no packets are given. `end` chooses between
    // end of stream (no error) and kNoMoreInputNow, which the converter is expected to pass back
    // to its caller.
    if (f->calls > 1 || !f->data) {
      *n = 0;
      return f->end ? zp::kAudioNoErr : kNoMoreInputNow;
    }
    // The buffer list takes a non-const pointer, so the const is cast away to hand the caller's
    // samples over in place.
    io->buffers[0].data = const_cast<int16_t*>(f->data);
    io->buffers[0].dataByteSize = f->bytes;
    *n = f->bytes / f->bytesPerPacket;
    return zp::kAudioNoErr;
  }
};

// Collects across several encodeOnce calls. `units` holds the access units in output order, and
// `perCall` keeps each call's packet count so a test can see which call gave nothing (the priming
// one).
struct AccessUnits {
  std::vector<std::vector<uint8_t>> units;
  std::vector<int> perCall;  // packets of each fillComplexBuffer call
};

// One conversion: hands `frames` frames and collects the packets of one call.
OSStatus encodeOnce(AudioConverter& c, const int16_t* data, size_t frames, uint32_t packetsWanted, AccessUnits& out,
                    bool end = false, uint32_t room = 16384) {
  // The channel count comes from the converter itself, so the byte count and the packet size match
  // what it was created with.
  const uint32_t channels = c.inputStreamDescription().channelsPerFrame;
  // For example, 1024 stereo frames give 1024 × 2 × 2 = 4096 bytes and 4 bytes per packet; `calls`
  // starts at 0 so the first call hands the samples over.
  PcmFeed feed{data, uint32_t(frames * channels * 2), channels * 2, 0, end};
  std::vector<uint8_t> buffer(room);
  zp::AudioBufferList list;
  // A single output buffer of `room` bytes. A small `room` lets a test make a packet not fit.
  list.buffers = {{channels, room, buffer.data()}};
  std::vector<AudioStreamPacketDescription> descs(packetsWanted);
  // In: the most packets wanted. Out: how many were written. It is checked against the request
  // just after the call.
  uint32_t packets = packetsWanted;
  OSStatus s = c.fillComplexBuffer(PcmFeed::proc, &feed, &packets, &list, descs.data());
  EXPECT_LE(packets, packetsWanted);
  // The descriptions must tile the buffer from offset 0 with no gaps. For sizes 300 and 280, the
  // offsets are 0 and 300, and the buffer's byte size ends up 580, which is the check after the
  // loop.
  int64_t expectOffset = 0;
  for (uint32_t i = 0; i < packets; ++i) {
    // Back to back, each described on its own.
    EXPECT_EQ(descs[i].startOffset, expectOffset);
    EXPECT_GT(descs[i].dataByteSize, 0u);
    expectOffset += descs[i].dataByteSize;
    // Each unit is copied out because `buffer` is local and is gone when the function returns.
    out.units.emplace_back(buffer.data() + descs[i].startOffset,
                           buffer.data() + descs[i].startOffset + descs[i].dataByteSize);
  }
  EXPECT_EQ(uint32_t(expectOffset), list.buffers[0].dataByteSize);
  // Even a call that yields nothing is recorded, as 0.
  out.perCall.push_back(int(packets));
  return s;
}

// The decoder's input procedure as the AAC to PCM decoder drives it: the access
// unit once, with a description, then 1 ("used up").
struct AuFeed {
  // The access unit's bytes; they are borrowed from the caller's vector for the life of the feed.
  const uint8_t* data;
  // Doubles as the "already given" flag: it is zeroed once the unit is handed out.
  uint32_t size;
  // Kept in the feed so the pointer handed back through `descs` stays valid after proc returns.
  AudioStreamPacketDescription desc{};

  static OSStatus proc(AudioConverter*, uint32_t* n, zp::AudioBufferList* io, AudioStreamPacketDescription** descs,
                       void* user) {
    auto* f = static_cast<AuFeed*>(user);
    // Once the unit has gone, the feed gives 0 packets with status 1. decodeUnit stops at the
    // first non-zero status, so a 1 as the final status means the whole unit was consumed.
    if (f->size == 0) {
      *n = 0;
      return 1;
    }
    io->buffers[0].data = const_cast<uint8_t*>(f->data);
    io->buffers[0].dataByteSize = f->size;
    // A description is filled only when the converter asks for one; it spans the whole unit from
    // offset 0.
    if (descs) {
      f->desc = {0, 0, f->size};
      *descs = &f->desc;
    }
    f->size = 0;
    return zp::kAudioNoErr;
  }
};

// Decodes one access unit the way the playback decoder does: 256-byte chunks,
// 128 packets asked for, until the result is 1. Returns the PCM bytes.
std::vector<uint8_t> decodeUnit(AudioConverter& d, const std::vector<uint8_t>& au, OSStatus* last = nullptr) {
  // The feed holds pointers into `au`, which outlives this loop.
  AuFeed feed{au.data(), uint32_t(au.size())};
  std::vector<uint8_t> pcm;
  // 256 bytes hold 128 mono or 64 stereo 16-bit frames, so one 1024-frame access unit takes 8 or
  // 16 calls.
  uint8_t chunk[256];
  // Bounds the loop so that a converter which never returns a non-zero status ends the test
  // instead of hanging it.
  for (int guard = 0; guard < 10000; ++guard) {
    zp::AudioBufferList list;
    // The list is rebuilt on each pass because the converter rewrites dataByteSize to the bytes it
    // produced.
    list.buffers = {{d.outputStreamDescription().channelsPerFrame, sizeof chunk, chunk}};
    uint32_t packets = 128;
    AudioStreamPacketDescription desc;
    OSStatus s = d.fillComplexBuffer(AuFeed::proc, &feed, &packets, &list, &desc);
    // The chunk is reused on every pass, so its bytes are appended before the next call overwrites
    // them.
    if (packets > 0) pcm.insert(pcm.end(), chunk, chunk + list.buffers[0].dataByteSize);
    // The first non-zero status ends decoding of this unit. Bytes produced on that same call were
    // already kept above.
    if (s != 0) {
      if (last) *last = s;
      break;
    }
  }
  return pcm;
}

class AacConverterTest : public ::testing::Test {
 protected:
  // The fault switches are not tied to any one converter. Resetting them after every test keeps a
  // switch set by one test from making the next test's converters fail.
  void TearDown() override { zp::AudioConverterFaults::reset(); }
};

struct ToneCase {
  double rate;
  uint32_t channels;
  // The ADTS sampling-frequency index passed to wire::adts. The instantiation pairs 44100 Hz with
  // 4 and 48000 Hz with 3, as in the MPEG-4 audio frequency table.
  int rateIndex;
  bool adts;  // hand the decoder ADTS frames, as the playback side does
};

class AacToneTest : public AacConverterTest, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(AacToneTest, OneSecondOfToneRoundTripsAsSeparateAccessUnits) {
  const ToneCase tc = GetParam();
  AudioConverterRef enc;
  ASSERT_EQ(AudioConverter::create(pcmFormat(tc.rate, tc.channels), aacFormat(tc.rate, tc.channels), &enc),
            zp::kAudioNoErr);
  // create picks the hardware converter when no fault switch is set;
  // FaultSwitchesDriveTheFallbacks relies on the same choice.
  ASSERT_FALSE(enc->isSoftware());
  ASSERT_EQ(enc->setEncodeBitRate(64000 * tc.channels), zp::kAudioNoErr);

  // Exactly one second of frames: 44100 or 48000.
  const size_t total = size_t(tc.rate);
  const std::vector<int16_t> pcm = tone(tc.rate, tc.channels, total, 440);
  AccessUnits aus;
  // Fed in 1024-frame buffers, one AAC frame's worth each. The last buffer is short: 44100 = 43 ×
  // 1024 + 68 and 48000 = 46 × 1024 + 896.
  for (size_t at = 0; at < total; at += 1024) {
    const size_t frames = std::min<size_t>(1024, total - at);
    OSStatus s = encodeOnce(*enc, pcm.data() + at * tc.channels, frames, 2, aus);
    // kNoMoreInputNow is a normal outcome here: the feed has run out of samples for this call.
    ASSERT_TRUE(s == zp::kAudioNoErr || s == kNoMoreInputNow) << s;
  }
  // The first buffer only primes the codec; after it, one access unit per buffer.
  EXPECT_EQ(aus.perCall.front(), 0);
  // The first and last calls are left out; only the full buffers in between must give exactly one
  // unit each.
  for (size_t i = 1; i + 1 < aus.perCall.size(); ++i) EXPECT_EQ(aus.perCall[i], 1) << i;
  // End of stream flushes the rest.
  for (int i = 0; i < 4; ++i) encodeOnce(*enc, nullptr, 0, 2, aus, true);
  // One unit per 1024 frames (the last one padded) plus the codec's own delay:
  // 44 at 44100 Hz ("about 43"), 48 at 48000 Hz.
  const size_t frames1024 = (total + 1023) / 1024;
  EXPECT_GE(aus.units.size(), frames1024);
  EXPECT_LE(aus.units.size(), frames1024 + 1);
  uint32_t maxPacket = 0;
  ASSERT_EQ(enc->getMaximumOutputPacketSize(&maxPacket), zp::kAudioNoErr);
  // 768 bytes is 6144 bits per channel, the AAC-LC ceiling for one 1024-sample frame: 768 for mono
  // and 1536 for stereo.
  EXPECT_EQ(maxPacket, 768u * tc.channels);
  size_t bytes = 0;
  for (const auto& au : aus.units) {
    EXPECT_LE(au.size(), maxPacket);
    bytes += au.size();
    // Raw access units: never an ADTS sync word in front.
    EXPECT_FALSE(au.size() >= 2 && au[0] == 0xFF && (au[1] & 0xF0) == 0xF0);
  }
  // Roughly the bit rate asked for (one second of audio).
  EXPECT_GT(bytes * 8, 64000u * tc.channels / 2);
  EXPECT_LT(bytes * 8, 64000u * tc.channels * 2);

  // Decode each unit on its own, as the player does.
  AudioConverterRef dec;
  AudioStreamBasicDescription aacIn = aacFormat(tc.rate, tc.channels);
  // The decoder is told the object type (AAC LC) in the flags, not the 1 the encoder side uses.
  aacIn.formatFlags = zp::kMPEG4ObjectAACLC;
  ASSERT_EQ(AudioConverter::create(aacIn, pcmFormat(tc.rate, tc.channels), &dec), zp::kAudioNoErr);
  std::vector<int16_t> decoded;
  for (const auto& au : aus.units) {
    OSStatus last = 0;
    const auto frame = decodeUnit(
        *dec, tc.adts ? zorva::testsupport::wire::adts(1, uint32_t(tc.rateIndex), tc.channels, au) : au, &last);
    EXPECT_EQ(last, 1);
    // Every unit, the priming and padded ones included, decodes to 1024 frames: 2048 bytes mono,
    // 4096 stereo.
    ASSERT_EQ(frame.size(), 1024u * 2 * tc.channels);  // one access unit, 1024 frames
    const auto* s = reinterpret_cast<const int16_t*>(frame.data());
    decoded.insert(decoded.end(), s, s + frame.size() / 2);
  }
  // Leave out the codec's start and end, then measure.
  const size_t skip = 2048 * tc.channels;
  // Makes sure something is left in the middle; the constructor after it would be invalid if the
  // two cuts overlapped.
  ASSERT_GT(decoded.size(), 3 * skip);
  std::vector<int16_t> middle(decoded.begin() + std::ptrdiff_t(skip), decoded.end() - std::ptrdiff_t(skip));
  EXPECT_NEAR(zorva::testsupport::toneFrequency(middle, tc.channels, tc.rate), 440.0, 3.0);
  double energy = 0;
  for (int16_t v : middle) energy += double(v) * v;
  const double rms = std::sqrt(energy / double(middle.size()));
  // A sine of peak 12000 has RMS ≈ 8485; a 1500 margin leaves room for the codec's loss while
  // still catching a wrong gain or silence.
  EXPECT_NEAR(rms, 12000 / std::sqrt(2.0), 1500);
  if (tc.channels == 2) {
    // The source channels were identical, so each decoded left/right pair may differ only by
    // coding noise (600 of 32767).
    for (size_t i = 0; i + 1 < middle.size(); i += 2) ASSERT_NEAR(middle[i], middle[i + 1], 600);
  }
}

// Mono at 44100 Hz is decoded from raw units; stereo at 48000 Hz goes through ADTS framing.
INSTANTIATE_TEST_SUITE_P(Formats, AacToneTest,
                         ::testing::Values(ToneCase{44100, 1, 4, false}, ToneCase{48000, 2, 3, true}));

TEST_F(AacConverterTest, OnePacketAskedGivesOneAccessUnitAndKeepsTheRest) {
  AudioConverterRef enc;
  ASSERT_EQ(AudioConverter::create(pcmFormat(44100, 1), aacFormat(44100, 1), &enc), zp::kAudioNoErr);
  const auto pcm = tone(44100, 1, 8 * 1024, 440);
  AccessUnits aus;
  // All eight frames' worth at once; one packet per call.
  EXPECT_EQ(encodeOnce(*enc, pcm.data(), 8 * 1024, 1, aus), zp::kAudioNoErr);
  // With eight buffers available at once, even the first call gives a unit; here there is no empty
  // priming call.
  EXPECT_EQ(aus.perCall.back(), 1);
  int more = 0;
  for (int i = 0; i < 10; ++i) {
    // No new input: each call only drains units the converter still holds, one per call as asked,
    // until the feed's "no more input now" comes back.
    OSStatus s = encodeOnce(*enc, nullptr, 0, 1, aus);
    if (s == kNoMoreInputNow) break;
    EXPECT_EQ(s, zp::kAudioNoErr);
    EXPECT_EQ(aus.perCall.back(), 1);
    ++more;
  }
  // 1 unit on the first call plus 6 drained makes 7 from 8 buffers.
  EXPECT_EQ(more, 6);  // 8 frames in, 7 out while one stays in the codec
}

TEST_F(AacConverterTest, PacketThatDoesNotFitWaitsForTheNextCall) {
  AudioConverterRef enc;
  ASSERT_EQ(AudioConverter::create(pcmFormat(44100, 1), aacFormat(44100, 1), &enc), zp::kAudioNoErr);
  const auto pcm = tone(44100, 1, 3 * 1024, 440);
  AccessUnits aus;
  // 8 bytes cannot hold any AAC packet. The call fails with InvalidOutputSize and yields no unit,
  // but the samples already taken are not lost.
  EXPECT_EQ(encodeOnce(*enc, pcm.data(), 3 * 1024, 2, aus, false, 8), zp::kAudioConverterErr_InvalidOutputSize);
  EXPECT_TRUE(aus.units.empty());
  // No new input and the default room: the two units encoded on the failed call come out now.
  EXPECT_EQ(encodeOnce(*enc, nullptr, 0, 2, aus), zp::kAudioNoErr);
  EXPECT_EQ(aus.units.size(), 2u);
}

TEST_F(AacConverterTest, InputProcedureStatusComesBackAndPrimingGivesNothing) {
  AudioConverterRef enc;
  ASSERT_EQ(AudioConverter::create(pcmFormat(48000, 1), aacFormat(48000, 1), &enc), zp::kAudioNoErr);
  const auto pcm = tone(48000, 1, 1024, 440);
  // One buffer of 1024 mono frames, 2048 bytes; `calls` and `end` keep their defaults, so the feed
  // answers kNoMoreInputNow once the samples are gone.
  PcmFeed feed{pcm.data(), 2048, 2};
  uint8_t out[2048];
  zp::AudioBufferList list;
  list.buffers = {{1, sizeof out, out}};
  AudioStreamPacketDescription descs[2];
  uint32_t packets = 2;
  EXPECT_EQ(enc->fillComplexBuffer(PcmFeed::proc, &feed, &packets, &list, descs), kNoMoreInputNow);
  // The converter asks again after the first buffer because priming it gave no packet, and the
  // feed's status ends the call.
  EXPECT_EQ(feed.calls, 2);  // the sample, then "no more input now"
  EXPECT_EQ(packets, 0u);
  EXPECT_EQ(list.buffers[0].dataByteSize, 0u);
  // AAC output needs packet descriptions.
  packets = 2;
  // `feed.calls` is already 2, so the feed would answer kNoMoreInputNow. Getting the descriptions
  // error instead shows the missing-descriptions check comes first.
  EXPECT_EQ(enc->fillComplexBuffer(PcmFeed::proc, &feed, &packets, &list, nullptr),
            zp::kAudioConverterErr_RequiresPacketDescriptionsError);
}

TEST_F(AacConverterTest, BitRates) {
  // The SDK's default rates are always offered.
  struct Case {
    double rate;
    uint32_t channels;
    uint32_t mustHave;
  };
  for (const Case& c : {Case{48000, 1, 64000}, Case{44100, 2, 128000}, Case{22050, 2, 64000}, Case{8000, 1, 32000},
                        Case{7350, 1, 32000}, Case{96000, 2, 128000}}) {
    const auto rates = zp::applicableAACBitRates(c.rate, c.channels);
    ASSERT_FALSE(rates.empty());
    EXPECT_TRUE(std::is_sorted(rates.begin(), rates.end()));
    EXPECT_NE(std::find(rates.begin(), rates.end(), c.mustHave), rates.end()) << c.rate;
    // The lowest offered rate is at least 8 kbit/s per channel, and the highest at most 6 bits per
    // sample per channel (264600 for 44100 Hz mono).
    EXPECT_GE(rates.front(), 8000u * c.channels);
    EXPECT_LE(double(rates.back()), 6.0 * c.rate * c.channels);
  }
  // 44000 is not an AAC sampling rate and 7 channels are not allowed, so nothing is offered for
  // either.
  EXPECT_TRUE(zp::applicableAACBitRates(44000, 1).empty());
  EXPECT_TRUE(zp::applicableAACBitRates(44100, 7).empty());

  AudioConverterRef enc;
  ASSERT_EQ(AudioConverter::create(pcmFormat(44100, 1), aacFormat(44100, 1), &enc), zp::kAudioNoErr);
  uint32_t br = 0;
  EXPECT_EQ(enc->getEncodeBitRate(&br), zp::kAudioNoErr);
  EXPECT_EQ(br, 64000u);  // default by the SDK's rule
  std::vector<zp::AudioValueRange> ranges;
  ASSERT_EQ(enc->getApplicableEncodeBitRates(&ranges), zp::kAudioNoErr);
  const auto rates = zp::applicableAACBitRates(44100, 1);
  // One range per offered rate, each of a single value (minimum equals maximum), so the property
  // lists discrete rates.
  ASSERT_EQ(ranges.size(), rates.size());
  EXPECT_EQ(ranges.back().minimum, double(rates.back()));
  EXPECT_EQ(ranges.back().maximum, double(rates.back()));

  struct Set {
    uint32_t ask;
    OSStatus status;
    uint32_t readBack;
  };
  // Run in order against one encoder. An accepted request is rounded to the nearest offered rate,
  // with a tie going down (72000 lies midway between 64000 and 80000 and gives 64000). A refused
  // one leaves the previous setting, which is why both errors read back the 80000 set by 73000.
  for (const Set& s :
       {Set{96000, 0, 96000}, Set{70000, 0, 64000}, Set{72000, 0, 64000}, Set{73000, 0, 80000},
        Set{4000, zp::kAudioParamError, 80000}, Set{1000000, zp::kAudioParamError, 80000}, Set{8000, 0, 8000}}) {
    EXPECT_EQ(enc->setEncodeBitRate(s.ask), s.status) << s.ask;
    ASSERT_EQ(enc->getEncodeBitRate(&br), zp::kAudioNoErr);
    EXPECT_EQ(br, s.readBack) << s.ask;
  }

  AudioConverterRef dec;
  ASSERT_EQ(AudioConverter::create(aacFormat(44100, 1), pcmFormat(44100, 1), &dec), zp::kAudioNoErr);
  // The bit-rate property exists only on encoders; a decoder refuses both set and get.
  EXPECT_EQ(dec->setEncodeBitRate(64000), zp::kAudioConverterErr_PropertyNotSupported);
  EXPECT_EQ(dec->getEncodeBitRate(&br), zp::kAudioConverterErr_PropertyNotSupported);
}

TEST_F(AacConverterTest, FormatInfo) {
  auto stereo = pcmFormat(44100, 2);
  // 2 bytes is too few for a stereo 16-bit frame; fill-in recomputes the sizes from the channel
  // count and bit depth rather than keeping them.
  stereo.bytesPerFrame = stereo.bytesPerPacket = 2;  // as the capture side may state it
  ASSERT_EQ(zp::audioFormatFillInfo(stereo), zp::kAudioNoErr);
  EXPECT_EQ(stereo.bytesPerFrame, 4u);
  EXPECT_EQ(stereo.bytesPerPacket, 4u);
  EXPECT_EQ(stereo.framesPerPacket, 1u);

  AudioStreamBasicDescription aac;
  aac.sampleRate = 22050;
  aac.formatID = zp::kAudioFormatMPEG4AAC;
  aac.formatFlags = 1;
  aac.channelsPerFrame = 2;
  ASSERT_EQ(zp::audioFormatFillInfo(aac), zp::kAudioNoErr);
  EXPECT_EQ(aac.framesPerPacket, 1024u);
  EXPECT_EQ(aac.formatFlags, 1u);

  struct Bad {
    AudioStreamBasicDescription d;
    OSStatus status;
  };
  // Each helper takes the description by value and returns a changed copy, so `aac` and the PCM
  // bases stay untouched for the other cases.
  auto withRate = [](AudioStreamBasicDescription d, double r) {
    d.sampleRate = r;
    return d;
  };
  auto withFlags = [](AudioStreamBasicDescription d, uint32_t f) {
    d.formatFlags = f;
    return d;
  };
  auto withBits = [](AudioStreamBasicDescription d, uint32_t b) {
    d.bitsPerChannel = b;
    return d;
  };
  auto withChannels = [](AudioStreamBasicDescription d, uint32_t c) {
    d.channelsPerFrame = c;
    return d;
  };
  auto withFormat = [](AudioStreamBasicDescription d, uint32_t f) {
    d.formatID = f;
    return d;
  };
  // Refused cases: a non-AAC rate, zero or seven AAC channels, a NaN or zero PCM rate, nine PCM
  // channels, float or non-interleaved flags, 24-bit samples, and a format that is neither PCM nor
  // AAC.
  for (const Bad& b :
       {Bad{withRate(aac, 44000), zp::kAudioFormatUnsupportedDataFormatError},
        Bad{withChannels(aac, 0), zp::kAudioParamError}, Bad{withChannels(aac, 7), zp::kAudioParamError},
        Bad{withRate(pcmFormat(1, 1), NAN), zp::kAudioParamError},
        Bad{withRate(pcmFormat(1, 1), 0), zp::kAudioParamError},
        Bad{withChannels(pcmFormat(44100, 1), 9), zp::kAudioParamError},
        Bad{withFlags(pcmFormat(44100, 1), zp::kAudioFormatFlagIsFloat), zp::kAudioFormatUnsupportedDataFormatError},
        Bad{withFlags(pcmFormat(44100, 1), 0xC | zp::kAudioFormatFlagIsNonInterleaved),
            zp::kAudioFormatUnsupportedDataFormatError},
        Bad{withBits(pcmFormat(44100, 1), 24), zp::kAudioFormatUnsupportedDataFormatError},
        Bad{withFormat(aac, zp::fourCC(".mp3")), zp::kAudioFormatUnsupportedDataFormatError}}) {
    AudioStreamBasicDescription d = b.d;
    EXPECT_EQ(zp::audioFormatFillInfo(d), b.status);
    // memcmp rather than field comparison because NaN never compares equal to itself, while its
    // bytes do.
    EXPECT_EQ(std::memcmp(&d, &b.d, sizeof d), 0);  // untouched on failure (NaN too)
  }
  // Pairs that are not PCM <-> AAC, or an encoder asked to change the rate.
  AudioConverterRef c;
  // Only PCM to AAC and AAC to PCM pairs are made; PCM to PCM is refused.
  EXPECT_EQ(AudioConverter::create(pcmFormat(44100, 1), pcmFormat(44100, 1), &c),
            zp::kAudioConverterErr_FormatNotSupported);
  // The encoder does not resample, so differing input and output rates are refused.
  EXPECT_EQ(AudioConverter::create(pcmFormat(48000, 1), aacFormat(44100, 1), &c),
            zp::kAudioConverterErr_FormatNotSupported);
  // A failed create leaves the ref empty rather than pointing at a half-made converter.
  EXPECT_EQ(c, nullptr);
}

TEST_F(AacConverterTest, EncoderListAndSoftwareConverter) {
  std::vector<zp::AudioClassDescription> list;
  ASSERT_EQ(zp::audioFormatEncoders(zp::kAudioFormatMPEG4AAC, &list), zp::kAudioNoErr);
  // The AAC list has the hardware description first and the software one second; the fallback test
  // relies on this order when it drops the first entry.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].componentManufacturer, zp::kAppleHardwareAudioCodecManufacturer);
  EXPECT_EQ(list[1], (zp::AudioClassDescription{zp::kAudioEncoderComponentType, zp::kAudioFormatMPEG4AAC,
                                                zp::kAppleSoftwareAudioCodecManufacturer}));
  // `list` is overwritten: it now holds only the single software 'lpcm' description, which
  // createSpecific uses next.
  ASSERT_EQ(zp::audioFormatEncoders(zp::kAudioFormatLinearPCM, &list), zp::kAudioNoErr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].componentManufacturer, zp::kAppleSoftwareAudioCodecManufacturer);
  EXPECT_EQ(zp::audioFormatEncoders(zp::fourCC("avc1"), &list), zp::kAudioFormatUnsupportedDataFormatError);

  // The playback decoder asks for the 'lpcm' description and gets a software decoder.
  AudioConverterRef dec;
  // An AAC to PCM pair with the 'lpcm' description yields a software decoder.
  ASSERT_EQ(AudioConverter::createSpecific(aacFormat(44100, 2), pcmFormat(44100, 2), list, &dec), zp::kAudioNoErr);
  EXPECT_TRUE(dec->isSoftware());
  EXPECT_FALSE(dec->isEncoder());
  // A description whose manufacturer matches neither codec is refused as an unsupported format.
  const zp::AudioClassDescription foreign{zp::kAudioEncoderComponentType, zp::kAudioFormatMPEG4AAC, zp::fourCC("xxxx")};
  EXPECT_EQ(AudioConverter::createSpecific(pcmFormat(44100, 1), aacFormat(44100, 1), {&foreign, 1}, &dec),
            zp::kAudioConverterErr_FormatNotSupported);
  // An empty description list is a parameter error, not an unsupported format.
  EXPECT_EQ(AudioConverter::createSpecific(pcmFormat(44100, 1), aacFormat(44100, 1), {}, &dec), zp::kAudioParamError);
}

TEST_F(AacConverterTest, FaultSwitchesDriveTheFallbacks) {
  std::vector<zp::AudioClassDescription> sw;
  ASSERT_EQ(zp::audioFormatEncoders(zp::kAudioFormatMPEG4AAC, &sw), zp::kAudioNoErr);
  // Dropping the first entry leaves only the software AAC description.
  sw.erase(sw.begin());  // the software description alone
  const auto pcm = pcmFormat(44100, 1);
  const auto aac = aacFormat(44100, 1);
  const OSStatus hwFailure = zp::kAudioConverterErr_FormatNotSupported;

  // The hardware converter cannot be made; the software one can.
  zp::AudioConverterFaults::setCreateFailure(false, hwFailure);
  AudioConverterRef c;
  EXPECT_EQ(AudioConverter::create(pcm, aac, &c), hwFailure);
  EXPECT_EQ(c, nullptr);
  ASSERT_EQ(AudioConverter::createSpecific(pcm, aac, sw, &c), zp::kAudioNoErr);
  EXPECT_TRUE(c->isSoftware());

  // Neither can be made.
  zp::AudioConverterFaults::setCreateFailure(true, zp::kAudioConverterErr_UnspecifiedError);
  EXPECT_EQ(AudioConverter::createSpecific(pcm, aac, sw, &c), zp::kAudioConverterErr_UnspecifiedError);
  // Cleared so the conversion phase starts from converters that can be made.
  zp::AudioConverterFaults::reset();

  // The hardware converter fails while converting; the software one goes on.
  AudioConverterRef hw, soft;
  ASSERT_EQ(AudioConverter::create(pcm, aac, &hw), zp::kAudioNoErr);
  ASSERT_EQ(AudioConverter::createSpecific(pcm, aac, sw, &soft), zp::kAudioNoErr);
  // Only conversions on the hardware converter fail; both converters were made before the switch
  // was set.
  zp::AudioConverterFaults::setConvertFailure(false, zp::kAudioConverterErr_UnspecifiedError);
  const auto samples = tone(44100, 1, 2048, 440);
  AccessUnits aus;
  EXPECT_EQ(encodeOnce(*hw, samples.data(), 2048, 2, aus), zp::kAudioConverterErr_UnspecifiedError);
  EXPECT_TRUE(aus.units.empty());
  // 2048 frames in one call give one unit, the other buffer being held back as in the earlier
  // tests.
  EXPECT_EQ(encodeOnce(*soft, samples.data(), 2048, 2, aus), kNoMoreInputNow);
  EXPECT_EQ(aus.units.size(), 1u);
  // And the software one failing too.
  zp::AudioConverterFaults::setConvertFailure(true, zp::kAudioConverterErr_UnspecifiedError);
  EXPECT_EQ(encodeOnce(*soft, samples.data(), 2048, 2, aus), zp::kAudioConverterErr_UnspecifiedError);
  zp::AudioConverterFaults::reset();
  // After a reset the hardware converter that failed before encodes again, so a failed conversion
  // does not leave it unusable.
  EXPECT_EQ(encodeOnce(*hw, samples.data(), 2048, 2, aus), kNoMoreInputNow);
}

TEST_F(AacConverterTest, DecoderRefusesBadInputWithoutHarm) {
  AudioConverterRef dec;
  ASSERT_EQ(AudioConverter::create(aacFormat(44100, 1), pcmFormat(44100, 1), &dec), zp::kAudioNoErr);
  uint8_t out[256];
  zp::AudioBufferList list;
  list.buffers = {{1, sizeof out, out}};

  // A packet description that reaches past the buffer.
  struct Liar {
    uint8_t bytes[16] = {};
    // Starts at byte 8 and claims 64 bytes, while only 16 are supplied.
    AudioStreamPacketDescription desc{8, 0, 64};
    static OSStatus proc(AudioConverter*, uint32_t* n, zp::AudioBufferList* io, AudioStreamPacketDescription** d,
                         void* user) {
      auto* l = static_cast<Liar*>(user);
      io->buffers[0].data = l->bytes;
      io->buffers[0].dataByteSize = sizeof l->bytes;
      *d = &l->desc;
      *n = 1;
      return 0;
    }
  } liar;
  uint32_t frames = 128;
  // No output descriptions are passed because PCM output has none. The call fails with
  // InvalidInputSize and reports no frames.
  EXPECT_EQ(dec->fillComplexBuffer(Liar::proc, &liar, &frames, &list, nullptr),
            zp::kAudioConverterErr_InvalidInputSize);
  EXPECT_EQ(frames, 0u);

  // Garbage, then a NULL-free empty unit: errors, never a crash; the decoder goes on.
  std::vector<uint8_t> garbage(300);
  // A fixed, non-constant byte pattern, so the run is the same every time.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
  OSStatus last = 0;
  decodeUnit(*dec, garbage, &last);
  EXPECT_NE(last, zp::kAudioNoErr);

  AudioConverterRef enc;
  ASSERT_EQ(AudioConverter::create(pcmFormat(44100, 1), aacFormat(44100, 1), &enc), zp::kAudioNoErr);
  const auto pcm = tone(44100, 1, 3 * 1024, 440);
  AccessUnits aus;
  encodeOnce(*enc, pcm.data(), 3 * 1024, 2, aus);
  ASSERT_FALSE(aus.units.empty());
  // The same decoder, after the garbage, still turns a real unit into 1024 mono frames (2048
  // bytes).
  EXPECT_EQ(decodeUnit(*dec, aus.units[0], &last).size(), 2048u);
  EXPECT_EQ(last, 1);

  // Output room smaller than one frame.
  frames = 128;
  // One byte is less than one 2-byte mono frame.
  list.buffers[0].dataByteSize = 1;
  // A fresh feed, since the earlier one has already handed over its unit.
  AuFeed feed{aus.units[0].data(), uint32_t(aus.units[0].size())};
  EXPECT_EQ(dec->fillComplexBuffer(AuFeed::proc, &feed, &frames, &list, nullptr),
            zp::kAudioConverterErr_InvalidOutputSize);
}

TEST_F(AacConverterTest, DecoderMixesToTheOutputChannelCount) {
  // A stereo stream played out as mono, and a mono one as stereo.
  for (uint32_t inCh : {2u, 1u}) {
    // Swaps 1 and 2, so each pass decodes to the other channel count.
    const uint32_t outCh = 3 - inCh;
    AudioConverterRef enc, dec;
    ASSERT_EQ(AudioConverter::create(pcmFormat(48000, inCh), aacFormat(48000, inCh), &enc), zp::kAudioNoErr);
    ASSERT_EQ(AudioConverter::create(aacFormat(48000, inCh), pcmFormat(48000, outCh), &dec), zp::kAudioNoErr);
    const auto pcm = tone(48000, inCh, 4 * 1024, 440);
    AccessUnits aus;
    // Four buffers in one call give three units, the fourth being held.
    encodeOnce(*enc, pcm.data(), 4 * 1024, 4, aus);
    ASSERT_EQ(aus.units.size(), 3u);
    // The third unit is decoded on its own and comes out as 1024 frames at the output channel
    // count.
    EXPECT_EQ(decodeUnit(*dec, aus.units[2]).size(), 1024u * 2 * outCh);
  }
}

}  // namespace
