/*
 * Wraps Linux V4L2 video nodes as camera backends, with every system call going through a V4l2Io
 * so it can be replaced. makeV4l2Devices lists /dev/videoN nodes, or takes given paths, and probe
 * opens each one briefly to read its YUYV and MJPEG/JPEG sizes, frame intervals and focus,
 * exposure, torch and zoom controls, then closes it. startStreaming opens the node, sets the
 * format and frame interval, maps the driver's buffers and starts a reader thread. That thread
 * polls, dequeues, hands each frame to the sink as a V4l2Frame that libyuv converts to BGRA only
 * on request, and requeues it. stopStreaming joins the thread before tearing everything down under
 * streamMutex_.
 */
#include "capture/v4l2_camera.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <thread>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include <zorva/platform/Clock.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "capture/camera_backend.h"

namespace zorva::platform::capture_detail {

namespace {

// --- the system calls ------------------------------------------------------------

class SystemIo final : public V4l2Io {
 public:
  // Each override forwards straight to the system call of the same name; the ioctl retry on EINTR
  // lives in xioctl, not here.
  int open(const std::string& path, int flags) override { return ::open(path.c_str(), flags); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override {
    return ::mmap(nullptr, length, prot, flags, fd, offset);
  }
  int munmap(void* address, size_t length) override { return ::munmap(address, length); }
  int poll(struct pollfd* fds, nfds_t count, int timeoutMs) override { return ::poll(fds, count, timeoutMs); }
  // Keeps only names that are "video" followed by a non-negative decimal number, so "video" and
  // "video0a" are skipped. Sorting on the parsed number orders video0, video2, video10 numerically
  // rather than as text.
  std::vector<std::string> listDeviceNodes() override {
    std::vector<std::pair<long, std::string>> found;
    if (DIR* dir = opendir("/dev")) {
      while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0') continue;
        char* end = nullptr;
        const long n = std::strtol(name + 5, &end, 10);
        if (*end != '\0' || n < 0) continue;
        found.emplace_back(n, std::string("/dev/") + name);
      }
      closedir(dir);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> nodes;
    nodes.reserve(found.size());
    for (auto& f : found) nodes.push_back(std::move(f.second));
    return nodes;
  }
};

// The mediaSubType values that capabilities report for the two supported encodings; v4l2FormatFor
// maps them back to V4L2 pixel formats.
constexpr uint32_t kSubTypeYUYV = fourCC("YUYV");
constexpr uint32_t kSubTypeMJPG = fourCC("MJPG");
// Only a request: the driver may grant another count, and startStreaming accepts anything from 2
// to 32.
constexpr int kBufferCount = 4;
// Bounds how long the reader sits in poll, so stop_ is seen within about this time even when no
// frames arrive.
constexpr int kPollTimeoutMs = 100;
constexpr int kMaxEnumeration = 256;  // a driver that never ends a list is cut here
// Applied both when sizes are listed and when frames are converted, so no buffer larger than 8192
// by 8192 is ever asked of the pool.
constexpr uint32_t kMaxFrameSide = 8192;
// Zoom ranges that start at 0 are spread over 1x to this.
constexpr double kLinearZoomMax = 4.0;

// An ioctl retried when a signal interrupts it.
int xioctl(V4l2Io& io, int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = io.ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

// V4L2 name arrays need not end in a NUL when full; strnlen stops at the capacity, so the copy
// never reads past the array.
std::string fixedString(const uint8_t* s, size_t capacity) {
  return std::string(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), capacity));
}

// Each errno value matches at most one of the checks, and anything not listed becomes
// kCaptureErrorUnknown. The message is "what: strerror text".
CaptureError errorForErrno(int err, const std::string& what) {
  int32_t code = kCaptureErrorUnknown;
  if (err == ENOENT || err == ENODEV || err == ENXIO || err == EIO) code = kCaptureErrorDeviceNotConnected;
  if (err == EBUSY) code = kCaptureErrorDeviceInUseByAnotherApplication;
  if (err == EACCES || err == EPERM) code = kCaptureErrorNotAuthorized;
  return {code, what + ": " + std::strerror(err)};
}

// A control the camera has, with its range.
struct Control {
  bool present = false;
  int32_t minimum = 0, maximum = 0, step = 1, defaultValue = 0;
  std::vector<int32_t> menuItems;  // for menu controls: the items the camera offers
  bool offers(int32_t item) const { return std::find(menuItems.begin(), menuItems.end(), item) != menuItems.end(); }
};

// The control counts as absent when the query fails, when it is disabled, or when the driver
// answers for an id other than the one asked. For menu controls every index from minimum to
// maximum is tried, capped at kMaxEnumeration tries, and only the indices the driver answers are
// kept.
Control queryControl(V4l2Io& io, int fd, uint32_t id) {
  Control c;
  v4l2_queryctrl q{};
  q.id = id;
  if (xioctl(io, fd, VIDIOC_QUERYCTRL, &q) != 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED) || q.id != id) return c;
  c.present = true;
  c.minimum = q.minimum;
  c.maximum = q.maximum;
  // A step of 0 is stored as 1.
  c.step = q.step > 0 ? q.step : 1;
  c.defaultValue = q.default_value;
  if (q.type == V4L2_CTRL_TYPE_MENU || q.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
    for (int64_t i = q.minimum; i <= q.maximum && i - q.minimum < kMaxEnumeration; ++i) {
      v4l2_querymenu m{};
      m.id = id;
      m.index = static_cast<uint32_t>(i);
      if (xioctl(io, fd, VIDIOC_QUERYMENU, &m) == 0) c.menuItems.push_back(static_cast<int32_t>(i));
    }
  }
  return c;
}

bool getControl(V4l2Io& io, int fd, uint32_t id, int32_t* value) {
  v4l2_control c{};
  c.id = id;
  if (xioctl(io, fd, VIDIOC_G_CTRL, &c) != 0) return false;
  *value = c.value;
  return true;
}

bool setControl(V4l2Io& io, int fd, uint32_t id, int32_t value) {
  v4l2_control c{};
  c.id = id;
  c.value = value;
  return xioctl(io, fd, VIDIOC_S_CTRL, &c) == 0;
}

// A frame interval as a duration; invalid for a zero or oversized fraction.
MediaTime durationOf(const v4l2_fract& f) {
  // A denominator above INT32_MAX is rejected because it must fit the int32 timescale. For example
  // 1/30 becomes a duration of 1 over 30.
  if (f.numerator == 0 || f.denominator == 0 || f.denominator > 0x7fffffffu) return MediaTime::invalid();
  return MediaTime::make(f.numerator, static_cast<int32_t>(f.denominator));
}

// Discrete intervals are collected until the driver ends the list or kMaxEnumeration is reached; a
// stepwise or continuous answer yields one range from its shortest to its longest interval. When
// nothing valid comes back, 30 fps is assumed.
std::vector<FrameRateRange> enumerateIntervals(V4l2Io& io, int fd, uint32_t pixelFormat, uint32_t w, uint32_t h) {
  std::vector<FrameRateRange> ranges;
  for (uint32_t index = 0; index < kMaxEnumeration; ++index) {
    v4l2_frmivalenum e{};
    e.index = index;
    e.pixel_format = pixelFormat;
    e.width = w;
    e.height = h;
    if (xioctl(io, fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) != 0) break;
    if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      const MediaTime d = durationOf(e.discrete);
      if (d.isValid()) ranges.push_back(FrameRateRange::fromDurations(d, d));
    } else {
      const MediaTime shortest = durationOf(e.stepwise.min), longest = durationOf(e.stepwise.max);
      if (shortest.isValid() && longest.isValid()) ranges.push_back(FrameRateRange::fromDurations(shortest, longest));
      break;  // a stepwise or continuous range is the only entry
    }
  }
  // Discrete rates from the fastest down, as the cameras list them.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const FrameRateRange& a, const FrameRateRange& b) { return a.maxFrameRate > b.maxFrameRate; });
  if (ranges.empty()) ranges.push_back(FrameRateRange::fromRates(30, 30));  // the driver does not say
  return ranges;
}

