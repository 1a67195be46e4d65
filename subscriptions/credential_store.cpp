// The per-profile credential store of the ChatGPT and Claude subscriptions,
// the user's own CLI logins, and the refresh that keeps a credential usable.
#include "subscriptions/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/http_client.h"
#include "host/core/profile.h"
#include "host/core/settings.h"
#include "platform/data_protection.h"

namespace kelvaris {

// Keeps one encrypted JSON object per profile, with an entry for each provider, and hands out an
// access token that is still valid. get_usable_credential chooses between the stored entry, the
// login of the provider's own CLI and a refresh over HTTP, and writes a refreshed entry back.
// Loading and saving bind the data to the thread's profile and fail if that profile is no longer
// current. Neither takes the mutex below: import_claude_code_credential holds it across load,
// change and save, so locking it inside them would deadlock. Expiry times are absolute
// milliseconds throughout.
std::mutex subscription_store_mutex;

namespace {

using nlohmann::json;

constexpr char kStoreDescription[] = "Kelvaris subscriptions";
// A stored token with 90 seconds or less to live is treated as already spent, so it does not run
// out during the request it was fetched for.
constexpr int64_t kRefreshMarginMs = 90000;
// Used when a token reply names no lifetime: one hour, in seconds like the reply's own field.
constexpr int64_t kDefaultExpiresInS = 3600;
constexpr int kRefreshTimeoutMs = 8000;
constexpr std::size_t kMaxCliFile = 1048576;
// A CLI token valid for more than a year (366 days) is not a token the CLI
// issued; it is not trusted as one.
constexpr int64_t kMaxCliLifetimeS = 31622400;

// Zero means the real clock is in use, so time zero itself cannot be frozen.
std::atomic<int64_t> frozen_now_ms{0};

// Expiry is computed and compared through this one function, so a frozen clock affects both sides
// alike.
int64_t now_ms() {
  const int64_t frozen = frozen_now_ms.load();
  return frozen != 0 ? frozen : get_time_ms();
}

// Never returns, and callers rely on that: the code after a failed check uses the value without
// testing it again.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Creates the folder and every missing parent, new ones private to the user.
void make_private_folders(const std::string& path) {
  // Stops at each slash and at the end: "/a/b" creates "/a" at position 2 and "/a/b" at position
  // 4. Starting at 1 keeps the leading slash from producing an empty prefix.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    // A folder that already exists is accepted with the permissions it has; 0700 applies only to
    // those made here.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::filesystem::filesystem_error("Cannot create folder", prefix,
                                              std::error_code(errno, std::generic_category()));
  }
  // EEXIST is also what mkdir reports when a plain file holds the name, so the final path is
  // checked once more. A link to a folder passes, because stat follows it.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw std::filesystem::filesystem_error("Cannot create folder", path,
                                            std::make_error_code(std::errc::not_a_directory));
}

// The file's bytes when it is a regular file of at most `limit` bytes;
// nothing otherwise. Never blocks on a pipe put in the file's place.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return below, and also if allocating the buffer throws.
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Asks about the open descriptor and not the path, so the file that was checked is the file that
  // is read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > limit)
    return std::nullopt;
  // One byte more than allowed, to notice a file that grew meanwhile.
  std::string bytes(limit + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // With a limit of 1048576 the buffer holds 1048577 bytes; filling that last byte proves the file
  // too large, so it is refused and not cut short.
  if (done > limit) return std::nullopt;
  bytes.resize(done);
  return bytes;
}

// Maps the Codex CLI's login to this store's format, or gives an empty object when it is unusable.
// No refresh token is copied, so such a credential serves only until it expires.
json codex_cli_credential(const json& auth) {
  // A file without "auth_mode" is read as a ChatGPT login; any other mode is refused.
  const std::string mode = auth.value("auth_mode", std::string("chatgpt"));
  if (mode != "chatgpt" && mode != "chatgptAuthTokens") return json::object();
  const json tokens = auth.value("tokens", json::object());
  const std::string access = tokens.value("access_token", std::string());
  const json payload = decode_jwt_payload(access);
  std::string account_id = tokens.value("account_id", std::string());
  // The account id written in the file wins; the claim inside the access token is only the
  // fallback.
  if (account_id.empty()) {
    account_id = payload.value(get_setting("openai_auth_claim"), json::object())
                     .value("chatgpt_account_id", std::string());
  }
  // Counted in seconds, unlike "expires", hence the factor 1000 below: 1700000000 becomes
  // 1700000000000. A token without the claim yields 0 and is refused.
  const int64_t exp = payload.value("exp", int64_t{0});
  // No lower bound: an expired token is handed out and the callers' expiry
  // checks turn it down.
  if (access.empty() || account_id.empty() || exp <= 0 || exp > now_ms() / 1000 + kMaxCliLifetimeS)
    return json::object();
  // The id token supplies only the label, so a login without an email is still usable and is shown
  // as "ChatGPT".
  const json id_payload = decode_jwt_payload(tokens.value("id_token", std::string()));
  return json{{"access", access},      {"accountId", account_id},
              {"expires", exp * 1000}, {"label", id_payload.value("email", std::string("ChatGPT"))},
              {"source", "Codex CLI"}, {"type", "oauth"}};
}

