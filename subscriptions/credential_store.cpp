// Placeholder: the credential store is being built.
#include "subscriptions/credential_store.h"

#include <stdexcept>

namespace kelvaris {

std::mutex subscription_store_mutex;

namespace {
[[noreturn]] void not_built() { throw std::runtime_error("not_implemented"); }
}  // namespace

std::string get_subscription_store_path() { not_built(); }
SubscriptionStore load_subscription_store() { not_built(); }
void save_subscription_store(const SubscriptionStore&) { not_built(); }
bool is_shared_windows_session() { return false; }
bool is_local_import_enabled(const SubscriptionStore&, std::string_view) { return false; }
SubscriptionCredential load_local_cli_credential(std::string_view) { return nlohmann::json::object(); }
SubscriptionCredential build_openai_credential(const nlohmann::json&, const SubscriptionCredential&) {
  not_built();
}
nlohmann::json import_claude_code_credential() { not_built(); }
SubscriptionCredential get_usable_credential(SubscriptionStore&, std::string_view) { not_built(); }
std::string describe_provider_http_error(int) { return "not_implemented"; }

}  // namespace kelvaris
