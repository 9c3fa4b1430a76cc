#include <zorva/platform/View.h>

#include <GLES2/gl2.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace zorva::platform {

namespace {

// Serialises changes of the layer tree (which view holds which layer), so that a
// layer moved by two threads at once ends up in exactly one view. Lists and
// back references are also under their owners' own mutexes, taken inside this one.
Mutex& treeMutex() {
  static Mutex* mutex = new Mutex();  // never destroyed: views may outlive statics
  return *mutex;
}

bool finite(double v) { return std::isfinite(v); }

bool wholePixels(double v) { return v >= 1 && v <= GLView::kMaxDimension && std::floor(v) == v; }

}  // namespace

bool isLayerVideoGravity(std::string_view gravity) {
  return gravity == kLayerVideoGravityResize || gravity == kLayerVideoGravityResizeAspect ||
         gravity == kLayerVideoGravityResizeAspectFill;
}

Rect rectForGravity(const Size& contentSize, const Rect& bounds, std::string_view gravity) {
  const Rect content = Rect::make(0, 0, contentSize.width, contentSize.height);
  if (content.isEmpty() || bounds.isEmpty() || !isLayerVideoGravity(gravity)) return Rect::zero();
  if (gravity == kLayerVideoGravityResize) return bounds;
  const double sx = bounds.size.width / contentSize.width;
  const double sy = bounds.size.height / contentSize.height;
  const double scale = gravity == kLayerVideoGravityResizeAspect ? std::min(sx, sy) : std::max(sx, sy);
  const double w = contentSize.width * scale;
  const double h = contentSize.height * scale;
  return Rect::make(bounds.midX() - w / 2, bounds.midY() - h / 2, w, h);
}

// --- drawing context -----------------------------------------------------------------

GLRect LayerDrawContext::toDrawable(const Rect& inLayer) const {
  const double sx = bounds.size.width > 0 ? rect.width / bounds.size.width : 0;
  const double sy = bounds.size.height > 0 ? rect.height / bounds.size.height : 0;
  // Layer y grows downwards from the top; GL y grows upwards from the bottom.
  return GLRect{rect.x + inLayer.origin.x * sx, rect.y + (bounds.size.height - inLayer.maxY()) * sy,
                inLayer.size.width * sx, inLayer.size.height * sy};
}

bool LayerDrawContext::drawImage(const PixelBuffer& image, const Rect& inLayer) const {
  return glView.drawImage(image, toDrawable(inLayer), GLRect{0, 0, double(image.width()), double(image.height())});
}

// --- layer -----------------------------------------------------------------------------

Layer::Layer() = default;
Layer::~Layer() = default;

LayerRef Layer::make() { return LayerRef(new Layer()); }

Rect Layer::frame() const {
  MutexLock lock(mutex_);
  return frame_;
}

bool Layer::setFrame(const Rect& frame) {
  if (!finite(frame.origin.x) || !finite(frame.origin.y) || !finite(frame.size.width) || !finite(frame.size.height) ||
      frame.size.width < 0 || frame.size.height < 0) {
    return false;
  }
  {
    MutexLock lock(mutex_);
    frame_ = frame;
  }
  setNeedsDisplay();
  return true;
}

Rect Layer::bounds() const {
  MutexLock lock(mutex_);
  return Rect{Point{}, frame_.size};
}

uint32_t Layer::autoresizingMask() const {
  MutexLock lock(mutex_);
  return autoresizing_;
}

void Layer::setAutoresizingMask(uint32_t mask) {
  MutexLock lock(mutex_);
  autoresizing_ = mask & (kLayerAutoresizingFlexibleWidth | kLayerAutoresizingFlexibleHeight);
}

double Layer::zPosition() const {
  MutexLock lock(mutex_);
  return zPosition_;
}

void Layer::setZPosition(double zPosition) {
  if (std::isnan(zPosition)) return;
  {
    MutexLock lock(mutex_);
    zPosition_ = zPosition;
  }
  setNeedsDisplay();
}

