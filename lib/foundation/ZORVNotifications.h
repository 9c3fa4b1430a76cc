#pragma once

// Names of the notifications the playback side posts on the default
// notification centre (platform::NotificationCenter::defaultCenter()), each
// with no object.

namespace zorva {

// The stream player's playback bitrate changed (posted on the main queue), and
// at every stop.
inline constexpr char ZORVBitrateUpdateNotification[] = "ZORVBitrateUpdate";

// The HLS fallback player began playing.
inline constexpr char HLSPlaybackStartedNotification[] = "HLSPlaybackStarted";
// The HLS fallback player stopped (also after a failure or a stall).
inline constexpr char HLSPlaybackStoppedNotification[] = "HLSPlaybackStopped";

}  // namespace zorva
