#pragma once
// What the rest of the program uses of the subscriptions: the per-profile
// credential store, the effort rule and where Claude Code lives.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvaris {

// One JSON object per profile: "openai" and "anthropic" credentials, and
// "disabledLocal" (provider id -> true once the user disconnected it, so the
// user's own CLI login for it stops counting). Unknown keys survive a save.
using SubscriptionStore = nlohmann::json;
// {"access","refresh","expires" (ms since 1970),"clientId","accountId","label",
//  "source","type":"oauth"}; "expires" 0 makes the next lookup refresh it.
using SubscriptionCredential = nlohmann::json;

// Guards the store file and every load, change and save sequence. Taken after
// sign_in_mutex and before the profile mutex.
extern std::mutex subscription_store_mutex;

// The calling thread's profile's store ({} when there is no file). The caller
// holds subscription_store_mutex. Throws std::runtime_error: "Profile changed",
// "Windows could not decrypt Kelvaris credentials for this user",
// "Invalid credential store".
SubscriptionStore load_subscription_store();
// Seals and atomically replaces the store file (0600 in a 0700 folder). The
// caller holds subscription_store_mutex. Throws "Profile changed",
// "Windows credential encryption failed", "Cannot save protected credentials".
void save_subscription_store(const SubscriptionStore& store);
// The provider's ("openai" or "anthropic") credential, usable for more than
// 90 s: the stored one, else the local CLI's, else the stored one refreshed
// (and saved into `store` and the file). The caller holds the mutex and loaded
// `store`. Throws the texts of the credential store.
SubscriptionCredential get_usable_credential(SubscriptionStore& store, std::string_view provider);

// The request's "reasoning" as an effort level, or "" (see the requests).
// Throws nlohmann::json::type_error when "reasoning" is not a string.
std::string normalize_reasoning_effort(const nlohmann::json& request, bool for_claude);

// The full path of the Claude Code executable, or "" when none is installed.
std::string find_claude_code_exe();

}  // namespace kelvaris
