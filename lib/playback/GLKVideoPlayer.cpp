#include "playback/GLKVideoPlayer.h"

#include <zorva/platform/Queue.h>

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

using namespace platform;

// The layer that draws the last frame handed over.
class GLKVideoPlayer::VideoLayer final : public Layer {
 public:
  static std::shared_ptr<VideoLayer> make(std::atomic<int64_t>* mode) {
    return std::shared_ptr<VideoLayer>(new VideoLayer(mode));
  }
  void setImage(PixelBufferRef image) {
    MutexLock guard(mutex_);
    image_ = std::move(image);
  }
  void detachMode() {
    MutexLock guard(mutex_);
    mode_ = nullptr;
  }

 protected:
  void draw(const LayerDrawContext& context) override {
    Layer::draw(context);  // black
    PixelBufferRef image;
    int64_t mode = VideoPlayerContentModeScaleAspectFit;
    {
      MutexLock guard(mutex_);
      image = image_;
      if (mode_) mode = mode_->load();
    }
    if (!image) return;
    const Rect source = Rect::make(0, 0, double(image->width()), double(image->height()));
    const Rect placement = fitRect(source, context.bounds, mode);
    if (placement.size.width <= 0 || placement.size.height <= 0) return;
    context.drawImage(*image, placement);
  }

 private:
  explicit VideoLayer(std::atomic<int64_t>* mode) : mode_(mode) { setBackgroundColor(Color::black()); }
  Mutex mutex_;
  PixelBufferRef image_ ZORVA_GUARDED_BY(mutex_);
  std::atomic<int64_t>* mode_ ZORVA_GUARDED_BY(mutex_);  // the player's; cleared when the player lets the layer go
};

GLKVideoPlayer::GLKVideoPlayer() = default;

GLKVideoPlayer::~GLKVideoPlayer() {
  std::shared_ptr<VideoLayer> layer;
  {
    MutexLock guard(mutex_);
    layer = std::move(layer_);
  }
  if (layer) layer->detachMode();
}

bool GLKVideoPlayer::prepareWithView(const std::shared_ptr<View>& view) { return makeGLView(view); }

bool GLKVideoPlayer::makeGLView(const std::shared_ptr<View>& view) {
  std::shared_ptr<VideoLayer> old;
  {
    MutexLock guard(mutex_);
    old = std::move(layer_);
  }
  if (old) {
    old->detachMode();
    old->removeFromSuperlayer();
  }
  if (!view) {
    ZORV_LOG_ERROR("glView is nil, should never happen!");
    return false;
  }
  auto layer = VideoLayer::make(&contentMode_);
  layer->setFrame(view->bounds());
  // Follows a resize of the view at once, not only at the next frame.
  layer->setAutoresizingMask(kLayerAutoresizingFlexibleWidth | kLayerAutoresizingFlexibleHeight);
  view->insertLayer(layer, 0);  // at the back: the application's own layers stay in front
  MutexLock guard(mutex_);
  layer_ = layer;
  view_ = view;
  return true;
}

void GLKVideoPlayer::renderImage(const PixelBufferRef& image, MediaTime presentationTime, MediaTime) {
  std::shared_ptr<VideoLayer> layer;
  std::shared_ptr<View> view;
  {
    MutexLock guard(mutex_);
    layer = layer_;
    view = view_.lock();
    currentVideoTime_ = presentationTime;
  }
  if (!layer || !view) {
    ZORV_LOG_ERROR("glView is nil, should never happen!");
    return;
  }
  // The layer follows the view's size.
  const Rect bounds = view->bounds();
  if (!(layer->frame() == bounds)) layer->setFrame(bounds);
  layer->setImage(image);
  // GL work only for a picture someone sees: a window that is shown and has a
  // size. An off-screen view (no window) or a hidden one keeps the picture for
  // the next composition it makes (a snapshot, display(), being shown again).
  if (!view->isHeadless() && !view->isHidden() && !bounds.isEmpty()) view->setNeedsDisplay();
}

void GLKVideoPlayer::stop() {
  std::shared_ptr<VideoLayer> layer;
  {
    MutexLock guard(mutex_);
    layer = std::move(layer_);
    view_.reset();
  }
  if (!layer) return;
  layer->detachMode();
  mainQueue()->async([layer] { layer->removeFromSuperlayer(); });
}

std::shared_ptr<Layer> GLKVideoPlayer::glView() const {
  MutexLock guard(mutex_);
  return layer_;
}

MediaTime GLKVideoPlayer::currentVideoTime() const {
  MutexLock guard(mutex_);
  return currentVideoTime_;
}

void GLKVideoPlayer::setCurrentVideoTime(MediaTime time) {
  MutexLock guard(mutex_);
  currentVideoTime_ = time;
}

MediaTime GLKVideoPlayer::currentAbsTime() const {
  MutexLock guard(mutex_);
  return currentAbsTime_;
}

void GLKVideoPlayer::setCurrentAbsTime(MediaTime time) {
  MutexLock guard(mutex_);
  currentAbsTime_ = time;
}

Rect GLKVideoPlayer::fitRect(const Rect& source, const Rect& destination, int64_t mode) {
  if (mode != VideoPlayerContentModeScaleAspectFit && mode != VideoPlayerContentModeScaleAspectFill) {
    ZORV_LOG_ERROR("not UIViewContentModeScaleAspectFit or UIViewContentModeScaleAspectFill mode:%d",
                   static_cast<int>(mode));
    return Rect{};
  }
  const double sw = source.size.width, sh = source.size.height;
  const double dw = destination.size.width, dh = destination.size.height;
  // An empty source (no image) would divide by zero: nothing to place.
  if (!(sw > 0) || !(sh > 0)) return Rect{};
  double scale = dw / sw;
  if (mode == VideoPlayerContentModeScaleAspectFit) {
    if (scale * sh > dh) scale = dh / sh;
  } else if (dh > scale * sh) {
    scale = dh / sh;
  }
  const double w = scale * sw, h = scale * sh;
  return Rect::make(dw * 0.5 - w * 0.5, dh * 0.5 - h * 0.5, w, h);
}

}  // namespace zorva
