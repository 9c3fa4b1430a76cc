/*
 * Wraps a VideoDevice with a camera choice, a configuration and a preview gravity for one
 * containing view. The camera list is built once in the constructor, and make() then picks a
 * default camera and hands it and the configuration to the video device. config_, camera_,
 * gravity_ and previewActive_ are shared under mutex_, while calls into the video device are made
 * without holding it. Preview, encoding and sink registration are passed straight to the video
 * device. Instances come from make(), which sets the configuration and camera that the other
 * methods read.
 */
#include "zorva/capture/ZORVCameraPreview.h"

#include <utility>

#include "zorva/capture/CastrelCaptureManager.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

// A null videoDevice falls back to the shared instance, and a null config becomes a
// default-constructed ZorvaConfig.
std::shared_ptr<ZORVCameraPreview> ZORVCameraPreview::make(platform::ViewRef view,
                                                           const std::shared_ptr<const ZorvaConfig>& config,
                                                           std::shared_ptr<VideoDevice> videoDevice) {
  if (!videoDevice) videoDevice = VideoDevice::sharedInstance();
  std::shared_ptr<ZORVCameraPreview> preview(new ZORVCameraPreview(std::move(view), std::move(videoDevice)));
  std::shared_ptr<const ZorvaConfig> copy = config ? copyConfig(*config) : std::make_shared<ZorvaConfig>();
  // defaultCamera() reads cameras_, so it can only run once the constructor has filled that list.
  auto camera = preview->defaultCamera();
  {
    platform::MutexLock lock(preview->mutex_);
    preview->config_ = copy;
    preview->camera_ = camera;
  }
  // Runs after mutex_ is released, so the video device is never called while this object's lock is
  // held.
  preview->videoDevice_->setConfig(copy);
  // With no camera, the video device keeps whatever capture device it already had.
  if (camera) preview->videoDevice_->setCaptureDeviceWithDevice(camera->iOSCaptureDevice());
  return preview;
}

// cameras_ is enumerated once here and is not refreshed later.
ZORVCameraPreview::ZORVCameraPreview(platform::ViewRef view, std::shared_ptr<VideoDevice> device)
    : containingView_(std::move(view)), videoDevice_(std::move(device)), cameras_(deviceCameras()) {}

ZORVCameraPreview::~ZORVCameraPreview() = default;

// Devices for which ZORVCamera::make returns null are dropped, so this list can be shorter than
// numberOfDeviceCameras().
std::vector<std::shared_ptr<ZORVCamera>> ZORVCameraPreview::deviceCameras() {
  std::vector<std::shared_ptr<ZORVCamera>> cameras;
  for (const auto& device : VideoDevice::captureDevices()) {
    if (auto camera = ZORVCamera::make(device)) cameras.push_back(camera);
  }
  return cameras;
}

// Counts every capture device, including those deviceCameras() drops.
size_t ZORVCameraPreview::numberOfDeviceCameras() { return VideoDevice::captureDevices().size(); }

std::shared_ptr<const ZorvaConfig> ZORVCameraPreview::config() const {
  platform::MutexLock lock(mutex_);
  return config_;
}

void ZORVCameraPreview::setConfig(const std::shared_ptr<const ZorvaConfig>& config) {
  // A null config is ignored, and the current configuration stays in force.
  if (!config) return;
  {
    platform::MutexLock lock(mutex_);
    config_ = config;
  }
  videoDevice_->setConfig(config);
}

std::shared_ptr<ZORVCamera> ZORVCameraPreview::camera() const {
  platform::MutexLock lock(mutex_);
  return camera_;
}

// The video device is switched first, and if it refuses, camera_ is left unchanged and false is
// returned. A null camera clears camera_ without touching the device and returns true.
bool ZORVCameraPreview::setCamera(const std::shared_ptr<ZORVCamera>& camera) {
  if (camera && !videoDevice_->setCaptureDeviceWithDevice(camera->iOSCaptureDevice())) return false;
  platform::MutexLock lock(mutex_);
  camera_ = camera;
  return true;
}

// Does nothing when there is no current camera or it already faces that direction. Otherwise the
// first camera in cameras_ with the direction is used, and setCamera's result is ignored. With no
// match, nothing changes.
void ZORVCameraPreview::setCameraWithDirection(uint64_t direction) {
  auto current = camera();
  if (!current || current->direction() == direction) return;
  for (const auto& camera : cameras_) {
    if (camera->direction() == direction) {
      setCamera(camera);
      return;
    }
  }
}

