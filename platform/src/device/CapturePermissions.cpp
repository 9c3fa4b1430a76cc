#include <zorva/platform/CapturePermissions.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <zorva/platform/AudioInputQueue.h>
#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/Queue.h>

#include "device/device_list.h"

namespace zorva::platform {

namespace {

// Skips a run of at least one decimal digit; null when there is none.
const char* digits(const char* p) {
  if (!std::isdigit(static_cast<unsigned char>(*p))) return nullptr;
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// "video<n>": a V4L2 device node.
bool isVideoNode(const char* name) {
  if (std::strncmp(name, "video", 5) != 0) return false;
  const char* end = digits(name + 5);
  return end && *end == '\0';
}

// "pcmC<card>D<device>c": an ALSA PCM capture node ("...p" nodes play).
bool isCaptureNode(const char* name) {
  if (std::strncmp(name, "pcmC", 4) != 0) return false;
  const char* p = digits(name + 4);
  if (!p || *p != 'D') return false;
  p = digits(p + 1);
  return p && p[0] == 'c' && p[1] == '\0';
}

}  // namespace

CaptureAuthorizationStatus captureStatusFromDeviceNodes(CaptureMediaType type, const std::string& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
  if (!dir) return kCaptureAuthorizationRestricted;
  const int fd = dirfd(dir.get());
  bool found = false;
  while (const dirent* entry = readdir(dir.get())) {
    if (!(type == CaptureMediaType::Video ? isVideoNode(entry->d_name) : isCaptureNode(entry->d_name))) continue;
    struct stat st {};
    // Follows links (udev's nodes may be links); a dangling link is no device.
    if (fstatat(fd, entry->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    found = true;
    // Effective ids, as open(2) will check them.
    if (faccessat(fd, entry->d_name, R_OK | W_OK, AT_EACCESS) == 0) return kCaptureAuthorizationAuthorized;
  }
  return found ? kCaptureAuthorizationDenied : kCaptureAuthorizationRestricted;
}

namespace {

// One V4L2 node named by its path.
CaptureAuthorizationStatus statusOfNode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return kCaptureAuthorizationRestricted;
  return faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0 ? kCaptureAuthorizationAuthorized
                                                                         : kCaptureAuthorizationDenied;
}

// What one device name needs: the twins ("test:", "null:") need no permission;
// "v4l2:/dev/videoN" is that node; the other V4L2 and ALSA names look at every
// node of the kind under directory.
CaptureAuthorizationStatus statusOfDevice(CaptureMediaType type, std::string_view name, const std::string& directory) {
  if (name.starts_with("test:") || name.starts_with("null:")) return kCaptureAuthorizationAuthorized;
  if (type == CaptureMediaType::Video && name.starts_with("v4l2:/")) {
    return statusOfNode(std::string(name.substr(5)));
  }
  return captureStatusFromDeviceNodes(type, directory);
}

}  // namespace

CaptureAuthorizationStatus captureStatusOfDevices(CaptureMediaType type, std::string_view names,
                                                  const std::string& directory) {
  const std::vector<std::string_view> entries = deviceListEntries(names);
  // A list the program installed itself (no names): the nodes of the kind.
  if (entries.empty()) return captureStatusFromDeviceNodes(type, directory);
  bool denied = false;
  for (const std::string_view entry : entries) {
    const CaptureAuthorizationStatus status = statusOfDevice(type, entry, directory);
    if (status == kCaptureAuthorizationAuthorized) return status;
    denied = denied || status == kCaptureAuthorizationDenied;
  }
  return denied ? kCaptureAuthorizationDenied : kCaptureAuthorizationRestricted;
}

std::string CapturePermissions::selectedDevice(CaptureMediaType type) {
  return type == CaptureMediaType::Video ? CaptureDevice::deviceNames() : AudioInputQueue::defaultDevice();
}

CapturePermissions& CapturePermissions::shared() {
  static auto* permissions = new CapturePermissions();
  return *permissions;
}

CapturePermissions::CapturePermissions() = default;

CaptureAuthorizationStatus CapturePermissions::authorizationStatus(CaptureMediaType type) const {
  Answer answer;
  std::string directory;
  CaptureStatusFunction function;
  {
    MutexLock lock(mutex_);
    answer = answers_[index(type)];
    directory = type == CaptureMediaType::Video ? videoDirectory_ : soundDirectory_;
    if (answer.source == Source::Function) function = statusFunction_;
  }
  // Outside the lock: a host's function may call back into this object.
  switch (answer.source) {
    case Source::Fixed:
      return answer.fixed;
    case Source::Function:
      return function ? function(type) : kCaptureAuthorizationNotDetermined;
    case Source::DeviceNodes:
      break;
  }
  return captureStatusOfDevices(type, selectedDevice(type), directory);
}

std::optional<std::string> CapturePermissions::missingDevice(CaptureMediaType type) const {
  std::string directory;
  {
    MutexLock lock(mutex_);
    if (answers_[index(type)].source != Source::DeviceNodes) return std::nullopt;
    directory = type == CaptureMediaType::Video ? videoDirectory_ : soundDirectory_;
  }
  std::string name = selectedDevice(type);
  if (captureStatusOfDevices(type, name, directory) != kCaptureAuthorizationRestricted) return std::nullopt;
  return name;
}

void CapturePermissions::requestAccess(CaptureMediaType type, CaptureAccessCompletion completion) {
  Source source;
  CaptureRequestFunction request;
  bool granted = false;
  {
    MutexLock lock(mutex_);
    Answer& answer = answers_[index(type)];
    source = answer.source;
    if (source == Source::Fixed) {
      // A remembered choice: the first request decides, later ones read it.
      if (answer.fixed == kCaptureAuthorizationNotDetermined) {
        answer.fixed = answer.grantOnRequest ? kCaptureAuthorizationAuthorized : kCaptureAuthorizationDenied;
      }
      granted = answer.fixed == kCaptureAuthorizationAuthorized;
    } else if (source == Source::Function) {
      request = requestFunction_;
    }
  }
  if (request) {
    request(type, [completion = std::move(completion)](bool ok) {
      if (completion) completion(ok);
    });
    return;
  }
  // Device nodes and a host's status function are read outside the lock.
  if (source != Source::Fixed) granted = authorizationStatus(type) == kCaptureAuthorizationAuthorized;
  if (completion) globalAsync([completion = std::move(completion), granted] { completion(granted); });
}

void CapturePermissions::useDeviceNodes(std::string videoDirectory, std::string soundDirectory) {
  MutexLock lock(mutex_);
  for (auto& answer : answers_) answer = Answer{};
  videoDirectory_ = std::move(videoDirectory);
  soundDirectory_ = std::move(soundDirectory);
}

void CapturePermissions::setFixedAnswer(CaptureMediaType type, CaptureAuthorizationStatus status, bool grantOnRequest) {
  MutexLock lock(mutex_);
  answers_[index(type)] = Answer{Source::Fixed, status, grantOnRequest};
}

void CapturePermissions::setProvider(CaptureStatusFunction status, CaptureRequestFunction request) {
  MutexLock lock(mutex_);
  for (auto& answer : answers_) answer = Answer{Source::Function};
  statusFunction_ = std::move(status);
  requestFunction_ = std::move(request);
}

void CapturePermissions::reset() { useDeviceNodes(); }

}  // namespace zorva::platform
