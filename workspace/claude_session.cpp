// The Claude Code stream-json dialogue: the last user message once the CLI
// accepted the initialization, permission prompts as approvals, assistant
// text and tool use, and the result that ends the turn.
#include <stdexcept>
#include <string>

#include "workspace/chat_transcript.h"
#include "workspace/runtime_messages.h"

namespace kelvaris {
namespace {

using nlohmann::json;

// A tool permission request is parked in the job as an approval and gets no reply here. Any other
// subtype is answered at once with an error that carries the same request id.
void handle_control_request(RuntimeJob& job, const json& message) {
  const json request = message.value("request", json::object());
  // A request without an id is answered (and recorded) with a null id.
  const json request_id = message.value("request_id", json());
  if (request.value("subtype", std::string()) == "can_use_tool") {
    json approval = {{"id", request_id},
                     {"tool", request.value("tool_name", std::string("tool"))},
                     {"input", request.value("input", json::object())}};
    // Approval and status change under one lock, so a reader holding it can't see the "approval"
    // status without its request.
    std::lock_guard lock(job.state_mutex);
    job.approval = std::move(approval);
    job.status = "approval";
    return;
  }
  send_runtime_job_json(job, {{"type", "control_response"},
                              {"response",
                               {{"subtype", "error"},
                                {"request_id", request_id},
                                {"error", "Unsupported control request"}}}});
}

// Text blocks are added to the job's text, one line feed after each, and tool uses go to the trace
// by name. Other block types are skipped.
void handle_assistant(RuntimeJob& job, const json& message) {
  const json content = message.value("message", json::object()).value("content", json::array());
  // get_ref throws the JSON library's type error when the content is not an array, for example a
  // plain string.
  for (const json& block : content.get_ref<const json::array_t&>()) {
    const std::string type = block.value("type", std::string());
    if (type == "text") {
      const std::string text = block.value("text", std::string());
      std::lock_guard lock(job.state_mutex);
      // The size is tested before the append, so the last block accepted may carry the text past
      // the limit; later blocks are dropped.
      if (job.text.size() < kAgentTextLimit) job.text.append(text).push_back('\n');
    } else if (type == "tool_use") {
      append_runtime_job_trace(job, block.value("name", std::string("tool")));
    }
  }
}

// Ends the turn: records the outcome, then asks for the job to stop.
void handle_result(RuntimeJob& job, const json& message) {
  const bool failed = message.value("is_error", false);
  const json result = message.value("result", json());
  json usage = message.value("usage", json::object());
  {
    std::lock_guard lock(job.state_mutex);
    job.status = failed ? "error" : "completed";
    // A string result replaces the text gathered from the assistant messages; with any other
    // result the gathered text stays.
    if (result.is_string()) job.text = result.get<std::string>();
    if (failed)
      job.error = "Claude Code did not complete the task. Check the login, limit and action log.";
    job.usage = std::move(usage);
  }
  // Called after the block above has released state_mutex, and only once the final status is in
  // place.
  request_runtime_job_stop(job);
}

}  // namespace

// Dispatches on the message type; types not named here are ignored. The order of the dialogue
// rests on the control response: the user message goes out only after the initialization was
// accepted.
void handle_claude_message(RuntimeJob& job, const json& message) {
  const std::string type = message.value("type", std::string());
  if (type == "control_response") {
    const json response = message.value("response", json::object());
    // An error response ends the job by exception, whatever request id it carries.
    if (response.value("subtype", std::string()) == "error")
      throw std::runtime_error("Claude Code initialization failed. Update its official CLI.");
    // Successful responses to other ids need no action, and sending on them would repeat the user
    // message.
    if (response.value("request_id", json()) == "kelvaris-init") {
      send_runtime_job_json(
          job, {{"type", "user"},
                {"message", {{"role", "user"}, {"content", get_last_user_message(job.options)}}}});
    }
  } else if (type == "control_request") {
    handle_control_request(job, message);
  } else if (type == "assistant") {
    handle_assistant(job, message);
  } else if (type == "result") {
    handle_result(job, message);
  }
}

}  // namespace kelvaris
