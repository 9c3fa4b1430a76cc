#pragma once

// A capture session: a camera input, video data outputs, start and stop.
//
//   auto session = CaptureSession::make();
//   auto input = CaptureDeviceInput::make(CaptureDevice::defaultDevice(), &error);
//   if (input && session->canAddInput(input)) session->addInput(input);
//   session->setSessionPreset(kCaptureSessionPreset1280x720);
//   auto output = CaptureVideoDataOutput::make();
//   output->setSampleBufferDelegate(delegate, queue);   // BGRA frames on `queue`
//   session->addOutput(output);
//   session->startRunning();
//
// Frames reach the delegate as media samples holding a BGRA pixel buffer, stamped
// with the session's master clock in nanoseconds (timescale 1000000000) and the
// frame duration. The output's connection turns frames to its orientation and
// mirrors them when asked; cameras deliver landscape-right frames (orientation 3).
//
// Changes made between beginConfiguration() and commitConfiguration() take effect
// together at the commit; a running session then restarts its camera only when the
// camera, its format or its frame rate changed.
//
// The session posts these notifications on the default NotificationCenter, with the
// session under kCaptureSessionNotificationSessionKey (a CaptureSessionRef):
//   kCaptureSessionWasInterruptedNotification  the camera went away for a while
//       (reason under kCaptureSessionInterruptionReasonKey, an int64_t);
//   kCaptureSessionInterruptionEndedNotification  it is back;
//   kCaptureSessionRuntimeErrorNotification  the camera could not start or stopped
//       for good (a CaptureError under kCaptureSessionErrorKey); the session stops;
//   kCaptureSessionDidStartRunningNotification, kCaptureSessionDidStopRunningNotification.
// They are posted on the thread where the event happened (the camera's own thread
// for interruptions and failures), never under a lock of the session's.
//
// Every operation may be called from any thread; the delegate is called on its queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::platform {

// Session presets (the capture layer's names for its frame sizes).
inline constexpr char kCaptureSessionPreset352x288[] = "AVCaptureSessionPreset352x288";
inline constexpr char kCaptureSessionPreset640x480[] = "AVCaptureSessionPreset640x480";
inline constexpr char kCaptureSessionPreset1280x720[] = "AVCaptureSessionPreset1280x720";
inline constexpr char kCaptureSessionPreset1920x1080[] = "AVCaptureSessionPreset1920x1080";
inline constexpr char kCaptureSessionPreset3840x2160[] = "AVCaptureSessionPreset3840x2160";
inline constexpr char kCaptureSessionPresetLow[] = "AVCaptureSessionPresetLow";
inline constexpr char kCaptureSessionPresetMedium[] = "AVCaptureSessionPresetMedium";
inline constexpr char kCaptureSessionPresetHigh[] = "AVCaptureSessionPresetHigh";
// The device's active format rules (set when a device's format is chosen directly).
inline constexpr char kCaptureSessionPresetInputPriority[] = "AVCaptureSessionPresetInputPriority";
// The 3840x2160 preset exists on this platform.
inline constexpr bool kCaptureSessionPreset3840x2160Available = true;

// Notifications and their keys.
inline constexpr char kCaptureSessionWasInterruptedNotification[] = "ZORVCaptureSessionWasInterruptedNotification";
inline constexpr char kCaptureSessionInterruptionEndedNotification[] =
    "ZORVCaptureSessionInterruptionEndedNotification";
inline constexpr char kCaptureSessionRuntimeErrorNotification[] = "ZORVCaptureSessionRuntimeErrorNotification";
inline constexpr char kCaptureSessionDidStartRunningNotification[] = "ZORVCaptureSessionDidStartRunningNotification";
inline constexpr char kCaptureSessionDidStopRunningNotification[] = "ZORVCaptureSessionDidStopRunningNotification";
inline constexpr char kCaptureSessionNotificationSessionKey[] = "session";
inline constexpr char kCaptureSessionInterruptionReasonKey[] = "reason";
inline constexpr char kCaptureSessionErrorKey[] = "error";

