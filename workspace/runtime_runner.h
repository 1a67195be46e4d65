#pragma once
// The body of every runtime job's thread: an agent CLI session from its
// launch to its end, or the terminal.
#include <string>

#include "workspace/runtime_jobs.h"

namespace kelvaris {

// The argument after "--permission-mode" for the options' "mode" and "access".
std::string claude_code_permission_mode(const nlohmann::json& options);

// Runs the job to its end with a final status, no child, no open descriptor
// and no session folder; never throws.
void run_runtime_job(const RuntimeJobRef& job);

}  // namespace kelvaris
