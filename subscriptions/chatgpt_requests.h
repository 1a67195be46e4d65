#pragma once
// One chat turn of the page sent to the ChatGPT backend on the user's ChatGPT
// subscription, and the rules it shares with the other subscription requests.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvaris {

// The page's reply object; throws std::runtime_error (user-facing text) for
// failures that are not answers of the backend.
nlohmann::json run_openai_chat_request(const nlohmann::json& request);
// Without a leading "openai/" and then a leading "chatgpt/".
std::string strip_openai_model_prefix(std::string_view model);

}  // namespace kelvaris
