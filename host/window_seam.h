#pragma once
// The loopback routes' view of the main window ("/api/window" and
// "/api/window/state"). Whoever owns a window installs a control for it: the
// desktop program when its main window is created (and nullptr when the window
// is destroyed); kelvaris-headless a file-backed fake (host/headless_window.h).
// Without a control there is no window.
#include <memory>
#include <string_view>

namespace kelvaris {

class MainWindowControl {
 public:
  virtual ~MainWindowControl() = default;
  // Called on connection threads, any number at once: an implementation runs the
  // work on the window's own thread and waits for it (with a bound).
  //
  // Applies one of the page's window actions:
  //   "minimize"   minimises the window;
  //   "maximize"   restores it when maximised, maximises it otherwise;
  //   "close"      asks the window to close (as its close button would);
  //   "drag"       starts moving the window with the mouse (a maximised window is
  //                restored only when the move really starts);
  //   "notopmost"  places it behind always-on-top windows without moving,
  //                sizing or activating it;
  // any other action does nothing. Returns whether the window is maximised afterwards.
  virtual bool apply_action(std::string_view action) = 0;
  virtual bool is_maximized() = 0;
};

// Thread-safe; the previous control is released once no request uses it.
void set_main_window_control(std::shared_ptr<MainWindowControl> control);
std::shared_ptr<MainWindowControl> get_main_window_control();

}  // namespace kelvaris
