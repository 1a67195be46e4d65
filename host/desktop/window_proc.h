#pragma once
// The main window's behaviour as one state machine on the main thread: size,
// activation and power events, its timers, the page-requested drag, dropped
// files, profile changes and the teardown. The desktop program feeds it GTK's
// events; other threads reach it only through the post_* functions.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host/desktop/desktop_port.h"
#include "host/desktop/watchdog.h"

namespace kelvaris {

// What the dropped-file importer hands to the page.
struct DropResult {
  std::string file_name;
  std::string content;
  nlohmann::json image;
};

enum class SizeKind { minimized, other };
enum class PowerEvent { suspend, resume, other };

class MainWindow {
 public:
  explicit MainWindow(DesktopPort& port) : port_(port), watchdog_(port) {}

  Watchdog& watchdog() { return watchdog_; }

  void on_size(SizeKind kind);
  void on_activate(bool active);
  void on_power(PowerEvent event);
  void on_timer(int id);
  void on_start_drag();
  void on_file_dropped(std::unique_ptr<DropResult> result);
  void on_webview_failed(int32_t generation, int kind);
  void on_profile_changed();
  void on_web_message_out(const std::string& json);
  void on_destroy();
  // The view was configured and sent to the app root: first probe in 15 s.
  void on_view_navigated();

  bool shutting_down() const { return shutting_down_; }
  bool drag_active() const { return drag_active_; }

 private:
  void check_profile_session();
  void drag_step();

  DesktopPort& port_;
  Watchdog watchdog_;
  uint64_t last_deactivated_tick_ = 0;
  bool drag_active_ = false;
  ScreenPoint drag_start_cursor_;
  ScreenPoint drag_start_origin_;
  bool shutting_down_ = false;
};

// --- Reaching the main thread -------------------------------------------------
// The desktop program installs the poster (a task on its main loop) and the
// window; without them the posts do nothing. Thread-safe.
using MainThreadPoster = std::function<void(std::function<void()>)>;
void set_main_thread_poster(MainThreadPoster poster);
void set_main_window_logic(MainWindow* window);  // main thread only
bool post_to_main_thread(std::function<void()> task);

// The four messages other threads send to the main window.
void post_file_dropped(std::unique_ptr<DropResult> result);
void post_start_drag();
void post_webview_failed(int32_t generation, int kind);
void post_profile_changed();
// A message for the page (JSON text, the data of its "message" event); it is
// dropped when there is no view.
void post_main_web_message(std::string json);

}  // namespace kelvaris
