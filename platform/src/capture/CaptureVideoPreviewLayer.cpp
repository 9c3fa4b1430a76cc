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

namespace {

// Quarter turns counter-clockwise that take the camera's landscape-right frame
// to an orientation (as the session turns the frames of its data outputs).
int quarterTurnsFor(int64_t orientation) {
  switch (orientation) {
    case kCaptureVideoOrientationPortrait:
      return 3;
    case kCaptureVideoOrientationPortraitUpsideDown:
      return 1;
    case kCaptureVideoOrientationLandscapeLeft:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

CaptureVideoPreviewLayer::CaptureVideoPreviewLayer(CaptureSessionRef session)
    : session_(std::move(session)),
      output_(CaptureVideoDataOutput::make()),
      connection_(std::make_shared<CaptureConnection>()) {}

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
  // The session's own connection to the output stays as made (unturned,
  // unmirrored): the layer turns and mirrors when it draws.
  session->addOutput(layer->output_);
  layer->followInput(false);
  return layer;
}

CaptureVideoPreviewLayer::~CaptureVideoPreviewLayer() {
  output_->setSampleBufferDelegate({}, nullptr);
  session_->removeOutput(output_);
}

void CaptureVideoPreviewLayer::followInput(bool force) const {
  CaptureConnectionRef current = output_->connectionWithMediaType(kMediaTypeVideo);
  {
    MutexLock lock(previewMutex_);
    if (!force && current == seenSessionConnection_) return;
    seenSessionConnection_ = current;
    if (!autoMirroring_ || !current) return;
  }
  const auto inputs = session_->inputs();
  const bool front = !inputs.empty() && inputs.front()->device()->position() == kCaptureDevicePositionFront;
  connection_->setVideoMirrored(front);
}

CaptureConnectionRef CaptureVideoPreviewLayer::connection() const {
  followInput(false);
  return output_->connectionWithMediaType(kMediaTypeVideo) ? connection_ : nullptr;
}

bool CaptureVideoPreviewLayer::automaticallyAdjustsVideoMirroring() const {
  MutexLock lock(previewMutex_);
  return autoMirroring_;
}

void CaptureVideoPreviewLayer::setAutomaticallyAdjustsVideoMirroring(bool automatic) {
  {
    MutexLock lock(previewMutex_);
    autoMirroring_ = automatic;
  }
  if (automatic) followInput(true);
  setNeedsDisplay();
}

void CaptureVideoPreviewLayer::frameArrived(const MediaSampleRef& sample, const CaptureConnectionRef&) {
  if (!sample || !sample->imageBuffer()) return;
  followInput(false);
  {
    MutexLock lock(previewMutex_);
    ++frames_;
  }
  setContents(sample->imageBuffer());  // composes the view soon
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

Size CaptureVideoPreviewLayer::pictureSize(int64_t orientation) const {
  Size size;
  if (auto shown = contents()) {
    size = Size{double(shown->width()), double(shown->height())};
  } else {
    const auto inputs = session_->inputs();
    if (inputs.empty()) return Size{};
    const CaptureDeviceFormat format = inputs.front()->device()->activeFormat();
    size = Size{double(format.width), double(format.height)};
  }
  if (quarterTurnsFor(orientation) % 2 != 0) std::swap(size.width, size.height);
  return size;
}

void CaptureVideoPreviewLayer::draw(const LayerDrawContext& context) {
  drawBackground(context);
  const PixelBufferRef frame = contents();
  if (!frame) return;
  const int64_t orientation = connection_->videoOrientation();
  const Rect placed = rectForGravity(pictureSize(orientation), context.bounds, videoGravity());
  if (placed.isEmpty()) return;
  context.glView.drawImage(*frame, context.toDrawable(placed),
                           GLRect{0, 0, double(frame->width()), double(frame->height())}, quarterTurnsFor(orientation),
                           connection_->isVideoMirrored());
}

CapturePoint CaptureVideoPreviewLayer::captureDevicePointOfInterestForPoint(const Point& pointInLayer) const {
  followInput(false);
  const int64_t orientation = connection_->videoOrientation();
  const Rect placed = rectForGravity(pictureSize(orientation), bounds(), videoGravity());
  if (placed.isEmpty()) return CapturePoint{0.5, 0.5};

  // Where the point lies in the picture, 0..1 across and down.
  double u = (pointInLayer.x - placed.minX()) / placed.size.width;
  const double v = (pointInLayer.y - placed.minY()) / placed.size.height;
  // The picture is turned first and mirrored after: undo in the reverse order.
  if (connection_->isVideoMirrored()) u = 1 - u;
  switch (quarterTurnsFor(orientation)) {
    case 3:  // a quarter clockwise (portrait)
      return CapturePoint{v, 1 - u};
    case 1:  // a quarter counter-clockwise (portrait upside down)
      return CapturePoint{1 - v, u};
    case 2:  // half a turn (landscape left)
      return CapturePoint{1 - u, 1 - v};
    default:
      return CapturePoint{u, v};
  }
}

}  // namespace zorva::platform
