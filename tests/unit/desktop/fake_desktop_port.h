/*
 * Replaces the desktop layer with plain memory: a test sets fields, runs the code and then reads
 * `calls` and `timers`. Time moves only when the test changes `now`, and an armed timer never
 * fires by itself. Moving the window, restoring it and releasing the view also change the fields
 * that later queries read.
 */
#pragma once
// A window, view and clock for the main window's and the watchdog's tests:
// it records what they ask for and answers from plain fields.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/desktop/desktop_port.h"

namespace kelvaris::testing {

class FakeDesktopPort : public DesktopPort {
 public:
  uint64_t now = 1000000;
  std::map<int, unsigned> timers;  // armed timers and their intervals
  std::vector<std::string> calls;  // everything else, in order
  // `view` answers for the controller and the view together, so the two cannot differ in a test.
  bool minimized = false, maximized = false, active = true, view = true;
  bool button_down = false, cursor_ok = true, reload_ok = true, create_ok = true;
  ScreenPoint cursor{500, 400}, origin{100, 50};
  int width = 1280, height = 820;

  uint64_t tick_count() override { return now; }
  // Arming an id again replaces its interval, so there is at most one timer for each id. Timers
  // are not logged in `calls`.
  void set_timer(int id, unsigned interval_ms) override { timers[id] = interval_ms; }
  void kill_timer(int id) override { timers.erase(id); }
  bool is_minimized() override { return minimized; }
  bool is_maximized() override { return maximized; }
  bool is_active() override { return active; }
  void restore() override {
    maximized = false;
    calls.push_back("restore");
  }
  bool client_size(int& w, int& h) override {
    w = width;
    h = height;
    return true;
  }
  bool left_button_down() override { return button_down; }
  bool cursor_position(ScreenPoint& point) override {
    // The point is filled in even when the call reports failure, so the result alone tells whether
    // it counts.
    point = cursor;
    return cursor_ok;
  }
  bool window_origin(ScreenPoint& point) override {
    point = origin;
    return true;
  }
  void move_window(ScreenPoint to) override {
    // Stored so that the next window_origin sees the new place and successive moves build on each
    // other.
    origin = to;
    calls.push_back("move " + std::to_string(to.x) + "," + std::to_string(to.y));
  }
  void quit_loop() override { calls.push_back("quit"); }
  bool has_controller() override { return view; }
  bool has_view() override { return view; }
  void set_view_visible(bool visible) override { calls.push_back(visible ? "show" : "hide"); }
  void set_view_bounds(int w, int h) override {
    calls.push_back("bounds " + std::to_string(w) + "x" + std::to_string(h));
  }
  void notify_parent_moved_and_redraw() override { calls.push_back("redraw"); }
  void run_probe(int32_t tag) override { calls.push_back("probe " + std::to_string(tag)); }
  bool reload_view() override {
    calls.push_back("reload");
    return reload_ok;
  }
  void release_view() override {
    // Both has_controller and has_view answer false from here on, until the test sets `view`
    // again.
    view = false;
    calls.push_back("release");
  }
  bool create_view() override {
    // Success only means that creation has begun. `view` stays as it was, and the test sets it
    // when the view is to arrive.
    calls.push_back("create");
    return create_ok;
  }
  void navigate_to_app_root() override { calls.push_back("navigate"); }
  void execute_script(const std::string& script) override { calls.push_back("script " + script); }
  void post_web_message(const std::string& json) override { calls.push_back("message " + json); }
  void show_error(const std::string& text) override { calls.push_back("error " + text); }
  void close_auth_window() override { calls.push_back("close auth window"); }
  void hide_browser_tabs() override { calls.push_back("hide tabs"); }
  void close_browser_tabs() override { calls.push_back("close tabs"); }
  void stop_all_runtime_jobs() override { calls.push_back("stop jobs"); }
  void reset_browser_tabs_on_profile_change() override { calls.push_back("reset tabs"); }

  bool armed(int id) const { return timers.count(id) != 0; }
  unsigned interval(int id) const {
    // Gives 0 for a timer that is not armed; use armed() to tell that from an interval of 0.
    auto it = timers.find(id);
    return it == timers.end() ? 0 : it->second;
  }
};

}  // namespace kelvaris::testing
