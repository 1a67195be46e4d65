// A ChatGPT chat turn against the fake backend, reached under its real host
// name over TLS with the test authority: with a credential in hand, and from
// the profile's stored credential.
#include <gtest/gtest.h>
#include <strings.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "subscriptions/chatgpt_requests.h"
#include "subscriptions/credential_store.h"
#include "subscriptions/subscriptions.h"
#include "tests/fakes/chatgpt_backend_fake.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

using fakes::ChatGptBackendFake;
using fakes::Reply;
using fakes::ScopedEnv;
using nlohmann::json;

// Sends whole chat turns over TLS to a local fake and checks both the request that arrived and the
// JSON answer. ChatGptRequest redirects the real host to the fake; its tests pass a credential
// straight to send_openai_chat_request(). ChatGptRequestFromStore first saves a credential and
// then calls run_openai_chat_request(), which has to find it. backend.script() sets the coming
// reply and must be called before the request. Failed statuses and connections come back as
// answers with ok false, while error events and a missing subscription throw.
const json kChat = {{"model", "openai/gpt-5"},
                    {"system", "Be brief."},
                    {"reasoning", "high"},
                    {"messages", {{{"role", "user"}, {"content", "Привет"}}}}};

// Builds the expected headers from the same list the fake sends, so a comparison fails if the
// answer drops one or lets another header through. It starts from an object because a default json
// is null, which is not equal to an empty object.
json codex_headers() {
  json headers = json::object();
  for (const auto& [name, value] : ChatGptBackendFake::rate_limit_headers()) headers[name] = value;
  return headers;
}

// Expires 3,600,000 ms, one hour, from now, so the token is still valid when it is used. Only the
// access token and the account id differ between tests.
json credential(const std::string& access, const std::string& account_id) {
  return {
      {"access", access},          {"refresh", "refresh-1"},  {"expires", get_time_ms() + 3600000},
      {"clientId", "client"},      {"accountId", account_id}, {"label", "user@example.com"},
      {"source", "Kelvaris PKCE"}, {"type", "oauth"}};
}

class ChatGptRequest : public ::testing::Test {
 protected:
  // Declared before the settings, so it exists when SetUp() asks for its rules and outlives the
  // settings that refer to it.
  ChatGptBackendFake backend;
  std::vector<std::unique_ptr<ScopedEnv>> env_;

  void SetUp() override {
    // Machine-wide proxies and a custom backend address would lead the request past the fake.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY", "KELVARIS_CHATGPT_BACKEND_URL"})
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("KELVARIS_CA_BUNDLE", fakes::test_ca_file()));
    env_.push_back(std::make_unique<ScopedEnv>("KELVARIS_CONNECT_TO", backend.connect_to_rules()));
  }
};

TEST_F(ChatGptRequest, SendsTheTurnAndAnswersTextUsageAndRateLimits) {
  // No reply is scripted, so the fake answers with its default turn; 12 + 5 gives the total of 17.
  const json reply = send_openai_chat_request(kChat, credential("token-1", "acct-1"));
  EXPECT_EQ(reply, json({{"ok", true},
                         {"text", "Ответ ChatGPT"},
                         {"reasoningSummary", "Думаю."},
                         {"httpStatus", 200},
                         {"headers", codex_headers()},
                         {"usage",
                          {{"promptTokens", 12},
                           {"completionTokens", 5},
                           {"totalTokens", 17},
                           {"estimated", false}}}}));

  const auto requests = backend.requests();
  // A second request would mean a hidden retry, and an empty list would make the index below
  // undefined.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/backend-api/codex/responses");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer token-1");
  EXPECT_EQ(requests[0].header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("accept"), "text/event-stream");
  // Compared with the builder's own output, so this shows only that the body is sent unchanged,
  // byte for byte; its content has tests of its own.
  EXPECT_EQ(requests[0].body, build_chatgpt_request_body(kChat));
}

TEST_F(ChatGptRequest, AnEmptyAccountIdStillSendsTheHeader) {
  send_openai_chat_request(kChat, credential("token-1", ""));
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Becomes true only if the header is present and its value is empty; a missing header leaves it
  // false. The list is searched by hand because presence is the point, and strcasecmp() is used
  // since header names ignore case.
  bool sent = false;
  for (const auto& [name, value] : requests[0].headers)
    if (::strcasecmp(name.c_str(), "ChatGPT-Account-Id") == 0) sent = value.empty();
  EXPECT_TRUE(sent);
}

