/*
 * Wraps one camera capture manager and rebuilds, starts and stops it as the preview, encoding and
 * configuration change. Callers pass config and views in; prepareDevice builds the manager from
 * the stored config and camera, and startCapture, startPreviewInView and startEncodingCapture run
 * it. mutex_ guards config_, captureManager_, previewLayer_, internalDevice_ and the orientation
 * token, and work on the manager happens outside the lock on a copied pointer. Device orientation
 * notifications, delayed by 100 ms, feed handleOrientation, which sets the manager's rotation and
 * connection orientation. Frames and interruption events from the manager, as its frame delegate,
 * fan out to the registered sinks.
 */
#include "zorva/capture/VideoDevice.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <zorva/platform/Queue.h>

#include "capture/ZORVOrientationUtilities.h"
#include "foundation/WeakTask.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {

using platform::CaptureDeviceRef;

// Orientation values 1 to 4 are the only ones handled by the angle logic below; any other value,
// such as flat or unknown, counts as not upright.
bool isUpright(int64_t o) { return o >= 1 && o <= 4; }

// The fields the capture manager is built from: a change of one of these
// rebuilds capture; the others reach the encoder alone.
bool captureFieldsEqual(const ZorvaConfig& a, const ZorvaConfig& b) {
  return a.videoEnabled() == b.videoEnabled() && a.videoWidth() == b.videoWidth() &&
         a.videoHeight() == b.videoHeight() && a.videoFrameRate() == b.videoFrameRate() &&
         a.capturedVideoRotates() == b.capturedVideoRotates() && a.videoPreviewRotates() == b.videoPreviewRotates() &&
         a.broadcastVideoOrientation() == b.broadcastVideoOrientation() &&
         a.broadcastScaleMode() == b.broadcastScaleMode();
}
}  // namespace

std::shared_ptr<VideoDevice> VideoDevice::sharedInstance() {
  // A function-local static, so it is built once, on first call, with the shared orientation
  // source.
  static const std::shared_ptr<VideoDevice> shared = make();
  return shared;
}

std::shared_ptr<VideoDevice> VideoDevice::make(platform::OrientationSource* orientation) {
  // A null orientation pointer falls back to the shared source; the reference is kept, so a passed
  // source must outlive the device.
  std::shared_ptr<VideoDevice> device(
      new VideoDevice(orientation ? *orientation : platform::OrientationSource::shared()));
  // Runs after the shared_ptr owns the object, because weak_from_this in initialize is empty until
  // then.
  device->initialize();
  return device;
}

VideoDevice::VideoDevice(platform::OrientationSource& orientation) : orientation_(orientation) {}

void VideoDevice::initialize() {
  handleOrientation();
  std::weak_ptr<VideoDevice> weak = weak_from_this();
  // The observer holds only a weak pointer, so a notification after the device is gone does
  // nothing; the token is kept until the destructor resets it.
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kDeviceOrientationDidChangeNotification, nullptr, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->handleOrientationWithDelay();
      });
  platform::MutexLock lock(mutex_);
  orientationToken_ = std::move(token);
}

VideoDevice::~VideoDevice() {
  // The manager is moved out under the lock and stopped after it is released, so the lock is not
  // held while the manager stops.
  std::shared_ptr<CastrelCaptureManager> manager;
  {
    platform::MutexLock lock(mutex_);
    orientationToken_.reset();
    manager = std::move(captureManager_);
  }
  if (manager) {
    manager->stopCapture();
    // An empty delegate detaches this device so the manager sends it no more frames.
    manager->setVideoFrameDelegate({});
  }
}

// --- class operations -----------------------------------------------------------------------

std::vector<CaptureDeviceRef> VideoDevice::captureDevices() {
  return platform::CaptureDevice::devicesWithMediaType(platform::kMediaTypeVideo);
}

CaptureDeviceRef VideoDevice::captureDeviceAtPosition(int64_t position) {
  return CastrelCaptureManager::cameraWithPosition(position);
}