// Discrete sizes are kept when usable. A stepwise range yields each common size that lies on its
// grid, plus its largest size. Example: 160..1920 step 16 by 120..1080 step 8 yields 352x288,
// 640x480, 1280x720 and 1920x1080. The largest size, 1920x1080, is already listed, so it is not
// added twice.
std::vector<std::pair<uint32_t, uint32_t>> enumerateSizes(V4l2Io& io, int fd, uint32_t pixelFormat) {
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  auto usable = [](uint32_t w, uint32_t h) {
    // Both sides must be from 2 to kMaxFrameSide, and the width must be even.
    return w >= 2 && h >= 2 && w <= kMaxFrameSide && h <= kMaxFrameSide && w % 2 == 0;
  };
  for (uint32_t index = 0; index < kMaxEnumeration; ++index) {
    v4l2_frmsizeenum e{};
    e.index = index;
    e.pixel_format = pixelFormat;
    if (xioctl(io, fd, VIDIOC_ENUM_FRAMESIZES, &e) != 0) break;
    if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      if (usable(e.discrete.width, e.discrete.height)) sizes.emplace_back(e.discrete.width, e.discrete.height);
      continue;
    }
    // A stepwise or continuous range: the preset sizes it holds, and its largest size.
    const auto& s = e.stepwise;
    const uint32_t sw = std::max<uint32_t>(1, s.step_width), sh = std::max<uint32_t>(1, s.step_height);
    static constexpr std::pair<uint32_t, uint32_t> kCommon[] = {
        {352, 288}, {640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};
    for (auto [w, h] : kCommon) {
      if (w >= s.min_width && w <= s.max_width && h >= s.min_height && h <= s.max_height &&
          (w - s.min_width) % sw == 0 && (h - s.min_height) % sh == 0 && usable(w, h)) {
        sizes.emplace_back(w, h);
      }
    }
    // Clearing the low bit makes the width even, e.g. 1921 becomes 1920. The height is only
    // clamped.
    const uint32_t maxW = std::min(s.max_width, kMaxFrameSide) & ~1u, maxH = std::min(s.max_height, kMaxFrameSide);
    if (usable(maxW, maxH) && std::find(sizes.begin(), sizes.end(), std::pair{maxW, maxH}) == sizes.end()) {
      sizes.emplace_back(maxW, maxH);
    }
    break;
  }
  return sizes;
}

