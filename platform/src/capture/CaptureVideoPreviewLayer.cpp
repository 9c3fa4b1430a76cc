#include <zorva/platform/CaptureVideoPreviewLayer.h>

#include <utility>

namespace zorva::platform {

// Takes the session's frames for the layer; held by the layer, weakly by the output.
class CaptureVideoPreviewLayer::Receiver final : public CaptureVideoDataOutputDelegate {
 public:
  explicit Receiver(std::weak_ptr<CaptureVideoPreviewLayer> layer) : layer_(std::move(layer)) {}
  void captureOutputDidOutputSampleBuffer(CaptureVideoDataOutput&, const MediaSampleRef& sample,
                                          const CaptureConnectionRef& connection) override {
    if (auto layer = layer_.lock()) layer->frameArrived(sample, connection);
  }

 private:
  const std::weak_ptr<CaptureVideoPreviewLayer> layer_;
};

CaptureVideoPreviewLayer::CaptureVideoPreviewLayer(CaptureSessionRef session)
    : session_(std::move(session)), output_(CaptureVideoDataOutput::make()) {}

std::shared_ptr<CaptureVideoPreviewLayer> CaptureVideoPreviewLayer::make(const CaptureSessionRef& session) {
  if (!session) return nullptr;
  std::shared_ptr<CaptureVideoPreviewLayer> layer(new CaptureVideoPreviewLayer(session));
  layer->receiver_ = std::make_shared<Receiver>(layer);
  layer->setContentsGravity(kLayerVideoGravityResizeAspect);
  // A preview shows the newest frame. Frames that come while earlier ones wait
  // for the render thread are kept (up to the output's limit): taking one is
  // cheap, and the composition they ask for is shared, so the last one shows.
  // Discarding late frames would drop the newer ones instead.
  layer->output_->setAlwaysDiscardsLateVideoFrames(false);
  session->addOutput(layer->output_);
  return layer;
}

CaptureVideoPreviewLayer::~CaptureVideoPreviewLayer() {
  output_->setSampleBufferDelegate({}, nullptr);
  session_->removeOutput(output_);
}

CaptureConnectionRef CaptureVideoPreviewLayer::syncConnection(const CaptureConnectionRef& current,
                                                              bool* changed) const {
  if (changed) *changed = false;
  MutexLock lock(previewMutex_);
  if (!current || current == lastConnection_) return current;
  if (lastConnection_) {
    // The session made a new connection (its camera input changed): keep what
    // was asked of the old one.
    const int64_t orientation = lastConnection_->videoOrientation();
    const bool mirrored = lastConnection_->isVideoMirrored();
    if (current->videoOrientation() != orientation || current->isVideoMirrored() != mirrored) {
      current->setVideoOrientation(orientation);
      current->setVideoMirrored(mirrored);
      if (changed) *changed = true;
    }
  }
  lastConnection_ = current;
  return current;
}

CaptureConnectionRef CaptureVideoPreviewLayer::connection() const {
  return syncConnection(output_->connectionWithMediaType(kMediaTypeVideo));
}

void CaptureVideoPreviewLayer::frameArrived(const MediaSampleRef& sample, const CaptureConnectionRef& connection) {
  bool changed = false;
  syncConnection(connection, &changed);
  // A frame turned by the settings of a fresh connection is not shown.
  if (changed || !sample || !sample->imageBuffer()) return;
  setContents(sample->imageBuffer());
  {
    MutexLock lock(previewMutex_);
    ++frames_;
  }
  setNeedsDisplay();
}

uint64_t CaptureVideoPreviewLayer::frameCount() const {
  MutexLock lock(previewMutex_);
  return frames_;
}

void CaptureVideoPreviewLayer::didMoveToView(const ViewRef&) {
  // The view the layer is in now (another move may have overtaken this one).
  if (auto view = superview()) {
    output_->setSampleBufferDelegate(receiver_, view->renderQueue());
  } else {
    output_->setSampleBufferDelegate({}, nullptr);
  }
}

CapturePoint CaptureVideoPreviewLayer::captureDevicePointOfInterestForPoint(const Point& pointInLayer) const {
  int64_t orientation = kCaptureVideoOrientationLandscapeRight;
  bool mirrored = false;
  CaptureConnectionRef current = connection();
  if (!current) {
    MutexLock lock(previewMutex_);
    current = lastConnection_;
  }
  if (current) {
    orientation = current->videoOrientation();
    mirrored = current->isVideoMirrored();
  }
  const bool portrait =
      orientation == kCaptureVideoOrientationPortrait || orientation == kCaptureVideoOrientationPortraitUpsideDown;

  // The size of the picture shown: the last frame, else the camera's format
  // turned to the orientation.
  Size picture;
  if (auto shown = contents()) {
    picture = Size{double(shown->width()), double(shown->height())};
  } else {
    const auto inputs = session_->inputs();
    if (!inputs.empty()) {
      const CaptureDeviceFormat format = inputs.front()->device()->activeFormat();
      picture = portrait ? Size{double(format.height), double(format.width)}
                         : Size{double(format.width), double(format.height)};
    }
  }
  const Rect placed = rectForGravity(picture, bounds(), videoGravity());
  if (placed.isEmpty()) return CapturePoint{0.5, 0.5};

  // Where the point lies in the picture, 0..1 across and down.
  double u = (pointInLayer.x - placed.minX()) / placed.size.width;
  const double v = (pointInLayer.y - placed.minY()) / placed.size.height;
  // Frames are turned first and mirrored after: undo in the reverse order.
  if (mirrored) u = 1 - u;
  switch (orientation) {
    case kCaptureVideoOrientationPortrait:  // turned a quarter clockwise
      return CapturePoint{v, 1 - u};
    case kCaptureVideoOrientationPortraitUpsideDown:  // a quarter counter-clockwise
      return CapturePoint{1 - v, u};
    case kCaptureVideoOrientationLandscapeLeft:  // half a turn
      return CapturePoint{1 - u, 1 - v};
    default:
      return CapturePoint{u, v};
  }
}

}  // namespace zorva::platform
