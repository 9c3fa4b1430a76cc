#pragma once

// Choosing the devices the SDK opens: the camera, the microphone, the audio
// output and the display link.
//
// Every kind of device is chosen by name, in the same two ways:
//  - per object, by handing a name to the factory (AudioInputQueue::newInput,
//    AudioOutput::make, DisplayLink::make; a camera by its uniqueID,
//    CaptureDevice::deviceWithUniqueID);
//  - process-wide, with setDefaultDevice() before the objects are made: an
//    object made without a name (as every object inside the SDK is) opens the
//    default of its kind. Objects already made keep their device.
//
// Names:
//   camera        "v4l2:" (default: every V4L2 camera), "v4l2:/dev/videoN",
//                 "test:" (two synthetic test-pattern cameras), "null:" (none);
//                 several joined with commas
//   microphone    "alsa:default" (default), "alsa:<pcm>", "test:" (a sine tone,
//                 "test:hz=880,level=0.25")
//   audio output  "alsa:default" (default), "alsa:<pcm>", "null:" (discards, paced
//                 by its own clock), "wav:PATH" (writes a WAV file, paced by its
//                 own clock), "test:" or "test:NAME" (a ManualAudioOutput)
//   display link  "display:" (default: 30 Hz on its own clock), "test:" or
//                 "test:NAME" (a ManualDisplayLink)
//
// Tests reach the manual twins made inside other objects by the device name:
//
//   ScopedDefaultDevices devices(testDevices());
//   auto player = ...;                                  // makes its link and output
//   auto link = ManualDisplayLink::find("test:");       // the player's link
//   auto out = ManualAudioOutput::find("test:");        // the player's output
//   link->tick();
//   out->render(1024);
//
// A host on a machine without a camera, microphone or sound card calls
// useTwinsForMissingDevices() and tells its user which twins stand in.
//
// All functions may be called from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/platform/Export.h>

namespace zorva::platform {

enum class DeviceKind { Camera, Microphone, AudioOutput, DisplayLink };

// "camera", "microphone", "audio output", "display link".
ZORVA_EXPORT const char* deviceKindName(DeviceKind kind);

// Sets the name the objects of this kind made from now on open when given none.
// False, changing nothing, when the name is not one of the kind's (see above).
// For cameras this replaces the device list at once (CaptureDevice::useDevices).
ZORVA_EXPORT bool setDefaultDevice(DeviceKind kind, std::string_view name);
// The current default of the kind. Cameras: the names last given, or the empty
// string after CaptureDevice::setDevices() installed a list of its own.
ZORVA_EXPORT std::string defaultDevice(DeviceKind kind);

// One name for each kind; an empty field leaves that kind as it is.
struct ZORVA_EXPORT DeviceNames {
  std::string camera;
  std::string microphone;
  std::string audioOutput;
  std::string displayLink;
};

// Sets every non-empty field. False when a name is refused; the kinds before
// it in the order above have been set then.
ZORVA_EXPORT bool setDefaultDevices(const DeviceNames& names);
ZORVA_EXPORT DeviceNames defaultDevices();
// The twins for tests: "test:" for every kind.
ZORVA_EXPORT DeviceNames testDevices();

// Whether the named device (empty: the kind's default) is there now: cameras
// found, the ALSA PCM opened and closed again. Twins are always there.
ZORVA_EXPORT bool isDeviceAvailable(DeviceKind kind, std::string_view name = {});

// Makes the twin the default for each kind whose default device is missing:
// the synthetic cameras, the tone microphone, the null output. Returns the
// kinds replaced, for the host's notice.
ZORVA_EXPORT std::vector<DeviceKind> useTwinsForMissingDevices();

// Sets the defaults for its lifetime and puts the previous ones back (the
// camera list itself, not only its names) when it ends. For tests.
class ZORVA_EXPORT ScopedDefaultDevices {
 public:
  explicit ScopedDefaultDevices(const DeviceNames& names);
  ~ScopedDefaultDevices();
  ScopedDefaultDevices(const ScopedDefaultDevices&) = delete;
  ScopedDefaultDevices& operator=(const ScopedDefaultDevices&) = delete;

  // Whether every name was accepted.
  bool ok() const { return ok_; }

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
  bool ok_ = false;
};

}  // namespace zorva::platform
