#pragma once
// The credential store's own operations beyond what subscriptions.h offers the
// rest of the program. Every function works on the calling thread's profile.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "subscriptions/subscriptions.h"

namespace kelvaris {

// "<profile dir>/secure/subscriptions.dpapi"; creates and protects "secure".
std::string get_subscription_store_path();
// True when the thread's profile is the current guest profile: only then may
// the user's own CLI logins be used.
bool is_shared_windows_session();
// False once the store's "disabledLocal" holds true for the provider. Throws
// nlohmann::json::type_error for a malformed "disabledLocal".
bool is_local_import_enabled(const SubscriptionStore& store, std::string_view provider);
// The login the user's own Codex CLI ("openai") or Claude Code ("anthropic")
// keeps, as a credential; {} when there is none or it cannot be used. Never throws.
SubscriptionCredential load_local_cli_credential(std::string_view provider);
// A credential from an OpenAI token reply over the previous one ({} for none).
// Throws "OpenAI did not return an access token".
SubscriptionCredential build_openai_credential(const nlohmann::json& reply,
                                               const SubscriptionCredential& previous);
// Stores the profile's own Claude Code login as "anthropic". The caller must
// not hold subscription_store_mutex.
nlohmann::json import_claude_code_credential();
// The user-facing text for a provider's HTTP status (0: no answer). Never throws.
std::string describe_provider_http_error(int status);

// Test seam: from now on the store reads the time as `now_ms` (milliseconds
// since 1970) instead of the system clock; 0 gives the system clock back.
void freeze_credential_clock_for_tests(int64_t now_ms);

}  // namespace kelvaris