// Any subtype other than MJPG maps to YUYV.
uint32_t v4l2FormatFor(uint32_t subType) { return subType == kSubTypeMJPG ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV; }

// --- the camera --------------------------------------------------------------------

class V4l2Camera final : public CameraBackend, public std::enable_shared_from_this<V4l2Camera> {
 public:
  // Reads what the node offers; null when it is not a streaming capture device.
  static std::shared_ptr<V4l2Camera> probe(const std::shared_ptr<V4l2Io>& io, const std::string& path,
                                           int64_t position) {
    // The descriptor is used only to read capabilities and is closed whatever the outcome; a
    // camera keeps no open descriptor until it streams.
    const int fd = io->open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto camera = std::shared_ptr<V4l2Camera>(new V4l2Camera(io, path, position));
    const bool ok = camera->readCapabilities(fd);
    io->close(fd);
    return ok ? camera : nullptr;
  }

  // Joins any reader thread before the members it uses go away.
  ~V4l2Camera() override { stopStreaming(); }

  std::string uniqueID() const override { return "v4l2:" + path_; }
  std::string localizedName() const override { return name_; }
  int64_t position() const override { return position_; }
  const CameraCapabilities& capabilities() const override { return caps_; }
  // Only ever set to false in this file, so once a node is lost the camera reports itself
  // disconnected for good.
  bool isConnected() const override { return connected_.load(); }

  // A trial open and close. ENOENT or ENODEV also marks the camera disconnected; other errors,
  // such as EBUSY, only fail this check.
  bool checkAvailable(CaptureError* error) override {
    const int fd = io_->open(path_, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (error) *error = errorForErrno(errno, "Cannot open " + path_);
      if (errno == ENOENT || errno == ENODEV) connected_.store(false);
      return false;
    }
    io_->close(fd);
    return true;
  }

  // Touches no device; it only refuses once the camera is known to be gone.
  bool lockForConfiguration(CaptureError* error) override {
    if (connected_.load()) return true;
    if (error) *error = {kCaptureErrorDeviceNotConnected, path_ + " is gone"};
    return false;
  }

  bool startStreaming(const CaptureDeviceFormat& format, const MediaTime& frameDuration,
                      std::shared_ptr<CameraStreamSink> sink, CaptureError* error) override;
  void stopStreaming() override;

  // kCaptureTorchModeOn selects the LED's torch mode; every other mode turns it off.
  bool applyTorchMode(int64_t mode) override {
    return withControlFd([&](int fd) {
      return setControl(*io_, fd, V4L2_CID_FLASH_LED_MODE,
                        mode == kCaptureTorchModeOn ? V4L2_FLASH_LED_MODE_TORCH : V4L2_FLASH_LED_MODE_NONE);
    });
  }

  bool applyFocusMode(int64_t mode) override {
    // Without an auto-focus control only Locked succeeds, and nothing is written to the camera.
    if (!focusAuto_.present) return mode == kCaptureFocusModeLocked;  // manual focus only: nothing to switch
    return withControlFd([&](int fd) {
      switch (mode) {
        case kCaptureFocusModeContinuousAutoFocus:
          return setControl(*io_, fd, V4L2_CID_FOCUS_AUTO, 1);
        case kCaptureFocusModeAutoFocus:
          // One-shot focus: continuous focus is switched off first, then a single focus run is
          // started; both writes must succeed.
          return setControl(*io_, fd, V4L2_CID_FOCUS_AUTO, 0) && setControl(*io_, fd, V4L2_CID_AUTO_FOCUS_START, 1);
        default:
          // Locked and any other mode switch continuous focus off.
          return setControl(*io_, fd, V4L2_CID_FOCUS_AUTO, 0);
      }
    });
  }