// "expiresAt" is taken over unscaled, so it must already be in milliseconds. When it is missing,
// the 0 makes get_usable_credential treat the login as expired.
json claude_cli_credential(const json& credentials) {
  const json oauth = credentials.value("claudeAiOauth", json::object());
  const std::string access = oauth.value("accessToken", std::string());
  if (access.empty()) return json::object();
  return json{{"access", access},
              {"expires", oauth.value("expiresAt", int64_t{0})},
              {"label", oauth.value("subscriptionType", std::string("Claude Code"))},
              {"source", "Claude Code (local)"},
              {"type", "oauth"}};
}

// POSTs a refresh grant and answers the parsed reply object.
json request_token_refresh(const std::string& url, const std::string& header_block,
                           const std::string& body) {
  std::string reply_body;
  const int status =
      send_http_request_unpacked(url, "POST", header_block, body, reply_body, kRefreshTimeoutMs);
  // The status is judged before the body is parsed, so an error page never reaches the JSON check
  // and the user sees a text chosen by status.
  if (status < 200 || status > 299) throw std::runtime_error(describe_provider_http_error(status));
  json reply = json::parse(reply_body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) fail("Провайдер вернул некорректный ответ обновления входа.");
  return reply;
}

json refresh_claude_credential(const json& entry, const std::string& refresh_token) {
  const json request = {{"client_id", get_setting("claude_oauth_client_id")},
                        {"grant_type", "refresh_token"},
                        {"refresh_token", refresh_token}};
  const json reply = request_token_refresh(get_setting("claude_oauth_url") + "/v1/oauth/token",
                                           "Content-Type: application/json\r\n", request.dump());
  const std::string access = reply.value("access_token", std::string());
  if (access.empty()) fail("Claude не вернул access token.");
  // Starting from the old entry keeps the members the reply says nothing about, such as the label
  // and the source.
  json credential = entry;
  credential["access"] = access;
  // The provider may issue a new refresh token with each refresh or leave the old one in force, so
  // the old one is kept only when the reply names none.
  credential["refresh"] = reply.value("refresh_token", refresh_token);
  // Turns a lifetime in seconds into a point in time: 3600 becomes now plus 3600000 milliseconds.
  credential["expires"] = now_ms() + reply.value("expires_in", kDefaultExpiresInS) * 1000;
  return credential;
}

// Sends the client id stored with the entry, because a refresh token belongs to the client it was
// issued to; the setting is used only when the entry has none. Both values are encoded, since a
// "+" or "&" in them would change the form body.
json refresh_openai_credential(const json& entry, const std::string& refresh_token) {
  const std::string body =
      "grant_type=refresh_token&client_id=" +
      encode_url_component(entry.value("clientId", get_setting("openai_oauth_client_id"))) +
      "&refresh_token=" + encode_url_component(refresh_token);
  const json reply =
      request_token_refresh(get_setting("openai_auth_url") + "/oauth/token",
                            "Content-Type: application/x-www-form-urlencoded\r\n", body);
  return build_openai_credential(reply, entry);
}

}  // namespace

// Acts on the whole process, not only the calling thread; passing 0 returns to the real clock.
void freeze_credential_clock_for_tests(int64_t now) { frozen_now_ms.store(now); }

std::string describe_provider_http_error(int status) {
  if (status == 401 || status == 403) return "Авторизация истекла или отозвана. Войдите снова.";
  if (status == 429) return "Провайдер ограничил частоту запросов. Повторите позже.";
  return "Провайдер не ответил успешно (HTTP " + std::to_string(status) + ").";
}

// Has a side effect: the folder is created and restricted on each call, even when the caller only
// wants to read. The path follows the calling thread's profile, so it should not be kept across a
// change of profile.
std::string get_subscription_store_path() {
  const std::string folder = get_thread_profile_dir() + "/secure";
  make_private_folders(folder);
  restrict_to_current_user(folder);
  return folder + "/subscriptions.dpapi";
}

