// The command-line tool runner against the fake tool: what the child gets
// (environment, arguments, input, folder), what comes back (output cap, late
// output, exit codes), every way a run is ended early, the sign-in's two
// modes, and that no process of the tree outlives the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "subscriptions/sign_in.h"
#include "subscriptions/subscriptions.h"
#include "tests/fakes/fake_cli.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The id also names the profile's folder under `profiles-v1`, which the profile switch test
// checks.
const ProfileRef kAccount{"account-" + std::string(64, 'b'), 7};
// Has no line feed of its own; the catalogue cases add one before it, after it or not at all.
constexpr const char* kCatalogLine =
    R"({"type":"control_response","response":{"request_id":"kelvaris-catalog","models":[]}})";

// The arguments of `run_cli_process` with defaults, so a test names just what it changes.
// Designated initialisers have to follow the order of these fields.
struct RunOptions {
  std::vector<std::string> args = {};
  std::string stdin_text = {};
  std::map<std::string, std::string> overrides = {};
  bool login = false;
  bool publish_log = false;
  std::atomic<bool>* cancel = nullptr;
  bool catalog = false;
  uint32_t timeout_ms = 10000;
  std::string exe = {};  // the fake "claude" when empty
};

// Runs the tool through `run_cli_process` directly, without routes or a worker. The call blocks
// until the run is over, so a test that acts during a run does so from a second thread.
class CliRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_root = temp_.path();
    set_active_profile_for_tests({"guest", 1}, 0);
    reset_sign_in();
  }
  void TearDown() override {
    reset_sign_in();
    set_active_profile_for_tests({"guest", 1}, 0);
    data_root.clear();
  }
  static void reset_sign_in() {
    std::lock_guard lock(sign_in_mutex);
    claude_code_sign_in_state = {{"status", "off"}};
    claude_code_sign_in_stdin = -1;
  }

  // An empty `exe` becomes the fake here. The runner's own search for the program can therefore
  // not be reached through this helper.
  ProcessResult run(const RunOptions& r) {
    return run_cli_process(r.args, r.stdin_text, r.overrides, r.login,
                           r.exe.empty() ? cli_.path("claude") : r.exe, r.publish_log, r.cancel,
                           r.catalog, r.timeout_ms);
  }
  // The run's result and how long it took.
  std::pair<ProcessResult, Clock::duration> timed_run(const RunOptions& r) {
    const auto started = Clock::now();
    ProcessResult result = run(r);
    return {result, Clock::now() - started};
  }

  // Does not wait, unlike its namesake in the sign-in test: the tree has to be gone when the run
  // returns. The check for an empty list keeps the loop from passing without having looked at a
  // process.
  void expect_no_process_left() {
    const std::vector<pid_t> pids = cli_.recorded_pids();
    EXPECT_FALSE(pids.empty());
    for (pid_t pid : pids) EXPECT_FALSE(testing::is_process_running(pid)) << "pid " << pid;
  }
  std::string runtime_folder() const { return data_root + "/profiles-v1/guest/claude-runtime"; }

  testing::TempFolder temp_;
  testing::FakeCli cli_{KELVARIS_FAKE_CLI_PATH};
};

// Environment names differ by case on Linux, so several spellings of one name can stand side by
// side. Returns each match under its own spelling; an empty object means there is none. `name`
// must be given in lower case.
json find_ignoring_case(const json& env, const std::string& name) {
  json found = json::object();
  for (const auto& [key, value] : env.items()) {
    std::string lower = key;
    // The cast avoids a negative value, for which `tolower` is undefined.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) found[key] = value;
  }
  return found;
}

