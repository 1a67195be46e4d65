// Provider calls as the page's relay sends them: the program's HTTP client to
// each provider's real host (reaching the provider fake), with the reply's
// body and rate-limit headers handed back.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/core/http_client.h"
#include "tests/fakes/provider_fake.h"

namespace kelvaris {
namespace {

using fakes::ProviderFake;
using fakes::Reply;
using fakes::ScopedEnv;
using nlohmann::json;

// Sends requests to real provider URLs while the environment leads the client to the fake. The
// settings must be in place before the first request, so SetUp makes them all.
class ProviderRelay : public ::testing::Test {
 protected:
  ProviderFake providers;
  // Declared after providers and so destroyed before it: the overrides that point at the fake are
  // gone by the time the fake is.
  std::vector<std::unique_ptr<ScopedEnv>> env_;

  void SetUp() override {
    // A proxy set on the developer's machine would draw the requests away from the fake, so both
    // spellings of each variable are cleared.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    // The URLs are https with the providers' own host names, so the client has to accept the test
    // authority as well as connect to the fake's address.
    env_.push_back(std::make_unique<ScopedEnv>("KELVARIS_CA_BUNDLE", fakes::test_ca_file()));
    env_.push_back(
        std::make_unique<ScopedEnv>("KELVARIS_CONNECT_TO", providers.connect_to_rules()));
  }

