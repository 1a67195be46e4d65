// The subscription model catalogues: how a ChatGPT catalogue document becomes
// ids and effort levels, where the Codex client version comes from, and the
// whole "models" request against the fake backend.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "subscriptions/model_catalogues.h"
#include "subscriptions/subscription_routes.h"
#include "subscriptions/subscriptions.h"
#include "tests/fakes/chatgpt_backend_fake.h"
#include "tests/fakes/fake_cli.h"
#include "tests/fakes/fake_server.h"
#include "tests/unit/subscriptions/store_fixture.h"

namespace kelvaris {
namespace {

using fakes::ChatGptBackendFake;
using fakes::FakeServer;
using fakes::Reply;
using nlohmann::json;

struct CatalogCase {
  const char* name;
  json document;
  json models;
  json efforts;
};

TEST(CatalogModels, DocumentsBecomeIdsAndEfforts) {
  const json plain = json::array({"gpt-5", "gpt-5-mini"});
  const std::vector<CatalogCase> cases = {
      {"models member", {{"models", plain}}, plain, json::object()},
      {"nested data", {{"data", {{"data", {{"models", plain}}}}}}, plain, json::object()},
      {"bare array", plain, plain, json::object()},
      {"not a catalogue", 42, json::array(), json::object()},
      {"object of entries without ids gives the sorted keys",
       {{"models", {{"b-model", {{"name", "B"}}}, {"a-model", {{"slug", 7}}}}}},
       {"a-model", "b-model"},
       json::object()},
      {"slug before id before model",
       {{"models",
         {{{"slug", "s"}, {"id", "i"}, {"model", "m"}},
          {{"slug", 1}, {"id", "i2"}, {"model", "m2"}},
          {{"model", "m3"}}}}},
       {"s", "i2", "m3"},
       json::object()},
      {"prefixes stripped, the first entry of an id decides its efforts",
       {{"models",
         {{{"slug", "openai/gpt-5"}, {"supported_reasoning_levels", {"low"}}},
          {{"slug", "gpt-5"}, {"supported_reasoning_levels", {"high"}}},
          "chatgpt/gpt-5"}}},
       {"gpt-5"},
       {{"gpt-5", {"low"}}}},
      {"hidden and disabled entries left out; a string \"true\" does not disable",
       {{"models",
         {{{"slug", "a"}, {"visibility", "hidden"}},
          {{"slug", "b"}, {"visibility", "hide"}},
          {{"slug", "c"}, {"disabled", true}},
          {{"slug", "d"}, {"disabled", "true"}},
          {{"slug", "e"}, {"visibility", "list"}}}}},
       {"d", "e"},
       json::object()},
      {"the review model never listed",
       {{"models", {"codex-auto-review", "openai/codex-auto-review", {{"slug", "gpt-5"}}}}},
       {"gpt-5"},
       json::object()},
      {"other entries skipped, also with a fallback",
       {{"models", {{"x", 5}, {"y", nullptr}, {"z", json::array({"q"})}, {"w", "gpt-5"}}}},
       {"gpt-5"},
       json::object()},
      {"array entry without id has no fallback",
       {{"models", {{{"name", "nameless"}}, ""}}},
       json::array(),
       json::object()},
      {"effort levels",
       {{"models",
         {{{"slug", "off"}, {"supportsEffort", false}, {"supported_reasoning_levels", {"low"}}},
          {{"slug", "objects"},
           {"supportedReasoningEfforts",
            {{{"effort", "low"}},
             {{"reasoningEffort", "Medium"}},
             {{"reasoning_effort", "high"}, {"level", "x"}},
             {{"level", "xhigh"}},
             {{"effort", 3}},
             7,
             "low"}}},
          {{"slug", "first array wins"},
           {"supported_reasoning_levels", "not an array"},
           {"supportedEffortLevels", {"max"}},
           {"supported_effort_levels", {"min"}}},
          {{"slug", "empty"}, {"supported_effort_levels", json::array({"", 1})}},
          {{"slug", "none"}, {"supportsEffort", true}},
          "plain"}}},
       {"off", "objects", "first array wins", "empty", "none", "plain"},
       {{"off", json::array()},
        {"objects", {"low", "Medium", "high", "xhigh", "low"}},
        {"first array wins", {"max"}},
        {"empty", json::array()}}},
  };
  for (const CatalogCase& c : cases) {
    json efforts = json::object();
    EXPECT_EQ(collect_catalog_models(c.document, efforts), c.models) << c.name;
    EXPECT_EQ(efforts, c.efforts) << c.name;
  }
}

// A private data root and profile, a fake "codex" that the search finds only
// when the test puts its folder on PATH, and a registry fake.
class CodexVersionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY", "KELVARIS_NPM_REGISTRY_URL"})
      env_.push_back(std::make_unique<fakes::ScopedEnv>(name, std::nullopt));
    env_.push_back(std::make_unique<fakes::ScopedEnv>("KELVARIS_CA_BUNDLE", fakes::test_ca_file()));
    env_.push_back(std::make_unique<fakes::ScopedEnv>(
        "KELVARIS_CONNECT_TO", registry_.connect_to("registry.npmjs.org", 443) + "," +
                                   backend_.connect_to_rules()));
  }

  FakeServer registry_{/*tls=*/true};
  ChatGptBackendFake backend_;
  std::vector<std::unique_ptr<fakes::ScopedEnv>> env_;
  fakes::ScopedEnv path_{"PATH", std::nullopt};
};

