// Received-frame assembly of a playing client: ADTS frames and Annex-B access
// units in, format descriptions and samples out to a recording playback delegate.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/FormatDescription.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/MediaTime.h>

#include "client/ZORVClient.h"
#include "support/WireBytes.h"

namespace zorva {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::MediaTime;

// A baseline SPS and a PPS, without start codes; a unit behind a 4-byte start code
// (annexB); byte strings joined (cat).
using testsupport::wire::annexB;
using testsupport::wire::cat;
using testsupport::wire::kPps;
using testsupport::wire::kSps;
// Another SPS (a different level): parameter sets that change mid-stream.
const Bytes kSps2 = {0x67, 0x42, 0xC0, 0x1F, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};

// A NAL unit behind a 4-byte start code: the header byte and `payload` bytes.
Bytes nal(uint8_t header, size_t payload, uint8_t seed = 1) {
  Bytes unit = {header};
  for (size_t i = 0; i < payload; i++) unit.push_back(static_cast<uint8_t>(seed + i * 3 + 1));  // never 00 00 00 01
  return annexB(unit);
}

// An ADTS frame of the header fields and a payload (tests/support).
using testsupport::wire::adts;

class Recorder : public ZORVClientPlaybackDelegate {
 public:
  struct Event {
    enum Kind { AudioFormat, Audio, VideoFormat, Video } kind;
    platform::AudioFormatDescriptionRef audioFormat;
    platform::VideoFormatDescriptionRef videoFormat;
    const uint8_t* audioPointer = nullptr;
    Bytes bytes;  // audio data, or the sample's bytes as they were during the call
    MediaTime time;
    uint32_t type = 0;  // sample type (audio) or frame type (video)
    platform::MediaSampleRef sample;
  };

  void didSetAudioFormatDescription(ZORVClient&, const platform::AudioFormatDescriptionRef& format) override {
    events.push_back({Event::AudioFormat, format, nullptr, nullptr, {}, {}, 0, nullptr});
  }
  void didReceiveAudioData(ZORVClient&, const uint8_t* data, uint32_t length, MediaTime presentationTime,
                           uint32_t sampleType) override {
    events.push_back(
        {Event::Audio, nullptr, nullptr, data, Bytes(data, data + length), presentationTime, sampleType, nullptr});
  }
  void didSetVideoFormatDescription(ZORVClient&, const platform::VideoFormatDescriptionRef& format) override {
    events.push_back({Event::VideoFormat, nullptr, format, nullptr, {}, {}, 0, nullptr});
  }
  void didReceiveVideoSample(ZORVClient&, const platform::MediaSampleRef& sample, uint32_t frameType) override {
    events.push_back({Event::Video, nullptr, nullptr, nullptr, Bytes(sample->data(), sample->data() + sample->size()),
                      sample->presentationTimeStamp(), frameType, sample});
  }

  std::vector<Event> of(Event::Kind kind) const {
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  std::vector<Event> events;
};

struct Fixture {
  std::shared_ptr<ZORVClient> client = std::make_shared<ZORVClient>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  Fixture() { client->setPlaybackDelegate(recorder); }

