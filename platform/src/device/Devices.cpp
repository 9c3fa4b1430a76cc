// The defaults of every kind of device, read and set in one place.

#include <zorva/platform/AudioInputQueue.h>
#include <zorva/platform/AudioOutput.h>
#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/Devices.h>
#include <zorva/platform/DisplayLink.h>

#include <optional>
#include <utility>

#include "audio/alsa_pcm.h"
#include "capture/camera_registry.h"

namespace zorva::platform {

namespace {

// setDefaultDevices applies kinds in this order and stops at the first failure, so any kinds
// before the failing one stay changed; defaultDevices also reads them in this order.
constexpr DeviceKind kKinds[] = {DeviceKind::Camera, DeviceKind::Microphone, DeviceKind::AudioOutput,
                                 DeviceKind::DisplayLink};

// Camera, Microphone and AudioOutput map to their own members; DisplayLink, and any value outside
// the switch, falls through to displayLink.
std::string& field(DeviceNames& names, DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Camera:
      return names.camera;
    case DeviceKind::Microphone:
      return names.microphone;
    case DeviceKind::AudioOutput:
      return names.audioOutput;
    case DeviceKind::DisplayLink:
      break;
  }
  return names.displayLink;
}

// Whether an ALSA PCM opens (and closes again at once).
bool alsaOpens(std::string_view pcmName, alsa::Pcm::Direction direction) {
  // An empty PCM name opens ALSA's "default" device.
  const std::string name = pcmName.empty() ? std::string("default") : std::string(pcmName);
  std::string error;
  // The probe asks for 48000 Hz and 1024 frames, with one channel for capture and two for
  // playback; only a non-null result counts as opening.
  return alsa::Pcm::open(name, direction, 48000, direction == alsa::Pcm::Direction::Capture ? 1 : 2, 1024, &error) !=
         nullptr;
}

}  // namespace

const char* deviceKindName(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Camera:
      return "camera";
    case DeviceKind::Microphone:
      return "microphone";
    case DeviceKind::AudioOutput:
      return "audio output";
    case DeviceKind::DisplayLink:
      break;
  }
  return "display link";
}

bool setDefaultDevice(DeviceKind kind, std::string_view name) {
  switch (kind) {
    case DeviceKind::Camera:
      // Each kind returns whatever its own backend reports; cameras go through useDevices rather
      // than a single default.
      return CaptureDevice::useDevices(name);
    case DeviceKind::Microphone:
      return AudioInputQueue::setDefaultDevice(std::string(name));
    case DeviceKind::AudioOutput:
      return AudioOutput::setDefaultDevice(std::string(name));
    case DeviceKind::DisplayLink:
      break;
  }
  return DisplayLink::setDefaultDevice(std::string(name));
}

std::string defaultDevice(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Camera:
      return CaptureDevice::deviceNames();
    case DeviceKind::Microphone:
      return AudioInputQueue::defaultDevice();
    case DeviceKind::AudioOutput:
      return AudioOutput::defaultDevice();
    case DeviceKind::DisplayLink:
      break;
  }
  return DisplayLink::defaultDevice();
}

bool setDefaultDevices(const DeviceNames& names) {
  // field() hands out a mutable reference, so a copy is taken to read the const names through it.
  DeviceNames copy = names;
  for (DeviceKind kind : kKinds) {
    const std::string& name = field(copy, kind);
    // An empty name leaves that kind's default as it is; nothing set before a failure is undone.
    if (!name.empty() && !setDefaultDevice(kind, name)) return false;
  }
  return true;
}

DeviceNames defaultDevices() {
  DeviceNames names;
  for (DeviceKind kind : kKinds) field(names, kind) = defaultDevice(kind);
  return names;
}

DeviceNames testDevices() { return DeviceNames{"test:", "test:", "test:", "test:"}; }

bool isDeviceAvailable(DeviceKind kind, std::string_view name) {
  // Example: "alsa:hw:1" splits at the first colon into scheme "alsa" and rest "hw:1"; "alsa" with
  // no colon gives scheme "alsa" and an empty rest, which probes ALSA's default PCM.
  const std::string device = name.empty() ? defaultDevice(kind) : std::string(name);
  const size_t colon = device.find(':');
  const std::string_view scheme = std::string_view(device).substr(0, colon);
  const std::string_view rest =
      colon == std::string::npos ? std::string_view() : std::string_view(device).substr(colon + 1);
  switch (kind) {
    case DeviceKind::Camera: {
      // With no camera name, availability depends on whether the program set a device list.
      if (device.empty()) return !CaptureDevice::devices().empty();  // a list set by the program
      std::vector<CaptureDeviceRef> cameras;
      return capture_detail::camerasForNames(device, &cameras) && !cameras.empty();
    }
    case DeviceKind::Microphone:
      if (!AudioInputQueue::isDeviceName(device)) return false;
      // Names of other schemes count as available once recognised; only ALSA names are actually
      // opened.
      return scheme != "alsa" || alsaOpens(rest, alsa::Pcm::Direction::Capture);
    case DeviceKind::AudioOutput:
      if (!AudioOutput::isDeviceName(device)) return false;
      return scheme != "alsa" || alsaOpens(rest, alsa::Pcm::Direction::Playback);
    case DeviceKind::DisplayLink:
      break;
  }
  // Display links are judged by name alone; nothing is opened.
  return DisplayLink::isDeviceName(device);  // both kinds run on a clock of their own
}

std::vector<DeviceKind> useTwinsForMissingDevices() {
  std::vector<DeviceKind> replaced;
  // Display links get no twin, and audio output falls back to "null:" rather than "test:".
  const std::pair<DeviceKind, const char*> twins[] = {
      {DeviceKind::Camera, "test:"}, {DeviceKind::Microphone, "test:"}, {DeviceKind::AudioOutput, "null:"}};
  for (const auto& [kind, twin] : twins) {
    // With no name given, this checks the kind's current default.
    if (isDeviceAvailable(kind)) continue;
    // Only kinds whose switch succeeded are reported, so a failed switch leaves the kind missing
    // and unlisted.
    if (setDefaultDevice(kind, twin)) replaced.push_back(kind);
  }
  return replaced;
}

struct ScopedDefaultDevices::Saved {
  capture_detail::CameraRegistryState cameras;
  std::string microphone;
  std::string audioOutput;
  std::string displayLink;
};

// The current defaults are saved before anything is set, so the destructor can restore them even
// when ok_ ends up false.
ScopedDefaultDevices::ScopedDefaultDevices(const DeviceNames& names)
    : saved_(new Saved{capture_detail::saveCameraRegistry(), AudioInputQueue::defaultDevice(),
                       AudioOutput::defaultDevice(), DisplayLink::defaultDevice()}) {
  ok_ = setDefaultDevices(names);
}

ScopedDefaultDevices::~ScopedDefaultDevices() {
  // Every kind is restored, including kinds the names left empty, whatever ok_ says.
  capture_detail::restoreCameraRegistry(std::move(saved_->cameras));
  AudioInputQueue::setDefaultDevice(saved_->microphone);
  AudioOutput::setDefaultDevice(saved_->audioOutput);
  DisplayLink::setDefaultDevice(saved_->displayLink);
}

}  // namespace zorva::platform
