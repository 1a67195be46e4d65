// "/api/runtime/" of the running headless program over real sockets, with the
// fake CLIs first on its PATH: terminals in bash (size, keys, Ctrl+C, exit,
// stop), agent jobs' exact command lines, environments and first lines, the
// ways an agent job fails, a profile switch and shutdown with jobs running,
// and a Codex job that first installs its private copy from a registry fake.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "host/core/helpers.h"
#include "platform/data_protection.h"
#include "tests/fakes/fake_cli.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/firebase_fake.h"
#include "tests/fakes/headless_process.h"
#include "tests/support/temp_folder.h"
#include "tests/api/workspace/runtime_api_fixture.h"

namespace kelvaris {
namespace {

using nlohmann::json;
using testing::exchange_raw;
using testing::FakeCli;
using testing::HeadlessProcess;
using namespace std::chrono_literals;


TEST_F(RuntimeApiTest, TerminalInBash) {
  const json status = call("status", json());
  EXPECT_EQ(status["shell"], "bash");
  EXPECT_EQ(status["commandShell"], "bash");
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
  // The group's kill is sent before "stopped" is reported; a busy machine may
  // take a moment to schedule the killed process's exit.
  for (int i = 0; i < 100 && testing::is_process_running(background); ++i) std::this_thread::sleep_for(10ms);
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

// True once no process of the group is left (its ended members reaped).
bool group_gone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

// Waits until every group and process is gone.
bool wait_all_gone(const std::vector<pid_t>& groups, const std::vector<pid_t>& pids,
                   std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto gone = [&] {
    for (pid_t group : groups)
      if (!group_gone(group)) return false;
    for (pid_t pid : pids)
      if (testing::is_process_running(pid)) return false;
    return true;
  };
  while (!gone()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(RuntimeApiTest, AProfileSwitchStopsTheJobsOfTheOldProfile) {
  // The switch the program makes: a stored website account restored opens
  // the account's profile in place of the guest's.
  fakes::FirebaseFake firebase;
  firebase.add_user(fakes::FirebaseUser{});
  testing::TempFolder data_home;
  ASSERT_NO_FATAL_FAILURE(start_host({{"KELVARIS_CA_BUNDLE", fakes::test_ca_file()},
                                      {"KELVARIS_CONNECT_TO", firebase.connect_to_rules()},
                                      {"XDG_DATA_HOME", data_home.path()}}));

  cli->set_actions({{{"grandchild", {{"sleep_ms", 300000}}}}, {{"hang", true}}});
  const std::string agent = start({{"kind", "codex"}});
  const std::string terminal = start({{"kind", "terminal"}, {"noProfile", true}});
  const pid_t shell = typed_pid(terminal, "echo sh=$$=", "sh");
  const pid_t background = start_background_sleep(terminal);
  ASSERT_GT(shell, 0);
  ASSERT_GT(background, 0);
  ASSERT_TRUE(wait_status(agent, "running"));
  auto deadline = Clock::now() + 10s;
  while (cli->recorded_pids().size() < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const std::vector<pid_t> agent_pids = cli->recorded_pids();
  ASSERT_EQ(agent_pids.size(), 2u);
  // Each job's child leads a group of its own.
  std::vector<pid_t> groups = {shell, cli->runs().back()["pid"].get<pid_t>()};
  for (pid_t group : groups) ASSERT_FALSE(group_gone(group)) << group;

  {
    testing::ScopedEnv xdg("XDG_DATA_HOME", data_home.path());
    const std::string sealed = data_protection::protect(
        json{{"provider", "google"},
             {"refreshToken", "refresh-1"},
             {"appCheckToken", fakes::make_app_check_token(3600)},
             {"sub", "user-1"}}
            .dump(),
        "", "Kelvaris website account");
    std::filesystem::create_directories(host->home() + "/Kelvaris/secure");
    std::ofstream(host->home() + "/Kelvaris/secure/site-account.dpapi", std::ios::binary) << sealed;
  }
  const json restored = send("/api/auth/site/restore", json::object());
  ASSERT_EQ(restored["profileVersion"], "2") << restored.dump();
  profile_version = "2";

  for (const std::string& id : {agent, terminal}) {
    EXPECT_EQ(call("poll", json(), "id=" + id),
              json({{"ok", false}, {"error", "Session not found"}}));
  }
  std::vector<pid_t> pids = agent_pids;
  pids.push_back(background);
  EXPECT_TRUE(wait_all_gone(groups, pids, 10s));
}

// The Codex CLI's private copy as the registry serves it: a gzip'd tar with
// the fake CLI at the private path.
std::string make_codex_package(const testing::TempFolder& scratch) {
  const std::string bin = scratch / "tree/package/vendor/x86_64-unknown-linux-musl/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(KELVARIS_FAKE_CLI_PATH, bin + "/codex");
  const std::string archive = scratch / "codex.tgz";
  const std::string command =
      "bsdtar -czf '" + archive + "' -C '" + (scratch / "tree") + "' package";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return load_file_bytes(archive);
}

std::string sha512_base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha512(), nullptr);
  return encode_base64(std::string(reinterpret_cast<const char*>(digest), size));
}

TEST_F(RuntimeApiTest, ACodexJobWithoutCodexInstallsThePrivateCopyAndRunsIt) {
  testing::TempFolder scratch;
  const std::string archive = make_codex_package(scratch);
  fakes::FakeServer registry(true);
  registry.on("GET", "/@openai/codex/latest",
              fakes::Reply::json(
                  200, json{{"version", "1.2.3"},
                            {"optionalDependencies",
                             {{"@openai/codex-linux-x64", "npm:@openai/codex@1.2.3-linux-x64"}}}}
                           .dump()));
  registry.on("GET", "/@openai/codex/1.2.3-linux-x64",
              fakes::Reply::json(200, json{{"dist",
                                            {{"tarball", "https://localhost/codex.tgz"},
                                             {"integrity", "sha512-" + sha512_base64(archive)}}}}
                                          .dump()));
  // The archive waits until the test has seen the job installing.
  std::atomic<bool> seen_installing{false};
  registry.on("GET", "/codex.tgz", [&](const fakes::RecordedRequest&) {
    const auto deadline = Clock::now() + 10s;
    while (!seen_installing && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return fakes::Reply::text(200, archive, "application/octet-stream");
  });
  cli->set_scenario({{"rules", json::array({{{"args", {"--version"}},
                                             {"actions", {{{"print", "codex-cli 1.2.3\n"}}}}}})},
                     {"default", {{{"read_line", true}}, {{"hang", true}}}}});
  // No codex on PATH nor in the home's usual folders; the registry (on the
  // HTTPS port, as the installer asks) is the fake.
  ASSERT_NO_FATAL_FAILURE(start_host({{"PATH", "/usr/bin:/bin"},
                                      {"KELVARIS_CA_BUNDLE", fakes::test_ca_file()},
                                      {"KELVARIS_CONNECT_TO", registry.connect_to("localhost", 443)},
                                      {"KELVARIS_NPM_REGISTRY_URL", "https://localhost"}}));

  const std::string id = start({{"kind", "codex"}});
  const bool installing = wait_status(id, "installing");
  seen_installing = true;
  ASSERT_TRUE(installing);
  ASSERT_TRUE(wait_status(id, "running", 20s));

  const std::string runtime = host->home() + "/Kelvaris/codex-runtime";
  const std::string private_copy =
      runtime + "/package/vendor/x86_64-unknown-linux-musl/bin/codex";
  EXPECT_EQ(load_file_bytes(runtime + "/installed.ok"), "1.2.3");
  // Checked with "--version", then started as the job's runtime (which
  // records its run once it is going).
  const auto deadline = Clock::now() + 10s;
  while (cli->runs().size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const std::vector<json> runs = cli->runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["args"], json({"--version"}));
  const json& run = runs[1];
  EXPECT_EQ(run["program"], "codex");
  EXPECT_EQ(run["args"], json({"app-server", "--listen", "stdio://"}));
  EXPECT_EQ(run["cwd"], work->path());
  std::error_code error;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + run["pid"].dump() + "/exe", error).string(),
            private_copy);
  const json poll = call("poll", json(), "id=" + id);
  EXPECT_EQ(poll["trace"].at(0), "Installing the official Codex CLI\u2026") << poll.dump();
  std::size_t downloads = 0;
  for (const auto& request : registry.requests()) downloads += request.path() == "/codex.tgz";
  EXPECT_EQ(downloads, 1u);

  EXPECT_EQ(call("stop", {{"id", id}}), json({{"ok", true}}));
  EXPECT_EQ(wait_finished(id)["status"], "stopped");
}

}  // namespace
}  // namespace kelvaris
