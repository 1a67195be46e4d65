#include "host/desktop/desktop_window_actions.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "host/desktop/window_proc.h"

namespace kelvaris {
namespace {
std::mutex handler_mutex;
std::shared_ptr<MainWindowActionHandler> action_handler;
std::shared_ptr<MainWindowQuestionHandler> question_handler;
// The main thread can be held up by a modal box or the shutdown's wait for
// runtime jobs; a request never waits longer than this.
constexpr auto answer_wait = std::chrono::seconds(6);

// What the routes see of the desktop program's main window.
class DesktopWindowControl final : public MainWindowControl {
 public:
  WindowReport apply_action(std::string_view action) override {
    return perform_main_window_action(std::string(action));
  }
  WindowReport report() override { return perform_main_window_action(""); }
  bool ask_question(std::string_view caption, std::string_view text) override {
    return ask_main_window_question(std::string(caption), std::string(text));
  }
};
}  // namespace

void set_main_window_action_handler(MainWindowActionHandler handler) {
  const bool installed = static_cast<bool>(handler);
  {
    std::lock_guard lock(handler_mutex);
    action_handler =
        installed ? std::make_shared<MainWindowActionHandler>(std::move(handler)) : nullptr;
  }
  set_main_window_control(installed ? std::make_shared<DesktopWindowControl>() : nullptr);
}

WindowReport perform_main_window_action(const std::string& action) {
  std::shared_ptr<MainWindowActionHandler> handler;
  {
    std::lock_guard lock(handler_mutex);
    handler = action_handler;
  }
  if (!handler) return {};
  auto answer = std::make_shared<std::promise<WindowReport>>();
  std::future<WindowReport> future = answer->get_future();
  // Only the task holds the promise: a task dropped unrun breaks it at once.
  const bool posted = post_to_main_thread([handler, answer = std::move(answer), action] {
    try {
      answer->set_value((*handler)(action));
    } catch (...) {
      answer->set_value({});
    }
  });
  if (!posted) return {};
  // A window that is busy is still there.
  if (future.wait_for(answer_wait) != std::future_status::ready) return {true, false};
  try {
    return future.get();
  } catch (...) {  // the task was dropped without running (the loop ended)
    return {};
  }
}

void set_main_window_question_handler(MainWindowQuestionHandler handler) {
  std::lock_guard lock(handler_mutex);
  question_handler = handler ? std::make_shared<MainWindowQuestionHandler>(std::move(handler)) : nullptr;
}

bool ask_main_window_question(const std::string& caption, const std::string& text) {
  std::shared_ptr<MainWindowQuestionHandler> handler;
  {
    std::lock_guard lock(handler_mutex);
    handler = question_handler;
  }
  if (!handler) return false;
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> future = answer->get_future();
  const bool posted = post_to_main_thread([handler, answer = std::move(answer), caption, text] {
    try {
      answer->set_value((*handler)(caption, text));
    } catch (...) {
      answer->set_value(false);
    }
  });
  if (!posted) return false;
  try {
    return future.get();
  } catch (...) {  // the task was dropped without running (the loop ended)
    return false;
  }
}

}  // namespace kelvaris
