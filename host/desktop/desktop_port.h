#pragma once
// What the main window's procedure and the watchdog ask of the window, its
// view, the clock and the subsystems that live in the window's world. The
// desktop program implements it on GTK and WebKitGTK; tests use a fake.
#include <cstdint>
#include <string>

namespace kelvaris {

inline constexpr int TIMER_WINDOW_DRAG = 1;
inline constexpr int TIMER_HEALTH_CHECK_DEADLINE = 42;
inline constexpr int TIMER_HEALTH_CHECK_NEXT = 43;
inline constexpr int TIMER_PROFILE_SESSION = 74;

// Kinds of a view failure; a probe that was never answered counts as
// browser_exited.
inline constexpr int FAILED_BROWSER_EXITED = 0;
inline constexpr int FAILED_RENDER_EXITED = 1;
inline constexpr int FAILED_RENDER_UNRESPONSIVE = 2;
inline constexpr int FAILED_GPU_EXITED = 6;

struct ScreenPoint {
  int x = 0;
  int y = 0;
};

class DesktopPort {
 public:
  virtual ~DesktopPort() = default;

  // Clock and timers. A timer repeats until it is killed; setting an armed
  // timer again restarts it.
  virtual uint64_t tick_count() = 0;
  virtual void set_timer(int id, unsigned interval_ms) = 0;
  virtual void kill_timer(int id) = 0;

  // The main window.
  virtual bool is_minimized() = 0;
  virtual bool is_maximized() = 0;
  virtual bool is_active() = 0;  // the foreground window of the desktop
  virtual void restore() = 0;
  virtual bool client_size(int& width, int& height) = 0;
  virtual bool left_button_down() = 0;
  virtual bool cursor_position(ScreenPoint& point) = 0;
  virtual bool window_origin(ScreenPoint& point) = 0;
  virtual void move_window(ScreenPoint origin) = 0;
  virtual void quit_loop() = 0;

  // The main view. The controller is the view's place in the window; the view
  // is what runs the page. Both exist or neither.
  virtual bool has_controller() = 0;
  virtual bool has_view() = 0;
  virtual void set_view_visible(bool visible) = 0;
  virtual void set_view_bounds(int width, int height) = 0;
  virtual void notify_parent_moved_and_redraw() = 0;
  // Runs the probe script; its answer comes back to Watchdog::on_ui_probe_result
  // with `tag`.
  virtual void run_probe(int32_t tag) = 0;
  virtual bool reload_view() = 0;
  virtual void release_view() = 0;  // close the controller, drop view and environment
  virtual bool create_view() = 0;   // create_main_webview
  virtual void navigate_to_app_root() = 0;
  virtual void execute_script(const std::string& script) = 0;
  // Hands JSON text to the page's window.chrome.webview "message" listeners.
  virtual void post_web_message(const std::string& json) = 0;
  virtual void show_error(const std::string& text) = 0;

  // Neighbours in the window's world.
  virtual void close_auth_window() = 0;  // nothing when there is none
  virtual void hide_browser_tabs() = 0;
  virtual void close_browser_tabs() = 0;  // mark closed, close, empty, release the environment
  virtual void stop_all_runtime_jobs() = 0;
  virtual void reset_browser_tabs_on_profile_change() = 0;
};

}  // namespace kelvaris
