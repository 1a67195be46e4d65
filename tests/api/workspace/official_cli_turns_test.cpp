// Agent turns against the official command-line tools themselves (the
// versions pinned in tests/official-clis/package.json, installed by
// scripts/setup.sh), driven through kelvaris-headless's runtime API exactly as
// the page drives them. Each CLI talks only to a model fake of ours on
// 127.0.0.1: Codex to a ChatGPT backend over TLS (zstd request bodies, the
// workspace check, the WebSocket refused so it takes plain HTTPS at once),
// Claude Code to a Messages endpoint reached through a wrapper first on PATH,
// since the runner clears ANTHROPIC_BASE_URL from its environment.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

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
using fakes::RecordedRequest;
using fakes::Reply;

#if defined(__aarch64__)
constexpr const char* kCodexPackage = "@openai/codex-linux-arm64/vendor/aarch64-unknown-linux-musl/bin/codex";
constexpr const char* kClaudePackage = "@anthropic-ai/claude-code-linux-arm64/claude";
#else
constexpr const char* kCodexPackage = "@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
constexpr const char* kClaudePackage = "@anthropic-ai/claude-code-linux-x64/claude";
#endif

// A real CLI turn waits on a program that starts slowly on a loaded machine.
constexpr auto kTurnLimit = std::chrono::milliseconds(120s);

std::string official_cli(const char* package_path) {
  return std::string(KELVARIS_SOURCE_DIR) + "/tests/official-clis/node_modules/" + package_path;
}

std::string zstd_decode(const std::string& data) {
  std::string out;
  ZSTD_DStream* stream = ZSTD_createDStream();
  ZSTD_initDStream(stream);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  while (in.pos < in.size) {
    ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
    const std::size_t result = ZSTD_decompressStream(stream, &buffer, &in);
    if (ZSTD_isError(result)) {
      out.clear();
      break;
    }
    out.append(chunk.data(), buffer.pos);
  }
  ZSTD_freeDStream(stream);
  return out;
}

std::string request_body(const RecordedRequest& request) {
  return request.header("content-encoding") == "zstd" ? zstd_decode(request.body) : request.body;
}

std::string sse(const std::vector<json>& events, bool named = true) {
  std::string text;
  for (const json& event : events)
    text += (named ? "event: " + event["type"].get<std::string>() + "\n" : "") + "data: " + event.dump() + "\n\n";
  return text;
}

void write_script(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

class OfficialCliTurnsTest : public RuntimeApiTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(official_cli(kCodexPackage)) ||
        !std::filesystem::exists(official_cli(kClaudePackage))) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true")
        FAIL() << "the official CLIs are missing: scripts/setup.sh installs them";
      GTEST_SKIP() << "the official CLIs are not installed (scripts/setup.sh installs them)";
    }
    cli = std::make_unique<FakeCli>(KELVARIS_FAKE_CLI_PATH);
    work = std::make_unique<testing::TempFolder>();
    wrappers = std::make_unique<testing::TempFolder>();
  }
  // Starts the host with only `env_extra` and the wrappers' folder before the
  // system's on PATH.
  void start_with(std::map<std::string, std::string> env_extra) {
    env_extra["PATH"] = wrappers->path() + ":/usr/bin:/bin";
    ASSERT_NO_FATAL_FAILURE(start_host(env_extra));
  }
  std::string profile() const { return host->home() + "/Kelvaris/profiles-v1/guest"; }

  json poll(const std::string& id) { return call("poll", json(), "id=" + id); }
  // Waits for the next approval (one not answered yet) and returns it.
  json next_approval(const std::string& id, const json& previous_id) {
    const auto deadline = Clock::now() + kTurnLimit;
    json reply;
    while (Clock::now() < deadline) {
      reply = poll(id);
      if (reply["status"] == "approval" && reply["approval"].is_object() &&
          reply["approval"]["id"] != previous_id)
        return reply["approval"];
      if (reply.value("finished", false)) break;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no approval: " << reply.dump();
    return json();
  }

  std::unique_ptr<testing::TempFolder> wrappers;
};

