// kelvaris: the desktop program. Start-up in its fixed order (data paths, the
// agent-server folders, the page, the loopback server, then the window and its
// view), the main loop, and the shutdown after it.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "host/desktop/desktop_gtk.h"
#include "host/core/globals.h"
#include "host/core/profile.h"
#include "host/desktop/gpu_probe.h"
#include "host/startup.h"
#include "host/desktop/window_proc.h"
#include "platform/child_processes.h"

namespace {

// A task run once on the main loop, always queued, never run in the caller:
// callers may hold locks (the profile notifier holds the profile mutex).
void post_task(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "kelvaris: no display to show the window on\n");
    return 1;
  }
  // Runs while the server starts; the view asks for its answer.
  kelvaris::start_gpu_probe();
  const std::string failure = kelvaris::start_host_core();
  if (!failure.empty()) {
    kelvaris::show_error_box(nullptr, failure);
    return 1;
  }

  kelvaris::set_main_thread_poster(post_task);
  kelvaris::set_profile_changed_notifier([] { kelvaris::post_profile_changed(); });

  int exit_code = 0;
  {
    kelvaris::GtkDesktop desktop;
    // The view first: WebKit's page processes take the longest to come up,
    // and they start while the window is being made. A failure is shown over
    // the window once it is there.
    const bool view_started = desktop.create_main_webview();
    if (!desktop.create_main_window()) {
      exit_code = 1;
    } else if (!view_started) {
      kelvaris::show_error_box(desktop.window(), kelvaris::loader_missing_message);
      exit_code = 1;
    } else {
      kelvaris::install_gtk_file_dialogs(desktop.window());
      gtk_main();
    }
    kelvaris::install_gtk_file_dialogs(nullptr);
    kelvaris::app_running.store(false);
    kelvaris::set_profile_changed_notifier(nullptr);
    kelvaris::set_main_thread_poster(nullptr);
    desktop.shutdown();
  }
  // WebKit's helper processes notice the end of their connection only after a
  // while; they go with the program.
  kelvaris::platform::end_child_processes(std::chrono::milliseconds(300));
  // The server's connection threads run detached until the process ends, and a
  // page closed mid-boot leaves requests in flight: running the static
  // destructors under them would free what a late request still reads. What
  // must outlive the program is written by now, so end without them.
  std::fflush(nullptr);
  std::_Exit(exit_code);
}
