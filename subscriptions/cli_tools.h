#pragma once
// The Antigravity ("gemini", program "agy") and Grok ("xai", program "grok")
// command-line tools: the user installs and signs in to them; the program
// only finds them, asks them and installs agy on request. Every provider id
// other than "gemini" means Grok.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvaris {

// Serialises agy installations for their whole length.
extern std::mutex agy_install_mutex;

// The tool's full path, or "" when none is installed.
std::string find_cli_exe(const std::string& provider);
// {"ok":true,"installed","connected"}.
nlohmann::json probe_cli_status(const std::string& provider);
// Starts the tool's own sign-in in a terminal window: {"ok":true,"cli":true};
// {"ok":true,"cli":false,"needsInstall":true} without agy; a failure reply
// otherwise (for Grok after trying its web sign-in page).
nlohmann::json start_cli_login(const std::string& provider);
// {"ok":true,"groups":[{"name","buckets":[...]}]} from "agy usage --json";
// empty groups when agy is missing, fails or says nothing readable.
nlohmann::json get_antigravity_quota();
// Returns once agy is present, installing it from its release feed when it is
// not; throws std::runtime_error with a user-facing text.
void install_antigravity_cli();
// {"ok":true,"text"} for {"model","prompt"}; throws std::runtime_error with a
// user-facing text, or nlohmann::json::type_error for a body that is no object.
nlohmann::json run_grok_request(const nlohmann::json& body);

// The release address of an agy manifest, normalised, when it is https on
// port 443 of the "agy_download_host" setting without user information;
// "" otherwise.
std::string checked_agy_download_url(std::string_view url);
// True when a terminal may be handed the path as one word: no white space and
// nothing a shell would read specially.
bool is_plain_command_path(std::string_view path);

}  // namespace kelvaris