// Why a session was interrupted (AVFoundation's values).
enum CaptureSessionInterruptionReason : int64_t {
  kCaptureInterruptionReasonVideoDeviceNotAvailableInBackground = 1,
  kCaptureInterruptionReasonAudioDeviceInUseByAnotherClient = 2,
  kCaptureInterruptionReasonVideoDeviceInUseByAnotherClient = 3,
  kCaptureInterruptionReasonVideoDeviceNotAvailableWithMultipleForegroundApps = 4,
  kCaptureInterruptionReasonVideoDeviceNotAvailableDueToSystemPressure = 5,
};

// Capture orientation of a connection.
enum CaptureVideoOrientation : int64_t {
  kCaptureVideoOrientationPortrait = 1,
  kCaptureVideoOrientationPortraitUpsideDown = 2,
  kCaptureVideoOrientationLandscapeRight = 3,
  kCaptureVideoOrientationLandscapeLeft = 4,
};

// The session's clock: the monotonic clock (monotonicNanos) in nanoseconds.
class ZORVA_EXPORT CaptureClock {
 public:
  static std::shared_ptr<const CaptureClock> hostTimeClock();
  // The current time at timescale 1000000000.
  MediaTime time() const;
};

class CaptureSession;
class CaptureVideoDataOutput;
using CaptureSessionRef = std::shared_ptr<CaptureSession>;

// A camera made ready for a session.
class ZORVA_EXPORT CaptureDeviceInput {
 public:
  // Null (with error) when there is no device or it cannot be used now.
  static std::shared_ptr<CaptureDeviceInput> make(const CaptureDeviceRef& device, CaptureError* error = nullptr);
  const CaptureDeviceRef& device() const { return device_; }

 private:
  explicit CaptureDeviceInput(CaptureDeviceRef device) : device_(std::move(device)) {}
  const CaptureDeviceRef device_;
};
using CaptureDeviceInputRef = std::shared_ptr<CaptureDeviceInput>;

struct ZORVA_EXPORT CaptureInputPort {
  std::string mediaType;
};

// The link between a camera input and a video data output: orientation and mirroring.
class ZORVA_EXPORT CaptureConnection {
 public:
  const std::vector<CaptureInputPort>& inputPorts() const { return ports_; }
  bool isVideoOrientationSupported() const { return true; }
  int64_t videoOrientation() const { return orientation_.load(std::memory_order_relaxed); }
  // Values 1 to 4; others are ignored.
  void setVideoOrientation(int64_t orientation);
  bool isVideoMirroringSupported() const { return true; }
  bool isVideoMirrored() const { return mirrored_.load(std::memory_order_relaxed); }
  void setVideoMirrored(bool mirrored) { mirrored_.store(mirrored, std::memory_order_relaxed); }
  bool isEnabled() const { return enabled_.load(std::memory_order_relaxed); }
  void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

  CaptureConnection() : ports_{CaptureInputPort{kMediaTypeVideo}} {}

 private:
  const std::vector<CaptureInputPort> ports_;
  std::atomic<int64_t> orientation_{kCaptureVideoOrientationLandscapeRight};
  std::atomic<bool> mirrored_{false};
  std::atomic<bool> enabled_{true};
};
using CaptureConnectionRef = std::shared_ptr<CaptureConnection>;

// A frame on its way to the outputs (for the session and its outputs).
class ZORVA_EXPORT CaptureFrameSource {
 public:
  virtual ~CaptureFrameSource() = default;
  // The frame as BGRA, converted once however many outputs ask; null when it cannot be decoded.
  virtual PixelBufferRef bgra() const = 0;
  MediaTime presentationTime = MediaTime::invalid();
  MediaTime duration = MediaTime::invalid();
};

// Receives the frames of a video data output.
class ZORVA_EXPORT CaptureVideoDataOutputDelegate {
 public:
  virtual ~CaptureVideoDataOutputDelegate() = default;
  // sample: a BGRA pixel buffer (imageBuffer()), its presentation time and duration.
  virtual void captureOutputDidOutputSampleBuffer(CaptureVideoDataOutput& output, const MediaSampleRef& sample,
                                                  const CaptureConnectionRef& connection) = 0;
};

class ZORVA_EXPORT CaptureVideoDataOutput : public std::enable_shared_from_this<CaptureVideoDataOutput> {
 public:
  static std::shared_ptr<CaptureVideoDataOutput> make();