  bool applyExposureMode(int64_t mode) override {
    return withControlFd([&](int fd) {
      if (mode == kCaptureExposureModeContinuousAutoExposure) {
        // autoExposureItem_ holds the menu item readCapabilities chose: full auto where offered,
        // else aperture priority.
        return setControl(*io_, fd, V4L2_CID_EXPOSURE_AUTO, autoExposureItem_);
      }
      // Locked: keep the exposure the camera has now.
      int32_t current = 0;
      // The current exposure time is read while automatic exposure still runs, before switching to
      // manual. Writing it back afterwards keeps the picture as bright as it was. A failed restore
      // does not fail the call.
      const bool known = exposureAbsolute_.present && getControl(*io_, fd, V4L2_CID_EXPOSURE_ABSOLUTE, &current);
      if (!setControl(*io_, fd, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL)) return false;
      if (known) setControl(*io_, fd, V4L2_CID_EXPOSURE_ABSOLUTE, current);
      return true;
    });
  }

  bool applyZoomFactor(double factor) override {
    // With no zoom control only factors of 1 or less succeed, since there is nothing to change.
    if (!zoom_.present) return factor <= 1.0;
    const int32_t value = zoomValueFor(factor);
    return withControlFd([&](int fd) { return setControl(*io_, fd, V4L2_CID_ZOOM_ABSOLUTE, value); });
  }

  // The zoom control's value for a factor, and the largest factor.
  int32_t zoomValueFor(double factor) const {
    const double lo = zoom_.minimum, hi = zoom_.maximum;
    double v = zoom_.minimum > 0 ? factor * lo : lo + (factor - 1.0) / (kLinearZoomMax - 1.0) * (hi - lo);
    v = std::clamp(std::round(v), lo, hi);
    return static_cast<int32_t>(v);
  }
  // Matches zoomValueFor: min 100, max 500 gives 5x; a zero minimum gives kLinearZoomMax; no
  // control or an empty range gives 1.
  double maxZoomFactor() const {
    if (!zoom_.present || zoom_.maximum <= zoom_.minimum) return 1.0;
    return zoom_.minimum > 0 ? double(zoom_.maximum) / zoom_.minimum : kLinearZoomMax;
  }

 private:
  V4l2Camera(std::shared_ptr<V4l2Io> io, std::string path, int64_t position)
      : io_(std::move(io)), path_(std::move(path)), position_(position) {}

  bool readCapabilities(int fd);
  void readLoop();
  void endStreamLocked() ZORVA_REQUIRES(streamMutex_);

  // Runs fn on the streaming descriptor, or on one opened for the call.
  template <class Fn>
  bool withControlFd(Fn fn) {
    {
      MutexLock lock(streamMutex_);
      if (fd_ >= 0) return fn(fd_);
    }
    const int fd = io_->open(path_, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fn(fd);
    io_->close(fd);
    return ok;
  }

  const std::shared_ptr<V4l2Io> io_;
  const std::string path_;
  const int64_t position_;
  std::string name_;
  CameraCapabilities caps_;
  Control focusAuto_, exposureAbsolute_, zoom_;
  // Only used when ContinuousAutoExposure was listed, which happens only after readCapabilities
  // has replaced this with an offered item.
  int32_t autoExposureItem_ = V4L2_EXPOSURE_AUTO;
  std::atomic<bool> connected_{true};

  struct Mapping {
    void* address = nullptr;
    size_t length = 0;
  };
  // Guards the stream's descriptor, mappings, thread and sink. startStreaming, endStreamLocked and
  // withControlFd use them under it, and the reader copies them under it once, at its start.
  Mutex streamMutex_;
  int fd_ ZORVA_GUARDED_BY(streamMutex_) = -1;
  std::vector<Mapping> buffers_ ZORVA_GUARDED_BY(streamMutex_);
  std::thread reader_ ZORVA_GUARDED_BY(streamMutex_);
  std::shared_ptr<CameraStreamSink> sink_ ZORVA_GUARDED_BY(streamMutex_);
  // Set by stopStreaming and checked by the reader once per loop.
  std::atomic<bool> stop_{false};
  // Read by the reader thread without the lock: fixed while it runs.
  uint32_t streamPixelFormat_ = 0;
  uint32_t streamWidth_ = 0, streamHeight_ = 0, streamBytesPerLine_ = 0;
  // The converted frames: a stream of one size goes round a few buffers.
  const PixelBufferPoolRef pictures_ = PixelBufferPool::make();
  // The granted frame duration, stamped on every frame; it is set before the reader starts.
  MediaTime streamDuration_;
};

// When V4L2_CAP_DEVICE_CAPS is set, device_caps describes this node rather than the whole device.
// A node that cannot both capture video and stream is refused.
bool V4l2Camera::readCapabilities(int fd) {
  v4l2_capability cap{};
  if (xioctl(*io_, fd, VIDIOC_QUERYCAP, &cap) != 0) return false;
  const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) return false;
  name_ = fixedString(cap.card, sizeof(cap.card));
  if (name_.empty()) name_ = path_;