TEST_F(CliRunnerTest, TheChildGetsACleanedEnvironmentItsArgumentsAndThePrivateFolder) {
  // Inherited in unusual spellings, to show that the variables are removed without regard to case.
  testing::ScopedEnv key("anthropic_api_key", "inherited-key");
  testing::ScopedEnv token("Anthropic_Auth_Token", "inherited-token");
  testing::ScopedEnv base("Anthropic_Base_Url", "http://elsewhere.test");
  testing::ScopedEnv bedrock("CLAUDE_CODE_USE_BEDROCK", "1");
  testing::ScopedEnv config("CLAUDE_CONFIG_DIR", "/inherited/config");
  testing::ScopedEnv kept("KELVARIS_KEPT", "a=b");
  cli_.set_actions(json::array({json{{"print", "ok"}}}));

  // An override with an empty text leaves the variable out altogether, while one with a value
  // replaces the inherited variable. The empty arguments must keep their places.
  const ProcessResult result =
      run({.args = {"-p", "", "two words", ""},
           .overrides = {{"ANTHROPIC_API_KEY", ""}, {"ANTHROPIC_AUTH_TOKEN", "override"}}});
  EXPECT_EQ(result, json({{"ok", true}, {"exitCode", 0}, {"output", "ok"}, {"timedOut", false}}));

  const std::vector<json> runs = cli_.runs();
  ASSERT_EQ(runs.size(), 1u);
  const json& env = runs[0]["env"];
  EXPECT_EQ(runs[0]["args"], json({"-p", "", "two words", ""}));
  EXPECT_EQ(find_ignoring_case(env, "anthropic_api_key"), json::object());
  EXPECT_EQ(find_ignoring_case(env, "anthropic_auth_token"),
            json({{"ANTHROPIC_AUTH_TOKEN", "override"}}));
  EXPECT_EQ(find_ignoring_case(env, "anthropic_base_url"), json::object());
  EXPECT_EQ(find_ignoring_case(env, "claude_code_use_bedrock"), json::object());
  // Outside the sign-in the tool keeps the user's own configuration folder.
  EXPECT_EQ(env.value("CLAUDE_CONFIG_DIR", ""), "/inherited/config");
  EXPECT_EQ(env.value("KELVARIS_KEPT", ""), "a=b");

  // Both sides are resolved first, as the temporary folder may itself be reached through a link.
  EXPECT_EQ(std::filesystem::canonical(runs[0]["cwd"].get<std::string>()),
            std::filesystem::canonical(runtime_folder()));
  struct stat info {};
  ASSERT_EQ(::stat(runtime_folder().c_str(), &info), 0);
  // The folder is open to its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(CliRunnerTest, StandardInputArrivesWholeAndThenEnds) {
  // `echo_stdin` reads to the end of the input, so "[end]" is printed only if the runner closes
  // its side after writing.
  cli_.set_actions(json::array({json{{"echo_stdin", true}}, json{{"print", "[end]"}}}));
  std::string large;
  while (large.size() < 300000) large += "line " + std::to_string(large.size()) + "\n";
  // The large text is bigger than a Linux pipe holds by default (64 KiB). The child echoes while
  // it reads, so a runner that wrote everything before reading would block together with it.
  for (const std::string& input : {std::string(), std::string("one line\n"), large}) {
    SCOPED_TRACE(input.size());
    const auto [result, took] = timed_run({.stdin_text = input, .timeout_ms = 5000});
    EXPECT_EQ(result["output"], input + "[end]");
    EXPECT_EQ(result["ok"], true);
    EXPECT_LT(took, 5s);
  }
}

