// The Claude subscription's sign-in through the routes, against the fake
// Claude Code and a fake web host serving its install script: the whole road
// from a machine without Claude Code to a stored login, a cancel at every
// step, the refused second start, every way the download or a later step
// fails, and that no process of any step outlives the sign-in.
#include "subscriptions/claude_sign_in.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "subscriptions/sign_in.h"
#include "subscriptions/subscription_routes.h"
#include "subscriptions/subscriptions.h"
#include "tests/fakes/fake_cli.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

using fakes::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

// The tests compare these texts whole with the state and the answers, so a new wording in the
// sign-in has to be made here as well.
constexpr const char* kBusy = "Вход или установка Claude уже выполняется.";
constexpr const char* kDownloadFailed =
    "Не удалось скачать официальный установщик Claude Code. Проверьте сеть и повторите вход.";
constexpr const char* kInstalling = "Устанавливаю Claude Code. Это может занять несколько минут…";
constexpr const char* kWaitingForLogin = "Ожидаю вход на официальном сайте Claude…";
constexpr const char* kSignInUrl = "https://claude.ai/oauth/authorize?code=true&state=s1";
// First line of the log during an installation. It has no line feed here: a log equal to this text
// means that no output of the script was added.
constexpr const char* kSourceLine = "Источник: https://claude.ai/install.sh";

