// The scripted HTTP/HTTPS fake server.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/fakes/fake_io.h"

namespace kelvaris::fakes {
namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  reply.body = std::move(body);
  return reply;
}

Reply Reply::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Reply Reply::redirect(int status, std::string location) {
  Reply reply = text(status, "moved");
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

Reply Reply::stream(std::vector<std::string> chunks, int delay_ms, bool close_delimited) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.chunks = std::move(chunks);
  reply.chunk_delay_ms = delay_ms;
  reply.close_delimited = close_delimited;
  return reply;
}

// The mutex guards the routes, the fallback, the records, the open descriptors and the thread
// list, which the test's thread, the accept thread and the connection threads share. The TLS
// context is set before the accept thread starts and only read until every thread has been joined.
struct FakeServer::Impl {
  mutable std::mutex mutex;
  // Signalled both for a new record and for the stop, so each waiter tests its own condition again
  // on waking.
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback;
  std::vector<RecordedRequest> records;
  // Descriptors that a serve() thread still owns. The destructor uses them to wake threads blocked
  // on a socket.
  std::set<int> open_fds;
  std::vector<std::thread> threads;
  SSL_CTX* tls = nullptr;

  // Sleeps, but wakes when the server stops; false then.
  bool pause(const std::atomic<bool>& stopping, int ms) {
    std::unique_lock lock(mutex);
    // wait_for returns the condition's value, so a full sleep gives false, which is negated to
    // true.
    return !changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping.load(); });
  }
};

FakeServer::FakeServer(bool tls, std::vector<std::string> tls_names)
    : impl_(std::make_unique<Impl>()), tls_(tls) {
  // TLS writes to a client that already left must not end the test run.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls)
    impl_->tls = detail::make_server_tls_context(tls_names.empty() ? test_tls_names() : tls_names);
  // Fills in port_ before the accept thread exists, so the thread and the caller of the
  // constructor both see the final port.
  listen_fd_ = detail::listen_loopback(port_);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeServer::~FakeServer() {
  {
    // The flag is set under the lock because accept_loop() tests it again under the same lock. A
    // new connection is therefore either in open_fds by now and shut down here, or it sees the
    // flag and is closed there. The lock also keeps pause() from missing the wake-up between its
    // test and its wait.
    std::lock_guard lock(impl_->mutex);
    stopping_ = true;
    // Shutdown ends blocked reads and writes but leaves the descriptor open, since its serve()
    // thread closes it.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->changed.notify_all();
  accept_thread_.join();
  ::close(listen_fd_);
  // No new threads start once the accept loop has ended.
  for (std::thread& thread : impl_->threads) thread.join();
  // Connections use the context until their threads end, so it is freed only after the joins.
  if (impl_->tls != nullptr) SSL_CTX_free(impl_->tls);
}

std::string FakeServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeServer::connect_to(const std::string& host, int port) const {
  return host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port_);
}

void FakeServer::on(const std::string& method, const std::string& path, Reply reply) {
  // The lambda holds its own copy of the reply and returns a fresh copy for each request.
  on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = std::move(handler);
}

void FakeServer::set_fallback(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

bool FakeServer::wait_for_requests(std::size_t count, int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  // Counts all requests since the server started, not just new ones, so a count already reached
  // returns true at once.
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->records.size() >= count; });
}

