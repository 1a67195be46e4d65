// The Codex app-server and Claude Code stream-json dialogues on a bare job
// record: the exact lines each answer queues for the CLI, and what the
// server's messages do to the job's members, at their bounds.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/fakes/fake_server.h"
#include "tests/fakes/openai_auth_fake.h"
#include "tests/unit/subscriptions/store_fixture.h"
#include "host/core/settings.h"
#include "workspace/runtime_api.h"
#include "workspace/runtime_messages.h"

namespace kelvaris {
namespace {

using nlohmann::json;

// The real clock: this fixture does not freeze the credential clock, so expiries are set relative
// to the current time.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Plays the CLI's side of the dialogue without starting a process: feed() hands messages to
// handle_runtime_job_message, and sent() takes the job's replies from input_queue. Jobs made by
// job() are not registered; a test that answers an approval through handle_runtime calls
// register_runtime_job first, since the answer names the job by its id.
class AgentSessionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::lock_guard lock(subscription_store_mutex);
    // An hour is well past the 90-second refresh margin, so the login line carries these stored
    // tokens as they are. "access-1" and "acct-1" reappear in the expected account/login/start
    // line.
    save_subscription_store({{"openai",
                              {{"access", "access-1"},
                               {"refresh", "refresh-1"},
                               {"accountId", "acct-1"},
                               {"expires", now_ms() + 3600000},
                               {"clientId", get_setting("openai_oauth_client_id")},
                               {"type", "oauth"}}}});
  }
  // The job registry outlives a single test, so registered jobs are dropped here, before the base
  // resets the profile and the data root.
  void TearDown() override {
    std::lock_guard lock(runtime_jobs_mutex);
    runtime_jobs.clear();
    StoreTest::TearDown();
  }
  static RuntimeJobRef job(const std::string& kind, json options = json::object()) {
    RuntimeJobRef made = make_runtime_job(kind);
    made->options = std::move(options);
    made->status = "running";
    return made;
  }
  // The lines queued for the CLI since the last call.
  static std::vector<std::string> sent(RuntimeJob& job) {
    // The byte counter is zeroed together with the queue; left alone, it would go on counting
    // lines that are gone.
    std::vector<std::string> lines(job.input_queue.begin(), job.input_queue.end());
    job.input_queue.clear();
    job.input_bytes = 0;
    return lines;
  }
  static void feed(RuntimeJob& job, const std::vector<json>& messages) {
    for (const json& message : messages) handle_runtime_job_message(job, message);
  }
  // Returns an empty string when the handler does not throw. feed() has no such catch, so there an
  // exception skips the remaining messages and fails the test.
  static std::string failure(RuntimeJob& job, const json& message) {
    try {
      handle_runtime_job_message(job, message);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }
};

// Two user turns with an answer between them, so that the whole transcript and the last user
// message give different lines. The quotes in the last one exercise the escaping.
json conversation() {
  return json::array({{{"role", "user"}, {"content", "first"}},
                      {{"role", "assistant"}, {"content", "answer"}},
                      {{"role", "user"}, {"content", "second \"q\""}}});
}

TEST_F(AgentSessionTest, CodexDialogueLines) {
  RuntimeJobRef codex = job("codex", {{"messages", conversation()}});
  // The answer to request 1 queues two lines in this order: a notification, which has no id, then
  // the login as request 2. No thread is asked for until the login is answered.
  feed(*codex, {{{"id", 1}, {"result", json::object()}}});
  EXPECT_EQ(sent(*codex),
            std::vector<std::string>(
                {R"({"method":"initialized"})" "\n",
                 R"({"id":2,"method":"account/login/start","params":{"accessToken":"access-1","chatgptAccountId":"acct-1","type":"chatgptAuthTokens"}})" "\n"}));

  // A raw string, so \n and \" stay the two-character escapes they are inside a JSON line, and the
  // text can be pasted into the expected turn/start as it is.
  const std::string transcript =
      R"(<message role=\"user\">\nfirst\n</message>\n<message role=\"assistant\">\nanswer\n</message>\n<message role=\"user\">\nsecond \"q\"\n</message>\n)";
  // `thread` is the line expected once the login, id 2, is answered; `turn` is the one that
  // follows the thread's answer, id 3.
  struct Case {
    const char* name;
    json options;
    std::string thread;
    std::string turn;
  };
  // The access option picks approvalPolicy and sandbox: missing or unknown gives "untrusted" with
  // workspace-write, "auto" gives "on-request", "full" gives "never" with danger-full-access. Plan
  // mode overrides full with "on-request" and read-only. Names are case-sensitive, so "Full" falls
  // back to asking. Reasoning "extra" is sent as "xhigh", "none" passes through, and "bogus" sends
  // no effort at all.
  const Case cases[] = {
      {"ask by default, no model",
       {{"root", "/w"}},
       R"({"id":3,"method":"thread/start","params":{"approvalPolicy":"untrusted","config":{"mcp_servers":{}},"cwd":"/w","developerInstructions":"","sandbox":"workspace-write"}})",
       R"({"id":4,"method":"turn/start","params":{"input":[{"text":")" + transcript +
           R"(","type":"text"}],"threadId":"th-9"}})"},
      {"auto, model, system, effort extra",
       {{"root", "/w"}, {"access", "auto"}, {"model", "gpt-5"}, {"system", "be brief"},
        {"reasoning", "extra"}},
       R"({"id":3,"method":"thread/start","params":{"approvalPolicy":"on-request","config":{"mcp_servers":{}},"cwd":"/w","developerInstructions":"be brief","model":"gpt-5","sandbox":"workspace-write"}})",
       R"({"id":4,"method":"turn/start","params":{"effort":"xhigh","input":[{"text":")" +
           transcript + R"(","type":"text"}],"threadId":"th-9"}})"},
      {"full, effort none kept",
       {{"root", "/w"}, {"access", "full"}, {"reasoning", "none"}},
       R"({"id":3,"method":"thread/start","params":{"approvalPolicy":"never","config":{"mcp_servers":{}},"cwd":"/w","developerInstructions":"","sandbox":"danger-full-access"}})",
       R"({"id":4,"method":"turn/start","params":{"effort":"none","input":[{"text":")" +
           transcript + R"(","type":"text"}],"threadId":"th-9"}})"},
      {"Plan over full, resumed: last user message only",
       {{"root", "/w"}, {"access", "full"}, {"mode", "Plan"}, {"sessionId", "th-old"},
        {"reasoning", "bogus"}},
       R"({"id":3,"method":"thread/resume","params":{"approvalPolicy":"on-request","config":{"mcp_servers":{}},"cwd":"/w","developerInstructions":"","sandbox":"read-only","threadId":"th-old"}})",
       R"({"id":4,"method":"turn/start","params":{"input":[{"text":"second \"q\"","type":"text"}],"threadId":"th-9"}})"},
      {"unknown access asks",
       {{"root", "/w"}, {"access", "Full"}},
       R"({"id":3,"method":"thread/start","params":{"approvalPolicy":"untrusted","config":{"mcp_servers":{}},"cwd":"/w","developerInstructions":"","sandbox":"workspace-write"}})",
       R"({"id":4,"method":"turn/start","params":{"input":[{"text":")" + transcript +
           R"(","type":"text"}],"threadId":"th-9"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json options = c.options;
    options["messages"] = conversation();
    RuntimeJobRef one = job("codex", options);
    feed(*one, {{{"id", 2}, {"result", json::object()}}});
    EXPECT_EQ(sent(*one), std::vector<std::string>({c.thread + "\n"}));
    // The id in the server's answer is the one used from here on: the resumed case asked for
    // th-old, yet its turn and session_id carry th-9.
    feed(*one, {{{"id", 3}, {"result", {{"thread", {{"id", "th-9"}}}}}}});
    EXPECT_EQ(sent(*one), std::vector<std::string>({c.turn + "\n"}));
    EXPECT_EQ(one->session_id, "th-9");
    // A success to the turn or to an id never used changes nothing.
    feed(*one, {{{"id", 4}, {"result", json::object()}}, {{"id", 5}, {"result", 1}},
                {{"id", "x"}, {"result", 1}}});
    EXPECT_TRUE(sent(*one).empty());
    EXPECT_EQ(one->status, "running");
  }

  // With quotaOnly the login is followed by a rate-limit read, id 6, in place of a thread, and the
  // root is not sent.
  RuntimeJobRef probe = job("codex", {{"quotaOnly", true}, {"root", "/p"}});
  feed(*probe, {{{"id", 2}, {"result", json::object()}}});
  EXPECT_EQ(sent(*probe),
            std::vector<std::string>({R"({"id":6,"method":"account/rateLimits/read"})" "\n"}));
}

