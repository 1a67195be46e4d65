// Reading the logins that the user's own Codex CLI and Claude Code keep.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "host/core/helpers.h"
#include "tests/fakes/openai_auth_fake.h"
#include "tests/unit/subscriptions/store_fixture.h"

namespace kelvaris {
namespace {

using fakes::CodexLogin;
using nlohmann::json;

constexpr int64_t kNowMs = 1'800'000'000'000;
constexpr int64_t kNowS = kNowMs / 1000;
constexpr int64_t kYearS = 31'622'400;  // 366 days

class LocalCliCredential : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    freeze_credential_clock_for_tests(kNowMs);
  }
  std::string codex_dir() const { return home() + "/.codex"; }
  std::string claude_dir() const { return home() + "/.claude"; }
};

TEST_F(LocalCliCredential, CodexAuthFileCases) {
  struct Case {
    const char* name;
    CodexLogin login;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"no auth_mode counts as chatgpt", {.exp = kNowS + 600}, true},
      {"chatgpt", {.auth_mode = "chatgpt", .exp = kNowS + 600}, true},
      {"chatgptAuthTokens", {.auth_mode = "chatgptAuthTokens", .exp = kNowS + 600}, true},
      {"an API key login", {.auth_mode = "apikey", .exp = kNowS + 600}, false},
      {"account id only in the claim",
       {.account_id = "", .claim_account_id = "acct-claim", .exp = kNowS + 600},
       true},
      {"no account id at all", {.account_id = "", .exp = kNowS + 600}, false},
      {"already expired: handed out, the callers reject it", {.exp = kNowS - 600}, true},
      {"exactly 366 days ahead", {.exp = kNowS + kYearS}, true},
      {"past 366 days ahead", {.exp = kNowS + kYearS + 1}, false},
  };
  for (const Case& c : cases) {
    fakes::write_codex_auth_json(codex_dir(), fakes::codex_auth_document(c.login));
    const json credential = load_local_cli_credential("openai");
    EXPECT_EQ(!credential.empty(), c.accepted) << c.name;
  }
}

TEST_F(LocalCliCredential, CodexCredentialFields) {
  const json document =
      fakes::codex_auth_document({.email = "cli@example.com", .exp = kNowS + 600});
  fakes::write_codex_auth_json(codex_dir(), document);
  EXPECT_EQ(load_local_cli_credential("openai"),
            (json{{"access", document["tokens"]["access_token"]},
                  {"accountId", "acct-cli"},
                  {"expires", (kNowS + 600) * 1000},
                  {"label", "cli@example.com"},
                  {"source", "Codex CLI"},
                  {"type", "oauth"}}));

  // The tokens' own account id wins over the claim; no e-mail gives "ChatGPT".
  fakes::write_codex_auth_json(codex_dir(),
                               fakes::codex_auth_document({.email = "",
                                                           .account_id = "acct-tokens",
                                                           .claim_account_id = "acct-claim",
                                                           .exp = kNowS + 600}));
  const json second = load_local_cli_credential("openai");
  EXPECT_EQ(second["accountId"], "acct-tokens");
  EXPECT_EQ(second["label"], "ChatGPT");
}

TEST_F(LocalCliCredential, MalformedCodexFilesGiveNoLogin) {
  json wrong_types = fakes::codex_auth_document({.exp = kNowS + 600});
  json wrong_mode = wrong_types;
  wrong_mode["auth_mode"] = 1;
  json wrong_tokens = wrong_types;
  wrong_tokens["tokens"] = "text";
  json wrong_account = wrong_types;
  wrong_account["tokens"]["account_id"] = 42;
  json string_exp = wrong_types;
  string_exp["tokens"]["access_token"] = fakes::make_unsigned_jwt({{"exp", "soon"}, {"n", "x"}});
  json no_exp = wrong_types;
  no_exp["tokens"]["access_token"] = fakes::make_unsigned_jwt({{"n", "x"}});
  json not_a_jwt = wrong_types;
  not_a_jwt["tokens"]["access_token"] = "opaque-token";
  for (const json& document :
       {wrong_mode, wrong_tokens, wrong_account, string_exp, no_exp, not_a_jwt, json::array()}) {
    fakes::write_codex_auth_json(codex_dir(), document);
    EXPECT_EQ(load_local_cli_credential("openai"), json::object()) << document.dump();
  }
  std::ofstream(codex_dir() + "/auth.json", std::ios::trunc) << "{not json";
  EXPECT_EQ(load_local_cli_credential("openai"), json::object());
}

