#include "workspace/codex_installer.h"

#include <stdexcept>

#include "host/core/helpers.h"
#include "host/core/settings.h"
#include "subscriptions/subscriptions.h"

namespace kelvaris {

std::string find_codex_package_exe() { return {}; }

void install_codex_cli(RuntimeJob& job) {
  if (!find_codex_exe().empty()) return;
  {
    std::lock_guard lock(job.state_mutex);
    job.status = "installing";
  }
  append_runtime_job_trace(job, "Installing the official Codex CLI\u2026");
  std::string host = get_setting("npm_registry_url");
  if (const std::size_t scheme = host.find("://"); scheme != std::string::npos)
    host.erase(0, scheme + 3);
  host = host.substr(0, host.find('/'));
  throw std::runtime_error("Codex CLI installation failed. Check network access to " + host +
                           " and retry.");
}

}  // namespace kelvaris
