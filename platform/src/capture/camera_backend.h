#pragma once

// What a camera backend (synthetic, V4L2) offers the capture device and session.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/PixelBuffer.h>

namespace zorva::platform::capture_detail {

// What a camera can do, and its state when it was opened.
struct CameraCapabilities {
  std::vector<CaptureDeviceFormat> formats;
  std::vector<int64_t> torchModes;     // empty: no torch
  std::vector<int64_t> focusModes;     // empty: fixed focus
  std::vector<int64_t> exposureModes;  // empty: no exposure control
  bool focusPointOfInterest = false;
  bool exposurePointOfInterest = false;
  int64_t initialFocusMode = kCaptureFocusModeLocked;
  int64_t initialExposureMode = kCaptureExposureModeLocked;
  int64_t initialTorchMode = kCaptureTorchModeOff;
};

// One captured frame in the camera's own format, valid during the call that hands
// it over. toBGRA() converts it (null when its bytes cannot be decoded); a frame
// that is dropped is never converted.
class RawFrame {
 public:
  virtual ~RawFrame() = default;
  virtual PixelBufferRef toBGRA() const = 0;
  int64_t hostTimeNanos = 0;  // capture time on the monotonic clock
  MediaTime duration = MediaTime::invalid();
};

// Receives the frames and the news of a streaming camera. Called on the backend's
// own thread, one call at a time.
class CameraStreamSink {
 public:
  virtual ~CameraStreamSink() = default;
  virtual void cameraDidCaptureFrame(const RawFrame& frame) = 0;
  virtual void cameraWasInterrupted(int64_t reason) = 0;
  virtual void cameraInterruptionEnded() = 0;
  // Streaming has ended for good (e.g. the camera was unplugged).
  virtual void cameraDidFail(const CaptureError& error) = 0;
};

// Told by a device when its active format or frame duration changed.
class DeviceObserver {
 public:
  virtual ~DeviceObserver() = default;
  virtual void deviceConfigurationDidChange() = 0;
};

class CameraBackend {
 public:
  virtual ~CameraBackend() = default;

  virtual std::string uniqueID() const = 0;
  virtual std::string localizedName() const = 0;
  virtual int64_t position() const = 0;
  // Fixed for the life of the backend.
  virtual const CameraCapabilities& capabilities() const = 0;
  virtual bool isConnected() const { return true; }

  // Whether an input may be made of the camera now.
  virtual bool checkAvailable(CaptureError* error) = 0;
  virtual bool lockForConfiguration(CaptureError* error) = 0;

  // Streams the format at the frame duration into sink until stopStreaming. One
  // stream at a time; false (with error) when the camera cannot start.
  virtual bool startStreaming(const CaptureDeviceFormat& format, const MediaTime& frameDuration,
                              std::shared_ptr<CameraStreamSink> sink, CaptureError* error) = 0;
  // Once it returns no frame or news reaches the sink. Never called from the sink.
  virtual void stopStreaming() = 0;

  // Controls; false when the camera refused. The device has checked support.
  virtual bool applyTorchMode(int64_t mode) = 0;
  virtual bool applyFocusMode(int64_t mode) = 0;
  virtual bool applyExposureMode(int64_t mode) = 0;
  virtual bool applyFocusPoint(const CapturePoint&) { return true; }
  virtual bool applyExposurePoint(const CapturePoint&) { return true; }
  virtual bool applyZoomFactor(double factor) = 0;
  virtual bool isAdjustingFocus() const { return false; }
  virtual bool isAdjustingExposure() const { return false; }
};

}  // namespace zorva::platform::capture_detail
