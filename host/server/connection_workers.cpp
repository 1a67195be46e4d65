#include "host/server/connection_workers.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace kelvaris {
namespace {

constexpr int no_socket = -1;

// A parked thread's mailbox. Whoever takes a thread off the parked list
// owns the right to write its mailbox and give its signal, once. It is
// shared, so that the thread may end while the hander is still giving the
// signal.
struct Mailbox {
  // Atomic so that the write is seen after the signal without relying on
  // the signal to order memory.
  std::atomic<int> socket{no_socket};
  platform::ThreadSignal delivered;
};

}  // namespace

struct ConnectionWorkers::Shared {
  std::function<void(int)> serve;
  Limits limits;
  mutable std::mutex mutex;
  // The most recently parked last: it is handed the next connection while
  // its stack is still warm, and the ones at the front are left to time out
  // when fewer are needed.
  std::vector<std::shared_ptr<Mailbox>> parked;
  std::size_t live = 0;
  bool stopped = false;
};

void ConnectionWorkers::run_worker(const std::shared_ptr<Shared>& shared, int socket) {
  const auto self = std::make_shared<Mailbox>();
  for (;;) {
    try {
      shared->serve(socket);
    } catch (...) {
    }
    {
      const std::lock_guard lock(shared->mutex);
      if (shared->stopped || shared->parked.size() >= shared->limits.max_parked) {
        --shared->live;
        return;
      }
      shared->parked.push_back(self);
    }
    if (!self->delivered.wait_for(shared->limits.idle_timeout)) {
      // Idle too long. Leave the list unless a hander has just taken us
      // from it; then its delivery is on the way.
      {
        const std::lock_guard lock(shared->mutex);
        const auto found = std::find(shared->parked.begin(), shared->parked.end(), self);
        if (found != shared->parked.end()) {
          shared->parked.erase(found);
          --shared->live;
          return;
        }
      }
      self->delivered.wait();
    }
    // Stopping delivers no socket.
    socket = self->socket.exchange(no_socket, std::memory_order_acquire);
    if (socket == no_socket) {
      const std::lock_guard lock(shared->mutex);
      --shared->live;
      return;
    }
  }
}

ConnectionWorkers::ConnectionWorkers(std::function<void(int)> serve, Limits limits)
    : shared_(std::make_shared<Shared>()) {
  shared_->serve = std::move(serve);
  shared_->limits = limits;
}

ConnectionWorkers::~ConnectionWorkers() { stop(); }

bool ConnectionWorkers::hand(int socket) {
  std::shared_ptr<Mailbox> worker;
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return false;
    if (shared_->parked.empty()) {
      ++shared_->live;
    } else {
      worker = std::move(shared_->parked.back());
      shared_->parked.pop_back();
    }
  }
  if (worker) {
    worker->socket.store(socket, std::memory_order_release);
    worker->delivered.give();
    return true;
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
  std::vector<std::shared_ptr<Mailbox>> parked;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    parked.swap(shared_->parked);
  }
  for (const std::shared_ptr<Mailbox>& worker : parked) worker->delivered.give();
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
