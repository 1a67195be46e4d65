#pragma once
// The workspace tools that the page's own agent runs on the chosen folder.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvaris {

// body: the request's JSON text naming one tool. Failures come back inside the result.
nlohmann::json handle_ws_tool(std::string_view body);

// The shell that runs run_command: pwsh when it is on PATH, else the
// terminal's shell when it is bash, zsh, dash, ksh or sh, else /bin/sh.
struct CommandShell {
  std::string program;
  std::string name;
  bool powershell = false;
};
CommandShell find_command_shell();

// Runs `command` in `folder` (absolute) through that shell, in a session of
// its own with /dev/null as input, for at most 60 s: {"ok","exitCode",
// "output" (the first 100,000 bytes of standard output and error),
// "timedOut"}; whatever it left running is ended. Throws std::runtime_error
// "Empty command", "CreatePipe failed" or "Failed to start command".
nlohmann::json run_workspace_command(const std::string& folder, std::string_view command);

}  // namespace kelvaris
