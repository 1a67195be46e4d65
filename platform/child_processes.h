#pragma once
// The program's own child processes, found through /proc.
#include <sys/types.h>

#include <chrono>
#include <vector>

namespace kelvaris::platform {

// The processes whose parent is this process.
std::vector<pid_t> list_child_processes();

// Asks every child to end (SIGTERM), waits up to `grace` for them to go, then
// kills what is left (SIGKILL) and reaps it. Used at exit, so that no helper
// process of the program outlives it.
void end_child_processes(std::chrono::milliseconds grace);

}  // namespace kelvaris::platform