  for (uint32_t index = 0; index < kMaxEnumeration; ++index) {
    v4l2_fmtdesc d{};
    d.index = index;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(*io_, fd, VIDIOC_ENUM_FMT, &d) != 0) break;
    uint32_t subType = 0;
    if (d.pixelformat == V4L2_PIX_FMT_YUYV) subType = kSubTypeYUYV;
    // MJPEG and JPEG share one subtype; a pixel format that is neither those nor YUYV is skipped.
    // Formats that come out equal are listed once.
    if (d.pixelformat == V4L2_PIX_FMT_MJPEG || d.pixelformat == V4L2_PIX_FMT_JPEG) subType = kSubTypeMJPG;
    if (subType == 0) continue;
    for (auto [w, h] : enumerateSizes(*io_, fd, d.pixelformat)) {
      CaptureDeviceFormat f;
      f.mediaSubType = subType;
      f.width = static_cast<int32_t>(w);
      f.height = static_cast<int32_t>(h);
      f.videoSupportedFrameRateRanges = enumerateIntervals(*io_, fd, d.pixelformat, w, h);
      if (std::find(caps_.formats.begin(), caps_.formats.end(), f) == caps_.formats.end()) caps_.formats.push_back(f);
    }
  }
  // Smallest first; at one size the order the camera gave (its preferred format first).
  std::stable_sort(caps_.formats.begin(), caps_.formats.end(), [](const auto& a, const auto& b) {
    return int64_t(a.width) * a.height < int64_t(b.width) * b.height;
  });

  // Focus.
  focusAuto_ = queryControl(*io_, fd, V4L2_CID_FOCUS_AUTO);
  const Control focusAbsolute = queryControl(*io_, fd, V4L2_CID_FOCUS_ABSOLUTE);
  const Control focusStart = queryControl(*io_, fd, V4L2_CID_AUTO_FOCUS_START);
  // Locked is always offered when focus can be switched, and one-shot focus only when the camera
  // can start a focus run. With only absolute focus, Locked is the sole mode.
  if (focusAuto_.present) {
    caps_.focusModes.push_back(kCaptureFocusModeLocked);
    if (focusStart.present) caps_.focusModes.push_back(kCaptureFocusModeAutoFocus);
    caps_.focusModes.push_back(kCaptureFocusModeContinuousAutoFocus);
    int32_t v = 0;
    // The initial mode becomes continuous only when auto focus is on now; otherwise it stays at
    // the default, Locked.
    if (getControl(*io_, fd, V4L2_CID_FOCUS_AUTO, &v) && v)
      caps_.initialFocusMode = kCaptureFocusModeContinuousAutoFocus;
  } else if (focusAbsolute.present) {
    caps_.focusModes.push_back(kCaptureFocusModeLocked);
  }

  // Exposure: "auto" is full auto where the camera has it, else aperture priority
  // (automatic exposure time, what most webcams offer).
  const Control exposureAuto = queryControl(*io_, fd, V4L2_CID_EXPOSURE_AUTO);
  exposureAbsolute_ = queryControl(*io_, fd, V4L2_CID_EXPOSURE_ABSOLUTE);
  if (exposureAuto.present) {
    // Locked needs a manual menu item. Continuous auto needs full auto or aperture priority.
    if (exposureAuto.offers(V4L2_EXPOSURE_MANUAL)) caps_.exposureModes.push_back(kCaptureExposureModeLocked);
    if (exposureAuto.offers(V4L2_EXPOSURE_AUTO) || exposureAuto.offers(V4L2_EXPOSURE_APERTURE_PRIORITY)) {
      autoExposureItem_ =
          exposureAuto.offers(V4L2_EXPOSURE_AUTO) ? V4L2_EXPOSURE_AUTO : V4L2_EXPOSURE_APERTURE_PRIORITY;
      caps_.exposureModes.push_back(kCaptureExposureModeContinuousAutoExposure);
    }
    int32_t v = 0;
    if (getControl(*io_, fd, V4L2_CID_EXPOSURE_AUTO, &v)) {
      // Any value other than manual, shutter priority included, is reported as continuous auto
      // exposure.
      caps_.initialExposureMode =
          v == V4L2_EXPOSURE_MANUAL ? kCaptureExposureModeLocked : kCaptureExposureModeContinuousAutoExposure;
    }
  }

  // Torch: the flash LED in torch mode.
  const Control flash = queryControl(*io_, fd, V4L2_CID_FLASH_LED_MODE);
  // Both items are needed because applyTorchMode switches between exactly these two.
  if (flash.present && flash.offers(V4L2_FLASH_LED_MODE_TORCH) && flash.offers(V4L2_FLASH_LED_MODE_NONE)) {
    caps_.torchModes = {kCaptureTorchModeOff, kCaptureTorchModeOn};
    int32_t v = 0;
    if (getControl(*io_, fd, V4L2_CID_FLASH_LED_MODE, &v) && v == V4L2_FLASH_LED_MODE_TORCH) {
      caps_.initialTorchMode = kCaptureTorchModeOn;
    }
  }

  zoom_ = queryControl(*io_, fd, V4L2_CID_ZOOM_ABSOLUTE);
  // Every format reports the same largest zoom, derived from the zoom control just read.
  for (auto& f : caps_.formats) f.videoMaxZoomFactor = maxZoomFactor();
  return true;
}

