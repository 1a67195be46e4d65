/*
 * Feeds window events, timer ticks and posted tasks into MainWindow and checks what reaches the
 * fake desktop port. The window owns a watchdog on the same port, so activation, sizing and power
 * events show up as watchdog flags, timers and layout calls. Timers and the clock move only when a
 * test moves them. The session tests and the posting test also use process-wide state, namely the
 * active profile, the window pointer and the main-thread poster, which they must put back when
 * done.
 */
#include "host/desktop/window_proc.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "tests/unit/desktop/fake_desktop_port.h"

namespace kelvaris {
namespace {

using testing::FakeDesktopPort;
using Calls = std::vector<std::string>;

// Gives each test a window on a fake port, with app_running set before and after. The order of the
// members matters: the window takes the port, and watchdog is a reference to the one inside the
// window, so both views share their state.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { app_running = true; }
  void TearDown() override { app_running = true; }

  FakeDesktopPort port;
  MainWindow window{port};
  Watchdog& watchdog = window.watchdog();
};

TEST_F(MainWindowTest, ComingBackAfterAMinuteOrMoreForcesARelayout) {
  struct Case {
    const char* name;
    uint64_t away_ms;  // 0: never deactivated before
    bool relayout;
  };
  // The limit is inclusive: 59,999 ms away does not force a relayout and 60,000 does. A window
  // never deactivated has no start time to measure from, so its first activation forces none.
  const Case cases[] = {
      {"first activation", 0, false},
      {"59,999 ms away", 59999, false},
      {"60,000 ms away", 60000, true},
      {"an hour away", 3600000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktopPort fake;
    MainWindow w(fake);
    if (c.away_ms) {
      w.on_activate(false);
      fake.now += c.away_ms;
    }
    w.on_activate(true);
    EXPECT_EQ(w.watchdog().main_webview_relayout_pending, c.relayout);
    // Every activation arms the 750 ms probe; a long absence only sets the flag that makes that
    // probe begin with a forced relayout.
    EXPECT_EQ(fake.interval(TIMER_HEALTH_CHECK_NEXT), 750u);
  }
}

TEST_F(MainWindowTest, DeactivationDropsAPendingProbe) {
  watchdog.start_ui_probe();
  ASSERT_TRUE(watchdog.health_check_pending);
  // Set by hand next to the probe's own deadline timer, to show that deactivation stops both.
  port.timers[TIMER_HEALTH_CHECK_NEXT] = 30000;
  window.on_activate(false);
  EXPECT_FALSE(watchdog.health_check_pending);
  EXPECT_TRUE(port.timers.empty());
}

TEST_F(MainWindowTest, MinimiseThenRestoreProbesWithAForcedRelayoutInTheForeground) {
  watchdog.start_ui_probe();
  port.calls.clear();
  port.minimized = true;
  window.on_size(SizeKind::minimized);
  EXPECT_EQ(port.calls, Calls{"hide"});
  EXPECT_TRUE(port.timers.empty());
  // The flag outlives the restore below and is used up only when a probe timer fires in the
  // foreground.
  EXPECT_TRUE(watchdog.main_webview_relayout_pending);

  port.minimized = false;
  port.calls.clear();
  window.on_size(SizeKind::other);
  EXPECT_EQ(port.calls, (Calls{"bounds 1280x820", "show"}));
  EXPECT_EQ(port.interval(TIMER_HEALTH_CHECK_NEXT), 750u);

  // Not in the foreground when the timer fires: the timer stops, nothing runs.
  port.active = false;
  port.calls.clear();
  window.on_timer(TIMER_HEALTH_CHECK_NEXT);
  EXPECT_TRUE(port.calls.empty());
  EXPECT_FALSE(port.armed(TIMER_HEALTH_CHECK_NEXT));

  port.active = true;
  // The handler is called directly, though nothing is armed. The forced relayout still comes
  // first, which shows that the background tick before it did not clear the flag.
  window.on_timer(TIMER_HEALTH_CHECK_NEXT);
  EXPECT_EQ(port.calls, (Calls{"hide", "bounds 1280x820", "show", "redraw",
                               "probe " + std::to_string(watchdog.health_check_generation)}));
}

TEST_F(MainWindowTest, ResizeWithoutAPendingRelayoutSchedulesNothing) {
  // No minimise came before, so the relayout flag is clear and an ordinary resize must not arm a
  // probe.
  window.on_size(SizeKind::other);
  EXPECT_FALSE(port.armed(TIMER_HEALTH_CHECK_NEXT));
}

TEST_F(MainWindowTest, PowerEvents) {
  watchdog.start_ui_probe();
  window.on_power(PowerEvent::suspend);
  EXPECT_FALSE(watchdog.health_check_pending);
  EXPECT_TRUE(port.timers.empty());

  port.calls.clear();
  window.on_power(PowerEvent::resume);
  // Resume lays the view out at once and also leaves the flag set, so the probe 750 ms later will
  // force a second layout.
  EXPECT_EQ(port.calls, (Calls{"hide", "bounds 1280x820", "show", "redraw"}));
  EXPECT_TRUE(watchdog.main_webview_relayout_pending);
  EXPECT_EQ(port.interval(TIMER_HEALTH_CHECK_NEXT), 750u);

  // Both are emptied so that anything the unrelated power event did would show.
  port.calls.clear();
  port.timers.clear();
  window.on_power(PowerEvent::other);
  EXPECT_TRUE(port.calls.empty());
  EXPECT_TRUE(port.timers.empty());
}

TEST_F(MainWindowTest, FirstNavigationProbesAfter15Seconds) {
  window.on_view_navigated();
  // The same 15-second wait as after a successful reload, not the 750 ms used when the window
  // comes back.
  EXPECT_EQ(port.interval(TIMER_HEALTH_CHECK_NEXT), 15000u);
}

TEST_F(MainWindowTest, ProcessFailureOfAReleasedViewIsIgnored) {
  // The number returned here identifies this view. A failure report has to carry it back, and a
  // release makes it out of date.
  const int32_t old_generation = watchdog.on_view_configured();
  watchdog.release_main_webview();  // then rebuilt
  port.view = true;
  const int32_t current = watchdog.on_view_configured();
  port.calls.clear();
  // Had the tag matched, this kind of failure would have closed the sign-in window and rebuilt the
  // healthy new view.
  window.on_webview_failed(old_generation, FAILED_BROWSER_EXITED);
  EXPECT_TRUE(port.calls.empty());
  window.on_webview_failed(current, FAILED_RENDER_EXITED);
  EXPECT_EQ(port.calls, Calls{"reload"});
}

TEST_F(MainWindowTest, DragFollowsTheCursorUntilTheButtonIsReleased) {
  // A drag asked for with the button already up does nothing.
  window.on_start_drag();
  EXPECT_FALSE(window.drag_active());
  EXPECT_FALSE(port.armed(TIMER_WINDOW_DRAG));

  port.button_down = true;
  port.maximized = true;
  window.on_start_drag();
  // A maximised window is restored first, before any move.
  EXPECT_EQ(port.calls, Calls{"restore"});
  EXPECT_EQ(port.interval(TIMER_WINDOW_DRAG), 10u);

  // The window keeps a fixed offset of 400,350 from the cursor: 530,380 gives 130,30, and 520,420
  // gives 120,70.
  port.cursor = {530, 380};
  window.on_timer(TIMER_WINDOW_DRAG);
  port.cursor_ok = false;  // an unreadable cursor skips a step
  window.on_timer(TIMER_WINDOW_DRAG);
  port.cursor_ok = true;
  port.cursor = {520, 420};
  window.on_timer(TIMER_WINDOW_DRAG);
  EXPECT_EQ(port.calls, (Calls{"restore", "move 130,30", "move 120,70"}));

  port.button_down = false;
  // The tick that finds the button up ends the drag without a last move, so the list stays at
  // three calls.
  window.on_timer(TIMER_WINDOW_DRAG);
  EXPECT_FALSE(window.drag_active());
  EXPECT_FALSE(port.armed(TIMER_WINDOW_DRAG));
  EXPECT_EQ(port.calls.size(), 3u);
}

TEST_F(MainWindowTest, DroppedFileReachesThePageAsEscapedArguments) {
  auto drop = std::make_unique<DropResult>();
  drop->file_name = "отчёт.txt";
  drop->content = "a\"b\n";
  drop->image = nullptr;
  window.on_file_dropped(std::move(drop));
  EXPECT_EQ(port.calls, Calls{"script window.kelvarisAttachNative?.(\"\\u043e\\u0442\\u0447\\u0451"
                              "\\u0442.txt\",\"a\\\"b\\n\",null);"});

  port.calls.clear();
  port.view = false;
  // Neither a result without a view to receive it nor a null result may reach the port.
  window.on_file_dropped(std::make_unique<DropResult>());
  window.on_file_dropped(nullptr);
  EXPECT_TRUE(port.calls.empty());
}

TEST_F(MainWindowTest, ProfileChangeClosesTheSignInWindowThenResetsTabs) {
  window.on_profile_changed();
  // The order is part of the check: the sign-in window goes before the tabs are reset.
  EXPECT_EQ(port.calls, (Calls{"close auth window", "reset tabs"}));
}

TEST_F(MainWindowTest, TeardownOrder) {
  // Notes the value of app_running at the moment the jobs are stopped, which the call list cannot
  // show. The override passes on to the fake so that "stop jobs" is still recorded.
  struct RecordingPort : FakeDesktopPort {
    bool running_while_jobs_stopped = false;
    void stop_all_runtime_jobs() override {
      running_while_jobs_stopped = app_running.load();
      FakeDesktopPort::stop_all_runtime_jobs();
    }
  } recording;
  MainWindow w(recording);
  w.on_destroy();
  EXPECT_EQ(recording.calls,
            (Calls{"close auth window", "hide tabs", "close tabs", "stop jobs", "quit"}));
  // The flag starts false, so this also fails if the jobs were never stopped. app_running may drop
  // only after that step.
  EXPECT_TRUE(recording.running_while_jobs_stopped);
  EXPECT_FALSE(app_running.load());
  EXPECT_TRUE(w.shutting_down());
}

// Works on the process-wide active profile, so TearDown puts the guest back before the base class
// restores app_running. The second argument of the setter is the session's end on the real tick
// clock, not on port.now.
class SessionCheckTest : public MainWindowTest {
 protected:
  const ProfileRef account{"account-" + std::string(64, 'a'), 7};
  void TearDown() override {
    set_active_profile_for_tests({"guest", 1}, 0);
    MainWindowTest::TearDown();
  }
};

TEST_F(SessionCheckTest, LapsedAccountSessionFallsBackToGuestAndReloads) {
  // Ended one millisecond ago, so the check must act. The generation goes from 7 to 8.
  set_active_profile_for_tests(account, get_tick_count_ms() - 1);
  window.on_timer(TIMER_PROFILE_SESSION);
  EXPECT_EQ(get_active_profile().id, "guest");
  EXPECT_EQ(get_active_profile().generation, account.generation + 1);
  EXPECT_EQ(port.calls, Calls{"navigate"});
}

TEST_F(SessionCheckTest, LiveSessionOrMissingViewStays) {
  set_active_profile_for_tests(account, get_tick_count_ms() + 60000);
  window.on_timer(TIMER_PROFILE_SESSION);
  EXPECT_EQ(get_active_profile().id, account.id);

  // The session has lapsed, but without a view the profile stays as it is and nothing navigates.
  set_active_profile_for_tests(account, get_tick_count_ms() - 1);
  port.view = false;
  window.on_timer(TIMER_PROFILE_SESSION);
  EXPECT_EQ(get_active_profile().id, account.id);
  EXPECT_TRUE(port.calls.empty());
}

TEST(MainThreadPosts, ReachTheWindowOnlyThroughTheInstalledPoster) {
  FakeDesktopPort port;
  MainWindow window(port);
  set_main_window_logic(&window);
  post_profile_changed();  // no poster yet: dropped
  EXPECT_TRUE(port.calls.empty());

  std::vector<std::function<void()>> queue;
  // The lambda holds the queue by reference, so the poster has to be removed before the queue goes
  // out of scope.
  set_main_thread_poster(
      [&queue](std::function<void()> task) { queue.push_back(std::move(task)); });
  post_profile_changed();
  // A generation that matches no view: the task is queued but does nothing when it runs.
  post_webview_failed(window.watchdog().main_webview_generation + 1, FAILED_BROWSER_EXITED);
  auto drop = std::make_unique<DropResult>();
  drop->file_name = "a.txt";
  post_file_dropped(std::move(drop));
  post_file_dropped(nullptr);
  post_main_web_message("{\"kind\":\"kelvaris.browser\"}");
  EXPECT_TRUE(port.calls.empty());  // nothing runs before the loop does
  // Five posts and one null drop would make six entries if null were queued; it is dropped at
  // once, and the four tasks are the profile change, the failure, the file and the message.
  ASSERT_EQ(queue.size(), 4u);
  for (auto& task : queue) task();
  EXPECT_EQ(port.calls, (Calls{"close auth window", "reset tabs",
                               "script window.kelvarisAttachNative?.(\"a.txt\",\"\",null);",
                               "message {\"kind\":\"kelvaris.browser\"}"}));

  // A task that runs after the window is gone does nothing.
  queue.clear();
  post_start_drag();
  set_main_window_logic(nullptr);
  // The task looks up the window when it runs, not when it was posted, so it finds none.
  queue.front()();
  set_main_thread_poster(nullptr);
  EXPECT_EQ(port.calls.size(), 4u);

  // Without a view a message for the page is dropped.
  port.view = false;
  window.on_web_message_out("{}");
  EXPECT_EQ(port.calls.size(), 4u);
}

}  // namespace
}  // namespace kelvaris
