// Agent turns end to end: kelvaris-headless drives the fake `codex` and
// `claude` through their scripted dialogues, with the credentials seeded in
// the profile's store (or a CLI's own login) and token refreshes going to the
// sign-in fake; the page's view through "poll", "answer", "stop" and "quota".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/core/globals.h"
#include "host/core/profile.h"
#include "host/core/settings.h"
#include "subscriptions/subscriptions.h"
#include "tests/api/workspace/runtime_api_fixture.h"
#include "tests/fakes/openai_auth_fake.h"

namespace kelvaris {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char kNotConnected[] =
    "Подписка не подключена или локальная сессия истекла. Откройте официальный CLI, чтобы "
    "обновить её.";

json send_step(const json& value) { return {{"send", value}}; }
json expect_step(const json& what) { return {{"expect", what}}; }

// The app-server's side of the sign-in, the thread and the turn start; then
// `turn` (the turn's own steps) and a hang: the program ends it.
json codex_script(const std::vector<json>& turn, const std::string& thread_method = "thread/start") {
  json steps = json::array(
      {expect_step("initialize"), send_step({{"id", 1}, {"result", {{"userAgent", "fake"}}}}),
       expect_step("initialized"), expect_step("account/login/start"),
       send_step({{"id", 2}, {"result", json::object()}}), expect_step(thread_method),
       send_step({{"id", 3}, {"result", {{"thread", {{"id", "th-new"}}}}}}),
       expect_step("turn/start"), send_step({{"id", 4}, {"result", {{"turn", {{"id", "tu-1"}}}}}})});
  for (const json& step : turn) steps.push_back(step);
  steps.push_back({{"hang", true}});
  return steps;
}

json note(const std::string& method, const json& params) {
  return send_step({{"method", method}, {"params", params}});
}

json conversation() {
  return json::array({{{"role", "user"}, {"content", "first"}},
                      {{"role", "assistant"}, {"content", "answer"}},
                      {{"role", "user"}, {"content", "now this"}}});
}

class AgentTurnsTest : public RuntimeApiTest {
 protected:
  void seed_openai(const std::string& access, int64_t expires) {
    with_host_store([&] {
      save_subscription_store({{"openai",
                                {{"access", access},
                                 {"refresh", "refresh-1"},
                                 {"accountId", "acct-1"},
                                 {"clientId", get_setting("openai_oauth_client_id")},
                                 {"expires", expires},
                                 {"type", "oauth"}}}});
    });
  }
  json stored_openai() {
    json credential;
    with_host_store([&] { credential = load_subscription_store().value("openai", json()); });
    return credential;
  }
  // Writes the job's own script into a fresh working folder.
  std::string folder_with_script(const json& actions) {
    folders.push_back(std::make_unique<testing::TempFolder>());
    std::ofstream(folders.back()->path() + "/fake-cli.json")
        << json{{"record", cli->scratch("record.jsonl")}, {"default", actions}}.dump();
    return folders.back()->path();
  }
  // The lines the fake read, in order (each run's start excluded).
  std::vector<std::string> lines_read() {
    std::vector<std::string> lines;
    for (const json& entry : cli->record())
      if (entry.contains("stdin")) lines.push_back(entry["stdin"].get<std::string>());
    return lines;
  }
  json poll(const std::string& id) { return call("poll", json(), "id=" + id); }

