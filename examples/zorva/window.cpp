/*
 * Opens a plain Xlib window and keeps its connection, window and close atom in a private State. A
 * View can then draw into it through the EGL options that viewOptions returns. open is the only
 * way to get a HostWindow and returns null when there is no display. After that, pollClosed drains
 * the X events to learn whether the user closed the window, and the destructor destroys the window
 * and closes the connection. When built without Xlib, open always fails with a reason, and the
 * other methods only fill defaults or do nothing.
 */
#include "window.h"

#include <cstdlib>

#ifdef ZORVA_HOST_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace zorvahost {

namespace {
// EGL_PLATFORM_X11_KHR, without pulling EGL's headers into the host program.
constexpr uint32_t kEglPlatformX11 = 0x31D5;
}  // namespace

#ifdef ZORVA_HOST_X11

// Owned by the HostWindow; display and window stay valid until the destructor. closed stays true
// once set.
struct HostWindow::State {
  Display* display = nullptr;
  Window window = 0;
  Atom deleteWindow = 0;
  bool closed = false;
};

std::unique_ptr<HostWindow> HostWindow::open(int width, int height, const std::string& title, std::string* why) {
  const char* name = std::getenv("DISPLAY");
  // An unset or empty $DISPLAY fails before any Xlib call, with a reason the caller can show.
  if (!name || !*name) {
    if (why) *why = "no display ($DISPLAY is not set)";
    return nullptr;
  }
  // The view's render thread uses the same connection through EGL.
  XInitThreads();
  Display* display = XOpenDisplay(name);
  if (!display) {
    if (why) *why = std::string("cannot open display ") + name;
    return nullptr;
  }
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, unsigned(width), unsigned(height), 0,
                                      BlackPixel(display, screen), BlackPixel(display, screen));
  XStoreName(display, window, title.c_str());
  // StructureNotifyMask is what delivers the DestroyNotify that pollClosed watches for.
  XSelectInput(display, window, StructureNotifyMask);
  Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // With WM_DELETE_WINDOW set as a protocol, the window manager's close button sends a
  // ClientMessage instead of killing the client's connection.
  XSetWMProtocols(display, window, &deleteWindow, 1);
  XMapWindow(display, window);
  // Flushes the create, name and map requests so the window shows before the first pollClosed.
  XFlush(display);
  // The constructor is private, so the object is built with new here rather than with make_unique.
  auto host = std::unique_ptr<HostWindow>(new HostWindow());
  host->state_ = std::make_unique<State>();
  host->state_->display = display;
  host->state_->window = window;
  host->state_->deleteWindow = deleteWindow;
  return host;
}

HostWindow::~HostWindow() {
  // Guards against a HostWindow that has no State.
  if (!state_) return;
  XDestroyWindow(state_->display, state_->window);
  XCloseDisplay(state_->display);
}

zorva::platform::ViewOptions HostWindow::viewOptions() const {
  zorva::platform::ViewOptions options;
  options.nativePlatform = kEglPlatformX11;
  options.nativeDisplay = state_->display;
  options.nativeWindow = &state_->window;  // EGL's X11 platform takes a pointer to the Window
  options.label = "zorva.play.window";
  return options;
}

void HostWindow::resize(int width, int height) {
  XResizeWindow(state_->display, state_->window, unsigned(width), unsigned(height));
  XFlush(state_->display);
}

bool HostWindow::pollClosed() {
  // XPending returns the number of queued events without blocking, so the loop handles only what
  // is already there and then returns.
  while (XPending(state_->display) > 0) {
    XEvent event;
    XNextEvent(state_->display, &event);
    // For a WM_PROTOCOLS message, data.l[0] holds the protocol atom; other client messages are
    // ignored.
    if (event.type == ClientMessage && Atom(event.xclient.data.l[0]) == state_->deleteWindow) state_->closed = true;
    if (event.type == DestroyNotify) state_->closed = true;
  }
  return state_->closed;
}

#else  // built without Xlib: always headless

struct HostWindow::State {};

std::unique_ptr<HostWindow> HostWindow::open(int, int, const std::string&, std::string* why) {
  if (why) *why = "built without X11 support";
  return nullptr;
}
HostWindow::~HostWindow() = default;
// Only the platform is set; there is no display or window for a view to draw into.
zorva::platform::ViewOptions HostWindow::viewOptions() const {
  zorva::platform::ViewOptions options;
  options.nativePlatform = kEglPlatformX11;
  return options;
}
void HostWindow::resize(int, int) {}
bool HostWindow::pollClosed() { return false; }

#endif

}  // namespace zorvahost
