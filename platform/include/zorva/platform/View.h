#pragma once

// Views and layers: the host's drawing area and the pictures stacked in it.
//
// A View is a rectangle that shows an ordered list of layers (a camera preview, a
// video renderer's picture, an HLS picture). One GLView composes them when the
// view draws: the view is cleared to its background colour, then every visible
// layer draws into its frame, in order of zPosition and, at equal zPosition, of
// its place in the list (later ones on top). A layer draws nothing outside its
// frame.
//
//   auto view = View::makeHeadless(640, 360, &error);   // or View::make(options)
//   auto layer = Layer::make();
//   layer->setFrame(Rect::make(0, 0, 640, 360));
//   layer->setContents(pixelBuffer);                     // shown with contentsGravity
//   view->insertLayer(layer, 0);                         // at the bottom
//   view->display();                                     // compose now
//   view->snapshot()->writePNG("view.png");
//
// A change to a view or to one of its layers asks for a composition soon
// (setNeedsDisplay); display() composes at once and waits.
//
// Backings: a window the host hands over (EGL on the host's display), or
// headless, an off-screen EGL pbuffer of the view's size (what tests and the demo
// use). A headless view brings its GL up only when a picture must be made:
// display(), snapshot() or waitForContext(). Until then a change composes
// nothing (nothing could show it) and no GL driver is loaded, so a player
// drawing into an off-screen view nobody reads back costs no GL at all.
// Coordinates are points with the origin at the top left; a point is a pixel
// (screenScale() is 1).
//
// Threads: every operation may be called from any thread. GL work runs on the
// view's render thread (GLView): the composition, every Layer::draw, and the
// creation and destruction of the context. A layer may be in one view at a time.
// display(), snapshot() and the last release of a view wait for the render
// thread: never make them while holding a lock that a layer's draw() takes (see
// ~View).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/platform/Export.h>
#include <zorva/platform/GLView.h>
#include <zorva/platform/Geometry.h>
#include <zorva/platform/ImageOps.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::platform {

// How a picture fills a layer (the video gravities of the capture preview and
// media player layers, also used for a layer's contents):
// the whole layer, stretched;
inline constexpr char kLayerVideoGravityResize[] = "AVLayerVideoGravityResize";
// as large as fits with its aspect ratio kept, centred (bars where it does not fill);
inline constexpr char kLayerVideoGravityResizeAspect[] = "AVLayerVideoGravityResizeAspect";
// covering the layer with its aspect ratio kept, centred (what overflows is cut).
inline constexpr char kLayerVideoGravityResizeAspectFill[] = "AVLayerVideoGravityResizeAspectFill";

// Whether gravity is one of the three above.
ZORVA_EXPORT bool isLayerVideoGravity(std::string_view gravity);

// Where a picture of contentSize lands in bounds under gravity. The zero
// rectangle for an empty size or bounds, or an unknown gravity.
ZORVA_EXPORT Rect rectForGravity(const Size& contentSize, const Rect& bounds, std::string_view gravity);

// How a layer's frame follows its view's size (UIKit's autoresizing values):
// a flexible width or height grows and shrinks by as much as the view does.
enum LayerAutoresizing : uint32_t {
  kLayerAutoresizingNone = 0,
  kLayerAutoresizingFlexibleWidth = 1u << 1,
  kLayerAutoresizingFlexibleHeight = 1u << 4,
};

// An RGBA colour, components 0 to 1.
struct Color {
  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 0;

  static constexpr Color clear() { return Color{}; }
  static constexpr Color black() { return Color{0, 0, 0, 1}; }
  bool operator==(const Color&) const = default;
};

class View;
class Layer;
using LayerRef = std::shared_ptr<Layer>;
using ViewRef = std::shared_ptr<View>;

// What a layer draws with, on the render thread.
struct ZORVA_EXPORT LayerDrawContext {
  // The view's GL view: its context is current and its framebuffer bound.
  GLView& glView;
  // The layer's frame in drawable pixels, origin at the bottom left (as
  // GLView::drawImage takes it). The scissor test limits drawing to it.
  GLRect rect;
  // The layer's bounds: (0, 0) at its top left, its frame's size.
  Rect bounds;