bool VideoDevice::broadcastWidthSupported(uint64_t width, const CaptureDeviceRef& device) {
  return CastrelCaptureManager::broadcastWidthSupported(width, device);
}

// --- configuration ---------------------------------------------------------------------------

std::shared_ptr<const ZorvaConfig> VideoDevice::config() const {
  platform::MutexLock lock(mutex_);
  return config_;
}

std::shared_ptr<CastrelCaptureManager> VideoDevice::captureManager() const {
  platform::MutexLock lock(mutex_);
  return captureManager_;
}

// Compares the capture fields and the encoder fields; with no stored config or a null argument the
// answer is false, so a first config always counts as changed.
bool VideoDevice::videoConfigEqual(const std::shared_ptr<const ZorvaConfig>& other) const {
  const auto current = config();
  if (!current || !other) return false;
  const ZorvaConfig& a = *current;
  const ZorvaConfig& b = *other;
  return captureFieldsEqual(a, b) && a.videoKeyFrameInterval() == b.videoKeyFrameInterval() &&
         a.videoBitrate() == b.videoBitrate() &&
         a.videoBitrateLowBandwidthScalingFactor() == b.videoBitrateLowBandwidthScalingFactor() &&
         a.videoFrameBufferSizeMultiplier() == b.videoFrameBufferSizeMultiplier() &&
         a.videoFrameRateLowBandwidthSkipCount() == b.videoFrameRateLowBandwidthSkipCount();
}

bool VideoDevice::captureConfigEqual(const std::shared_ptr<const ZorvaConfig>& other) const {
  const auto current = config();
  if (!current || !other) return false;
  return captureFieldsEqual(*current, *other);
}

// A null config is ignored. Otherwise the config is stored as a copy; if a capture field differs,
// the manager is torn down and rebuilt, and its orientation, encoding and preview state are
// restored on the new one.
void VideoDevice::setConfig(const std::shared_ptr<const ZorvaConfig>& config) {
  if (!config) return;
  // The encoder's settings (a new bitrate while broadcasting) go to the encoder
  // alone: capture goes on untouched.
  const bool equal = captureConfigEqual(config);
  std::shared_ptr<const ZorvaConfig> copy = copyConfig(*config);
  {
    platform::MutexLock lock(mutex_);
    config_ = copy;
  }
  // Runs on every accepted config, so rotation settings follow the new config even when capture is
  // left alone.
  handleOrientation();
  if (equal) return;

  ZORV_LOG_VERBOSE("Config changed - resetting capture manager");
  // Read from the old manager before it goes; with no manager this is the portrait default.
  const int64_t orientation = videoOrientation();
  struct Shown {
    platform::ViewRef view;
    size_t index = 0;
    int64_t orientation = 0;
    std::string gravity;
  };
  // The preview's view, layer index, orientation and gravity are saved so the same preview can be
  // rebuilt on the new capture session.
  std::optional<Shown> shown;
  if (auto layer = previewLayer()) {
    shown = Shown{layer->containingView(), layer->layerIndex(), layer->videoOrientation(), layer->videoGravity()};
  }
  // A running encoding carries over to the new capture manager: a broadcast
  // keeps sending video.
  const bool encoding = isEncoding();
  // When not encoding, stopPreview already calls stopCapture, which empties captureManager_, so
  // old below may be null.
  stopPreview();
  std::shared_ptr<CastrelCaptureManager> old;
  {
    platform::MutexLock lock(mutex_);
    old = std::move(captureManager_);
    captureManager_.reset();
  }
  if (old) {
    old->stopCapture();
    old->setVideoFrameDelegate({});
    old.reset();
  }
  // Builds a new manager from the config stored above, even when nothing was running before the
  // change.
  prepareDevice();
  setVideoOrientation(orientation);
  if (encoding) startEncodingCapture();
  // Restarting the preview also runs startCapture on the new manager.
  if (shown) startPreviewInView(shown->view, shown->index, shown->orientation, shown->gravity);
}

