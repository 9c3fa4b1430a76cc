#pragma once

// The audio session of an HLS play: started when the play begins (category
// Playback, mode MoviePlayback, mixed with other audio, then active) and
// stopped when it ends (inactive, the others told), each step logging whether
// other audio plays first. Failures are logged only: playback goes on without
// the session.

namespace zorva {

void startPlaybackAudioSession();
void stopPlaybackAudioSession();

}  // namespace zorva