TEST_F(CliRunnerTest, ExitCodesAndOutputComeBackAsTheChildLeftThem) {
  struct Case {
    const char* name;
    json actions;
    uint32_t exit_code;
    std::string output;
  };
  // Normal and error output come back as one text. A child killed by a signal reports 128 plus its
  // number, here 128 + 15 = 143.
  const std::vector<Case> cases = {
      {"success", json::array({json{{"print", "out "}}, json{{"stderr", "err"}}}), 0, "out err"},
      {"failure", json::array({json{{"print", "no"}}, json{{"exit", 3}}}), 3, "no"},
      {"signal", json::array({json{{"print", "x"}}, json{{"signal", 15}}}), 128 + 15, "x"},
      // The last words, written after a pause just before the exit, still count.
      {"late output",
       json::array({json{{"print", "early\n"}}, json{{"sleep_ms", 300}}, json{{"print", "late\n"}},
                    json{{"exit", 4}}}),
       4, "early\nlate\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli_.set_actions(c.actions);
    const ProcessResult result = run({});
    EXPECT_EQ(result["exitCode"], c.exit_code);
    EXPECT_EQ(result["ok"], c.exit_code == 0);
    EXPECT_EQ(result["output"], c.output);
    EXPECT_EQ(result["timedOut"], false);
  }
}

TEST_F(CliRunnerTest, TenMebibytesAreReadToTheEndButOnlyTheFirstFourKept) {
  // If the runner stopped reading at its cap, the child would block on a full pipe and run into
  // the time limit. A good exit shows that the rest was read and thrown away.
  cli_.set_actions(json::array({json{{"spew", 10 * 1024 * 1024}}, json{{"print", "TAIL"}}}));
  const auto [result, took] = timed_run({.timeout_ms = 20000});
  EXPECT_EQ(result["ok"], true);
  const std::string output = result["output"];
  // The cap is 4194304 bytes, and the result may go past it by less than 4096.
  EXPECT_GE(output.size(), 4194304u);
  EXPECT_LT(output.size(), 4194304u + 4096u);
  EXPECT_EQ(output.substr(0, 100), std::string(99, 'x') + "\n");
  EXPECT_EQ(output.find("TAIL"), std::string::npos);
  EXPECT_LT(took, 10s);
}

TEST_F(CliRunnerTest, AGrandchildHoldingTheOutputNeitherDelaysTheRunNorOutlivesIt) {
  // The grandchild inherits the output, so the pipe does not reach its end while it lives. The run
  // has to finish on the child's exit instead, and still pick up the line printed just before it.
  cli_.set_actions(json::array({json{{"grandchild", {{"print", "grandchild\n"}}}},
                                json{{"sleep_ms", 100}}, json{{"print", "child\n"}}}));
  const auto [result, took] = timed_run({.timeout_ms = 10000});
  EXPECT_EQ(result["ok"], true);
  // Searched for rather than compared, since the grandchild's line may stand before or after it,
  // or be missing.
  EXPECT_NE(result["output"].get<std::string>().find("child\n"), std::string::npos);
  EXPECT_LT(took, 5s);
  expect_no_process_left();
}

TEST_F(CliRunnerTest, TheTimeLimitKillsTheWholeTreeWith124) {
  // One grandchild stays in the child's process group and one leaves it. A signal to the group
  // alone would miss the second.
  cli_.set_actions(json::array({json{{"grandchild", {{"leave_group", false}}}},
                                json{{"grandchild", {{"leave_group", true}}}},
                                json{{"print", "started\n"}}, json{{"hang", true}}}));
  // Long enough for the fake to set its tree up on a busy machine.
  const auto [result, took] = timed_run({.timeout_ms = 1500});
  EXPECT_EQ(result,
            json({{"ok", false}, {"exitCode", 124}, {"output", "started\n"}, {"timedOut", true}}));
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 5s);
  // The child and its two grandchildren; fewer would mean that the tree was not complete when it
  // was killed.
  EXPECT_EQ(cli_.recorded_pids().size(), 3u);
  expect_no_process_left();
}

TEST_F(CliRunnerTest, ACancelOrAProfileSwitchKillsTheChildWith125) {
  cli_.set_actions(json::array({json{{"hang", true}}}));
  std::atomic<bool> cancel{false};
  // The flag is set from a second thread because the run blocks this one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  auto [result, took] = timed_run({.cancel = &cancel, .timeout_ms = 10000});
  canceller.join();
  // Code 125 with `timedOut` false tells an ended run from the 124 of the time limit.
  EXPECT_EQ(result, json({{"ok", false}, {"exitCode", 125}, {"output", ""}, {"timedOut", false}}));
  EXPECT_LT(took, 5s);
  expect_no_process_left();

  // A request of an account profile whose user switches to the guest.
  set_active_profile_for_tests(kAccount, get_tick_count_ms() + 60000);
  {
    // Ties this thread's run to the account, while the second thread changes the active profile.
    // No cancel flag is passed, so the switch alone has to end the run.
    ProfileScope scope(kAccount);
    std::thread switcher([] {
      std::this_thread::sleep_for(200ms);
      set_active_profile_for_tests({"guest", 1}, 0);
    });
    std::tie(result, took) = timed_run({.timeout_ms = 10000});
    switcher.join();
  }
  EXPECT_EQ(result["exitCode"], 125);
  EXPECT_EQ(result["timedOut"], false);
  EXPECT_LT(took, 5s);
  // The run used the folder of the account it was started for.
  EXPECT_TRUE(
      std::filesystem::is_directory(data_root + "/profiles-v1/" + kAccount.id + "/claude-runtime"));
  expect_no_process_left();
}

