/*
 * Runs the camera capture session and delivers its frames, oriented and sized for the broadcast,
 * to a VideoFrameDelegate. Static helpers map presets to sizes and broadcast widths to presets.
 * make copies the config, builds the manager and runs initialize, which adds the camera input,
 * sets focus and exposure, and adds the video output; that output calls back on the serial capture
 * queue. Each frame goes through correctBufferOrientation to the delegate, or a black frame
 * replaces the first frame after encoding starts in background mode. An interruption during
 * background encoding starts a VideoFrameGenerator. mutex_ guards the input, device, delegate,
 * generator and timing fields shared with that queue.
 */
#include "zorva/capture/CastrelCaptureManager.h"

#include <cmath>
#include <utility>

#include "capture/CaptureConnectionUtility.h"
#include "capture/FrameBufferUtils.h"
#include "capture/VideoFrameGenerator.h"
#include "capture/ZORVOrientationUtilities.h"
#include "foundation/WeakTask.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {

using platform::CaptureDevice;
using platform::CaptureDeviceRef;
using platform::MediaTime;
using platform::PixelBufferRef;

constexpr char kCaptureQueueLabel[] = "com.zorva.castrel.capture-queue";

struct PresetSize {
  const char* preset;
  double width, height;
};
// Listed from smallest to largest. The 3840x2160 entry counts only where that preset is available,
// as presetAvailable checks.
constexpr PresetSize kPresets[] = {
    {platform::kCaptureSessionPreset352x288, 352, 288},     {platform::kCaptureSessionPreset640x480, 640, 480},
    {platform::kCaptureSessionPreset1280x720, 1280, 720},   {platform::kCaptureSessionPreset1920x1080, 1920, 1080},
    {platform::kCaptureSessionPreset3840x2160, 3840, 2160},
};

bool presetAvailable(const PresetSize& p) {
  return std::string_view(p.preset) != platform::kCaptureSessionPreset3840x2160 ||
         platform::kCaptureSessionPreset3840x2160Available;
}

}  // namespace

// --- class operations ------------------------------------------------------------------

CaptureDeviceRef CastrelCaptureManager::defaultDevice() {
  return CaptureDevice::defaultDeviceWithMediaType(platform::kMediaTypeVideo);
}

// Returns the first video device at the given position, or nullptr when there is none.
CaptureDeviceRef CastrelCaptureManager::cameraWithPosition(int64_t position) {
  for (const auto& device : CaptureDevice::devicesWithMediaType(platform::kMediaTypeVideo)) {
    if (device->position() == position) return device;
  }
  return nullptr;
}

std::vector<std::string> CastrelCaptureManager::knownPresets() {
  std::vector<std::string> presets;
  for (const auto& p : kPresets) {
    if (presetAvailable(p)) presets.emplace_back(p.preset);
  }
  return presets;
}

// Gives a zero size for an unknown or unavailable preset. supportedFrameSizesForDevice skips
// those.
platform::Size CastrelCaptureManager::frameSizeForPreset(std::string_view preset) {
  for (const auto& p : kPresets) {
    if (preset == p.preset && presetAvailable(p)) return {p.width, p.height};
  }
  return {};
}

// Picks the smallest preset whose width holds the request, so a width of 1000 maps to 1280x720.
// Above 3840, or above 1920 without the 4K preset, the result is empty.
std::string CastrelCaptureManager::presetForBroadcastWidth(uint64_t width) {
  if (width <= 352) return platform::kCaptureSessionPreset352x288;
  if (width <= 640) return platform::kCaptureSessionPreset640x480;
  if (width <= 1280) return platform::kCaptureSessionPreset1280x720;
  if (width <= 1920) return platform::kCaptureSessionPreset1920x1080;
  if (width <= 3840 && platform::kCaptureSessionPreset3840x2160Available) {
    return platform::kCaptureSessionPreset3840x2160;
  }
  return {};
}

