#pragma once

// Whether the application may capture from the camera and the microphone.
//
// A Linux desktop has no consent dialog, so the answer comes from a provider the
// host chooses for each media type:
//
// - Device nodes (the default), for the devices chosen (Devices.h: the camera
//   list, the default microphone). The synthetic camera ("test:"), no camera
//   ("null:") and the tone microphone ("test:") need no permission: authorized.
//   A camera named by its node ("v4l2:/dev/video2") is that node; otherwise the
//   camera is a V4L2 node "video*" in /dev, the microphone an ALSA capture node
//   "pcmC<card>D<device>c" in /dev/snd. Both are opened read-write, so access(2)
//   is asked for R_OK|W_OK:
//     some node of the kind is accessible      -> authorized
//     nodes exist, none accessible             -> denied (the user lacks the
//                                                 "video"/"audio" group or ACL)
//     no node of the kind at all               -> restricted: the device is
//                                                 missing (missingDevice() names it)
//   The answer is never "not determined", so nobody is ever asked; a request
//   completes with granted = (status is authorized).
// - A fixed answer per media type, with the answer a request gets while the
//   status is not determined (after which the status is authorized or denied, as a
//   user's choice is remembered).
// - Functions of the host's: one that answers the status and, optionally, one that
//   asks (for a consent dialog of the host's own).
//
//   CapturePermissions::shared().setFixedAnswer(CaptureMediaType::Video,
//                                               kCaptureAuthorizationAuthorized);
//
// requestAccess() completes on a worker thread (globalAsync), never inline,
// except with a host's request function, which completes where it chooses.
// Every operation may be called from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <zorva/platform/Export.h>
#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::platform {

enum class CaptureMediaType : int {
  Video,
  Audio,
};

// The platform's authorization statuses (their values are part of the API).
enum CaptureAuthorizationStatus : int64_t {
  kCaptureAuthorizationNotDetermined = 0,
  kCaptureAuthorizationRestricted = 1,
  kCaptureAuthorizationDenied = 2,
  kCaptureAuthorizationAuthorized = 3,
};

using CaptureAccessCompletion = std::function<void(bool granted)>;
using CaptureStatusFunction = std::function<CaptureAuthorizationStatus(CaptureMediaType)>;
// Must call the completion exactly once, on any thread, now or later.
using CaptureRequestFunction = std::function<void(CaptureMediaType, CaptureAccessCompletion)>;

class ZORVA_EXPORT CapturePermissions {
 public:
  // The process-wide provider (never destroyed).
  static CapturePermissions& shared();

  // A provider of its own, answering from the device nodes.
  CapturePermissions();
  CapturePermissions(const CapturePermissions&) = delete;
  CapturePermissions& operator=(const CapturePermissions&) = delete;

  // The current status for type.
  CaptureAuthorizationStatus authorizationStatus(CaptureMediaType type) const;

  // Asks for access (when the status is not determined) or answers the status
  // already known; completion (which may be empty) gets whether access is granted.
  void requestAccess(CaptureMediaType type, CaptureAccessCompletion completion);

  // ---- The host's (or a test's) choice of provider ----

  // Both media types answer from device nodes under these directories (defaults:
  // "/dev" for video nodes, "/dev/snd" for sound nodes).
  void useDeviceNodes(std::string videoDirectory = "/dev", std::string soundDirectory = "/dev/snd");

  // type answers status; a request while the status is not determined gets
  // grantOnRequest and turns the status into authorized or denied.
  void setFixedAnswer(CaptureMediaType type, CaptureAuthorizationStatus status, bool grantOnRequest = false);

  // Both media types answer through status; a request goes to request, or, when
  // that is empty, completes with granted = (status is authorized).
  void setProvider(CaptureStatusFunction status, CaptureRequestFunction request = {});

  // Back to the device nodes under the default directories. For tests.
  void reset();

  // When type answers from the device nodes and the device chosen for it is not
  // there (restricted), the device's name ("v4l2:/dev/video0", "alsa:default";
  // empty for a camera list the program installed); nullopt otherwise, and for a
  // fixed answer or a host's provider.
  std::optional<std::string> missingDevice(CaptureMediaType type) const;

 private:
  // The camera names (CaptureDevice::deviceNames) or the default microphone.
  static std::string selectedDevice(CaptureMediaType type);

  enum class Source { DeviceNodes, Fixed, Function };
  struct Answer {
    Source source = Source::DeviceNodes;
    CaptureAuthorizationStatus fixed = kCaptureAuthorizationNotDetermined;
    bool grantOnRequest = false;
  };
  static int index(CaptureMediaType type) { return type == CaptureMediaType::Video ? 0 : 1; }

  mutable Mutex mutex_;
  Answer answers_[2] ZORVA_GUARDED_BY(mutex_);
  std::string videoDirectory_ ZORVA_GUARDED_BY(mutex_) = "/dev";
  std::string soundDirectory_ ZORVA_GUARDED_BY(mutex_) = "/dev/snd";
  CaptureStatusFunction statusFunction_ ZORVA_GUARDED_BY(mutex_);
  CaptureRequestFunction requestFunction_ ZORVA_GUARDED_BY(mutex_);
};

// The status the device nodes under directory give for type (see the top of this
// file); what the default provider answers.
ZORVA_EXPORT CaptureAuthorizationStatus captureStatusFromDeviceNodes(CaptureMediaType type,
                                                                     const std::string& directory);
// The status for a device list of type ("test:", "v4l2:/dev/video0,test:",
// "alsa:default"): authorized when one of them is, else denied when one is
// denied, else restricted; an empty list looks at the nodes under directory.
ZORVA_EXPORT CaptureAuthorizationStatus captureStatusOfDevices(CaptureMediaType type, std::string_view names,
                                                               const std::string& directory);

}  // namespace zorva::platform