  std::vector<std::unique_ptr<testing::TempFolder>> folders;
};

TEST_F(AgentTurnsTest, CodexTurnWithApprovalUsageLimitsAndImages) {
  const std::string jwt = "eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9.";
  seed_openai(jwt, now_ms() + 3600000);
  const json limits = {{"rateLimits", {{"primary", {{"usedPercent", 25}}}, {"secondary", {{"usedPercent", 5}}}}}};
  const std::string root = folder_with_script(codex_script({
      {{"print", "not json\n[1]\n"}},
      note("account/rateLimits/updated", limits),
      note("item/agentMessage/delta", {{"delta", "Hello, "}}),
      note("item/started", {{"item", {{"type", "imageGeneration"}, {"id", "img-1"}}}}),
      note("item/started", {{"item", {{"type", "commandExecution"}, {"id", "c1"}, {"command", "make test"}}}}),
      send_step({{"id", 0}, {"method", "item/commandExecution/requestApproval"},
                 {"params", {{"itemId", "c1"}, {"command", "make test"}}}}),
      expect_step({{"id", 0}}),
      note("account/rateLimits/updated", {{"rateLimits", {{"primary", {{"usedPercent", 30}}}, {"secondary", nullptr}}}}),
      note("item/completed", {{"item", {{"type", "imageGeneration"}, {"id", "img-1"}, {"savedPath", "/g/cat.png"}}}}),
      note("item/completed", {{"item", {{"type", "reasoning"}, {"summary", {"Thinking", "More"}}}}}),
      note("thread/tokenUsage/updated",
           {{"tokenUsage", {{"total", {{"inputTokens", 120}, {"outputTokens", 30}, {"cachedInputTokens", 100}}}}}}),
      {{"print", "{\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":\"wor"}},
      {{"sleep_ms", 30}},
      {{"print", "ld\"}}\n"}},
      note("turn/completed", {{"turn", {{"status", "completed"}}}}),
  }));
  const std::string id = start({{"kind", "codex"}, {"root", root}, {"messages", conversation()}, {"reasoning", "extra"}});
  ASSERT_TRUE(wait_status(id, "approval"));
  json seen = poll(id);
  EXPECT_EQ(seen["approval"],
            json({{"id", 0}, {"tool", "run_command"}, {"input", {{"itemId", "c1"}, {"command", "make test"}}}}));
  EXPECT_EQ(seen["imagePending"], true);
  EXPECT_EQ(seen["text"], "Hello, ");
  EXPECT_EQ(seen["sessionId"], "th-new");
  EXPECT_EQ(seen["rateLimits"], limits);
  EXPECT_EQ(call("answer", {{"id", id}, {"requestId", 0}, {"allow", true}}), json({{"ok", true}}));

  const json last = wait_finished(id);
  EXPECT_EQ(last["status"], "completed") << last.dump();
  EXPECT_EQ(last["error"], "");
  EXPECT_EQ(last["text"], "Hello, world");
  EXPECT_EQ(last["reasoningSummary"], "Thinking\n\nMore");
  EXPECT_EQ(last["usage"], json({{"input_tokens", 120}, {"output_tokens", 30}, {"cached_tokens", 100}}));
  EXPECT_EQ(last["rateLimits"],
            json({{"rateLimits", {{"primary", {{"usedPercent", 30}}}, {"secondary", {{"usedPercent", 5}}}}}}));
  EXPECT_EQ(last["generatedImages"], json({"/g/cat.png"}));
  EXPECT_EQ(last["imagePending"], false);
  EXPECT_EQ(last["trace"], json({"imageGeneration: ", "commandExecution: make test"}));

  const std::string transcript =
      "<message role=\\\"user\\\">\\nfirst\\n</message>\\n<message role=\\\"assistant\\\">\\nanswer\\n</message>\\n"
      "<message role=\\\"user\\\">\\nnow this\\n</message>\\n";
  EXPECT_EQ(lines_read(),
            std::vector<std::string>({
                R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"kelvaris","title":"Kelvaris","version":"2.12.9"}}})",
                R"({"method":"initialized"})",
                R"({"id":2,"method":"account/login/start","params":{"accessToken":")" + jwt +
                    R"(","chatgptAccountId":"acct-1","type":"chatgptAuthTokens"}})",
                R"({"id":3,"method":"thread/start","params":{"approvalPolicy":"untrusted","config":{"mcp_servers":{}},"cwd":")" +
                    root + R"(","developerInstructions":"","sandbox":"workspace-write"}})",
                R"({"id":4,"method":"turn/start","params":{"effort":"xhigh","input":[{"text":")" +
                    transcript + R"(","type":"text"}],"threadId":"th-new"}})",
                R"({"id":0,"result":{"decision":"accept"}})",
            }));
  for (pid_t pid : cli->recorded_pids()) EXPECT_FALSE(testing::is_process_running(pid)) << pid;
}

