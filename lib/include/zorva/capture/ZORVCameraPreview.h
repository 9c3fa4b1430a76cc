#pragma once

// Shows the live camera in an application's view, chooses and switches
// cameras, and stands as a broadcast's video source by forwarding to the video
// device.
//
//   auto preview = ZORVCameraPreview::make(view, config);
//   preview->startPreview();
//   sdk->... registers it as the broadcast's encoder (ZORVEncoder)

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/platform/CaptureVideoPreviewLayer.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/ThreadAnnotations.h>
#include <zorva/platform/View.h>

#include "zorva/capture/VideoDevice.h"
#include "zorva/capture/ZORVCamera.h"
#include "zorva/foundation/ZORVEncoder.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {

enum ZORVCameraPreviewGravity : uint64_t {
  ZORVCameraPreviewGravityResizeAspect = 0,
  ZORVCameraPreviewGravityResizeAspectFill = 1,
  ZORVCameraPreviewGravityResize = 2,
};

class ZORVA_EXPORT ZORVCameraPreview : public ZORVEncoder, public ZORVEncoder::SinkRegistration {
 public:
  // initWithViewAndConfig: the cameras of the system, the default one chosen,
  // the video device (the shared one when null) given the config and the camera.
  // The preview is not shown until startPreview.
  static std::shared_ptr<ZORVCameraPreview> make(platform::ViewRef view,
                                                 const std::shared_ptr<const ZorvaConfig>& config,
                                                 std::shared_ptr<VideoDevice> videoDevice = nullptr);
  ~ZORVCameraPreview() override;
  ZORVCameraPreview(const ZORVCameraPreview&) = delete;
  ZORVCameraPreview& operator=(const ZORVCameraPreview&) = delete;

  static std::vector<std::shared_ptr<ZORVCamera>> deviceCameras();
  static size_t numberOfDeviceCameras();

  const platform::ViewRef& containingView() const { return containingView_; }
  const std::shared_ptr<VideoDevice>& videoDevice() const { return videoDevice_; }
  std::shared_ptr<const ZorvaConfig> config() const;
  // Keeps it and hands it to the video device (which may rebuild capture).
  void setConfig(const std::shared_ptr<const ZorvaConfig>& config);

  const std::vector<std::shared_ptr<ZORVCamera>>& cameras() const { return cameras_; }
  std::shared_ptr<ZORVCamera> camera() const;
  // Switches the video device to the camera. False, with the chosen camera
  // kept, when the switch is refused; null chooses none.
  bool setCamera(const std::shared_ptr<ZORVCamera>& camera);
  // The first camera with the direction, unless the chosen one has it already.
  void setCameraWithDirection(uint64_t direction);
  // The camera at the default device's position, else the first; null without cameras.
  std::shared_ptr<ZORVCamera> defaultCamera() const;
  // The first camera whose id differs from the chosen one's.
  std::shared_ptr<ZORVCamera> otherCamera() const;
  bool isSwitchCameraAvailableForConfig(const std::shared_ptr<const ZorvaConfig>& config) const;
  // The other camera when switching is available and taken; the chosen camera.
  std::shared_ptr<ZORVCamera> switchCamera();

  // Gravity (0 aspect, 1 aspect fill, 2 resize), applied to a shown preview.
  uint64_t previewGravity() const;
  void setPreviewGravity(uint64_t gravity);
  static std::string zvGravity2avGravity(uint64_t gravity);
  static uint64_t avGravity2zvGravity(std::string_view gravity);

  // The shown preview's layer, null when none.
  std::shared_ptr<platform::CaptureVideoPreviewLayer> previewLayer() const;
  void startPreview();
  // Capture keeps running while encoding.
  void stopPreview();
  bool isPreviewActive() const;

  // --- ZORVEncoder (forwarded to the video device) ---------------------------------
  bool startEncoding(const std::shared_ptr<const ZorvaConfig>& config) override;
  void stopEncoding() override;
  bool isEncoding() const override;
  void registerSink(const std::shared_ptr<ZORVMediaSink>& sink) override;
  void unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) override;

 private:
  ZORVCameraPreview(platform::ViewRef view, std::shared_ptr<VideoDevice> device);

  const platform::ViewRef containingView_;
  const std::shared_ptr<VideoDevice> videoDevice_;
  std::vector<std::shared_ptr<ZORVCamera>> cameras_;  // fixed once made

  mutable platform::Mutex mutex_;
  std::shared_ptr<const ZorvaConfig> config_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<ZORVCamera> camera_ ZORVA_GUARDED_BY(mutex_);
  bool previewActive_ ZORVA_GUARDED_BY(mutex_) = false;
  uint64_t gravity_ ZORVA_GUARDED_BY(mutex_) = ZORVCameraPreviewGravityResizeAspect;
};

}  // namespace zorva
