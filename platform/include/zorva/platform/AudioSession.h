#pragma once

// The process's audio session: how the application means to use audio (category,
// mode, options), the sample rate it prefers and the one in use, whether it is
// active, and the interruption and route-change notices of the audio system.
//
// A Linux machine has no system-wide arbiter that would hand these out, so the
// session keeps the application's choices and answers from them and from what the
// host tells it about the machine (the hardware rate, input channels, whether other
// audio plays, operations the audio system refuses). Interruptions and route
// changes are posted by the host (or a test) through postInterruption() and
// postRouteChange(); the session posts them on its NotificationCenter:
//
//   auto& session = AudioSession::shared();
//   AudioSessionError error;
//   if (!session.setCategory(kAudioSessionCategoryRecord, kAudioSessionModeVideoRecording,
//                            kAudioSessionCategoryOptionAllowBluetooth, &error))
//     log("setCategory failed err:%s", error.description.c_str());
//   session.setActive(true, 0, &error);
//   ...
//   session.setActive(false, kAudioSessionSetActiveOptionNotifyOthersOnDeactivation, &error);
//
//   ObserverToken t = NotificationCenter::defaultCenter().addObserver(
//       kAudioSessionInterruptionNotification, nullptr, [](const Notification& n) {
//         const uint64_t* type = n.value<uint64_t>(kAudioSessionInterruptionTypeKey);
//         ...
//       });
//
// Notifications (every value in the user info is a uint64_t):
//   kAudioSessionInterruptionNotification
//     kAudioSessionInterruptionTypeKey    kAudioSessionInterruptionTypeBegan (1) or
//                                         kAudioSessionInterruptionTypeEnded (0); a host may
//                                         post other values, which observers must tolerate
//     kAudioSessionInterruptionOptionKey  with Ended only: option bits
//                                         (kAudioSessionInterruptionOptionShouldResume)
//   kAudioSessionRouteChangeNotification
//     kAudioSessionRouteChangeReasonKey   an AudioSessionRouteChangeReason value (any
//                                         value the host posts, known or not)
// They are posted on the thread that called post...(), outside any lock of the
// session's, so an observer may call back into the session.
//
// Every operation may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include <zorva/platform/Export.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::platform {

enum class AudioSessionCategory : int {
  Ambient,
  SoloAmbient,  // the category a session has before the application sets one
  Playback,
  Record,
  PlayAndRecord,
  MultiRoute,
};
inline constexpr AudioSessionCategory kAudioSessionCategoryAmbient = AudioSessionCategory::Ambient;
inline constexpr AudioSessionCategory kAudioSessionCategorySoloAmbient = AudioSessionCategory::SoloAmbient;
inline constexpr AudioSessionCategory kAudioSessionCategoryPlayback = AudioSessionCategory::Playback;
inline constexpr AudioSessionCategory kAudioSessionCategoryRecord = AudioSessionCategory::Record;
inline constexpr AudioSessionCategory kAudioSessionCategoryPlayAndRecord = AudioSessionCategory::PlayAndRecord;
inline constexpr AudioSessionCategory kAudioSessionCategoryMultiRoute = AudioSessionCategory::MultiRoute;

enum class AudioSessionMode : int {
  Default,  // the mode a session has before the application sets one
  VoiceChat,
  GameChat,
  VideoRecording,
  Measurement,
  MoviePlayback,
  VideoChat,
  SpokenAudio,
};
inline constexpr AudioSessionMode kAudioSessionModeDefault = AudioSessionMode::Default;
inline constexpr AudioSessionMode kAudioSessionModeVideoRecording = AudioSessionMode::VideoRecording;
inline constexpr AudioSessionMode kAudioSessionModeMoviePlayback = AudioSessionMode::MoviePlayback;

// Category option bits (the values applications already store and pass around).
inline constexpr uint64_t kAudioSessionCategoryOptionMixWithOthers = 0x1;
inline constexpr uint64_t kAudioSessionCategoryOptionDuckOthers = 0x2;
inline constexpr uint64_t kAudioSessionCategoryOptionAllowBluetooth = 0x4;
inline constexpr uint64_t kAudioSessionCategoryOptionDefaultToSpeaker = 0x8;
// Includes the mix-with-others bit.
inline constexpr uint64_t kAudioSessionCategoryOptionInterruptSpokenAudioAndMixWithOthers = 0x11;
inline constexpr uint64_t kAudioSessionCategoryOptionAllowBluetoothA2DP = 0x20;
inline constexpr uint64_t kAudioSessionCategoryOptionAllowAirPlay = 0x40;
// Every bit above; setCategory() refuses any other.
inline constexpr uint64_t kAudioSessionCategoryOptionsAll = 0x7f;

// setActive() option bits.
inline constexpr uint64_t kAudioSessionSetActiveOptionNotifyOthersOnDeactivation = 0x1;

// Notifications and their user-info keys (see the top of this file).
inline constexpr char kAudioSessionInterruptionNotification[] = "ZORVAudioSessionInterruptionNotification";
inline constexpr char kAudioSessionInterruptionTypeKey[] = "ZORVAudioSessionInterruptionTypeKey";
inline constexpr char kAudioSessionInterruptionOptionKey[] = "ZORVAudioSessionInterruptionOptionKey";
inline constexpr char kAudioSessionRouteChangeNotification[] = "ZORVAudioSessionRouteChangeNotification";
inline constexpr char kAudioSessionRouteChangeReasonKey[] = "ZORVAudioSessionRouteChangeReasonKey";

inline constexpr uint64_t kAudioSessionInterruptionTypeEnded = 0;
inline constexpr uint64_t kAudioSessionInterruptionTypeBegan = 1;
inline constexpr uint64_t kAudioSessionInterruptionOptionShouldResume = 1;

