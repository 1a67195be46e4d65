/*
 * Passes a job's message to the handler for its kind and ignores it for other kinds.
 */
#include "workspace/runtime_messages.h"

namespace kelvaris {

void handle_runtime_job_message(RuntimeJob& job, const nlohmann::json& message) {
  if (job.kind == "codex") {
    handle_codex_message(job, message);
  } else if (job.kind == "claude") {
    handle_claude_message(job, message);
  }
}

}  // namespace kelvaris
