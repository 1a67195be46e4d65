// The encrypted store file, building OpenAI credentials, importing the
// profile's own Claude Code login, and the provider error texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "host/core/helpers.h"
#include "host/core/settings.h"
#include "tests/fakes/openai_auth_fake.h"
#include "tests/unit/subscriptions/store_fixture.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exercises the store through real files and the credential builders through hand-made replies.
// Store tests hold subscription_store_mutex around load and save, then look at the file itself for
// its mode, bytes and inode. Import tests leave the mutex free while
// import_claude_code_credential() runs and take it just to prepare or read the store. Expected
// refusals are compared by text through error_of, while JSON of the wrong shape is expected to
// surface as a json exception. Tests that depend on expiry freeze the credential clock to get
// exact numbers.
const ProfileRef kAccount{"account-" + std::string(64, 'a'), 2};

// Runs `action` and answers the text of the std::runtime_error it throws.
template <typename Action>
std::string error_of(Action&& action) {
  // The json library's exceptions do not derive from std::runtime_error, so they pass through and
  // fail the test instead of being taken for an expected text.
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no error)";
}

// The token texts are easy to search for in the sealed bytes, and futureKey stands for data
// written by code this store knows nothing about.
const json kStore = {
    {"openai",
     {{"access", "SECRET-ACCESS-TOKEN"},
      {"refresh", "SECRET-REFRESH-TOKEN"},
      {"expires", 1900000000000},
      {"type", "oauth"}}},
    {"disabledLocal", {{"anthropic", true}}},
    {"futureKey", {{"kept", "as it was"}}},
};

using CredentialStore = StoreTest;