  void audio(Bytes frame, uint64_t timecode) {
    client->receivedRawAudioFrame(frame.data(), static_cast<uint32_t>(frame.size()), timecode);
  }
  // The client rewrites the bytes in place, so each call gets its own buffer.
  void video(Bytes accessUnit, uint64_t timecode) {
    client->receivedRawVideoFrame(accessUnit.data(), static_cast<uint32_t>(accessUnit.size()), timecode);
  }
};

// ---- audio --------------------------------------------------------------------------

TEST(FrameAssemblyAudio, StreamDescriptionFromTheADTSHeader) {
  struct Case {
    const char* what;
    uint32_t profile, rateIndex, channelConfig;
    double rate;
    uint32_t flags, channels;
  };
  const Case cases[] = {
      {"index 4 is 44100 Hz, LC, stereo", 1, 4, 2, 44100, 2, 2},
      {"index 3 is 48000 Hz", 1, 3, 2, 48000, 2, 2},
      {"index 0 is 96000 Hz", 1, 0, 1, 96000, 2, 1},
      {"index 12 is 7350 Hz", 1, 12, 1, 7350, 2, 1},
      {"index 13 is past the table", 1, 13, 2, 44100, 2, 2},
      {"index 15 is past the table", 1, 15, 2, 44100, 2, 2},
      {"channel configuration 6 (bit 0 of byte 2 set)", 1, 4, 6, 44100, 2, 6},
      {"channel configuration 7 is 7.1", 1, 4, 7, 44100, 2, 8},
      {"profile 0 is AAC Main", 0, 4, 2, 44100, 1, 2},
      {"profile 3 is object type 4", 3, 4, 2, 44100, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.audio(adts(c.profile, c.rateIndex, c.channelConfig, {1, 2, 3}), 100);
    ASSERT_EQ(f.recorder->events.size(), 2u);
    ASSERT_EQ(f.recorder->events[0].kind, Recorder::Event::AudioFormat);
    const auto& format = f.recorder->events[0].audioFormat;
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format, f.client->audioPlaybackFormatDesc());
    const auto& asbd = format->streamBasicDescription();
    EXPECT_EQ(asbd.sampleRate, c.rate);
    EXPECT_EQ(asbd.formatID, platform::kAudioFormatMPEG4AAC);
    EXPECT_EQ(asbd.formatFlags, c.flags);
    EXPECT_EQ(asbd.channelsPerFrame, c.channels);
    EXPECT_EQ(asbd.framesPerPacket, 1024u);
    EXPECT_EQ(asbd.bytesPerPacket, 0u);
    EXPECT_EQ(asbd.bytesPerFrame, 0u);
    EXPECT_EQ(asbd.bitsPerChannel, 0u);
    EXPECT_TRUE(format->magicCookie().empty());
  }
}

TEST(FrameAssemblyAudio, DescriptionIsMadeOnceAndFramesGoOnWithoutTheirHeader) {
  Fixture f;
  Bytes first = adts(1, 4, 2, {0x21, 0x10, 0x05});
  f.client->receivedRawAudioFrame(first.data(), static_cast<uint32_t>(first.size()), 1000);
  // A later header of another rate does not change the description.
  f.audio(adts(1, 3, 1, {0x21, 0x11}), 1023);

  auto& events = f.recorder->events;
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Recorder::Event::AudioFormat);
  EXPECT_EQ(f.client->audioPlaybackFormatDesc()->streamBasicDescription().sampleRate, 44100);

  ASSERT_EQ(events[1].kind, Recorder::Event::Audio);
  EXPECT_EQ(events[1].audioPointer, first.data() + 7);  // the received bytes, not a copy
  EXPECT_EQ(events[1].bytes, (Bytes{0x21, 0x10, 0x05}));
  EXPECT_EQ(events[1].time.value, 1000);
  EXPECT_EQ(events[1].time.timescale, 1000);
  EXPECT_EQ(events[1].type, 5u);