// Asks `done` first and looks at the clock second, so a condition that already holds costs no
// sleep. Returns false once the limit has passed; callers wrap it in EXPECT_TRUE. The steady clock
// keeps a change of the system time from cutting the wait short.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Each test drives the routes while a worker thread downloads, installs and logs in. Progress is
// read back by polling the status route. The sign-in's state lives in globals that outlast a test,
// so SetUp resets them, and TearDown ends the worker before the folders and the fake server below
// are destroyed.
class ClaudeSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_root = temp_ / "data";
    set_active_profile_for_tests({"guest", 1}, 0);
    {
      // The sign-in's worker uses these variables from its own thread, so they change under this
      // mutex. The value -1 means that no login has its input open.
      std::lock_guard lock(sign_in_mutex);
      claude_code_sign_in_state = {{"status", "off"}};
      claude_code_sign_in_profile = {"guest", 1};
      claude_code_sign_in_stdin = -1;
      claude_code_sign_in_busy = false;
    }
    // Open by default, so the script runs through without a stop unless a test closes the gate
    // before its start.
    open_gate();
    server_.on("GET", "/install.sh", Reply::text(200, install_script()));
    // The fake picks its actions by program and arguments: `--version` is the check after an
    // installation, `auth login` the login itself.
    cli_.set_scenario(
        {{"rules",
          json::array(
              {{{"program", "claude"},
                {"args", {"--version"}},
                {"actions", json::array({{{"print", "2.1.0 (Claude Code)\n"}}})}},
               {{"program", "claude"}, {"args", {"auth", "login"}}, {"actions", login_actions()}}})}});
  }

  void TearDown() override {
    // A worker still running would outlive the test's folders.
    route("cancel", R"({"provider":"anthropic"})");
    // The busy flag falls when the worker is done. Waiting for it has to come before the resets
    // below, or a running worker would see its limits, profile and data folder change under it.
    EXPECT_TRUE(wait_until([] { return !busy(); }));
    set_claude_sign_in_limits_for_tests(0, 0);
    set_claude_sign_in_thread_failure_for_tests(false);
    // One test switches to {"guest", 2}; the next test has to begin with the first profile again.
    set_active_profile_for_tests({"guest", 1}, 0);
    data_root.clear();
  }

  // Calls the route handler directly, without a web server in between, and returns its answer as
  // JSON.
  static json route(const std::string& action, const std::string& body = "") {
    return handle_subscriptions(action, body, "");
  }
  static json start() { return route("start", R"({"provider":"anthropic"})"); }
  static json claude_login() { return route("status")["claudeLogin"]; }
  static bool busy() {
    std::lock_guard lock(sign_in_mutex);
    return claude_code_sign_in_busy;
  }
  // The sign-in's end: its worker is gone, and the state it left.
  static json finished_state() {
    // The order matters: the state is read after the worker has gone, so nothing can still change
    // it. If the wait runs out, the test is marked failed and goes on with the state as it is
    // then.
    EXPECT_TRUE(wait_until([] { return !busy(); }));
    return claude_login();
  }
  // Polls until the state satisfies `wanted`. The predicate stores what it read in `seen`, so the
  // caller gets the very state that matched and not a later one, and a failure prints the last
  // state seen.
  template <typename Predicate>
  static json wait_for_login(Predicate wanted) {
    json seen;
    EXPECT_TRUE(wait_until([&] { return wanted(seen = claude_login()); })) << seen.dump();
    return seen;
  }

  // Prints the address inside escapes, takes the pasted code as the token.
  static json login_actions() {
    // The address is wrapped in terminal escapes, which must not turn up in the published url. The
    // login then stops at `read_line` until a code arrives, and that line becomes the access
    // token: a stored token equal to the pasted code proves that the code went through the login's
    // input.
    return json::array(
        {{{"print", "Opening the browser…\n"}},
         {{"print", std::string("\x1b[1m") + kSignInUrl + "\x1b[0m\n"}},
         {{"print", "Paste code here if prompted > "}},
         {{"read_line", true}},
         {{"write_file",
           {{"path", "${CLAUDE_CONFIG_DIR}/.credentials.json"},
            {"content",
             R"({"claudeAiOauth":{"accessToken":"${line}","refreshToken":"r1",)"
             R"("expiresAt":4102444800000,"subscriptionType":"Claude Max"}})"}}}},
         {{"print", "Login successful.\n"}}});
  }
  void set_login_actions(const json& actions) {
    cli_.set_scenario(
        {{"rules",
          json::array(
              {{{"program", "claude"},
                {"args", {"--version"}},
                {"actions", json::array({{{"print", "2.1.0 (Claude Code)\n"}}})}},
               {{"program", "claude"}, {"args", {"auth", "login"}}, {"actions", actions}}})}});
  }

  // Installs the fake as ~/.local/bin/claude once the gate file exists, and
  // leaves its process id where the test can look for it.
  std::string install_script(const std::string& tail = "") const {
    // The process id is written before the gate loop, so the marker exists as soon as the script
    // has begun. `$1` is echoed to show the argument the script was given. `tail` comes after the
    // link is made: with "exit 3" the script fails although the program is already in place.
    return "echo $$ > '" + marker() + "'\n"
           "echo \"Installing Claude Code, channel $1\"\n"
           "while [ ! -e '" + gate() + "' ]; do sleep 0.02; done\n"
           "mkdir -p \"$HOME/.local/bin\"\n"
           "ln -s '" + cli_.path("claude") + "' \"$HOME/.local/bin/claude\"\n"
           "echo \"Claude Code installed\"\n" + tail;
  }
  std::string gate() const { return cli_.scratch("gate"); }
  std::string marker() const { return cli_.scratch("installer.pid"); }
  void open_gate() const { std::ofstream(gate()).put('\n'); }
  // Has to come before the start; a script that is past its loop no longer looks at the gate.
  // Removing a file that is not there is no error.
  void close_gate() const { std::filesystem::remove(gate()); }
  bool script_ran() const { return std::filesystem::exists(marker()); }
  std::string installed_claude() const { return temp_ / "home/.local/bin/claude"; }
  // The folder may be missing or empty: both mean that no downloaded script was left behind.
  static bool installer_folder_is_empty() {
    const std::string folder = get_claude_installer_dir();
    return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
  }

  // Checks the recorded runs of the fake and, if the script ran, its shell. A killed process may
  // take a moment to disappear, so each gets two seconds. The marker is read only when it exists,
  // because `stoi` throws on text without a number; the line feed after the number does not
  // disturb it.
  void expect_no_process_left() const {
    for (pid_t pid : cli_.recorded_pids())
      EXPECT_TRUE(wait_until([&] { return !testing::is_process_running(pid); }, 2s)) << pid;
    if (script_ran()) {
      const pid_t shell = std::stoi(load_file_bytes(marker()));
      EXPECT_TRUE(wait_until([&] { return !testing::is_process_running(shell); }, 2s))
          << "installer " << shell;
    }
  }
  // Gives a null value when nothing is stored for the provider, which the cancel test relies on.
  static json stored_anthropic() {
    std::lock_guard lock(subscription_store_mutex);
    return load_subscription_store().value("anthropic", json());
  }

  // The order of these members counts: they are built from top to bottom and destroyed in reverse.
  // The folder has to exist before the variables that point into it, and the server before the
  // variable that names its address.
  testing::TempFolder temp_;
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", temp_ / "xdg"};
  // The script installs below `$HOME`, so this keeps the link inside the test's folder.
  testing::ScopedEnv home_{"HOME", temp_ / "home"};
  // No Claude Code anywhere but where the installer puts it.
  testing::ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  // These two get no value, so a configuration folder set on the developer's machine does not
  // reach the test.
  testing::ScopedEnv claude_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
  testing::ScopedEnv codex_home_{"CODEX_HOME", std::nullopt};
  fakes::FakeServer server_{/*tls=*/true};
  testing::ScopedEnv ca_{"KELVARIS_CA_BUNDLE", fakes::test_ca_file()};
  // Sends connections for claude.ai, port 443, to the fake server, so the sign-in can use the real
  // address while the request stays on this machine.
  testing::ScopedEnv connect_{"KELVARIS_CONNECT_TO", server_.connect_to("claude.ai", 443)};
  testing::FakeCli cli_{KELVARIS_FAKE_CLI_PATH};
};