TEST_F(CliRunnerTest, TheCatalogueRunEndsAsSoonAsItsAnswerLineHasArrived) {
  struct Case {
    const char* name;
    std::string printed;
    uint32_t exit_code;
  };
  // The run ends once the output holds both the request id and a line feed, in either order. With
  // one of them missing, the child runs on to its limit and gives 124.
  const std::vector<Case> cases = {
      {"answer line", std::string("{\"type\":\"system\"}\n") + kCatalogLine + "\n", 0},
      // The line feed may come before the id: the whole output counts.
      {"line feed first", std::string("\n") + kCatalogLine, 0},
      {"no line feed", kCatalogLine, 124},
      {"another request", "{\"request_id\":\"other\"}\n", 124},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child hangs after printing, so an exit code of 0 can only come from the runner ending it
    // on purpose.
    cli_.set_actions(json::array({json{{"print", c.printed}}, json{{"hang", true}}}));
    // An answer ends the run long before its limit; without one it runs out.
    const uint32_t limit_ms = c.exit_code == 0 ? 20000 : 1000;
    const auto [result, took] = timed_run({.catalog = true, .timeout_ms = limit_ms});
    EXPECT_EQ(result["exitCode"], c.exit_code);
    EXPECT_EQ(result["ok"], c.exit_code == 0);
    EXPECT_EQ(result["output"], c.printed);
    EXPECT_LT(took, 5s);
  }
  expect_no_process_left();
}

TEST_F(CliRunnerTest, TheSignInPublishesItsAddressAndTakesTheCodeOnItsOpenInput) {
  testing::ScopedEnv config("claude_config_dir", "/inherited/config");
  // The first line holds decoys, another host and the bare claude.ai address; the one with the
  // sign-in path has to be published, without its escapes.
  cli_.set_actions(json::array(
      {json{{"print", "See https://elsewhere.test/x and https://claude.ai\n"}},
       json{{"print", "\x1b[1mhttps://claude.ai/oauth/authorize?code=true&state=s1\x1b[0m\n"}},
       json{{"print", "Paste code here: "}}, json{{"read_line", true}},
       json{{"write_file",
             {{"path", "${CLAUDE_CONFIG_DIR}/.credentials.json"}, {"content", "${line}"}}}},
       json{{"print", "Login successful\n"}}}));

  ProcessResult result;
  // The login blocks until it gets its code, so it runs in its own thread. `result` is read only
  // after the join.
  std::thread login([&] { result = run({.login = true, .timeout_ms = 10000}); });
  std::string url;
  int input = -1;
  // Address and input are read under one lock, so they belong to the same moment. The descriptor's
  // number is kept to check later that it was closed.
  for (auto deadline = Clock::now() + 5s; url.empty() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(sign_in_mutex);
    url = claude_code_sign_in_state.value("url", "");
    input = claude_code_sign_in_stdin;
  }
  EXPECT_EQ(url, "https://claude.ai/oauth/authorize?code=true&state=s1");
  {
    std::lock_guard lock(sign_in_mutex);
    ASSERT_GE(claude_code_sign_in_stdin, 0);
    // Non-blocking, so that a write made while holding the mutex cannot stall on a full pipe.
    EXPECT_NE(::fcntl(claude_code_sign_in_stdin, F_GETFL) & O_NONBLOCK, 0);
    // The line feed ends the child's `read_line`: eight characters and one line feed make 9 bytes.
    EXPECT_EQ(::write(claude_code_sign_in_stdin, "code#123\n", 9), 9);
  }
  login.join();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(load_file_bytes(runtime_folder() + "/.credentials.json"), "code#123");
  {
    std::lock_guard lock(sign_in_mutex);
    EXPECT_EQ(claude_code_sign_in_stdin, -1);
  }
  EXPECT_EQ(::fcntl(input, F_GETFD), -1);  // closed once the login ended
  // The inherited lower-case spelling is gone, and the private folder stands under the usual name.
  const json env = cli_.runs().at(0)["env"];
  EXPECT_EQ(find_ignoring_case(env, "claude_config_dir"),
            json({{"CLAUDE_CONFIG_DIR", runtime_folder()}}));
}

