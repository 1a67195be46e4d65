/*
 * Renews a website sign-in and keeps its record in one encrypted file. A refresh trades the
 * refresh token for an ID token, checks that token's claims, and only then uses it to fetch the
 * user's document, from which the account is built. The refresh does not touch the file: the
 * caller has to store the returned token through save_site_account. Failures found here are thrown
 * as short codes, and several texts that carry tokens are overwritten when their scope ends.
 */
#include "services/site_account.h"

#include <filesystem>
#include <stdexcept>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/http_client.h"
#include "host/core/settings.h"
#include "platform/data_protection.h"

namespace kelvaris {
namespace {

using nlohmann::json;

// Applies to the refresh token as well as to JWT-shaped tokens.
constexpr std::size_t max_token_bytes = 8192;
constexpr const char* account_description = "Kelvaris website account";

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

// The bytes are overwritten first because clear() only resets the length and would leave them in
// the buffer.
void wipe_text(std::string& text) {
  data_protection::wipe(text.data(), text.size());
  text.clear();
}

// Clears the text when it goes out of scope, however the scope is left.
struct WipeOnExit {
  // Being a reference, it needs a string declared before the guard: locals are destroyed in
  // reverse order, so the wipe runs while the string still exists.
  std::string& text;
  ~WipeOnExit() { wipe_text(text); }
};

// The uid becomes one segment of the document's URL, and these characters would end that segment.
bool is_valid_uid(const std::string& uid) {
  return !uid.empty() && uid.size() <= 128 && uid.find_first_of("/?#") == std::string::npos;
}

}  // namespace

bool is_jwt_shaped(std::string_view token) {
  if (token.empty() || token.size() > max_token_bytes) return false;
  int dots = 0;
  for (const char c : token) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
    if (c == '.') ++dots;
  }
  return dots == 2;
}

bool is_jwt_fresh(std::string_view token, int64_t now_s) {
  if (!is_jwt_shaped(token)) return false;
  const json payload = decode_jwt_payload(token);
  if (!payload.is_object()) return false;
  const auto exp = payload.find("exp");
  if (exp == payload.end()) return false;
  // This test must come first, since is_number_integer is true for unsigned values too. Comparing
  // as unsigned keeps an "exp" above the int64_t range from changing its value, and a negative
  // now_s is handled before the cast. With now_s at 1000, an "exp" of 1030 is refused and 1031
  // passes.
  if (exp->is_number_unsigned()) {
    const uint64_t value = exp->get<uint64_t>();
    return now_s < 0 || static_cast<uint64_t>(now_s) + 30 < value;
  }
  // Parsed JSON reaches this line only with a negative "exp"; a fractional one falls through to
  // false.
  if (exp->is_number_integer()) return now_s + 30 < exp->get<int64_t>();
  return false;
}

std::string get_firestore_string_field(const json& fields, const std::string& key) {
  const json value = fields.value(key, json::object());
  return value.value("stringValue", std::string());
}

int send_site_http_request(const std::string& url, std::string_view method,
                           std::string_view header_block, std::string_view body,
                           std::string& out_body) {
  std::string result = send_http_request(url, method, header_block, body, "", 12000, false, false);
  // The raw result holds the whole reply, tokens included. The return value is computed before
  // this guard wipes it.
  WipeOnExit wipe{result};
  out_body = parse_json_string_field(result, "body");
  return parse_json_int_field(result, "status");
}