TEST_F(LocalCliCredential, FilesOverOneMebibyteAreNotRead) {
  json document = fakes::codex_auth_document({.exp = kNowS + 600});
  const std::size_t base = document.dump().size();
  document["padding"] = "";
  const std::size_t overhead = document.dump().size() - base;
  document["padding"] = std::string(1048576 - base - overhead, 'x');
  const std::string path = codex_dir() + "/auth.json";
  std::filesystem::create_directories(codex_dir());
  std::ofstream(path, std::ios::trunc) << document.dump();
  ASSERT_EQ(std::filesystem::file_size(path), 1048576u);
  EXPECT_FALSE(load_local_cli_credential("openai").empty());
  std::ofstream(path, std::ios::app) << " ";
  EXPECT_EQ(load_local_cli_credential("openai"), json::object());
}

TEST_F(LocalCliCredential, FoldersFromTheEnvironmentOrTheHome) {
  const std::string elsewhere = temp_ / "codex-home";
  fakes::write_codex_auth_json(elsewhere, fakes::codex_auth_document({.exp = kNowS + 600}));
  EXPECT_EQ(load_local_cli_credential("openai"), json::object());
  {
    testing::ScopedEnv codex("CODEX_HOME", elsewhere);
    EXPECT_EQ(load_local_cli_credential("openai")["source"], "Codex CLI");
  }
  const std::string claude_elsewhere = temp_ / "claude-config";
  fakes::write_claude_credentials_json(claude_elsewhere,
                                       fakes::claude_credentials_document({.access = "env"}));
  fakes::write_claude_credentials_json(claude_dir(),
                                       fakes::claude_credentials_document({.access = "home"}));
  EXPECT_EQ(load_local_cli_credential("anthropic")["access"], "home");
  testing::ScopedEnv claude("CLAUDE_CONFIG_DIR", claude_elsewhere);
  EXPECT_EQ(load_local_cli_credential("anthropic")["access"], "env");
}

TEST_F(LocalCliCredential, ClaudeCodeCredentials) {
  fakes::write_claude_credentials_json(
      claude_dir(), fakes::claude_credentials_document({"cli-access", "cli-refresh", 123, "max"}));
  // The refresh token is the CLI's own: it is not taken.
  EXPECT_EQ(load_local_cli_credential("anthropic"), (json{{"access", "cli-access"},
                                                          {"expires", 123},
                                                          {"label", "max"},
                                                          {"source", "Claude Code (local)"},
                                                          {"type", "oauth"}}));
  fakes::write_claude_credentials_json(claude_dir(),
                                       json{{"claudeAiOauth", {{"accessToken", "bare"}}}});
  EXPECT_EQ(load_local_cli_credential("anthropic"), (json{{"access", "bare"},
                                                          {"expires", 0},
                                                          {"label", "Claude Code"},
                                                          {"source", "Claude Code (local)"},
                                                          {"type", "oauth"}}));
  for (const json& document :
       {json{{"claudeAiOauth", {{"accessToken", ""}}}}, json{{"claudeAiOauth", "text"}},
        json{{"claudeAiOauth", {{"accessToken", "a"}, {"expiresAt", "later"}}}}, json::object()}) {
    fakes::write_claude_credentials_json(claude_dir(), document);
    EXPECT_EQ(load_local_cli_credential("anthropic"), json::object()) << document.dump();
  }
}

TEST_F(LocalCliCredential, NothingIsReadOutsideTheGuestProfileOrForOtherProviders) {
  fakes::write_codex_auth_json(codex_dir(), fakes::codex_auth_document({.exp = kNowS + 600}));
  fakes::write_claude_credentials_json(claude_dir(), fakes::claude_credentials_document({}));
  ASSERT_FALSE(load_local_cli_credential("openai").empty());
  ASSERT_FALSE(load_local_cli_credential("anthropic").empty());
  // The Claude file must not stand in for providers it does not belong to.
  for (const char* provider : {"gemini", "", "xai"})
    EXPECT_EQ(load_local_cli_credential(provider), json::object()) << provider;

  set_active_profile_for_tests({"account-" + std::string(64, 'b'), 2}, ~uint64_t{0});
  EXPECT_EQ(load_local_cli_credential("openai"), json::object());
  EXPECT_EQ(load_local_cli_credential("anthropic"), json::object());
  // A thread still bound to the guest profile after the switch.
  ProfileScope stale(guest_);
  EXPECT_EQ(load_local_cli_credential("openai"), json::object());
}

}  // namespace
}  // namespace kelvaris