void FakeServer::accept_loop() {
  while (!stopping_) {
    // The short wait bounds how long the destructor's join can take, because the loop notices the
    // stop only between waits.
    if (!detail::wait_readable(listen_fd_, 50)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(impl_->mutex);
    if (stopping_) {
      ::close(fd);
      break;
    }
    // Counted on accept, so a connection whose TLS handshake fails later is included.
    ++connections_;
    impl_->open_fds.insert(fd);
    impl_->threads.emplace_back([this, fd] { serve(fd); });
  }
}

// Runs one connection on its own thread: read a request, record it, pick a handler, write the
// reply, and repeat while the connection is kept open. Leaving the loop by any path ends at the
// cleanup below the inner block.
void FakeServer::serve(int fd) {
  {
    detail::Connection connection(fd, impl_->tls);
    std::string buffer;
    RecordedRequest request;
    while (connection.handshake_ok() && !stopping_ &&
           detail::read_request(connection, buffer, request)) {
      Handler handler;
      {
        // The handler is copied under the lock and called after its release, so it may itself call
        // requests() or on() without a deadlock, and replacing a rule does not disturb a call in
        // progress.
        std::lock_guard lock(impl_->mutex);
        // Recorded before the reply is made, so wait_for_requests() can return while the client is
        // still waiting for its answer.
        impl_->records.push_back(request);
        auto it = impl_->routes.find({request.method, request.path()});
        // A rule for the exact method wins over a "*" rule for the same path, whichever was added
        // first.
        if (it == impl_->routes.end()) it = impl_->routes.find({"*", request.path()});
        if (it != impl_->routes.end())
          handler = it->second;
        else
          handler = impl_->fallback;
      }
      impl_->changed.notify_all();
      const Reply reply = handler ? handler(request) : Reply::text(404, "Not Found");

      if (reply.delay_ms > 0 && !impl_->pause(stopping_, reply.delay_ms)) break;
      if (reply.stall) {
        // A day stands for "until the server stops"; the destructor's signal ends the pause early.
        impl_->pause(stopping_, 24 * 3600 * 1000);
        break;
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         (reply.reason.empty() ? reason_phrase(reply.status) : reply.reason) +
                         "\r\n";
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      const bool streaming = !reply.chunks.empty();
      // A close-delimited stream has to close, since the end of the connection is the only mark of
      // the body's end.
      const bool closing = reply.close_after || (streaming && reply.close_delimited);
      if (streaming && !reply.close_delimited) head += "Transfer-Encoding: chunked\r\n";
      // A length given by the script is kept, which lets a test announce one that differs from the
      // body.
      if (!streaming && detail::header_value(reply.headers, "content-length").empty())
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      if (closing) head += "Connection: close\r\n";
      head += "\r\n";
      const bool has_body = request.method != "HEAD";

      if (!streaming) {
        if (reply.stall_after_bytes >= 0) {
          // A value above the body's size is cut to that size, and 0 sends the head alone. The
          // computed Content-Length still names the whole body, so with a body of 10 bytes and a
          // value of 4 the client waits for 6 more.
          const std::size_t part =
              std::min(reply.body.size(), static_cast<std::size_t>(reply.stall_after_bytes));
          connection.write_all(head + (has_body ? reply.body.substr(0, part) : ""));
          impl_->pause(stopping_, 24 * 3600 * 1000);
          break;
        }
        if (!connection.write_all(head + (has_body ? reply.body : ""))) break;
      } else {
        if (!connection.write_all(head)) break;
        bool good = true;
        for (std::size_t i = 0; good && i < reply.chunks.size(); ++i) {
          // The first chunk follows the head without a delay; the pause falls only between chunks.
          if (i > 0 && reply.chunk_delay_ms > 0 && !impl_->pause(stopping_, reply.chunk_delay_ms)) {
            good = false;
            break;
          }
          const std::string& chunk = reply.chunks[i];
          if (reply.close_delimited) {
            good = connection.write_all(chunk);
          } else if (!chunk.empty()) {
            // An empty chunk is skipped here because a size of zero would end the chunked body
            // early. Sizes are hexadecimal: a chunk of 26 bytes is sent after "1a".
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
            good = connection.write_all(size + chunk + "\r\n");
          }
        }
        if (!good) break;
        if (!reply.close_delimited && !connection.write_all("0\r\n\r\n")) break;
      }
      if (closing || detail::header_value(request.headers, "connection") == "close") break;
    }
  }
  // The connection object went out of scope above, before its descriptor is closed. Erasing and
  // closing under one lock keeps the destructor from shutting down a number the system has already
  // given to something else.
  std::lock_guard lock(impl_->mutex);
  impl_->open_fds.erase(fd);
  ::close(fd);
}

std::string recorded_requests_json(const std::vector<RecordedRequest>& requests) {
  nlohmann::json out = nlohmann::json::array();
  for (const RecordedRequest& r : requests) {
    nlohmann::json headers = nlohmann::json::object();
    // A repeated header name keeps only its last value in the JSON object.
    for (const auto& [name, value] : r.headers) headers[name] = value;
    out.push_back({{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvaris::fakes
