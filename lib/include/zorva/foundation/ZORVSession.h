#pragma once

// The time record of one broadcast: whether a session runs, when the running or
// last one started, when the last one ended and how long it lasted. The SDK
// object starts it when a broadcast starts and ends it when the broadcast ends.
//
// Start and end are wall-clock dates; the duration is measured on the monotonic
// clock, so a change of the wall clock during a session does not distort it.
// No lock: the owner uses a session from one thread or queue at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <zorva/platform/Export.h>

namespace zorva {

class ZORVAudioDevice;

class ZORVA_EXPORT ZORVSession {
 public:
  using Date = std::chrono::system_clock::time_point;

  // True when the SDK was built for a device simulator; there is none on Linux.
  static constexpr bool isSimulator() { return false; }

  // Inactive, no times, duration 0.
  ZORVSession() = default;
  // Copying takes the activity, the times and the duration, never the audio
  // device (a copy has none; an assigned-to session keeps its own).
  ZORVSession(const ZORVSession& other) { other.copyTo(*this); }
  ZORVSession& operator=(const ZORVSession& other) {
    if (this != &other) other.copyTo(*this);
    return *this;
  }

  // When not active: clears the end and the duration, starts now and becomes
  // active. When active: nothing.
  void startSession();
  // When active: ends now, keeps the duration and becomes inactive. When not
  // active: nothing.
  void endSession();

  bool isSessionActive() const { return sessionActive_; }
  const std::optional<Date>& startTime() const { return startTime_; }
  const std::optional<Date>& endTime() const { return endTime_; }
  // Seconds: while active, from the start to now; otherwise the length of the
  // last ended session (0 before the first one ends).
  double duration() const;

  // Not used by the SDK; kept for the application.
  const std::shared_ptr<ZORVAudioDevice>& audioDevice() const { return audioDevice_; }
  void setAudioDevice(std::shared_ptr<ZORVAudioDevice> device) { audioDevice_ = std::move(device); }

  // Copies the activity, the times and the duration to `other` (not the audio device).
  void copyTo(ZORVSession& other) const;
  // A new session with this one's activity, times and duration.
  std::shared_ptr<ZORVSession> copy() const;

 private:
  bool sessionActive_ = false;
  std::optional<Date> startTime_;
  std::optional<Date> endTime_;
  double duration_ = 0;
  int64_t startMonotonicNanos_ = 0;  // monotonic time of startTime_
  std::shared_ptr<ZORVAudioDevice> audioDevice_;
};

}  // namespace zorva
