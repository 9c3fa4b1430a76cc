/*
 * Keeps a device and an interface orientation behind one mutex and posts a change notification to
 * its center when the device orientation changes; shared() gives one process-wide instance on the
 * default center.
 */
#include <zorva/platform/OrientationSource.h>

namespace zorva::platform {

OrientationSource& OrientationSource::shared() {
  static auto* source = new OrientationSource(NotificationCenter::defaultCenter());
  return *source;
}

OrientationSource::OrientationSource(NotificationCenter& center) : center_(center) {}

int64_t OrientationSource::deviceOrientation() const {
  MutexLock lock(mutex_);
  return device_;
}

int64_t OrientationSource::interfaceOrientation() const {
  MutexLock lock(mutex_);
  return interface_;
}

bool OrientationSource::setDeviceOrientation(int64_t orientation) {
  if (orientation < kDeviceOrientationUnknown || orientation > kDeviceOrientationFaceDown) return false;
  {
    MutexLock lock(mutex_);
    // Only portrait through landscape right also become the interface orientation.
    if (orientation >= kDeviceOrientationPortrait && orientation <= kDeviceOrientationLandscapeRight) {
      interface_ = orientation;
    }
    if (device_ == orientation) return true;
    device_ = orientation;
  }
  // Posted outside the lock, and only on a real change.
  center_.post(kDeviceOrientationDidChangeNotification, {{kDeviceOrientationKey, orientation}});
  return true;
}

bool OrientationSource::setInterfaceOrientation(int64_t orientation) {
  if (orientation < kDeviceOrientationPortrait || orientation > kDeviceOrientationLandscapeRight) return false;
  MutexLock lock(mutex_);
  interface_ = orientation;
  return true;
}

}  // namespace zorva::platform
