// get_usable_credential against the fake token endpoints: when it uses the
// stored credential, the user's CLI login or a refresh, what the refresh
// sends, and how its failures read.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "host/core/helpers.h"
#include "host/core/settings.h"
#include "tests/fakes/openai_auth_fake.h"
#include "tests/unit/subscriptions/store_fixture.h"

namespace kelvaris {
namespace {

using fakes::TokenAnswer;
using nlohmann::json;

// Milliseconds, like the store's "expires" members, and a whole number of seconds, so kNow / 1000
// turns into a Codex login's expiry with nothing lost to rounding.
constexpr int64_t kNow = 1'800'000'000'000;
const char kNotConnected[] =
    "Подписка не подключена или локальная сессия истекла. Откройте официальный CLI, чтобы "
    "обновить её.";

// Points the program's token requests at the local fake through the environment. env_ is declared
// after auth_ and so destroyed before it: the connection rules are taken back while the fake they
// name still exists.
class UsableCredential : public StoreTest {
 protected:
  // Proxy variables are unset so that one on the developer's machine cannot come between the
  // client and the fake. The frozen clock makes the expiry checks exact to the millisecond; the
  // base TearDown resets it.
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    env_.push_back(
        std::make_unique<testing::ScopedEnv>("KELVARIS_CA_BUNDLE", fakes::test_ca_file()));
    env_.push_back(
        std::make_unique<testing::ScopedEnv>("KELVARIS_CONNECT_TO", auth_.connect_to_rules()));
    freeze_credential_clock_for_tests(kNow);
  }

