#pragma once
// The Codex CLI's private copy under the data root, installed from the npm
// registry when no Codex CLI is found.
#include <string>

#include "workspace/runtime_jobs.h"

namespace kelvaris {

// A packaged Codex desktop app's CLI; there is no such package here: empty.
std::string find_codex_package_exe();
// Returns at once when a Codex CLI is found; else installs the private copy on
// the job's thread (status "installing"), or throws the installation failure.
void install_codex_cli(RuntimeJob& job);

}  // namespace kelvaris
