// "/api/runtime/" of the running headless program over real sockets, with the
// fake CLIs first on its PATH: terminals in bash (size, keys, Ctrl+C, exit,
// stop), agent jobs' exact command lines, environments and first lines, the
// ways an agent job fails, and shutdown with jobs running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "host/core/helpers.h"
#include "tests/fakes/fake_cli.h"
#include "tests/fakes/headless_process.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

using nlohmann::json;
using testing::exchange_raw;
using testing::FakeCli;
using testing::HeadlessProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kExitedEarly =
    "Runtime exited before completing the request. Reconnect the provider or update its CLI.";

class RuntimeApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cli = std::make_unique<FakeCli>(KELVARIS_FAKE_CLI_PATH);
    work = std::make_unique<testing::TempFolder>();
    host = std::make_unique<HeadlessProcess>(
        KELVARIS_HEADLESS_PATH,
        std::map<std::string, std::string>{{"PATH", cli->bin() + ":/usr/bin:/bin"},
                                           {"SHELL", "/bin/bash"},
                                           {"OpenAI_Api_Key", "sk-mixed-case"},
                                           {"OPENAI_BASE_URL", "http://elsewhere"},
                                           {"claude_config_dir", "/lower/case"},
                                           {"RUST_LOG", "trace"}});
    ASSERT_TRUE(host->ready());
    // Claude Code's own login, which the credential store takes when no
    // subscription is stored.
    std::filesystem::create_directories(host->home() + "/.claude");
    std::ofstream(host->home() + "/.claude/.credentials.json")
        << json{{"claudeAiOauth",
                 {{"accessToken", "sk-ant-oat-test"},
                  {"expiresAt", static_cast<int64_t>(now_ms() + 3600000)}}}}
               .dump();
  }
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  json call(const std::string& action, const json& body, const std::string& query = "") {
    const std::string text = body.is_null() ? "" : body.dump();
    std::string request = std::string(body.is_null() ? "GET" : "POST") + " /api/runtime/" +
                          action + (query.empty() ? "" : "?" + query) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host->port()) + "\r\n";
    request += "X-Kelvaris-Desktop: " + host->token() + "\r\nX-Kelvaris-Profile: 1\r\n";
    request += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    const std::string raw = exchange_raw(host->port(), request, false, 20000);
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return json{{"raw", raw}};
    return json::parse(raw.substr(end + 4), nullptr, false);
  }
  std::string start(json body) {
    if (!body.contains("root")) body["root"] = work->path();
    const json reply = call("start", body);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply.value("id", std::string());
  }
  // Polls until the job is finished; its last poll.
  json wait_finished(const std::string& id, std::chrono::milliseconds limit = 15s) {
    const auto deadline = Clock::now() + limit;
    json reply;
    while (Clock::now() < deadline) {
      reply = call("poll", json(), "id=" + id);
      if (reply.value("finished", false) ||
          (reply.contains("text") && reply["status"] != "starting" &&
           reply["status"] != "running" && reply["status"] != "installing" &&
           session_gone(id)))
        return reply;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "not finished: " << reply.dump();
    return reply;
  }
  bool session_gone(const std::string& id) {
    return !std::filesystem::exists(host->home() + "/Kelvaris/profiles-v1/guest/sessions/" + id);
  }

  // A terminal's whole output so far.
  std::string terminal_output(const std::string& id) {
    const json reply = call("poll", json(), "id=" + id);
    return decode_base64(reply.value("dataBase64", std::string()));
  }
  // Waits for `needle` in the terminal's output after `from`.
  bool wait_output(const std::string& id, const std::string& needle, std::size_t from = 0,
                   std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const std::string output = terminal_output(id);
      if (output.size() > from && output.find(needle, from) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no \"" << needle << "\" in: " << terminal_output(id);
    return false;
  }
  // Starts "sleep 300" in the background of the terminal's shell; its pid.
  pid_t start_background_sleep(const std::string& id) {
    type(id, "sleep 300 & echo bg=$!=");
    const std::regex printed("bg=([0-9]+)=");
    std::smatch match;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      const std::string output = terminal_output(id);
      if (std::regex_search(output, match, printed)) return std::stoi(match[1].str());
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no background pid in: " << terminal_output(id);
    return -1;
  }
  void type(const std::string& id, const std::string& line) {
    EXPECT_EQ(call("write", {{"id", id}, {"text", line}}), json({{"ok", true}}));
  }

  std::unique_ptr<FakeCli> cli;
  std::unique_ptr<testing::TempFolder> work;
  std::unique_ptr<HeadlessProcess> host;
};

TEST_F(RuntimeApiTest, TerminalInBash) {
  EXPECT_EQ(call("status", json())["shell"], "bash");
  const std::string id =
      start({{"kind", "terminal"}, {"cols", 10}, {"rows", 500}, {"noProfile", true}});
  // Typed at once, while the job may still be starting: arrives in order.
  type(id, "echo k1-$((40+2))");
  type(id, "echo k2-$((40+3))");
  ASSERT_TRUE(wait_output(id, "k2-43"));
  const std::string early = terminal_output(id);
  EXPECT_LT(early.find("k1-42"), early.find("k2-43"));

  type(id, "stty size");
  EXPECT_TRUE(wait_output(id, "200 20"));
  EXPECT_EQ(call("resize", {{"id", id}, {"cols", 90}, {"rows", 3}}), json({{"ok", true}}));
  type(id, "stty size");
  EXPECT_TRUE(wait_output(id, "5 90"));

  std::size_t mark = terminal_output(id).size();
  type(id, "sleep 100; echo slept-$((1+1))");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(call("write", {{"id", id}, {"bytesBase64", encode_base64("\x03")}, {"raw", true}}),
            json({{"ok", true}}));
  type(id, "echo after-$((2+3))");
  EXPECT_TRUE(wait_output(id, "after-5", mark, 5s));
  EXPECT_EQ(terminal_output(id).find("slept-2", mark), std::string::npos);

  type(id, "yes | head -1; echo piped-$((3+4))");
  EXPECT_TRUE(wait_output(id, "piped-7"));

  type(id, "exit 7");
  const json last = wait_finished(id);
  EXPECT_EQ(last["status"], "completed");
  EXPECT_EQ(last["trace"], json::array({"Terminal exit code: 7"}));
  EXPECT_EQ(call("write", {{"id", id}, {"text", "late"}})["error"], "Terminal is not ready");
  EXPECT_EQ(call("resize", {{"id", id}})["error"], "Terminal is not ready");
  // Still pollable with all its output.
  EXPECT_NE(terminal_output(id).find("piped-7"), std::string::npos);
}

TEST_F(RuntimeApiTest, StoppedTerminalTakesItsProcessesAlong) {
  const std::string id = start({{"kind", "terminal"}, {"noProfile", true}});
  const pid_t background = start_background_sleep(id);
  ASSERT_GT(background, 0);
  ASSERT_TRUE(testing::is_process_running(background));
  EXPECT_EQ(call("stop", {{"id", id}}), json({{"ok", true}}));
  const json last = wait_finished(id, 5s);
  EXPECT_EQ(last["status"], "stopped");
  EXPECT_FALSE(testing::is_process_running(background));
}

TEST_F(RuntimeApiTest, AgentCommandLinesEnvironmentsAndFirstLines) {
  cli->set_actions({{{"read_line", true}}, {{"exit", 0}}});
  struct Case {
    const char* kind;
    json body;
    std::vector<std::string> args;  // "<system>": the session's system.txt
    json first_line;
  };
  const Case cases[] = {
      {"codex",
       {{"kind", "codex"}},
       {"app-server", "--listen", "stdio://"},
       {{"id", 1},
        {"method", "initialize"},
        {"params",
         {{"clientInfo", {{"name", "kelvaris"}, {"title", "Kelvaris"}, {"version", "2.12.9"}}},
          {"capabilities", {{"experimentalApi", true}}}}}}},
      {"claude",
       {{"kind", "claude"}, {"mode", "Plan"}, {"access", "full"}, {"reasoning", "extra"}},
       {"--print", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
        "--permission-prompt-tool", "stdio", "--permission-mode", "plan", "--model", "sonnet",
        "--append-system-prompt-file", "<system>", "--strict-mcp-config", "--setting-sources", "",
        "--no-session-persistence", "--effort", "xhigh"},
       {{"type", "control_request"},
        {"request_id", "kelvaris-init"},
        {"request", {{"subtype", "initialize"}, {"hooks", json::object()}}}}},
  };
  const std::string profile = host->home() + "/Kelvaris/profiles-v1/guest";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::size_t before = cli->runs().size();
    const std::string id = start(c.body);
    const json last = wait_finished(id);
    EXPECT_EQ(last["status"], "error");
    EXPECT_EQ(last["error"], kExitedEarly);
    EXPECT_TRUE(session_gone(id));
    const std::vector<json> runs = cli->runs();
    ASSERT_EQ(runs.size(), before + 1);
    const json& run = runs.back();
    std::vector<std::string> expected = c.args;
    for (std::string& arg : expected)
      if (arg == "<system>") arg = profile + "/sessions/" + id + "/system.txt";
    EXPECT_EQ(run["args"], json(expected));
    EXPECT_EQ(run["cwd"], work->path());
    const json& env = run["env"];
    const bool codex = std::string(c.kind) == "codex";
    // Names of the removed or replaced variables, in any letter case.
    for (const auto& [name, value] : env.items()) {
      EXPECT_NE(name, "RUST_LOG");
      if (codex) {
        EXPECT_FALSE(equals_ignoring_ascii_case(name, "OPENAI_API_KEY")) << name;
        EXPECT_NE(name, "OPENAI_BASE_URL");
      } else {
        EXPECT_NE(name, "claude_config_dir");
      }
    }
    if (codex) {
      EXPECT_EQ(env["CODEX_HOME"], profile + "/codex-home");
    } else {
      EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], profile + "/claude-runtime");
      EXPECT_EQ(env["CLAUDE_CODE_OAUTH_TOKEN"], "sk-ant-oat-test");
    }
    // The first thing on standard input of this run: one compact line.
    const std::vector<json> record = cli->record();
    std::size_t at = 0;
    while (at < record.size() && record[at] != run) ++at;
    while (at < record.size() && !record[at].contains("stdin")) ++at;
    ASSERT_LT(at, record.size());
    EXPECT_EQ(record[at]["stdin"], c.first_line.dump());
  }
}

