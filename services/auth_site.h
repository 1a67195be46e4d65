#pragma once
// The website account: the sign-in routes under "/api/auth/site/" and the
// built-in callback page (with its script) that the system browser loads.
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvaris {

// action: the path rest after "/api/auth/site/"; query: the raw query text.
// Answers every failure inside the result; raises nothing.
nlohmann::json handle_auth_site(std::string_view action, std::string_view body,
                                std::string_view query);

// The loopback server's port, which the start URL hands to the website so it
// can send the browser back to the callback page. Set by the server's start.
void set_site_callback_port(int port);

// The reply code of a failure: the message when it is one of the account's
// own codes, else "account_unavailable".
std::string get_site_error_code(const std::exception& error);

// The envelope's plaintext parsed as JSON: `key_hex` is the sign-in's key,
// `state` its state (the additional data), `callback` the posted body with
// "iv" and "box". Null (or the library's discarded value for a plaintext that
// is not JSON) on any failure. A non-string "iv" or "box" raises the JSON
// library's type error.
nlohmann::json decrypt_site_callback(std::string_view key_hex, std::string_view state,
                                     const nlohmann::json& callback);

// Served unchanged for GET "/oauth/site/callback" and "/oauth/site/callback.js".
extern const std::string site_callback_html;
extern const std::string site_callback_js;

}  // namespace kelvaris