TEST_F(ChatGptRequest, AStreamInChunksWithCarriageReturnsAndJunk) {
  // The third chunk ends in the middle of the JSON for "b", so the pieces must be joined before
  // lines are parsed. Carriage returns, a comment and two junk lines lie in between and must add
  // nothing to the text.
  Reply reply =
      Reply::stream({"data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\r\n\r\n",
                     "junk\r\ndata: not json\r\n",
                     ": keep-alive\r\n\r\ndata: {\"type\":\"response.output_text.delta\",",
                     "\"delta\":\"b\"}\r\n\r\n" + ChatGptBackendFake::completed(2, 1)},
                    5);
  for (const auto& h : ChatGptBackendFake::rate_limit_headers()) reply.headers.push_back(h);
  backend.script({reply});
  const json answer = send_openai_chat_request(kChat, credential("t", "a"));
  EXPECT_EQ(answer["text"], "ab");
  // The usage event at the stream's end is read as well: 2 + 1 = 3.
  EXPECT_EQ(answer["usage"]["totalTokens"], 3);
}

TEST_F(ChatGptRequest, FailedStatusesAnswerWithStatusAndHeaders) {
  for (int status : {401, 403, 429, 500}) {
    SCOPED_TRACE(status);
    // Scripted anew for each status. The rate-limit headers must survive in the failure too, so
    // that the page can still show the limits.
    backend.script({ChatGptBackendFake::status(status)});
    EXPECT_EQ(send_openai_chat_request(kChat, credential("t", "a")),
              json({{"ok", false},
                    {"error", describe_provider_http_error(status)},
                    {"httpStatus", status},
                    {"headers", codex_headers()}}));
  }
}

TEST_F(ChatGptRequest, NoConnectionAnswersStatusZero) {
  // Replaces the fixture's rule until the test ends and points the host at a closed port.
  ScopedEnv to("KELVARIS_CONNECT_TO", ChatGptBackendFake::host() + ":443:127.0.0.1:" +
                                          std::to_string(fakes::closed_loopback_port()));
  // Status 0 stands for no HTTP answer at all, and the headers are then an empty object, not null.
  EXPECT_EQ(send_openai_chat_request(kChat, credential("t", "a")),
            json({{"ok", false},
                  {"error", describe_provider_http_error(0)},
                  {"httpStatus", 0},
                  {"headers", json::object()}}));
}

TEST_F(ChatGptRequest, EventStreamFailuresAndMissingText) {
  // The text received before the failure event is not returned as a partial answer; the call
  // throws although the HTTP status was fine.
  backend.script({ChatGptBackendFake::events(
      {ChatGptBackendFake::delta("partial"), ChatGptBackendFake::failed()})});
  EXPECT_THROW(send_openai_chat_request(kChat, credential("t", "a")), std::runtime_error);

  // The stream is complete but has no text, which is an answer with ok false and not an exception.
  backend.script({ChatGptBackendFake::events({ChatGptBackendFake::completed(1, 0)})});
  EXPECT_EQ(send_openai_chat_request(kChat, credential("t", "a")),
            json({{"ok", false},
                  {"error", "ChatGPT не вернул текст ответа."},
                  {"httpStatus", 200},
                  {"headers", codex_headers()}}));
}

TEST_F(ChatGptRequest, CredentialsWithControlBytesAreNeverSent) {
  // Control bytes at the start, middle and end, in the token or in the account id. A line break
  // could end the header and begin another one, as the X-Injected rows try. Tab, 0x01, 0x1f and
  // 0x7f are refused by the same rule.
  const struct {
    const char* access;
    const char* account_id;
  } cases[] = {
      {"token\r\nX-Injected: 1", "acct"},
      {"token", "acct\r\nX-Injected: 1"},
      {"token\n", "acct"},
      {"token", "\racct"},
      {"tok\ten", "acct"},
      {"token", "acct\x01"},
      {"token\x7f", "acct"},
      {"token\x1f", "acct"},
  };
  for (const auto& c : cases) {
    // dump() writes line breaks as escapes, so the trace stays on one line.
    SCOPED_TRACE(json(c.access).dump() + " " + json(c.account_id).dump());
    // The answer looks like the provider's own 401, but its headers are empty because no
    // connection was made.
    EXPECT_EQ(send_openai_chat_request(kChat, credential(c.access, c.account_id)),
              json({{"ok", false},
                    {"error", describe_provider_http_error(401)},
                    {"httpStatus", 401},
                    {"headers", json::object()}}));
  }
  // Must stand before the valid request below, which does reach the fake.
  EXPECT_TRUE(backend.requests().empty());
  // Bytes above the control range are ordinary header text.
  EXPECT_EQ(send_openai_chat_request(kChat, credential("token-ü~", "acct"))["ok"], true);
}

