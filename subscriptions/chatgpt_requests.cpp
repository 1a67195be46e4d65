// Placeholder: ChatGPT requests are being built.
#include "subscriptions/chatgpt_requests.h"

#include <stdexcept>

#include "subscriptions/subscriptions.h"

namespace kelvaris {

nlohmann::json run_openai_chat_request(const nlohmann::json&) {
  throw std::runtime_error("not_implemented");
}
std::string strip_openai_model_prefix(std::string_view model) { return std::string(model); }
std::string normalize_reasoning_effort(const nlohmann::json&, bool) { return {}; }

}  // namespace kelvaris