  // A rectangle of the layer's own coordinates in drawable pixels.
  GLRect toDrawable(const Rect& inLayer) const;
  // Draws the whole image into a rectangle of the layer's coordinates.
  bool drawImage(const PixelBuffer& image, const Rect& inLayer) const;
};

// A picture in a view. A plain layer fills its frame with its background colour
// and shows its contents (a BGRA, RGBA or 32ARGB pixel buffer, or an I420 or
// NV12 picture's planes, as GLView::drawImage takes them) placed by its
// contents gravity. Subclasses draw what they like by overriding draw().
class ZORVA_EXPORT Layer : public std::enable_shared_from_this<Layer> {
 public:
  static LayerRef make();
  virtual ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Where the layer sits in its view's coordinates (the zero rectangle at
  // first). A frame that is not finite, or has a negative size, is refused.
  Rect frame() const;
  bool setFrame(const Rect& frame);
  // (0, 0) and the frame's size.
  Rect bounds() const;
  // kLayerAutoresizingNone at first; other bits are ignored.
  uint32_t autoresizingMask() const;
  void setAutoresizingMask(uint32_t mask);

  // Stacking order within the view: higher is in front. 0 at first.
  double zPosition() const;
  void setZPosition(double zPosition);

  bool isHidden() const;
  void setHidden(bool hidden);

  // Clear at first (nothing drawn). Covers the frame, alpha and all: it is not
  // blended with what lies below.
  Color backgroundColor() const;
  void setBackgroundColor(const Color& color);

  // The picture shown (none at first), drawn over the background.
  PixelBufferRef contents() const;
  void setContents(PixelBufferRef contents);
  // kLayerVideoGravityResize at first; false (nothing changes) for another value.
  std::string contentsGravity() const;
  bool setContentsGravity(std::string_view gravity);

  // The view the layer is in, or null.
  ViewRef superview() const;
  // Takes the layer out of its view (nothing happens when it is in none).
  void removeFromSuperlayer();
  // Asks the view (if any) to compose again soon.
  void setNeedsDisplay();

 protected:
  Layer();

  // Render thread: draws the layer. The default fills the background colour and
  // draws the contents.
  virtual void draw(const LayerDrawContext& context);
  // Render thread: fills the frame with the background colour (if not clear).
  void drawBackground(const LayerDrawContext& context) const;

  // After the layer has moved into a view (view set) or out of one (null); on the
  // thread that moved it, with no lock of the view held.
  virtual void didMoveToView(const ViewRef& view) {}

 private:
  friend class View;

  mutable Mutex mutex_;
  Rect frame_ ZORVA_GUARDED_BY(mutex_);
  uint32_t autoresizing_ ZORVA_GUARDED_BY(mutex_) = kLayerAutoresizingNone;
  double zPosition_ ZORVA_GUARDED_BY(mutex_) = 0;
  bool hidden_ ZORVA_GUARDED_BY(mutex_) = false;
  Color background_ ZORVA_GUARDED_BY(mutex_);
  PixelBufferRef contents_ ZORVA_GUARDED_BY(mutex_);
  std::string gravity_ ZORVA_GUARDED_BY(mutex_) = kLayerVideoGravityResize;
  std::weak_ptr<View> view_ ZORVA_GUARDED_BY(mutex_);
};

struct ViewOptions {
  // The size of a headless view, in points.
  double width = 0;
  double height = 0;
  // OpenGL ES major version of the view's context: 3 or 2.
  int glesMajorVersion = 3;
  // A window of the host's, as GLViewOptions takes it; without nativeWindow the
  // view is headless. The host keeps the window alive longer than the view.
  uint32_t nativePlatform = 0;
  void* nativeDisplay = nullptr;
  void* nativeWindow = nullptr;
  // Label of the render thread.
  std::string label = "zorva.view.render";
};

class ZORVA_EXPORT View : public std::enable_shared_from_this<View> {
 public:
  // The view at once: a window view's GL context comes up on the render
  // thread meanwhile, a headless view's when it is first needed (see
  // GLView::make), so a player can connect in the meantime. Null for options
  // that cannot make a view (a bad size), with the reason in *error when set.
  // Whether the context came up (no EGL, no driver) waitForContext() tells; a
  // view without one draws nothing. A window view takes its window's size once
  // the context is up (its bounds are empty until then) and then shows its
  // background.
  static ViewRef make(const ViewOptions& options, std::string* error = nullptr);
  static ViewRef makeHeadless(double width, double height, std::string* error = nullptr);