TEST_F(RuntimeApiTest, AgentFailures) {
  struct Case {
    const char* name;
    json body;
    json actions;  // of the fake CLI; null: not run
    const char* status;
    const char* error;
  };
  const Case cases[] = {
      {"unsupported kind", {{"kind", "foo"}}, nullptr, "error", "Unsupported runtime"},
      {"exits early after garbage and a split line",
       {{"kind", "codex"}},
       {{{"print", "garbage\n[1,2]\n{\"half\":"}}, {{"sleep_ms", 50}}, {{"print", "1}\n"}},
        {{"exit", 3}}},
       "error", kExitedEarly},
      {"4 MiB + 1 without a line feed",
       {{"kind", "codex"}},
       {{{"spew_raw", 4194305}}, {{"hang", true}}},
       "error", "Runtime message too large"},
      {"a background process holding the pipe",
       {{"kind", "claude"}},
       {{{"grandchild", {{"sleep_ms", 300000}}}}, {{"exit", 0}}},
       "error", kExitedEarly},
      {"a wrong member type", {{"kind", "claude"}, {"model", 5}}, nullptr, "error", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.actions.is_null()) cli->set_actions(c.actions);
    const std::string id = start(c.body);
    const json last = wait_finished(id);
    EXPECT_EQ(last["status"], c.status);
    if (c.error != nullptr) {
      EXPECT_EQ(last["error"], c.error);
    }
    EXPECT_TRUE(session_gone(id));
  }
  for (pid_t pid : cli->recorded_pids()) EXPECT_FALSE(testing::is_process_running(pid)) << pid;

  // A hanging CLI that is stopped, with a process that left its group.
  cli->set_actions(
      {{{"grandchild", {{"sleep_ms", 300000}, {"leave_group", true}}}}, {{"hang", true}}});
  const std::string id = start({{"kind", "claude"}});
  const auto deadline = Clock::now() + 10s;
  while (call("poll", json(), "id=" + id)["status"] != "running" && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(call("stop", {{"id", id}}), json({{"ok", true}}));
  const json last = wait_finished(id);
  EXPECT_EQ(last["status"], "stopped");
  EXPECT_TRUE(session_gone(id));
  for (pid_t pid : cli->recorded_pids()) EXPECT_FALSE(testing::is_process_running(pid)) << pid;

  // Without a working folder nothing starts.
  EXPECT_EQ(call("start", {{"kind", "codex"}})["error"], "Choose a working folder first");
}

TEST_F(RuntimeApiTest, SilentQuotaProbeEndsAfterItsLimit) {
  cli->set_actions({{{"hang", true}}});
  const auto started = Clock::now();
  EXPECT_EQ(call("quota", json::object()), json({{"ok", true}, {"rateLimits", nullptr}}));
  const auto took = Clock::now() - started;
  EXPECT_GT(took, 11500ms);
  EXPECT_LT(took, 16s);
  for (pid_t pid : cli->recorded_pids()) EXPECT_FALSE(testing::is_process_running(pid)) << pid;
}

TEST_F(RuntimeApiTest, TermSignalEndsJobsAndLeavesNoChild) {
  cli->set_actions({{{"grandchild", {{"sleep_ms", 300000}}}}, {{"hang", true}}});
  const std::string agent = start({{"kind", "codex"}});
  const std::string terminal = start({{"kind", "terminal"}, {"noProfile", true}});
  const pid_t background = start_background_sleep(terminal);
  ASSERT_GT(background, 0);
  const auto deadline = Clock::now() + 10s;
  while (cli->recorded_pids().size() < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);

  const auto started = Clock::now();
  host->send_signal(SIGTERM);
  EXPECT_EQ(host->wait_exit(8000), 0);
  EXPECT_LT(Clock::now() - started, 6s);
  EXPECT_FALSE(testing::is_process_running(background));
  for (pid_t pid : cli->recorded_pids()) EXPECT_FALSE(testing::is_process_running(pid)) << pid;
}

}  // namespace
}  // namespace kelvaris
