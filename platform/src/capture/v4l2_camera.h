#pragma once

// V4L2 cameras, reached through a small system-call layer so that tests can stand
// a fake device in for a real one.

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <zorva/platform/CaptureDevice.h>

namespace zorva::platform::capture_detail {

// The calls the V4L2 backend makes. Each returns what the system call returns and
// sets errno the same way.
class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  virtual int open(const std::string& path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  // MAP_FAILED on failure.
  virtual void* mmap(size_t length, int prot, int flags, int fd, off_t offset) = 0;
  virtual int munmap(void* address, size_t length) = 0;
  virtual int poll(struct pollfd* fds, nfds_t count, int timeoutMs) = 0;
  // The video device nodes (/dev/videoN), in the order of N.
  virtual std::vector<std::string> listDeviceNodes() = 0;

  static std::shared_ptr<V4l2Io> system();
};

// Cameras for the nodes given, or for every node listDeviceNodes() finds when the
// list is empty. Nodes that are not streaming capture devices (metadata nodes,
// encoders) or that cannot be opened are left out. The first camera is the back
// one, the second the front one.
std::vector<CaptureDeviceRef> makeV4l2Devices(const std::shared_ptr<V4l2Io>& io, const std::vector<std::string>& paths);

// Converts a frame in the camera's pixel format (V4L2 fourcc: YUYV or MJPEG) to a
// BGRA buffer (from pool when given, else a new one); null when the bytes are too
// few or cannot be decoded.
PixelBufferRef convertV4l2Frame(uint32_t v4l2PixelFormat, const uint8_t* data, size_t size, size_t width, size_t height,
                                size_t bytesPerLine, PixelBufferPool* pool = nullptr);

}  // namespace zorva::platform::capture_detail