TEST_F(AgentSessionTest, CodexServerRequestsAndAnswers) {
  RuntimeJobRef codex = job("codex", {{"mode", ""}});
  // The answers below reach the job through handle_runtime, which is given its id and not the
  // record itself.
  register_runtime_job(codex);
  // An unknown request, with a string id, is refused and the session goes on.
  feed(*codex, {{{"id", "req-7"}, {"method", "tool/call"}, {"params", {{"x", 1}}}}});
  // The id goes back as the string it came as, so that the server can match the refusal to its
  // request.
  EXPECT_EQ(sent(*codex), std::vector<std::string>({R"({"error":{"code":-32601,"message":"This host does not support this request"},"id":"req-7"})" "\n"}));

  struct Answer {
    const char* method;
    // Numbers and strings both occur, and the reply must repeat the id with its type: 11 stays a
    // number, "s-2" a string.
    json id;
    bool allow;
    const char* mode;
    std::string line;
  };
  // The third row allows the command, but the job is in Plan mode, so the line sent is still
  // "decline".
  const Answer answers[] = {
      {"item/commandExecution/requestApproval", 11, true, "", R"({"id":11,"result":{"decision":"accept"}})"},
      {"item/fileChange/requestApproval", "s-2", false, "", R"({"id":"s-2","result":{"decision":"decline"}})"},
      {"item/commandExecution/requestApproval", 12, true, "Plan", R"({"id":12,"result":{"decision":"decline"}})"},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.line);
    codex->options["mode"] = a.mode;
    const json params = {{"itemId", "i1"}, {"command", "ls"}};
    feed(*codex, {{{"id", a.id}, {"method", a.method}, {"params", params}}});
    EXPECT_EQ(codex->status, "approval");
    // The tool name follows from the method: one containing "file" is shown as file_change, the
    // other as run_command. The params are handed on whole as the input to approve.
    EXPECT_EQ(codex->approval,
              json({{"id", a.id},
                    {"tool", std::string(a.method).find("file") != std::string::npos
                                 ? "file_change"
                                 : "run_command"},
                    {"input", params}}));
    // Nothing goes to the CLI until the user has decided; a line queued here would answer in the
    // user's place.
    EXPECT_TRUE(sent(*codex).empty());
    const json reply = handle_runtime(
        "answer", json{{"id", codex->id}, {"requestId", a.id}, {"allow", a.allow}}.dump(), "");
    EXPECT_EQ(reply, json({{"ok", true}}));
    EXPECT_EQ(sent(*codex), std::vector<std::string>({a.line + "\n"}));
    EXPECT_EQ(codex->status, "running");
    EXPECT_TRUE(codex->approval.is_null());
  }

}

