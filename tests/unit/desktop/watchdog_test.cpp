/*
 * Drives the main web view's watchdog against a fake desktop port that records each action as text
 * and keeps timers as a table of intervals. Time is just port.now and no timer fires by itself, so
 * a test moves the clock and calls the timer handler by hand. A probe carries a generation tag,
 * and a good answer must bring that tag back before the deadline, or a foreground view is rebuilt.
 * The checks compare flags, armed timers and the exact order of port calls. The app_running flag
 * is global, so tests that clear it must set it again.
 */
#include "host/desktop/watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/core/globals.h"
#include "tests/unit/desktop/fake_desktop_port.h"

namespace kelvaris {
namespace {

using testing::FakeDesktopPort;
using Calls = std::vector<std::string>;

// Sets app_running around every test, because probes and recovery do nothing while it is false and
// some tests clear it.
class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override { app_running = true; }
  void TearDown() override { app_running = true; }

  // Starts a probe and gives back its tag.
  int32_t probe() {
    // Emptied before the start so that the check sees the probe alone, and again afterwards so
    // that the caller sees only what follows. The port must allow a probe here: a view, in the
    // foreground, not minimised, none pending.
    port.calls.clear();
    watchdog.start_ui_probe();
    EXPECT_EQ(port.calls, Calls{"probe " + std::to_string(watchdog.health_check_generation)});
    port.calls.clear();
    return watchdog.health_check_generation;
  }