bool Layer::isHidden() const {
  MutexLock lock(mutex_);
  return hidden_;
}

void Layer::setHidden(bool hidden) {
  {
    MutexLock lock(mutex_);
    hidden_ = hidden;
  }
  setNeedsDisplay();
}

Color Layer::backgroundColor() const {
  MutexLock lock(mutex_);
  return background_;
}

void Layer::setBackgroundColor(const Color& color) {
  {
    MutexLock lock(mutex_);
    background_ = color;
  }
  setNeedsDisplay();
}

PixelBufferRef Layer::contents() const {
  MutexLock lock(mutex_);
  return contents_;
}

void Layer::setContents(PixelBufferRef contents) {
  PixelBufferRef old;
  {
    MutexLock lock(mutex_);
    old = std::exchange(contents_, std::move(contents));
  }
  // The old picture is released outside the lock (its deleter may do anything).
  setNeedsDisplay();
}

std::string Layer::contentsGravity() const {
  MutexLock lock(mutex_);
  return gravity_;
}

bool Layer::setContentsGravity(std::string_view gravity) {
  if (!isLayerVideoGravity(gravity)) return false;
  {
    MutexLock lock(mutex_);
    gravity_ = std::string(gravity);
  }
  setNeedsDisplay();
  return true;
}

ViewRef Layer::superview() const {
  MutexLock lock(mutex_);
  return view_.lock();
}

void Layer::removeFromSuperlayer() {
  if (auto view = superview()) view->removeLayer(shared_from_this());
}

void Layer::setNeedsDisplay() {
  if (auto view = superview()) view->setNeedsDisplay();
}

void Layer::drawBackground(const LayerDrawContext&) const {
  const Color background = backgroundColor();
  if (background.alpha > 0) {
    glClearColor(background.red, background.green, background.blue, background.alpha);
    glClear(GL_COLOR_BUFFER_BIT);
  }
}

void Layer::draw(const LayerDrawContext& context) {
  drawBackground(context);
  PixelBufferRef contents;
  std::string gravity;
  {
    MutexLock lock(mutex_);
    contents = contents_;
    gravity = gravity_;
  }
  if (!contents) return;
  const Rect placed =
      rectForGravity(Size{double(contents->width()), double(contents->height())}, context.bounds, gravity);
  if (!placed.isEmpty()) context.drawImage(*contents, placed);
}

// --- view ------------------------------------------------------------------------------

ViewRef View::makeHeadless(double width, double height, std::string* error) {
  ViewOptions options;
  options.width = width;
  options.height = height;
  return make(options, error);
}

ViewRef View::make(const ViewOptions& options, std::string* error) {
  const bool headless = options.nativeWindow == nullptr;
  if (headless && !(wholePixels(options.width) && wholePixels(options.height))) {
    if (error) *error = "invalid view size";
    return nullptr;
  }
  GLViewOptions gl;
  gl.width = headless ? int(options.width) : 0;
  gl.height = headless ? int(options.height) : 0;
  gl.glesMajorVersion = options.glesMajorVersion;
  gl.nativePlatform = options.nativePlatform;
  gl.nativeDisplay = options.nativeDisplay;
  gl.nativeWindow = options.nativeWindow;
  gl.label = options.label;
  auto glView = GLView::make(gl, error);
  if (!glView) return nullptr;
  ViewRef view(new View());
  view->glView_ = std::move(glView);
  view->composer_->view.store(view.get());
  view->headless_ = headless;
  {
    MutexLock lock(view->mutex_);
    view->size_ = Size{double(view->glView_->drawableWidth()), double(view->glView_->drawableHeight())};
  }
  // A window's size is known once its surface is: the first composition, right
  // after the context, takes it (and shows the background).
  if (!headless) view->setNeedsDisplay();
  return view;
}

