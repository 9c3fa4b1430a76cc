#pragma once

// Names of the notifications the SDK posts on the default notification centre
// (platform::NotificationCenter::defaultCenter()), each with no object, and the
// keys of their data and of the broadcast's bitrate events.

namespace zorva {

// The broadcast's throughput, posted about once a second while video goes out;
// its one key holds the throughput in kbit/s (uint32_t).
inline constexpr char ZORVBroadcastBitrateNetworkThroughputUpdate[] = "ZORVBroadcastBitrateNetworkThroughputUpdate";
inline constexpr char ZORVBroadcastThroughputBitrateKey[] = "broadcastThroughputBitrate";

// Keys of the data of the bitrate events (values: uint64_t, bit/s).
inline constexpr char CastrelCurrentBitrateKey[] = "CastrelCurrentBitrateKey";
inline constexpr char CastrelPreviousBitrateKey[] = "CastrelPreviousBitrateKey";

// The stream player's playback bitrate changed (posted on the main queue), and
// at every stop.
inline constexpr char ZORVBitrateUpdateNotification[] = "ZORVBitrateUpdate";

// The HLS fallback player began playing.
inline constexpr char HLSPlaybackStartedNotification[] = "HLSPlaybackStarted";
// The HLS fallback player stopped (also after a failure or a stall).
inline constexpr char HLSPlaybackStoppedNotification[] = "HLSPlaybackStopped";

}  // namespace zorva