std::vector<platform::Size> CastrelCaptureManager::supportedFrameSizesForDevice(const CaptureDeviceRef& device) {
  std::vector<platform::Size> sizes;
  if (!device) return sizes;
  for (const auto& preset : knownPresets()) {
    const platform::Size size = frameSizeForPreset(preset);
    if (size.width == 0 || size.height == 0) continue;
    if (device->supportsAVCaptureSessionPreset(preset)) sizes.push_back(size);
  }
  return sizes;
}

bool CastrelCaptureManager::canSetPresetForVideoWidth(uint64_t width, const CaptureDeviceRef& device) {
  const std::string preset = presetForBroadcastWidth(width);
  // Without a device or a matching preset the answer is false.
  return !preset.empty() && device && device->supportsAVCaptureSessionPreset(preset);
}

bool CastrelCaptureManager::broadcastWidthSupported(uint64_t width, const CaptureDeviceRef& device) {
  const std::string preset = presetForBroadcastWidth(width);
  // Unlike canSetPresetForVideoWidth, a missing device or a missing preset counts as supported
  // here.
  if (!device || preset.empty()) return true;
  return device->supportsAVCaptureSessionPreset(preset);
}

bool CastrelCaptureManager::broadcastWidthSupportedForMainDevice(uint64_t width) {
  return canSetPresetForVideoWidth(width, defaultDevice());
}

// Returns the first connection with an input port of the given media type, skipping null entries.
platform::CaptureConnectionRef CastrelCaptureManager::connectionWithMediaType(
    std::string_view mediaType, const std::vector<platform::CaptureConnectionRef>& connections) {
  for (const auto& connection : connections) {
    if (!connection) continue;
    for (const auto& port : connection->inputPorts()) {
      if (port.mediaType == mediaType) return connection;
    }
  }
  return nullptr;
}

bool CastrelCaptureManager::canSetPreset(std::string_view preset, const platform::CaptureSessionRef& session,
                                         const CaptureDeviceRef& device) {
  return session && device && session->canSetSessionPreset(preset) && device->supportsAVCaptureSessionPreset(preset);
}

bool CastrelCaptureManager::hasMultipleCameras() { return cameraCount() >= 2; }

size_t CastrelCaptureManager::cameraCount() {
  return CaptureDevice::devicesWithMediaType(platform::kMediaTypeVideo).size();
}

// --- life ---------------------------------------------------------------------------

CastrelCaptureManager::CastrelCaptureManager(std::shared_ptr<const ZorvaConfig> config)
    : broadcastConfig_(std::move(config)),
      captureQueue_(platform::SerialQueue::make(kCaptureQueueLabel)),
      captureSession_(platform::CaptureSession::make()) {}

// The config is copied, or defaulted when null, so the caller's later changes do not reach this
// manager. initialize runs only once the shared_ptr owns the manager, because addVideoDataOutput
// calls shared_from_this.
std::shared_ptr<CastrelCaptureManager> CastrelCaptureManager::make(const std::shared_ptr<const ZorvaConfig>& config) {
  std::shared_ptr<const ZorvaConfig> copy = config ? copyConfig(*config) : std::make_shared<ZorvaConfig>();
  std::shared_ptr<CastrelCaptureManager> manager(new CastrelCaptureManager(std::move(copy)));
  manager->initialize();
  return manager;
}

void CastrelCaptureManager::initialize() {
  ZORV_LOG_VERBOSE("initWithConfig");
  // With audio enabled, the session uses the application's audio session and configures it
  // automatically.
  if (broadcastConfig_->audioEnabled()) {
    captureSession_->setUsesApplicationAudioSession(true);
    captureSession_->setAutomaticallyConfiguresApplicationAudioSession(true);
  }
  // Must come first: setFocusMode and setExposureMode act on inputDevice(), which stays null until
  // addVideoInput stores videoInput_.
  addVideoInput();
  setFocusMode(platform::kCaptureFocusModeContinuousAutoFocus);
  setExposureMode(platform::kCaptureExposureModeContinuousAutoExposure);
  addVideoDataOutput();
}

