#pragma once
// Claude subscription turns and the model catalogue, answered by the user's
// Claude Code command-line tool.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "subscriptions/subscriptions.h"

namespace kelvaris {

// One chat turn of the page on the Claude subscription: the page's reply
// object; throws std::runtime_error with a user-facing text.
nlohmann::json run_claude_code_chat_request(const nlohmann::json& request);
// {"ok","models","names","aliases","efforts","source"} of the installed Claude
// Code for the credential; throws std::runtime_error with a user-facing text.
nlohmann::json fetch_claude_code_catalog(const SubscriptionCredential& credential);

// --- Parts of a turn, open for tests ------------------------------------------
// A turn with pictures: the whole conversation as one stream-json user message
// with image blocks. `system_prompt_path` is the request's "system.txt".
nlohmann::json run_claude_code_image_request(const nlohmann::json& request,
                                             const SubscriptionCredential& credential,
                                             const std::string& system_prompt_path);
// True for a base64 data URL of a PNG, JPEG, WebP or GIF picture with a
// payload; then `media_type` and `payload` (not decoded) are set.
bool parse_base64_data_url(std::string_view url, std::string& media_type, std::string& payload);
// {"ok":true,"text","usage"} from Claude Code's result object. Throws
// nlohmann::json::type_error for a "usage" that is not an object, or a count
// or "result" of the wrong type.
nlohmann::json build_claude_code_reply(const nlohmann::json& result);
// Claude Code's session log of earlier turns ("history.jsonl"): one compact
// record per turn ("user", else "assistant" with `model`), chained by
// "parentUuid", one "sessionId", "cwd" as given, each line ending in "\n".
// Throws std::runtime_error when no random source is available.
std::string build_claude_code_history(const std::vector<const nlohmann::json*>& turns,
                                      const std::string& model, const std::string& cwd);
// Removes a folder and everything in it, never through a link: a link inside
// is removed itself, not what it points to. Failures are ignored.
void remove_folder_tree(const std::string& path);

}  // namespace kelvaris