  FakeDesktopPort port;
  // Must stay below port, since members are built in order and this one takes the port.
  Watchdog watchdog{port};
};

TEST_F(WatchdogTest, GoodAnswerSchedulesTheNextProbeIn30Seconds) {
  const int32_t tag = probe();
  EXPECT_TRUE(watchdog.health_check_pending);
  // The deadline is kept as a time on the port's clock besides the timer interval, so the handler
  // can tell an early timer from a due one.
  EXPECT_EQ(watchdog.health_check_deadline, port.now + 15000);
  EXPECT_EQ(port.interval(TIMER_HEALTH_CHECK_DEADLINE), 15000u);

  watchdog.on_ui_probe_result(tag, true, "true");
  EXPECT_FALSE(watchdog.health_check_pending);
  EXPECT_FALSE(port.armed(TIMER_HEALTH_CHECK_DEADLINE));
  EXPECT_EQ(port.interval(TIMER_HEALTH_CHECK_NEXT), 30000u);
  EXPECT_NE(watchdog.health_check_generation, tag);  // the answer is taken once
}

TEST(WatchdogWrongAnswers, GiveASecondChanceThenWaitForTheDeadline) {
  // Only the bare text true counts as good; the quoted one is a JSON string, not the boolean. A
  // new port and watchdog per answer make health_check_failed_once start out false.
  for (const char* wrong : {"false", "null", "", "\"true\""}) {
    SCOPED_TRACE(wrong);
    FakeDesktopPort port;
    Watchdog watchdog(port);
    watchdog.start_ui_probe();
    watchdog.on_ui_probe_result(watchdog.health_check_generation, true, wrong);
    EXPECT_FALSE(watchdog.health_check_pending);
    EXPECT_TRUE(watchdog.health_check_failed_once);
    EXPECT_TRUE(watchdog.main_webview_relayout_pending);
    // The second chance comes after 3 seconds instead of the 30 that follow a good answer.
    EXPECT_EQ(port.interval(TIMER_HEALTH_CHECK_NEXT), 3000u);

    // The second probe begins with a forced relayout.
    port.calls.clear();
    watchdog.on_next_probe_timer();
    const int32_t second = watchdog.health_check_generation;
    EXPECT_EQ(port.calls, (Calls{"hide", "bounds 1280x820", "show", "redraw",
                                 "probe " + std::to_string(second)}));
    EXPECT_FALSE(watchdog.main_webview_relayout_pending);

    // A second wrong answer leaves the probe pending for its deadline, which
    // then rebuilds the view.
    watchdog.on_ui_probe_result(second, true, wrong);
    EXPECT_TRUE(watchdog.health_check_pending);
    EXPECT_TRUE(port.armed(TIMER_HEALTH_CHECK_DEADLINE));
    EXPECT_FALSE(port.armed(TIMER_HEALTH_CHECK_NEXT));
    port.calls.clear();
    // The clock has to move as well: calling the handler before the deadline would change nothing.
    port.now += 15000;
    watchdog.on_probe_deadline_timer();
    EXPECT_EQ(port.calls, (Calls{"close auth window", "release", "create"}));
  }
}

TEST_F(WatchdogTest, StaleAndFailedAnswersAreIgnored) {
  const int32_t tag = probe();
  // An older tag and a failed script call are both dropped without touching the probe, so its
  // deadline still decides.
  watchdog.on_ui_probe_result(tag - 1, true, "true");
  watchdog.on_ui_probe_result(tag, false, "true");
  EXPECT_TRUE(watchdog.health_check_pending);
  EXPECT_TRUE(port.armed(TIMER_HEALTH_CHECK_DEADLINE));

  // An answer that arrives after a reset carries an old tag.
  watchdog.reset_ui_probe();
  // With a matching tag this wrong answer would set health_check_failed_once and arm the 3-second
  // timer.
  watchdog.on_ui_probe_result(tag, true, "false");
  EXPECT_FALSE(watchdog.health_check_failed_once);
  EXPECT_FALSE(port.armed(TIMER_HEALTH_CHECK_NEXT));
}

TEST_F(WatchdogTest, ProbesOnlyAVisibleForegroundWindowWithAView) {
  struct Case {
    const char* name;
    bool view, minimized, active, running, pending;
  };
  // Each row breaks a single condition for probing and leaves the others met, so a failing row
  // names the missing check.
  const Case cases[] = {
      {"no view", false, false, true, true, false},
      {"minimised", true, true, true, true, false},
      {"in the background", true, false, false, true, false},
      {"shutting down", true, false, true, false, false},
      {"probe already pending", true, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktopPort fake;
    Watchdog dog(fake);
    fake.view = c.view;
    fake.minimized = c.minimized;
    fake.active = c.active;
    app_running = c.running;
    dog.health_check_pending = c.pending;
    dog.start_ui_probe();
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_FALSE(fake.armed(TIMER_HEALTH_CHECK_DEADLINE));
    app_running = true;
  }
}

TEST_F(WatchdogTest, DeadlineRebuildsOnlyInTheForegroundAndOnlyOnceDue) {
  probe();
  // The timer can fire a little before the tick count reaches the deadline.
  port.now += 14990;
  // At 14,990 of 15,000 ms the handler must keep the probe pending and the timer armed, or the
  // deadline would be lost.
  watchdog.on_probe_deadline_timer();
  EXPECT_TRUE(watchdog.health_check_pending);
  EXPECT_TRUE(port.armed(TIMER_HEALTH_CHECK_DEADLINE));
  EXPECT_TRUE(port.calls.empty());

  // Now 29,990 ms after the start, well past due, so only the background state prevents the
  // rebuild. The probe is dropped rather than kept for later.
  port.now += 15000;
  port.active = false;  // the user switched away meanwhile
  watchdog.on_probe_deadline_timer();
  EXPECT_FALSE(watchdog.health_check_pending);
  EXPECT_FALSE(port.armed(TIMER_HEALTH_CHECK_DEADLINE));
  EXPECT_TRUE(port.calls.empty());

  port.active = true;
  probe();
  port.now += 15000;
  const int32_t view_generation = watchdog.main_webview_generation;
  watchdog.on_probe_deadline_timer();
  EXPECT_EQ(port.calls, (Calls{"close auth window", "release", "create"}));
  // A rebuild moves the view generation by exactly one: the release advances it and the creation
  // does not.
  EXPECT_EQ(watchdog.main_webview_generation, view_generation + 1);
}

TEST_F(WatchdogTest, RecoveryByFailureKind) {
  struct Case {
    int kind;
    bool reload_ok, create_ok;
    Calls calls;
    unsigned next_probe;  // 0: timer 43 not armed
  };
  const std::string box = std::string("error ") + recover_failed_message;
  // A successful reload is the only outcome that arms the next probe. If the reload fails,
  // recovery goes on to a full rebuild, and if creation fails too, the error message is shown. An
  // unresponsive renderer is only probed; "probe 1" is the first tag of a new watchdog. Kinds 3
  // and 5 cause no call and no timer.
  const Case cases[] = {
      {FAILED_RENDER_EXITED, true, true, {"reload"}, 15000},
      {FAILED_RENDER_EXITED, false, true, {"reload", "close auth window", "release", "create"}, 0},
      {FAILED_BROWSER_EXITED, true, true, {"close auth window", "release", "create"}, 0},
      {FAILED_BROWSER_EXITED, true, false, {"close auth window", "release", "create", box}, 0},
      {FAILED_RENDER_UNRESPONSIVE, true, true, {"probe 1"}, 0},
      {FAILED_GPU_EXITED, true, true, {"hide", "bounds 1280x820", "show", "redraw"}, 0},
      {3, true, true, {}, 0},
      {5, true, true, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    FakeDesktopPort fake;
    Watchdog dog(fake);
    fake.reload_ok = c.reload_ok;
    fake.create_ok = c.create_ok;
    dog.recover_main_webview(c.kind);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(fake.interval(TIMER_HEALTH_CHECK_NEXT), c.next_probe);
  }
}

TEST_F(WatchdogTest, RecoveryNeedsAViewAndARunningProgram) {
  port.view = false;
  watchdog.recover_main_webview(FAILED_BROWSER_EXITED);
  // The view is put back so that app_running alone stops the second attempt.
  port.view = true;
  app_running = false;
  watchdog.recover_main_webview(FAILED_BROWSER_EXITED);
  EXPECT_TRUE(port.calls.empty());
}

TEST_F(WatchdogTest, UnresponsiveReportDuringAProbeStartsNoSecondOne) {
  probe();
  // The pending probe blocks a new one, so the first deadline keeps running and still decides.
  watchdog.recover_main_webview(FAILED_RENDER_UNRESPONSIVE);
  EXPECT_TRUE(port.calls.empty());
}

TEST_F(WatchdogTest, ReleaseAdvancesBothGenerationsAndStopsTheTimers) {
  const int32_t tag = probe();
  // Armed by hand, because a probe arms just the deadline timer and the release has to clear both.
  port.timers[TIMER_HEALTH_CHECK_NEXT] = 750;
  watchdog.health_check_failed_once = true;
  const int32_t view_generation = watchdog.main_webview_generation;
  watchdog.release_main_webview();
  EXPECT_EQ(watchdog.main_webview_generation, view_generation + 1);
  // Advancing the probe tag makes an answer still on its way from the released view stale.
  EXPECT_EQ(watchdog.health_check_generation, tag + 1);
  EXPECT_FALSE(watchdog.health_check_pending);
  EXPECT_FALSE(watchdog.health_check_failed_once);
  EXPECT_TRUE(port.timers.empty());
  EXPECT_EQ(port.calls, Calls{"release"});
}

TEST_F(WatchdogTest, LayoutHidesAViewThatHasNoRoom) {
  // One zero side is enough to hide the view, and even a forced layout then stops after the hide.
  for (auto [w, h] : {std::pair{0, 820}, std::pair{1280, 0}}) {
    FakeDesktopPort fake;
    Watchdog dog(fake);
    fake.width = w;
    fake.height = h;
    dog.layout_main_webview(true);
    EXPECT_EQ(fake.calls, Calls{"hide"});
  }
  port.minimized = true;
  watchdog.layout_main_webview(false);
  EXPECT_EQ(port.calls, Calls{"hide"});
  port.calls.clear();
  port.minimized = false;
  // An unforced layout only sets the bounds and shows the view; the leading hide and the final
  // redraw belong to the forced one.
  watchdog.layout_main_webview(false);
  EXPECT_EQ(port.calls, (Calls{"bounds 1280x820", "show"}));
}

}  // namespace
}  // namespace kelvaris