TEST_F(AgentSessionTest, CodexRefreshRenewsTheStoredTokens) {
  // The app-server was refused with the tokens it holds: the reply carries
  // renewed ones (without the login's "type"), which the store then keeps.
  fakes::OpenAiAuthFake auth;
  // The CA file lets the client accept the fake's certificate, and the rules send the token host's
  // connections to it. These locals are declared after `auth`, so they are undone before the fake
  // goes.
  testing::ScopedEnv ca("KELVARIS_CA_BUNDLE", fakes::test_ca_file());
  testing::ScopedEnv to("KELVARIS_CONNECT_TO", auth.connect_to_rules());
  testing::ScopedEnv proxy("https_proxy", std::nullopt);
  RuntimeJobRef codex = job("codex");
  // The stored token has an hour left, so an ordinary lookup would return access-1 again; this
  // request has to renew it whatever its expiry.
  feed(*codex, {{{"id", "r8"}, {"method", "account/chatgptAuthTokens/refresh"}, {"params", json::object()}}});
  const std::vector<std::string> lines = sent(*codex);
  ASSERT_EQ(lines.size(), 1u);
  const json reply = json::parse(lines[0]);
  // Guards the comparisons below, where an empty token on both sides would count as a match.
  ASSERT_FALSE(auth.last_access_token().empty());
  EXPECT_EQ(reply, json({{"id", "r8"},
                         {"result",
                          {{"accessToken", auth.last_access_token()},
                           {"chatgptAccountId", auth.account().account_id}}}}));
  std::lock_guard lock(subscription_store_mutex);
  const json stored = load_subscription_store()["openai"];
  EXPECT_EQ(stored["access"], auth.last_access_token());
  EXPECT_GT(stored["expires"].get<int64_t>(), now_ms());
}