// --- sinks -------------------------------------------------------------------------------------

void VideoDevice::registerSink(const std::shared_ptr<ZORVMediaSink>& sink) { sinks_.addObserver(sink); }

void VideoDevice::unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) { sinks_.removeObserver(sink); }

// --- capture -----------------------------------------------------------------------------------

void VideoDevice::ensureDevice() {
  // Does nothing when a manager exists; prepareDevice checks again under its lock.
  if (!captureManager()) prepareDevice();
}

void VideoDevice::prepareDevice() {
  std::shared_ptr<const ZorvaConfig> config;
  CaptureDeviceRef camera;
  {
    platform::MutexLock lock(mutex_);
    // An existing manager is kept, so repeated calls build only one.
    if (captureManager_) return;
    config = config_;
    // The first camera used is the default device unless one was chosen through
    // setCaptureDeviceWithDevice or setCaptureDeviceWithPosition.
    if (!internalDevice_) internalDevice_ = CastrelCaptureManager::defaultDevice();
    camera = internalDevice_;
  }
  // Built outside the lock from the config copied under it; a null config is passed through as it
  // is.
  auto manager = CastrelCaptureManager::make(config);
  if (camera) manager->setCamera(camera);
  manager->setVideoFrameDelegate(weak_from_this());
  // The frame rate comes from the manager's own broadcast config.
  manager->setFrameRate(manager->broadcastConfig()->videoFrameRate());
  platform::MutexLock lock(mutex_);
  // If another call stored a manager meanwhile, that one stays and this one is dropped.
  if (!captureManager_) captureManager_ = std::move(manager);
}

void VideoDevice::startCapture() {
  ensureDevice();
  auto manager = captureManager();
  if (!manager) return;
  // The connection orientation follows the device orientation here; handleOrientation below may
  // set it again.
  setVideoOrientation(captureVideoOrientationForDeviceOrientation());
  // The frame rotation angle starts at 0, and handleOrientation sets a new angle only when
  // captured video rotates and the preview does not.
  manager->setFrameRotationAngle(0);
  const int64_t o = handleOrientation();
  if (auto config = this->config()) {
    manager->setPortraitEncode(ZORVOrientationUtilities::shouldBroadcastPortraitForConfig(*config, o));
  }
  // Set again on every start, since stopCapture clears the delegate of the manager it drops.
  manager->setVideoFrameDelegate(weak_from_this());
  // A running capture is not restarted; only its orientation and portrait encoding are refreshed.
  if (!manager->captureRunning()) {
    manager->startCapture();
    auto config = this->config();
    ZORV_LOG_VERBOSE("Starting Capture with config:\n%s", config ? config->debugDescription().c_str() : "(none)");
  }
}

// Drops the manager, not only stops it: the next capture call builds a new one from the current
// config and camera.
void VideoDevice::stopCapture() {
  std::shared_ptr<CastrelCaptureManager> manager;
  {
    platform::MutexLock lock(mutex_);
    manager = std::move(captureManager_);
    captureManager_.reset();
  }
  if (!manager) return;
  manager->stopCapture();
  manager->setVideoFrameDelegate({});
}

// Both short forms take the orientation from the interface orientation; an empty gravity means
// resize-aspect.
void VideoDevice::startPreviewInView(const platform::ViewRef& view, size_t layerIndex) {
  startPreviewInView(view, layerIndex, captureVideoOrientationForInterfaceOrientation(), {});
}

void VideoDevice::startPreviewInView(const platform::ViewRef& view, size_t layerIndex, std::string_view gravity) {
  startPreviewInView(view, layerIndex, captureVideoOrientationForInterfaceOrientation(), gravity);
}