// The notification tokens are released first. Then the generator is ended, the output loses its
// delegate, and the session stops.
CastrelCaptureManager::~CastrelCaptureManager() {
  ZORV_LOG_VERBOSE("dealloc");
  {
    platform::MutexLock lock(mutex_);
    interruptedToken_.reset();
    interruptionEndedToken_.reset();
  }
  endGenerator();
  if (videoOutput_) videoOutput_->setSampleBufferDelegate({}, nullptr);
  captureSession_->stopRunning();
}

void CastrelCaptureManager::addVideoInput() {
  // Uses the camera chosen by setCamera, else the system default. With neither, no input is added.
  const CaptureDeviceRef camera = currentCamera();
  if (!camera) return;
  platform::CaptureError error;
  auto input = platform::CaptureDeviceInput::make(camera, &error);
  if (!input) {
    ZORV_LOG_ERROR("Cannot add video input %s", error.description.c_str());
    return;
  }
  {
    platform::MutexLock lock(mutex_);
    videoInput_ = input;
  }
  // The preset is chosen for this camera before the input joins the session.
  setCaptureSessionPresetForDevice(camera);
  if (captureSession_->canAddInput(input)) captureSession_->addInput(input);
}

void CastrelCaptureManager::addVideoDataOutput() {
  auto output = platform::CaptureVideoDataOutput::make();
  // Assigned before applyFrameDurations runs, because that method returns early while videoOutput_
  // is unset.
  videoOutput_ = output;
  output->setAlwaysDiscardsLateVideoFrames(true);
  applyFrameDurations(frameRate_.load());
  (void)output->setVideoPixelFormatType(platform::kPixelFormat32BGRA);
  // The output holds the manager only weakly and calls it on captureQueue_.
  output->setSampleBufferDelegate(std::weak_ptr<platform::CaptureVideoDataOutputDelegate>(shared_from_this()),
                                  captureQueue_);
  if (captureSession_->canAddOutput(output)) {
    captureSession_->addOutput(output);
  } else {
    ZORV_LOG_ERROR("Couldn't add video output");
  }
}

void CastrelCaptureManager::setVideoFrameDelegate(std::weak_ptr<VideoFrameDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  videoFrameDelegate_ = std::move(delegate);
}

std::shared_ptr<VideoFrameDelegate> CastrelCaptureManager::videoFrameDelegate() const {
  platform::MutexLock lock(mutex_);
  return videoFrameDelegate_.lock();
}

// --- presets and frame rate ------------------------------------------------------------

void CastrelCaptureManager::setCaptureSessionPresetForDevice(const CaptureDeviceRef& device) {
  const uint64_t w = broadcastConfig_->videoWidth(), h = broadcastConfig_->videoHeight();
  struct Step {
    bool holds;
    const char* preset;
  };
  // Each step holds when both configured edges fit that preset; the 4K step checks only the width.
  // The first holding step that session and camera both accept wins. For a 1280x720 config the
  // first two steps fail, so 1280x720 is tried and then larger presets.
  const Step steps[] = {
      {w <= 352 && h <= 288, platform::kCaptureSessionPreset352x288},
      {w <= 640 && h <= 480, platform::kCaptureSessionPreset640x480},
      {w <= 1280 && h <= 720, platform::kCaptureSessionPreset1280x720},
      {w <= 1920 && h <= 1080, platform::kCaptureSessionPreset1920x1080},
      {w <= 3840 && platform::kCaptureSessionPreset3840x2160Available, platform::kCaptureSessionPreset3840x2160},
  };
  for (const Step& step : steps) {
    if (step.holds && canSetPreset(step.preset, captureSession_, device)) {
      captureSession_->setSessionPreset(step.preset);
      return;
    }
  }
  // When no fixed preset is accepted, falls back to the quality levels by width: up to 352 low, up
  // to 640 medium, and high above that.
  captureSession_->setSessionPreset(w <= 352   ? platform::kCaptureSessionPresetLow
                                    : w <= 640 ? platform::kCaptureSessionPresetMedium
                                               : platform::kCaptureSessionPresetHigh);
}

