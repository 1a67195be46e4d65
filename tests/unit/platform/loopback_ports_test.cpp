#include "platform/loopback_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kelvaris::platform {
namespace {

// A listening socket on the loopback address of one family, on a port the
// kernel picks.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listener(bool ipv6) {
    fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*a);
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 1) != 0) return;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<TcpListener> proc_table(bool ipv6) {
  std::ifstream file(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::ostringstream text;
  text << file.rdbuf();
  return parse_tcp_listeners(text.str(), ipv6);
}

bool same(const TcpListener& a, const TcpListener& b) { return a.port == b.port && a.address == b.address; }

// The kernel query and the /proc table describe the same sockets, in the same
// byte order: a listener the test opens shows in both with its loopback address.
TEST(LoopbackListeners, TheKernelQueryAgreesWithTheProcTable) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    Listener own(ipv6);
    if (own.port == 0) {
      if (ipv6) continue;  // a machine without IPv6 loopback
      FAIL() << "no IPv4 loopback listener";
    }
    TcpListener expected;
    if (ipv6) expected.address[15] = 1;
    else expected.address = {127, 0, 0, 1};
    expected.port = own.port;

    const auto asked = read_tcp_listeners(ipv6);
    const auto table = proc_table(ipv6);
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const TcpListener& l) { return same(l, expected); }));
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const TcpListener& l) { return same(l, expected); }));
    for (const TcpListener& l : table)
      EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const TcpListener& a) { return same(a, l); }))
          << "port " << l.port << " is in the table but not in the kernel's answer";
  }
}

}  // namespace
}  // namespace kelvaris::platform
