// Placeholder until the Codex and Claude Code sessions are built: messages
// are read and dropped, so an agent job ends when its CLI ends.
#include "workspace/runtime_messages.h"

namespace kelvaris {

void handle_runtime_job_message(RuntimeJob&, const nlohmann::json&) {}

}  // namespace kelvaris