// The ChatGPT backend as Codex uses it: the workspace check, then the turn's
// model calls. The first call with the stale token is refused, which makes
// Codex ask the host for new tokens; the turn then asks to run one command
// (allowed), another (declined) and answers.
class CodexBackendFake {
 public:
  explicit CodexBackendFake(std::string stale_token) : stale_(std::move(stale_token)) {
    server.on("GET", "/backend-api/wham/accounts/check", [this](const RecordedRequest&) {
      return Reply::json(200, json{{"accounts",
                                    {{{"id", account},
                                      {"workspace_backend_origin", server.base_url()},
                                      {"account_routing_override", "NO_CONSTRAINT"}}}}}
                                  .dump());
    });
    // A WebSocket upgrade refused so that Codex falls back to HTTPS at once.
    Reply refused = Reply::text(426, "");
    refused.close_after = true;
    server.on("GET", "/backend-api/codex/responses", refused);
    server.on("POST", "/backend-api/codex/responses",
              [this](const RecordedRequest& request) { return respond(request); });
  }

  // What each model call carried: its bearer token and its decoded body.
  std::vector<std::pair<std::string, std::string>> model_calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  fakes::FakeServer server{true};
  std::string account;

 private:
  Reply respond(const RecordedRequest& request) {
    const std::string bearer = request.header("authorization");
    const std::string body = request_body(request);
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(bearer, body);
    }
    if (bearer == "Bearer " + stale_)
      return Reply::json(401, R"({"error":{"message":"token expired","code":"token_expired"}})");
    const int step = body.find("\"call_2\"") != std::string::npos   ? 3
                     : body.find("\"call_1\"") != std::string::npos ? 2
                                                                     : 1;
    const std::string id = "resp-" + std::to_string(step);
    std::vector<json> events = {{{"type", "response.created"}, {"response", {{"id", id}}}}};
    if (step < 3) {
      const std::string file = step == 1 ? "allowed.txt" : "declined.txt";
      events.push_back({{"type", "response.output_item.done"},
                        {"output_index", 0},
                        {"item",
                         {{"type", "custom_tool_call"},
                          {"id", "ctc_" + std::to_string(step)},
                          {"call_id", "call_" + std::to_string(step)},
                          {"name", "exec"},
                          {"status", "completed"},
                          {"input", "const r = await tools.exec_command({cmd: \"touch " + file + "\"});\ntext(JSON.stringify(r));"}}}});
    } else {
      const json message = {{"type", "message"}, {"role", "assistant"}, {"id", "msg-3"}};
      json added = message;
      added["content"] = json::array();
      json done = message;
      done["content"] = {{{"type", "output_text"}, {"text", "One file made, one refused."}}};
      events.push_back({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", added}});
      for (const char* part : {"One file made, ", "one refused."})
        events.push_back({{"type", "response.output_text.delta"}, {"item_id", "msg-3"},
                          {"output_index", 0}, {"content_index", 0}, {"delta", part}});
      events.push_back({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done}});
    }
    events.push_back({{"type", "response.completed"},
                      {"response",
                       {{"id", id},
                        {"usage",
                         {{"input_tokens", 100},
                          {"input_tokens_details", {{"cached_tokens", 40}}},
                          {"output_tokens", 7},
                          {"output_tokens_details", {{"reasoning_tokens", 0}}},
                          {"total_tokens", 107}}}}}});
    return Reply::stream({sse(events)}, 0);
  }

