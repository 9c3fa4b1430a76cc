#pragma once

// An OpenGL ES view over an EGL surface: a window surface when the host hands
// over a native window, otherwise an off-screen pbuffer (headless).
//
// The EGL context belongs to the view's render thread: it is created there,
// stays current there, and every GL call for the view runs there. display()
// hops onto that thread, runs the drawing, and presents (swaps) a window
// surface. From another thread, never call GL for the view directly.
//
//   GLViewOptions options;
//   options.width = 1280;
//   options.height = 720;
//   auto view = GLView::make(options, &error);   // the context comes up meanwhile
//   view->display([&](GLView& v) {
//     glClearColor(0, 0, 0, 1);
//     glClear(GL_COLOR_BUFFER_BIT);
//     v.drawImage(*frame, placement, GLRect{0, 0, w, h});
//   });
//   PixelBufferRef snapshot = view->readPixels();
//
// Coordinates in pixels, origin at the bottom left (as glViewport). Images
// keep their first row at the top when drawn.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <zorva/platform/Export.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>

namespace zorva::platform {

struct GLRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const GLRect&) const = default;
};

struct GLViewOptions {
  // Size of the off-screen surface. A window surface takes the window's size.
  int width = 0;
  int height = 0;
  // OpenGL ES major version of the context: 3 or 2.
  int glesMajorVersion = 3;
  // A window, as EGL's platform functions take them: nativePlatform is the
  // EGL platform enum (EGL_PLATFORM_X11_KHR, EGL_PLATFORM_WAYLAND_KHR,
  // EGL_PLATFORM_GBM_KHR, ...), nativeDisplay the platform's display
  // (Display*, wl_display*, gbm_device*) and nativeWindow what
  // eglCreatePlatformWindowSurface takes (a pointer to the X11 Window,
  // wl_egl_window*, gbm_surface*). The host keeps them alive longer than the
  // view. Without a nativeWindow the view is headless.
  uint32_t nativePlatform = 0;
  void* nativeDisplay = nullptr;
  void* nativeWindow = nullptr;
  // Label of the render thread's queue.
  std::string label = "gl.render";
};

class GLView;

// Draws the view's content; display() calls it on the render thread with the
// context current and the view's framebuffer bound.
class GLViewDelegate {
 public:
  virtual ~GLViewDelegate() = default;
  virtual void drawInRect(GLView& view, const GLRect& rect) = 0;
};

class ZORVA_EXPORT GLView : public std::enable_shared_from_this<GLView> {
 public:
  static constexpr int kMaxDimension = 16384;

  // Starts a render thread and returns without waiting for the surface and
  // the context (a driver takes a while to start: a software renderer about a
  // second, and tens of MiB), so the caller goes on meanwhile. A window's
  // context is the render thread's first task. A headless view's comes up the
  // first time it is needed, by display(), readPixels() or waitForContext(): a
  // view nothing draws into or reads from loads no driver. Every call that
  // needs the context waits for it. Null, with the reason in *error when error
  // is set, for options that cannot make a view (a version other than 2 or 3,
  // a headless size out of range, a window without its platform); a context
  // the driver cannot make shows in waitForContext(), and its view draws
  // nothing (display() is false, readPixels() null).
  static std::shared_ptr<GLView> make(const GLViewOptions& options, std::string* error = nullptr);

  // Brings the context up if it is not (a headless view's is made here when
  // nothing needed it before) and waits for it: true when it is up, or false
  // with the driver's reason in *error when error is set.
  bool waitForContext(std::string* error = nullptr) const;
  // Whether the context is up now; never waits and never brings it up.
  bool hasContext() const;

  // Releases every GL and EGL object on the render thread (after the task
  // running there, if any), then lets the render queue go. When the view held
  // it last the render thread is joined; called on the render thread itself,
  // the thread ends on its own once the task under way returns (a thread cannot
  // join itself). Whoever else holds renderQueue() keeps the thread until it
  // lets go; its tasks then run without the view's context.
  ~GLView();
  GLView(const GLView&) = delete;
  GLView& operator=(const GLView&) = delete;

  bool isHeadless() const;
  int glesMajorVersion() const;
  // The drawable's size in pixels (a window's current size; 0 for a window
  // until its context is up).
  int drawableWidth() const;
  int drawableHeight() const;
  // Points are pixels here.
  double contentScaleFactor() const { return 1.0; }

  // Resizes the off-screen surface (its content is lost), or the one to be
  // made when the context is not up yet. False for a window or a size of 0 or
  // above kMaxDimension.
  bool setDrawableSize(int width, int height);

  // Runs draw on the render thread with the context current, the view's
  // framebuffer bound and the viewport covering the drawable, then presents a
  // window surface. Waits for the drawing to end. False (draw not run) when
  // the context cannot be made current, or when presenting fails.
  bool display(const std::function<void(GLView& view)>& draw);

  // display() through the delegate, held weakly. False without a delegate.
  bool display();
  void setDelegate(std::weak_ptr<GLViewDelegate> delegate);

  // The drawable's pixels as a BGRA buffer, first row at the top. Called
  // inside a draw function it reads the frame just drawn (a window's content
  // after a swap is undefined). Null when nothing can be read.
  PixelBufferRef readPixels();

  // Render thread only (inside display()): draws image's fromRect (image
  // pixels, origin bottom left) scaled into inRect of the drawable. BGRA,
  // RGBA and 32ARGB buffers are taken, and the planes of I420 and NV12
  // pictures, which the shader turns into RGB in the picture's ycbcrColor().
  // False when called off the render thread, for an empty rectangle or when
  // the upload fails.
  bool drawImage(const PixelBuffer& image, const GLRect& inRect, const GLRect& fromRect);
  // The same with fromRect turned by quarter turns counter-clockwise (as
  // imageRotate90 counts them; taken modulo 4) and then mirrored left to right
  // when asked, so that inRect shows what the turned picture shows.
  bool drawImage(const PixelBuffer& image, const GLRect& inRect, const GLRect& fromRect,
                 int quarterTurnsCounterClockwise, bool mirrored);

  // Whether the calling thread is the view's render thread.
  bool isRenderThread() const;
  // The render thread's queue. Its tasks run with the view's context current
  // once it is up (see make(); use display() to draw into the drawable).
  std::shared_ptr<SerialQueue> renderQueue() const { return queue_; }

  struct State;

 private:
  GLView();

  std::shared_ptr<SerialQueue> queue_;
  std::unique_ptr<State> state_;
};

}  // namespace zorva::platform
