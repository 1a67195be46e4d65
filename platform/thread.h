#pragma once
// Detached threads with a chosen stack size, and a signal that wakes one
// waiting thread.
#include <semaphore.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace kelvaris::platform {

// Starts `body` on a new detached thread whose stack holds `stack_bytes`.
// An exception that leaves `body` is dropped (callers catch at their own
// edge). False when the system refuses the thread; `body` has then not run.
bool start_detached_thread(std::function<void()> body, std::size_t stack_bytes);

// Given by one thread, taken by another: each give lets one wait return.
// Unlike a condition variable with its lock, a thread woken by it runs on
// without taking a lock the giver may still hold.
class ThreadSignal {
 public:
  ThreadSignal();
  ~ThreadSignal();
  ThreadSignal(const ThreadSignal&) = delete;
  ThreadSignal& operator=(const ThreadSignal&) = delete;

  void give();
  void wait();
  // True when a give was taken, false once `timeout` passed without one.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  sem_t semaphore_;
};

}  // namespace kelvaris::platform
