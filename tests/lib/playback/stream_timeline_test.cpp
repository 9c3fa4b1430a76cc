// The play's time for a stream whose time stamps jump back: a publisher that
// restarted behind a server that kept the play open.

#include <gtest/gtest.h>

#include <vector>

#include "playback/StreamTimeline.h"

namespace zorva {
namespace {

using platform::MediaTime;
using Track = StreamTimeline::Track;

MediaTime ms(int64_t value) { return MediaTime::make(value, 1000); }

struct Packet {
  Track track;
  int64_t stamped;  // ms
  int64_t played;   // ms expected
};

TEST(StreamTimeline, TimeStampsThatJumpBackGoOnFromWhereThePlayWas) {
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    int restarts;
  };
  // Audio packets last 20 ms here, pictures 40 ms.
  const Case cases[] = {
      {"both tracks jump back 20 s, sound first: one shift for both",
       {{Track::Audio, 30000, 30000},
        {Track::Video, 30000, 30000},
        {Track::Audio, 30020, 30020},
        {Track::Video, 30040, 30040},
        {Track::Audio, 10000, 30040},  // one packet on from the last
        {Track::Video, 30080, 30080},  // not yet restarted: as it comes
        {Track::Video, 10000, 30040},  // the same shift as the sound
        {Track::Audio, 10020, 30060},
        {Track::Video, 10040, 30080}},
       1},
      {"pictures first",
       {{Track::Video, 5000, 5000},
        {Track::Audio, 5000, 5000},
        {Track::Video, 1000, 5040},
        {Track::Audio, 1000, 5040},
        {Track::Audio, 1020, 5060}},
       1},
      {"back by a second or less, or forward: as they come",
       {{Track::Audio, 8000, 8000},
        {Track::Audio, 7000, 7000},
        {Track::Video, 8000, 8000},
        {Track::Video, 7100, 7100},
        {Track::Audio, 60000, 60000}},
       0},
      {"a stream with one track",
       {{Track::Audio, 9000, 9000}, {Track::Audio, 9020, 9020}, {Track::Audio, 0, 9040}, {Track::Audio, 20, 9060}},
       1},
      {"two restarts",
       {{Track::Audio, 20000, 20000},
        {Track::Audio, 100, 20020},
        {Track::Audio, 5000, 24920},
        {Track::Audio, 200, 24940}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamTimeline timeline;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      const Packet& p = c.packets[i];
      const MediaTime duration = p.track == Track::Audio ? ms(20) : ms(40);
      EXPECT_EQ(timeline.map(p.track, ms(p.stamped), duration), ms(p.played)) << "packet " << i;
    }
    EXPECT_EQ(timeline.restarts(), c.restarts);
  }
}

TEST(StreamTimeline, TimesThatAreNotNumbersPassAndResetForgets) {
  StreamTimeline timeline;
  EXPECT_FALSE(timeline.map(Track::Video, MediaTime::invalid(), ms(40)).isNumeric());
  EXPECT_EQ(timeline.map(Track::Audio, ms(9000), MediaTime::invalid()), ms(9000));
  EXPECT_EQ(timeline.map(Track::Audio, ms(10), MediaTime::invalid()), ms(9000));  // no duration known: no step
  timeline.reset();
  EXPECT_EQ(timeline.map(Track::Audio, ms(10), ms(20)), ms(10));
  EXPECT_EQ(timeline.restarts(), 0);
}

}  // namespace
}  // namespace zorva
