#pragma once

// A plain window on the host's X11 display for a view to draw into
// (View::make with viewOptions()). Hosts without a display, or built without
// Xlib, get none and stay headless.

#include <zorva/platform/View.h>

#include <memory>
#include <string>

namespace zorvahost {

class HostWindow {
 public:
  // A window of the given size, shown; null when there is no display to open
  // ($DISPLAY unset or unreachable), with the reason in *why.
  static std::unique_ptr<HostWindow> open(int width, int height, const std::string& title, std::string* why);
  ~HostWindow();
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  // What View::make takes to draw into this window.
  zorva::platform::ViewOptions viewOptions() const;
  // Asks the window manager for a new size (the view follows at its next
  // composition).
  void resize(int width, int height);
  // Handles the window's pending events; true once the user closed it.
  bool pollClosed();

  struct State;

 private:
  HostWindow() = default;
  std::unique_ptr<State> state_;
};

}  // namespace zorvahost
