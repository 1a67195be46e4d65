#pragma once
// Loopback TCP sockets for the local server, its tests and benchmarks. Sockets
// are plain descriptors (int); -1 is "no socket". Every call retries when a
// signal interrupts it, and sending never raises SIGPIPE.
#include <cstddef>
#include <string_view>

namespace kelvaris::net {

inline constexpr int invalid_socket = -1;

// Makes a write to a connection the peer has closed an ordinary error for the
// whole process instead of a signal that ends it. Safe to call more than once.
void ignore_sigpipe();

// A listening TCP socket on 127.0.0.1 with a port the system chooses and the
// system's largest backlog. -1 on any failure (nothing is left open then).
int listen_on_loopback(int& port_out);

enum class WaitResult { readable, timeout, error };
// Waits until `socket` is readable (for a listener: a connection is waiting).
WaitResult wait_readable(int socket, int timeout_ms);

// The accepted connection (blocking), or -1: when no connection is waiting,
// when the one waiting was reset first, and when accepting failed (out of
// descriptors or memory). Only the last sets `*failed`, since it says that
// trying again at once would fail again while the connection still waits.
int accept_connection(int listening_socket, bool* failed = nullptr);
// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// Bytes received (0 when the peer has finished sending), or -1 on an error.
long receive_some(int socket, char* buffer, std::size_t size);
// Bytes sent (maybe fewer than asked), or -1 on an error.
long send_some(int socket, const char* data, std::size_t size);
// Sends `first` and then `second` in one call, so that both can leave in one
// packet. Bytes sent from the two together (maybe fewer), or -1 on an error.
long send_two(int socket, std::string_view first, std::string_view second);
// Tells the peer this side sends nothing more; receiving still works.
void shutdown_sending(int socket);
void close_socket(int socket);

// Owns one socket and closes it once.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(int socket) : socket_(socket) {}
  ~UniqueSocket() { reset(); }
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) {
      reset();
      socket_ = other.release();
    }
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;

  int get() const { return socket_; }
  bool valid() const { return socket_ != invalid_socket; }
  int release() {
    const int socket = socket_;
    socket_ = invalid_socket;
    return socket;
  }
  void reset() {
    if (socket_ != invalid_socket) close_socket(socket_);
    socket_ = invalid_socket;
  }

 private:
  int socket_ = invalid_socket;
};

}  // namespace kelvaris::net
