#pragma once
// Facts about the running program and a way to wait for it to be told to stop.
#include <string>

namespace kelvaris::platform {

// The program file's full path; empty when the system cannot tell.
std::string program_file_path();

// Blocks SIGTERM and SIGINT for the calling thread and every thread it starts
// afterwards, so that wait_for_stop_request can take them. Call it before any
// thread is started.
void block_stop_signals();

enum class StopReason { signal, input_closed };
// Waits until SIGTERM or SIGINT arrives or standard input reaches its end;
// whatever standard input carries meanwhile is read and dropped.
StopReason wait_for_stop_request();

}  // namespace kelvaris::platform