  static json openai_entry(int64_t expires, const std::string& refresh = "stored-refresh") {
    return {{"access", "stored-access"},  {"refresh", refresh},
            {"expires", expires},         {"clientId", get_setting("openai_oauth_client_id")},
            {"accountId", "acct-stored"}, {"label", "me@example.com"},
            {"source", "Kelvaris PKCE"},  {"type", "oauth"}};
  }
  static json claude_entry(int64_t expires, const std::string& refresh = "claude-stored-refresh") {
    return {{"access", "claude-stored-access"},
            {"refresh", refresh},
            {"expires", expires},
            {"label", "max"},
            {"source", "Claude Code"},
            {"type", "oauth"}};
  }
  // Saves `store` and asks for the provider's credential, as the callers do.
  json usable(json& store, const std::string& provider) {
    // Held over both the save and the lookup. stored() takes the same mutex, so call it after this
    // function has returned. `store` is a reference because a refresh writes the new credential
    // into it.
    std::lock_guard lock(subscription_store_mutex);
    save_subscription_store(store);
    return get_usable_credential(store, provider);
  }
  // Catches runtime_error alone: the JSON library's exceptions derive from std::exception
  // directly, so they escape and fail the test instead of passing for a credential error.
  std::string usable_error(json& store, const std::string& provider) {
    try {
      usable(store, provider);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "(no error)";
  }
  json stored() {
    std::lock_guard lock(subscription_store_mutex);
    return load_subscription_store();
  }
  // Takes seconds, while the store holds milliseconds: kNow / 1000 + 30 is read back as kNow +
  // 30000.
  void write_codex_login(int64_t exp_seconds) {
    fakes::write_codex_auth_json(home() + "/.codex",
                                 fakes::codex_auth_document({.exp = exp_seconds}));
  }
  // A running total for the whole test, since nothing resets the fake: a test's second refresh
  // brings it to 2.
  std::size_t token_requests() const {
    return auth_.requests("POST", "/oauth/token").size() +
           auth_.requests("POST", "/v1/oauth/token").size();
  }

  fakes::OpenAiAuthFake auth_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

TEST_F(UsableCredential, AStoredCredentialIsRefreshedFromNinetySecondsBeforeItsExpiry) {
  // With 90,001 ms left the entry comes back unchanged and no request is sent; with 90,000 a
  // refresh goes out. A stored credential is usable while strictly more than 90,000 ms remain.
  json store = {{"openai", openai_entry(kNow + 90001)}};
  EXPECT_EQ(usable(store, "openai"), openai_entry(kNow + 90001));
  EXPECT_EQ(token_requests(), 0u);

  store = {{"openai", openai_entry(kNow + 90000)}};
  const json refreshed = usable(store, "openai");
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(refreshed["access"], auth_.last_access_token());
  EXPECT_EQ(refreshed["expires"], kNow + 3600000);
  EXPECT_EQ(refreshed["source"], "Kelvaris PKCE");
  EXPECT_EQ(refreshed["clientId"], get_setting("openai_oauth_client_id"));
  EXPECT_EQ(refreshed["accountId"], auth_.account().account_id);
  EXPECT_EQ(refreshed["label"], auth_.account().email);
  // The new credential went into the caller's store and into the file.
  EXPECT_EQ(store["openai"], refreshed);
  EXPECT_EQ(stored(), store);

  // "expires" 0 is how other parts of the program ask for a refresh.
  store = {{"anthropic", claude_entry(0)}};
  const json claude = usable(store, "anthropic");
  EXPECT_EQ(claude["access"], auth_.last_access_token());
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(UsableCredential, TheUsersCliLoginCountsWithoutAMarginOnlyWhenNothingIsStored) {
  // Thirty seconds is inside the 90-second margin, so a lookup that applied the margin to an empty
  // store would fail here.
  write_codex_login(kNow / 1000 + 30);
  json store = json::object();
  const json local = usable(store, "openai");
  EXPECT_EQ(local["source"], "Codex CLI");
  EXPECT_EQ(local["expires"], kNow + 30000);
  EXPECT_EQ(store, json::object());  // never written into the store

  // A stored, expired entry: the 90-second margin applies and the stored
  // refresh token is used.
  store = {{"openai", openai_entry(kNow - 1)}};
  EXPECT_EQ(usable(store, "openai")["source"], "Kelvaris PKCE");
  ASSERT_EQ(token_requests(), 1u);
  EXPECT_NE(auth_.requests()[0].body.find("refresh_token=stored-refresh"), std::string::npos);

  // A CLI login valid beyond the margin is used instead of refreshing, and
  // not stored.
  write_codex_login(kNow / 1000 + 91);
  // The refresh above replaced the entry in `store`, so the expired one is put back. The login's
  // 91 seconds are 91,000 ms, just over the margin, and the request count stays at 1.
  store = {{"openai", openai_entry(kNow - 1)}};
  EXPECT_EQ(usable(store, "openai")["source"], "Codex CLI");
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(stored(), (json{{"openai", openai_entry(kNow - 1)}}));

  write_codex_login(kNow / 1000);  // expires right now
  store = json::object();
  // An expiry equal to the current time already counts as expired, even with no margin.
  EXPECT_EQ(usable_error(store, "openai"), kNotConnected);
}

TEST_F(UsableCredential, ADisconnectedProvidersCliLoginNoLongerCounts) {
  write_codex_login(kNow / 1000 + 3600);
  fakes::write_claude_credentials_json(
      home() + "/.claude", fakes::claude_credentials_document({.expires_at = kNow + 3600000}));
  // The login files stay on disk; the flag in the store is what makes one ignored, provider by
  // provider. A false flag has the effect of a missing one.
  json store = {{"disabledLocal", {{"openai", true}}}};
  EXPECT_EQ(usable_error(store, "openai"), kNotConnected);
  EXPECT_EQ(usable(store, "anthropic")["source"], "Claude Code (local)");
  store["disabledLocal"]["anthropic"] = true;
  EXPECT_EQ(usable_error(store, "anthropic"), kNotConnected);
  store["disabledLocal"]["openai"] = false;
  EXPECT_EQ(usable(store, "openai")["source"], "Codex CLI");
}

TEST_F(UsableCredential, OnlyTheTwoSubscriptionProvidersAreKnown) {
  fakes::write_claude_credentials_json(
      home() + "/.claude", fakes::claude_credentials_document({.expires_at = kNow + 3600000}));
  // "claude" is refused because the provider's key is "anthropic". An expired OpenAI entry and a
  // valid Claude login are both present, so a name that fell through to either would show as a
  // request or another result.
  for (const char* provider : {"gemini", "", "claude"}) {
    json store = {{"openai", openai_entry(kNow - 1)}};
    EXPECT_EQ(usable_error(store, provider), "Unknown subscription provider") << provider;
  }
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(UsableCredential, GoldenRefreshRequests) {
  // Holds characters that form encoding must escape: the two-byte letter becomes %D1%8E and the
  // space %20, not a plus sign. The JSON body carries the same token unchanged.
  const std::string token = "r/1+2 =&ю";
  json store = {{"openai", openai_entry(0, token)}};
  // With no clientId in the entry, the request has to take it from the settings.
  store["openai"].erase("clientId");
  usable(store, "openai");
  store = {{"anthropic", claude_entry(0, token)}};
  usable(store, "anthropic");

  const auto requests = auth_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path(), "/oauth/token");
  EXPECT_EQ(requests[0].header("host"), "auth.openai.com");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&client_id=" +
                                  encode_url_component(get_setting("openai_oauth_client_id")) +
                                  "&refresh_token=r%2F1%2B2%20%3D%26%D1%8E");
  EXPECT_EQ(requests[1].path(), "/v1/oauth/token");
  EXPECT_EQ(requests[1].header("host"), "console.anthropic.com");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  // Compared as text, so key order counts: the JSON library's default object sorts its keys.
  EXPECT_EQ(requests[1].body, R"({"client_id":")" + get_setting("claude_oauth_client_id") +
                                  R"(","grant_type":"refresh_token","refresh_token":"r/1+2 =&ю"})");
}

TEST_F(UsableCredential, ARefreshReplyWithoutRefreshTokenOrLifetimeKeepsTheOldTokenForAnHour) {
  auth_.set_openai_token_answer({.refresh_token = false, .expires_in = std::nullopt});
  auth_.set_claude_token_answer({.refresh_token = false, .expires_in = std::nullopt});
  json store = {{"openai", openai_entry(0)}, {"anthropic", claude_entry(0)}};
  const json openai = usable(store, "openai");
  EXPECT_EQ(openai["refresh"], "stored-refresh");
  EXPECT_EQ(openai["expires"], kNow + 3600000);
  const json claude = usable(store, "anthropic");
  json expected = claude_entry(kNow + 3600000);
  expected["access"] = auth_.last_access_token();
  EXPECT_EQ(claude, expected);  // everything else as it was
  EXPECT_EQ(stored(), store);

  auth_.set_claude_token_answer({.expires_in = 60});
  // The entry is now good for an hour and would be returned as it is; 0 forces another refresh,
  // whose 60 seconds become 60000 ms.
  store["anthropic"]["expires"] = 0;
  const json renewed = usable(store, "anthropic");
  EXPECT_NE(renewed["refresh"], "claude-stored-refresh");
  EXPECT_EQ(renewed["expires"], kNow + 60000);
}

TEST_F(UsableCredential, RefreshFailures) {
  struct Case {
    const char* name;
    std::string provider;
    TokenAnswer answer;
    std::string text;
  };
  // 401 and 403 share one text, 429 has its own, and 500 is named by its number. A missing access
  // token reads differently for the two providers.
  const std::vector<Case> cases = {
      {"401", "openai", {.status = 401}, "Авторизация истекла или отозвана. Войдите снова."},
      {"403", "anthropic", {.status = 403}, "Авторизация истекла или отозвана. Войдите снова."},
      {"429", "openai", {.status = 429}, "Провайдер ограничил частоту запросов. Повторите позже."},
      {"500", "anthropic", {.status = 500}, "Провайдер не ответил успешно (HTTP 500)."},
      {"not JSON",
       "openai",
       {.json = false},
       "Провайдер вернул некорректный ответ обновления входа."},
      {"not JSON (Claude)",
       "anthropic",
       {.json = false},
       "Провайдер вернул некорректный ответ обновления входа."},
      {"no access token",
       "openai",
       {.access_token = false},
       "OpenAI did not return an access token"},
      {"no access token (Claude)",
       "anthropic",
       {.access_token = false},
       "Claude не вернул access token."},
  };
  for (const Case& c : cases) {
    auth_.set_openai_token_answer(c.answer);
    auth_.set_claude_token_answer(c.answer);
    // An expiry at the current time forces the refresh, and the temporary home holds no CLI login
    // to use instead.
    json store = {{"openai", openai_entry(kNow)}, {"anthropic", claude_entry(kNow)}};
    const json before = store;
    EXPECT_EQ(usable_error(store, c.provider), c.text) << c.name;
    // A failed refresh must leave the entry alone in memory and on disk: losing the refresh token
    // would turn a passing 429 into a new sign-in.
    EXPECT_EQ(store, before) << c.name;
    EXPECT_EQ(stored(), before) << c.name;
  }
}

TEST_F(UsableCredential, NoRefreshTokenOrNoAnswer) {
  json store = {{"openai", openai_entry(kNow, "")}, {"anthropic", claude_entry(kNow)}};
  // One entry has an empty refresh token, the other no such member; both fail before anything is
  // sent.
  store["anthropic"].erase("refresh");
  EXPECT_EQ(usable_error(store, "openai"), "Нет refresh token. Войдите заново.");
  EXPECT_EQ(usable_error(store, "anthropic"), "Нет refresh token. Войдите заново.");
  EXPECT_EQ(token_requests(), 0u);

  // Until the test ends, sends this host to a port where nothing listens. The connection fails
  // without an HTTP status, which the error text shows as 0.
  testing::ScopedEnv nowhere(
      "KELVARIS_CONNECT_TO",
      "auth.openai.com:443:127.0.0.1:" + std::to_string(fakes::closed_loopback_port()));
  store = {{"openai", openai_entry(kNow)}};
  EXPECT_EQ(usable_error(store, "openai"), "Провайдер не ответил успешно (HTTP 0).");
}

}  // namespace
}  // namespace kelvaris
