#include "platform/loopback_ports.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <optional>
#include <thread>

namespace kelvaris::platform {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The kernel prints an address as 32-bit words in hex, each word in host byte
// order (so on a little-endian machine 127.0.0.1 reads "0100007F").
bool parse_address(std::string_view hex, bool ipv6, std::array<std::uint8_t, 16>& out) {
  const std::size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const int d = hex_digit(hex[w * 8 + i]);
      if (d < 0) return false;
      value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    // `value` holds the word as the kernel's memory held it, read in host
    // order: writing it back to memory as it is restores the bytes.
    std::memcpy(out.data() + w * 4, &value, 4);
  }
  return true;
}

// Descriptors that may still be opened: the soft limit less those open now.
long free_descriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  long open = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (readdir(fds)) ++open;
    closedir(fds);
  }
  return static_cast<long>(limit.rlim_cur) - open;
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
};

Target make_target(bool ipv6, int port) {
  Target t;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&t.address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    t.length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&t.address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    t.length = sizeof(sockaddr_in);
  }
  return t;
}

}  // namespace

std::vector<TcpListener> parse_tcp_listeners(std::string_view table, bool ipv6) {
  std::vector<TcpListener> out;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    if (state != "0A") continue;  // TCP_LISTEN
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || local.size() - colon - 1 != 4) continue;
    TcpListener entry;
    if (!parse_address(std::string_view(local).substr(0, colon), ipv6, entry.address)) continue;
    unsigned port = 0;
    bool ok = true;
    for (char c : local.substr(colon + 1)) {
      const int d = hex_digit(c);
      if (d < 0) ok = false;
      port = (port << 4) | static_cast<unsigned>(std::max(d, 0));
    }
    if (!ok) continue;
    entry.port = static_cast<std::uint16_t>(port);
    out.push_back(entry);
  }
  return out;
}

namespace {

// Asks the kernel's socket diagnostics for the listening TCP sockets of one
// family. Unlike /proc/net/tcp, which walks every connection in the machine's
// connection table on each read, a listeners-only dump walks just the
// listening table. Nothing when the netlink family is unavailable.
std::optional<std::vector<TcpListener>> query_tcp_listeners(bool ipv6) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<std::uint8_t>(ipv6 ? AF_INET6 : AF_INET);
  message.request.sdiag_protocol = IPPROTO_TCP;
  constexpr unsigned tcp_listen = 10;
  message.request.idiag_states = 1u << tcp_listen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(sizeof(message))) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<TcpListener> out;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    int length = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return out;
      }
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        ::close(fd);
        return std::nullopt;
      }
      const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      TcpListener listener;
      // The kernel gives the address in network byte order: the bytes as written.
      std::memcpy(listener.address.data(), entry->id.idiag_src, ipv6 ? 16 : 4);
      listener.port = ntohs(entry->id.idiag_sport);
      out.push_back(listener);
    }
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<TcpListener>> try_read_tcp_listeners(bool ipv6) {
  if (auto listeners = query_tcp_listeners(ipv6)) return listeners;
  std::ifstream file(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return parse_tcp_listeners(text.str(), ipv6);
}

std::vector<TcpListener> read_tcp_listeners(bool ipv6) {
  return try_read_tcp_listeners(ipv6).value_or(std::vector<TcpListener>{});
}

int scan_loopback_ports(bool ipv6, std::vector<int>& open_ports, int batch_limit,
                        int batch_wait_ms) {
  const int family = ipv6 ? AF_INET6 : AF_INET;
  {
    const int probe = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0 && !out_of_descriptors(errno)) return 0;
    if (probe >= 0) ::close(probe);
  }
  // The program's own connections keep this many descriptors while a sweep runs.
  constexpr long kept_free = 64;
  std::deque<int> retry;  // ports refused for lack of descriptors, in port order
  int next_port = 1;
  int tried = 0;
  std::vector<pollfd> waiting;
  std::vector<int> waiting_ports;
  auto starved_since = std::chrono::steady_clock::time_point{};
  bool starved = false;
  while (next_port <= 65535 || !retry.empty()) {
    const long room = std::min<long>(batch_limit, free_descriptors() - kept_free);
    if (room <= 0 || starved) {
      starved = false;
      // Another sweep or the server holds everything: wait for some to close,
      // but not forever (the remaining ports are then left out).
      const auto now = std::chrono::steady_clock::now();
      if (starved_since == std::chrono::steady_clock::time_point{}) starved_since = now;
      if (now - starved_since > std::chrono::seconds(5)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // A batch: first the ports owed from earlier, then the next ones in order,
    // never crossing a block of `batch_limit` ports.
    std::vector<int> batch;
    while (!retry.empty() && static_cast<long>(batch.size()) < room) {
      batch.push_back(retry.front());
      retry.pop_front();
    }
    const int block_end = std::min(65535, ((next_port - 1) / batch_limit + 1) * batch_limit);
    while (next_port <= block_end && static_cast<long>(batch.size()) < room)
      batch.push_back(next_port++);

    waiting.clear();
    waiting_ports.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const int port = batch[i];
      const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        if (out_of_descriptors(errno)) {
          // Try this port and the rest of the batch again once some have closed.
          for (std::size_t j = batch.size(); j > i; --j) retry.push_front(batch[j - 1]);
          starved = i == 0;
          break;
        }
        continue;
      }
      ++tried;
      const Target target = make_target(ipv6, port);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.length) == 0) {
        open_ports.push_back(port);
        ::close(fd);
      } else if (errno == EINPROGRESS) {
        waiting.push_back(pollfd{fd, POLLOUT, 0});
        waiting_ports.push_back(port);
      } else {
        ::close(fd);
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(batch_wait_ms);
    while (!waiting.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      for (std::size_t i = 0; i < waiting.size();) {
        if (waiting[i].revents == 0) {
          ++i;
          continue;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        if ((waiting[i].revents & POLLOUT) &&
            ::getpeername(waiting[i].fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
          open_ports.push_back(waiting_ports[i]);
        ::close(waiting[i].fd);
        waiting[i] = waiting.back();
        waiting_ports[i] = waiting_ports.back();
        waiting.pop_back();
        waiting_ports.pop_back();
      }
    }
    for (const pollfd& p : waiting) ::close(p.fd);
    waiting.clear();
    if (!starved) starved_since = {};
  }
  return tried;
}

int reserve_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kelvaris::platform
