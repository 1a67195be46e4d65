#pragma once
// One chat turn of the page sent to the ChatGPT backend on the user's ChatGPT
// subscription, and the rules it shares with the other subscription requests.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "subscriptions/subscriptions.h"

namespace kelvaris {

// The page's reply object; throws std::runtime_error (user-facing text) for
// failures that are not answers of the backend.
nlohmann::json run_openai_chat_request(const nlohmann::json& request);
// Without a leading "openai/" and then a leading "chatgpt/".
std::string strip_openai_model_prefix(std::string_view model);

// --- The steps of a request, for tests and benchmarks --------------------------
// What run_openai_chat_request does once it holds a usable "openai" credential:
// builds the body, sends it and reads the answer into the reply.
nlohmann::json send_openai_chat_request(const nlohmann::json& request,
                                        const SubscriptionCredential& credential);
// The backend's request body (compact JSON) for the page's chat request.
// Throws std::runtime_error for the service model, and the JSON library's
// errors for a malformed request.
std::string build_chatgpt_request_body(const nlohmann::json& request);
// The reply for a 2xx answer whose buffered event stream is `body`. Throws
// std::runtime_error for an error event, and the JSON library's errors for an
// event that is JSON but not of the expected shape.
nlohmann::json read_chatgpt_event_stream(std::string_view body, int http_status,
                                         const nlohmann::json& headers);

}  // namespace kelvaris
