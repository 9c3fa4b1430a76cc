#pragma once

// The video device's camera preview: a platform capture preview layer on the
// capture session, placed in a view. Dropping it takes the picture out of the
// view.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <zorva/platform/CaptureSession.h>
#include <zorva/platform/CaptureVideoPreviewLayer.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/Geometry.h>
#include <zorva/platform/View.h>

namespace zorva {

class ZORVA_EXPORT VideoPreviewLayer {
 public:
  // A layer on the session with the frame, the gravity (resize-aspect when
  // empty) and the capture orientation. Null without a session.
  static std::shared_ptr<VideoPreviewLayer> make(const platform::CaptureSessionRef& session,
                                                 const platform::Rect& frame, int64_t orientation,
                                                 std::string_view gravity);
  // Takes the layer out of its view.
  ~VideoPreviewLayer();
  VideoPreviewLayer(const VideoPreviewLayer&) = delete;
  VideoPreviewLayer& operator=(const VideoPreviewLayer&) = delete;

  // Puts the layer into the view at the index of its layer list (a null view:
  // nothing is shown). The view is remembered weakly.
  void insertInView(const platform::ViewRef& view, size_t index);
  platform::ViewRef containingView() const { return containingView_.lock(); }
  // The layer's place in its view's list (0 when in none).
  size_t layerIndex() const;

  int64_t videoOrientation() const;
  void setVideoOrientation(int64_t orientation);
  std::string videoGravity() const;
  void setVideoGravity(std::string_view gravity);
  platform::Rect frame() const;
  void setFrame(const platform::Rect& frame);
  uint64_t zPosition() const;
  // The camera's point of interest under a point of the layer.
  platform::CapturePoint pointOfInterestForPoint(const platform::Point& point) const;

  const std::shared_ptr<platform::CaptureVideoPreviewLayer>& previewLayer() const { return previewLayer_; }

 private:
  explicit VideoPreviewLayer(std::shared_ptr<platform::CaptureVideoPreviewLayer> layer)
      : previewLayer_(std::move(layer)) {}
  const std::shared_ptr<platform::CaptureVideoPreviewLayer> previewLayer_;
  std::weak_ptr<platform::View> containingView_;
};

}  // namespace zorva
