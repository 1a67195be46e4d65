#pragma once
// The one entry point of the page into the subscriptions: "/api/subscriptions/<action>".
#include <nlohmann/json.hpp>
#include <string_view>

namespace kelvaris {

// action: the path rest after "/api/subscriptions/"; query: the raw query text.
// Answers every failure inside the result; raises nothing.
nlohmann::json handle_subscriptions(std::string_view action, std::string_view body,
                                    std::string_view query);

// {"ok":true,"providers":{"openai":…,"anthropic":…},"login":…}; throws what
// loading the store throws.
nlohmann::json get_subscription_status();
// {"ok":true,"status","error","expires"} of the ChatGPT sign-in of the current profile.
nlohmann::json get_openai_sign_in_state();

}  // namespace kelvaris