TEST_F(AgentTurnsTest, ResumedCodexTurnRefreshesItsTokensMidTurn) {
  fakes::OpenAiAuthFake auth;
  ASSERT_NO_FATAL_FAILURE(start_host({{"KELVARIS_CA_BUNDLE", fakes::test_ca_file()},
                                      {"KELVARIS_CONNECT_TO", auth.connect_to_rules()}}));
  seed_openai("eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9.", now_ms() + 3600000);
  const std::string root = folder_with_script(codex_script(
      {send_step({{"id", "rf-1"}, {"method", "account/chatgptAuthTokens/refresh"},
                  {"params", {{"reason", "unauthorized"}}}}),
       expect_step({{"id", "rf-1"}}),
       send_step({{"id", 9}, {"method", "item/tool/call"}, {"params", json::object()}}),
       expect_step({{"id", 9}}),
       note("turn/completed", {{"turn", {{"status", "completed"}}}})},
      "thread/resume"));
  const std::string id = start({{"kind", "codex"}, {"root", root}, {"messages", conversation()},
                                {"sessionId", "th-old"}, {"reasoning", "none"}});
  const json last = wait_finished(id);
  EXPECT_EQ(last["status"], "completed") << last.dump();
  EXPECT_EQ(last["sessionId"], "th-new");

  const std::string renewed = auth.last_access_token();
  ASSERT_FALSE(renewed.empty());
  const std::vector<std::string> lines = lines_read();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], R"({"id":3,"method":"thread/resume","params":{"approvalPolicy":"untrusted","config":{"mcp_servers":{}},"cwd":")" +
                          root + R"(","developerInstructions":"","sandbox":"workspace-write","threadId":"th-old"}})");
  EXPECT_EQ(lines[4], R"({"id":4,"method":"turn/start","params":{"effort":"none","input":[{"text":"now this","type":"text"}],"threadId":"th-new"}})");
  EXPECT_EQ(lines[5], R"({"id":"rf-1","result":{"accessToken":")" + renewed + R"(","chatgptAccountId":")" +
                          auth.account().account_id + R"("}})");
  EXPECT_EQ(lines[6], R"({"error":{"code":-32601,"message":"This host does not support this request"},"id":9})");
  const json stored = stored_openai();
  EXPECT_EQ(stored["access"], renewed);
  EXPECT_GT(stored["expires"].get<int64_t>(), now_ms() + 60000);
}

TEST_F(AgentTurnsTest, QuotaReadsTheLimitsWithoutATurn) {
  seed_openai("eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9.", now_ms() + 3600000);
  const json limits = {{"rateLimits", {{"primary", {{"usedPercent", 42}}}}}};
  // A probe runs in the profile folder: its script lies there.
  const std::string profile = host->home() + "/Kelvaris/profiles-v1/guest";
  std::filesystem::create_directories(profile);
  std::ofstream(profile + "/fake-cli.json")
      << json{{"record", cli->scratch("record.jsonl")},
              {"default",
               {expect_step("initialize"), send_step({{"id", 1}, {"result", json::object()}}),
                expect_step("account/login/start"), send_step({{"id", 2}, {"result", json::object()}}),
                expect_step("account/rateLimits/read"), send_step({{"id", 6}, {"result", limits}}),
                {{"hang", true}}}}}
             .dump();
  const auto started = Clock::now();
  EXPECT_EQ(call("quota", json::object()), json({{"ok", true}, {"rateLimits", limits}}));
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(lines_read().back(), R"({"id":6,"method":"account/rateLimits/read"})");
}

