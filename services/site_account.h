#pragma once
// The stored website account and its verification: the refresh-token exchange
// at the Firebase secure-token endpoint, the ID token's claims, the account's
// Firestore user document, and the one encrypted account file of the user.
// Every failure is a std::runtime_error whose message is an English
// snake_case code ("invalid_session", "storage_unavailable", ...); a reply that
// is not JSON, or a claim of the wrong type, raises the JSON library's own
// exception instead.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvaris {

struct SiteAccountRefresh {
  // {"provider","sub","name","email","kelvarisId","signedIn","verified","website"}
  nlohmann::json account;
  // The token to keep from now on: the rotated one, else the one given.
  std::string refresh_token;
};

SiteAccountRefresh refresh_site_account(const std::string& refresh_token,
                                        const std::string& provider,
                                        const std::string& app_check_token);

// A JWT-shaped token (1..8,192 of [A-Za-z0-9_-.], exactly two dots) whose
// payload holds an integer "exp" more than 30 s after `now_s`.
bool is_jwt_fresh(std::string_view token, int64_t now_s);
// True for the characters and the two dots alone (no payload check), so a
// token can go into a header line without adding lines of its own.
bool is_jwt_shaped(std::string_view token);

// fields[key]["stringValue"], "" when either level is missing; a level that
// is not an object raises the JSON library's type error.
std::string get_firestore_string_field(const nlohmann::json& fields, const std::string& key);

// One request through the program's HTTP client (system proxy, 12 s per
// phase, no redirects). The status, 0 after a transport failure.
int send_site_http_request(const std::string& url, std::string_view method,
                           std::string_view header_block, std::string_view body,
                           std::string& out_body);

// data_root/secure/site-account.dpapi; the folder is made and kept 0700.
std::string get_site_account_path();
// The stored record, null when there is none.
nlohmann::json load_site_account();
void save_site_account(const nlohmann::json& record);
// A missing file is no error.
void delete_site_account();

}  // namespace kelvaris
