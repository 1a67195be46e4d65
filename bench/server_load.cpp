// Load on the loopback server: one request per connection from 64 concurrent
// clients, against kelvaris-headless and, in the same run, against a
// reference server (cpp-httplib with its default thread pool, its listen
// backlog raised to the system's largest like ours) that answers the same reply with
// "Connection: close". Prints requests per second, p50 and p99 latency of
// both and the ratio. Only 127.0.0.1 is contacted; each round is bounded in
// requests and time.
//
// Usage: bench_server_load [requests per round, default 20000] [rounds, default 3]
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "tests/fakes/headless_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int clients = 64;
constexpr auto round_time_limit = std::chrono::seconds(20);

struct RoundResult {
  long requests = 0;
  long failures = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;
};

// One request per connection; a reply counts when it starts with `expected_status`.
RoundResult run_round(int port, const std::string& request, const std::string& expected_status,
                      long total) {
  std::atomic<long> next{0};
  std::vector<std::vector<double>> per_client(clients);
  std::vector<long> failures(clients, 0);
  const Clock::time_point start = Clock::now();
  const Clock::time_point stop_at = start + round_time_limit;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::string reply;
      char buffer[4096];
      while (next.fetch_add(1) < total && Clock::now() < stop_at) {
        const Clock::time_point t0 = Clock::now();
        kelvaris::net::UniqueSocket socket(kelvaris::net::connect_loopback(port));
        bool ok = socket.valid() &&
                  kelvaris::net::send_some(socket.get(), request.data(), request.size()) ==
                      static_cast<long>(request.size());
        reply.clear();
        long n;
        while (ok && (n = kelvaris::net::receive_some(socket.get(), buffer, sizeof buffer)) > 0)
          reply.append(buffer, static_cast<std::size_t>(n));
        // Reset rather than close: neither side keeps the connection in
        // TIME_WAIT, so a long run does not use up the loopback's ports and
        // time the port search instead of the servers.
        const linger reset_on_close{1, 0};
        if (socket.valid())
          ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
        socket.reset();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (ok && reply.starts_with(expected_status)) per_client[c].push_back(ms);
        else ++failures[c];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  RoundResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int c = 0; c < clients; ++c) {
    result.latencies_ms.insert(result.latencies_ms.end(), per_client[c].begin(),
                               per_client[c].end());
    result.failures += failures[c];
  }
  result.requests = static_cast<long>(result.latencies_ms.size());
  return result;
}

struct Summary {
  double requests_per_second = 0, p50 = 0, p99 = 0;
  long requests = 0, failures = 0;
};

Summary summarise(std::vector<RoundResult>& rounds) {
  Summary s;
  double seconds = 0;
  std::vector<double> all;
  for (RoundResult& r : rounds) {
    seconds += r.seconds;
    s.requests += r.requests;
    s.failures += r.failures;
    all.insert(all.end(), r.latencies_ms.begin(), r.latencies_ms.end());
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    s.p50 = all[all.size() / 2];
    s.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  s.requests_per_second = seconds > 0 ? static_cast<double>(s.requests) / seconds : 0;
  return s;
}

void print(const char* name, const Summary& s) {
  std::printf("%-10s %10.0f req/s   p50 %7.3f ms   p99 %7.3f ms   (%ld requests, %ld failed)\n",
              name, s.requests_per_second, s.p50, s.p99, s.requests, s.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const long per_round = argc > 1 ? std::max(1L, std::atol(argv[1])) : 20000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  kelvaris::testing::HeadlessProcess kelvaris_server(KELVARIS_HEADLESS_PATH);
  if (!kelvaris_server.ready()) {
    std::fprintf(stderr, "kelvaris-headless did not start\n");
    return 1;
  }

  // The reference answers what the headless server answers for a request
  // that passes every gate and reaches the router's unknown-path reply.
  httplib::Server reference;
  reference.set_keep_alive_max_count(1);
  reference.Get("/api/no-such-route", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Options", "SAMEORIGIN");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "script-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; "
                   "frame-ancestors 'self'");
    res.set_header("Cross-Origin-Resource-Policy", "same-origin");
    res.set_content("Not Found", "text/plain; charset=utf-8");
  });
  // Debian's build listens with a backlog of 5, which drops connections from
  // 64 clients and times SYN retries; give it the same backlog as ours.
  int reference_socket = -1;
  reference.set_socket_options([&reference_socket](int fd) {
    reference_socket = fd;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  const int reference_port = reference.bind_to_any_port("127.0.0.1");
  if (reference_port <= 0 || reference_socket < 0 || ::listen(reference_socket, SOMAXCONN) != 0) {
    std::fprintf(stderr, "reference server did not start\n");
    return 1;
  }
  std::thread reference_thread([&reference] { reference.listen_after_bind(); });
  while (!reference.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const auto request_for = [&](int port) {
    return "GET /api/no-such-route HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nX-Kelvaris-Desktop: " + kelvaris_server.token() +
           "\r\nX-Kelvaris-Profile: 1\r\nConnection: close\r\n\r\n";
  };
  const std::string kelvaris_request = request_for(kelvaris_server.port());
  const std::string reference_request = request_for(reference_port);
  const std::string expected = "HTTP/1.1 404 Not Found\r\n";

  // Warm both up, then alternate rounds so that both see the same machine load.
  run_round(kelvaris_server.port(), kelvaris_request, expected, 2000);
  run_round(reference_port, reference_request, expected, 2000);
  std::vector<RoundResult> kelvaris_rounds, reference_rounds;
  for (int r = 0; r < rounds; ++r) {
    kelvaris_rounds.push_back(run_round(kelvaris_server.port(), kelvaris_request, expected, per_round));
    reference_rounds.push_back(run_round(reference_port, reference_request, expected, per_round));
  }
  reference.stop();
  reference_thread.join();

  const Summary k = summarise(kelvaris_rounds);
  const Summary ref = summarise(reference_rounds);
  std::printf("one request per connection, %d concurrent clients, %d rounds of %ld\n", clients,
              rounds, per_round);
  print("kelvaris", k);
  print("reference", ref);
  std::printf("ratio      %.2fx the reference's req/s\n",
              ref.requests_per_second > 0 ? k.requests_per_second / ref.requests_per_second : 0);
  std::printf("targets    req/s ratio >= 1.0: %s   p99 < 5 ms: %s\n",
              k.requests_per_second >= ref.requests_per_second ? "met" : "NOT met",
              k.p99 < 5.0 ? "met" : "NOT met");
  return 0;
}
