#include "host/desktop/watchdog.h"

#include "host/core/globals.h"

namespace kelvaris {
namespace {
constexpr unsigned probe_timeout_ms = 15000;
constexpr unsigned next_after_good_ms = 30000;
constexpr unsigned next_after_wrong_ms = 3000;
constexpr unsigned next_after_reload_ms = 15000;
}  // namespace

bool Watchdog::is_main_window_foreground() {
  return app_running.load() && !port_.is_minimized() && port_.is_active();
}

void Watchdog::layout_main_webview(bool force) {
  if (!port_.has_controller()) return;
  int width = 0, height = 0;
  if (port_.is_minimized() || !port_.client_size(width, height) || width < 1 || height < 1) {
    port_.set_view_visible(false);
    return;
  }
  if (force) port_.set_view_visible(false);
  port_.set_view_bounds(width, height);
  port_.set_view_visible(true);
  if (force) port_.notify_parent_moved_and_redraw();
}

void Watchdog::start_ui_probe() {
  if (!port_.has_view() || health_check_pending || !is_main_window_foreground()) return;
  const int32_t tag = ++health_check_generation;
  health_check_pending = true;
  health_check_deadline = port_.tick_count() + probe_timeout_ms;
  port_.set_timer(TIMER_HEALTH_CHECK_DEADLINE, probe_timeout_ms);
  port_.run_probe(tag);
}

void Watchdog::on_ui_probe_result(int32_t tag, bool succeeded, std::string_view result) {
  if (tag != health_check_generation || !succeeded) return;
  if (result == "true") {
    ++health_check_generation;
    health_check_pending = false;
    port_.kill_timer(TIMER_HEALTH_CHECK_DEADLINE);
    health_check_failed_once = false;
    port_.set_timer(TIMER_HEALTH_CHECK_NEXT, next_after_good_ms);
    return;
  }
  // A second wrong answer leaves the probe pending: its deadline rebuilds the view.
  if (health_check_failed_once) return;
  ++health_check_generation;
  health_check_pending = false;
  port_.kill_timer(TIMER_HEALTH_CHECK_DEADLINE);
  main_webview_relayout_pending = true;
  health_check_failed_once = true;
  port_.set_timer(TIMER_HEALTH_CHECK_NEXT, next_after_wrong_ms);
}

void Watchdog::reset_ui_probe() {
  ++health_check_generation;
  health_check_pending = false;
  port_.kill_timer(TIMER_HEALTH_CHECK_DEADLINE);
  port_.kill_timer(TIMER_HEALTH_CHECK_NEXT);
  health_check_failed_once = false;
}

void Watchdog::release_main_webview() {
  ++main_webview_generation;
  ++health_check_generation;
  health_check_pending = false;
  port_.kill_timer(TIMER_HEALTH_CHECK_DEADLINE);
  port_.kill_timer(TIMER_HEALTH_CHECK_NEXT);
  health_check_failed_once = false;
  port_.release_view();
}

void Watchdog::recover_main_webview(int kind) {
  if (!port_.has_view() || !app_running.load()) return;
  switch (kind) {
    case FAILED_RENDER_EXITED:
      reset_ui_probe();
      if (port_.reload_view()) {
        port_.set_timer(TIMER_HEALTH_CHECK_NEXT, next_after_reload_ms);
        return;
      }
      [[fallthrough]];
    case FAILED_BROWSER_EXITED:
      port_.close_auth_window();
      release_main_webview();
      if (!port_.create_view()) port_.show_error(recover_failed_message);
      return;
    case FAILED_RENDER_UNRESPONSIVE:
      start_ui_probe();
      return;
    case FAILED_GPU_EXITED:
      layout_main_webview(true);
      return;
    default:
      return;
  }
}

void Watchdog::on_next_probe_timer() {
  port_.kill_timer(TIMER_HEALTH_CHECK_NEXT);
  if (!is_main_window_foreground() || !port_.has_view()) return;
  if (main_webview_relayout_pending) layout_main_webview(true);
  main_webview_relayout_pending = false;
  start_ui_probe();
}

void Watchdog::on_probe_deadline_timer() {
  if (!health_check_pending) return;
  // A timer that fires a little before the deadline by the tick count waits
  // for its next round.
  if (port_.tick_count() < health_check_deadline) return;
  ++health_check_generation;
  health_check_pending = false;
  port_.kill_timer(TIMER_HEALTH_CHECK_DEADLINE);
  if (is_main_window_foreground()) recover_main_webview(FAILED_BROWSER_EXITED);
}

}  // namespace kelvaris