  std::string stale_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

TEST_F(OfficialCliTurnsTest, CodexTurnRefreshesItsTokenAndRunsOnlyTheAllowedCommand) {
  fakes::OpenAiAuthFake auth;
  const std::string claim = get_setting("openai_auth_claim");
  const std::string stale = fakes::make_unsigned_jwt(
                                {{"exp", 4102444800}, {claim, {{"chatgpt_account_id", auth.account().account_id},
                                                               {"chatgpt_plan_type", "plus"}}}}) +
                            "c3RhbGU";
  CodexBackendFake backend(stale);
  backend.account = auth.account().account_id;
  write_script(wrappers->path() + "/codex", "#!/bin/sh\nexec '" + official_cli(kCodexPackage) + "' \"$@\"\n");
  // Codex sets up its sandbox helper only when its home is outside the
  // temporary folder; the host's home here lies in /tmp, so another folder
  // stands for the temporary one.
  const std::string temporary = wrappers->path() + "/tmp";
  std::filesystem::create_directories(temporary);
  ASSERT_NO_FATAL_FAILURE(start_with({{"KELVARIS_CA_BUNDLE", fakes::test_ca_file()},
                                      {"KELVARIS_CONNECT_TO", auth.connect_to_rules()},
                                      {"CODEX_CA_CERTIFICATE", fakes::test_ca_file()},
                                      {"TMPDIR", temporary}}));
  std::filesystem::create_directories(profile() + "/codex-home");
  std::ofstream(profile() + "/codex-home/config.toml")
      << "chatgpt_base_url = \"" << backend.server.base_url() << "/backend-api/\"\n";
  with_host_store([&] {
    save_subscription_store({{"openai",
                              {{"access", stale},
                               {"refresh", "refresh-1"},
                               {"accountId", auth.account().account_id},
                               {"clientId", get_setting("openai_oauth_client_id")},
                               {"expires", now_ms() + 3600000},
                               {"type", "oauth"}}}});
  });

  const std::string id = start({{"kind", "codex"},
                                {"messages", json::array({{{"role", "user"}, {"content", "Make the two files"}}})}});
  const json first = next_approval(id, json());
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["tool"], "run_command");
  EXPECT_NE(first["input"].value("command", std::string()).find("touch allowed.txt"), std::string::npos) << first.dump();
  EXPECT_EQ(call("answer", {{"id", id}, {"requestId", first["id"]}, {"allow", true}}), json({{"ok", true}}));
  const json second = next_approval(id, first["id"]);
  ASSERT_TRUE(second.is_object());
  EXPECT_NE(second["input"].value("command", std::string()).find("touch declined.txt"), std::string::npos) << second.dump();
  EXPECT_EQ(call("answer", {{"id", id}, {"requestId", second["id"]}, {"allow", false}}), json({{"ok", true}}));

  const json last = wait_finished(id, kTurnLimit);
  EXPECT_EQ(last["status"], "completed") << last.dump();
  EXPECT_EQ(last["error"], "");
  EXPECT_EQ(last["text"], "One file made, one refused.");
  EXPECT_EQ(last["usage"], json({{"input_tokens", 300}, {"output_tokens", 21}, {"cached_tokens", 120}}));
  EXPECT_FALSE(last.value("sessionId", std::string()).empty());
  EXPECT_TRUE(std::filesystem::exists(work->path() + "/allowed.txt"));
  EXPECT_FALSE(std::filesystem::exists(work->path() + "/declined.txt"));

  // The stale token was refused once; every later call carried the token the
  // sign-in fake issued, which the store now holds.
  const std::string renewed = auth.last_access_token();
  ASSERT_FALSE(renewed.empty());
  const auto calls = backend.model_calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.front().first, "Bearer " + stale);
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].first, "Bearer " + renewed) << i;
  EXPECT_NE(calls.front().second.find("Make the two files"), std::string::npos);
  // The declined command went back to the model as refused, not as failed.
  EXPECT_NE(calls.back().second.find("rejected by user"), std::string::npos);
  json stored;
  with_host_store([&] { stored = load_subscription_store().value("openai", json()); });
  EXPECT_EQ(stored["access"], renewed);
}

