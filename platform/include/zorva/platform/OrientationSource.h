#pragma once

// How the device is held, as the host application tells it (a Linux machine has no
// sensor the SDK could read). Landscape until the host says otherwise.
//
//   OrientationSource::shared().setDeviceOrientation(kDeviceOrientationPortrait);
//
// A change posts kDeviceOrientationDidChangeNotification on the default
// NotificationCenter (the new value under kDeviceOrientationKey, an int64_t), on the
// thread that made it, outside any lock (an observer may set the orientation again).
// When two threads change it at once their notices may cross; deviceOrientation()
// always answers the latest value. Every operation may be called from any thread.

#include <cstdint>

#include <zorva/platform/Export.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::platform {

enum DeviceOrientation : int64_t {
  kDeviceOrientationUnknown = 0,
  kDeviceOrientationPortrait = 1,
  kDeviceOrientationPortraitUpsideDown = 2,
  kDeviceOrientationLandscapeLeft = 3,  // turned left: the camera's own landscape
  kDeviceOrientationLandscapeRight = 4,
  kDeviceOrientationFaceUp = 5,
  kDeviceOrientationFaceDown = 6,
};

inline constexpr char kDeviceOrientationDidChangeNotification[] = "ZORVDeviceOrientationDidChangeNotification";
inline constexpr char kDeviceOrientationKey[] = "orientation";

class ZORVA_EXPORT OrientationSource {
 public:
  // The process-wide source (never destroyed), posting on the default centre.
  static OrientationSource& shared();

  // A source of its own that posts on center (which must outlive it).
  explicit OrientationSource(NotificationCenter& center);
  OrientationSource(const OrientationSource&) = delete;
  OrientationSource& operator=(const OrientationSource&) = delete;

  // kDeviceOrientationLandscapeLeft at creation.
  int64_t deviceOrientation() const;
  // Values 0 to 6; false (nothing changes) for others. A new value posts the
  // notification; portrait and landscape values (1 to 4) also become the
  // interface orientation, as for an application that turns with the device.
  bool setDeviceOrientation(int64_t orientation);

  // The orientation the application's interface is shown in (1 to 4; the status
  // bar's orientation), landscape (3) at creation.
  int64_t interfaceOrientation() const;
  // Values 1 to 4; false for others. Posts nothing.
  bool setInterfaceOrientation(int64_t orientation);

 private:
  NotificationCenter& center_;
  mutable Mutex mutex_;
  int64_t device_ ZORVA_GUARDED_BY(mutex_) = kDeviceOrientationLandscapeLeft;
  int64_t interface_ ZORVA_GUARDED_BY(mutex_) = kDeviceOrientationLandscapeLeft;
};

}  // namespace zorva::platform
