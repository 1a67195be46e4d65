// The running headless program's listener under conditions its clients make:
// running out of descriptors, and many connections at once.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "tests/fakes/headless_process.h"

namespace kelvaris {
namespace {

using testing::HeadlessProcess;
using testing::exchange_raw;
using Clock = std::chrono::steady_clock;

std::string good_request(const HeadlessProcess& server) {
  return "GET /api/no-such-route HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
         "\r\nX-Kelvaris-Desktop: " + server.token() + "\r\nX-Kelvaris-Profile: 1\r\n\r\n";
}

bool is_routed(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 404 Not Found\r\n") && reply.ends_with("\r\n\r\nNot Found");
}

// The process's descriptors: how many are open, and the highest.
struct Descriptors {
  int open = 0, highest = -1;
};
Descriptors descriptors_of(pid_t pid) {
  Descriptors d;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++d.open;
    d.highest = std::max(d.highest, std::stoi(entry.path().filename().string()));
  }
  return d;
}

// User plus system time the process has used.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis start at field 3;
  // utime and stime are fields 14 and 15.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) rest >> field;
  long long user = 0, system = 0;
  rest >> user >> system;
  return std::chrono::milliseconds((user + system) * 1000 / sysconf(_SC_CLK_TCK));
}

template <typename Condition>
bool eventually(Condition condition) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Listener, OutOfDescriptorsItWaitsInsteadOfSpinningAndServesOnceSomeFree) {
  HeadlessProcess server(KELVARIS_HEADLESS_PATH);
  ASSERT_TRUE(server.ready()) << server.ready_line();

  // Leave the server a few descriptors, then hold more connections open
  // (sending nothing) than it can take: the last ones wait in the backlog
  // while every accept fails.
  const Descriptors before = descriptors_of(server.pid());
  rlimit limit{};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = static_cast<rlim_t>(before.highest + 1 + 4);
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  const int free_slots = static_cast<int>(limit.rlim_cur) - before.open;
  std::vector<net::UniqueSocket> held;
  for (int i = 0; i < free_slots + 3; ++i) {
    held.emplace_back(net::connect_loopback(server.port()));
    ASSERT_TRUE(held.back().valid());
  }
  ASSERT_TRUE(eventually([&] {
    return descriptors_of(server.pid()).open == static_cast<int>(limit.rlim_cur);
  }));

  // A spinning accept loop takes a whole core; waiting between tries takes
  // next to nothing.
  const std::chrono::milliseconds used_before = cpu_time(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT((cpu_time(server.pid()) - used_before).count(), 100);

  held.clear();
  EXPECT_TRUE(is_routed(exchange_raw(server.port(), good_request(server), false)));
}

TEST(Listener, ManyConnectionsAtOnceAreAllServedAndServedAgain) {
  HeadlessProcess server(KELVARIS_HEADLESS_PATH);
  ASSERT_TRUE(server.ready()) << server.ready_line();
  // Two waves: the second finds the first wave's threads parked.
  for (int wave = 0; wave < 2; ++wave) {
    constexpr int clients = 200;
    std::vector<net::UniqueSocket> sockets;
    for (int i = 0; i < clients; ++i) {
      sockets.emplace_back(net::connect_loopback(server.port()));
      ASSERT_TRUE(sockets.back().valid());
    }
    // All are open before any request is sent, so each needs a thread of
    // its own while it waits.
    const std::string request = good_request(server);
    for (net::UniqueSocket& socket : sockets)
      ASSERT_EQ(net::send_some(socket.get(), request.data(), request.size()),
                static_cast<long>(request.size()));
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    int routed = 0;
    for (net::UniqueSocket& socket : sockets) {
      std::string reply;
      char buffer[4096];
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 ||
            net::wait_readable(socket.get(), static_cast<int>(left.count())) !=
                net::WaitResult::readable)
          break;
        const long n = net::receive_some(socket.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
      }
      routed += is_routed(reply) ? 1 : 0;
    }
    EXPECT_EQ(routed, clients) << "wave " << wave;
  }
}

}  // namespace
}  // namespace kelvaris