  ASSERT_EQ(events[2].kind, Recorder::Event::Audio);
  EXPECT_EQ(events[2].bytes, (Bytes{0x21, 0x11}));
  EXPECT_EQ(events[2].time, MediaTime::make(1023, 1000));
}

TEST(FrameAssemblyAudio, FramesThatCannotBeReadAreDropped) {
  struct Case {
    const char* what;
    Bytes frame;
    uint64_t timecode;
  };
  const Case cases[] = {
      {"timecode 0", adts(1, 4, 2, {1, 2, 3}), 0},
      {"empty", {}, 100},
      {"shorter than the header", {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F}, 100},
      {"no sync word (another sound format)", {0x2A, 0x00, 0x50, 0x80, 0x01, 0x1F, 0xFC, 9, 9}, 100},
      {"sync word with layer bits set", {0xFF, 0xF7, 0x50, 0x80, 0x01, 0x1F, 0xFC, 9, 9}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    Bytes frame = c.frame;
    f.client->receivedRawAudioFrame(frame.empty() ? nullptr : frame.data(), static_cast<uint32_t>(frame.size()),
                                    c.timecode);
    EXPECT_TRUE(f.recorder->events.empty());
    EXPECT_EQ(f.client->audioPlaybackFormatDesc(), nullptr);
  }
}

TEST(FrameAssemblyAudio, HeaderOnlyFrameGoesOnEmptyAndBadDescriptionIsRetried) {
  Fixture f;
  // Channel configuration 0 (channels in a PCE) cannot be described: the frame
  // still goes on, and the next frame tries again.
  f.audio(adts(1, 4, 0, {7}), 100);
  ASSERT_EQ(f.recorder->events.size(), 1u);
  EXPECT_EQ(f.recorder->events[0].kind, Recorder::Event::Audio);
  EXPECT_EQ(f.client->audioPlaybackFormatDesc(), nullptr);

  f.audio(adts(1, 4, 1, {}), 123);
  ASSERT_EQ(f.recorder->events.size(), 3u);
  EXPECT_EQ(f.recorder->events[1].kind, Recorder::Event::AudioFormat);
  EXPECT_EQ(f.recorder->events[1].audioFormat->streamBasicDescription().channelsPerFrame, 1u);
  EXPECT_EQ(f.recorder->events[2].kind, Recorder::Event::Audio);
  EXPECT_TRUE(f.recorder->events[2].bytes.empty());
}

// ---- NAL scan -----------------------------------------------------------------------

TEST(FrameAssemblyNALScan, FindNextNALMarkerTable) {
  struct Case {
    const char* what;
    Bytes data;
    uint32_t start;
    bool found;
    uint32_t index, size;
  };
  const Case cases[] = {
      {"empty", {}, 0, false, 0, 0},
      {"shorter than a start code", {0, 0, 1}, 0, false, 0, 0},
      {"a start code alone has no unit", {0, 0, 0, 1}, 0, false, 0, 0},
      {"one unit to the end", {0, 0, 0, 1, 0x65, 0xAA}, 0, true, 0, 6},
      {"the smallest unit", {0, 0, 0, 1, 0x09}, 0, true, 0, 5},
      {"leading bytes skipped", {0xAB, 0, 0, 0, 1, 0x65, 0xAA}, 0, true, 1, 6},
      {"two units", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}, 0, true, 0, 6},
      {"the second unit, from past the first", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}, 4, true, 6, 6},
      {"3-byte start codes do not count", {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}, 0, true, 0, 11},
      {"a trailing start code with nothing after it", {0, 0, 0, 1, 0x41, 7, 0, 0, 0, 1}, 0, true, 0, 10},
      {"start at the end", {0, 0, 0, 1, 0x65, 0xAA}, 2, false, 0, 0},
      {"start past the length", {0, 0, 0, 1, 0x65, 0xAA}, 100, false, 0, 0},
      {"no start code", {1, 2, 3, 4, 5, 6, 7, 8}, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t index = 0xDEAD, size = 0xBEEF;
    bool found = ZORVClient::findNextNALMarker(c.data.empty() ? nullptr : c.data.data(),
                                               static_cast<uint32_t>(c.data.size()), c.start, &index, &size);
    EXPECT_EQ(found, c.found);
    if (found) {
      EXPECT_EQ(index, c.index);
      EXPECT_EQ(size, c.size);
    }
  }
}

// ---- video --------------------------------------------------------------------------

TEST(FrameAssemblyVideo, ParameterSetsMakeTheDescriptionBeforeTheKeyFrame) {
  Fixture f;
  Bytes idr = nal(0x65, 20, 9);
  f.video(cat({nal(0x09, 1), annexB(kSps), annexB(kPps), idr}), 1000);
  f.video(cat({nal(0x09, 1), nal(0x41, 12, 4)}), 1040);

  auto& events = f.recorder->events;
  ASSERT_EQ(events.size(), 3u);
  ASSERT_EQ(events[0].kind, Recorder::Event::VideoFormat);
  const auto& format = events[0].videoFormat;
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format, f.client->videoPlaybackFormatDesc());
  ASSERT_EQ(format->spsList().size(), 1u);
  EXPECT_EQ(format->spsList()[0], kSps);
  ASSERT_EQ(format->ppsList().size(), 1u);
  EXPECT_EQ(format->ppsList()[0], kPps);
  EXPECT_EQ(format->nalUnitHeaderLength(), 4);

  // The key frame, length-prefixed, with the description and key attachments.
  ASSERT_EQ(events[1].kind, Recorder::Event::Video);
  EXPECT_EQ(events[1].type, 1u);
  Bytes expected = idr;
  expected[0] = 0, expected[1] = 0, expected[2] = 0, expected[3] = 21;
  EXPECT_EQ(events[1].bytes, expected);
  const auto& key = events[1].sample;
  EXPECT_EQ(key->videoFormatDescription(), format);
  EXPECT_EQ(key->numSamples(), 1);
  ASSERT_NE(key->attachments(), nullptr);
  EXPECT_EQ(key->attachments()->displayImmediately, std::optional<bool>(true));
  EXPECT_EQ(key->attachments()->isDependedOnByOthers, std::optional<bool>(true));
  EXPECT_EQ(key->attachments()->notSync, std::optional<bool>(false));
  EXPECT_EQ(key->attachments()->dependsOnOthers, std::optional<bool>(false));
  EXPECT_TRUE(key->isKeyFrame());
  EXPECT_EQ(key->presentationTimeStamp(), MediaTime::make(1000, 1000));
  EXPECT_FALSE(key->decodeTimeStamp().isValid());