// From the profile's stored credential: a fresh data root, key folder and
// Codex home, the guest profile.
class ChatGptRequestFromStore : public ChatGptRequest {
 protected:
  testing::TempFolder temp_;
  // Optional because the values need temp_ and are set in SetUp(). Being declared after temp_,
  // they are destroyed before the folder is.
  std::optional<ScopedEnv> data_home_, codex_home_, claude_dir_;

  void SetUp() override {
    // The override hides the base version, so it must be called; without it the tests would aim at
    // the real host.
    ChatGptRequest::SetUp();
    // Own folders for the app, Codex and Claude, so that a login on the developer's machine is not
    // found. Otherwise the test without a subscription could pick up a real credential.
    data_home_.emplace("XDG_DATA_HOME", temp_ / "share");
    codex_home_.emplace("CODEX_HOME", temp_ / "codex");
    claude_dir_.emplace("CLAUDE_CONFIG_DIR", temp_ / "claude");
    data_root = temp_ / "data";
    set_active_profile_for_tests({"guest", 1}, 0);
  }
  // data_root is global and would go on naming a folder that is gone once the fixture ends.
  void TearDown() override { data_root.clear(); }

  void save(const json& store) {
    // The lock covers only the write and is released on return, before a test calls
    // run_openai_chat_request().
    std::lock_guard lock(subscription_store_mutex);
    save_subscription_store(store);
  }
};

TEST_F(ChatGptRequestFromStore, AnswersWithTheStoredCredential) {
  // The store is an object keyed by provider, and "openai" is the entry the chat request looks
  // for.
  save({{"openai", credential("stored-token", "acct-9")}});
  const json reply = run_openai_chat_request(kChat);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["text"], "Ответ ChatGPT");
  EXPECT_EQ(reply["headers"], codex_headers());
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].header("authorization"), "Bearer stored-token");
  EXPECT_EQ(backend.requests()[0].header("chatgpt-account-id"), "acct-9");
}

TEST_F(ChatGptRequestFromStore, RateLimitedAnswerKeepsStatusAndHeaders) {
  save({{"openai", credential("stored-token", "acct-9")}});
  backend.script({ChatGptBackendFake::status(429)});
  // The message is written out in full here, which fixes its wording; the earlier status test
  // takes it from describe_provider_http_error() and would not notice a change.
  EXPECT_EQ(run_openai_chat_request(kChat),
            json({{"ok", false},
                  {"error", "Провайдер ограничил частоту запросов. Повторите позже."},
                  {"httpStatus", 429},
                  {"headers", codex_headers()}}));
}

TEST_F(ChatGptRequestFromStore, StoredTokenWithALineBreakIsNotSent) {
  // The stored credential gets the same control-byte check as one passed directly: the store
  // accepts the token, and the request is refused before anything is sent.
  save({{"openai", credential("stored\r\nX-Injected: 1", "acct-9")}});
  EXPECT_EQ(run_openai_chat_request(kChat),
            json({{"ok", false},
                  {"error", "Авторизация истекла или отозвана. Войдите снова."},
                  {"httpStatus", 401},
                  {"headers", json::object()}}));
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ChatGptRequestFromStore, NoSubscriptionEndsWithTheStoreText) {
  // Saves an empty store, so the provider's entry is missing while the store itself can be read.
  save(json::object());
  try {
    // A missing subscription throws instead of answering with ok false, so callers have to handle
    // both forms of failure.
    run_openai_chat_request(kChat);
    ADD_FAILURE() << "answered without a subscription";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Подписка не подключена или локальная сессия истекла. Откройте официальный CLI, "
                 "чтобы обновить её.");
  }
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace kelvaris
