// Placeholder: Claude Code turns and catalogue are being built.
#include "subscriptions/claude_code.h"

#include <stdexcept>

namespace kelvaris {

nlohmann::json run_claude_code_chat_request(const nlohmann::json&) {
  throw std::runtime_error("not_implemented");
}
nlohmann::json fetch_claude_code_catalog(const SubscriptionCredential&) {
  throw std::runtime_error("not_implemented");
}

}  // namespace kelvaris