TEST_F(AgentTurnsTest, ClaudeTurnWithApprovalOnTheResumedConversation) {
  const json script = {
      {{"record_files_after", {"--resume"}}},
      expect_step("control_request"),
      send_step({{"type", "control_response"},
                 {"response", {{"subtype", "success"}, {"request_id", "kelvaris-init"}, {"response", json::object()}}}}),
      expect_step("user"),
      send_step({{"type", "system"}, {"subtype", "init"}}),
      send_step({{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", "Let me look."}}}}}}}),
      send_step({{"type", "control_request"}, {"request_id", "perm-1"},
                 {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}}}),
      expect_step("control_response"),
      send_step({{"type", "control_request"}, {"request_id", "h-1"}, {"request", {{"subtype", "hook_callback"}}}}),
      expect_step("control_response"),
      send_step({{"type", "assistant"}, {"message", {{"content", {{{"type", "tool_use"}, {"name", "Bash"}}}}}}}),
      send_step({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Done: 3 files."},
                 {"usage", {{"input_tokens", 7}, {"output_tokens", 2}}}}),
      {{"hang", true}}};
  const std::string root = folder_with_script(script);
  const std::string id = start({{"kind", "claude"}, {"root", root}, {"messages", conversation()}, {"model", "opus"}});
  ASSERT_TRUE(wait_status(id, "approval"));
  json seen = poll(id);
  EXPECT_EQ(seen["approval"], json({{"id", "perm-1"}, {"tool", "Bash"}, {"input", {{"command", "ls"}}}}));
  EXPECT_EQ(seen["text"], "Let me look.\n");
  EXPECT_EQ(call("answer", {{"id", id}, {"requestId", "perm-1"}, {"allow", true}}), json({{"ok", true}}));
  const json last = wait_finished(id);
  EXPECT_EQ(last["status"], "completed") << last.dump();
  EXPECT_EQ(last["text"], "Done: 3 files.");
  EXPECT_EQ(last["usage"], json({{"input_tokens", 7}, {"output_tokens", 2}}));
  EXPECT_EQ(last["trace"], json({"Bash"}));

  EXPECT_EQ(lines_read(),
            std::vector<std::string>({
                R"({"request":{"hooks":{},"subtype":"initialize"},"request_id":"kelvaris-init","type":"control_request"})",
                R"({"message":{"content":"now this","role":"user"},"type":"user"})",
                R"({"response":{"request_id":"perm-1","response":{"behavior":"allow","updatedInput":{"command":"ls"}},"subtype":"success"},"type":"control_response"})",
                R"({"response":{"error":"Unsupported control request","request_id":"h-1","subtype":"error"},"type":"control_response"})",
            }));
  // The earlier turns as the CLI read them: the two first messages.
  json history;
  for (const json& entry : cli->record())
    if (entry.contains("file")) history = entry;
  ASSERT_TRUE(history.contains("content")) << history.dump();
  std::vector<json> records;
  std::istringstream content(history["content"].get<std::string>());
  for (std::string line; std::getline(content, line);) records.push_back(json::parse(line));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["message"], json({{"content", "first"}, {"role", "user"}}));
  EXPECT_EQ(records[1]["message"]["content"], json::array({{{"text", "answer"}, {"type", "text"}}}));
  EXPECT_EQ(records[1]["message"]["model"], "opus");
  EXPECT_EQ(records[1]["parentUuid"], records[0]["uuid"]);
}

TEST_F(AgentTurnsTest, TurnsThatEndBadly) {
  seed_openai("eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9.", now_ms() + 3600000);
  const json delta = note("item/agentMessage/delta", {{"delta", "partial"}});
  struct Case {
    const char* name;
    json actions;
    const char* status;
    const char* error;
    const char* text;
  };
  const Case cases[] = {
      {"exit 1 mid-turn", codex_script({delta, {{"exit", 1}}}), "error", kExitedEarly, "partial"},
      {"killed mid-turn", codex_script({delta, {{"signal", 9}}}), "error", kExitedEarly, "partial"},
      {"a failed turn", codex_script({note("turn/completed", {{"turn", {{"status", "failed"}}}})}),
       "error", "Codex did not complete the turn. Check the account limit and model.", ""},
      {"an error notification", codex_script({note("error", {{"error", {{"message", "Quota exceeded"}}}})}),
       "error", "Quota exceeded", ""},
      // Lines after the end of the turn, in the same write: the request
      // among them is not answered, and the turn stays completed.
      {"lines after the end",
       codex_script({{{"print",
                       R"({"method":"turn/completed","params":{"turn":{"status":"completed"}}})" "\n"
                       R"({"id":77,"method":"item/tool/call","params":{}})" "\n"
                       R"({"method":"error","params":{"error":"late"}})" "\n"}}}),
       "completed", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = start({{"kind", "codex"}, {"root", folder_with_script(c.actions)}});
    const json last = wait_finished(id);
    EXPECT_EQ(last["status"], c.status);
    EXPECT_EQ(last["error"], c.error);
    EXPECT_EQ(last["text"], c.text);
  }
  for (pid_t pid : cli->recorded_pids()) EXPECT_FALSE(testing::is_process_running(pid)) << pid;

  // No ChatGPT credential at all: the login step fails with the store's text.
  with_host_store([] { save_subscription_store(json::object()); });
  const std::string id = start({{"kind", "codex"}, {"root", folder_with_script(codex_script({}))}});
  const json last = wait_finished(id);
  EXPECT_EQ(last["status"], "error");
  EXPECT_EQ(last["error"], kNotConnected);
}

TEST_F(AgentTurnsTest, StopDuringAnApprovalLeavesNoProcess) {
  const std::string root = folder_with_script(
      {{{"ignore_term", true}},
       {{"grandchild", {{"sleep_ms", 300000}}}},
       expect_step("control_request"),
       send_step({{"type", "control_response"}, {"response", {{"subtype", "success"}, {"request_id", "kelvaris-init"}}}}),
       expect_step("user"),
       send_step({{"type", "control_request"}, {"request_id", "p"}, {"request", {{"subtype", "can_use_tool"}}}}),
       {{"hang", true}}});
  const std::string id = start({{"kind", "claude"}, {"root", root}});
  ASSERT_TRUE(wait_status(id, "approval"));
  EXPECT_EQ(call("stop", {{"id", id}}), json({{"ok", true}}));
  const json last = wait_finished(id, 5s);
  EXPECT_EQ(last["status"], "stopped");
  EXPECT_TRUE(last["approval"].is_null());
  EXPECT_EQ(call("answer", {{"id", id}, {"requestId", "p"}, {"allow", true}})["error"],
            "Approval is no longer pending");
  const std::vector<pid_t> pids = cli->recorded_pids();
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_FALSE(testing::is_process_running(pid)) << pid;
}

}  // namespace
}  // namespace kelvaris