enum AudioSessionRouteChangeReason : uint64_t {
  kAudioSessionRouteChangeReasonUnknown = 0,
  kAudioSessionRouteChangeReasonNewDeviceAvailable = 1,
  kAudioSessionRouteChangeReasonOldDeviceUnavailable = 2,
  kAudioSessionRouteChangeReasonCategoryChange = 3,
  kAudioSessionRouteChangeReasonOverride = 4,
  kAudioSessionRouteChangeReasonWakeFromSleep = 6,
  kAudioSessionRouteChangeReasonNoSuitableRouteForCategory = 7,
  kAudioSessionRouteChangeReasonRouteConfigurationChange = 8,
};

// Error codes the session reports (the audio system's own four-character codes).
inline constexpr int64_t kAudioSessionErrorBadParam = -50;
// Another user of higher priority holds the audio hardware ('!pri').
inline constexpr int64_t kAudioSessionErrorInsufficientPriority = 0x21707269;

// Why an operation failed: a code and a readable description.
struct ZORVA_EXPORT AudioSessionError {
  int64_t code = 0;
  std::string description;
};

// Operations a host (or a test) can make the session refuse, as a machine's audio
// system would.
enum class AudioSessionOperation : int {
  Activate,
  Deactivate,
  SetCategory,
  SetPreferredSampleRate,
};

class ZORVA_EXPORT AudioSession {
 public:
  // The process-wide session (never destroyed), posting on the default centre.
  static AudioSession& shared();

  // A session of its own that posts on center (which must outlive it).
  explicit AudioSession(NotificationCenter& center);
  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;

  // ---- The application's side ----
  //
  // Each operation returns true on success. On failure it returns false, changes
  // nothing and, when error is not null, fills it in.

  // Sets category, mode and option bits together. Option bits outside
  // kAudioSessionCategoryOptionsAll, or a category or mode out of range, fail with
  // kAudioSessionErrorBadParam.
  bool setCategory(AudioSessionCategory category, AudioSessionMode mode, uint64_t options,
                   AudioSessionError* error = nullptr);
  // Keeps the current mode.
  bool setCategory(AudioSessionCategory category, uint64_t options, AudioSessionError* error = nullptr);

  AudioSessionCategory category() const;
  AudioSessionMode mode() const;
  uint64_t categoryOptions() const;

  // The rate the application would like (0, the default, means none). A rate
  // that is negative or not finite fails with kAudioSessionErrorBadParam. It takes
  // effect at the next activation.
  bool setPreferredSampleRate(double rate, AudioSessionError* error = nullptr);
  double preferredSampleRate() const;

  // Activates or deactivates the session. On activation the preferred sample rate,
  // when one is set and lies within 8000..192000 Hz, becomes the current rate;
  // otherwise the hardware rate is current. Deactivating restores the hardware
  // rate. Activating an active session, or deactivating an inactive one, succeeds
  // and changes nothing. options: kAudioSessionSetActiveOption... bits (accepted;
  // on this machine there is nobody to notify).
  bool setActive(bool active, uint64_t options = 0, AudioSessionError* error = nullptr);
  bool isActive() const;

  // The sample rate in use (Hz): 48000 until the host or an activation says
  // otherwise.
  double sampleRate() const;
  // The duration of one hardware I/O buffer in seconds (1024 frames at the
  // current rate).
  double ioBufferDuration() const;
  // Channels of the current input route (1 until the host says otherwise).
  int64_t inputNumberOfChannels() const;
  // Whether another application is playing audio (false until the host says so).
  bool isOtherAudioPlaying() const;

  // ---- The host's (or a test's) side ----

  // The rate the hardware runs at when no preferred rate applies (> 0).
  void setHardwareSampleRate(double rate);
  void setInputNumberOfChannels(int64_t channels);
  void setOtherAudioPlaying(bool playing);

  // From now on operation fails with error (nullopt: it succeeds again).
  void setFailure(AudioSessionOperation operation, std::optional<AudioSessionError> error);

  // Posts an interruption. Began also deactivates the session (the application
  // activates it again when it wants audio back); options go with Ended only.
  void postInterruption(uint64_t type, uint64_t options = 0);
  // Posts a route change with reason (any value).
  void postRouteChange(uint64_t reason);

  // Restores the state of a new session (category SoloAmbient, mode Default, no
  // options, inactive, no preferred rate, 48000 Hz, one input channel, no other
  // audio, no failures). For tests.
  void reset();

 private:
  NotificationCenter& center_;
  mutable Mutex mutex_;
  AudioSessionCategory category_ ZORVA_GUARDED_BY(mutex_) = AudioSessionCategory::SoloAmbient;
  AudioSessionMode mode_ ZORVA_GUARDED_BY(mutex_) = AudioSessionMode::Default;
  uint64_t options_ ZORVA_GUARDED_BY(mutex_) = 0;
  double preferredRate_ ZORVA_GUARDED_BY(mutex_) = 0;
  double hardwareRate_ ZORVA_GUARDED_BY(mutex_) = 48000;
  double currentRate_ ZORVA_GUARDED_BY(mutex_) = 48000;
  bool active_ ZORVA_GUARDED_BY(mutex_) = false;
  int64_t inputChannels_ ZORVA_GUARDED_BY(mutex_) = 1;
  bool otherAudioPlaying_ ZORVA_GUARDED_BY(mutex_) = false;
  std::optional<AudioSessionError> failures_[4] ZORVA_GUARDED_BY(mutex_);
};

}  // namespace zorva::platform