TEST_F(ClaudeSignInTest, WithoutClaudeCodeTheStartInstallsItSignsInAndStoresTheLogin) {
  // With the gate open the script could be done before the first poll, and the "installing" state
  // would be missed.
  close_gate();
  EXPECT_EQ(start(), json({{"ok", true}, {"status", "waiting"}, {"provider", "anthropic"}}));

  // The script runs: its output below the line naming where it came from.
  json state = wait_for_login([](const json& s) {
    // The word "stable" comes from the script's `$1`, so this also shows which channel the sign-in
    // passes to it.
    return s.value("log", "").find("channel stable") != std::string::npos;
  });
  EXPECT_EQ(state["status"], "installing");
  EXPECT_EQ(state["message"], kInstalling);
  EXPECT_EQ(state["log"], std::string(kSourceLine) + "\nInstalling Claude Code, channel stable\n");

  // A second start changes nothing of the running one.
  EXPECT_EQ(start(), json({{"ok", false}, {"error", kBusy}}));
  EXPECT_EQ(claude_login()["status"], "installing");

  open_gate();
  // The url appears when the login has printed it. By then the script has ended, so the log
  // compared below is complete.
  state = wait_for_login([](const json& s) { return s.contains("url"); });
  EXPECT_EQ(state["status"], "waiting");
  EXPECT_EQ(state["message"], kWaitingForLogin);
  EXPECT_EQ(state["url"], kSignInUrl);
  EXPECT_EQ(state["log"], std::string(kSourceLine) +
                              "\nInstalling Claude Code, channel stable\nClaude Code installed\n");
  // Checked while the login still waits for its code: the script's file goes after the
  // installation, not at the end of the sign-in.
  EXPECT_TRUE(installer_folder_is_empty());

  EXPECT_EQ(route("claude-code", R"({"code":"code-123#s1"})"), json({{"ok", true}}));
  // The whole object is compared, so message, url and log must be gone from the final state.
  EXPECT_EQ(finished_state(), json({{"status", "connected"}}));

  const json credential = stored_anthropic();
  // The pasted code with its `#` part arrives uncut.
  EXPECT_EQ(credential.value("access", ""), "code-123#s1");
  EXPECT_EQ(credential.value("source", ""), "Claude Code");
  EXPECT_EQ(credential.value("expires", int64_t{0}), 4102444800000);

  const std::vector<fakes::RecordedRequest> requests = server_.requests();
  // One download and two runs, the check before the login. A repeated download or a second check
  // would fail here.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path(), "/install.sh");
  const std::vector<json> runs = cli_.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["args"], json({"--version"}));
  EXPECT_EQ(runs[1]["args"], json({"auth", "login"}));
  // The login writes into the profile's own folder, even though the fixture gives the variable no
  // value.
  EXPECT_EQ(runs[1]["env"].value("CLAUDE_CONFIG_DIR", ""),
            data_root + "/profiles-v1/guest/claude-runtime");
  expect_no_process_left();
}

TEST_F(ClaudeSignInTest, WithClaudeCodePresentTheStartGoesStraightToTheLogin) {
  std::filesystem::create_directories(temp_ / "home/.local/bin");
  // The same link the script would make, so the start finds the program and has no reason to
  // download.
  std::filesystem::create_symlink(cli_.path("claude"), installed_claude());

  start();
  const json state = wait_for_login([](const json& s) { return s.contains("url"); });
  // Compared whole: without an installation the state has no log.
  EXPECT_EQ(state, json({{"status", "waiting"}, {"message", kWaitingForLogin}, {"url", kSignInUrl}}));
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_EQ(route("claude-code", R"({"code":"c2"})"), json({{"ok", true}}));
  EXPECT_EQ(finished_state(), json({{"status", "connected"}}));
  EXPECT_EQ(cli_.runs().size(), 1u);  // only the login: nothing was installed or checked
}

TEST_F(ClaudeSignInTest, ACancelAtEveryStepEndsTheSignInAndLeavesItCancelled) {
  // Each step is held in its own way so that the cancel meets it halfway: the download by a slow
  // reply, the script by the closed gate, the login by waiting for a code.
  enum class Step { download, script, login };
  for (Step step : {Step::download, Step::script, Step::login}) {
    SCOPED_TRACE(static_cast<int>(step));
    // Undoes the round before. A link left in place would make the next start skip the
    // installation, and an old marker would make `script_ran` true for a script that has not run.
    std::filesystem::remove(installed_claude());
    std::filesystem::remove(marker());
    if (step == Step::download) {
      Reply slow = Reply::text(200, install_script());
      slow.delay_ms = 500;
      server_.on("GET", "/install.sh", slow);
    } else {
      server_.on("GET", "/install.sh", Reply::text(200, install_script()));
    }
    if (step == Step::script) close_gate(); else open_gate();
    // The server counts requests over all rounds, so the wait below asks for one more than before:
    // in the first round 0 + 1.
    const std::size_t requests_before = server_.requests().size();

    start();
    if (step == Step::download) {
      ASSERT_TRUE(server_.wait_for_requests(requests_before + 1, 5000));
    } else if (step == Step::script) {
      wait_for_login([](const json& s) {
        return s.value("log", "").find("channel stable") != std::string::npos;
      });
    } else {
      wait_for_login([](const json& s) { return s.contains("url"); });
    }
    EXPECT_EQ(route("cancel", R"({"provider":"anthropic"})"), json({{"ok", true}}));
    // Nothing but the status remains; message, url and log are dropped.
    EXPECT_EQ(finished_state(), json({{"status", "cancelled"}}));

    // Download: no marker and no link. Script: a marker but no link, as the gate held it before
    // `ln`. Login: both, because a cancel there does not remove the installed program.
    EXPECT_EQ(script_ran(), step != Step::download);
    EXPECT_EQ(std::filesystem::exists(installed_claude()), step == Step::login);
    EXPECT_TRUE(installer_folder_is_empty());
    EXPECT_TRUE(stored_anthropic().is_null());
    expect_no_process_left();
  }
}

TEST_F(ClaudeSignInTest, AScriptThatIsNotWholeOrNotAScriptIsNeverRun) {
  const std::string script = install_script();
  // One byte over the limit: 1048576 + 1. The script ends in a line feed, so the added `#` signs
  // form a comment line and the text would still run if it were let through. `script_ran` would
  // then show it.
  std::string too_big = script + "#";
  too_big.resize(1048577, '#');
  Reply wrong_length = Reply::text(200, script);
  // Announces 64 bytes more than are sent and then closes. The script itself arrives whole, so the
  // length alone tells that something is missing.
  wrong_length.headers.emplace_back("Content-Length", std::to_string(script.size() + 64));
  wrong_length.close_after = true;
  // Chunked, but the connection closes before the last (empty) chunk.
  char size[16];
  // A chunk starts with its size in hexadecimal, without "0x", on a line of its own.
  std::snprintf(size, sizeof size, "%zx", script.size());
  Reply no_last_chunk = Reply::text(200, std::string(size) + "\r\n" + script + "\r\n");
  // The length matches the bytes sent, so the missing last chunk is the one sign that the body was
  // cut off.
  no_last_chunk.headers = {{"Transfer-Encoding", "chunked"},
                           {"Content-Length", std::to_string(no_last_chunk.body.size())}};
  no_last_chunk.close_after = true;
  Reply stalled = Reply::text(200, script);
  // Half of the script arrives and then nothing more; the time limit set below has to end this
  // download.
  stalled.stall_after_bytes = static_cast<int>(script.size() / 2);

  // The two web pages carry their tags after the script in one case and before it in the other, in
  // mixed and in lower case, so neither place nor spelling may matter.
  const struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"a web page", Reply::text(200, script + "<!doctype html><HtMl><body>Sign in</body>")},
      {"a web page in lower case", Reply::text(200, "<html>" + script)},
      {"empty", Reply::text(200, "")},
      {"over 1 MiB", Reply::text(200, too_big)},
      {"not found", Reply::text(404, script)},
      {"shorter than its length", wrong_length},
      {"without its last chunk", no_last_chunk},
      {"stalled", stalled},
  };
  // The first value limits the download, the second the login. The short first one keeps the
  // stalled case from holding up the test.
  set_claude_sign_in_limits_for_tests(600, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/install.sh", c.reply);
    start();
    const json state = finished_state();
    EXPECT_EQ(state["status"], "error");
    EXPECT_EQ(state["error"], kDownloadFailed);
    // The source line is in the log before the download succeeds, and nothing follows it.
    EXPECT_EQ(state["log"], kSourceLine);
    EXPECT_FALSE(script_ran());
    EXPECT_TRUE(installer_folder_is_empty());
  }
  // A failed download leads to neither the version check nor a login.
  EXPECT_TRUE(cli_.runs().empty());
}