  // Late frames: with discarding on (the default) a frame that arrives while the
  // delegate is still busy with an earlier one is dropped; with it off up to
  // kMaxFramesInFlight frames wait for the delegate, and later ones are dropped.
  static constexpr int kMaxFramesInFlight = 4;
  bool alwaysDiscardsLateVideoFrames() const { return discardLate_.load(std::memory_order_relaxed); }
  void setAlwaysDiscardsLateVideoFrames(bool discard) { discardLate_.store(discard, std::memory_order_relaxed); }

  // Only 32-bit BGRA is produced.
  static std::vector<uint32_t> availableVideoPixelFormatTypes() { return {kPixelFormat32BGRA}; }
  uint32_t videoPixelFormatType() const { return kPixelFormat32BGRA; }
  // True for kPixelFormat32BGRA, false (nothing changes) for any other format.
  bool setVideoPixelFormatType(uint32_t pixelFormat) { return pixelFormat == kPixelFormat32BGRA; }

  // The delegate is held weakly and called on queue (a null queue means the main
  // queue). A null delegate stops delivery.
  void setSampleBufferDelegate(std::weak_ptr<CaptureVideoDataOutputDelegate> delegate,
                               std::shared_ptr<SerialQueue> queue);
  std::shared_ptr<SerialQueue> sampleBufferCallbackQueue() const;

  // The connections to the session's camera input (none without one).
  std::vector<CaptureConnectionRef> connections() const;
  CaptureConnectionRef connectionWithMediaType(std::string_view mediaType) const;

  // Frames dropped because the delegate was late.
  uint64_t droppedFrameCount() const { return dropped_->load(std::memory_order_relaxed); }

  // For the session.
  void setConnection(CaptureConnectionRef connection);
  void deliverFrame(const CaptureFrameSource& frame);

 private:
  CaptureVideoDataOutput();
  std::atomic<bool> discardLate_{true};
  const std::shared_ptr<std::atomic<int>> inFlight_;
  const std::shared_ptr<std::atomic<uint64_t>> dropped_;
  mutable Mutex mutex_;
  std::weak_ptr<CaptureVideoDataOutputDelegate> delegate_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<SerialQueue> queue_ ZORVA_GUARDED_BY(mutex_);
  CaptureConnectionRef connection_ ZORVA_GUARDED_BY(mutex_);
};
using CaptureVideoDataOutputRef = std::shared_ptr<CaptureVideoDataOutput>;

class ZORVA_EXPORT CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  static CaptureSessionRef make();
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  void beginConfiguration();
  void commitConfiguration();

  // One camera input at a time.
  bool canAddInput(const CaptureDeviceInputRef& input) const;
  void addInput(const CaptureDeviceInputRef& input);
  void removeInput(const CaptureDeviceInputRef& input);
  std::vector<CaptureDeviceInputRef> inputs() const;

  bool canAddOutput(const CaptureVideoDataOutputRef& output) const;
  void addOutput(const CaptureVideoDataOutputRef& output);
  void removeOutput(const CaptureVideoDataOutputRef& output);
  std::vector<CaptureVideoDataOutputRef> outputs() const;

  // kCaptureSessionPresetHigh at creation. canSetSessionPreset: a known preset that
  // the camera input (if any) supports.
  std::string sessionPreset() const;
  bool canSetSessionPreset(std::string_view preset) const;
  bool setSessionPreset(std::string_view preset);

  // Kept for the calling code; audio is not captured by the session here.
  bool usesApplicationAudioSession() const;
  void setUsesApplicationAudioSession(bool uses);
  bool automaticallyConfiguresApplicationAudioSession() const;
  void setAutomaticallyConfiguresApplicationAudioSession(bool configures);

  // Starts the camera (if there is an input) and returns when it runs or failed
  // (then a runtime error notification has been posted and isRunning() is false).
  void startRunning();
  // Stops the camera; no frame reaches an output after it returns (a delegate call
  // already queued still runs).
  void stopRunning();
  bool isRunning() const;
  bool isInterrupted() const;

  std::shared_ptr<const CaptureClock> masterClock() const { return CaptureClock::hostTimeClock(); }

  struct Impl;

 private:
  CaptureSession();
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorva::platform
