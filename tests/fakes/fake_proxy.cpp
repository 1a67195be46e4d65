// The recording forward proxy (CONNECT tunnels and absolute-URI requests),
// and ScopedEnv.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <tuple>

#include "tests/fakes/fake_io.h"

namespace kelvaris::fakes {
namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies bytes both ways until one side closes.
void pump(int a, int b) {
  char chunk[16384];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hangups and errors are read as well: recv then gives 0 or -1 and ends the tunnel, where
      // skipping them would make poll return at once, over and over.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(chunk, static_cast<std::size_t>(n))))
        return;
    }
  }
}

// "host:port" (IPv6 in brackets) split; the port defaults to `default_port`.
std::pair<std::string, int> split_authority(const std::string& authority, int default_port) {
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  // A colon inside the brackets belongs to the address: "[::1]" keeps the default port, "[::1]:81"
  // gives "[::1]" and 81. The brackets stay, so route() must be given them too.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
    return {authority, default_port};
  return {authority.substr(0, colon), std::atoi(authority.c_str() + colon + 1)};
}

}  // namespace

std::string ProxyRecord::header(const std::string& name) const {
  return detail::header_value(headers, name);
}

FakeProxy::FakeProxy() {
  listen_fd_ = detail::listen_loopback(port_);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeProxy::~FakeProxy() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutdown wakes threads blocked on these sockets but leaves closing to serve(), which drops a
    // descriptor from the list and closes it under this same lock, so no reused number is hit.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The accept loop ends first, so threads_ no longer grows while it is joined. The lock is
  // released by now because serve() needs it to finish.
  accept_thread_.join();
  ::close(listen_fd_);
  for (std::thread& thread : threads_) thread.join();
}

void FakeProxy::route(const std::string& host, int port, int local_port) {
  std::lock_guard lock(mutex_);
  routes_[host + ":" + std::to_string(port)] = local_port;
}

std::vector<ProxyRecord> FakeProxy::requests() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::optional<int> FakeProxy::local_port_for(const std::string& host, int port) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(host + ":" + std::to_string(port));
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

void FakeProxy::accept_loop() {
  while (!stopping_) {
    // The short wait lets the loop notice stopping_; a bare accept would block for as long as no
    // client comes.
    if (!detail::wait_readable(listen_fd_, 50)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Checked again under the lock: the destructor may have gone through open_fds_ since the wait,
    // and a connection added now would never be shut down, so joining its thread could hang.
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeProxy::serve(int fd) {
  int upstream = -1;
  {
    detail::Connection client(fd, nullptr);
    std::string buffer;
    RecordedRequest request;
    if (detail::read_request(client, buffer, request)) {
      ProxyRecord record{request.method, request.target, request.headers};
      {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
      }
      std::string host, path = "/";
      int port = 0;
      if (request.method == "CONNECT") {
        std::tie(host, port) = split_authority(request.target, 443);
      } else if (request.target.rfind("http://", 0) == 0) {
        // After the scheme, "a.test:81/x" has its slash at 9, which gives host "a.test", port 81
        // and path "/x". Targets of other forms leave the host empty and end in the 502.
        const std::string rest = request.target.substr(7);
        const std::size_t slash = rest.find('/');
        std::tie(host, port) = split_authority(rest.substr(0, slash), 80);
        if (slash != std::string::npos) path = rest.substr(slash);
      }
      // Only hosts given to route() lead anywhere, and then to a local port; no name is looked up.
      const std::optional<int> local = host.empty() ? std::nullopt : local_port_for(host, port);
      if (local) upstream = detail::connect_loopback(*local);
      if (upstream >= 0) {
        std::lock_guard lock(mutex_);
        open_fds_.push_back(upstream);
      }
      if (upstream < 0) {
        client.write_all(
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else if (request.method == "CONNECT") {
        // The buffer may already hold bytes the client sent after its CONNECT head; they go
        // upstream before pump(), which reads only from the sockets.
        if (client.write_all("HTTP/1.1 200 Connection established\r\n\r\n") &&
            send_all(upstream, buffer))
          pump(fd, upstream);
      } else {
        std::string forwarded = request.method + " " + path + " " + request.version + "\r\n";
        for (const auto& [name, value] : request.headers) {
          const std::string lowered = [&] {
            std::string s = name;
            for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
          }();
          // Headers meant for this hop are dropped. read_request() has already joined any chunks,
          // so the length is written anew from the body.
          if (lowered.rfind("proxy-", 0) == 0 || lowered == "connection" ||
              lowered == "transfer-encoding" || lowered == "content-length")
            continue;
          forwarded += name + ": " + value + "\r\n";
        }
        // Closing is requested so that the server ends the stream after its answer, which is what
        // stops pump().
        forwarded += "Content-Length: " + std::to_string(request.body.size()) +
                     "\r\nConnection: close\r\n\r\n" + request.body;
        if (send_all(upstream, forwarded)) pump(fd, upstream);
      }
    }
  }
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
  if (upstream >= 0) {
    std::erase(open_fds_, upstream);
    ::close(upstream);
  }
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, since setenv may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  // A variable that was unset before is unset again, not left as an empty string.
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace kelvaris::fakes
