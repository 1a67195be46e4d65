#pragma once
// The page's window buttons ("/api/window" and "/api/window/state"): any
// thread may ask; the action runs on the main thread, and the caller waits for
// its answer for a bounded time. Without a main window (kelvaris-headless)
// every answer says there is none.
#include <functional>
#include <string>

namespace kelvaris {

struct MainWindowState {
  bool exists = false;
  bool maximized = false;  // after the action
};

// "minimize", "maximize" (toggles), "close", "drag", "notopmost"; anything
// else only reads the state.
MainWindowState perform_main_window_action(const std::string& action);
MainWindowState get_main_window_state();

// Installed by the desktop program; runs on the main thread.
using MainWindowActionHandler = std::function<MainWindowState(const std::string& action)>;
void set_main_window_action_handler(MainWindowActionHandler handler);

}  // namespace kelvaris
