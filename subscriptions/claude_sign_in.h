#pragma once
// Connecting the Claude subscription through the official Claude Code: its
// own sign-in runs on a worker thread (installing Claude Code first when it is
// missing), and the login it leaves in the profile's "claude-runtime" folder is
// imported into the credential store. The page follows it through
// claude_code_sign_in_state (sign_in.h).
#include <nlohmann/json.hpp>
#include <string>

#include "host/core/profile.h"

namespace kelvaris {

// Starts a sign-in for the calling thread's profile:
// {"ok":true,"status":"waiting","provider":"anthropic"}. Throws
// std::runtime_error while another sign-in or installation runs, or when the
// worker cannot be started.
nlohmann::json start_claude_sign_in();
// The worker's body, bound to `profile` for the whole run.
void run_claude_sign_in(const ProfileRef& profile);
// Returns once Claude Code is present, or has been installed and answers
// "--version"; throws std::runtime_error with the user-facing text otherwise.
void install_claude_code();
// Clears claude_code_sign_in_busy under sign_in_mutex: the worker's last step,
// however it ends.
void clear_claude_sign_in_busy();
// Records `text` as the sign-in's failure, unless the user cancelled it.
void mark_claude_sign_in_failed(const std::string& text);

// data root + "/claude-installer": the downloaded script lives there while it runs.
std::string get_claude_installer_dir();

// Test seams. The download's limit (120,000 ms) and the login's (600,000 ms);
// 0 gives the usual one back.
void set_claude_sign_in_limits_for_tests(int download_ms, uint32_t login_ms);
// Makes every later start fail as if the system refused the worker thread
// (true), or work again (false).
void set_claude_sign_in_thread_failure_for_tests(bool fail);

}  // namespace kelvaris
