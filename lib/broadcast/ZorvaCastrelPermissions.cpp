/*
 * Reads and requests camera and microphone capture authorization through the shared platform
 * CapturePermissions object, and converts its statuses into Castrel permission values. A
 * permission type is first checked by isKnownType, then mapped to a platform media type, and the
 * platform's answer is mapped back. Types other than camera and microphone never reach the
 * platform and are reported as not determined.
 */
#include "zorva/broadcast/ZorvaCastrelPermissions.h"

#include <utility>

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

using platform::CaptureMediaType;
using platform::CapturePermissions;

namespace {

// Callers check this before converting a type, because the converter below turns every non-camera
// value into Audio.
bool isKnownType(ZorvaCastrelPermissionType type) {
  return type == ZorvaCastrelPermissionTypeCamera || type == ZorvaCastrelPermissionTypeMicrophone;
}

}  // namespace

// Reads the current status without prompting the user; for example, a Restricted status comes back
// as Denied through the status mapper below.
ZorvaCastrelCapturePermission ZorvaCastrelPermissions::permissionForType(ZorvaCastrelPermissionType type) {
  ZORV_LOG_VERBOSE("type:%lld", static_cast<long long>(type));
  if (!isKnownType(type)) return ZorvaCastrelCapturePermissionNotDetermined;
  const auto status = CapturePermissions::shared().authorizationStatus(zorvaCastrelPermissionTypeToAVType(type));
  return avAuthorizationStatusToZorvaCastrelCapturePermission(status);
}

void ZorvaCastrelPermissions::requestPermissionForType(ZorvaCastrelPermissionType type,
                                                       ZorvaCastrelPermissionResponse response) {
  ZORV_LOG_VERBOSE("type:%lld", static_cast<long long>(type));
  const ZorvaCastrelCapturePermission current = permissionForType(type);
  // An unknown type is answered as it stands: there is nothing to ask for.
  if (current != ZorvaCastrelCapturePermissionNotDetermined || !isKnownType(type)) {
    if (response) response(current);
    return;
  }
  // The label is used only by the log line inside the callback; the type is known here, so
  // anything that is not the camera is the microphone.
  const char* what = type == ZorvaCastrelPermissionTypeCamera ? "camera" : "microphone";
  // The response is moved into the platform callback and is called there with Authorized or Denied
  // once the user answers, not during this call.
  CapturePermissions::shared().requestAccess(
      zorvaCastrelPermissionTypeToAVType(type), [what, response = std::move(response)](bool granted) {
        ZORV_LOG_VERBOSE("Permission for %s is %s", what, granted ? "granted" : "denied");
        if (response) {
          response(granted ? ZorvaCastrelCapturePermissionAuthorized : ZorvaCastrelCapturePermissionDenied);
        }
      });
}

// Returns nullopt for an unknown type; otherwise it returns whatever the platform reports as
// missing for that media type.
std::optional<std::string> ZorvaCastrelPermissions::missingDeviceForType(ZorvaCastrelPermissionType type) {
  if (!isKnownType(type)) return std::nullopt;
  return CapturePermissions::shared().missingDevice(zorvaCastrelPermissionTypeToAVType(type));
}

ZorvaCastrelCapturePermission ZorvaCastrelPermissions::avAuthorizationStatusToZorvaCastrelCapturePermission(
    int64_t status) {
  ZORV_LOG_VERBOSE("status:%lld", static_cast<long long>(status));
  // Restricted and Denied both become Denied and Authorized becomes Authorized; any other status,
  // including one not asked yet, becomes NotDetermined.
  switch (status) {
    case platform::kCaptureAuthorizationRestricted:
    case platform::kCaptureAuthorizationDenied:
      return ZorvaCastrelCapturePermissionDenied;
    case platform::kCaptureAuthorizationAuthorized:
      return ZorvaCastrelCapturePermissionAuthorized;
    default:
      return ZorvaCastrelCapturePermissionNotDetermined;
  }
}

platform::CaptureMediaType ZorvaCastrelPermissions::zorvaCastrelPermissionTypeToAVType(
    ZorvaCastrelPermissionType type) {
  ZORV_LOG_VERBOSE("type:%lld", static_cast<long long>(type));
  // Any value other than the camera maps to Audio, which is why callers filter with isKnownType
  // first.
  return type == ZorvaCastrelPermissionTypeCamera ? CaptureMediaType::Video : CaptureMediaType::Audio;
}

}  // namespace zorva
