#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace kelvaris::net {
namespace {

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction action{};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

int listen_on_loopback(int& port_out) {
  // Non-blocking, so that a connection the peer resets between the wait and
  // the accept makes the accept fail instead of blocking the accept loop.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return invalid_socket;
  sockaddr_in address = loopback_address(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return invalid_socket;
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return invalid_socket;
  }
  port_out = ntohs(address.sin_port);
  return fd;
}

WaitResult wait_readable(int socket, int timeout_ms) {
  pollfd entry{socket, POLLIN, 0};
  const int n = ::poll(&entry, 1, timeout_ms);
  if (n == 0) return WaitResult::timeout;
  if (n < 0) return errno == EINTR ? WaitResult::timeout : WaitResult::error;
  return (entry.revents & POLLIN) ? WaitResult::readable : WaitResult::error;
}

int accept_connection(int listening_socket, bool* failed) {
  if (failed != nullptr) *failed = false;
  for (;;) {
    const int fd = ::accept4(listening_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      // The connection went away before it was taken, or (Linux passes these
      // on from the network) its path failed: nothing is wrong with us.
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENETUNREACH:
      case EHOSTDOWN:
      case EHOSTUNREACH:
      case ENONET:
      case ENOPROTOOPT:
      case EOPNOTSUPP:
        return invalid_socket;
      default:
        if (failed != nullptr) *failed = true;
        return invalid_socket;
    }
  }
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return invalid_socket;
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return invalid_socket;
  }
  return fd;
}

long receive_some(int socket, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(socket, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

long send_some(int socket, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

long send_two(int socket, std::string_view first, std::string_view second) {
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

void shutdown_sending(int socket) { ::shutdown(socket, SHUT_WR); }

void close_socket(int socket) { ::close(socket); }

}  // namespace kelvaris::net
