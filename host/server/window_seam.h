#pragma once
// The loopback routes' view of the main window ("/api/window" and
// "/api/window/state"). Whoever owns a window installs a control for it: the
// desktop program once its main window exists; kelvaris-headless a
// file-backed fake (host/desktop/headless_window.h). Without a control, or when the
// control reports none, there is no window.
#include <memory>
#include <string_view>

namespace kelvaris {

// What a window action or query found: whether the window exists, and whether
// it is maximised (after the action).
struct WindowReport {
  bool exists = false;
  bool maximized = false;
};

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
  // any other action does nothing (but still reports).
  virtual WindowReport apply_action(std::string_view action) = 0;
  // The window's state, changing nothing.
  virtual WindowReport report() = 0;
  // A Yes/No question owned by the window (question icon, No the default),
  // waited for as long as the user takes; true only for Yes. A window that
  // cannot ask answers No.
  virtual bool ask_question(std::string_view caption, std::string_view text) {
    (void)caption;
    (void)text;
    return false;
  }
};

// Thread-safe; the previous control is released once no request uses it.
void set_main_window_control(std::shared_ptr<MainWindowControl> control);
std::shared_ptr<MainWindowControl> get_main_window_control();

}  // namespace kelvaris