void VideoDevice::startPreviewInView(const platform::ViewRef& view, size_t layerIndex, int64_t orientation,
                                     std::string_view gravity) {
  ensureDevice();
  auto manager = captureManager();
  if (!manager) return;
  // A null view gives a zero frame; the layer is still made and stored.
  const platform::Rect frame = view ? view->bounds() : platform::Rect::zero();
  auto layer =
      VideoPreviewLayer::make(manager->captureSession(), frame, orientation,
                              gravity.empty() ? std::string_view(platform::kLayerVideoGravityResizeAspect) : gravity);
  std::shared_ptr<VideoPreviewLayer> previous;
  {
    platform::MutexLock lock(mutex_);
    previous = std::exchange(previewLayer_, layer);
  }
  // The old layer leaves its superlayer before the new one is inserted, so the view never holds
  // both.
  if (previous) previous->previewLayer()->removeFromSuperlayer();  // before the new one goes in
  previous.reset();
  if (layer) layer->insertInView(view, layerIndex);
  // A preview always starts capture, after the layer is in place.
  startCapture();
}

void VideoDevice::stopPreview() {
  std::shared_ptr<VideoPreviewLayer> layer;
  {
    platform::MutexLock lock(mutex_);
    layer = std::move(previewLayer_);
    previewLayer_.reset();
  }
  // Out of the view now, whoever else still holds the layer.
  if (layer) layer->previewLayer()->removeFromSuperlayer();
  layer.reset();
  // Capture keeps running for an encoding; with no encoding the manager is dropped.
  if (!isEncoding()) stopCapture();
}

std::shared_ptr<VideoPreviewLayer> VideoDevice::previewLayer() const {
  platform::MutexLock lock(mutex_);
  return previewLayer_;
}

// --- encoding ----------------------------------------------------------------------------------

bool VideoDevice::startEncoding(const std::shared_ptr<const ZorvaConfig>& config) {
  ZORV_LOG_VERBOSE("Video Device - start broadcasting");
  // setConfig ignores a null config, so encoding then starts with the config already stored; the
  // result is always true.
  setConfig(config);
  startEncodingCapture();
  return true;
}

void VideoDevice::startEncodingCapture() {
  // Computed before startCapture, which calls handleOrientation again; the portrait choice below
  // uses this first value.
  const int64_t o = handleOrientation();
  startCapture();
  auto manager = captureManager();
  if (!manager) return;
  if (auto current = this->config()) {
    manager->setPortraitEncode(ZORVOrientationUtilities::shouldBroadcastPortraitForConfig(*current, o));
  }
  // Runs startCapture first, so a manager exists, or this returns, before encoding is asked for.
  manager->startEncoding();
}

void VideoDevice::stopEncoding() {
  if (auto manager = captureManager()) manager->stopEncoding();
  ZORV_LOG_VERBOSE("Video Device - stop broadcasting");
}

bool VideoDevice::isEncoding() const {
  // What was last asked for: a stopPreview right after stopEncoding must stop
  // capture, even while the capture queue has yet to clear its encode flag.
  auto manager = captureManager();
  // With no manager the answer is false.
  return manager && manager->encodeRequested();
}

// --- cameras and controls -------------------------------------------------------------------------

bool VideoDevice::setCaptureDeviceWithDevice(const CaptureDeviceRef& device) {
  // With a manager, the camera is remembered only if the manager accepts it, and orientation is
  // recomputed since the rotation angles depend on front or back.
  if (auto manager = captureManager()) {
    if (!manager->setCamera(device)) return false;
    {
      platform::MutexLock lock(mutex_);
      internalDevice_ = device;
    }
    handleOrientation();
    return true;
  }
  // Without a manager the camera is only remembered; prepareDevice uses it later.
  platform::MutexLock lock(mutex_);
  internalDevice_ = device;
  return true;
}

