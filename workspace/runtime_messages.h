#pragma once
// One JSON object that an agent CLI wrote on its standard output, handled on
// the job's thread: the answer text, usage, approvals and follow-up lines.
#include <nlohmann/json.hpp>

#include "workspace/runtime_jobs.h"

namespace kelvaris {

// Throws std::runtime_error to fail the job.
void handle_runtime_job_message(RuntimeJob& job, const nlohmann::json& message);

}  // namespace kelvaris