TEST_F(AgentSessionTest, CodexNotificationsAtTheirBounds) {
  RuntimeJobRef codex = job("codex");
  RuntimeJob& j = *codex;
  auto note = [&](const std::string& method, const json& params) {
    feed(j, {{{"method", method}, {"params", params}}});
  };

  // One byte under the limit, the whole delta is still appended, which ends at limit + 2: the
  // length is checked before the append. From the limit on, deltas are dropped, so the text can
  // overshoot by part of one delta.
  j.text = std::string(kAgentTextLimit - 1, 'a');
  note("item/agentMessage/delta", {{"delta", "bcd"}});
  EXPECT_EQ(j.text.size(), kAgentTextLimit + 2);
  note("item/agentMessage/delta", {{"delta", "e"}});
  note("item/agentMessage/delta", json::object());
  EXPECT_EQ(j.text.size(), kAgentTextLimit + 2);

  const auto reasoning = [](const json& summary) {
    return json{{"item", {{"type", "reasoning"}, {"summary", summary}}}};
  };
  // 9,000 and 8,000 bytes with a separator would make 17,002, so the second part is left out
  // whole; the later 100 bytes still fit, giving 9,000 + 2 + 100 = 9,102. The empty string and the
  // number are skipped and add no separator.
  note("item/completed",
       reasoning({std::string(9000, 'n'), std::string(8000, 'e'), "", 5, std::string(100, 'h')}));
  EXPECT_EQ(j.reasoning_summary, std::string(9000, 'n') + "\n\n" + std::string(100, 'h'));
  note("item/started", reasoning({"not on start"}));
  note("item/completed", reasoning("not an array"));
  EXPECT_EQ(j.reasoning_summary.size(), 9102u);

  const auto image = [](const std::string& id, const json& path) {
    json item = {{"type", "imageGeneration"}, {"id", id}};
    if (!path.is_null()) item["savedPath"] = path;
    return json{{"item", item}};
  };
  // i % 6 gives the paths 1, 2, 3, 4, 5, 0 and then 1 again, so the seventh image repeats the
  // first path. The list keeps the six distinct paths in order of first arrival. An id is pending
  // from its start to its completion, whether or not its path is new.
  for (int i = 1; i <= 7; ++i) {
    const std::string id = "img" + std::to_string(i);
    note("item/started", image(id, nullptr));
    EXPECT_EQ(j.pending_images, std::set<std::string>({id}));
    note("item/completed", image(id, "/g/" + std::to_string(i % 6) + ".png"));
  }
  note("item/started", image("again", nullptr));
  note("item/completed", image("again", "/g/1.png"));
  // No start came before this one: a completion for an id that is not pending is accepted, and an
  // empty path is not listed.
  note("item/completed", image("empty", ""));
  EXPECT_EQ(j.generated_images,
            json({"/g/1.png", "/g/2.png", "/g/3.png", "/g/4.png", "/g/5.png", "/g/0.png"}));
  EXPECT_TRUE(j.pending_images.empty());

  note("item/started", {{"item", {{"type", "commandExecution"}, {"command", "ls -la"}}}});
  note("item/started", json::object());
  note("thread/tokenUsage/updated",
       {{"tokenUsage", {{"total", {{"inputTokens", 10}, {"outputTokens", 3}}}}}});
  EXPECT_EQ(j.usage, json({{"input_tokens", 10}, {"output_tokens", 3}}));
  // The counts are totals, so an update replaces the usage instead of adding to it: 10 becomes 12,
  // not 22. A missing output count reads as 0, while cached_tokens appears when the server sends
  // it.
  note("thread/tokenUsage/updated",
       {{"tokenUsage", {{"total", {{"inputTokens", 12}, {"cachedInputTokens", 4}}}}}});
  EXPECT_EQ(j.usage, json({{"input_tokens", 12}, {"output_tokens", 0}, {"cached_tokens", 4}}));
  // With willRetry set, the error is traced but not thrown, and the job runs on.
  note("error", {{"willRetry", true}, {"error", {{"message", "reconnecting"}}}});
  note("some/other", {{"x", 1}});
  EXPECT_EQ(j.status, "running");
  EXPECT_FALSE(j.stop_requested);
  // Starts are traced and completions are not: seven images from the loop and "again" make eight
  // lines. A start without an item still leaves "item: ", while the unknown method some/other
  // leaves nothing.
  const json trace = json::array({"imageGeneration: ", "imageGeneration: ", "imageGeneration: ",
                                  "imageGeneration: ", "imageGeneration: ", "imageGeneration: ",
                                  "imageGeneration: ", "imageGeneration: ", "commandExecution: ls -la",
                                  "item: ",
                                  R"(error: {"error":{"message":"reconnecting"},"willRetry":true})"});
  // reasoning's "item/started" traced too
  json expected = json::array({"reasoning: "});
  for (const json& line : trace) expected.push_back(line);
  EXPECT_EQ(j.trace, expected);

  note("turn/completed", {{"turn", {{"status", "completed"}}}});
  EXPECT_EQ(j.status, "completed");
  EXPECT_TRUE(j.stop_requested);
}

