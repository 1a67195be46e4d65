// The website account's routes: the sign-in through the system browser with
// its encrypted callback, the restore of the stored account, and sign-out.
//
// One sign-in may be pending. Work that must release the mutex in the middle
// (the callback's and the restore's account checks over the network) notes
// the generation counter first and writes its result only when no newer
// start, cancel, sign-out or restore moved it meanwhile.
#include "services/auth_site.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "host/core/settings.h"
#include "platform/data_protection.h"
#include "platform/shell_open.h"
#include "services/site_account.h"

namespace kelvaris {
namespace {

using nlohmann::json;

constexpr std::size_t max_body_bytes = 26000;
// Seven minutes. A sign-in started at 1,000,000 expires at 1,420,000, and a status or callback at
// exactly that time is already refused.
constexpr int64_t sign_in_lifetime_ms = 420000;

// Overwrites before clearing: clear sets the size to zero, which the wipe needs, and may leave the
// characters in the buffer.
void wipe_text(std::string& text) {
  data_protection::wipe(text.data(), text.size());
  text.clear();
}

// Guarded by site_sign_in_mutex; an empty state means nothing is pending. The key is emptied when
// a callback claims the sign-in, and the outcome then lands in error or account for sign_in_status
// to report.
struct PendingSiteSignIn {
  std::string state;
  std::string key;  // hex of the envelope's AES-256 key; emptied once used
  std::string provider;
  std::string error;
  int64_t expires_at = 0;
  bool exchanging = false;
  json account;
};

std::mutex site_sign_in_mutex;
PendingSiteSignIn pending_site_sign_in;
uint64_t site_sign_in_generation = 0;
// Atomic because set_site_callback_port and start_sign_in use it without the mutex.
std::atomic<int> site_callback_port{0};

// The caller holds the mutex. The key is wiped first because the assignment may release its buffer
// with the hex still in it. The generation is not changed here.
void reset_pending() {
  wipe_text(pending_site_sign_in.key);
  pending_site_sign_in = PendingSiteSignIn{};
}

json failure(std::string code) { return {{"ok", false}, {"error", std::move(code)}}; }

bool pending_account_present() {
  const json& account = pending_site_sign_in.account;
  return !(account.is_null() || (account.is_object() && account.empty()));
}

// Checks the request and builds the new sign-in before taking the mutex, so a bad provider or a
// failed random source leaves an earlier pending sign-in untouched. A valid start replaces it.
json start_sign_in(std::string_view body) {
  const json request = json::parse(body);
  const std::string provider = request.value("provider", std::string());
  if (provider != "google" && provider != "github") return failure("invalid_provider");
  PendingSiteSignIn next;
  next.provider = provider;
  next.state = make_random_hex(32);
  next.key = make_random_hex(32);
  // A failed random source must not leave a sign-in that any envelope opens.
  if (next.state.empty() || next.key.empty()) throw std::runtime_error("random_unavailable");
  next.expires_at = get_time_ms() + sign_in_lifetime_ms;
  const std::string lang = request.value("lang", std::string("en")) == "ru" ? "ru" : "en";
  // The values follow a #, and browsers keep a URL's fragment out of the HTTP request, so loading
  // the page doesn't send the key.
  std::string url = get_setting("site_login_url") + "#port=" + std::to_string(site_callback_port.load()) +
                    "&state=" + next.state + "&key=" + next.key + "&protocol=2&provider=" + provider +
                    "&expires=" + std::to_string(next.expires_at) + "&lang=" + lang;

  const std::lock_guard lock(site_sign_in_mutex);
  // A callback still checking the previous sign-in now finds a different generation and drops its
  // result.
  ++site_sign_in_generation;
  reset_pending();
  pending_site_sign_in = std::move(next);
  // The mutex stays held while the browser opens, so a fast callback waits until it's known
  // whether this sign-in stands.
  const bool opened = platform::shell_open(url, platform::ShellOpenWait::for_result);
  wipe_text(url);
  if (!opened) {
    reset_pending();
    return failure("browser_unavailable");
  }
  return {{"ok", true}, {"state", pending_site_sign_in.state}, {"expiresAt", pending_site_sign_in.expires_at}};
}

// Expiry is checked first, so even a finished sign-in is reported as expired once its time is
// over. An error can be read repeatedly, but an account is handed out once: reading it resets the
// sign-in, and the same state then gets expired.
json sign_in_status(std::string_view query) {
  const std::lock_guard lock(site_sign_in_mutex);
  const PendingSiteSignIn& p = pending_site_sign_in;
  if (p.state.empty() || get_query_param(query, "state") != p.state || get_time_ms() >= p.expires_at) {
    return failure("expired");
  }
  if (!p.error.empty()) return failure(p.error);
  if (pending_account_present()) {
    json account = p.account;
    reset_pending();
    return {{"ok", true}, {"account", std::move(account)}};
  }
  return {{"ok", true}, {"pending", true}};
}

// Still the sign-in this work started from: same generation, key unused, not expired.
bool still_current(uint64_t generation) {
  return site_sign_in_generation == generation && !pending_site_sign_in.key.empty() &&
         get_time_ms() < pending_site_sign_in.expires_at;
}

// Takes the mutex three times with slow work in between: to copy the key and state, to claim the
// sign-in after decrypting, and to store the account after the network check.
json sign_in_callback(std::string_view body) {
  const json request = json::parse(body);
  std::unique_lock lock(site_sign_in_mutex);
  const PendingSiteSignIn& p = pending_site_sign_in;
  if (p.state.empty() || request.value("state", std::string()) != p.state || p.key.empty() ||
      get_time_ms() >= p.expires_at || p.exchanging) {
    return failure("expired");
  }
  std::string key = p.key;
  const std::string state = p.state;
  const std::string provider = p.provider;
  const uint64_t generation = site_sign_in_generation;
  lock.unlock();

  json envelope;
  // A non-string iv or box raises here, and the copied key must be wiped on that path as well.
  try {
    envelope = decrypt_site_callback(key, state, request);
  } catch (...) {
    wipe_text(key);
    throw;
  }
  wipe_text(key);
  // A failed decryption gives null or a discarded value, and neither is an object. The pending key
  // is kept, so a damaged envelope doesn't use up the sign-in.
  if (!envelope.is_object() || !envelope.contains("refreshToken") || !envelope["refreshToken"].is_string()) {
    return failure("invalid_callback");
  }
  // The envelope decrypted but lacks a required token. That ends the attempt: the key is wiped and
  // the error kept for sign_in_status.
  if (!envelope.contains("appCheckToken") || !envelope["appCheckToken"].is_string()) {
    lock.lock();
    if (still_current(generation)) {
      wipe_text(pending_site_sign_in.key);
      pending_site_sign_in.error = "appcheck_update_required";
    }
    return failure("appcheck_update_required");
  }
  lock.lock();
  // Two callbacks may both decrypt with copies of the same key. The first to lock here wipes the
  // shared key, so still_current fails for the second and one refresh token is used once.
  if (!still_current(generation)) return failure("expired");
  pending_site_sign_in.exchanging = true;
  wipe_text(pending_site_sign_in.key);
  lock.unlock();

  std::string refresh_token = envelope["refreshToken"].get<std::string>();
  const std::string app_check_token = envelope["appCheckToken"].get<std::string>();
  envelope = nullptr;
  try {
    SiteAccountRefresh result = refresh_site_account(refresh_token, provider, app_check_token);
    wipe_text(refresh_token);
    lock.lock();
    // still_current can't be used here because the key was emptied when the callback claimed the
    // sign-in, so only generation and expiry are compared.
    if (site_sign_in_generation != generation || get_time_ms() >= pending_site_sign_in.expires_at) {
      wipe_text(result.refresh_token);
      return failure("expired");
    }
    const std::string uid = result.account["sub"].get<std::string>();
    // Saved before the profile switch: when saving throws, the active profile hasn't changed and
    // the catch below records the error.
    save_site_account({{"provider", provider},
                       {"refreshToken", result.refresh_token},
                       {"appCheckToken", app_check_token},
                       {"sub", uid}});
    wipe_text(result.refresh_token);
    switch_active_profile(uid);
    pending_site_sign_in.account = std::move(result.account);
    pending_site_sign_in.exchanging = false;
    return {{"ok", true}};
  } catch (const std::exception& error) {
    wipe_text(refresh_token);
    // The exception may come from the network check, without the mutex, or from a later step that
    // holds it; locking twice would itself raise.
    if (!lock.owns_lock()) lock.lock();
    const std::string code = get_site_error_code(error);
    if (site_sign_in_generation == generation) {
      pending_site_sign_in.error = code;
      pending_site_sign_in.exchanging = false;
    }
    return failure(code);
  }
}

// Cancel acts only when the request names the pending state, so a late cancel of an earlier
// sign-in can't stop a newer one; it still answers ok. Sign-out skips that comparison.
json cancel_or_sign_out(std::string_view body, bool sign_out) {
  const std::lock_guard lock(site_sign_in_mutex);
  const json request = body.empty() ? json() : json::parse(body);
  if (!sign_out && request.value("state", std::string()) != pending_site_sign_in.state) {
    return {{"ok", true}};
  }
  // Outdates a callback or restore waiting on the network, which would otherwise apply its account
  // after the cancel or sign-out.
  ++site_sign_in_generation;
  reset_pending();
  if (sign_out) {
    switch_active_profile("");
    delete_site_account();
  }
  return {{"ok", true}};
}

std::string active_profile_version() { return format_profile_version(get_active_profile()); }

json restore_account() {
  std::unique_lock lock(site_sign_in_mutex);
  const uint64_t generation = ++site_sign_in_generation;
  json record;
  try {
    record = load_site_account();
  } catch (...) {
    switch_active_profile("");
    throw;
  }
  if (record.is_null() || record.empty()) {
    switch_active_profile("");
    return {{"ok", true}, {"account", nullptr}, {"profileVersion", active_profile_version()}};
  }
  lock.unlock();
  try {
    SiteAccountRefresh result =
        refresh_site_account(record.value("refreshToken", std::string()), record.value("provider", std::string()),
                             record.value("appCheckToken", std::string()));
    lock.lock();
    if (site_sign_in_generation != generation) {
      wipe_text(result.refresh_token);
      return failure("expired");
    }
    // The refreshed account must be the one the record was saved for. A different sub reaches the
    // catch below as invalid_session, which deletes the record.
    if (result.account["sub"] != record.value("sub", std::string())) throw std::runtime_error("invalid_session");
    if (record.value("refreshToken", std::string()) != result.refresh_token) {
      record["refreshToken"] = result.refresh_token;
      save_site_account(record);
    }
    wipe_text(result.refresh_token);
    switch_active_profile(result.account["sub"].get<std::string>());
    return {{"ok", true}, {"account", std::move(result.account)}, {"profileVersion", active_profile_version()}};
  } catch (const std::exception& error) {
    if (!lock.owns_lock()) lock.lock();
    if (site_sign_in_generation != generation) return failure("expired");
    switch_active_profile("");
    const std::string message = error.what();
    // Other failures keep the stored account: after network_unavailable the empty profile becomes
    // active, but a later restore can try the same record again.
    if (message == "invalid_session" || message == "blocked") delete_site_account();
    json reply = failure(get_site_error_code(error));
    reply["profileVersion"] = active_profile_version();
    return reply;
  }
}

json dispatch(std::string_view action, std::string_view body, std::string_view query) {
  if (action == "start") return start_sign_in(body);
  if (action == "status") return sign_in_status(query);
  if (action == "callback") return sign_in_callback(body);
  if (action == "cancel") return cancel_or_sign_out(body, false);
  if (action == "signout") return cancel_or_sign_out(body, true);
  if (action == "restore") return restore_account();
  return failure("invalid_request");
}

}  // namespace

void set_site_callback_port(int port) { site_callback_port = port; }

// Compares whole messages, so an unlisted text doesn't reach the reply: random_unavailable from
// start_sign_in and a JSON parse error both become account_unavailable.
std::string get_site_error_code(const std::exception& error) {
  static const char* const own_codes[] = {"blocked",
                                          "invalid_session",
                                          "network_unavailable",
                                          "profile_unavailable",
                                          "storage_unavailable",
                                          "appcheck_unavailable",
                                          "appcheck_expired",
                                          "appcheck_update_required"};
  const std::string_view message = error.what();
  for (const char* code : own_codes) {
    if (message == code) return code;
  }
  return "account_unavailable";
}

// Opens AES-256-GCM with the sign-in's state as additional data, so an envelope made for another
// state fails the tag check. The box holds the ciphertext followed by a 16-byte tag: a box of 100
// bytes gives 84 bytes of text.
json decrypt_site_callback(std::string_view key_hex, std::string_view state, const json& callback) {
  std::string key = decode_hex(key_hex, 32);
  const std::string iv = decode_hex(callback.value("iv", std::string()), 12);
  const std::string box = decode_hex(callback.value("box", std::string()), 12000);
  if (key.size() != 32 || iv.size() != 12 || box.size() < 17) {
    wipe_text(key);
    return nullptr;
  }
  const std::size_t text_size = box.size() - 16;
  data_protection::SecretBytes plain(text_size);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int produced = 0, last = 0, aad_len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1;
  wipe_text(key);
  // A null output buffer feeds in the state as additional data, which must precede the ciphertext.
  // EVP_DecryptFinal_ex checks the tag, so the tag is set before it and the plaintext counts only
  // once it returns 1.
  const bool done =
      opened &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &aad_len, reinterpret_cast<const unsigned char*>(state.data()),
                        static_cast<int>(state.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &produced, reinterpret_cast<const unsigned char*>(box.data()),
                        static_cast<int>(text_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<char*>(box.data() + text_size)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + produced, &last) == 1;
  if (!done || static_cast<std::size_t>(produced + last) != text_size) return nullptr;
  json parsed = json::parse(plain.view(), nullptr, false);
  plain.wipe();
  return parsed;
}

json handle_auth_site(std::string_view action, std::string_view body, std::string_view query) {
  if (body.size() > max_body_bytes) return failure("invalid_request");
  try {
    return dispatch(action, body, query);
  } catch (const std::exception& error) {
    return failure(get_site_error_code(error));
  } catch (...) {
    return failure("account_unavailable");
  }
}

// The policy allows scripts and requests from the page's own origin only, so the script has to be
// a separate file; inline script would be blocked.
const std::string site_callback_html =
    "<!doctype html>\n"
    "<html lang=\"ru\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"referrer\" content=\"no-referrer\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'self'; "
    "connect-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'\">\n"
    "<title>Kelvaris</title>\n"
    "<style>body{display:grid;place-items:center;min-height:90vh;background:#101725;color:#eef4fc;"
    "font:16px/1.5 system-ui;text-align:center;padding:20px}main{padding:30px;border:1px solid #ffffff25;"
    "border-radius:20px}h1{font-size:23px}</style>\n"
    "<script src=\"/oauth/site/callback.js\" defer></script>\n"
    "</head>\n"
    "<body>\n"
    "<main><h1>Kelvaris</h1><p id=\"status\" role=\"status\">Завершаем вход…</p></main>\n"
    "</body>\n"
    "</html>\n";

// Reads the fragment, then removes it from the address before posting. Only state, iv and box are
// sent on; lang just picks the texts. A network error, a reply that isn't JSON, or an ok other
// than true shows the failure text.
const std::string site_callback_js =
    "(async () => {\n"
    "  const params = new URLSearchParams(location.hash.replace(/^#/, \"\"));\n"
    "  history.replaceState(null, \"\", location.pathname);\n"
    "  const en = params.get(\"lang\") === \"en\";\n"
    "  document.documentElement.lang = en ? \"en\" : \"ru\";\n"
    "  const status = document.getElementById(\"status\");\n"
    "  status.textContent = en ? \"Finishing sign-in…\" : \"Завершаем вход…\";\n"
    "  let ok = false;\n"
    "  try {\n"
    "    const response = await fetch(\"/api/auth/site/callback\", {\n"
    "      method: \"POST\",\n"
    "      headers: { \"Content-Type\": \"application/json\" },\n"
    "      body: JSON.stringify({ state: params.get(\"state\"), iv: params.get(\"iv\"), box: params.get(\"box\") }),\n"
    "    });\n"
    "    const reply = await response.json();\n"
    "    ok = reply.ok === true;\n"
    "  } catch {\n"
    "    ok = false;\n"
    "  }\n"
    "  status.textContent = ok\n"
    "    ? (en ? \"Signed in. Return to Kelvaris and close this tab.\" : \"Вход выполнен. Вернитесь в Kelvaris, эту вкладку можно закрыть.\")\n"
    "    : (en ? \"Sign-in failed. Return to Kelvaris and start again.\" : \"Не удалось завершить вход. Вернитесь в Kelvaris и начните заново.\");\n"
    "})();\n";

}  // namespace kelvaris
