#include "platform/thread.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include <memory>

namespace kelvaris::platform {
namespace {

void* run_body(void* raw) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  try {
    (*body)();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

bool start_detached_thread(std::function<void()> body, std::size_t stack_bytes) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, run_body, owned.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return false;
  owned.release();  // the new thread owns it now
  return true;
}

ThreadSignal::ThreadSignal() { sem_init(&semaphore_, 0, 0); }

ThreadSignal::~ThreadSignal() { sem_destroy(&semaphore_); }

void ThreadSignal::give() { sem_post(&semaphore_); }

void ThreadSignal::wait() {
  while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
  }
}

bool ThreadSignal::wait_for(std::chrono::milliseconds timeout) {
  // Measured on the monotonic clock, so that setting the wall clock neither
  // shortens nor stretches the wait.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const long long nanoseconds = deadline.tv_nsec + (timeout.count() % 1000) * 1000000LL;
  deadline.tv_sec += static_cast<time_t>(timeout.count() / 1000 + nanoseconds / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
  for (;;) {
    if (sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace kelvaris::platform
