/*
 * Tests how capture access is decided, using two sources: a free function that reads a directory
 * of device nodes, and a CapturePermissions object that can use device nodes, fixed answers or
 * host provider functions. NodeDir builds a throwaway directory of plain files with chosen modes,
 * standing in for a device directory. When the tests run as root, statusAsUser forks a child and
 * drops it to an unprivileged id, so that access bits actually matter. Case tables check which
 * names count as devices and how modes map to a status. The later tests check requestAccess
 * completions, which thread runs them, and what missingDevice reports.
 */
#include <zorva/platform/CapturePermissions.h>
#include <zorva/platform/Devices.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorva::platform {
namespace {

namespace fs = std::filesystem;

// A temporary directory of fake device nodes (regular files with given modes).
class NodeDir {
 public:
  NodeDir() {
    std::string pattern = (fs::temp_directory_path() / "zorva-nodes-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    // mkdtemp creates the directory with mode 0700, which the child running as "nobody" could not
    // search; 0755 lets it stat the nodes.
    chmod(path_.c_str(), 0755);  // reachable by the unprivileged child below
  }
  // remove_all also takes the subdirectories and symlinks the link test adds.
  ~NodeDir() { fs::remove_all(path_); }
  void node(const std::string& name, mode_t mode = 0666) {
    const std::string p = path_ + "/" + name;
    // The mode given to open is cut by the umask (0666 under umask 022 gives 0644), so the chmod
    // after it is what sets the exact mode each case relies on.
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, mode);
    if (fd >= 0) close(fd);
    chmod(p.c_str(), mode);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The status as an unprivileged user sees it: root passes every access check, so
// when the tests run as root the check runs in a child under the "nobody" ids.
CaptureAuthorizationStatus statusAsUser(CaptureMediaType type, const std::string& dir) {
  // A non-root caller already gets real access checks, so no child is needed.
  if (geteuid() != 0) return captureStatusFromDeviceNodes(type, dir);
  pid_t pid = fork();
  if (pid == 0) {
    // The group is set before the user, because after giving up root setgid would be refused; 100
    // is the agreed code for "could not drop privileges".
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    // The status travels back as the exit code, so only its low 8 bits survive and a status equal
    // to 100 would read as a failure.
    _exit(static_cast<int>(captureStatusFromDeviceNodes(type, dir)));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 100) << "could not drop privileges";
  // Reads the same exit code that the child passed in, turning it back into a status.
  return static_cast<CaptureAuthorizationStatus>(WEXITSTATUS(status));
}

// Statuses, read from the cases below: with no matching name the result is restricted; any
// matching node the user can both read and write gives authorized (one of two is enough), and
// matches that lack write access give denied. Cameras are "video" plus digits only; microphones
// are capture PCM nodes of the form pcmC<digits>D<digits>c, so playback "p" nodes, controlC and
// timer do not count.
TEST(CaptureDeviceNodes, StatusFollowsTheNodesPresentAndTheirAccess) {
  struct Case {
    const char* what;
    CaptureMediaType type;
    std::vector<std::pair<std::string, mode_t>> nodes;
    CaptureAuthorizationStatus expected;
  } cases[] = {
      {"empty", CaptureMediaType::Video, {}, kCaptureAuthorizationRestricted},
      {"camera", CaptureMediaType::Video, {{"video0", 0666}}, kCaptureAuthorizationAuthorized},
      {"camera without access", CaptureMediaType::Video, {{"video0", 0600}}, kCaptureAuthorizationDenied},
      {"read-only camera", CaptureMediaType::Video, {{"video0", 0644}}, kCaptureAuthorizationDenied},
      {"one of two accessible",
       CaptureMediaType::Video,
       {{"video0", 0600}, {"video12", 0666}},
       kCaptureAuthorizationAuthorized},
      {"names that are no camera",
       CaptureMediaType::Video,
       {{"video", 0666}, {"videox", 0666}, {"video0a", 0666}, {"vbi0", 0666}, {"pcmC0D0c", 0666}},
       kCaptureAuthorizationRestricted},
      {"microphone",
       CaptureMediaType::Audio,
       {{"pcmC1D2c", 0666}, {"controlC1", 0666}},
       kCaptureAuthorizationAuthorized},
      {"microphone without access", CaptureMediaType::Audio, {{"pcmC0D0c", 0600}}, kCaptureAuthorizationDenied},
      {"playback only",
       CaptureMediaType::Audio,
       {{"pcmC0D0p", 0666}, {"controlC0", 0666}, {"timer", 0666}},
       kCaptureAuthorizationRestricted},
      {"names that are no microphone",
       CaptureMediaType::Audio,
       {{"pcmCD0c", 0666}, {"pcmC0Dc", 0666}, {"pcmC0D0cx", 0666}, {"video0", 0666}},
       kCaptureAuthorizationRestricted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, so nodes from one case never leak into the next.
    NodeDir dir;
    for (const auto& [name, mode] : c.nodes) dir.node(name, mode);
    EXPECT_EQ(statusAsUser(c.type, dir.path()), c.expected);
  }
}

// Only existing non-directory targets count: a directory named video0 and a link to a missing file
// leave the result restricted.
TEST(CaptureDeviceNodes, DirectoriesAndDanglingLinksAreNoDevices) {
  NodeDir dir;
  fs::create_directory(dir.path() + "/video0");
  fs::create_symlink(dir.path() + "/gone", dir.path() + "/video1");
  EXPECT_EQ(captureStatusFromDeviceNodes(CaptureMediaType::Video, dir.path()), kCaptureAuthorizationRestricted);
  // A link to a node counts as the node.
  dir.node("real");
  // "real" is no camera name itself, but the link to it named video2 is, which makes the status
  // authorized.
  fs::create_symlink(dir.path() + "/real", dir.path() + "/video2");
  EXPECT_EQ(captureStatusFromDeviceNodes(CaptureMediaType::Video, dir.path()), kCaptureAuthorizationAuthorized);
  // A directory that does not exist gives restricted rather than an error.
  EXPECT_EQ(captureStatusFromDeviceNodes(CaptureMediaType::Audio, dir.path() + "/missing"),
            kCaptureAuthorizationRestricted);
}

// The devices chosen decide what is asked: the twins need nothing; a camera
// named by its node is that node; the rest look at the nodes of their kind. A
// device that is not there is named by missingDevice().
TEST(CapturePermissions, TheChosenDevicesDecide) {
  NodeDir video, sound;
  video.node("video3");
  // present names the node just made; absent names video0, which does not exist. The sound
  // directory stays empty, so every alsa: device is missing.
  const std::string present = "v4l2:" + video.path() + "/video3";
  const std::string absent = "v4l2:" + video.path() + "/video0";
  struct Case {
    std::string camera, microphone;
    CaptureAuthorizationStatus cameraStatus, microphoneStatus;
    std::optional<std::string> cameraMissing, microphoneMissing;
  };
  // Rows, read from the table: test: and null: need nothing and are authorized. An absent camera
  // is restricted and named as missing. A comma list with a usable test: entry after absent is
  // authorized. A bare "v4l2:" finds video3 in the directory and is authorized.
  const Case cases[] = {
      {"test:", "test:", kCaptureAuthorizationAuthorized, kCaptureAuthorizationAuthorized, {}, {}},
      {"null:", "test:hz=880,level=0.25", kCaptureAuthorizationAuthorized, kCaptureAuthorizationAuthorized, {}, {}},
      {present, "alsa:default", kCaptureAuthorizationAuthorized, kCaptureAuthorizationRestricted, {}, "alsa:default"},
      {absent, "alsa:hw:1,0", kCaptureAuthorizationRestricted, kCaptureAuthorizationRestricted, absent, "alsa:hw:1,0"},
      {absent + ", test:", "test:", kCaptureAuthorizationAuthorized, kCaptureAuthorizationAuthorized, {}, {}},
      {"v4l2:", "test:", kCaptureAuthorizationAuthorized, kCaptureAuthorizationAuthorized, {}, {}},
  };
  // One object serves all rows; only the default device names change between them.
  CapturePermissions permissions;
  permissions.useDeviceNodes(video.path(), sound.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera + " " + c.microphone);
    ScopedDefaultDevices devices(DeviceNames{c.camera, c.microphone, "", ""});
    // If the names are not accepted, the status checks would test the wrong devices, so the row
    // stops here.
    ASSERT_TRUE(devices.ok());
    EXPECT_EQ(permissions.authorizationStatus(CaptureMediaType::Video), c.cameraStatus);
    EXPECT_EQ(permissions.authorizationStatus(CaptureMediaType::Audio), c.microphoneStatus);
    EXPECT_EQ(permissions.missingDevice(CaptureMediaType::Video), c.cameraMissing);
    EXPECT_EQ(permissions.missingDevice(CaptureMediaType::Audio), c.microphoneMissing);
  }
  // A fixed answer or a host's provider names nothing.
  ScopedDefaultDevices devices(DeviceNames{absent, "alsa:default", "", ""});
  // With a fixed answer the camera reports nothing missing, even though absent names no node.
  permissions.setFixedAnswer(CaptureMediaType::Video, kCaptureAuthorizationRestricted);
  EXPECT_EQ(permissions.missingDevice(CaptureMediaType::Video), std::nullopt);
  // The same holds for a provider function: the microphone reports nothing missing, though
  // alsa:default has no node.
  permissions.setProvider([](CaptureMediaType) { return kCaptureAuthorizationRestricted; });
  EXPECT_EQ(permissions.missingDevice(CaptureMediaType::Audio), std::nullopt);
}

// Waits for a completion and records where it ran.
struct Completion {
  // A promise can be set only once and its future taken only once, so each Completion serves a
  // single request and a single get().
  std::promise<std::pair<bool, std::thread::id>> promise;
  CaptureAccessCompletion callback() {
    // The lambda captures this, so the Completion must still exist when the callback runs.
    return [this](bool granted) { promise.set_value({granted, std::this_thread::get_id()}); };
  }
  std::pair<bool, std::thread::id> get() { return promise.get_future().get(); }
};

TEST(CapturePermissions, DeviceNodesAnswerRequestsOnAWorkerThread) {
  NodeDir video, sound;
  video.node("video0");
  CapturePermissions permissions;
  permissions.useDeviceNodes(video.path(), sound.path());
  // video0 exists and the sound directory is empty.
  EXPECT_EQ(permissions.authorizationStatus(CaptureMediaType::Video), kCaptureAuthorizationAuthorized);
  EXPECT_EQ(permissions.authorizationStatus(CaptureMediaType::Audio), kCaptureAuthorizationRestricted);

  Completion camera, microphone;
  permissions.requestAccess(CaptureMediaType::Video, camera.callback());
  permissions.requestAccess(CaptureMediaType::Audio, microphone.callback());
  // get() blocks until the completion runs, so the requests above may answer asynchronously.
  auto [cameraGranted, cameraThread] = camera.get();
  auto [micGranted, micThread] = microphone.get();
  EXPECT_TRUE(cameraGranted);
  EXPECT_FALSE(micGranted);
  EXPECT_NE(cameraThread, std::this_thread::get_id());
  EXPECT_NE(micThread, std::this_thread::get_id());
  // A request with no completion must be accepted without crashing.
  permissions.requestAccess(CaptureMediaType::Video, nullptr);  // no completion: fine

  // The answer follows the nodes as they come and go.
  sound.node("pcmC0D0c");
  // The status is read again from the nodes on each call, so the new capture node shows at once.
  EXPECT_EQ(permissions.authorizationStatus(CaptureMediaType::Audio), kCaptureAuthorizationAuthorized);
}

TEST(CapturePermissions, FixedAnswerRemembersTheFirstRequestsChoice) {
  CapturePermissions permissions;
  // grantOnRequest decides what the first request answers while the status is not determined.
  permissions.setFixedAnswer(CaptureMediaType::Video, kCaptureAuthorizationNotDetermined, /*grantOnRequest=*/true);
  permissions.setFixedAnswer(CaptureMediaType::Audio, kCaptureAuthorizationNotDetermined, /*grantOnRequest=*/false);
  EXPECT_EQ(permissions.authorizationStatus(CaptureMediaType::Video), kCaptureAuthorizationNotDetermined);

  Completion camera, microphone;
  permissions.requestAccess(CaptureMediaType::Video, camera.callback());
  permissions.requestAccess(CaptureMediaType::Audio, microphone.callback());
  EXPECT_TRUE(camera.get().first);
  EXPECT_FALSE(microphone.get().first);
  // That answer then becomes the status: granted turns into authorized, refused into denied.
  EXPECT_EQ(permissions.authorizationStatus(CaptureMediaType::Video), kCaptureAuthorizationAuthorized);
  EXPECT_EQ(permissions.authorizationStatus(CaptureMediaType::Audio), kCaptureAuthorizationDenied);

  // A restricted answer stays restricted and refuses requests.
  permissions.setFixedAnswer(CaptureMediaType::Audio, kCaptureAuthorizationRestricted, true);
  Completion again;
  permissions.requestAccess(CaptureMediaType::Audio, again.callback());
  EXPECT_FALSE(again.get().first);
  EXPECT_EQ(permissions.authorizationStatus(CaptureMediaType::Audio), kCaptureAuthorizationRestricted);

  permissions.reset();  // back to the real /dev: whatever it says, never "not determined"
  // Only "not determined" is ruled out, since the real /dev differs from machine to machine.
  EXPECT_NE(permissions.authorizationStatus(CaptureMediaType::Video), kCaptureAuthorizationNotDetermined);
}

TEST(CapturePermissions, HostFunctionsAnswerAndAsk) {
  CapturePermissions permissions;
  std::vector<CaptureMediaType> asked;
  CaptureAccessCompletion pending;
  permissions.setProvider(
      [](CaptureMediaType type) {
        return type == CaptureMediaType::Video ? kCaptureAuthorizationNotDetermined : kCaptureAuthorizationDenied;
      },
      [&](CaptureMediaType type, CaptureAccessCompletion done) {
        asked.push_back(type);
        pending = std::move(done);
      });
  EXPECT_EQ(permissions.authorizationStatus(CaptureMediaType::Video), kCaptureAuthorizationNotDetermined);
  EXPECT_EQ(permissions.authorizationStatus(CaptureMediaType::Audio), kCaptureAuthorizationDenied);

  Completion camera;
  permissions.requestAccess(CaptureMediaType::Video, camera.callback());
  // The request function has already run when requestAccess returns, so the check can follow it
  // directly.
  ASSERT_EQ(asked, std::vector<CaptureMediaType>{CaptureMediaType::Video});
  ASSERT_TRUE(pending);
  std::thread dialog([&] { pending(true); });  // the host's dialog answers later, elsewhere
  const auto dialogThread = dialog.get_id();
  auto [granted, thread] = camera.get();
  dialog.join();
  EXPECT_TRUE(granted);
  // The completion runs on whatever thread the host calls it from, not on a worker of the
  // permissions object.
  EXPECT_EQ(thread, dialogThread);

  // Without a request function a request answers from the status.
  permissions.setProvider([](CaptureMediaType) { return kCaptureAuthorizationAuthorized; });
  Completion fromStatus;
  permissions.requestAccess(CaptureMediaType::Audio, fromStatus.callback());
  EXPECT_TRUE(fromStatus.get().first);
}

}  // namespace
}  // namespace zorva::platform
