#pragma once

// Camera and microphone permissions: the class operations of the SDK object
// `ZorvaCastrel`, which inherits them from this class, so that
//
//   if (ZorvaCastrel::permissionForType(ZorvaCastrelPermissionTypeCamera) ==
//       ZorvaCastrelCapturePermissionDenied) { ... }
//   ZorvaCastrel::requestPermissionForType(ZorvaCastrelPermissionTypeMicrophone,
//                                          [](ZorvaCastrelCapturePermission p) { ... });
//
// They answer from the platform's permission provider
// (zorva::platform::CapturePermissions::shared(), which the host may configure).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <zorva/platform/CapturePermissions.h>
#include <zorva/platform/Export.h>

namespace zorva {

enum ZorvaCastrelPermissionType : int64_t {
  ZorvaCastrelPermissionTypeCamera = 0,
  ZorvaCastrelPermissionTypeMicrophone = 1,
};

enum ZorvaCastrelCapturePermission : int64_t {
  ZorvaCastrelCapturePermissionAuthorized = 0,
  ZorvaCastrelCapturePermissionDenied = 1,
  ZorvaCastrelCapturePermissionNotDetermined = 2,
};

using ZorvaCastrelPermissionResponse = std::function<void(ZorvaCastrelCapturePermission)>;

class ZORVA_EXPORT ZorvaCastrelPermissions {
 public:
  // The current permission: a type other than camera or microphone gives
  // not determined (without asking the platform); otherwise the platform's status,
  // converted by avAuthorizationStatusToZorvaCastrelCapturePermission.
  static ZorvaCastrelCapturePermission permissionForType(ZorvaCastrelPermissionType type);

  // When the permission is not determined, asks the platform and calls response
  // with authorized or denied on the thread where the answer arrives. Otherwise
  // (and for a type other than camera or microphone, which answers not determined
  // without asking) calls response at once, on the calling thread, with the
  // current permission. response may be empty.
  static void requestPermissionForType(ZorvaCastrelPermissionType type, ZorvaCastrelPermissionResponse response);

  // Restricted and denied give denied, authorized gives authorized, not determined
  // and any other value give not determined.
  static ZorvaCastrelCapturePermission avAuthorizationStatusToZorvaCastrelCapturePermission(int64_t status);

  // When the permission comes from the device nodes and the device chosen for
  // the type is not there, its name ("v4l2:/dev/video0", "alsa:default"); a
  // denied permission then means a missing device, not a user's refusal.
  static std::optional<std::string> missingDeviceForType(ZorvaCastrelPermissionType type);
  // Camera gives video; any other type gives audio.
  static platform::CaptureMediaType zorvaCastrelPermissionTypeToAVType(ZorvaCastrelPermissionType type);

 protected:
  ZorvaCastrelPermissions() = default;
};

}  // namespace zorva