  // Returns the client's envelope: status, headers and the provider's body as a string, which
  // callers must parse a second time. Headers are passed as one text with CRLF between them, and
  // 10000 is the timeout in milliseconds.
  json relay(const std::string& url, const std::string& method, const std::string& body,
             const std::string& headers =
                 "Content-Type: application/json\r\nAuthorization: Bearer sk-test") {
    return json::parse(send_http_request(url, method, headers, body, "", 10000, false, false));
  }
};

TEST_F(ProviderRelay, EveryRouteFamilyAnswersInItsShape) {
  struct Case {
    std::string url, method, body;
    // Only the presence of the value is checked. "/choices/0/message/content" walks from the
    // choices array to its first entry, then to message and content.
    std::string pointer;  // a JSON pointer into the reply body
    std::string header;   // a rate-limit header the relay must hand back ("" for none)
  };
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  // Covers chat, responses, messages, content generation, images and the account and model
  // queries, on remote hosts and on the fake's local address. An empty header name skips the
  // header check.
  const std::vector<Case> cases = {
      {"https://api.openai.com/v1/chat/completions", "POST", chat, "/choices/0/message/content",
       "x-ratelimit-remaining-requests"},
      {"https://openrouter.ai/api/v1/chat/completions", "POST", chat, "/usage/total_tokens",
       "x-ratelimit-limit-tokens"},
      {"https://opencode.ai/zen/v1/chat/completions", "POST", chat, "/choices/0/message/content",
       ""},
      {"https://api.deepseek.com/v1/chat/completions", "POST", chat, "/choices/0/message/content",
       ""},
      {"https://api.cloudflare.com/client/v4/accounts/acc/ai/v1/chat/completions", "POST", chat,
       "/choices/0/message/content", ""},
      {"https://api.openai.com/v1/responses", "POST", R"({"model":"gpt-6","input":[]})",
       "/output/0/content/0/text", "x-ratelimit-reset-requests"},
      {"https://api.anthropic.com/v1/messages", "POST", chat, "/content/0/text",
       "anthropic-ratelimit-input-tokens-remaining"},
      {"https://generativelanguage.googleapis.com/v1beta/models/"
       "gemini-4-neon:generateContent?key=k",
       "POST", "{}", "/candidates/0/content/parts/0/text", ""},
      {"https://generativelanguage.googleapis.com/v1beta/interactions", "POST", "{}",
       "/outputs/0/data", ""},
      {"https://api.openai.com/v1/images/generations", "POST", "{}", "/data/0/b64_json", ""},
      {"https://api.x.ai/v1/images/edits", "POST", "{}", "/data/0/b64_json", ""},
      {providers.local_url() + "/api/chat", "POST", chat, "/message/content", ""},
      {providers.local_url() + "/api/tags", "GET", "", "/models/0/name", ""},
      {providers.local_url() + "/v1/chat/completions", "POST", chat, "/choices/0/message/content",
       ""},
      {"https://openrouter.ai/api/v1/key", "GET", "", "/data/rate_limit/requests", ""},
      {"https://openrouter.ai/api/v1/models", "GET", "", "/data/0/id", ""},
      {"https://api.deepseek.com/user/balance", "GET", "", "/balance_infos/0/currency", ""},
  };
  for (const Case& c : cases) {
    const json result = relay(c.url, c.method, c.body);
    // The default of 0 turns a missing status into a reported mismatch, and ASSERT stops before a
    // failed reply's body is parsed as if it had the expected shape.
    ASSERT_EQ(result.value("status", 0), 200) << c.url << " " << result.dump();
    const json body = json::parse(result.value("body", std::string()));
    EXPECT_TRUE(body.contains(json::json_pointer(c.pointer))) << c.url;
    if (!c.header.empty()) {
      EXPECT_TRUE(result["headers"].contains(c.header)) << c.url << " " << result["headers"].dump();
    }
  }
  const auto requests = providers.requests();
  // The first entry is the first case's call, so this shows that the relay's default Authorization
  // header reached the provider unchanged.
  EXPECT_EQ(requests.front().header("authorization"), "Bearer sk-test");
}

TEST_F(ProviderRelay, ScriptedStatusesRetryTimesAndErrorBodies) {
  // Replies are handed out one per request in this order. The script names a method and a path but
  // no host, so it also serves the api.x.ai address used below.
  providers.script("POST", "/v1/chat/completions",
                   {ProviderFake::error(503, "overloaded"),
                    ProviderFake::error(429, "slow down",
                                        {{"retry-after", "5"}, {"x-ratelimit-reset-after", "4"}}),
                    ProviderFake::chat_completion("done")});
  const std::string url = "https://api.x.ai/v1/chat/completions";
  json first = relay(url, "POST", "{}");
  // A 503 comes back to the caller as it is. Had the client retried by itself, the 429 would have
  // been used up and seen here instead.
  EXPECT_EQ(first.value("status", 0), 503);
  EXPECT_EQ(json::parse(first.value("body", std::string()))["error"]["message"], "overloaded");
  json second = relay(url, "POST", "{}");
  EXPECT_EQ(second.value("status", 0), 429);
  // The waiting times are lifted out of the headers into fields of the envelope and stay strings,
  // "5" and not 5.
  EXPECT_EQ(second.value("retryAfter", std::string()), "5");
  EXPECT_EQ(second.value("rateLimitResetAfter", std::string()), "4");
  json third = relay(url, "POST", "{}");
  EXPECT_EQ(json::parse(third.value("body", std::string()))["choices"][0]["message"]["content"],
            "done");
  json again = relay(url, "POST", "{}");
  EXPECT_EQ(again.value("status", 0), 200) << "the last scripted reply repeats";
}

TEST_F(ProviderRelay, ADelayedReplyPastTheTimeoutFails) {
  Reply slow = ProviderFake::chat_completion("late");
  // Three times the 500 ms that the call below allows, so the timeout comes first by a wide
  // margin.
  slow.delay_ms = 1500;
  providers.script("POST", "/v1/chat/completions", {slow});
  const json result = json::parse(send_http_request("https://api.cerebras.ai/v1/chat/completions",
                                                    "POST", "", "{}", "", 500, false, false));
  // A timeout gives an ordinary envelope with status 0, not an exception. The default of -1 keeps
  // a missing status from passing as that 0.
  EXPECT_EQ(result.value("status", -1), 0) << result.dump();
}

TEST_F(ProviderRelay, BodyRulesComeBeforeTheRouteScriptAndToolCallsHaveTheirShape) {
  // Answers any request to this path whose body matches none of the rules below.
  providers.script("POST", "/v1/chat/completions", {ProviderFake::chat_completion("script")});
  // The third argument is a text to look for in the request body. Each rule keeps its own place in
  // its list of replies.
  providers.script_body("POST", "/v1/chat/completions", "PLANNER",
                        {ProviderFake::chat_completion("plan 1"),
                         ProviderFake::chat_completion("plan 2")});
  providers.script_body("POST", "", "WORKER", {ProviderFake::error(500, "worker down")});
  providers.script_body("POST", "/v1/chat/completions", "TOOL",
                        {ProviderFake::tool_calls({{"read_file", R"({"path":"a.txt"})"}})});
  const std::string url = "https://api.openai.com/v1/chat/completions";
  const auto content = [](const json& reply) {
    const json body = json::parse(reply.value("body", std::string("{}")));
    return body["choices"][0]["message"].value("content", std::string("<none>"));
  };
  struct Case {
    std::string body, want;
  };
  // The order matters, as each request moves the script on. The first PLANNER takes "plan 1";
  // "other" falls to the route script and uses up no plan; the body with both words goes to
  // PLANNER, the rule added first, and takes "plan 2"; the last request gets "plan 2" again
  // because the final reply repeats.
  const std::vector<Case> cases = {
      {R"({"m":"PLANNER"})", "plan 1"},
      {R"({"m":"other"})", "script"},
      {R"({"m":"PLANNER and WORKER"})", "plan 2"},
      {R"({"m":"PLANNER"})", "plan 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(content(relay(url, "POST", c.body)), c.want) << c.body;
  const json worker = relay("https://api.x.ai/v1/chat/completions", "POST", R"({"m":"WORKER"})");
  EXPECT_EQ(worker.value("status", 0), 500) << "a rule without a path takes any path";
  const json tool = relay(url, "POST", R"({"m":"TOOL"})");
  const json body = json::parse(tool.value("body", std::string("{}")));
  EXPECT_EQ(body["choices"][0]["finish_reason"], "tool_calls");
  // Content is an explicit null beside tool calls, so the content helper above does not suit this
  // reply: value() with a string default throws on a null.
  EXPECT_TRUE(body["choices"][0]["message"]["content"].is_null());
  const json& call = body["choices"][0]["message"]["tool_calls"][0];
  EXPECT_EQ(call["type"], "function");
  EXPECT_EQ(call["function"]["name"], "read_file");
  // The arguments travel as a string that itself holds JSON, so they need a parse of their own.
  EXPECT_EQ(json::parse(call["function"]["arguments"].get<std::string>())["path"], "a.txt");
}

}  // namespace
}  // namespace kelvaris
