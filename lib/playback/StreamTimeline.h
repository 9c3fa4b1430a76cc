#pragma once

// StreamTimeline: the play's own time for the time stamps of a received stream.
//
// A publisher that restarts behind a server that keeps the play open starts its
// time stamps again from a lower value, in every track. Left as they are, the
// audio clock goes back while pictures already decoded wait for it to come round
// again: the picture freezes for the length of the jump and pictures pile up.
// Here a track whose time jumps back by more than kJumpBackSeconds goes on from
// where it was instead (one packet on), and the other track, when its jump
// follows, takes the same shift, so sound and pictures stay together. Time
// stamps that go forward, or back by less, pass as they are (plus the shift).
//
// Threads: one caller (the stream player's read queue).

#include <optional>

#include <zorva/platform/Export.h>
#include <zorva/platform/MediaTime.h>

namespace zorva {

class ZORVA_EXPORT StreamTimeline {
 public:
  enum class Track { Audio, Video };
  static constexpr double kJumpBackSeconds = 1.0;

  // The play's time of a packet of the track stamped `time` that lasts
  // `duration` (invalid when not known). A time that is not numeric passes.
  platform::MediaTime map(Track track, platform::MediaTime time, platform::MediaTime duration);
  // How often the time was moved on (a jump in one track counts once, the
  // other track's following jump not again).
  int restarts() const { return restarts_; }
  void reset();

 private:
  struct TrackState {
    bool seen = false;
    platform::MediaTime last;  // the play's time of its last packet
    platform::MediaTime step;  // its last packet's duration
    platform::MediaTime shift = platform::MediaTime::zero();
  };
  TrackState tracks_[2];
  // The shift of a jump one track made and the other has yet to make.
  std::optional<platform::MediaTime> pendingShift_;
  Track pendingTrack_ = Track::Audio;
  int restarts_ = 0;
};

}  // namespace zorva