bool VideoDevice::setCaptureDeviceWithPosition(int64_t position) {
  // May be null when no camera has that position.
  const CaptureDeviceRef camera = CastrelCaptureManager::cameraWithPosition(position);
  auto manager = captureManager();
  if (camera && manager) {
    if (!manager->setCamera(camera)) return false;
    {
      platform::MutexLock lock(mutex_);
      internalDevice_ = camera;
    }
    handleOrientation();
    return true;
  }
  // Also reached when a manager exists but no camera matched: the remembered camera becomes null
  // and false is returned, so the next prepareDevice picks the default device.
  platform::MutexLock lock(mutex_);
  internalDevice_ = camera;
  return camera != nullptr;
}

CaptureDeviceRef VideoDevice::internalDevice() const {
  platform::MutexLock lock(mutex_);
  return internalDevice_;
}

platform::CaptureSessionRef VideoDevice::captureSession() const {
  auto manager = captureManager();
  return manager ? manager->captureSession() : nullptr;
}

CaptureDeviceRef VideoDevice::captureDevice() const {
  auto manager = captureManager();
  return manager ? manager->videoCaptureDevice() : nullptr;
}

// Reads the remembered camera, not the manager's, so it answers before capture starts; with
// neither, the position is unspecified.
int64_t VideoDevice::position() const {
  CaptureDeviceRef device = internalDevice();
  if (!device) device = CastrelCaptureManager::defaultDevice();
  return device ? device->position() : platform::kCaptureDevicePositionUnspecified;
}

void VideoDevice::setTorchMode(int64_t mode) {
  if (auto manager = captureManager()) manager->setTorchMode(mode);
}

int64_t VideoDevice::torchMode() const {
  auto manager = captureManager();
  return manager ? manager->torchMode() : platform::kCaptureTorchModeOff;
}

bool VideoDevice::supportsFocusMode(int64_t mode) const {
  auto device = captureDevice();
  return device && device->isFocusModeSupported(mode);
}

bool VideoDevice::supportsExposureMode(int64_t mode) const {
  auto device = captureDevice();
  return device && device->isExposureModeSupported(mode);
}

// Needs point-of-interest support and auto focus support; the requested mode itself is not
// checked. The device is locked only around the two setters.
void VideoDevice::setFocusPoint(platform::CapturePoint point, int64_t mode) {
  auto device = captureDevice();
  if (!device || !device->isFocusPointOfInterestSupported() ||
      !device->isFocusModeSupported(platform::kCaptureFocusModeAutoFocus)) {
    ZORV_LOG_ERROR("Focus point or Focus Mode not supported for active camera");
    return;
  }
  if (!device->lockForConfiguration()) {
    ZORV_LOG_ERROR("Could not lock device for focus configuration");
    return;
  }
  device->setFocusPointOfInterest(point);
  device->setFocusMode(mode);
  device->unlockForConfiguration();
}

// Same gating as focus: exposure point-of-interest and auto expose support, then a locked write of
// the point and mode.
void VideoDevice::setExposurePoint(platform::CapturePoint point, int64_t mode) {
  auto device = captureDevice();
  if (!device || !device->isExposurePointOfInterestSupported() ||
      !device->isExposureModeSupported(platform::kCaptureExposureModeAutoExpose)) {
    ZORV_LOG_ERROR("Exposure point or Exposure Mode not supported for active camera");
    return;
  }
  if (!device->lockForConfiguration()) {
    ZORV_LOG_ERROR("Could not lock device for exposure configuration");
    return;
  }
  device->setExposurePointOfInterest(point);
  device->setExposureMode(mode);
  device->unlockForConfiguration();
}

// Without a manager there is no device and a default point is returned.
platform::CapturePoint VideoDevice::focusPoint() const {
  auto device = captureDevice();
  return device ? device->focusPointOfInterest() : platform::CapturePoint{};
}

platform::CapturePoint VideoDevice::exposurePoint() const {
  auto device = captureDevice();
  return device ? device->exposurePointOfInterest() : platform::CapturePoint{};
}

std::vector<platform::Size> VideoDevice::supportedVideoFrameSizesForCurrentDevice() const {
  return CastrelCaptureManager::supportedFrameSizesForDevice(internalDevice());
}

