#pragma once

// The process-wide front of video capture. Owns the capture manager (rebuilt
// when the video settings change) and the camera preview, keeps the orientation
// state current, starts and stops capture, preview and encoding, forwards the
// camera controls, and fans every frame out to its video sinks.
//
// Towards the capture manager it is the VideoFrameDelegate; towards a broadcast
// it is a ZORVEncoder (a video source with sinks). Sinks get every frame, black
// frames and interruption notices on the capture queue, synchronously and in
// registration order; a sink may register or unregister sinks, or die, during a
// pass. Configuration, capture and encoding calls may come from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/CaptureSession.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/Geometry.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/OrientationSource.h>
#include <zorva/platform/ThreadAnnotations.h>
#include <zorva/platform/View.h>

#include "zorva/capture/CastrelCaptureManager.h"
#include "zorva/capture/VideoPreviewLayer.h"
#include "zorva/foundation/ObserverList.h"
#include "zorva/foundation/VideoFrameDelegate.h"
#include "zorva/foundation/ZORVEncoder.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {

class ZORVA_EXPORT VideoDevice : public VideoFrameDelegate,
                                 public ZORVEncoder,
                                 public ZORVEncoder::SinkRegistration,
                                 public std::enable_shared_from_this<VideoDevice> {
 public:
  // The shared device, made on first use and never released.
  static std::shared_ptr<VideoDevice> sharedInstance();
  // A device of its own (hosts with several, tests), following `orientation`
  // (the shared source when null; it must outlive the device).
  static std::shared_ptr<VideoDevice> make(platform::OrientationSource* orientation = nullptr);
  ~VideoDevice() override;
  VideoDevice(const VideoDevice&) = delete;
  VideoDevice& operator=(const VideoDevice&) = delete;

  // --- class operations -------------------------------------------------------------
  static std::vector<platform::CaptureDeviceRef> captureDevices();
  static platform::CaptureDeviceRef captureDeviceAtPosition(int64_t position);
  static bool broadcastWidthSupported(uint64_t width, const platform::CaptureDeviceRef& device);

  // --- configuration -------------------------------------------------------------------
  std::shared_ptr<const ZorvaConfig> config() const;
  // Keeps a copy. A change of what capture uses (size, frame rate, orientation,
  // scale mode, video on or off) rebuilds the capture manager and restores a
  // running preview and a running encoding; the encoder's settings (bitrate,
  // key frames, the low-bandwidth steps) leave capture as it is.
  void setConfig(const std::shared_ptr<const ZorvaConfig>& config);
  // The video settings of both are equal (false without a current config).
  bool videoConfigEqual(const std::shared_ptr<const ZorvaConfig>& config) const;
  // The settings capture uses are equal (false without a current config).
  bool captureConfigEqual(const std::shared_ptr<const ZorvaConfig>& config) const;
  std::shared_ptr<CastrelCaptureManager> captureManager() const;

  // --- sinks -------------------------------------------------------------------------------
  void registerSink(const std::shared_ptr<ZORVMediaSink>& sink) override;
  void unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) override;

  // --- capture ---------------------------------------------------------------------------
  // Makes the capture manager when there is none.
  void ensureDevice();
  void prepareDevice();
  void startCapture();
  void stopCapture();
  // Shows the camera in the view at the layer index (a null view shows
  // nothing) with the capture orientation and gravity (resize-aspect when
  // empty), then starts capture. The interface's orientation and resize-aspect
  // by default.
  void startPreviewInView(const platform::ViewRef& view, size_t layerIndex);
  void startPreviewInView(const platform::ViewRef& view, size_t layerIndex, std::string_view gravity);
  void startPreviewInView(const platform::ViewRef& view, size_t layerIndex, int64_t orientation,
                          std::string_view gravity);
  // Drops the preview and stops capture unless encoding.
  void stopPreview();
  std::shared_ptr<VideoPreviewLayer> previewLayer() const;

  // --- ZORVEncoder ------------------------------------------------------------------------
  bool startEncoding(const std::shared_ptr<const ZorvaConfig>& config) override;
  void stopEncoding() override;
  bool isEncoding() const override;

  // --- cameras and controls ---------------------------------------------------------------
  // Switches to the camera; false (old camera kept) when the capture manager refuses.
  bool setCaptureDeviceWithDevice(const platform::CaptureDeviceRef& device);
  // Chooses the camera at the position; false when there is none or it is refused.
  bool setCaptureDeviceWithPosition(int64_t position);
  platform::CaptureDeviceRef internalDevice() const;
  platform::CaptureSessionRef captureSession() const;
  platform::CaptureDeviceRef captureDevice() const;
  int64_t position() const;
  void setTorchMode(int64_t mode);
  int64_t torchMode() const;
  bool supportsFocusMode(int64_t mode) const;
  bool supportsExposureMode(int64_t mode) const;
  void setAutoFocusAtPoint(platform::CapturePoint point) { setFocusPoint(point, platform::kCaptureFocusModeAutoFocus); }
  void setContinuousFocusAtPoint(platform::CapturePoint point) {
    setFocusPoint(point, platform::kCaptureFocusModeContinuousAutoFocus);
  }
  void setAutoExposureAtPoint(platform::CapturePoint point) {
    setExposurePoint(point, platform::kCaptureExposureModeAutoExpose);
  }
  void setContinuousExposureAtPoint(platform::CapturePoint point) {
    setExposurePoint(point, platform::kCaptureExposureModeContinuousAutoExposure);
  }
  void setFocusPoint(platform::CapturePoint point, int64_t mode);
  void setExposurePoint(platform::CapturePoint point, int64_t mode);
  platform::CapturePoint focusPoint() const;
  platform::CapturePoint exposurePoint() const;
  std::vector<platform::Size> supportedVideoFrameSizesForCurrentDevice() const;
  static std::vector<platform::Size> supportedVideoFrameSizesForDevice(const platform::CaptureDeviceRef& device);
  bool currentDeviceSupportsVideoWidth(uint64_t width) const;

  // --- orientation ----------------------------------------------------------------------------
  // Brings the capture connection and the capture manager's angles in line with
  // the device; the orientation used (the status bar's when the device lies flat).
  int64_t handleOrientation();
  // handleOrientation 0.1 s later (what each orientation notice runs).
  void handleOrientationWithDelay();
  int64_t captureVideoOrientationForDeviceOrientation() const;
  int64_t captureVideoOrientationForInterfaceOrientation() const;
  // The quarter turn that brings frames of capture orientation `captureOrientation`
  // to `orientation` (frontUnmirrored: a front camera without mirroring).
  static int64_t frameRotationAngleForOrientation(int64_t orientation, int64_t captureOrientation,
                                                  bool frontUnmirrored);
  int64_t frameRotationAngleForOrientation(int64_t orientation) const;
  int64_t deviceRotationAngle() const;
  void setDeviceRotationAngle(int64_t angle);
  // The capture connection's orientation (1 without one).
  int64_t videoOrientation() const;
  void setVideoOrientation(int64_t orientation);

  // --- VideoFrameDelegate --------------------------------------------------------------------
  void didOutputImageBuffer(const platform::PixelBufferRef& imageBuffer, platform::MediaTime framePresentationTime,
                            platform::MediaTime frameDuration) override;
  void videoCaptureInterruptionStarted() override;
  void videoCaptureInterruptionEnded() override;
  void videoCaptureUsingQueue(const std::shared_ptr<platform::SerialQueue>& queue) override;

 private:
  // Starts capture and the capture manager's encoding (startEncoding's work
  // after the configuration).
  void startEncodingCapture();
  explicit VideoDevice(platform::OrientationSource& orientation);
  void initialize();
  platform::OrientationSource& orientation_;

  mutable platform::Mutex mutex_;
  std::shared_ptr<const ZorvaConfig> config_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<CastrelCaptureManager> captureManager_ ZORVA_GUARDED_BY(mutex_);
  platform::CaptureDeviceRef internalDevice_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<VideoPreviewLayer> previewLayer_ ZORVA_GUARDED_BY(mutex_);
  platform::ObserverToken orientationToken_ ZORVA_GUARDED_BY(mutex_);

  ObserverList<ZORVMediaSink> sinks_;
};

}  // namespace zorva
