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
// The layer is one more output of the session, beside its video data outputs.
// It shows the newest frame with the video gravity, turned to the orientation of
// the layer's connection and mirrored when the connection says so; both are
// applied when the layer draws (a change shows at the next composition, on the
// frame already there).
// The connection belongs to the layer: what is set on it holds when the
// session's camera input is replaced. While the layer is in no view it takes no
// frames.
//
// Mirroring: as a camera preview usually does, the picture of a front camera is
// mirrored (a mirror image of the user) and that of any other camera is not,
// while automaticallyAdjustsVideoMirroring() is true (the default). With it
// false the connection's mirroring is the host's to set.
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

  // The layer's link to the session's camera: orientation and mirroring of the
  // picture. Null while the session has no camera input.
  CaptureConnectionRef connection() const;

  // True at first: the connection mirrors a front camera's picture, whatever
  // was set on it, when the camera input changes and when this turns true.
  bool automaticallyAdjustsVideoMirroring() const;
  void setAutomaticallyAdjustsVideoMirroring(bool automatic);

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
  void draw(const LayerDrawContext& context) override;
  void didMoveToView(const ViewRef& view) override;

 private:
  class Receiver;
  explicit CaptureVideoPreviewLayer(CaptureSessionRef session);
  // With automatic mirroring, mirrors the connection for a front camera when
  // the session's camera input has changed since the last look.
  void followInput(bool force) const;
  void frameArrived(const MediaSampleRef& sample, const CaptureConnectionRef& sessionConnection);
  // The size of the picture as shown: the last frame, else the camera's format,
  // turned to the orientation. Zero when neither is known.
  Size pictureSize(int64_t orientation) const;

  const CaptureSessionRef session_;
  const CaptureVideoDataOutputRef output_;
  const CaptureConnectionRef connection_;
  std::shared_ptr<Receiver> receiver_;

  mutable Mutex previewMutex_;
  // The session's connection to the output when the input was last looked at.
  mutable CaptureConnectionRef seenSessionConnection_ ZORVA_GUARDED_BY(previewMutex_);
  uint64_t frames_ ZORVA_GUARDED_BY(previewMutex_) = 0;
  bool autoMirroring_ ZORVA_GUARDED_BY(previewMutex_) = true;
};

}  // namespace zorva::platform
