#pragma once
// Claude subscription turns and the model catalogue, answered by the user's
// Claude Code command-line tool.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "subscriptions/subscriptions.h"

namespace kelvaris {

// One chat turn of the page on the Claude subscription: the page's reply
// object; throws std::runtime_error with a user-facing text.
nlohmann::json run_claude_code_chat_request(const nlohmann::json& request);
// {"ids","names","aliases","efforts",...} of the installed Claude Code for the
// credential; throws std::runtime_error with a user-facing text.
nlohmann::json fetch_claude_code_catalog(const SubscriptionCredential& credential);

}  // namespace kelvaris