View::~View() {
  // No composition starts from here on. One that is running (setNeedsDisplay's,
  // on the render thread) ends before anything of the view goes. On the render
  // thread itself the task under way is the one letting the view go; when that
  // is a composition (a layer's draw held the view last), it touches the view no
  // more (see compose()).
  composer_->view.store(nullptr);
  if (!glView_->isRenderThread()) glView_->renderQueue()->sync([] {});
  std::vector<LayerRef> gone;
  {
    MutexLock tree(treeMutex());
    MutexLock lock(mutex_);
    for (auto& layer : layers_) {
      MutexLock layerLock(layer->mutex_);
      // A layer another view has taken already (after this one became
      // unreachable) stays where it is.
      if (layer->view_.expired()) {
        layer->view_.reset();
        gone.push_back(layer);
      }
    }
    layers_.clear();
  }
  for (auto& layer : gone) layer->didMoveToView(nullptr);
  // glView_ goes last: its context on the render thread, which it then joins.
}

bool View::isHeadless() const { return headless_; }

Rect View::bounds() const {
  MutexLock lock(mutex_);
  return Rect{Point{}, size_};
}

bool View::setSize(double width, double height) {
  if (!headless_ || !wholePixels(width) || !wholePixels(height)) return false;
  if (!glView_->setDrawableSize(int(width), int(height))) return false;
  {
    MutexLock lock(mutex_);
    resizeLocked(Size{width, height});
  }
  setNeedsDisplay();
  return true;
}

void View::resizeLocked(const Size& size) {
  const double dw = size.width - size_.width;
  const double dh = size.height - size_.height;
  size_ = size;
  if (dw == 0 && dh == 0) return;
  for (const auto& layer : layers_) {
    MutexLock lock(layer->mutex_);
    if (layer->autoresizing_ & kLayerAutoresizingFlexibleWidth) {
      layer->frame_.size.width = std::max(0.0, layer->frame_.size.width + dw);
    }
    if (layer->autoresizing_ & kLayerAutoresizingFlexibleHeight) {
      layer->frame_.size.height = std::max(0.0, layer->frame_.size.height + dh);
    }
  }
}

bool View::isHidden() const {
  MutexLock lock(mutex_);
  return hidden_;
}

void View::setHidden(bool hidden) {
  {
    MutexLock lock(mutex_);
    hidden_ = hidden;
  }
  setNeedsDisplay();
}

Color View::backgroundColor() const {
  MutexLock lock(mutex_);
  return background_;
}

void View::setBackgroundColor(const Color& color) {
  {
    MutexLock lock(mutex_);
    background_ = color;
  }
  setNeedsDisplay();
}

std::vector<LayerRef> View::layers() const {
  MutexLock lock(mutex_);
  return layers_;
}

void View::addLayer(const LayerRef& layer) { attach(layer, 0, true); }

void View::insertLayer(const LayerRef& layer, size_t index) { attach(layer, index, false); }

void View::removeLayer(const LayerRef& layer) { detach(layer); }

void View::attach(const LayerRef& layer, size_t index, bool append) {
  if (!layer) return;
  ViewRef self = shared_from_this();
  ViewRef previous;
  {
    MutexLock tree(treeMutex());
    {
      MutexLock layerLock(layer->mutex_);
      previous = layer->view_.lock();
      layer->view_ = self;
    }
    if (previous && previous != self) {
      MutexLock lock(previous->mutex_);
      std::erase(previous->layers_, layer);
    }
    MutexLock lock(mutex_);
    if (previous == self) std::erase(layers_, layer);
    const size_t at = append ? layers_.size() : std::min(index, layers_.size());
    layers_.insert(layers_.begin() + static_cast<std::ptrdiff_t>(at), layer);
  }
  if (previous != self) layer->didMoveToView(self);
  if (previous && previous != self) previous->setNeedsDisplay();
  setNeedsDisplay();
}