void CastrelCaptureManager::applyFrameDurations(uint64_t frameRate) {
  // Without a rate there is no duration to apply.
  if (!videoOutput_ || frameRate == 0 || frameRate > uint64_t(INT32_MAX)) return;
  captureSession_->beginConfiguration();
  // Minimum and maximum are both set to 1/frameRate, fixing the camera's rate; 30 gives 1/30 s.
  // The timescale is int32, which is why larger rates are refused above. Each setter leaves the
  // camera unchanged when no range of its active format holds the duration.
  const MediaTime duration = MediaTime::make(1, static_cast<int32_t>(frameRate));
  const CaptureDeviceRef camera = currentCamera();
  CaptureConnectionUtility::ksSetVideoMinFrameDuration(duration, camera);
  CaptureConnectionUtility::ksSetVideoMaxFrameDuration(duration, camera);
  captureSession_->commitConfiguration();
}

void CastrelCaptureManager::setFrameRate(uint64_t frameRate) {
  // The rate is stored first, so a generator made later starts at it. A running generator is
  // updated on the capture queue.
  frameRate_.store(frameRate);
  asyncWeakly(*captureQueue_, weak_from_this(), [frameRate](CastrelCaptureManager& self) {
    std::shared_ptr<VideoFrameGenerator> generator;
    {
      platform::MutexLock lock(self.mutex_);
      generator = self.backgroundFrameGenerator_;
    }
    if (generator) generator->setFrameRate(frameRate);
  });
  // The camera's durations are changed right away, on the caller's thread.
  applyFrameDurations(frameRate);
}

// --- cameras ---------------------------------------------------------------------------

CaptureDeviceRef CastrelCaptureManager::currentCamera() const {
  {
    platform::MutexLock lock(mutex_);
    // A camera chosen by setCamera takes precedence over the system default.
    if (internalCaptureDevice_) return internalCaptureDevice_;
  }
  return defaultDevice();
}

CaptureDeviceRef CastrelCaptureManager::inputDevice() const {
  platform::MutexLock lock(mutex_);
  // This is the camera in the session right now, which can differ from currentCamera() when no
  // input was added.
  return videoInput_ ? videoInput_->device() : nullptr;
}

CaptureDeviceRef CastrelCaptureManager::videoCaptureDevice() const { return inputDevice(); }

platform::CaptureConnectionRef CastrelCaptureManager::videoConnection() const {
  return videoOutput_ ? connectionWithMediaType(platform::kMediaTypeVideo, videoOutput_->connections()) : nullptr;
}

