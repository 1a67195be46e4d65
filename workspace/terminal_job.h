#pragma once
// The terminal job: an interactive shell on a pseudo-terminal.
#include <string>
#include <vector>

#include "workspace/runtime_jobs.h"

namespace kelvaris {

struct TerminalShell {
  std::string program;  // full path
  std::string name;     // "pwsh", "bash", ...
  bool powershell = false;
};

// pwsh when it is on PATH; else $SHELL, else the account's login shell
// (unless it refuses logins), else /bin/sh.
TerminalShell find_terminal_shell();
// The arguments after the program; without a profile when asked.
std::vector<std::string> terminal_shell_arguments(const TerminalShell& shell, bool no_profile);

// Columns clamped to 20..500 and rows to 5..200.
int clamp_terminal_columns(int columns);
int clamp_terminal_rows(int rows);

// Appends output to a terminal's buffer under its state_mutex held by the
// caller: past 2 MiB only the last 1 MiB stays.
void append_terminal_output(RuntimeJob& job, std::string_view bytes);

// Runs the session to its end on the job's thread; never throws.
void run_terminal_job(const RuntimeJobRef& job);

}  // namespace kelvaris
