/*
 * Keeps each track's shift, last play time and last packet duration, and moves the shift when a
 * time stamp falls more than kJumpBackSeconds behind. The first track to jump leaves its shift
 * pending, and the other track's jump takes it, so both tracks move by the same amount.
 */
#include "playback/StreamTimeline.h"

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

using platform::MediaTime;

MediaTime StreamTimeline::map(Track track, MediaTime time, MediaTime duration) {
  if (!time.isNumeric()) return time;
  TrackState& state = tracks_[track == Track::Audio ? 0 : 1];
  MediaTime played = time + state.shift;
  if (state.seen && played < state.last - MediaTime::fromSeconds(kJumpBackSeconds, 1000)) {
    if (pendingShift_ && pendingTrack_ != track) {
      // The other track jumped first: the same shift keeps the two together.
      state.shift = *pendingShift_;
      pendingShift_.reset();
    } else {
      // On from the last packet, one packet later.
      const MediaTime step = state.step.isNumeric() ? state.step : MediaTime::zero();
      // For example, with last at 100 s, step at 0.02 s and time at 2 s, the shift becomes 98.02 s
      // and the packet plays at 100.02 s.
      state.shift = state.last + step - time;
      pendingShift_ = state.shift;
      pendingTrack_ = track;
      ++restarts_;
      ZORV_LOG_VERBOSE("time stamps jumped back %.3f s: the play's time goes on from %.3f s",
                       (state.last - played).seconds(), state.last.seconds());
    }
    played = time + state.shift;
  }
  state.seen = true;
  state.last = played;
  // An unknown or zero duration keeps the previous step.
  if (duration.isNumeric() && duration > MediaTime::zero()) state.step = duration;
  return played;
}

void StreamTimeline::reset() { *this = StreamTimeline(); }

}  // namespace zorva