  // Brings the view's GL context up if it is not (a headless view's is made
  // here unless a display() or snapshot() made it before) and waits for it:
  // true when it is up, or false with the reason in *error when set. A host
  // that will read a headless view back may call it early (from any thread),
  // so that the driver's start does not hold up the first snapshot.
  bool waitForContext(std::string* error = nullptr) const { return glView_->waitForContext(error); }

  // Stops the compositions asked for and waits for one under way (unless
  // called on the render thread, where none can be), takes every layer out,
  // then lets the GL view go: the context goes on the render thread, which is
  // then joined (see ~GLView).
  //
  // So whoever drops the last reference waits for the composition under way,
  // and with it for every layer's draw(). Dropping it while holding a lock
  // that a draw() takes (a renderer's frame lock, say) deadlocks: that draw
  // waits for the lock, the release waits for the draw. Let the view go after
  // unlocking (move the reference out under the lock, reset it outside).
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  bool isHeadless() const;

  // (0, 0) and the view's size. A window view takes its window's size at each
  // composition (its autoresizing layers follow).
  Rect bounds() const;
  // Resizes a headless view (its surface with it), and the layers that follow
  // its size. False for a window view, or a size that is not a whole number of
  // pixels from 1 to GLView::kMaxDimension.
  bool setSize(double width, double height);

  // A hidden view shows nothing, not even its background.
  bool isHidden() const;
  void setHidden(bool hidden);
  // Opaque black at first.
  Color backgroundColor() const;
  void setBackgroundColor(const Color& color);

  // The layers in list order (bottom first, before zPosition is applied).
  std::vector<LayerRef> layers() const;
  // Puts the layer at the end of the list (on top). A layer in another view
  // leaves that one first; a layer already here moves.
  void addLayer(const LayerRef& layer);
  // Puts the layer at index of the list (0 is the bottom; an index past the end
  // appends). As addLayer otherwise.
  void insertLayer(const LayerRef& layer, size_t index);
  // Takes the layer out when it is in this view.
  void removeLayer(const LayerRef& layer);

  // The GL view that composes the layers.
  const std::shared_ptr<GLView>& glView() const { return glView_; }
  // The render thread's queue: a task run there may use the view's context
  // once it is up.
  std::shared_ptr<SerialQueue> renderQueue() const { return glView_->renderQueue(); }

  // Composes the layers now and waits for it. False when the context cannot draw.
  bool display();
  // Composes the layers soon on the render thread; calls made before that
  // composition starts share it. A headless view whose context is not up
  // composes nothing (its first display() or snapshot() composes).
  void setNeedsDisplay();

  // Composes the layers and reads back what the view shows. Null on failure.
  ImageSnapshotRef snapshot();
  // Compositions made so far (display(), snapshot() and those asked for), for
  // figures and tests.
  uint64_t compositionCount() const { return compositions_.load(); }

 private:
  View() = default;
  void compose(GLView& glView);
  void attach(const LayerRef& layer, size_t index, bool append);
  void detach(const LayerRef& layer);
  // Sets the size and lets the autoresizing layers follow.
  void resizeLocked(const Size& size) ZORVA_REQUIRES(mutex_);

  // What a composition asked for by setNeedsDisplay reaches the view through;
  // the view empties it when it goes.
  struct Composer {
    std::atomic<View*> view{nullptr};
    std::atomic<bool> pending{false};
  };

  std::shared_ptr<GLView> glView_;
  std::shared_ptr<Composer> composer_ = std::make_shared<Composer>();
  std::atomic<uint64_t> compositions_{0};

  mutable Mutex mutex_;
  bool headless_ = true;
  Size size_ ZORVA_GUARDED_BY(mutex_);
  bool hidden_ ZORVA_GUARDED_BY(mutex_) = false;
  Color background_ ZORVA_GUARDED_BY(mutex_) = Color::black();
  std::vector<LayerRef> layers_ ZORVA_GUARDED_BY(mutex_);
};

}  // namespace zorva::platform
