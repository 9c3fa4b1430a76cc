#pragma once

// A layer that shows what a capture session's camera sees.
//
//   auto preview = CaptureVideoPreviewLayer::make(session);
//   preview->setFrame(view->bounds());
//   preview->setVideoGravity(kLayerVideoGravityResizeAspectFill);
//   if (auto connection = preview->connection()) connection->setVideoOrientation(kCaptureVideoOrientationPortrait);
//   view->insertLayer(preview, 0);
//   session->startRunning();
//
// The layer is one more output of the session, beside its video data outputs:
// each frame is turned to the layer's connection orientation (and mirrored when
// the connection says so) and shown in the layer with the video gravity. While
// the layer is in no view it takes no frames. The orientation and mirroring of
// the connection carry over when the session's camera input is replaced.
//
// Frames reach the layer on its view's render thread, which then composes the
// view. Every operation may be called from any thread.

#include <memory>
#include <string>
#include <string_view>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/CaptureSession.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/Geometry.h>
#include <zorva/platform/ThreadAnnotations.h>
#include <zorva/platform/View.h>

namespace zorva::platform {

class ZORVA_EXPORT CaptureVideoPreviewLayer : public Layer {
 public:
  // A layer on the session (layerWithSession), added to it as an output. Null
  // without a session.
  static std::shared_ptr<CaptureVideoPreviewLayer> make(const CaptureSessionRef& session);
  // Leaves the session.
  ~CaptureVideoPreviewLayer() override;

  const CaptureSessionRef& session() const { return session_; }

  // The link to the session's camera: orientation and mirroring of the picture.
  // Null while the session has no camera input.
  CaptureConnectionRef connection() const;

  // kLayerVideoGravityResizeAspect at first; false (nothing changes) for a value
  // other than the three gravities.
  std::string videoGravity() const { return contentsGravity(); }
  bool setVideoGravity(std::string_view gravity) { return setContentsGravity(gravity); }

  // The camera's point of interest ((0, 0) top left, (1, 1) bottom right of the
  // unturned camera frame) under a point of the layer's coordinates, through the
  // gravity, orientation and mirroring in force. Points off the picture give
  // values outside 0..1. The centre (0.5, 0.5) while the picture's size is not
  // known (no frame shown and no camera input).
  CapturePoint captureDevicePointOfInterestForPoint(const Point& pointInLayer) const;

  // Frames shown since the layer was made (for hosts that watch the preview).
  uint64_t frameCount() const;

 protected:
  void didMoveToView(const ViewRef& view) override;

 private:
  class Receiver;
  explicit CaptureVideoPreviewLayer(CaptureSessionRef session);
  // The current connection, after carrying the settings of the last one over to
  // it when the session made a new one. Returns whether the connection's
  // settings changed here.
  CaptureConnectionRef syncConnection(const CaptureConnectionRef& current, bool* changed = nullptr) const;
  void frameArrived(const MediaSampleRef& sample, const CaptureConnectionRef& connection);

  const CaptureSessionRef session_;
  const CaptureVideoDataOutputRef output_;
  std::shared_ptr<Receiver> receiver_;

  mutable Mutex previewMutex_;
  mutable CaptureConnectionRef lastConnection_ GUARDED_BY(previewMutex_);
  uint64_t frames_ GUARDED_BY(previewMutex_) = 0;
};

}  // namespace zorva::platform