// Swaps the session input within one configuration and puts the old input back when the new one
// cannot be added. The connection's orientation is read before the swap and set again on the
// connection found afterwards.
bool CastrelCaptureManager::setCamera(const CaptureDeviceRef& device) {
  ZORV_LOG_VERBOSE("setCamera");
  auto connection = videoConnection();
  const int64_t orientation = connection && connection->isVideoOrientationSupported()
                                  ? connection->videoOrientation()
                                  : platform::kCaptureVideoOrientationPortrait;
  platform::CaptureDeviceInputRef oldInput;
  {
    platform::MutexLock lock(mutex_);
    oldInput = videoInput_;
  }
  if (oldInput) {
    // Turns the torch off on the outgoing camera before its input is removed.
    setTorchMode(platform::kCaptureTorchModeOff);
    if (videoOutput_) videoOutput_->setAlwaysDiscardsLateVideoFrames(true);
  }

  bool switched = false;
  platform::CaptureError error;
  // A null device or a failed input leaves the session untouched, and the method returns false.
  auto input = device ? platform::CaptureDeviceInput::make(device, &error) : nullptr;
  if (input) {
    captureSession_->beginConfiguration();
    if (oldInput) captureSession_->removeInput(oldInput);
    if (captureSession_->canAddInput(input)) {
      captureSession_->addInput(input);
      switched = true;
    } else if (oldInput) {
      captureSession_->addInput(oldInput);
    }
    captureSession_->commitConfiguration();
    if (switched) {
      // Only a successful switch records the new input and device, so otherwise currentCamera
      // keeps its old choice.
      platform::MutexLock lock(mutex_);
      videoInput_ = input;
      internalCaptureDevice_ = device;
    }
  }

  connection = videoConnection();
  if (connection && connection->isVideoOrientationSupported()) connection->setVideoOrientation(orientation);
  // Mirroring follows the camera in use (the old one when the switch failed).
  const CaptureDeviceRef inUse = inputDevice();
  // Mirroring is set only for a front camera with mirrorFrontCamera on; in every other case it is
  // cleared.
  setVideoMirrored(inUse && inUse->position() == platform::kCaptureDevicePositionFront &&
                   broadcastConfig_->mirrorFrontCamera());
  if (!switched) ZORV_LOG_ERROR("Cannot switch to camera %s", device ? device->uniqueID().c_str() : "(none)");
  return switched;
}

int64_t CastrelCaptureManager::videoConnectionOrientation() const {
  auto connection = videoConnection();
  return connection && connection->isVideoOrientationSupported() ? connection->videoOrientation()
                                                                 : platform::kCaptureVideoOrientationPortrait;
}

void CastrelCaptureManager::setVideoConnectionOrientation(int64_t orientation) {
  auto connection = videoConnection();
  if (connection && connection->isVideoOrientationSupported()) connection->setVideoOrientation(orientation);
}

bool CastrelCaptureManager::videoMirrored() const {
  auto connection = videoConnection();
  return connection && connection->isVideoMirroringSupported() && connection->isVideoMirrored();
}

void CastrelCaptureManager::setVideoMirrored(bool mirrored) {
  auto connection = videoConnection();
  if (connection && connection->isVideoMirroringSupported()) connection->setVideoMirrored(mirrored);
}

// --- camera controls ----------------------------------------------------------------------

namespace {

// Skips a missing device, an unsupported mode and the mode already in force, so the device is
// locked only for a real change. A failed lock leaves the device unchanged.
template <class Supported, class Current, class Set>
void setMode(const CaptureDeviceRef& device, int64_t mode, Supported supported, Current current, Set set) {
  if (!device || !supported(*device, mode) || current(*device) == mode) return;
  if (!device->lockForConfiguration()) return;
  set(*device, mode);
  device->unlockForConfiguration();
}

}  // namespace

bool CastrelCaptureManager::hasTorch() const {
  auto device = inputDevice();
  return device && device->hasTorch();
}

int64_t CastrelCaptureManager::torchMode() const {
  auto device = inputDevice();
  return device ? device->torchMode() : platform::kCaptureTorchModeOff;
}

void CastrelCaptureManager::setTorchMode(int64_t mode) {
  setMode(
      inputDevice(), mode, [](CaptureDevice& d, int64_t m) { return d.isTorchModeSupported(m); },
      [](CaptureDevice& d) { return d.torchMode(); }, [](CaptureDevice& d, int64_t m) { d.setTorchMode(m); });
}

bool CastrelCaptureManager::hasFocus() const {
  auto device = inputDevice();
  if (!device) return false;
  // Focus counts as present when any of the modes 0, 1 or 2 is supported.
  for (int64_t m : {0, 1, 2}) {
    if (device->isFocusModeSupported(m)) return true;
  }
  return false;
}

