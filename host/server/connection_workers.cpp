#include "host/server/connection_workers.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace kelvaris {
namespace {

constexpr int no_socket = -1;

// A parked thread's mailbox; it lives on that thread's stack and is only
// touched under the shared lock.
struct Parked {
  std::condition_variable wake;
  int socket = no_socket;
};

}  // namespace

struct ConnectionWorkers::Shared {
  std::function<void(int)> serve;
  Limits limits;
  mutable std::mutex mutex;
  // The most recently parked last: it is handed the next connection while
  // its stack is still warm, and the ones at the front are left to time out
  // when fewer are needed.
  std::vector<Parked*> parked;
  std::size_t live = 0;
  bool stopped = false;
};

void ConnectionWorkers::run_worker(const std::shared_ptr<Shared>& shared, int socket) {
  Parked self;
  std::unique_lock lock(shared->mutex, std::defer_lock);
  for (;;) {
    try {
      shared->serve(socket);
    } catch (...) {
    }
    lock.lock();
    if (shared->stopped || shared->parked.size() >= shared->limits.max_parked) break;
    self.socket = no_socket;
    shared->parked.push_back(&self);
    const auto deadline = std::chrono::steady_clock::now() + shared->limits.idle_timeout;
    while (self.socket == no_socket && !shared->stopped &&
           self.wake.wait_until(lock, deadline) == std::cv_status::no_timeout) {
    }
    if (self.socket == no_socket) {
      // Timed out or stopped: leave the list so nothing is handed to us.
      const auto found = std::find(shared->parked.begin(), shared->parked.end(), &self);
      if (found != shared->parked.end()) shared->parked.erase(found);
      break;
    }
    socket = self.socket;
    lock.unlock();
  }
  --shared->live;
}

ConnectionWorkers::ConnectionWorkers(std::function<void(int)> serve, Limits limits)
    : shared_(std::make_shared<Shared>()) {
  shared_->serve = std::move(serve);
  shared_->limits = limits;
}

ConnectionWorkers::~ConnectionWorkers() { stop(); }

bool ConnectionWorkers::hand(int socket) {
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return false;
    if (!shared_->parked.empty()) {
      Parked* const worker = shared_->parked.back();
      shared_->parked.pop_back();
      worker->socket = socket;
      // Woken under the lock: once it is released the worker may serve,
      // end, and take its mailbox with it.
      worker->wake.notify_one();
      return true;
    }
    ++shared_->live;
  }
  bool started = false;
  try {
    started = platform::start_detached_thread(
        [shared = shared_, socket] { run_worker(shared, socket); }, shared_->limits.stack_bytes);
  } catch (...) {
  }
  if (!started) {
    const std::lock_guard lock(shared_->mutex);
    --shared_->live;
  }
  return started;
}

void ConnectionWorkers::stop() {
  const std::lock_guard lock(shared_->mutex);
  shared_->stopped = true;
  for (Parked* worker : shared_->parked) worker->wake.notify_one();
}

std::size_t ConnectionWorkers::parked_count() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->parked.size();
}

std::size_t ConnectionWorkers::live_count() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->live;
}

}  // namespace kelvaris