TEST_F(CodexVersionTest, TheCliThenTheRegistryThenTheFallback) {
  struct Case {
    const char* name;
    bool codex;
    json actions;
    std::optional<Reply> registry;
    const char* version;
    std::size_t registry_requests;
  };
  const std::vector<Case> cases = {
      {"cli version line with text around",
       true,
       {{{"print", "warning: old config\ncodex-cli 0.201.3 (build 7)\n"}}},
       std::nullopt,
       "0.201.3",
       0},
      {"cli that fails is ignored",
       true,
       {{{"print", "codex-cli 0.201.3\n"}}, {{"exit", 1}}},
       Reply::json(200, R"({"version":"0.300.1"})"),
       "0.300.1",
       1},
      {"cli without a version line",
       true,
       {{{"print", "codex 1.2\n"}}},
       Reply::json(200, R"({"name":"@openai/codex","version":"0.300.2"})"),
       "0.300.2",
       1},
      {"no cli, registry pre-release", false, json::array(),
       Reply::json(200, R"({"version":"0.300.1-alpha.2"})"), "0.174.0", 1},
      {"no cli, registry not 200", false, json::array(), Reply::json(201, R"({"version":"0.3.1"})"),
       "0.174.0", 1},
      {"no cli, registry not JSON", false, json::array(), Reply::text(200, "<html>"), "0.174.0", 1},
      {"no cli, registry version not a string", false, json::array(),
       Reply::json(200, R"({"version":5})"), "0.174.0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer registry(/*tls=*/true);
    fakes::ScopedEnv to("KELVARIS_CONNECT_TO", registry.connect_to("registry.npmjs.org", 443));
    if (c.registry) registry.on("GET", "/@openai/codex/latest", *c.registry);
    kelvaris::testing::FakeCli cli(KELVARIS_FAKE_CLI_PATH);
    cli.set_actions(c.actions);
    fakes::ScopedEnv path("PATH", c.codex ? std::optional<std::string>(cli.bin()) : std::nullopt);
    EXPECT_EQ(get_codex_client_version(), c.version);
    EXPECT_EQ(registry.requests().size(), c.registry_requests);
    if (c.codex) {
      ASSERT_EQ(cli.runs().size(), 1u);
      EXPECT_EQ(cli.runs()[0]["args"], json::array({"--version"}));
    }
  }
}

TEST_F(CodexVersionTest, AnUnreachableRegistryGivesTheFallback) {
  fakes::ScopedEnv url("KELVARIS_NPM_REGISTRY_URL",
                       "https://127.0.0.1:" + std::to_string(fakes::closed_loopback_port()));
  EXPECT_EQ(get_codex_client_version(), "0.174.0");
}

class ChatGptCatalogTest : public CodexVersionTest {
 protected:
  void SetUp() override {
    CodexVersionTest::SetUp();
    std::lock_guard lock(subscription_store_mutex);
    save_subscription_store({{"openai",
                              {{"access", "token-1"},
                               {"refresh", "refresh-1"},
                               {"expires", get_time_ms() + 3600000},
                               {"clientId", "client"},
                               {"accountId", "acct-1"},
                               {"type", "oauth"}}}});
  }
  std::string error_of(const std::string& provider) {
    try {
      list_subscription_models(provider);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no error)";
  }
};

TEST_F(ChatGptCatalogTest, AsksTheBackendWithTheTokenAndTheClientVersion) {
  registry_.on("GET", "/@openai/codex/latest", Reply::json(200, R"({"version":"0.300.1"})"));
  EXPECT_EQ(list_subscription_models("openai"),
            json({{"ok", true},
                  {"models", {"gpt-5"}},
                  {"clientVersion", "0.300.1"},
                  {"efforts", {{"gpt-5", {"low", "high"}}}},
                  {"source", "ChatGPT subscription catalog"}}));
  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/backend-api/codex/models?client_version=0.300.1");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer token-1");
  EXPECT_EQ(requests[0].header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(requests[0].header("user-agent"), "Kelvaris/0.1 (Codex/0.300.1)");
  EXPECT_EQ(requests[0].header("originator"), "kelvaris");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(ChatGptCatalogTest, WithoutCliOrRegistryTheRequestCarriesTheFallbackVersion) {
  fakes::ScopedEnv url("KELVARIS_NPM_REGISTRY_URL",
                       "https://127.0.0.1:" + std::to_string(fakes::closed_loopback_port()));
  // Through the route, as the page asks.
  const json reply = handle_subscriptions("models", "", "provider=openai");
  EXPECT_EQ(reply.value("clientVersion", ""), "0.174.0") << reply;
  ASSERT_EQ(backend_.requests().size(), 1u);
  EXPECT_EQ(backend_.requests()[0].target, "/backend-api/codex/models?client_version=0.174.0");
}

TEST_F(ChatGptCatalogTest, FailuresGiveTheirTexts) {
  struct Case {
    Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Reply::json(401, "{}"), "Авторизация истекла или отозвана. Войдите снова."},
      {Reply::json(429, "{}"), "Провайдер ограничил частоту запросов. Повторите позже."},
      {Reply::json(500, "{}"), "Провайдер не ответил успешно (HTTP 500)."},
      {Reply::json(200, R"({"models":["codex-auto-review"]})"),
       "ChatGPT не вернул пользовательские модели. Обновите список или повторите вход; служебная "
       "codex-auto-review не подходит для чата."},
  };
  for (const Case& c : cases) {
    backend_.set_models_reply(c.reply);
    EXPECT_EQ(error_of("openai"), c.error) << c.reply.status;
  }
  backend_.set_models_reply(Reply::text(200, "not json"));
  EXPECT_NE(error_of("openai").find("parse error"), std::string::npos);
}

TEST_F(ChatGptCatalogTest, OtherProvidersNeverReachTheBackend) {
  for (const char* provider : {"gemini", "xai", ""})
    EXPECT_EQ(error_of(provider), "Unknown subscription provider") << provider;
  EXPECT_TRUE(backend_.requests().empty());
}

}  // namespace
}  // namespace kelvaris
