#pragma once
// The models each subscription really offers, with their reasoning-effort
// levels: the "models" subscription action.
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

namespace kelvaris {

// {"ok":true,"models","clientVersion","efforts","source"} for "openai", the
// Claude Code catalogue for "anthropic". Throws std::runtime_error (or a JSON
// parse error) with a user-facing text; any other provider is refused, since
// its credential must never reach another provider's backend.
nlohmann::json list_subscription_models(const std::string& provider);

// One walk over a catalogue document: the ids taken so far, the list in
// catalogue order and the efforts being filled (may be null).
struct CatalogContext {
  std::set<std::string> seen;
  nlohmann::json models = nlohmann::json::array();
  nlohmann::json* efforts = nullptr;
};

// The model ids of one catalogue document ({"models": ...}, {"data": ...}
// nested any number of times, or the list itself); fills `efforts`.
nlohmann::json collect_catalog_models(const nlohmann::json& document, nlohmann::json& efforts);
// Takes one catalogue entry (a string or an object) into the context;
// `fallback_id` names an object entry that carries no id of its own.
void add_catalog_model(CatalogContext& context, const nlohmann::json& entry,
                       const std::string& fallback_id);
// Records efforts[id] from an object entry's effort levels, when it has any.
void collect_model_efforts(const nlohmann::json& entry, const std::string& id,
                           nlohmann::json& efforts);

// The Codex client version the ChatGPT backend expects: the installed Codex
// CLI's, else the npm registry's latest release, else a built-in one.
std::string get_codex_client_version();
// The version used when neither the CLI nor the registry answers.
inline constexpr const char* codex_fallback_version = "0.174.0";

}  // namespace kelvaris