  // Then only samples: the inter frame and the second key frame.
  ASSERT_EQ(events[2].kind, Recorder::Event::Video);
  EXPECT_EQ(events[2].type, 2u);
  const auto& inter = events[2].sample;
  EXPECT_EQ(inter->attachments()->displayImmediately, std::optional<bool>(true));
  EXPECT_EQ(inter->attachments()->isDependedOnByOthers, std::optional<bool>(true));
  EXPECT_EQ(inter->attachments()->notSync, std::optional<bool>(true));
  EXPECT_EQ(inter->attachments()->dependsOnOthers, std::optional<bool>(true));
  EXPECT_FALSE(inter->isKeyFrame());
  EXPECT_EQ(f.client->videoPlaybackFormatDesc(), format);
}

TEST(FrameAssemblyVideo, AKeyFrameWithOtherParameterSetsReplacesTheDescription) {
  // The picture size or coding changed mid-stream: the key frame that brings the
  // new sets and every picture after it go with a description of those sets;
  // the same sets again, or other sets on a picture that is no key frame,
  // change nothing.
  Fixture f;
  f.video(cat({annexB(kSps), annexB(kPps), nal(0x65, 8, 1)}), 1000);
  f.video(cat({annexB(kSps), annexB(kPps), nal(0x65, 8, 2)}), 1040);   // the same sets
  f.video(cat({annexB(kSps2), annexB(kPps), nal(0x41, 8, 3)}), 1080);  // not a key frame
  f.video(cat({annexB(kSps2), annexB(kPps), nal(0x65, 8, 4)}), 1120);  // the new sets
  f.video(cat({nal(0x41, 8, 5)}), 1160);

  const auto formats = f.recorder->of(Recorder::Event::VideoFormat);
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].videoFormat->spsList(), std::vector<Bytes>{kSps});
  EXPECT_EQ(formats[1].videoFormat->spsList(), std::vector<Bytes>{kSps2});
  EXPECT_EQ(formats[1].videoFormat->ppsList(), std::vector<Bytes>{kPps});
  EXPECT_EQ(f.client->videoPlaybackFormatDesc(), formats[1].videoFormat);
  const auto samples = f.recorder->of(Recorder::Event::Video);
  ASSERT_EQ(samples.size(), 5u);
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(samples[i].sample->videoFormatDescription(), formats[i < 3 ? 0 : 1].videoFormat);
  }
  // The new description came before the key frame that brought it.
  const auto& events = f.recorder->events;
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[4].kind, Recorder::Event::VideoFormat);
  EXPECT_EQ(events[5].type, 1u);
}

// Big-endian length prefix and the unit without its start code.
Bytes lengthPrefixed(const Bytes& withStart) {
  const uint32_t n = static_cast<uint32_t>(withStart.size() - 4);
  Bytes b = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n)};
  b.insert(b.end(), withStart.begin() + 4, withStart.end());
  return b;
}

