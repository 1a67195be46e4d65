#pragma once
// Detached threads with a chosen stack size.
#include <cstddef>
#include <functional>

namespace kelvaris::platform {

// Starts `body` on a new detached thread whose stack holds `stack_bytes`.
// An exception that leaves `body` is dropped (callers catch at their own
// edge). False when the system refuses the thread; `body` has then not run.
bool start_detached_thread(std::function<void()> body, std::size_t stack_bytes);

}  // namespace kelvaris::platform