TEST_F(CredentialStore, AMissingFileIsAnEmptyStoreAndTheFirstSaveCreatesAPrivateSealedFile) {
  std::lock_guard lock(subscription_store_mutex);
  EXPECT_EQ(load_subscription_store(), json::object());
  const std::string path = get_subscription_store_path();
  EXPECT_EQ(path, get_profile_dir(guest_) + "/secure/subscriptions.dpapi");
  EXPECT_FALSE(fs::exists(path));
  // The folder is already there with owner-only access although nothing has been saved yet, so the
  // first file is not created in an open folder.
  EXPECT_EQ(mode_of(get_profile_dir(guest_) + "/secure"), 0700);

  save_subscription_store(kStore);
  EXPECT_EQ(mode_of(path), 0600);
  const std::string bytes = read_bytes(path);
  // Key names are searched for as well as tokens: the whole document is sealed, not just the
  // secret values.
  for (const char* secret : {"SECRET-ACCESS-TOKEN", "SECRET-REFRESH-TOKEN", "futureKey", "openai"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  // Keys the store does not know come back as they were.
  EXPECT_EQ(load_subscription_store(), kStore);
}

TEST_F(CredentialStore, AStoreCopiedIntoAnotherProfileDoesNotOpen) {
  std::lock_guard lock(subscription_store_mutex);
  save_subscription_store(kStore);
  const std::string guest_file = get_subscription_store_path();

  set_active_profile_for_tests(kAccount, ~uint64_t{0});
  const std::string account_file = get_subscription_store_path();
  ASSERT_NE(account_file, guest_file);
  // The copy is byte for byte and sits where the account's store belongs, so the failure to open
  // it shows that the sealing is tied to the profile and not just to the user.
  fs::copy_file(guest_file, account_file);
  EXPECT_EQ(error_of([] { load_subscription_store(); }),
            "Linux could not decrypt Kelvaris credentials for this user");
}

TEST_F(CredentialStore, DamagedOrNonObjectContentIsRefused) {
  std::lock_guard lock(subscription_store_mutex);
  const std::string path = get_subscription_store_path();
  // An empty file counts as damaged. It is not taken for the empty store that a missing file
  // stands for.
  for (const std::string& bytes : {std::string(), std::string("not a sealed blob")}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(error_of([] { load_subscription_store(); }),
              "Linux could not decrypt Kelvaris credentials for this user");
  }
  // Saving does not check the shape, so the array is sealed without complaint. It decrypts well
  // and is refused on load, which is why the text differs from the one above.
  save_subscription_store(json::array({1, 2}));
  EXPECT_EQ(error_of([] { load_subscription_store(); }), "Invalid credential store");
}

TEST_F(CredentialStore, AfterAProfileSwitchNeitherSaveNorLoadTouchesTheFile) {
  std::lock_guard lock(subscription_store_mutex);
  // Binds the code below to the guest profile as it is now. Once another profile becomes active
  // the two no longer match, and both load and save refuse.
  ProfileScope bound(guest_);
  save_subscription_store(kStore);
  const std::string path = get_subscription_store_path();
  const std::string before = read_bytes(path);
  // The inode is kept along with the bytes: a save that wrote a new file and moved it into place
  // would change the inode even if the content came out the same.
  struct stat info_before {};
  ASSERT_EQ(::stat(path.c_str(), &info_before), 0);

  set_active_profile_for_tests(kAccount, ~uint64_t{0});
  json changed = kStore;
  changed["openai"]["access"] = "other";
  EXPECT_EQ(error_of([&] { save_subscription_store(changed); }), "Profile changed");
  EXPECT_EQ(error_of([] { load_subscription_store(); }), "Profile changed");
  struct stat info_after {};
  ASSERT_EQ(::stat(path.c_str(), &info_after), 0);
  EXPECT_EQ(info_after.st_ino, info_before.st_ino);
  EXPECT_EQ(read_bytes(path), before);

  // Same id, new generation: still another profile.
  set_active_profile_for_tests({"guest", 2}, 0);
  EXPECT_EQ(error_of([&] { save_subscription_store(changed); }), "Profile changed");
  EXPECT_EQ(read_bytes(path), before);
}

TEST_F(CredentialStore, TextThatIsNotUtf8IsRefusedNotMended) {
  std::lock_guard lock(subscription_store_mutex);
  // The byte 0xff cannot occur in UTF-8. The json library throws when asked to write it out, and
  // this happens before a file is created.
  EXPECT_THROW(save_subscription_store(json{{"label", "\xff"}}), json::type_error);
  EXPECT_FALSE(fs::exists(get_subscription_store_path()));
}

TEST_F(CredentialStore, LocalImportIsOnUnlessTheUserDisconnectedTheProvider) {
  // No disabledLocal, no entry for the provider and an entry of false all mean that the import is
  // on; the value true turns it off.
  EXPECT_TRUE(is_local_import_enabled(json::object(), "openai"));
  EXPECT_TRUE(is_local_import_enabled(json{{"disabledLocal", {{"anthropic", true}}}}, "openai"));
  EXPECT_TRUE(is_local_import_enabled(json{{"disabledLocal", {{"openai", false}}}}, "openai"));
  EXPECT_FALSE(is_local_import_enabled(json{{"disabledLocal", {{"openai", true}}}}, "openai"));
  // Values of the wrong type throw instead of being read as on or off, so a malformed store does
  // not quietly bring a disconnected login back.
  EXPECT_THROW(is_local_import_enabled(json{{"disabledLocal", true}}, "openai"), json::type_error);
  EXPECT_THROW(is_local_import_enabled(json{{"disabledLocal", {{"openai", "yes"}}}}, "openai"),
               json::type_error);
}

TEST_F(CredentialStore, OnlyTheCurrentGuestProfileIsTheSharedSession) {
  EXPECT_TRUE(is_shared_windows_session());
  {
    // The id is the guest's but the generation is not the active one, so matching the id alone is
    // not enough. The binding ends with this block, before the active profile changes.
    ProfileScope stale({"guest", 7});
    EXPECT_FALSE(is_shared_windows_session());
  }
  set_active_profile_for_tests(kAccount, ~uint64_t{0});
  EXPECT_FALSE(is_shared_windows_session());
}

TEST(ProviderHttpError, TextsByStatus) {
  EXPECT_EQ(describe_provider_http_error(401), "Авторизация истекла или отозвана. Войдите снова.");
  EXPECT_EQ(describe_provider_http_error(403), "Авторизация истекла или отозвана. Войдите снова.");
  EXPECT_EQ(describe_provider_http_error(429),
            "Провайдер ограничил частоту запросов. Повторите позже.");
  // Other statuses put their number into the text. 0 is not an HTTP status but goes the same way.
  EXPECT_EQ(describe_provider_http_error(500), "Провайдер не ответил успешно (HTTP 500).");
  EXPECT_EQ(describe_provider_http_error(0), "Провайдер не ответил успешно (HTTP 0).");
}

// --- build_openai_credential ---------------------------------------------------

json id_token_reply(const json& claims) {
  // The access token is plain text without claims, so whatever account or label a test sees must
  // come from the id token or the previous credential.
  return json{{"access_token", "new-access"}, {"id_token", fakes::make_unsigned_jwt(claims)}};
}

TEST(BuildOpenAiCredential, FieldsComeFromTheReplyThenThePreviousCredentialThenDefaults) {
  constexpr int64_t now = 1'800'000'000'000;
  // With the clock fixed, expiry can be compared exactly: expires_in 60 gives now + 60000, and a
  // reply without it gets one hour, now + 3600000.
  freeze_credential_clock_for_tests(now);
  const std::string claim = get_setting("openai_auth_claim");
  const json previous = {{"access", "old-access"},
                         {"refresh", "old-refresh"},
                         {"expires", 5},
                         {"clientId", "old-client"},
                         {"accountId", "old-account"},
                         {"label", "old@example.com"},
                         {"source", "Codex CLI"},
                         {"extra", 1}};
  struct Case {
    const char* name;
    json reply;
    json previous;
    json expected;  // the members checked
  };
  // Account and label are settled separately: an id token with an email but no account claim gives
  // the new label and keeps old-account. Without an id token the access token's own claims are
  // tried before the previous values. The source is set anew, so "Codex CLI" turns into "Kelvaris
  // PKCE", while unknown members such as extra are carried over.
  const std::vector<Case> cases = {
      {"a full reply over nothing",
       {{"access_token", "A"},
        {"refresh_token", "R"},
        {"expires_in", 60},
        {"id_token", fakes::make_unsigned_jwt({{"email", "me@example.com"},
                                               {claim, {{"chatgpt_account_id", "acct-1"}}}})}},
       json::object(),
       {{"access", "A"},
        {"refresh", "R"},
        {"expires", now + 60000},
        {"clientId", get_setting("openai_oauth_client_id")},
        {"accountId", "acct-1"},
        {"label", "me@example.com"},
        {"source", "Kelvaris PKCE"},
        {"type", "oauth"}}},
      {"a bare reply over nothing",
       {{"access_token", "A"}},
       json::object(),
       {{"refresh", ""}, {"expires", now + 3600000}, {"accountId", ""}, {"label", "ChatGPT"}}},
      {"a bare reply keeps what the previous credential knew",
       {{"access_token", "A"}},
       previous,
       {{"access", "A"},
        {"refresh", "old-refresh"},
        {"expires", now + 3600000},
        {"clientId", "old-client"},
        {"accountId", "old-account"},
        {"label", "old@example.com"},
        {"source", "Kelvaris PKCE"},
        {"extra", 1}}},
      {"without an id token the access token's claims count",
       {{"access_token", fakes::make_unsigned_jwt({{"email", "access@example.com"},
                                                   {claim, {{"chatgpt_account_id", "acct-2"}}}})}},
       previous,
       {{"accountId", "acct-2"}, {"label", "access@example.com"}}},
      {"an id token without the claim keeps the previous account",
       id_token_reply({{"email", "new@example.com"}}),
       previous,
       {{"accountId", "old-account"}, {"label", "new@example.com"}}},
  };
  for (const Case& c : cases) {
    const json credential = build_openai_credential(c.reply, c.previous);
    // Just the members listed for a case are compared. A missing one reads as null, so it fails
    // with its name instead of throwing.
    for (const auto& [key, value] : c.expected.items())
      EXPECT_EQ(credential.value(key, json()), value) << c.name << ": " << key;
  }
  // The clock is shared by the process, so later tests must not inherit the fixed time.
  freeze_credential_clock_for_tests(0);
}

TEST(BuildOpenAiCredential, RefusesRepliesWithoutAnAccessTokenAndMalformedClaims) {
  // A missing, empty or non-text access token and a reply that is not an object share one message.
  // A refresh token alone does not help.
  for (const json& reply : {json::object(), json{{"access_token", ""}}, json{{"access_token", 7}},
                            json::array(), json{{"refresh_token", "R"}}}) {
    EXPECT_EQ(error_of([&] { build_openai_credential(reply, json::object()); }),
              "OpenAI did not return an access token")
        << reply.dump();
  }
  // This reply has a usable access token, so it gets past the first check and fails on the claim.
  // A claim of the wrong type throws; it does not fall back to the previous account as a missing
  // one does.
  const json bad_claim = id_token_reply({{get_setting("openai_auth_claim"), "not an object"}});
  EXPECT_THROW(build_openai_credential(bad_claim, json::object()), json::type_error);
}

// --- import_claude_code_credential ------------------------------------------

using ClaudeImport = StoreTest;

TEST_F(ClaudeImport, StoresTheProfilesOwnLoginAndSwitchesLocalImportBackOn) {
  {
    // The lock ends with this block because the import below is called without it. Both flags
    // start as true, so the test can tell clearing one provider from clearing them all.
    std::lock_guard lock(subscription_store_mutex);
    save_subscription_store({{"disabledLocal", {{"anthropic", true}, {"openai", true}}}});
  }
  // An hour ahead, so the login counts as valid; the same number must come back unchanged in the
  // stored credential.
  const int64_t expires = get_time_ms() + 3600000;
  fakes::write_claude_credentials_json(
      get_profile_dir(guest_) + "/claude-runtime",
      fakes::claude_credentials_document({"own-access", "own-refresh", expires, "pro"}));
  EXPECT_EQ(import_claude_code_credential(), (json{{"ok", true},
                                                   {"connected", true},
                                                   {"provider", "anthropic"},
                                                   {"label", "pro"},
                                                   {"syncError", ""}}));
  std::lock_guard lock(subscription_store_mutex);
  // The whole store is compared: the anthropic flag is set to false, not removed, and the openai
  // flag stays true.
  EXPECT_EQ(load_subscription_store(),
            (json{{"anthropic",
                   {{"access", "own-access"},
                    {"refresh", "own-refresh"},
                    {"expires", expires},
                    {"label", "pro"},
                    {"source", "Claude Code"},
                    {"type", "oauth"}}},
                  {"disabledLocal", {{"anthropic", false}, {"openai", true}}}}));
}

TEST_F(ClaudeImport, DefaultsWithoutRefreshTokenAndSubscriptionType) {
  // Neither gap stops the import: the refresh token is stored as an empty string, and the label
  // falls back to a general name.
  fakes::write_claude_credentials_json(
      get_profile_dir(guest_) + "/claude-runtime",
      fakes::claude_credentials_document({"own-access", "", get_time_ms() + 60000, std::nullopt}));
  EXPECT_EQ(import_claude_code_credential()["label"], "Claude Pro/Max");
  std::lock_guard lock(subscription_store_mutex);
  EXPECT_EQ(load_subscription_store()["anthropic"]["refresh"], "");
}

TEST_F(ClaudeImport, FailureTexts) {
  const std::string folder = get_profile_dir(guest_) + "/claude-runtime";
  EXPECT_EQ(error_of([] { import_claude_code_credential(); }),
            "Сначала выполните вход в Claude Code или нажмите «Войти через Claude Code».");
  fs::create_directories(folder);
  // An empty file gets the same advice to sign in as a missing one. It is not treated as broken
  // JSON, unlike the cut-off text further down.
  std::ofstream(folder + "/.credentials.json", std::ios::trunc) << "";
  EXPECT_EQ(error_of([] { import_claude_code_credential(); }),
            "Сначала выполните вход в Claude Code или нажмите «Войти через Claude Code».");
  fakes::write_claude_credentials_json(folder, fakes::claude_credentials_document({.access = ""}));
  EXPECT_EQ(error_of([] { import_claude_code_credential(); }),
            "В Claude Code не найден вход по подписке.");
  fakes::write_claude_credentials_json(folder, json{{"other", 1}});
  EXPECT_EQ(error_of([] { import_claude_code_credential(); }),
            "В Claude Code не найден вход по подписке.");
  // The expiry equals the frozen time exactly, which already counts as expired: a login must end
  // later than now to be imported.
  freeze_credential_clock_for_tests(1'800'000'000'000);
  fakes::write_claude_credentials_json(
      folder, fakes::claude_credentials_document({.expires_at = 1'800'000'000'000}));
  EXPECT_EQ(error_of([] { import_claude_code_credential(); }),
            "Вход Claude Code истёк. Войдите в Claude Code повторно.");
  // A document that is not an object, and text that does not parse, surface as json exceptions
  // without a user text, so error_of would not catch them.
  fakes::write_claude_credentials_json(folder, json::array());
  EXPECT_THROW(import_claude_code_credential(), json::type_error);
  std::ofstream(folder + "/.credentials.json", std::ios::trunc) << "{broken";
  EXPECT_THROW(import_claude_code_credential(), json::parse_error);
  std::lock_guard lock(subscription_store_mutex);
  EXPECT_EQ(load_subscription_store(), json::object());  // nothing was stored
}

}  // namespace
}  // namespace kelvaris