// The Messages endpoint as Claude Code uses it: the turn asks for one command
// (allowed), another (declined), then answers; calls made on the side (titles,
// checks) get a short text.
class MessagesFake {
 public:
  MessagesFake() {
    server.on("HEAD", "/api/hello", Reply::text(200, ""));
    server.on("POST", "/v1/messages", [this](const RecordedRequest& request) { return respond(request); });
  }
  std::vector<json> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  // The tool result the CLI sent back for `tool_id`, or null.
  json tool_result(const std::string& tool_id) const {
    for (const json& body : bodies())
      for (const json& message : body.value("messages", json::array()))
        if (message.contains("content") && message["content"].is_array())
          for (const json& block : message["content"])
            if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == tool_id) return block;
    return json();
  }

  fakes::FakeServer server;

 private:
  Reply respond(const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Reply::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad body"}})");
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(body);
    }
    const std::string text = body.dump();
    const bool turn = body.contains("tools") && text.find("Make the two files") != std::string::npos;
    json block;
    std::string stop = "end_turn";
    if (turn && text.find("\"toolu_declined\"") != std::string::npos) {
      block = {{"type", "text"}, {"text", "One file made, one refused."}};
    } else if (turn) {
      const bool second = text.find("\"toolu_allowed\"") != std::string::npos;
      block = {{"type", "tool_use"},
               {"id", second ? "toolu_declined" : "toolu_allowed"},
               {"name", "Bash"},
               {"input", {{"command", second ? "touch declined.txt" : "touch allowed.txt"},
                          {"description", "Make a file"}}}};
      stop = "tool_use";
    } else {
      block = {{"type", "text"}, {"text", "Files"}};
    }
    const json usage = {{"input_tokens", 50}, {"output_tokens", 6}};
    const json message = {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"},
                          {"model", body.value("model", "")}, {"stop_sequence", nullptr}};
    if (!body.value("stream", false)) {
      json whole = message;
      whole["content"] = {block};
      whole["stop_reason"] = stop;
      whole["usage"] = usage;
      return Reply::json(200, whole.dump());
    }
    json start = message;
    start["content"] = json::array();
    start["stop_reason"] = nullptr;
    start["usage"] = {{"input_tokens", 50}, {"output_tokens", 1}};
    std::vector<json> events = {{{"type", "message_start"}, {"message", start}}};
    if (block["type"] == "text") {
      events.push_back({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
      events.push_back({{"type", "content_block_delta"}, {"index", 0},
                        {"delta", {{"type", "text_delta"}, {"text", block["text"]}}}});
    } else {
      json empty = block;
      empty["input"] = json::object();
      events.push_back({{"type", "content_block_start"}, {"index", 0}, {"content_block", empty}});
      events.push_back({{"type", "content_block_delta"}, {"index", 0},
                        {"delta", {{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}}}});
    }
    events.push_back({{"type", "content_block_stop"}, {"index", 0}});
    events.push_back({{"type", "message_delta"}, {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                      {"usage", {{"output_tokens", 6}}}});
    events.push_back({{"type", "message_stop"}});
    return Reply::stream({sse(events)}, 0);
  }

  mutable std::mutex mutex_;
  std::vector<json> bodies_;
};

TEST_F(OfficialCliTurnsTest, ClaudeTurnRunsOnlyTheAllowedCommand) {
  MessagesFake messages;
  write_script(wrappers->path() + "/claude",
               "#!/bin/sh\nANTHROPIC_BASE_URL='" + messages.server.base_url() +
                   "' CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1\n"
                   "export ANTHROPIC_BASE_URL CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC DISABLE_AUTOUPDATER\n"
                   "exec '" + official_cli(kClaudePackage) + "' \"$@\"\n");
  ASSERT_NO_FATAL_FAILURE(start_with({}));

  const std::string id = start({{"kind", "claude"},
                                {"messages", json::array({{{"role", "user"}, {"content", "Make the two files"}}})}});
  const json first = next_approval(id, json());
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["tool"], "Bash");
  EXPECT_EQ(first["input"].value("command", ""), "touch allowed.txt") << first.dump();
  EXPECT_EQ(call("answer", {{"id", id}, {"requestId", first["id"]}, {"allow", true}}), json({{"ok", true}}));
  const json second = next_approval(id, first["id"]);
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second["input"].value("command", ""), "touch declined.txt") << second.dump();
  EXPECT_EQ(call("answer", {{"id", id}, {"requestId", second["id"]}, {"allow", false}}), json({{"ok", true}}));

  const json last = wait_finished(id, kTurnLimit);
  EXPECT_EQ(last["status"], "completed") << last.dump();
  EXPECT_EQ(last["error"], "");
  EXPECT_EQ(last["text"], "One file made, one refused.");
  EXPECT_EQ(last["trace"], json({"Bash", "Bash"}));
  EXPECT_TRUE(std::filesystem::exists(work->path() + "/allowed.txt"));
  EXPECT_FALSE(std::filesystem::exists(work->path() + "/declined.txt"));

  // The model saw the refusal as the host worded it, and the OAuth token from
  // Claude Code's own login.
  const json declined = messages.tool_result("toolu_declined");
  ASSERT_TRUE(declined.is_object());
  EXPECT_NE(declined.dump().find("User declined this action"), std::string::npos) << declined.dump();
  EXPECT_EQ(messages.server.requests().back().header("authorization"), "Bearer sk-ant-oat-test");
}

}  // namespace
}  // namespace kelvaris
