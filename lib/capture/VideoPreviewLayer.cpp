/*
 * Wraps a platform capture preview layer for a capture session and forwards frame, gravity,
 * orientation, z position and point-of-interest conversion to it. make configures the platform
 * layer before wrapping it, and the destructor removes that layer from whatever superlayer holds
 * it. insertInView records the containing view, which layerIndex later searches for the layer's
 * position.
 */
#include "zorva/capture/VideoPreviewLayer.h"

#include <cmath>

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

std::shared_ptr<VideoPreviewLayer> VideoPreviewLayer::make(const platform::CaptureSessionRef& session,
                                                           const platform::Rect& frame, int64_t orientation,
                                                           std::string_view gravity) {
  auto layer = platform::CaptureVideoPreviewLayer::make(session);
  // Null when the platform cannot make a layer for the session, so callers must check the result
  // of make.
  if (!layer) return nullptr;
  layer->setFrame(frame);
  // An empty gravity falls back to resize-aspect.
  layer->setVideoGravity(gravity.empty() ? std::string_view(platform::kLayerVideoGravityResizeAspect) : gravity);
  // Orientation is applied only when a connection exists and supports it; otherwise the layer
  // keeps its default.
  if (auto connection = layer->connection(); connection && connection->isVideoOrientationSupported()) {
    connection->setVideoOrientation(orientation);
  }
  return std::shared_ptr<VideoPreviewLayer>(new VideoPreviewLayer(std::move(layer)));
}

VideoPreviewLayer::~VideoPreviewLayer() { previewLayer_->removeFromSuperlayer(); }

void VideoPreviewLayer::insertInView(const platform::ViewRef& view, size_t index) {
  containingView_ = view;
  if (view) view->insertLayer(previewLayer_, index);
}

size_t VideoPreviewLayer::layerIndex() const {
  auto view = containingView();
  // Returns 0 both with no view and when the layer is not among the view's layers, which cannot be
  // told apart from the first position.
  if (!view) return 0;
  const auto layers = view->layers();
  for (size_t i = 0; i < layers.size(); ++i) {
    if (layers[i] == previewLayer_) return i;
  }
  return 0;
}

int64_t VideoPreviewLayer::videoOrientation() const {
  auto connection = previewLayer_->connection();
  // With no connection the orientation reads as portrait.
  return connection ? connection->videoOrientation() : platform::kCaptureVideoOrientationPortrait;
}

void VideoPreviewLayer::setVideoOrientation(int64_t orientation) {
  auto connection = previewLayer_->connection();
  // An unsupported or missing connection makes the call a silent no-op.
  if (!connection || !connection->isVideoOrientationSupported()) return;
  connection->setVideoOrientation(orientation);
  ZORV_LOG_VERBOSE("Setting Preview Orientation to %d", int(orientation));
}

std::string VideoPreviewLayer::videoGravity() const { return previewLayer_->videoGravity(); }

void VideoPreviewLayer::setVideoGravity(std::string_view gravity) { previewLayer_->setVideoGravity(gravity); }

platform::Rect VideoPreviewLayer::frame() const { return previewLayer_->frame(); }

void VideoPreviewLayer::setFrame(const platform::Rect& frame) { previewLayer_->setFrame(frame); }

uint64_t VideoPreviewLayer::zPosition() const {
  const double z = previewLayer_->zPosition();
  // Negative, zero, NaN or infinite z reads as 0, and fractions are truncated: 2.7 gives 2.
  return std::isfinite(z) && z > 0 ? static_cast<uint64_t>(z) : 0;
}

platform::CapturePoint VideoPreviewLayer::pointOfInterestForPoint(const platform::Point& point) const {
  return previewLayer_->captureDevicePointOfInterestForPoint(point);
}

}  // namespace zorva