// The counterpart of the "over 1 MiB" case: 1048576 bytes are still accepted, one more is refused.
TEST_F(ClaudeSignInTest, AScriptOfExactly1MiBRuns) {
  std::string script = install_script();
  script.resize(1048576, '#');  // the padding is a comment once the script is done
  // Replaces the first padding byte, so the total stays at 1048576 and the `#` signs begin on a
  // new line.
  script[install_script().size()] = '\n';
  server_.on("GET", "/install.sh", Reply::text(200, script));
  start();
  wait_for_login([](const json& s) { return s.contains("url"); });
  EXPECT_TRUE(script_ran());
}

TEST_F(ClaudeSignInTest, EachLaterFailureEndsInItsOwnText) {
  // Each case lets the steps before its own succeed. An empty tail lets the script end normally.
  // An empty action list prints nothing, and the login cases still get past the version check with
  // it, so the check does not depend on the version text.
  const struct Case {
    const char* name;
    std::string script_tail;
    json version_actions;
    json login_actions;
    const char* error;
  } cases[] = {
      {"the script fails", "exit 3\n", json::array(), login_actions(),
       "Установка Claude Code не завершена. См. журнал установки в этом окне; повторите вход "
       "после устранения ошибки."},
      {"the installed program does not start", "", json::array({{{"exit", 2}}}), login_actions(),
       "Claude Code установлен, но проверка запуска не прошла."},
      {"the login ends without success", "", json::array(),
       json::array({{{"print", "Login failed\n"}}, {{"exit", 1}}}),
       "Вход Claude Code не завершён. Повторите вход или импортируйте текущий вход."},
      {"the login waits too long", "", json::array(), json::array({{{"hang", true}}}),
       "Время ожидания входа Claude истекло."},
      {"the login leaves no credentials", "", json::array(), json::array(),
       "Сначала выполните вход в Claude Code или нажмите «Войти через Claude Code»."},
  };
  // Only the login limit is shortened; it ends the login that hangs.
  set_claude_sign_in_limits_for_tests(0, 500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script makes its link before the tail runs, so even the failed installation leaves one.
    // Kept, it would let the next case skip the download and the script.
    std::filesystem::remove(installed_claude());
    server_.on("GET", "/install.sh", Reply::text(200, install_script(c.script_tail)));
    cli_.set_scenario(
        {{"rules",
          json::array({{{"program", "claude"},
                        {"args", {"--version"}},
                        {"actions", c.version_actions}},
                       {{"program", "claude"},
                        {"args", {"auth", "login"}},
                        {"actions", c.login_actions}}})}});
    start();
    const json state = finished_state();
    EXPECT_EQ(state["status"], "error");
    EXPECT_EQ(state["error"], c.error);
    EXPECT_TRUE(installer_folder_is_empty());
    expect_no_process_left();
  }
}