// A missing file is an empty store, the normal state before the first sign-in. Everything else
// that goes wrong throws, so a store that cannot be read is not mistaken for an empty one and then
// overwritten.
SubscriptionStore load_subscription_store() {
  const std::string path = get_subscription_store_path();
  if (!is_existing_file(path)) return json::object();
  const std::string blob = load_file_bytes(path);
  const ProfileRef profile = get_thread_profile();
  if (!is_profile_ref_current(profile)) fail("Profile changed");
  // The entropy is derived from the profile id exactly as in save_subscription_store; a change on
  // one side alone would make existing stores impossible to open.
  const auto plaintext = data_protection::unprotect(blob, profile_seal_entropy(profile.id));
  if (!plaintext) fail(std::string(platform_name) + " could not decrypt Kelvaris credentials for this user");
  // The parsed tree holds the tokens anyway; the decrypted text is wiped when
  // `plaintext` goes away, also when parsing throws.
  json store = json::parse(plaintext->view());
  if (!store.is_object()) fail("Invalid credential store");
  return store;
}

void save_subscription_store(const SubscriptionStore& store) {
  const std::string path = get_subscription_store_path();
  // Text that is not valid UTF-8 makes dump() throw: it is refused, not mended.
  std::string text = store.dump();
  // Covers the ways out that skip the wipe inside the lambda: an exception, or a profile that is
  // no longer active. It refers to `text` and is declared after it, so it runs while the string
  // still exists.
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { data_protection::wipe(text.data(), text.size()); }
  } wipe_text{text};
  const ProfileRef profile = get_thread_profile();
  // Errors inside the lambda are only noted here and raised after with_active_profile has
  // returned.
  std::string failure;
  // The check and the write form one step under the profile mutex, so a
  // profile switch cannot come between them.
  const bool active = with_active_profile(profile, [&] {
    const std::string blob =
        data_protection::protect(text, profile_seal_entropy(profile.id), kStoreDescription);
    // The plain text is not needed once the blob exists, so it is cleared before the slower file
    // write.
    data_protection::wipe(text.data(), text.size());
    if (blob.empty()) {
      failure = std::string(platform_name) + " credential encryption failed";
    } else if (!save_file_atomically(path, blob)) {
      failure = "Cannot save protected credentials";
    } else {
      restrict_to_current_user(path);
    }
  });
  if (!active) fail("Profile changed");
  if (!failure.empty()) fail(failure);
}

// True only for the profile "guest" while it is still the current one. Other profiles get no
// access through load_local_cli_credential to the logins in the user's home folder.
bool is_shared_windows_session() {
  const ProfileRef profile = get_thread_profile();
  return profile.id == "guest" && is_profile_ref_current(profile);
}

// Local logins are allowed unless switched off: a missing "disabledLocal", or one without this
// provider, counts as enabled.
bool is_local_import_enabled(const SubscriptionStore& store, std::string_view provider) {
  const auto disabled = store.find("disabledLocal");
  if (disabled == store.end()) return true;
  return !disabled->value(std::string(provider), false);
}

// Provider and profile are checked before any file is touched. An empty object stands for every
// failure, including the type errors value() throws when a member has an unexpected type; its
// missing "expires" then reads as 0, which callers take as expired.
SubscriptionCredential load_local_cli_credential(std::string_view provider) {
  try {
    if (provider != "openai" && provider != "anthropic") return json::object();
    if (!is_shared_windows_session()) return json::object();
    const bool openai = provider == "openai";
    const std::string folder = openai ? resolve_env_dir("CODEX_HOME", ".codex")
                                      : resolve_env_dir("CLAUDE_CONFIG_DIR", ".claude");
    if (folder.empty()) return json::object();
    const auto bytes =
        read_small_file(folder + (openai ? "/auth.json" : "/.credentials.json"), kMaxCliFile);
    if (!bytes) return json::object();
    const json document = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return json::object();
    return openai ? codex_cli_credential(document) : claude_cli_credential(document);
  } catch (...) {
    // Whatever is wrong with the CLI's files, there is simply no local login.
    return json::object();
  }
}

