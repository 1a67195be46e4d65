#include "host/desktop/desktop_window_actions.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "host/desktop/window_proc.h"
#include "host/server/window_seam.h"

namespace kelvaris {
namespace {

TEST(DesktopWindowActions, RoutesReachTheWindowOnItsOwnThreadOnlyWhileInstalled) {
  EXPECT_EQ(get_main_window_control(), nullptr);
  EXPECT_FALSE(perform_main_window_action("maximize").exists);

  // The "main thread": a poster that runs each task on a thread of its own.
  std::thread::id ran_on;
  set_main_thread_poster([](std::function<void()> task) { std::thread(task).detach(); });
  set_main_window_action_handler([&ran_on](const std::string& action) {
    ran_on = std::this_thread::get_id();
    return WindowReport{true, action == "maximize"};
  });
  const auto control = get_main_window_control();
  ASSERT_NE(control, nullptr);
  const WindowReport maximised = control->apply_action("maximize");
  EXPECT_TRUE(maximised.exists);
  EXPECT_TRUE(maximised.maximized);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(control->report().maximized);

  // A loop that drops the task (it has ended) answers "no window" at once.
  set_main_thread_poster([](std::function<void()>) {});
  EXPECT_FALSE(control->apply_action("minimize").exists);

  set_main_window_action_handler(nullptr);
  set_main_thread_poster(nullptr);
  EXPECT_EQ(get_main_window_control(), nullptr);
}

}  // namespace
}  // namespace kelvaris