int64_t CastrelCaptureManager::focusMode() const {
  auto device = inputDevice();
  return device ? device->focusMode() : platform::kCaptureFocusModeLocked;
}

void CastrelCaptureManager::setFocusMode(int64_t mode) {
  setMode(
      inputDevice(), mode, [](CaptureDevice& d, int64_t m) { return d.isFocusModeSupported(m); },
      [](CaptureDevice& d) { return d.focusMode(); }, [](CaptureDevice& d, int64_t m) { d.setFocusMode(m); });
}

bool CastrelCaptureManager::hasExposure() const {
  auto device = inputDevice();
  if (!device) return false;
  for (int64_t m : {0, 1, 2}) {
    if (device->isExposureModeSupported(m)) return true;
  }
  return false;
}

int64_t CastrelCaptureManager::exposureMode() const {
  auto device = inputDevice();
  return device ? device->exposureMode() : platform::kCaptureExposureModeLocked;
}

void CastrelCaptureManager::setExposureMode(int64_t mode) {
  setMode(
      inputDevice(), mode, [](CaptureDevice& d, int64_t m) { return d.isExposureModeSupported(m); },
      [](CaptureDevice& d) { return d.exposureMode(); }, [](CaptureDevice& d, int64_t m) { d.setExposureMode(m); });
}

// Sets the point only when the device supports a focus point and auto focus. The focus mode itself
// is not changed here.
void CastrelCaptureManager::focusAtPoint(platform::CapturePoint point) {
  auto device = inputDevice();
  if (!device || !device->isFocusPointOfInterestSupported() ||
      !device->isFocusModeSupported(platform::kCaptureFocusModeAutoFocus)) {
    return;
  }
  if (!device->lockForConfiguration()) return;
  device->setFocusPointOfInterest(point);
  device->unlockForConfiguration();
}

// Requires continuous auto exposure support as well as an exposure point. The exposure mode is
// left as it is.
void CastrelCaptureManager::exposureAtPoint(platform::CapturePoint point) {
  auto device = inputDevice();
  if (!device || !device->isExposurePointOfInterestSupported() ||
      !device->isExposureModeSupported(platform::kCaptureExposureModeContinuousAutoExposure)) {
    return;
  }
  if (!device->lockForConfiguration()) return;
  device->setExposurePointOfInterest(point);
  device->unlockForConfiguration();
}

// --- capture, interruptions, encoding ----------------------------------------------------------

void CastrelCaptureManager::startCapture() {
  ZORV_LOG_VERBOSE("startCapture");
  captureSession_->startRunning();
  std::weak_ptr<CastrelCaptureManager> weak = weak_from_this();
  std::weak_ptr<platform::CaptureSession> session = captureSession_;
  // Notices of this session only, handled on the capture queue.
  auto ours = [session](const platform::Notification& n) {
    const auto* from = n.value<platform::CaptureSessionRef>(platform::kCaptureSessionNotificationSessionKey);
    return from && *from && *from == session.lock();
  };
  auto& center = platform::NotificationCenter::defaultCenter();
  platform::MutexLock lock(mutex_);
  // Observers are added only once. A second startCapture keeps the existing tokens until
  // stopCapture releases them.
  if (!interruptedToken_) {
    interruptedToken_ = center.addObserver(platform::kCaptureSessionWasInterruptedNotification, captureQueue_,
                                           [weak, ours](const platform::Notification& n) {
                                             auto self = weak.lock();
                                             // Handlers hold the manager weakly and also require
                                             // captureRunning(), so a notice that arrives after
                                             // stopCapture is ignored.
                                             if (self && ours(n) && self->captureRunning())
                                               self->captureWasInterrupted();
                                           });
  }
  if (!interruptionEndedToken_) {
    interruptionEndedToken_ = center.addObserver(platform::kCaptureSessionInterruptionEndedNotification, captureQueue_,
                                                 [weak, ours](const platform::Notification& n) {
                                                   auto self = weak.lock();
                                                   if (self && ours(n) && self->captureRunning()) {
                                                     self->captureInterruptionEnded();
                                                   }
                                                 });
  }
  captureRunning_.store(true);
}