// Runs entirely under streamMutex_. Each failure after the first check passes through fail, which
// undoes whatever was set up so far with endStreamLocked.
bool V4l2Camera::startStreaming(const CaptureDeviceFormat& format, const MediaTime& frameDuration,
                                std::shared_ptr<CameraStreamSink> sink, CaptureError* error) {
  MutexLock lock(streamMutex_);
  auto fail = [&](CaptureError e) ZORVA_NO_THREAD_SAFETY_ANALYSIS {  // called with streamMutex_ held
    endStreamLocked();
    if (error) *error = std::move(e);
    return false;
  };
  if (fd_ >= 0) return fail({kCaptureErrorDeviceInUseByAnotherApplication, path_ + " is already streaming"});
  fd_ = io_->open(path_, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENODEV) connected_.store(false);
    return fail(errorForErrno(err, "Cannot open " + path_));
  }

  const uint32_t pixelFormat = v4l2FormatFor(format.mediaSubType);
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = static_cast<uint32_t>(format.width);
  f.fmt.pix.height = static_cast<uint32_t>(format.height);
  f.fmt.pix.pixelformat = pixelFormat;
  f.fmt.pix.field = V4L2_FIELD_ANY;
  if (xioctl(*io_, fd_, VIDIOC_S_FMT, &f) != 0) return fail(errorForErrno(errno, "VIDIOC_S_FMT"));
  // The driver may answer with another format or size: then it cannot give this one.
  if (f.fmt.pix.pixelformat != pixelFormat || f.fmt.pix.width != uint32_t(format.width) ||
      f.fmt.pix.height != uint32_t(format.height)) {
    return fail({kCaptureErrorFormatUnsupported, path_ + " refused the format"});
  }
  streamPixelFormat_ = pixelFormat;
  streamWidth_ = f.fmt.pix.width;
  streamHeight_ = f.fmt.pix.height;
  // A zero bytesperline is taken as two bytes per pixel: width 640 gives 1280.
  streamBytesPerLine_ = f.fmt.pix.bytesperline ? f.fmt.pix.bytesperline : f.fmt.pix.width * 2;

  // The frame rate, where the driver lets us choose it.
  streamDuration_ =
      frameDuration.isNumeric() && frameDuration.value > 0 ? frameDuration : format.defaultFrameDuration();
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(*io_, fd_, VIDIOC_G_PARM, &parm) == 0 && (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) &&
      streamDuration_.isNumeric() && streamDuration_.value > 0) {
    // The fraction is reduced before it is sent: 2/60 becomes 1/30. It is sent only when both
    // parts fit in 32 bits. Any valid interval the driver grants replaces the request; otherwise
    // the requested duration stays.
    const int64_t g = std::gcd(streamDuration_.value, int64_t(streamDuration_.timescale));
    const int64_t num = streamDuration_.value / g, den = streamDuration_.timescale / g;
    if (num <= 0xffffffffLL && den <= 0xffffffffLL) {
      parm.parm.capture.timeperframe.numerator = uint32_t(num);
      parm.parm.capture.timeperframe.denominator = uint32_t(den);
      if (xioctl(*io_, fd_, VIDIOC_S_PARM, &parm) == 0) {
        const MediaTime granted = durationOf(parm.parm.capture.timeperframe);
        if (granted.isValid()) streamDuration_ = granted;
      }
    }
  }

  v4l2_requestbuffers req{};
  req.count = kBufferCount;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (xioctl(*io_, fd_, VIDIOC_REQBUFS, &req) != 0) return fail(errorForErrno(errno, "VIDIOC_REQBUFS"));
  // A granted count below 2 or above 32 is refused.
  if (req.count < 2 || req.count > 32) return fail({kCaptureErrorUnknown, path_ + " gave too few buffers"});
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (xioctl(*io_, fd_, VIDIOC_QUERYBUF, &b) != 0) return fail(errorForErrno(errno, "VIDIOC_QUERYBUF"));
    // Each mapping is recorded before the buffer is queued, so a later failure unmaps it too.
    void* address = io_->mmap(b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
    if (address == MAP_FAILED) return fail(errorForErrno(errno, "mmap"));
    buffers_.push_back({address, b.length});
    if (xioctl(*io_, fd_, VIDIOC_QBUF, &b) != 0) return fail(errorForErrno(errno, "VIDIOC_QBUF"));
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(*io_, fd_, VIDIOC_STREAMON, &type) != 0) return fail(errorForErrno(errno, "VIDIOC_STREAMON"));

  // The sink is stored and stop_ cleared before the thread starts, so the reader's copy under the
  // lock sees them.
  sink_ = std::move(sink);
  stop_.store(false);
  // The thread uses this; stopStreaming, also run by the destructor, joins it before the camera
  // goes away.
  reader_ = std::thread([this] { readLoop(); });
  return true;
}

