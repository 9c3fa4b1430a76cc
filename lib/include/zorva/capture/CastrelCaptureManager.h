#pragma once

// The camera side of broadcasting: one capture session with one camera input and
// one video data output delivering BGRA frames on a serial capture queue. Picks
// the session preset from the configured size, holds the frame rate, switches
// cameras (mirroring the front one), drives torch, focus and exposure, and
// answers interruptions (black frames while encoding with background
// broadcasting on). Every frame goes through the orientation transform and on
// to the VideoFrameDelegate (the video device).
//
// Threads: the capture queue owns the frame path, the encode flag, the
// black-frame generator and the interruption handling (the session's notices
// hop onto it), so a delegate gets frames, black frames and notices on that one
// queue. The other operations come from the video device's threads; the angles
// and flags they write are atomics read per frame, and the configuration is an
// immutable snapshot.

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
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "zorva/capture/CaptureFrameTransform.h"
#include "zorva/foundation/VideoFrameDelegate.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {

class VideoFrameGenerator;

class ZORVA_EXPORT CastrelCaptureManager : public platform::CaptureVideoDataOutputDelegate,
                                           public std::enable_shared_from_this<CastrelCaptureManager> {
 public:
  // --- class operations -----------------------------------------------------------
  static platform::CaptureDeviceRef defaultDevice();
  // The first camera at the position, else null.
  static platform::CaptureDeviceRef cameraWithPosition(int64_t position);
  // The fixed-size presets in ascending order.
  static std::vector<std::string> knownPresets();
  // The size of a fixed-size preset; 0 x 0 for any other.
  static platform::Size frameSizeForPreset(std::string_view preset);
  // <= 352: 352x288; <= 640: 640x480; <= 1280: 1280x720; <= 1920: 1920x1080;
  // <= 3840: 3840x2160; else empty.
  static std::string presetForBroadcastWidth(uint64_t width);
  // The sizes of the known presets the camera supports, in preset order.
  static std::vector<platform::Size> supportedFrameSizesForDevice(const platform::CaptureDeviceRef& device);
  static bool canSetPresetForVideoWidth(uint64_t width, const platform::CaptureDeviceRef& device);
  // True without a device or a preset for the width; else whether the camera
  // supports that preset.
  static bool broadcastWidthSupported(uint64_t width, const platform::CaptureDeviceRef& device);
  static bool broadcastWidthSupportedForMainDevice(uint64_t width);
  // The first connection with an input port of the media type, else null.
  static platform::CaptureConnectionRef connectionWithMediaType(
      std::string_view mediaType, const std::vector<platform::CaptureConnectionRef>& connections);
  static bool canSetPreset(std::string_view preset, const platform::CaptureSessionRef& session,
                           const platform::CaptureDeviceRef& device);

  // initWithConfig: a session on the current camera (the default one), its
  // preset chosen for the configured size, continuous focus and exposure where
  // supported, and the video output on a new capture queue.
  static std::shared_ptr<CastrelCaptureManager> make(const std::shared_ptr<const ZorvaConfig>& config);
  // Ends the black frames, the notices and the session.
  ~CastrelCaptureManager() override;
  CastrelCaptureManager(const CastrelCaptureManager&) = delete;
  CastrelCaptureManager& operator=(const CastrelCaptureManager&) = delete;

  const platform::CaptureSessionRef& captureSession() const { return captureSession_; }
  const std::shared_ptr<platform::SerialQueue>& captureQueue() const { return captureQueue_; }
  const std::shared_ptr<const ZorvaConfig>& broadcastConfig() const { return broadcastConfig_; }

  void setVideoFrameDelegate(std::weak_ptr<VideoFrameDelegate> delegate);
  std::shared_ptr<VideoFrameDelegate> videoFrameDelegate() const;

  // Frames a second; 0 leaves the camera's frame durations alone.
  void setFrameRate(uint64_t frameRate);
  uint64_t frameRate() const { return frameRate_.load(); }

  // --- cameras -------------------------------------------------------------------
  // The chosen camera, else the default one.
  platform::CaptureDeviceRef currentCamera() const;
  // The camera of the session's input.
  platform::CaptureDeviceRef videoCaptureDevice() const;
  static bool hasMultipleCameras();
  static size_t cameraCount();
  // Switches the session to the camera (front mirrored as configured, others
  // not; the capture orientation kept). False, with the old camera kept, when
  // no input can be made for it or the session refuses it.
  bool setCamera(const platform::CaptureDeviceRef& device);

  bool videoMirrored() const;
  void setVideoMirrored(bool mirrored);
  // The capture orientation of the video output's connection (1 without one).
  int64_t videoConnectionOrientation() const;
  // Sets it (values 1 to 4) when there is a connection.
  void setVideoConnectionOrientation(int64_t orientation);

  // --- camera controls --------------------------------------------------------------
  bool hasTorch() const;
  int64_t torchMode() const;
  void setTorchMode(int64_t mode);
  bool hasFocus() const;
  int64_t focusMode() const;
  void setFocusMode(int64_t mode);
  bool hasExposure() const;
  int64_t exposureMode() const;
  void setExposureMode(int64_t mode);
  void focusAtPoint(platform::CapturePoint point);
  void exposureAtPoint(platform::CapturePoint point);

  // --- capture and encoding -----------------------------------------------------------
  // Runs the session and listens for its interruptions.
  void startCapture();
  // Stops listening, then stops the session.
  void stopCapture();
  bool captureRunning() const { return captureRunning_.load(); }
  // Camera frames dropped since the manager was made because the capture queue
  // was still busy with the frame before (late frames are discarded, not queued).
  uint64_t droppedFrameCount() const { return videoOutput_ ? videoOutput_->droppedFrameCount() : 0; }
  // Encoding starts (and stops) on the capture queue; the delegate learns of
  // the queue first. With background broadcasting on, the first frame after the
  // start is a black frame of the broadcast size. A start or stop is judged
  // against the last one asked for, not against the flag the capture queue has
  // yet to change: a stop right after a start (or the reverse) is not refused.
  void startEncoding();
  void stopEncoding();
  // The flag the frames see (changed on the capture queue).
  bool encode() const { return encode_.load(); }
  // The last start or stop asked for; encode() follows it on the capture queue.
  bool encodeRequested() const { return encodeRequested_.load(); }
  // The black-frame generator runs (an interruption while encoding).
  bool generatingBlackFrames() const;

  // --- times --------------------------------------------------------------------------
  platform::MediaTime captureTime() const;
  double captureSessionTimeInSeconds() const;
  double captureSessionElapsedTime() const;
  platform::MediaTime captureTimeInNanoseconds() const;
  platform::MediaTime captureTimeInMilliseconds() const;

  // --- the orientation transform's inputs ------------------------------------------------
  int32_t rotationAngle() const { return rotationAngle_.load(); }
  void setRotationAngle(int32_t angle) { rotationAngle_.store(angle); }
  int32_t frameRotationAngle() const { return frameRotationAngle_.load(); }
  void setFrameRotationAngle(int32_t angle) { frameRotationAngle_.store(angle); }
  bool portraitEncode() const { return portraitEncode_.load(); }
  void setPortraitEncode(bool portrait) { portraitEncode_.store(portrait); }
  size_t lastBufferFrameWidth() const { return transform_.lastBufferFrameWidth(); }

  // A new BGRA frame of the broadcast's orientation and size, or null.
  platform::PixelBufferRef correctBufferOrientation(const platform::PixelBufferRef& input, int32_t rotationAngle);

  // Chooses and sets the session preset for the camera and the configured size.
  void setCaptureSessionPresetForDevice(const platform::CaptureDeviceRef& device);

  // The video output's frames (on the capture queue).
  void captureOutputDidOutputSampleBuffer(platform::CaptureVideoDataOutput& output,
                                          const platform::MediaSampleRef& sample,
                                          const platform::CaptureConnectionRef& connection) override;

 private:
  explicit CastrelCaptureManager(std::shared_ptr<const ZorvaConfig> config);
  void initialize();
  void addVideoInput();
  void addVideoDataOutput();
  void applyFrameDurations(uint64_t frameRate);
  platform::CaptureConnectionRef videoConnection() const;
  platform::CaptureDeviceRef inputDevice() const;
  void captureWasInterrupted();
  void captureInterruptionEnded();
  void endGenerator();

  const std::shared_ptr<const ZorvaConfig> broadcastConfig_;
  const std::shared_ptr<platform::SerialQueue> captureQueue_;
  const platform::CaptureSessionRef captureSession_;
  platform::CaptureVideoDataOutputRef videoOutput_;  // set once while making

  std::atomic<uint64_t> frameRate_{0};
  std::atomic<bool> captureRunning_{false};
  std::atomic<bool> encode_{false};
  std::atomic<bool> encodeRequested_{false};
  std::atomic<int32_t> rotationAngle_{0};
  std::atomic<int32_t> frameRotationAngle_{0};
  std::atomic<bool> portraitEncode_{false};
  CaptureFrameTransform transform_;

  mutable platform::Mutex mutex_;
  platform::CaptureDeviceInputRef videoInput_ ZORVA_GUARDED_BY(mutex_);
  platform::CaptureDeviceRef internalCaptureDevice_ ZORVA_GUARDED_BY(mutex_);
  std::weak_ptr<VideoFrameDelegate> videoFrameDelegate_ ZORVA_GUARDED_BY(mutex_);
  platform::ObserverToken interruptedToken_ ZORVA_GUARDED_BY(mutex_);
  platform::ObserverToken interruptionEndedToken_ ZORVA_GUARDED_BY(mutex_);
  double captureSessionStartTime_ ZORVA_GUARDED_BY(mutex_) = 0;
  double captureSessionElapsedTimeInSeconds_ ZORVA_GUARDED_BY(mutex_) = 0;
  // Capture-queue state (under the lock so the destructor may end it too).
  bool needBackgroundFrame_ ZORVA_GUARDED_BY(mutex_) = false;
  std::shared_ptr<VideoFrameGenerator> backgroundFrameGenerator_ ZORVA_GUARDED_BY(mutex_);
};

}  // namespace zorva