void CastrelCaptureManager::stopCapture() {
  ZORV_LOG_VERBOSE("stopCapture");
  {
    platform::MutexLock lock(mutex_);
    interruptedToken_.reset();
    interruptionEndedToken_.reset();
    // Cleared under the same lock as the tokens, so the tokens and the running flag change
    // together.
    captureRunning_.store(false);
  }
  captureSession_->stopRunning();
}

void CastrelCaptureManager::captureWasInterrupted() {
  ZORV_LOG_VERBOSE("captureWasInterruptedNotification");
  auto delegate = videoFrameDelegate();
  if (delegate) delegate->videoCaptureInterruptionStarted();
  // The delegate always hears of the interruption. A generator starts only while encoding with
  // background broadcast on, and any earlier generator is ended and replaced.
  if (!encode_.load() || !broadcastConfig_->backgroundBroadcastEnabled()) return;
  auto generator = VideoFrameGenerator::make();
  {
    platform::MutexLock lock(mutex_);
    if (backgroundFrameGenerator_) backgroundFrameGenerator_->endGeneratingFrames();
    backgroundFrameGenerator_ = generator;
  }
  // Starts at the stored frame rate on the session's master clock, with the delegate and the
  // capture queue.
  generator->beginGeneratingFramesWithSize(ZORVOrientationUtilities::normalizedVideoSizeForConfig(*broadcastConfig_),
                                           frameRate_.load(), captureSession_->masterClock(), delegate, captureQueue_);
}

void CastrelCaptureManager::captureInterruptionEnded() {
  ZORV_LOG_VERBOSE("captureInterruptionEndedNotification");
  endGenerator();
  if (auto delegate = videoFrameDelegate()) delegate->videoCaptureInterruptionEnded();
}

void CastrelCaptureManager::endGenerator() {
  std::shared_ptr<VideoFrameGenerator> generator;
  {
    platform::MutexLock lock(mutex_);
    // Taken out under the lock and ended outside it.
    generator = std::move(backgroundFrameGenerator_);
    backgroundFrameGenerator_.reset();
  }
  if (generator) generator->endGeneratingFrames();
}

bool CastrelCaptureManager::generatingBlackFrames() const {
  platform::MutexLock lock(mutex_);
  return backgroundFrameGenerator_ && backgroundFrameGenerator_->isGenerating();
}

void CastrelCaptureManager::startEncoding() {
  if (!broadcastConfig_->videoEnabled()) {
    ZORV_LOG_VERBOSE("videoENabled = NO");
    return;
  }
  // exchange makes repeated calls do nothing until stopEncoding clears the flag. encodeRequested_
  // is the caller's flag, and encode_ is the one the capture queue reads.
  if (encodeRequested_.exchange(true)) {
    ZORV_LOG_VERBOSE("encode already YES");
    return;
  }
  // Resetting the last width makes the transform's one-off logs print again for the first encoded
  // frame.
  transform_.setLastBufferFrameWidth(0);
  const double now = captureSessionTimeInSeconds();
  {
    platform::MutexLock lock(mutex_);
    captureSessionStartTime_ = now;
    captureSessionElapsedTimeInSeconds_ = -1.0;
  }
  if (auto delegate = videoFrameDelegate()) delegate->videoCaptureUsingQueue(captureQueue_);
  std::weak_ptr<CastrelCaptureManager> weak = weak_from_this();
  const bool background = broadcastConfig_->backgroundBroadcastEnabled();
  // encode_ and needBackgroundFrame_ are set on the capture queue, so they change between frames
  // and never in the middle of one.
  captureQueue_->async([weak, background] {
    auto self = weak.lock();
    if (!self) return;
    {
      platform::MutexLock lock(self->mutex_);
      self->needBackgroundFrame_ = background;
    }
    self->encode_.store(true);
  });
}