// Turns streaming off, unmaps, frees the driver's buffers with a zero REQBUFS, then closes; ioctl
// results are ignored. It works on a partly built stream and does nothing to the device when fd_
// is closed.
void V4l2Camera::endStreamLocked() {
  if (fd_ >= 0) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(*io_, fd_, VIDIOC_STREAMOFF, &type);
  }
  for (const auto& m : buffers_) io_->munmap(m.address, m.length);
  buffers_.clear();
  if (fd_ >= 0) {
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    xioctl(*io_, fd_, VIDIOC_REQBUFS, &req);
    io_->close(fd_);
    fd_ = -1;
  }
  sink_.reset();
}

// The thread is taken out under the lock but joined without it: the reader locks streamMutex_ when
// it starts, so joining with the lock held could wait forever. With no stream running, nothing is
// joined, and endStreamLocked finds nothing to undo.
void V4l2Camera::stopStreaming() {
  std::thread reader;
  {
    MutexLock lock(streamMutex_);
    stop_.store(true);
    reader = std::move(reader_);
  }
  if (reader.joinable()) reader.join();
  MutexLock lock(streamMutex_);
  endStreamLocked();
}

namespace {

// Points into a mapped driver buffer, which is requeued right after the sink returns; its data is
// only valid during cameraDidCaptureFrame. Conversion happens only when toBGRA is called.
class V4l2Frame final : public RawFrame {
 public:
  V4l2Frame(uint32_t format, const uint8_t* data, size_t size, size_t w, size_t h, size_t bpl, PixelBufferPool& pool)
      : format_(format), data_(data), size_(size), width_(w), height_(h), bytesPerLine_(bpl), pool_(pool) {}
  PixelBufferRef toBGRA() const override {
    return convertV4l2Frame(format_, data_, size_, width_, height_, bytesPerLine_, &pool_);
  }

 private:
  uint32_t format_;
  const uint8_t* data_;
  size_t size_, width_, height_, bytesPerLine_;
  PixelBufferPool& pool_;
};

}  // namespace

// Works on copies taken under the lock, so it does not lock again. Each failure reports once to
// the sink and ends the loop; the descriptor and mappings stay until stopStreaming.
void V4l2Camera::readLoop() {
  int fd;
  std::shared_ptr<CameraStreamSink> sink;
  std::vector<Mapping> buffers;
  {
    MutexLock lock(streamMutex_);
    fd = fd_;
    sink = sink_;
    buffers = buffers_;
  }
  auto fail = [&](int err, const char* what) {
    if (err == ENODEV || err == EIO || err == ENXIO) connected_.store(false);
    sink->cameraDidFail(errorForErrno(err, std::string(what) + " on " + path_));
  };
  while (!stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    const int r = io_->poll(&p, 1, kPollTimeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "poll");
    }
    if (r == 0) continue;
    // Error, hang-up or an invalid descriptor is reported as ENODEV, which also marks the camera
    // disconnected.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return fail(ENODEV, "poll");
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (xioctl(*io_, fd, VIDIOC_DQBUF, &b) != 0) {
      // EAGAIN on the non-blocking descriptor means no filled buffer yet, so the loop polls again.
      if (errno == EAGAIN) continue;
      return fail(errno, "VIDIOC_DQBUF");
    }
    // Guards the lookup into the mapping list against an index the driver should not have
    // returned.
    if (b.index >= buffers.size()) return fail(EIO, "VIDIOC_DQBUF");
    const Mapping& m = buffers[b.index];
    // Buffers flagged as errors, empty, or claiming more bytes than were mapped are not passed on,
    // but are still requeued below.
    if (!(b.flags & V4L2_BUF_FLAG_ERROR) && b.bytesused > 0 && b.bytesused <= m.length) {
      V4l2Frame frame(streamPixelFormat_, static_cast<const uint8_t*>(m.address), b.bytesused, streamWidth_,
                      streamHeight_, streamBytesPerLine_, *pictures_);
      // The driver's capture time when it is on the monotonic clock and agrees with
      // ours (a clock replaced for tests does not); else the time of arrival.
      const int64_t now = monotonicNanos();
      int64_t stamp = now;
      if ((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
        // The driver time is accepted only if it is not in the future and less than one second
        // old. Example: now 5.000 s, driver 4.990 s gives 4.990 s; a driver time of 3.5 s falls
        // back to now.
        const int64_t driver = int64_t(b.timestamp.tv_sec) * 1'000'000'000 + int64_t(b.timestamp.tv_usec) * 1000;
        if (driver <= now && now - driver < 1'000'000'000) stamp = driver;
      }
      frame.hostTimeNanos = stamp;
      frame.duration = streamDuration_;
      sink->cameraDidCaptureFrame(frame);
    }
    // Every dequeued buffer is handed back, whether or not it was delivered; a failure here ends
    // the stream.
    if (xioctl(*io_, fd, VIDIOC_QBUF, &b) != 0) return fail(errno, "VIDIOC_QBUF");
  }
}

}  // namespace

