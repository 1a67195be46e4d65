#include "host/server/server.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "host/server/connection_workers.h"
#include "host/server/request_gates.h"
#include "host/server/router.h"
#include "services/auth_site.h"
#include "platform/net.h"

namespace kelvaris {

std::string desktop_token;
int api_server_port = 0;

namespace {

constexpr int accept_wait_ms = 200;
// At most this many connections are taken per wake-up, so the running flag
// is still looked at often.
constexpr int accept_batch = 64;
// A connection thread's stack: plenty for a request handler, and small enough
// that the C library keeps the stacks of ended threads for the next ones. The
// usual 8 MiB stacks are unmapped and mapped again for every connection,
// which halves the requests served per second.
constexpr std::size_t connection_stack_bytes = 1 << 20;
// Threads that have served a connection park for the next one. Enough stay
// parked for a burst of connections; a quiet server lets them go.
constexpr std::size_t max_parked_connection_threads = 1024;
constexpr std::chrono::milliseconds connection_thread_idle_timeout = std::chrono::seconds(60);

// Marks the connection thread's request as profile-guarded for as long as it
// is served, and restores the thread's earlier mark afterwards.
class GuardedRequestMark {
 public:
  explicit GuardedRequestMark(bool guarded)
      : saved_(thread_profile_context().guarded_request) {
    thread_profile_context().guarded_request = guarded;
  }
  ~GuardedRequestMark() { thread_profile_context().guarded_request = saved_; }
  GuardedRequestMark(const GuardedRequestMark&) = delete;
  GuardedRequestMark& operator=(const GuardedRequestMark&) = delete;

 private:
  bool saved_;
};

void serve_one_request(int socket) {
  // Gate replies are never swapped for the stale-profile reply.
  const GuardedRequestMark unguarded(false);
  RequestReader reader;
  std::string block(request_read_block, '\0');
  bool head_judged = false;
  for (;;) {
    const long received = net::receive_some(socket, block.data(), block.size());
    if (received <= 0) break;
    const RequestReader::Next next =
        reader.append(std::string_view(block.data(), static_cast<std::size_t>(received)));
    if (next == RequestReader::Next::too_large) {
      send_http_reply(socket, "413 Content Too Large", "application/json",
                      R"({"ok":false,"error":"Request exceeds 256 MB"})");
      return;
    }
    if (next == RequestReader::Next::done) break;
    // A foreign request is refused as soon as its head is in, with the reply
    // the gates give it complete: its body is never read into memory.
    if (!head_judged && reader.header_end() != RequestReader::no_header_end) {
      head_judged = true;
      if (is_refused_on_head(reader, api_server_port)) break;
    }
  }

  const GateDecision decision = pass_request_gates(reader, desktop_token, api_server_port);
  switch (decision.action) {
    case GateDecision::Action::close:
      return;
    case GateDecision::Action::reply:
      send_http_reply(socket, decision.status, "application/json", decision.error_body);
      return;
    case GateDecision::Action::route: {
      const ProfileScope scope(decision.snapshot);
      const GuardedRequestMark mark(decision.guarded);
      ApiRequest request;
      request.method = decision.method;
      request.path = decision.path;
      request.query = decision.query;
      request.body = decision.body;
      request.raw = reader.bytes();
      request.header_end = reader.header_end();
      request.snapshot = decision.snapshot;
      request.socket = socket;
      route_api_request(socket, request);
      return;
    }
  }
}

}  // namespace

bool start_api_server() {
  desktop_token = make_random_token();
  if (desktop_token.empty()) return false;
  // A page that goes away mid-reply must be an ordinary send error, not a
  // signal that ends the program.
  net::ignore_sigpipe();
  int port = 0;
  const int listener = net::listen_on_loopback(port);
  if (listener == net::invalid_socket) return false;
  api_server_port = port;
  set_site_callback_port(port);
  try {
    std::thread(run_api_accept_loop, listener).detach();
  } catch (...) {
    net::close_socket(listener);
    return false;
  }
  return true;
}

void run_api_accept_loop(int listening_socket) {
  const net::UniqueSocket listener(listening_socket);
  ConnectionWorkers workers(serve_api_connection,
                            {.max_parked = max_parked_connection_threads,
                             .idle_timeout = connection_thread_idle_timeout,
                             .stack_bytes = connection_stack_bytes});
  // After a failure, trying again at once would fail again and spin: a
  // connection that cannot be accepted (no descriptor left) keeps the
  // listener readable. The flag is still checked as often.
  const auto pause_after_failure = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(accept_wait_ms));
  };
  while (app_running.load()) {
    const net::WaitResult ready = net::wait_readable(listener.get(), accept_wait_ms);
    if (ready == net::WaitResult::error) {
      pause_after_failure();
      continue;
    }
    if (ready != net::WaitResult::readable) continue;
    // Take every connection already waiting before the next wait: under load
    // this saves a wake-up per connection. The listener does not block, so
    // the loop ends as soon as the queue is empty.
    for (int taken = 0; taken < accept_batch && app_running.load(); ++taken) {
      bool failed = false;
      const int client = net::accept_connection(listener.get(), &failed);
      if (client == net::invalid_socket) {
        if (failed) pause_after_failure();
        break;
      }
      // The system refused a thread: drop this connection, keep serving.
      if (!workers.hand(client)) net::close_socket(client);
    }
  }
}

void serve_api_connection(int client_socket) {
  const net::UniqueSocket socket(client_socket);
  try {
    serve_one_request(socket.get());
  } catch (...) {
    // No reply is defined for a failure nothing answered; the connection is
    // closed and the program goes on.
  }
}

void send_http_reply(int socket, std::string_view status, std::string_view content_type,
                     std::string_view body) {
  static constexpr std::string_view stale_body = R"({"ok":false,"error":"profile_changed"})";
  if (is_request_profile_stale()) {
    status = "409 Conflict";
    content_type = "application/json";
    body = stale_body;
  }
  // Head and body leave together; whatever one call could not take is sent
  // on until all is out or the peer is gone, so a short first write never
  // leaves a head cut off before its body.
  const std::string head = format_reply_head(status, content_type, body.size());
  const long first = net::send_two(socket, head, body);
  if (first <= 0) return;
  std::size_t sent = static_cast<std::size_t>(first);
  while (sent < head.size()) {
    const long n = net::send_some(socket, head.data() + sent, head.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  sent -= head.size();
  while (sent < body.size()) {
    const long n = net::send_some(socket, body.data() + sent, body.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

namespace {

bool send_all(int socket, std::string_view bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const long n = net::send_some(socket, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool StreamedReply::start() {
  if (is_request_profile_stale()) return false;
  // The head leaves with the first piece.
  head_ = format_reply_head(status_, content_type_, std::nullopt);
  return true;
}

bool StreamedReply::write(std::string_view piece) {
  if (head_.empty()) return send_all(socket_, piece);
  const std::string head = std::move(head_);
  head_.clear();
  const long first = net::send_two(socket_, head, piece);
  if (first <= 0) return false;
  const auto sent = static_cast<std::size_t>(first);
  if (sent < head.size())
    return send_all(socket_, std::string_view(head).substr(sent)) && send_all(socket_, piece);
  return send_all(socket_, piece.substr(sent - head.size()));
}

void StreamedReply::finish(std::string_view piece) {
  if (!is_request_profile_stale()) write(piece);
}

}  // namespace kelvaris