TEST_F(AgentSessionTest, CodexFailuresAndEndings) {
  struct Case {
    const char* name;
    json message;
    std::string thrown;  // "" when the handler returns
    const char* status;
    const char* error;
  };
  const std::string long_error(3000, 'z');
  // Failures take two forms. A reported error or an unusable response is thrown and leaves the
  // job's status and error as they were, so recording it falls to the caller. A turn that ends in
  // anything but "completed" returns normally and sets both members itself. Where the server gives
  // no text, a fixed sentence stands in.
  const Case cases[] = {
      {"error with an object", {{"method", "error"}, {"params", {{"error", {{"message", "quota"}}}}}},
       "quota", "running", ""},
      {"error with a string", {{"method", "error"}, {"params", {{"error", "plain"}}}}, "plain",
       "running", ""},
      {"error with neither", {{"method", "error"}, {"params", {{"willRetry", false}}}},
       "Codex runtime error", "running", ""},
      {"error response to id 4", {{"id", 4}, {"error", {{"message", "bad model"}}}}, "bad model",
       "running", ""},
      {"error response without a message", {{"id", 1}, {"error", {{"code", 1}}}},
       "Codex request failed", "running", ""},
      {"thread without an id", {{"id", 3}, {"result", {{"thread", {{"name", "x"}}}}}},
       "Codex request failed", "running", ""},
      {"thread id not a string", {{"id", 3}, {"result", {{"thread", {{"id", 5}}}}}},
       "Codex request failed", "running", ""},
      {"turn failed", {{"method", "turn/completed"}, {"params", {{"turn", {{"status", "failed"}}}}}},
       "", "error", "Codex did not complete the turn. Check the account limit and model."},
      {"turn without a status", {{"method", "turn/completed"}}, "", "error",
       "Codex did not complete the turn. Check the account limit and model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeJobRef codex = job("codex");
    EXPECT_EQ(failure(*codex, c.message), c.thrown);
    EXPECT_EQ(codex->status, c.status);
    EXPECT_EQ(codex->error, c.error);
  }
  // The error's trace line holds the first 1,500 bytes of its JSON, never
  // half a character.
  RuntimeJobRef codex = job("codex");
  // The opening {"error":" takes 10 bytes, and 1,489 letters bring it to 1,499. The next character
  // would cover bytes 1,500 and 1,501, so the cut moves back before it: 1,499 bytes remain after
  // the 7 of "error: ".
  failure(*codex, {{"method", "error"}, {"params", {{"error", std::string(1489, 'e') + "\u00e9\u00e9"}}}});
  const std::string line = codex->trace.back().get<std::string>();
  EXPECT_EQ(line.size(), 7u + 1499u);
  EXPECT_EQ(line.back(), 'e');

  // Wrong member types fail with the JSON library's error.
  for (const json& message :
       {json{{"method", "item/agentMessage/delta"}, {"params", {{"delta", 5}}}},
        json{{"method", "item/started"}, {"params", {{"item", {{"type", 1}}}}}},
        json{{"method", "thread/tokenUsage/updated"},
             {"params", {{"tokenUsage", {{"total", {{"inputTokens", "ten"}}}}}}}},
        json{{"method", "turn/completed"}, {"params", "x"}}}) {
    SCOPED_TRACE(message.dump());
    // A new job for each message, so that whatever one changed before throwing cannot affect the
    // next.
    RuntimeJobRef typed = job("codex");
    EXPECT_THROW(handle_runtime_job_message(*typed, message), json::type_error);
  }
}

TEST_F(AgentSessionTest, CodexRateLimits) {
  const json full = {{"rateLimits",
                      {{"primary", {{"usedPercent", 10}, {"windowDurationMins", 300}}},
                       {"secondary", {{"usedPercent", 40}}},
                       {"planType", "plus"}}}};
  struct Case {
    const char* name;
    bool quota_only;
    json message;
    json rate_limits;
    const char* status;
  };
  // In a quota-only job the answer to id 6 is the whole task, so it ends the job either way:
  // "completed" when the result is an object, "error" when it is not or the read failed. During a
  // turn the same answer is stored and the turn runs on.
  const Case cases[] = {
      {"read result", true, {{"id", 6}, {"result", full}}, full, "completed"},
      {"read error", true, {{"id", 6}, {"error", {{"message", "no"}}}}, nullptr, "error"},
      {"read result not an object", true, {{"id", 6}, {"result", "x"}}, nullptr, "error"},
      {"read during a turn", false, {{"id", 6}, {"result", full}}, full, "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeJobRef codex = job("codex", {{"quotaOnly", c.quota_only}});
    feed(*codex, {c.message});
    EXPECT_EQ(codex->rate_limits, c.rate_limits);
    EXPECT_EQ(codex->status, c.status);
    EXPECT_EQ(codex->stop_requested.load(), c.quota_only);
    // A failed read sets the status but no error text, and is not thrown, unlike the error
    // responses to ids 1 and 4.
    EXPECT_EQ(codex->error, "");
  }

  // A sparse update mid-turn keeps what it leaves null; also on a request.
  RuntimeJobRef codex = job("codex");
  feed(*codex, {{{"method", "account/rateLimits/updated"}, {"params", full}},
                {{"method", "account/rateLimits/updated"},
                 {"params",
                  {{"rateLimits",
                    {{"primary", {{"usedPercent", 12}, {"resetsAt", nullptr}}},
                     {"secondary", nullptr}}}}}}});
  // The merge goes member by member: usedPercent changes from 10 to 12, windowDurationMins stays
  // 300, and secondary keeps its 40 because null does not overwrite it. resetsAt had no earlier
  // value, so its null is stored.
  json merged = full;
  merged["rateLimits"]["primary"]["usedPercent"] = 12;
  merged["rateLimits"]["primary"]["resetsAt"] = nullptr;
  EXPECT_EQ(codex->rate_limits, merged);
  // Params of the wrong shape are ignored and do not clear the last known limits.
  feed(*codex, {{{"method", "account/rateLimits/updated"}, {"params", "not an object"}}});
  EXPECT_EQ(codex->rate_limits, merged);
}

TEST_F(AgentSessionTest, FileChangeApprovalShowsTheItemsChanges) {
  RuntimeJobRef codex = job("codex");
  const json changes = json::array({{{"path", "/w/a.txt"}, {"kind", {{"type", "add"}}}, {"diff", "+x"}}});
  // The approval request names the item but not its changes, so these are remembered from
  // item/started under the item's id; the second start replaces the empty list of the first. The
  // request's own id is 0, which has to count as a real id.
  feed(*codex, {{{"method", "item/started"},
                 {"params", {{"item", {{"type", "fileChange"}, {"id", "fc1"}, {"changes", json::array()}}}}}},
                {{"method", "item/started"},
                 {"params", {{"item", {{"type", "fileChange"}, {"id", "fc1"}, {"changes", changes}}}}}},
                {{"id", 0},
                 {"method", "item/fileChange/requestApproval"},
                 {"params", {{"itemId", "fc1"}, {"threadId", "t"}, {"turnId", "u"}}}}});
  EXPECT_EQ(codex->approval["input"],
            json({{"itemId", "fc1"}, {"threadId", "t"}, {"turnId", "u"}, {"changes", changes}}));
  // Completion drops the remembered changes, which would otherwise pile up over a long session.
  feed(*codex, {{{"method", "item/completed"},
                 {"params", {{"item", {{"type", "fileChange"}, {"id", "fc1"}}}}}}});
  EXPECT_TRUE(codex->file_changes.empty());
  // An approval for an item never seen passes its params as they are.
  feed(*codex, {{{"id", 1},
                 {"method", "item/fileChange/requestApproval"},
                 {"params", {{"itemId", "other"}}}}});
  // This request took the place of the first approval, although that one was never answered.
  EXPECT_EQ(codex->approval["input"], json({{"itemId", "other"}}));
}

TEST_F(AgentSessionTest, ClaudeDialogueLinesAndAnswers) {
  RuntimeJobRef claude = job("claude", {{"messages", conversation()}, {"mode", ""}});
  register_runtime_job(claude);
  // Of these three messages just the first starts the conversation; the success under another
  // request_id and the system message queue nothing, so the prompt goes out once. Claude gets the
  // last user message, not the transcript a new Codex thread gets.
  feed(*claude, {{{"type", "control_response"},
                  {"response", {{"subtype", "success"}, {"request_id", "kelvaris-init"}}}},
                 {{"type", "control_response"},
                  {"response", {{"subtype", "success"}, {"request_id", "other"}}}},
                 {{"type", "system"}, {"subtype", "init"}}});
  EXPECT_EQ(sent(*claude),
            std::vector<std::string>(
                {R"({"message":{"content":"second \"q\"","role":"user"},"type":"user"})" "\n"}));

  // An unsupported request gets an error reply instead of silence, so the CLI is not left waiting
  // for one. A missing request_id is sent back as null.
  feed(*claude, {{{"type", "control_request"},
                  {"request_id", "r1"},
                  {"request", {{"subtype", "hook_callback"}}}},
                 {{"type", "control_request"}, {"request", {{"subtype", "mcp_message"}}}}});
  EXPECT_EQ(sent(*claude),
            std::vector<std::string>(
                {R"({"response":{"error":"Unsupported control request","request_id":"r1","subtype":"error"},"type":"control_response"})" "\n",
                 R"({"response":{"error":"Unsupported control request","request_id":null,"subtype":"error"},"type":"control_response"})" "\n"}));

  struct Answer {
    json request;
    json request_id;
    bool allow;
    const char* mode;
    json approval;
    std::string line;
  };
  const json input = {{"command", "rm -rf build"}};
  // Allowing returns the tool's input as updatedInput. The second row shows what stands in for
  // missing members: the name "tool" and an empty object. The third has no request_id and is
  // allowed, yet Plan mode turns it into a denial with the same text as the user's own refusal.
  const Answer answers[] = {
      {{{"type", "control_request"},
        {"request_id", "p1"},
        {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", input}}}},
       "p1", true, "",
       {{"id", "p1"}, {"tool", "Bash"}, {"input", input}},
       R"({"response":{"request_id":"p1","response":{"behavior":"allow","updatedInput":{"command":"rm -rf build"}},"subtype":"success"},"type":"control_response"})"},
      {{{"type", "control_request"}, {"request_id", "p2"}, {"request", {{"subtype", "can_use_tool"}}}},
       "p2", false, "",
       {{"id", "p2"}, {"tool", "tool"}, {"input", json::object()}},
       R"({"response":{"request_id":"p2","response":{"behavior":"deny","message":"User declined this action"},"subtype":"success"},"type":"control_response"})"},
      {{{"type", "control_request"}, {"request", {{"subtype", "can_use_tool"}, {"input", input}}}},
       nullptr, true, "Plan",
       {{"id", nullptr}, {"tool", "tool"}, {"input", input}},
       R"({"response":{"request_id":null,"response":{"behavior":"deny","message":"User declined this action"},"subtype":"success"},"type":"control_response"})"},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.line);
    claude->options["mode"] = a.mode;
    feed(*claude, {a.request});
    EXPECT_EQ(claude->status, "approval");
    EXPECT_EQ(claude->approval, a.approval);
    EXPECT_TRUE(sent(*claude).empty());
    EXPECT_EQ(handle_runtime(
                  "answer",
                  json{{"id", claude->id}, {"requestId", a.request_id}, {"allow", a.allow}}.dump(),
                  ""),
              json({{"ok", true}}));
    EXPECT_EQ(sent(*claude), std::vector<std::string>({a.line + "\n"}));
    EXPECT_EQ(claude->status, "running");
  }
  // A start without a user message sends an empty one.
  RuntimeJobRef empty = job("claude");
  // This response has no subtype and still counts as success.
  feed(*empty, {{{"type", "control_response"}, {"response", {{"request_id", "kelvaris-init"}}}}});
  EXPECT_EQ(sent(*empty),
            std::vector<std::string>({R"({"message":{"content":"","role":"user"},"type":"user"})" "\n"}));
}

TEST_F(AgentSessionTest, ClaudeMessagesAndResults) {
  // Text blocks are appended with a line feed after each, giving "one\ntwo\n". Tool calls go to
  // the trace by name, or as "tool" when they have none, and the thinking block leaves no mark in
  // either.
  const json two_blocks = {{"type", "assistant"},
                           {"message",
                            {{"content",
                              {{{"type", "text"}, {"text", "one"}},
                               {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}},
                               {{"type", "thinking"}, {"thinking", "hm"}},
                               {{"type", "tool_use"}},
                               {{"type", "text"}, {"text", "two"}}}}}}};
  struct Case {
    const char* name;
    json result;
    const char* status;
    const char* text;
    const char* error;
    json usage;
  };
  // The result's text replaces the streamed text, and without one the streamed text stays. When
  // is_error is set, the CLI's own words still go to `text`, while `error` gets a fixed sentence.
  const Case cases[] = {
      {"result replaces the text",
       {{"type", "result"}, {"result", "final"}, {"usage", {{"input_tokens", 3}}}},
       "completed", "final", "", {{"input_tokens", 3}}},
      {"no result keeps the streamed text", {{"type", "result"}}, "completed", "one\ntwo\n", "",
       json::object()},
      {"an error with its text",
       {{"type", "result"}, {"is_error", true}, {"result", "limit reached"}},
       "error", "limit reached",
       "Claude Code did not complete the task. Check the login, limit and action log.",
       json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeJobRef claude = job("claude");
    feed(*claude, {two_blocks, c.result});
    EXPECT_EQ(claude->status, c.status);
    EXPECT_EQ(claude->text, c.text);
    EXPECT_EQ(claude->error, c.error);
    EXPECT_EQ(claude->usage, c.usage);
    EXPECT_EQ(claude->trace, json({"Bash", "tool"}));
    EXPECT_TRUE(claude->stop_requested);
  }

  RuntimeJobRef big = job("claude");
  // The same bound as for Codex: "bc" and its line feed add 3 bytes to limit - 1, and the next
  // block is dropped whole.
  big->text = std::string(kAgentTextLimit - 1, 'a');
  const auto text = [](const std::string& value) {
    return json{{"type", "assistant"},
                {"message", {{"content", {{{"type", "text"}, {"text", value}}}}}}};
  };
  feed(*big, {text("bc"), text("dropped")});
  EXPECT_EQ(big->text.size(), kAgentTextLimit + 2);

  RuntimeJobRef failing = job("claude");
  // An error response is thrown even under the request_id "other", although a success under that
  // id is ignored.
  EXPECT_EQ(failure(*failing, {{"type", "control_response"},
                               {"response", {{"subtype", "error"}, {"request_id", "other"}}}}),
            "Claude Code initialization failed. Update its official CLI.");
  for (const json& message :
       {json{{"type", "assistant"}, {"message", {{"content", "plain text"}}}},
        json{{"type", "control_request"},
             {"request_id", "p"},
             {"request", {{"subtype", "can_use_tool"}, {"tool_name", 7}}}},
        json{{"type", "result"}, {"is_error", "yes"}}, json{{"type", 3}}}) {
    SCOPED_TRACE(message.dump());
    RuntimeJobRef typed = job("claude");
    // A wrong type is not treated as a missing member: a tool_name of 7 throws, while an absent
    // one becomes "tool".
    EXPECT_THROW(handle_runtime_job_message(*typed, message), json::type_error);
  }
}

}  // namespace
}  // namespace kelvaris