TEST_F(ClaudeSignInTest, AWorkerThatCannotStartLeavesTheNextStartFree) {
  std::filesystem::create_directories(temp_ / "home/.local/bin");
  std::filesystem::create_symlink(cli_.path("claude"), installed_claude());
  set_claude_sign_in_thread_failure_for_tests(true);
  // The worker's thread fails to start. The busy flag must be given back on this path, or the next
  // start would be refused as already running.
  const json refused = start();
  EXPECT_EQ(refused["ok"], false);
  EXPECT_FALSE(busy());

  set_claude_sign_in_thread_failure_for_tests(false);
  EXPECT_EQ(start()["ok"], true);
  // The url proves that the second start has a working worker and not just a good answer.
  wait_for_login([](const json& s) { return s.contains("url"); });
}

TEST_F(ClaudeSignInTest, AProfileSwitchEndsTheLoginOfTheProfileBefore) {
  std::filesystem::create_directories(temp_ / "home/.local/bin");
  std::filesystem::create_symlink(cli_.path("claude"), installed_claude());
  start();
  wait_for_login([](const json& s) { return s.contains("url"); });

  // A profile switch kills the login the old profile started.
  set_active_profile_for_tests({"guest", 2}, 0);
  const json state = finished_state();
  // The state belongs to the profile that started the login, so the new one sees "off" and not the
  // other's error.
  EXPECT_EQ(state, json({{"status", "off"}}));
  set_active_profile_for_tests({"guest", 1}, 0);
  // Back in the first profile its own result shows up: the login ended unfinished, which is
  // reported as an error and not as "cancelled".
  EXPECT_EQ(claude_login()["error"],
            "Вход Claude Code не завершён. Повторите вход или импортируйте текущий вход.");
  expect_no_process_left();
}

}  // namespace
}  // namespace kelvaris