// --- conversion ----------------------------------------------------------------------

PixelBufferRef convertV4l2Frame(uint32_t v4l2PixelFormat, const uint8_t* data, size_t size, size_t width, size_t height,
                                size_t bytesPerLine, PixelBufferPool* pool) {
  // A frame comes from the pool when one is given, else from a fresh allocation of the same size.
  const auto take = [&] { return pool ? pool->take(width, height) : PixelBuffer::allocateForOverwrite(width, height); };
  if (!data || width == 0 || height == 0 || width > kMaxFrameSide || height > kMaxFrameSide) return nullptr;
  if (v4l2PixelFormat == V4L2_PIX_FMT_YUYV) {
    // The last row needs only width * 2 bytes. Example: 640x480 with 1280 bytes per line needs
    // 1280 * 479 + 1280 = 614,400 bytes.
    if (bytesPerLine < width * 2 || size < bytesPerLine * (height - 1) + width * 2) return nullptr;
    auto out = take();  // every pixel written
    if (!out) return nullptr;
    if (libyuv::YUY2ToARGB(data, int(bytesPerLine), out->baseAddress(), int(out->bytesPerRow()), int(width),
                           int(height)) != 0) {
      return nullptr;
    }
    return out;
  }
  if (v4l2PixelFormat == V4L2_PIX_FMT_MJPEG || v4l2PixelFormat == V4L2_PIX_FMT_JPEG) {
    // The picture must be what the camera announced, before anything is decoded.
    int jpegWidth = 0, jpegHeight = 0;
    // Only the JPEG header is read here; a picture whose size differs from the stream's is refused
    // before any decoding.
    if (libyuv::MJPGSize(data, size, &jpegWidth, &jpegHeight) != 0 || jpegWidth != int(width) ||
        jpegHeight != int(height)) {
      return nullptr;
    }
    auto out = take();
    if (!out) return nullptr;
    // Cleared first: what a damaged picture leaves undecoded is black, not an
    // earlier frame.
    std::memset(out->baseAddress(), 0, out->bytesPerRow() * height);
    // Source and destination sizes are equal, so it decodes without scaling.
    if (libyuv::MJPGToARGB(data, size, out->baseAddress(), int(out->bytesPerRow()), int(width), int(height), int(width),
                           int(height)) != 0) {
      return nullptr;
    }
    return out;
  }
  // Any pixel format other than YUYV, MJPEG or JPEG gives null.
  return nullptr;
}

// --- discovery -----------------------------------------------------------------------

std::shared_ptr<V4l2Io> V4l2Io::system() {
  // One SystemIo shared by the whole process, made on first use.
  static const auto io = std::make_shared<SystemIo>();
  return io;
}

// Given paths are probed as they are; only an empty list scans /dev. Positions follow the cameras
// accepted, not the nodes tried: the first camera is Back, the second Front, the rest Unspecified.
// A null io gives no devices.
std::vector<CaptureDeviceRef> makeV4l2Devices(const std::shared_ptr<V4l2Io>& io,
                                              const std::vector<std::string>& paths) {
  std::vector<CaptureDeviceRef> devices;
  if (!io) return devices;
  const auto nodes = paths.empty() ? io->listDeviceNodes() : paths;
  for (const auto& node : nodes) {
    const int64_t position = devices.empty()       ? kCaptureDevicePositionBack
                             : devices.size() == 1 ? kCaptureDevicePositionFront
                                                   : kCaptureDevicePositionUnspecified;
    if (auto camera = V4l2Camera::probe(io, node, position)) devices.push_back(CaptureDevice::makeWithBackend(camera));
  }
  return devices;
}

}  // namespace zorva::platform::capture_detail