TEST(FrameAssemblyVideo, AllSlicesOfAnAccessUnitMakeOneSample) {
  struct Case {
    const char* what;
    std::vector<Bytes> units;    // with start codes
    std::vector<size_t> slices;  // which of them the sample holds, in order
    uint32_t frameType;
  };
  const Bytes idr1 = nal(0x65, 9, 1), idr2 = nal(0x65, 7, 2), idr3 = nal(0x65, 11, 3);
  const Bytes p1 = nal(0x41, 6, 4), p2 = nal(0x41, 5, 5);
  const Bytes aud = nal(0x09, 1), sei = nal(0x06, 6);
  const Case cases[] = {
      {"three IDR slices behind a delimiter and parameter sets",
       {aud, annexB(kSps), annexB(kPps), sei, idr1, idr2, idr3},
       {4, 5, 6},
       1},
      {"two inter slices", {aud, p1, p2}, {1, 2}, 2},
      {"units between the slices are left out", {p1, sei, p2, aud}, {0, 2}, 2},
      {"one IDR slice among others makes a key frame", {p1, idr1}, {0, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    Bytes message;
    for (const auto& u : c.units) message.insert(message.end(), u.begin(), u.end());
    size_t firstSlice = 0;
    for (size_t i = 0; i < c.slices.front(); i++) firstSlice += c.units[i].size();
    Bytes expected;
    for (size_t i : c.slices) {
      Bytes p = lengthPrefixed(c.units[i]);
      expected.insert(expected.end(), p.begin(), p.end());
    }

    f.client->receivedRawVideoFrame(message.data(), static_cast<uint32_t>(message.size()), 1000);
    auto samples = f.recorder->of(Recorder::Event::Video);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].type, c.frameType);
    EXPECT_EQ(samples[0].bytes, expected);
    EXPECT_EQ(samples[0].sample->presentationTimeStamp(), MediaTime::make(1000, 1000));
    EXPECT_EQ(samples[0].sample->numSamples(), 1);
    // Wrapped in place, from where the first slice began.
    EXPECT_EQ(samples[0].sample->data(), message.data() + firstSlice);
  }
}

TEST(FrameAssemblyVideo, ParameterSetsAnywhereInTheAccessUnitDescribeItsPicture) {
  Fixture f;
  // A slice first, then SPS and PPS in the same access unit, then another slice:
  // the description is made first, and the picture goes on with it.
  f.video(cat({nal(0x65, 6, 1), annexB(kSps), annexB(kPps), nal(0x65, 6, 2)}), 500);
  auto& events = f.recorder->events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Recorder::Event::VideoFormat);
  ASSERT_EQ(events[1].kind, Recorder::Event::Video);
  EXPECT_EQ(events[1].sample->videoFormatDescription(), events[0].videoFormat);
  EXPECT_EQ(events[1].bytes.size(), 2u * 11);

  // Pictures before any parameter set go on without a description; an SPS alone
  // (no PPS in its access unit) makes nothing, nor does a bad pair.
  Fixture g;
  g.video(cat({annexB(kSps), nal(0x41, 4)}), 500);
  g.video(cat({annexB({0x67, 0x00}), annexB(kPps), nal(0x41, 4)}), 540);
  EXPECT_EQ(g.client->videoPlaybackFormatDesc(), nullptr);
  EXPECT_EQ(g.recorder->of(Recorder::Event::VideoFormat).size(), 0u);
  auto samples = g.recorder->of(Recorder::Event::Video);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].sample->formatDescription(), nullptr);

  // Timecode 0: the description is still made, the picture dropped untouched.
  Fixture h;
  Bytes unit = cat({annexB(kSps), annexB(kPps), nal(0x65, 4)});
  const Bytes before = unit;
  h.client->receivedRawVideoFrame(unit.data(), static_cast<uint32_t>(unit.size()), 0);
  EXPECT_NE(h.client->videoPlaybackFormatDesc(), nullptr);
  EXPECT_TRUE(h.recorder->of(Recorder::Event::Video).empty());
  EXPECT_EQ(unit, before);
}

TEST(FrameAssemblyVideo, ThreeByteStartCodesDoNotSplitUnits) {
  Fixture f;
  // The parameter sets behind 3-byte start codes stay inside the slice before them.
  Bytes slice = nal(0x65, 5, 3);
  Bytes inner = {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE};
  Bytes unit = cat({slice, inner});
  f.video(unit, 200);
  auto& events = f.recorder->events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Recorder::Event::Video);
  EXPECT_EQ(events[0].bytes.size(), unit.size());
  EXPECT_EQ(f.client->videoPlaybackFormatDesc(), nullptr);
}

TEST(FrameAssemblyVideo, OtherUnitTypesAreSkipped) {
  Fixture f;
  // AUD, SEI, filler and an end of stream: nothing but the slice goes on.
  f.video(cat({nal(0x09, 1), nal(0x06, 6), nal(0x0C, 3), nal(0x41, 4, 7), nal(0x0B, 0)}), 300);
  ASSERT_EQ(f.recorder->events.size(), 1u);
  EXPECT_EQ(f.recorder->events[0].type, 2u);
  EXPECT_EQ(f.recorder->events[0].bytes, (Bytes{0, 0, 0, 5, 0x41, 8, 11, 14, 17}));
}