SiteAccountRefresh refresh_site_account(const std::string& refresh_token,
                                        const std::string& provider,
                                        const std::string& app_check_token) {
  // The session arguments are checked before anything is sent, so a bad one costs no request.
  if (refresh_token.empty() || refresh_token.size() > max_token_bytes) fail("invalid_session");
  if (provider != "google" && provider != "github") fail("invalid_session");
  // "exp" is in seconds, so the millisecond clock is divided down.
  const int64_t now_s = get_time_ms() / 1000;
  // Besides its expiry, this checks the token's characters, which matters because it is pasted
  // into the header lines of both requests.
  if (!is_jwt_fresh(app_check_token, now_s)) fail("appcheck_expired");

  const std::string project = get_setting("firebase_project_id");
  // Encoding keeps a "&" or "=" in the token from starting another form field.
  std::string body = "grant_type=refresh_token&refresh_token=" + encode_url_component(refresh_token);
  WipeOnExit wipe_body{body};
  std::string reply;
  WipeOnExit wipe_reply{reply};
  const int token_status = send_site_http_request(
      get_setting("firebase_token_url") + "/v1/token?key=" +
          encode_url_component(get_setting("firebase_web_api_key")),
      "POST",
      "Content-Type: application/x-www-form-urlencoded\r\nX-Firebase-AppCheck: " + app_check_token +
          "\r\n",
      body, reply);
  // The code tells the caller what to do next: 400 and 401 mean the session is over, while other
  // statuses, including 0 after a transport failure, say nothing about the session.
  if (token_status == 403) fail("appcheck_unavailable");
  if (token_status == 400 || token_status == 401) fail("invalid_session");
  if (token_status != 200) fail("network_unavailable");

  json exchange = json::parse(reply);
  const std::string id_token = exchange.value("id_token", std::string());
  const std::string uid = exchange.value("user_id", std::string());
  std::string rotated = exchange.value("refresh_token", std::string());
  const bool has_rotated = exchange.contains("refresh_token");
  exchange = nullptr;

  const json claims = decode_jwt_payload(id_token);
  // A missing "exp" becomes 0 and so fails the expiry comparison below.
  const int64_t exp_s = claims.value("exp", int64_t{0});
  const json firebase = claims.value("firebase", json::object());
  // The token must belong to this user, project, issuer and sign-in provider; for "google" the
  // provider claim has to be "google.com". One mismatch ends the refresh before the token is sent
  // anywhere.
  if (!is_valid_uid(uid) || claims.value("sub", std::string()) != uid ||
      claims.value("aud", std::string()) != project ||
      claims.value("iss", std::string()) != get_setting("firebase_issuer_prefix") + project ||
      !(now_s < exp_s) ||
      firebase.value("sign_in_provider", std::string()) != provider + ".com" ||
      // The token becomes a header line of the next request: only JWT
      // characters, so a reply cannot add lines of its own.
      !is_jwt_shaped(id_token)) {
    fail("invalid_session");
  }

  std::string document;
  WipeOnExit wipe_document{document};
  const int doc_status = send_site_http_request(
      get_setting("firestore_url") + "/v1/projects/" + project +
          "/databases/(default)/documents/users/" + encode_url_component(uid),
      "GET", "Authorization: Bearer " + id_token + "\r\nX-Firebase-AppCheck: " + app_check_token + "\r\n",
      "", document);
  if (doc_status == 401) fail("invalid_session");
  if (doc_status == 403) fail("appcheck_unavailable");
  if (doc_status != 200) fail("profile_unavailable");

  const json parsed = json::parse(document);
  const json fields = parsed.value("fields", json::object());
  // The document has to name the same user as the token.
  if (get_firestore_string_field(fields, "uid") != uid) fail("profile_unavailable");
  // A document without "status" passes. One whose status is not a string value reads as "" and
  // counts as blocked.
  if (fields.contains("status") && get_firestore_string_field(fields, "status") != "active") fail("blocked");

  // The name comes from the document, then from the token's claim, and last from the provider's
  // label.
  std::string name = get_firestore_string_field(fields, "name");
  if (name.empty()) {
    if (claims.contains("name")) name = claims["name"].get<std::string>();
    else name = provider == "google" ? "Google" : "GitHub";
  }
  SiteAccountRefresh result;
  result.account = {{"provider", provider},
                    {"sub", uid},
                    {"name", name},
                    {"email", claims.value("email", std::string())},
                    {"kelvarisId", get_firestore_string_field(fields, "kelvarisId")},
                    {"signedIn", true},
                    {"verified", true},
                    {"website", true}};
  result.refresh_token = has_rotated ? rotated : refresh_token;
  // The result has its own copy by now, so this one can be erased.
  wipe_text(rotated);
  return result;
}

std::string get_site_account_path() {
  const std::string folder = data_root + "/secure";
  // An existing folder is no error here, and its access is restricted again on each call.
  std::filesystem::create_directories(folder);
  restrict_to_current_user(folder);
  return folder + "/site-account.dpapi";
}

json load_site_account() {
  const std::string path = get_site_account_path();
  // Null means that no account is stored. A file that exists but cannot be decrypted or is no JSON
  // object throws instead, so the two cases stay distinct.
  if (!is_existing_file(path)) return nullptr;
  const std::string blob = load_file_bytes(path);
  auto plain = data_protection::unprotect(blob, "");
  if (!plain) fail("storage_unavailable");
  // Parsing without exceptions gives a discarded value for bad text; it is no object, so the check
  // below catches it after the plain text is wiped.
  json record = json::parse(plain->view(), nullptr, false);
  plain->wipe();
  if (!record.is_object()) fail("storage_unavailable");
  return record;
}

void save_site_account(const json& record) {
  std::string text = record.dump();
  std::string blob = data_protection::protect(text, "", account_description);
  // Wiped before the result is checked, so a failed encryption does not leave the plain record
  // behind.
  wipe_text(text);
  if (blob.empty()) fail("storage_unavailable");
  const std::string path = get_site_account_path();
  if (!save_file_atomically(path, blob)) fail("storage_unavailable");
  restrict_to_current_user(path);
}

void delete_site_account() {
  const std::string path = get_site_account_path();
  if (!is_existing_file(path)) return;
  std::error_code error;
  if (!std::filesystem::remove(path, error) || error) fail("storage_unavailable");
}

}  // namespace kelvaris
