#pragma once
// The main window's side of the page's window buttons ("/api/window" and
// "/api/window/state"): any thread may ask; the action runs on the main
// thread, and the caller waits for its answer for a bounded time.
#include <functional>
#include <string>

#include "host/server/window_seam.h"

namespace kelvaris {

// "minimize", "maximize" (toggles), "close", "drag", "notopmost"; anything
// else only reads the state. Without a main window: {false, false}.
WindowReport perform_main_window_action(const std::string& action);

// Installed by the desktop program; runs on the main thread. With it goes the
// window control through which the routes reach the window; both go when it
// is removed.
using MainWindowActionHandler = std::function<WindowReport(const std::string& action)>;
void set_main_window_action_handler(MainWindowActionHandler handler);

// Asks a Yes/No question owned by the main window: the handler runs on the
// main thread and the caller waits for the user, however long that takes.
// No handler, or a main loop that ends before it runs: No.
using MainWindowQuestionHandler =
    std::function<bool(const std::string& caption, const std::string& text)>;
void set_main_window_question_handler(MainWindowQuestionHandler handler);
bool ask_main_window_question(const std::string& caption, const std::string& text);

}  // namespace kelvaris
