#pragma once
// Loopback TCP ports as a whole: which ones listen (the kernel's tables), which
// ones accept a connection (a sweep of every port), and a free one to hand out.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris::platform {

// One listening socket of the kernel's TCP table.
struct TcpListener {
  // Network byte order; an IPv4 address fills the first 4 bytes.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

// The LISTEN rows of the text of /proc/net/tcp (`ipv6` false) or
// /proc/net/tcp6, in table order. Rows that do not parse are skipped.
std::vector<TcpListener> parse_tcp_listeners(std::string_view table, bool ipv6);
// The listening sockets of the running system, asked of the kernel's socket
// diagnostics (else read from the /proc table); nothing when neither answers.
std::optional<std::vector<TcpListener>> try_read_tcp_listeners(bool ipv6);
// The same, empty when neither answers.
std::vector<TcpListener> read_tcp_listeners(bool ipv6);

// Tries a connection to every port 1..65535 of 127.0.0.1 (or ::1) and appends
// the ports that accepted, in the order found. Answers the number of ports
// tried (0 when the family has no TCP). At most `batch_limit` sockets are open
// at once, fewer when descriptors run short; a port refused for lack of
// descriptors is tried again later rather than skipped.
int scan_loopback_ports(bool ipv6, std::vector<int>& open_ports, int batch_limit = 512,
                        int batch_wait_ms = 80);

// A port of 127.0.0.1 the system just handed out as free, or 0.
int reserve_loopback_port();

// Raises the soft limit of open descriptors to the hard one (a desktop
// session's usual 1,024 is too few for a port sweep beside the server).
void raise_descriptor_limit();

}  // namespace kelvaris::platform