TEST_F(CliRunnerTest, ACancelledSignInStatusEndsTheLoginAndTheInstallerWith125) {
  // The second round is the installer's mode, with `publish_log` in place of `login`.
  for (bool login : {true, false}) {
    SCOPED_TRACE(login);
    // Otherwise the "cancelled" of the first round would end the second one at once.
    reset_sign_in();
    cli_.set_actions(json::array({json{{"print", "working\n"}}, json{{"hang", true}}}));
    std::thread canceller([] {
      std::this_thread::sleep_for(200ms);
      std::lock_guard lock(sign_in_mutex);
      // The status alone is the signal here; no cancel flag is passed to the run.
      claude_code_sign_in_state = {{"status", "cancelled"}};
    });
    const auto [result, took] =
        timed_run({.login = login, .publish_log = !login, .timeout_ms = 10000});
    canceller.join();
    EXPECT_EQ(result["exitCode"], 125);
    EXPECT_LT(took, 5s);
    std::lock_guard lock(sign_in_mutex);
    // The run leaves the status as the cancel set it and gives up the input.
    EXPECT_EQ(claude_code_sign_in_state["status"], "cancelled");
    EXPECT_EQ(claude_code_sign_in_stdin, -1);
  }
  expect_no_process_left();
}

TEST_F(CliRunnerTest, TheInstallerLogKeepsItsSourceLineAboveTheOutputTail) {
  {
    std::lock_guard lock(sign_in_mutex);
    // The caller writes the source line before the run; the runner has to keep it above the
    // output.
    claude_code_sign_in_state = {{"status", "installing"},
                                 {"log", "Источник: https://claude.ai/install.sh"}};
  }
  std::string printed;
  // At least 20000 bytes, far more than the log keeps, so the beginning has to be dropped.
  for (int i = 0; printed.size() < 20000; ++i) printed += "step " + std::to_string(i) + "\n";
  cli_.set_actions(json::array({json{{"print", printed}}, json{{"exit", 2}}}));
  const ProcessResult result = run({.publish_log = true});
  EXPECT_EQ(result["exitCode"], 2);
  std::lock_guard lock(sign_in_mutex);
  // The source line, a line feed and the last 8000 bytes of the output. The cut may fall in the
  // middle of a "step" line.
  EXPECT_EQ(claude_code_sign_in_state["log"],
            "Источник: https://claude.ai/install.sh\n" + printed.substr(printed.size() - 8000));
  // Even after exit code 2 the runner does not touch the status; judging the result is left to its
  // caller.
  EXPECT_EQ(claude_code_sign_in_state["status"], "installing");
}

TEST_F(CliRunnerTest, AProgramThatCannotBeStartedIsAnErrorWithItsText) {
  // With both variables pointing at places without a program, the search made for an empty `exe`
  // finds nothing.
  testing::ScopedEnv path("PATH", cli_.scratch("nothing"));
  testing::ScopedEnv home("HOME", cli_.scratch("home"));
  struct Case {
    std::string exe;
    std::string error;
  };
  // No program found, a path that does not exist and a folder: the first has its own text, the
  // other two share one.
  const std::vector<Case> cases = {
      {"", "Claude Code не установлен. Установите официальный Claude Code и повторите вход."},
      {cli_.scratch("missing"), "Не удалось запустить Claude Code."},
      {cli_.bin(), "Не удалось запустить Claude Code."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    try {
      // Called without the `run` helper, which would replace the empty path by the fake.
      run_cli_process({}, "", {}, false, c.exe, false, nullptr, false, 1000);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace kelvaris
