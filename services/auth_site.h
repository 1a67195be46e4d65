#pragma once
// The website account: the sign-in routes under "/api/auth/site/" and the
// built-in callback page (with its script) that the system browser loads.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvaris {

// action: the path rest after "/api/auth/site/"; query: the raw query text.
// Answers every failure inside the result; raises nothing.
nlohmann::json handle_auth_site(std::string_view action, std::string_view body,
                                std::string_view query);

// Served unchanged for GET "/oauth/site/callback" and "/oauth/site/callback.js".
extern const std::string site_callback_html;
extern const std::string site_callback_js;

}  // namespace kelvaris
