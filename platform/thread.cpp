#include "platform/thread.h"

#include <pthread.h>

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

}  // namespace kelvaris::platform