void CastrelCaptureManager::stopEncoding() {
  if (!encodeRequested_.exchange(false)) {
    ZORV_LOG_VERBOSE("encode already NO");
    return;
  }
  // Runs on the capture queue after any frames already queued, then ends the generator and stops
  // encoding.
  asyncWeakly(*captureQueue_, weak_from_this(), [](CastrelCaptureManager& self) {
    self.endGenerator();
    self.encode_.store(false);
  });
}

void CastrelCaptureManager::captureOutputDidOutputSampleBuffer(platform::CaptureVideoDataOutput&,
                                                               const platform::MediaSampleRef& sample,
                                                               const platform::CaptureConnectionRef&) {
  if (!sample) return;
  const PixelBufferRef& image = sample->imageBuffer();
  const MediaTime pts = sample->presentationTimeStamp();
  const MediaTime duration = sample->outputDuration();
  PixelBufferRef frame;
  // While not encoding, frames are still corrected when a delegate exists. With no delegate the
  // work is skipped.
  if (!encode_.load()) {
    if (!videoFrameDelegate()) return;
    frame = correctBufferOrientation(image, rotationAngle_.load());
  } else {
    bool black;
    {
      platform::MutexLock lock(mutex_);
      // Read and cleared in one locked step, so at most one frame after startEncoding is replaced
      // by black.
      black = needBackgroundFrame_;
      needBackgroundFrame_ = false;
    }
    if (black) {
      const platform::Size size = ZORVOrientationUtilities::normalizedVideoSizeForConfig(*broadcastConfig_);
      // The black frame has the size normalizedVideoSizeForConfig gives for the config, not the
      // camera frame's size.
      frame = CreateBlackPixelBuffer(size.width, size.height);
    } else {
      frame = correctBufferOrientation(image, rotationAngle_.load());
    }
  }
  // A frame the transform or the black buffer could not produce is dropped.
  if (!frame) return;
  if (auto delegate = videoFrameDelegate()) delegate->didOutputImageBuffer(frame, pts, duration);
}

// Each frame takes a fresh snapshot of the atomic angles and of the config values.
PixelBufferRef CastrelCaptureManager::correctBufferOrientation(const PixelBufferRef& input, int32_t rotationAngle) {
  CaptureFrameTransform::Parameters p;
  p.rotationAngle = rotationAngle;
  p.frameRotationAngle = frameRotationAngle_.load();
  p.portraitEncode = portraitEncode_.load();
  p.videoWidth = broadcastConfig_->videoWidth();
  p.videoHeight = broadcastConfig_->videoHeight();
  p.broadcastScaleMode = broadcastConfig_->broadcastScaleMode();
  p.broadcastVideoOrientation = broadcastConfig_->broadcastVideoOrientation();
  return transform_.correct(input, p);
}

// --- times --------------------------------------------------------------------------------

MediaTime CastrelCaptureManager::captureTime() const { return captureSession_->masterClock()->time(); }

double CastrelCaptureManager::captureSessionTimeInSeconds() const {
  const MediaTime t = captureTime();
  // Gives zero when the master clock's time is not numeric.
  return t.isNumeric() ? t.seconds() : 0;
}

double CastrelCaptureManager::captureSessionElapsedTime() const {
  const double now = captureSessionTimeInSeconds();
  platform::MutexLock lock(mutex_);
  // Seconds since the start time that startEncoding stored.
  return now - captureSessionStartTime_;
}

// The same instant expressed with a timescale of 1e9, or of 1000 below, with convertScale's
// rounding.
MediaTime CastrelCaptureManager::captureTimeInNanoseconds() const { return captureTime().convertScale(1000000000); }

MediaTime CastrelCaptureManager::captureTimeInMilliseconds() const { return captureTime().convertScale(1000); }

}  // namespace zorva