TEST(FrameAssemblyVideo, DurationsFollowTheTimecodes) {
  Fixture f;
  struct Step {
    uint64_t timecode;
    MediaTime duration;
  };
  const MediaTime fallback = MediaTime::make(1, 30);
  const Step steps[] = {
      {1000, fallback},                   // first of the connection
      {1040, MediaTime::make(40, 1000)},  // 40 ms later
      {1040, fallback},                   // the same time again
      {1000, fallback},                   // back in time (composition offset)
      {1033, MediaTime::make(33, 1000)},  // measured from the one before
      {5, fallback},                      // a server restart
      {0, MediaTime::invalid()},          // dropped, and does not count
      {25, MediaTime::make(20, 1000)},
  };
  for (const auto& s : steps) f.video(nal(0x41, 3), s.timecode);
  auto samples = f.recorder->of(Recorder::Event::Video);
  ASSERT_EQ(samples.size(), 7u);
  size_t i = 0;
  for (const auto& s : steps) {
    if (s.timecode == 0) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(samples[i].sample->duration(), s.duration);
    EXPECT_EQ(samples[i].sample->presentationTimeStamp(), MediaTime::make(static_cast<int64_t>(s.timecode), 1000));
    i++;
  }
  EXPECT_EQ(f.client->previousFrameTimecode(), 25u);
}

TEST(FrameAssemblyVideo, UnbufferedSamplesWrapTheReceivedBytesBufferedOnesCopy) {
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "not buffered");
    Fixture f;
    f.client->setPlaybackIsBuffered(buffered);
    Bytes unit = cat({nal(0x09, 1), nal(0x65, 10, 5)});
    f.client->receivedRawVideoFrame(unit.data(), static_cast<uint32_t>(unit.size()), 100);
    ASSERT_EQ(f.recorder->events.size(), 1u);
    const auto& sample = f.recorder->events[0].sample;
    // The start code was rewritten in place in both cases.
    EXPECT_EQ(unit[6], 0);
    EXPECT_EQ(unit[9], 11);
    if (buffered) {
      EXPECT_TRUE(sample->ownsData());
      EXPECT_NE(sample->data(), unit.data() + 6);
      unit[10] ^= 0xFF;  // the copy does not see later changes
      EXPECT_EQ(sample->data()[4], 0x65);
    } else {
      EXPECT_FALSE(sample->ownsData());
      EXPECT_EQ(sample->data(), unit.data() + 6);
    }
    EXPECT_EQ(sample->size(), 15u);
  }
}

TEST(FrameAssemblyVideo, ProcessFrameDropsUnitsItCannotFrame) {
  Fixture f;
  Bytes tooShort = {0, 0, 0, 1};
  f.client->processFrame(tooShort.data(), static_cast<int64_t>(tooShort.size()), 100, 1);
  f.client->processFrame(tooShort.data(), -1, 100, 1);
  f.client->processFrame(nullptr, 10, 100, 1);
  EXPECT_EQ(tooShort, (Bytes{0, 0, 0, 1}));
  Bytes unit = nal(0x65, 2);
  f.client->processFrame(unit.data(), static_cast<int64_t>(unit.size()), 0, 1);  // timecode 0
  EXPECT_EQ(unit[3], 1);                                                         // left alone
  EXPECT_TRUE(f.recorder->events.empty());
  EXPECT_EQ(f.client->previousFrameTimecode(), 0u);
}

TEST(FrameAssembly, WithoutDelegateDescriptionsAndTimingStillAdvance) {
  auto client = std::make_shared<ZORVClient>();
  {
    auto gone = std::make_shared<Recorder>();
    client->setPlaybackDelegate(gone);
  }  // the delegate is gone: no call may reach it
  Bytes a = adts(1, 4, 2, {1, 2});
  client->receivedRawAudioFrame(a.data(), static_cast<uint32_t>(a.size()), 10);
  Bytes v = cat({annexB(kSps), annexB(kPps), nal(0x65, 4)});
  client->receivedRawVideoFrame(v.data(), static_cast<uint32_t>(v.size()), 40);
  EXPECT_NE(client->audioPlaybackFormatDesc(), nullptr);
  EXPECT_NE(client->videoPlaybackFormatDesc(), nullptr);
  EXPECT_EQ(client->previousFrameTimecode(), 40u);
}

}  // namespace
}  // namespace zorva