void View::detach(const LayerRef& layer) {
  if (!layer) return;
  {
    MutexLock tree(treeMutex());
    MutexLock lock(mutex_);
    auto it = std::find(layers_.begin(), layers_.end(), layer);
    if (it == layers_.end()) return;
    layers_.erase(it);
    MutexLock layerLock(layer->mutex_);
    layer->view_.reset();
  }
  layer->didMoveToView(nullptr);
  setNeedsDisplay();
}

// Touches the view only while it takes its state: a layer's draw may let the
// view go (display() keeps the GL view alive for the rest).
void View::compose(GLView& gl) {
  compositions_.fetch_add(1);
  Size size;
  bool hidden = false;
  Color background;
  std::vector<LayerRef> layers;
  {
    MutexLock lock(mutex_);
    if (!headless_) resizeLocked(Size{double(gl.drawableWidth()), double(gl.drawableHeight())});
    size = size_;
    hidden = hidden_;
    background = background_;
    if (!hidden) layers = layers_;
  }
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  if (hidden) background = Color::clear();
  glClearColor(background.red, background.green, background.blue, background.alpha);
  glClear(GL_COLOR_BUFFER_BIT);
  if (layers.empty() || !(size.width > 0 && size.height > 0)) return;

  struct Entry {
    LayerRef layer;
    Rect frame;
    double z;
  };
  std::vector<Entry> entries;
  entries.reserve(layers.size());
  for (auto& layer : layers) {
    MutexLock lock(layer->mutex_);
    if (layer->hidden_ || layer->frame_.isEmpty()) continue;
    entries.push_back(Entry{layer, layer->frame_, layer->zPosition_});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.z < b.z; });

  const double w = gl.drawableWidth();
  const double h = gl.drawableHeight();
  const double sx = w / size.width;
  const double sy = h / size.height;
  const Rect drawable = Rect::make(0, 0, w, h);
  glEnable(GL_SCISSOR_TEST);
  for (const Entry& e : entries) {
    // The frame in drawable pixels, with GL's origin at the bottom left.
    const Rect pixels =
        Rect::make(e.frame.origin.x * sx, h - e.frame.maxY() * sy, e.frame.size.width * sx, e.frame.size.height * sy);
    const Rect visible = pixels.intersection(drawable);
    if (visible.isEmpty()) continue;
    const auto x0 = GLint(std::lround(visible.minX())), y0 = GLint(std::lround(visible.minY()));
    const auto x1 = GLint(std::lround(visible.maxX())), y1 = GLint(std::lround(visible.maxY()));
    if (x1 <= x0 || y1 <= y0) continue;
    glScissor(x0, y0, x1 - x0, y1 - y0);
    const LayerDrawContext context{gl, GLRect{pixels.origin.x, pixels.origin.y, pixels.size.width, pixels.size.height},
                                   Rect{Point{}, e.frame.size}};
    e.layer->draw(context);
  }
  glDisable(GL_SCISSOR_TEST);
}

bool View::display() {
  const std::shared_ptr<GLView> glView = glView_;
  return glView->display([this](GLView& gl) { compose(gl); });
}

void View::setNeedsDisplay() {
  if (composer_->pending.exchange(true)) return;
  // The task does not own the view: the view's last owner, wherever it lets go,
  // waits for a composition under way and stops the ones to come (~View).
  glView_->renderQueue()->async([composer = composer_] {
    composer->pending.store(false);
    View* view = composer->view.load();
    // Only a view whose GL is up composes here. A window's context is its render
    // thread's first task, so it is up (or failed) by now; a headless view shows
    // nothing until something reads it back, and that composes: no GL is brought
    // up for a picture nobody can see.
    if (view && view->glView_->hasContext()) view->display();
  });
}

ImageSnapshotRef View::snapshot() {
  PixelBufferRef pixels;
  const std::shared_ptr<GLView> glView = glView_;
  const bool ok = glView->display([this, &pixels](GLView& gl) {
    compose(gl);
    pixels = gl.readPixels();
  });
  if (!ok || !pixels) return nullptr;
  return ImageSnapshot::fromPixelBuffer(pixels);
}

}  // namespace zorva::platform