std::vector<platform::Size> VideoDevice::supportedVideoFrameSizesForDevice(const CaptureDeviceRef& device) {
  return CastrelCaptureManager::supportedFrameSizesForDevice(device);
}

// Falls back to the default device when no camera has been chosen, as position does.
bool VideoDevice::currentDeviceSupportsVideoWidth(uint64_t width) const {
  CaptureDeviceRef device = internalDevice();
  if (!device) device = CastrelCaptureManager::defaultDevice();
  return CastrelCaptureManager::canSetPresetForVideoWidth(width, device);
}

// --- orientation ---------------------------------------------------------------------------------

int64_t VideoDevice::handleOrientation() {
  // s is the interface orientation and d the device orientation.
  const int64_t s = orientation_.interfaceOrientation();
  const int64_t d = orientation_.deviceOrientation();
  const bool flat = d == platform::kDeviceOrientationFaceUp || d == platform::kDeviceOrientationFaceDown;
  // The preview layer follows the interface orientation whenever that is 1 to 4.
  if (auto layer = previewLayer(); layer && isUpright(s)) layer->setVideoOrientation(s);
  // While the device lies face up or face down, the interface orientation is used instead; for
  // example d flat and s 3 gives o 3.
  const int64_t o = (flat && isUpright(s)) ? s : d;
  if (isUpright(o)) {
    const bool back = position() == platform::kCaptureDevicePositionBack;
    int64_t angle = 0;
    // The rotation angle for 3 and 4 depends on the camera side: 3 gives 90 on the back camera and
    // 270 on the front, and 4 the reverse.
    switch (o) {
      case 1:
        angle = 0;
        break;
      case 2:
        angle = 180;
        break;
      case 3:
        angle = back ? 90 : 270;
        break;
      case 4:
        angle = back ? 270 : 90;
        break;
    }
    setDeviceRotationAngle(angle);
    setVideoOrientation(o);
  } else {
    // Without an upright orientation the angle is 0 and the connection orientation is left as it
    // was.
    setDeviceRotationAngle(0);
  }
  auto config = this->config();
  // Frames are rotated only when captured video rotates and the preview does not.
  if (config && config->capturedVideoRotates() && !config->videoPreviewRotates()) {
    // Compares o with the connection orientation, which the step above may already have set to o.
    const int64_t angle = frameRotationAngleForOrientation(o);
    if (auto manager = captureManager()) manager->setFrameRotationAngle(static_cast<int32_t>(angle));
    ZORV_LOG_VERBOSE("Updating capture with frame rotation angle = %d", int(angle));
  }
  // May return a value outside 1 to 4, such as face up when the interface orientation is not
  // upright.
  return o;
}

void VideoDevice::handleOrientationWithDelay() {
  // Runs on the queue that received the notification, or the main queue when there is none.
  std::shared_ptr<platform::SerialQueue> queue = platform::SerialQueue::current();
  if (!queue) queue = platform::mainQueue();
  // Held weakly, so a device destroyed during the 100 ms delay is not called.
  asyncAfterWeakly(*queue, std::chrono::milliseconds(100), weak_from_this(),
                   [](VideoDevice& self) { self.handleOrientation(); });
}

int64_t VideoDevice::captureVideoOrientationForDeviceOrientation() const {
  const int64_t d = orientation_.deviceOrientation();
  // Values outside 2 to 4, including flat and unknown, map to 1.
  return (d == 2 || d == 3 || d == 4) ? d : 1;
}

int64_t VideoDevice::captureVideoOrientationForInterfaceOrientation() const {
  const int64_t s = orientation_.interfaceOrientation();
  return (s == 2 || s == 3 || s == 4) ? s : 1;
}

