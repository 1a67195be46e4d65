#include "host/desktop_window_actions.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "host/window_proc.h"

namespace kelvaris {
namespace {
std::mutex handler_mutex;
std::shared_ptr<MainWindowActionHandler> action_handler;
// The main thread can be held up by a modal box or the shutdown's wait for
// runtime jobs; a request never waits longer than this.
constexpr auto answer_wait = std::chrono::seconds(6);
}  // namespace

void set_main_window_action_handler(MainWindowActionHandler handler) {
  std::lock_guard lock(handler_mutex);
  action_handler =
      handler ? std::make_shared<MainWindowActionHandler>(std::move(handler)) : nullptr;
}

MainWindowState perform_main_window_action(const std::string& action) {
  std::shared_ptr<MainWindowActionHandler> handler;
  {
    std::lock_guard lock(handler_mutex);
    handler = action_handler;
  }
  if (!handler) return {};
  auto answer = std::make_shared<std::promise<MainWindowState>>();
  std::future<MainWindowState> future = answer->get_future();
  const bool posted = post_to_main_thread([handler, answer, action] {
    try {
      answer->set_value((*handler)(action));
    } catch (...) {
      answer->set_value({});
    }
  });
  if (!posted) return {};
  if (future.wait_for(answer_wait) != std::future_status::ready) return {true, false};
  try {
    return future.get();
  } catch (...) {  // the task was dropped without running (the loop ended)
    return {};
  }
}

MainWindowState get_main_window_state() { return perform_main_window_action(""); }

}  // namespace kelvaris
