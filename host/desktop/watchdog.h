#pragma once
// Keeps the main view's page alive: probes it while the window is in front,
// relays it out, reloads or rebuilds it when it stops answering or its
// process fails. Main thread only.
#include <cstdint>
#include <string_view>

#include "host/desktop/desktop_port.h"

namespace kelvaris {

inline constexpr const char* ui_probe_script = "!!document.getElementById('mainCanvas')";
inline constexpr const char* recover_failed_message =
    "Не удалось восстановить интерфейс. Перезапустите Kelvaris.";

class Watchdog {
 public:
  explicit Watchdog(DesktopPort& port) : port_(port) {}

  void start_ui_probe();
  // `succeeded` false stands for a failed evaluation; `result` is the JSON
  // text of the answer.
  void on_ui_probe_result(int32_t tag, bool succeeded, std::string_view result);
  void reset_ui_probe();
  void release_main_webview();
  void recover_main_webview(int kind);

  // Timers 43 and 42 of the main window.
  void on_next_probe_timer();
  void on_probe_deadline_timer();

  // The view was configured: a new generation tags its failure reports.
  int32_t on_view_configured() { return ++main_webview_generation; }

  // Fits the view to the window; `force` makes it recreate its surface.
  void layout_main_webview(bool force);
  bool is_main_window_foreground();

  bool health_check_pending = false;
  int32_t health_check_generation = 0;
  uint64_t health_check_deadline = 0;
  bool health_check_failed_once = false;
  bool main_webview_relayout_pending = false;
  int32_t main_webview_generation = 0;

 private:
  DesktopPort& port_;
};

}  // namespace kelvaris