// Prefers the camera whose position matches the capture manager's default device, and otherwise
// takes the first camera. An empty list gives null.
std::shared_ptr<ZORVCamera> ZORVCameraPreview::defaultCamera() const {
  if (cameras_.empty()) return nullptr;
  if (auto device = CastrelCaptureManager::defaultDevice()) {
    for (const auto& camera : cameras_) {
      if (camera->iOSCaptureDevice()->position() == device->position()) return camera;
    }
  }
  return cameras_.front();
}

// Returns the first camera whose id differs from the current one, or the first camera when none is
// current. Null when every camera shares the current id.
std::shared_ptr<ZORVCamera> ZORVCameraPreview::otherCamera() const {
  auto current = camera();
  for (const auto& camera : cameras_) {
    if (!current || camera->cameraId() != current->cameraId()) return camera;
  }
  return nullptr;
}

// Needs at least two cameras, a config, and another camera that supports the config's video width.
bool ZORVCameraPreview::isSwitchCameraAvailableForConfig(const std::shared_ptr<const ZorvaConfig>& config) const {
  if (cameras_.size() < 2 || !config) return false;
  auto other = otherCamera();
  return other && other->supportsWidth(config->videoWidth());
}

// Returns the camera in force afterwards, which is the old one when switching was not available.
std::shared_ptr<ZORVCamera> ZORVCameraPreview::switchCamera() {
  if (isSwitchCameraAvailableForConfig(config())) setCamera(otherCamera());
  return camera();
}

// Any unrecognised value maps to aspect fill.
std::string ZORVCameraPreview::zvGravity2avGravity(uint64_t gravity) {
  switch (gravity) {
    case ZORVCameraPreviewGravityResizeAspect:
      return platform::kLayerVideoGravityResizeAspect;
    case ZORVCameraPreviewGravityResize:
      return platform::kLayerVideoGravityResize;
    default:
      return platform::kLayerVideoGravityResizeAspectFill;
  }
}

// Unlike the forward mapping, an unrecognised string maps to ResizeAspect, not aspect fill.
uint64_t ZORVCameraPreview::avGravity2zvGravity(std::string_view gravity) {
  if (gravity == platform::kLayerVideoGravityResizeAspectFill) return ZORVCameraPreviewGravityResizeAspectFill;
  if (gravity == platform::kLayerVideoGravityResize) return ZORVCameraPreviewGravityResize;
  return ZORVCameraPreviewGravityResizeAspect;
}

// While the preview is active, this reports the layer's actual gravity; otherwise it reports the
// stored gravity_.
uint64_t ZORVCameraPreview::previewGravity() const {
  if (auto layer = videoDevice_->previewLayer(); layer && isPreviewActive()) {
    return avGravity2zvGravity(layer->videoGravity());
  }
  platform::MutexLock lock(mutex_);
  return gravity_;
}

// Always stored, but pushed to the layer only while the preview is active; startPreview() applies
// the stored value later.
void ZORVCameraPreview::setPreviewGravity(uint64_t gravity) {
  {
    platform::MutexLock lock(mutex_);
    gravity_ = gravity;
  }
  if (auto layer = videoDevice_->previewLayer(); layer && isPreviewActive()) {
    layer->setVideoGravity(zvGravity2avGravity(gravity));
  }
}

std::shared_ptr<platform::CaptureVideoPreviewLayer> ZORVCameraPreview::previewLayer() const {
  auto layer = videoDevice_->previewLayer();
  return layer && isPreviewActive() ? layer->previewLayer() : nullptr;
}

// gravity_ is read under the lock, and the device is started without it. previewActive_ only turns
// true after the start returns, so the layer-based paths stay off until then.
void ZORVCameraPreview::startPreview() {
  uint64_t gravity;
  {
    platform::MutexLock lock(mutex_);
    gravity = gravity_;
  }
  videoDevice_->startPreviewInView(containingView_, 0, zvGravity2avGravity(gravity));
  platform::MutexLock lock(mutex_);
  previewActive_ = true;
}

void ZORVCameraPreview::stopPreview() {
  videoDevice_->stopPreview();
  platform::MutexLock lock(mutex_);
  previewActive_ = false;
}

bool ZORVCameraPreview::isPreviewActive() const {
  platform::MutexLock lock(mutex_);
  return previewActive_;
}

// Passes the given config to the video device; config_ is not changed.
bool ZORVCameraPreview::startEncoding(const std::shared_ptr<const ZorvaConfig>& config) {
  return videoDevice_->startEncoding(config);
}

void ZORVCameraPreview::stopEncoding() { videoDevice_->stopEncoding(); }

bool ZORVCameraPreview::isEncoding() const { return videoDevice_->isEncoding(); }

void ZORVCameraPreview::registerSink(const std::shared_ptr<ZORVMediaSink>& sink) { videoDevice_->registerSink(sink); }

void ZORVCameraPreview::unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) {
  videoDevice_->unregisterSink(sink);
}

}  // namespace zorva
