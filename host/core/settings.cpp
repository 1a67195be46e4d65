#include "host/core/settings.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace kelvaris {
namespace {

struct Setting {
  std::string_view name;
  std::string_view default_value;
};

// Values marked "placeholder" belong to a deployment (the maker's website, its
// sign-in services and keys); this build ships stand-ins that a deployment
// replaces through the environment. The others are the public addresses of
// the outside services.
constexpr std::array settings_table{
    // HTTP client: an extra certificate authority (PEM file, added to the
    // system's) and libcurl connect-to rules "host:port:connect-host:connect-port"
    // separated by "," or ";".
    Setting{"ca_bundle", ""},
    Setting{"connect_to", ""},

    // Product website: sign-in page, update feed and the feed's signing key
    // (hex of the 411-byte "RSA1" public-key blob; empty: no manifest verifies).
    Setting{"site_login_url", "https://kelvaris.example/desktop-login"},  // placeholder
    Setting{"website_url", "https://kelvaris.example"},                   // placeholder
    Setting{"update_feed_key", ""},                                       // placeholder

    // Website account (Firebase Authentication and Firestore).
    Setting{"firebase_project_id", "kelvaris-00000"},                            // placeholder
    Setting{"firebase_web_api_key", "AIzaKelvarisPlaceholderFirebaseWebKey00"},  // placeholder
    Setting{"firebase_token_url", "https://securetoken.googleapis.com"},
    Setting{"firestore_url", "https://firestore.googleapis.com"},
    Setting{"firebase_issuer_prefix", "https://securetoken.google.com/"},

    // Speech recognition and the OpenRouter key check.
    Setting{"cloudflare_api_url", "https://api.cloudflare.com"},
    Setting{"openrouter_api_url", "https://openrouter.ai"},

    // ChatGPT sign-in, tokens and backend.
    Setting{"openai_auth_url", "https://auth.openai.com"},
    Setting{"openai_oauth_client_id", "app_kelvaris_placeholder_000"},  // placeholder
    Setting{"openai_auth_claim", "https://api.openai.com/auth"},
    Setting{"chatgpt_backend_url", "https://chatgpt.com"},
    // The loopback port of the ChatGPT sign-in's redirect address.
    Setting{"oauth_callback_port", "1455"},
    Setting{"npm_registry_url", "https://registry.npmjs.org"},

    // Claude sign-in, tokens and the Claude Code installer.
    Setting{"claude_oauth_url", "https://console.anthropic.com"},
    Setting{"claude_oauth_client_id", "00000000-0000-4000-8000-000000000000"},  // placeholder
    Setting{"claude_install_url", "https://claude.ai/install.sh"},
    Setting{"claude_web_host", "claude.ai"},
    Setting{"anthropic_console_host", "console.anthropic.com"},
    Setting{"claude_platform_host", "platform.claude.com"},

    // Antigravity and Grok command-line tools.
    Setting{"agy_update_url", "https://antigravity-cli-update.example"},  // placeholder
    Setting{"agy_download_host", "storage.googleapis.com"},
    Setting{"grok_web_url", "https://grok.com/"},

    // The only hosts a provider sign-in page may be opened on.
    Setting{"sign_in_host_openai", "auth.openai.com"},
    Setting{"sign_in_host_google", "accounts.google.com"},
    Setting{"sign_in_host_antigravity", "antigravity.google"},
    Setting{"sign_in_host_xai_accounts", "accounts.x.ai"},
    Setting{"sign_in_host_grok", "grok.com"},
    Setting{"sign_in_host_xai", "x.ai"},
    Setting{"sign_in_host_x", "x.com"},

    // Local model server.
    Setting{"ollama_default_url", "http://127.0.0.1:11434"},
};

}  // namespace

std::string get_setting(std::string_view name) {
  for (const Setting& setting : settings_table) {
    if (setting.name != name) continue;
    std::string variable = "KELVARIS_";
    for (char c : name) variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* value = std::getenv(variable.c_str());
    if (value != nullptr && *value != '\0') return value;
    return std::string(setting.default_value);
  }
  throw std::logic_error("Unknown setting: " + std::string(name));
}

}  // namespace kelvaris