// Builds on the previous entry, so whatever the reply omits falls back to what was known: refresh
// token, client id, account id and label. With an empty `previous` the same code produces a first
// credential.
SubscriptionCredential build_openai_credential(const json& reply,
                                               const SubscriptionCredential& previous) {
  // A reply that is no object yields end(), so the one test below covers a wrong type, a missing
  // token and an empty one.
  const auto token = reply.is_object() ? reply.find("access_token") : reply.end();
  if (token == reply.end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    fail("OpenAI did not return an access token");
  const std::string access = token->get<std::string>();
  json credential = previous;
  credential["access"] = access;
  credential["refresh"] = reply.value("refresh_token", previous.value("refresh", std::string()));
  credential["expires"] = now_ms() + reply.value("expires_in", kDefaultExpiresInS) * 1000;
  credential["clientId"] = previous.value("clientId", get_setting("openai_oauth_client_id"));
  credential["type"] = "oauth";
  credential["source"] = "Kelvaris PKCE";
  // Account and email are read from the id token when the reply has one, otherwise from the access
  // token itself.
  const json payload = decode_jwt_payload(
      reply.contains("id_token") ? reply.at("id_token").get<std::string>() : access);
  credential["accountId"] =
      payload.value(get_setting("openai_auth_claim"), json::object())
          .value("chatgpt_account_id", previous.value("accountId", std::string()));
  credential["label"] = payload.value("email", previous.value("label", std::string("ChatGPT")));
  return credential;
}

// Reads the Claude Code login kept inside the profile's own folder, not the one in the user's
// home, so it is not limited to the guest profile. Unlike a local CLI login, the result includes
// the refresh token and is stored.
nlohmann::json import_claude_code_credential() {
  const std::string text =
      load_file_bytes(get_thread_profile_dir() + "/claude-runtime/.credentials.json");
  if (text.empty())
    fail("Сначала выполните вход в Claude Code или нажмите «Войти через Claude Code».");
  const json document = json::parse(text);
  const json oauth = document.value("claudeAiOauth", json::object());
  const std::string access = oauth.value("accessToken", std::string());
  if (access.empty()) fail("В Claude Code не найден вход по подписке.");
  const json credential = {
      {"access", access},
      {"refresh", oauth.value("refreshToken", std::string())},
      {"expires", oauth.value("expiresAt", int64_t{0})},
      {"label", oauth.value("subscriptionType", std::string("Claude Pro/Max"))},
      {"source", "Claude Code"},
      {"type", "oauth"}};
  // No margin is applied: a login with 30 seconds left is accepted, and its first use then goes
  // through the refresh. A missing expiry was read as 0 and is refused here.
  if (now_ms() >= credential["expires"].get<int64_t>())
    fail("Вход Claude Code истёк. Войдите в Claude Code повторно.");
  {
    // Held from load to save, so a change made by another holder of the mutex in between cannot be
    // overwritten. The credential was fully checked beforehand, so a bad login leaves the store
    // untouched.
    std::lock_guard lock(subscription_store_mutex);
    SubscriptionStore store = load_subscription_store();
    store["anthropic"] = credential;
    // Importing also switches the provider's local login back on; the "disabledLocal" object is
    // created here if the store had none.
    store["disabledLocal"]["anthropic"] = false;
    save_subscription_store(store);
  }
  return json{{"ok", true},
              {"connected", true},
              {"provider", "anthropic"},
              {"label", credential["label"]},
              {"syncError", ""}};
}

// Tries the cheapest source first: the stored entry, then the CLI's login, then a refresh over the
// network. Only a refresh changes `store` and the file; a local login is returned without being
// saved. No lock is taken here, although `store` may be modified and written.
SubscriptionCredential get_usable_credential(SubscriptionStore& store, std::string_view provider) {
  if (provider != "openai" && provider != "anthropic") fail("Unknown subscription provider");
  const std::string key(provider);
  const bool local_enabled = is_local_import_enabled(store, provider);
  // Read once, so the comparisons below all use the same moment.
  const int64_t now = now_ms();
  // The CLI's own login is read only when the stored entry cannot serve, so a
  // fresh stored credential costs no file reads.
  const auto usable_local = [&](int64_t after) {
    // Null stands for no usable login, whether local logins are switched off, the file is missing
    // or the token expires at or before `after`.
    json local = local_enabled ? load_local_cli_credential(provider) : json::object();
    if (local.value("expires", int64_t{0}) <= after) local = json();
    return local;
  };
  if (!store.contains(key)) {
    // With nothing stored there is nothing to refresh, so a local login is accepted without the
    // margin, even if it has only seconds left.
    if (json local = usable_local(now); !local.is_null()) return local;
    fail(
        "Подписка не подключена или локальная сессия истекла. Откройте официальный CLI, чтобы "
        "обновить её.");
  }
  const json entry = store[key];
  // With now at 1000000, an entry expiring at 1100000 is returned as it is, while one expiring at
  // 1080000 falls inside the 90000 margin and goes on to the steps below.
  if (entry.value("expires", int64_t{0}) > now + kRefreshMarginMs) return entry;
  if (json local = usable_local(now + kRefreshMarginMs); !local.is_null()) return local;
  const std::string refresh_token = entry.value("refresh", std::string());
  if (refresh_token.empty()) fail("Нет refresh token. Войдите заново.");
  const json credential = provider == "anthropic" ? refresh_claude_credential(entry, refresh_token)
                                                  : refresh_openai_credential(entry, refresh_token);
  // Saved before it is returned, because the provider may have replaced the refresh token and the
  // old one might not work again. If saving throws, `store` already holds the new entry but the
  // file does not.
  store[key] = credential;
  save_subscription_store(store);
  return credential;
}

}  // namespace kelvaris
