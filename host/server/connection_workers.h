#pragma once
// The connection threads of the server. Each connection is still served by a
// thread of its own, but a thread that has served one parks and waits for the
// next instead of ending: starting a thread (clone, stack set-up) costs more
// than serving a small request, and under many connections the accept thread
// would spend its time starting threads rather than accepting.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace kelvaris {

class ConnectionWorkers {
 public:
  struct Limits {
    // Parked threads beyond this many end instead of parking.
    std::size_t max_parked = 128;
    // A thread parked this long without a connection ends.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    std::size_t stack_bytes = 1 << 20;
  };

  // `serve` owns the socket it is given (closes it) and does not throw.
  ConnectionWorkers(std::function<void(int socket)> serve, Limits limits);
  // Stops (see stop()); threads still serving finish their connection first.
  ~ConnectionWorkers();
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

  // Gives `socket` to a parked thread, or to a new one when none is parked.
  // False when stopped or when the system refuses a thread: the socket is
  // then still the caller's.
  bool hand(int socket);
  // Parked threads end at once, serving threads once their connection is
  // done; nothing is handed any more.
  void stop();

  // Threads parked now, and threads alive (parked or serving).
  std::size_t parked_count() const;
  std::size_t live_count() const;

 private:
  struct Shared;
  // A thread's whole life: serve, park, serve what it is handed, end.
  static void run_worker(const std::shared_ptr<Shared>& shared, int socket);
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvaris
