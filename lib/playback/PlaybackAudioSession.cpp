/*
 * Configures the one shared platform audio session around a play, logging whether other audio is
 * playing at the points OtherAudioLog selects.
 */
#include "playback/PlaybackAudioSession.h"

#include <zorva/platform/AudioSession.h>

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

using namespace platform;

namespace {

void logOtherAudio(const AudioSession& session) {
  ZORV_LOG_VERBOSE("otherAudioPlaying:%s", session.isOtherAudioPlaying() ? "YES" : "NO");
}

}  // namespace

void startPlaybackAudioSession(OtherAudioLog log) {
  auto& session = AudioSession::shared();
  AudioSessionError error;
  logOtherAudio(session);
  // A failed category is only logged and activation is still attempted, so playback goes ahead
  // with whatever the session allows.
  if (!session.setCategory(kAudioSessionCategoryPlayback, kAudioSessionModeMoviePlayback,
                           kAudioSessionCategoryOptionMixWithOthers, &error)) {
    ZORV_LOG_VERBOSE("AVAudioSession setCategory failed err:%s", error.description.c_str());
  }
  // AtStart logs only the first check above; BeforeEachStep checks again before activation.
  if (log == OtherAudioLog::BeforeEachStep) logOtherAudio(session);
  if (!session.setActive(true, 0, &error)) {
    ZORV_LOG_VERBOSE("AVAudioSession setActive YES failed err:%s", error.description.c_str());
  }
}

void stopPlaybackAudioSession(OtherAudioLog log) {
  auto& session = AudioSession::shared();
  AudioSessionError error;
  // Only BeforeEachStep logs here, so the AtStart caller logs nothing when stopping.
  if (log == OtherAudioLog::BeforeEachStep) logOtherAudio(session);
  // The notify option tells other audio sessions that this one has gone inactive.
  if (!session.setActive(false, kAudioSessionSetActiveOptionNotifyOthersOnDeactivation, &error)) {
    ZORV_LOG_VERBOSE("AVAudioSession setActive NO failed err:%s", error.description.c_str());
  }
}

}  // namespace zorva
