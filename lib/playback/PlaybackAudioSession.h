#pragma once

// The playback audio session of a play, for both players: started when the play
// begins (category Playback, mode MoviePlayback, mixed with other audio, then
// active) and stopped when it ends (inactive, the others told). Failures are
// logged only: playback goes on without the session.

namespace zorva {

// Where a player logs whether other audio plays: the stream player once, as
// the session starts; the HLS player before each step, the stop's included.
enum class OtherAudioLog { AtStart, BeforeEachStep };

void startPlaybackAudioSession(OtherAudioLog log);
void stopPlaybackAudioSession(OtherAudioLog log);

}  // namespace zorva
