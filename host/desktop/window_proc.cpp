/*
 * Window events come in here and leave as calls on the port and the watchdog. Minimising, waking
 * and a long absence mark the view for a new layout, and returning to the window sets a short
 * timer whose firing lets the watchdog probe the page. A drag is a timer too, polling the pointer
 * until the button is up. Other threads wrap their message in a task for the installed poster; the
 * window pointer is read only when that task runs, so messages that arrive after the teardown fall
 * away.
 */
#include "host/desktop/window_proc.h"

#include <mutex>

#include "host/core/globals.h"
#include "host/core/profile.h"
#include "host/server/server.h"
#include "host/desktop/view_rules.h"

namespace kelvaris {
namespace {
// Timers restart when set again, so a burst of resize and focus events ends in one probe, 750 ms
// after the last of them.
constexpr unsigned come_back_probe_ms = 750;
constexpr unsigned first_probe_ms = 15000;
constexpr unsigned drag_step_ms = 10;
constexpr uint64_t long_absence_ms = 60000;

std::mutex poster_mutex;
MainThreadPoster main_thread_poster;
MainWindow* main_window_logic = nullptr;  // touched on the main thread only
}  // namespace

// Minimising hides the view and leaves a mark; the next other size lays the view out and, finding
// the mark, schedules a probe. A plain resize without the mark only lays out.
void MainWindow::on_size(SizeKind kind) {
  if (kind == SizeKind::minimized) {
    watchdog_.reset_ui_probe();
    watchdog_.main_webview_relayout_pending = true;
    if (port_.has_controller()) port_.set_view_visible(false);
    return;
  }
  watchdog_.layout_main_webview(false);
  if (watchdog_.main_webview_relayout_pending) {
    port_.set_timer(TIMER_HEALTH_CHECK_NEXT, come_back_probe_ms);
  }
}

void MainWindow::on_activate(bool active) {
  if (!active) {
    last_deactivated_tick_ = port_.tick_count();
    watchdog_.reset_ui_probe();
    return;
  }
  // Zero means the window has not been deactivated yet. Left at tick 100000 and entered at 160000,
  // the difference is 60000 and the mark is set; at 159999 it is not. The probe below is scheduled
  // in both cases.
  if (last_deactivated_tick_ != 0 &&
      port_.tick_count() - last_deactivated_tick_ >= long_absence_ms) {
    watchdog_.main_webview_relayout_pending = true;
  }
  port_.set_timer(TIMER_HEALTH_CHECK_NEXT, come_back_probe_ms);
}

void MainWindow::on_power(PowerEvent event) {
  if (event == PowerEvent::suspend) {
    watchdog_.reset_ui_probe();
  } else if (event == PowerEvent::resume) {
    // Waking does not rely on a suspend event having come first: the probe is reset here again
    // before the layout and the new check.
    watchdog_.reset_ui_probe();
    watchdog_.layout_main_webview(true);
    watchdog_.main_webview_relayout_pending = true;
    port_.set_timer(TIMER_HEALTH_CHECK_NEXT, come_back_probe_ms);
  }
}

void MainWindow::on_timer(int id) {
  switch (id) {
    case TIMER_PROFILE_SESSION:
      check_profile_session();
      return;
    case TIMER_HEALTH_CHECK_NEXT:
      watchdog_.on_next_probe_timer();
      return;
    case TIMER_HEALTH_CHECK_DEADLINE:
      watchdog_.on_probe_deadline_timer();
      return;
    case TIMER_WINDOW_DRAG:
      // A tick that arrives after the drag has ended is ignored.
      if (drag_active_) drag_step();
      return;
    default:
      return;
  }
}

void MainWindow::check_profile_session() {
  const ProfileRef snapshot = get_active_profile();
  // Without a view a lapsed session stays; the request gates refuse it meanwhile.
  if (is_profile_ref_usable(snapshot) || !port_.has_view()) return;
  // The profile is switched before the navigation, so the reloaded page does not start under the
  // lapsed one.
  switch_active_profile("");
  port_.navigate_to_app_root();
}

void MainWindow::on_start_drag() {
  ScreenPoint cursor;
  // A drag request can arrive late, after the button was released; starting then would be
  // pointless, so it is dropped.
  if (!port_.left_button_down() || !port_.cursor_position(cursor)) return;
  if (port_.is_maximized()) port_.restore();
  ScreenPoint origin;
  if (!port_.window_origin(origin)) return;
  // The state is written only once the readings have succeeded, so a failed start leaves no
  // half-set drag.
  drag_start_cursor_ = cursor;
  drag_start_origin_ = origin;
  drag_active_ = true;
  port_.set_timer(TIMER_WINDOW_DRAG, drag_step_ms);
}

void MainWindow::drag_step() {
  if (!port_.left_button_down()) {
    drag_active_ = false;
    port_.kill_timer(TIMER_WINDOW_DRAG);
    return;
  }
  ScreenPoint cursor;
  if (!port_.cursor_position(cursor)) return;
  // Each position is computed from the start, not from the last step, so skipped steps add no
  // error. With the origin at 100,50 and the cursor moved from 400,60 to 430,45, the window goes
  // to 130,35.
  port_.move_window({drag_start_origin_.x + cursor.x - drag_start_cursor_.x,
                     drag_start_origin_.y + cursor.y - drag_start_cursor_.y});
}

void MainWindow::on_file_dropped(std::unique_ptr<DropResult> result) {
  if (!result || !port_.has_view()) return;
  port_.execute_script(
      build_attach_native_script(result->file_name, result->content, result->image));
}

void MainWindow::on_webview_failed(int32_t generation, int kind) {
  // A report from a view released since then is stale.
  if (generation == watchdog_.main_webview_generation) watchdog_.recover_main_webview(kind);
}

void MainWindow::on_profile_changed() {
  port_.close_auth_window();
  port_.reset_browser_tabs_on_profile_change();
}

void MainWindow::on_web_message_out(const std::string& json) {
  if (port_.has_view()) port_.post_web_message(json);
}

void MainWindow::on_view_navigated() { port_.set_timer(TIMER_HEALTH_CHECK_NEXT, first_probe_ms); }

void MainWindow::on_destroy() {
  port_.close_auth_window();
  shutting_down_ = true;
  port_.hide_browser_tabs();
  port_.close_browser_tabs();
  port_.stop_all_runtime_jobs();
  app_running.store(false);
  // The loop is ended last, when tabs and jobs have been stopped, because its return lets the
  // program go on to its own teardown.
  port_.quit_loop();
}

void set_main_thread_poster(MainThreadPoster poster) {
  std::lock_guard lock(poster_mutex);
  main_thread_poster = std::move(poster);
}

void set_main_window_logic(MainWindow* window) { main_window_logic = window; }

bool post_to_main_thread(std::function<void()> task) {
  // The lock is held during the call, so a poster that has been replaced is no longer in use once
  // the setter returns. The poster must therefore only queue the task: running it at once would
  // deadlock if the task posted again. True means queued, not done.
  std::lock_guard lock(poster_mutex);
  if (!main_thread_poster) return false;
  main_thread_poster(std::move(task));
  return true;
}

namespace {
// Runs `action` on the main thread against the window, when there still is one.
template <typename Action>
void post_to_window(Action action) {
  post_to_main_thread([action = std::move(action)]() mutable {
    // Checked when the task runs, not when it is posted, since the window may go in between.
    if (main_window_logic) action(*main_window_logic);
  });
}
}  // namespace

void post_file_dropped(std::unique_ptr<DropResult> result) {
  if (!result) return;
  // std::function needs a copyable task, which a captured unique_ptr would prevent. The shared
  // pointer carries the result, and its contents are moved out on the main thread.
  std::shared_ptr<DropResult> shared(std::move(result));
  post_to_window([shared](MainWindow& window) mutable {
    window.on_file_dropped(std::make_unique<DropResult>(std::move(*shared)));
  });
}

void post_start_drag() {
  post_to_window([](MainWindow& window) { window.on_start_drag(); });
}

void post_webview_failed(int32_t generation, int kind) {
  post_to_window(
      [generation, kind](MainWindow& window) { window.on_webview_failed(generation, kind); });
}

void post_main_web_message(std::string json) {
  post_to_window([json = std::move(json)](MainWindow& window) { window.on_web_message_out(json); });
}

void post_profile_changed() {
  post_to_window([](MainWindow& window) { window.on_profile_changed(); });
}

}  // namespace kelvaris
