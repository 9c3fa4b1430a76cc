#pragma once

// Errors the SDK reports to the application.

#include <cstdint>
#include <optional>
#include <string>

#include <zorva/platform/Export.h>

namespace zorva {

// The SDK's own error domain (and the SDK's identifier).
inline constexpr char ZorvaCastrelSDKErrorDomain[] = "com.zorva.castrel";

// The domain of errors that carry a platform status code (OSStatus).
inline constexpr char ZORVOSStatusErrorDomain[] = "com.zorva.platform.OSStatus";

// Codes of the SDK's errors.
enum ZORVErrorCode : int64_t {
  // The broadcast manager was asked to connect while broadcasting or to
  // disconnect while not broadcasting.
  ZORVErrorCodeWrongBroadcastState = -1,
  ZORVErrorCodeInvalidHostAddress = 1,
  ZORVErrorCodeInvalidPort = 2,
  ZORVErrorCodeInvalidApplicationName = 3,
  ZORVErrorCodeInvalidStreamName = 4,
  ZORVErrorCodeInvalidUserNameOrPassword = 5,
  ZORVErrorCodeConnectionFailed6 = 6,
  ZORVErrorCodeConnectionFailed7 = 7,
  ZORVErrorCodeConnectionFailed8 = 8,
  ZORVErrorCodeCameraAccessDenied = 11,
  ZORVErrorCodeMicrophoneAccessDenied = 12,
  ZORVErrorCodeMicrophoneInUse = 13,
  ZORVErrorCodeInvalidAudioConfiguration = 14,
  ZORVErrorCodeConnectionFailed = 15,

  // Playback's codes. They share their numbers with the codes above but not
  // their meaning: the players report these.
  // The HLS player's item failed or stalled.
  ZORVErrorCodeHLSPlaybackFailed = 1,
  // The play could not connect, found no stream, failed while playing, or has
  // no HLS address.
  ZORVErrorCodePlaybackFailed = 6,
  // The server rejected the play, or the broadcast side ended it.
  ZORVErrorCodePlaybackRejectedOrEnded = 13,
};

// The reason of an error 13 of the player that says the publisher ended the
// broadcast (the server's end of the stream), not that the play failed.
inline constexpr char ZORVErrorReasonBroadcastEnded[] = "the broadcast ended";

// An error: a domain, a code and an optional description (absent and empty
// differ: absent means the error carries no description at all).
struct Error {
  std::string domain;
  int64_t code = 0;
  std::optional<std::string> description;
  // What went wrong this time, beside the description (which keeps the text the
  // code always has): "connection refused", "name not found: ...", "no answer in
  // 15 s", "connection lost: ...", the server's own words for a refusal, ...
  // Absent when nothing more is known.
  std::optional<std::string> reason = std::nullopt;

  bool operator==(const Error&) const = default;
};

}  // namespace zorva