int64_t VideoDevice::frameRotationAngleForOrientation(int64_t o, int64_t c, bool frontUnmirrored) {
  // P and Q swap for an unmirrored front camera: P is 90 normally and 270 then.
  const int64_t P = frontUnmirrored ? 270 : 90;
  const int64_t Q = frontUnmirrored ? 90 : 270;
  // Any value outside 1 to 4 on either side gives no rotation.
  if (!isUpright(o) || !isUpright(c)) return 0;
  static const int kTable[4][4] = {
      // c = 1, 2, 3, 4 ; 0 same, 1 half, 2 P, 3 Q
      {0, 1, 3, 2},
      {1, 0, 2, 3},
      {2, 3, 0, 1},
      {3, 2, 1, 0},
  };
  // For example o 1 and c 3 gives kTable[0][2] = 3, so Q: 270, or 90 for an unmirrored front
  // camera; equal o and c give 0.
  switch (kTable[o - 1][c - 1]) {
    case 1:
      return 180;
    case 2:
      return P;
    case 3:
      return Q;
    default:
      return 0;
  }
}

int64_t VideoDevice::frameRotationAngleForOrientation(int64_t orientation) const {
  auto device = captureDevice();
  auto manager = captureManager();
  // False without a manager or a device, so the back-camera angles apply then.
  const bool frontUnmirrored =
      device && device->position() == platform::kCaptureDevicePositionFront && manager && !manager->videoMirrored();
  return frameRotationAngleForOrientation(orientation, videoOrientation(), frontUnmirrored);
}

int64_t VideoDevice::deviceRotationAngle() const {
  auto manager = captureManager();
  // 0 without a manager; setDeviceRotationAngle likewise does nothing without one.
  return manager ? manager->rotationAngle() : 0;
}

void VideoDevice::setDeviceRotationAngle(int64_t angle) {
  if (auto manager = captureManager()) manager->setRotationAngle(static_cast<int32_t>(angle));
}

int64_t VideoDevice::videoOrientation() const {
  auto manager = captureManager();
  // Without a manager this is the portrait default, which setConfig then restores on the new
  // manager.
  return manager ? manager->videoConnectionOrientation() : platform::kCaptureVideoOrientationPortrait;
}

void VideoDevice::setVideoOrientation(int64_t orientation) {
  auto manager = captureManager();
  if (!manager) return;
  manager->setVideoConnectionOrientation(orientation);
  ZORV_LOG_VERBOSE("Setting Capture Orientation to %d", int(orientation));
}

// --- fan-out ---------------------------------------------------------------------------------------

void VideoDevice::didOutputImageBuffer(const platform::PixelBufferRef& imageBuffer,
                                       platform::MediaTime framePresentationTime, platform::MediaTime frameDuration) {
  // Null buffers are dropped; each frame goes to every registered sink that can take a captured
  // video frame.
  if (!imageBuffer) return;
  sinks_.enumerateObserversForSelector<ZORVVideoSink>([&](const std::shared_ptr<ZORVVideoSink>& sink) {
    sink->videoFrameWasCaptured(imageBuffer, framePresentationTime, frameDuration);
  });
}

void VideoDevice::videoCaptureInterruptionStarted() {
  // These three forward manager events only to sinks that handle the given selector.
  sinks_.enumerateObserversForSelector<ZORVVideoSink::VideoCaptureInterruptionStarted>(
      [](const auto& sink) { sink->videoCaptureInterruptionStarted(); });
}

void VideoDevice::videoCaptureInterruptionEnded() {
  sinks_.enumerateObserversForSelector<ZORVVideoSink::VideoCaptureInterruptionEnded>(
      [](const auto& sink) { sink->videoCaptureInterruptionEnded(); });
}

void VideoDevice::videoCaptureUsingQueue(const std::shared_ptr<platform::SerialQueue>& queue) {
  sinks_.enumerateObserversForSelector<ZORVVideoSink::VideoCaptureUsingQueue>(
      [&queue](const auto& sink) { sink->videoCaptureUsingQueue(queue); });
}

}  // namespace zorva
