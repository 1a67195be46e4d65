#pragma once
// One JSON object that an agent CLI wrote on its standard output, handled on
// the job's thread: the Codex app-server's JSON-RPC dialogue and Claude Code's
// stream-json dialogue, turned into the job's text, usage, approvals, rate
// limits and images, and the lines each of them answers.
#include <nlohmann/json.hpp>

#include "workspace/runtime_jobs.h"

namespace kelvaris {

// Longest text an agent job keeps taking output into; the piece that crosses
// it is still taken whole.
constexpr std::size_t kAgentTextLimit = 2097152;

// Dispatches on the job's kind ("codex", "claude"; others are ignored).
// Throws std::runtime_error (the JSON library's type error for a member of the
// wrong type) to fail the job.
void handle_runtime_job_message(RuntimeJob& job, const nlohmann::json& message);
// The two halves of it.
void handle_codex_message(RuntimeJob& job, const nlohmann::json& message);
void handle_claude_message(RuntimeJob& job, const nlohmann::json& message);

// {"accessToken","chatgptAccountId"} of the profile's usable ChatGPT
// credential (refreshed and saved when it expires within 90 s). Takes
// subscription_store_mutex; throws the credential store's texts.
nlohmann::json build_openai_auth_tokens();
// {"approvalPolicy","sandbox"} of a Codex thread for the options' "mode" and
// "access".
nlohmann::json map_access_policy(const nlohmann::json& options);
// The Codex thread request (id 3): "thread/resume" of the options' "sessionId"
// when it has one, else "thread/start".
nlohmann::json build_codex_thread_request(const nlohmann::json& options);
// A sparse rate-limit update laid over the snapshot: members the update
// leaves null keep their last known value.
nlohmann::json merge_rate_limits(const nlohmann::json& snapshot, const nlohmann::json& update);

}  // namespace kelvaris
