// Load on the loopback server: one request per connection from 64 concurrent
// clients, against kelvaris-headless and, in the same run, against a
// reference server (cpp-httplib with its default thread pool, its listen
// backlog raised to the system's largest like ours) that answers the same reply with
// "Connection: close". Prints requests per second, p50 and p99 latency of
// both and the ratio. Only 127.0.0.1 is contacted; each round is bounded in
// requests and time.
//
// Then the same two servers under 1,024 connections at once, driven by wrk
// (when it is installed) for a few seconds each, alternating: requests per
// second, p99 latency and the ratio. wrk keeps its connections open between
// requests, but both servers close each after one reply, so every request
// still comes on a new connection.
//
// Usage: bench_server_load [requests per round, default 20000] [rounds, default 3]
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

struct WrkResult {
  double requests_per_second = 0, p99_ms = 0;
  long socket_errors = 0;
};

constexpr int wide_connections = 1024;
constexpr int wrk_seconds = 5;
constexpr int wrk_rounds = 2;

// A wrk latency like "1.23ms", "850.00us" or "1.02s" in milliseconds.
double wrk_latency_ms(const char* text) {
  char* unit = nullptr;
  const double value = std::strtod(text, &unit);
  if (std::strncmp(unit, "us", 2) == 0) return value / 1000;
  if (std::strncmp(unit, "ms", 2) == 0) return value;
  if (std::strncmp(unit, "s", 1) == 0) return value * 1000;
  return value;
}

// One wrk run against 127.0.0.1:port; nothing when wrk could not run.
std::optional<WrkResult> run_wrk(int port, const std::string& token) {
  const std::string command =
      "wrk -t4 -c" + std::to_string(wide_connections) + " -d" + std::to_string(wrk_seconds) +
      "s --latency -H 'X-Kelvaris-Desktop: " + token +
      "' -H 'X-Kelvaris-Profile: 1' -H 'Connection: close' http://127.0.0.1:" +
      std::to_string(port) + "/api/no-such-route 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  WrkResult result;
  bool seen_rate = false;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const char* text = line;
    while (*text == ' ') ++text;
    if (std::strncmp(text, "Requests/sec:", 13) == 0) {
      result.requests_per_second = std::strtod(text + 13, nullptr);
      seen_rate = true;
    } else if (std::strncmp(text, "99%", 3) == 0) {
      const char* value = text + 3;
      while (*value == ' ') ++value;
      result.p99_ms = wrk_latency_ms(value);
    } else if (std::strncmp(text, "Socket errors:", 14) == 0) {
      // "connect A, read B, write C, timeout D"
      long a = 0, b = 0, c = 0, d = 0;
      std::sscanf(text, "Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &a, &b,
                  &c, &d);
      result.socket_errors = a + b + c + d;
    }
  }
  if (::pclose(pipe) != 0 || !seen_rate) return std::nullopt;
  return result;
}

WrkResult average(const std::vector<WrkResult>& runs) {
  WrkResult sum;
  for (const WrkResult& r : runs) {
    sum.requests_per_second += r.requests_per_second / static_cast<double>(runs.size());
    sum.p99_ms = std::max(sum.p99_ms, r.p99_ms);
    sum.socket_errors += r.socket_errors;
  }
  return sum;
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

  // The wide comparison: rounds alternate as above.
  std::vector<WrkResult> kelvaris_wide, reference_wide;
  for (int r = 0; r < wrk_rounds; ++r) {
    const std::optional<WrkResult> k = run_wrk(kelvaris_server.port(), kelvaris_server.token());
    const std::optional<WrkResult> ref = run_wrk(reference_port, kelvaris_server.token());
    if (!k || !ref) break;
    kelvaris_wide.push_back(*k);
    reference_wide.push_back(*ref);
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

  if (kelvaris_wide.empty()) {
    std::printf("\n%d connections: wrk did not run (is it installed?), not measured\n",
                wide_connections);
    return 0;
  }
  const WrkResult kw = average(kelvaris_wide);
  const WrkResult rw = average(reference_wide);
  std::printf("\n%d connections at once (wrk, %d rounds of %d s; p99: the worst round)\n",
              wide_connections, wrk_rounds, wrk_seconds);
  for (const auto& [name, w] : {std::pair<const char*, WrkResult>{"kelvaris", kw},
                                {"reference", rw}})
    std::printf("%-10s %10.0f req/s   p99 %7.3f ms   (%ld socket errors)\n", name,
                w.requests_per_second, w.p99_ms, w.socket_errors);
  std::printf("ratio      %.2fx the reference's req/s   p99 ratio %.2fx\n",
              rw.requests_per_second > 0 ? kw.requests_per_second / rw.requests_per_second : 0,
              rw.p99_ms > 0 ? kw.p99_ms / rw.p99_ms : 0);
  std::printf("target     req/s ratio >= 1.0: %s\n",
              kw.requests_per_second >= rw.requests_per_second ? "met" : "NOT met");
  return 0;
}
