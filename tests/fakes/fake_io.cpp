// Sockets, TLS connections and HTTP/1.1 request parsing for the fakes.
#include "tests/fakes/fake_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace kelvaris::fakes {
namespace {

std::string lower(std::string text) {
  // tolower is undefined for most negative values, which bytes above 127 can give as plain char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  return detail::header_value(headers, name);
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

int closed_loopback_port() {
  // Port 0 lets the kernel choose a free port; the socket is closed without ever listening, so
  // connecting to that number is refused until something else takes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace detail {

std::string header_value(const HeaderList& headers, const std::string& name) {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (lower(key) == wanted) return value;
  return {};
}

int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  // getsockname has to follow bind, which replaces port 0 with a real number. Once listen
  // succeeds, clients can connect before anyone accepts.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("fake: listen");
  }
  port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // Timeout (0) and error (-1) both give false; a hangup counts as readable, and the read that
  // follows reports it.
  return ::poll(&p, 1, timeout_ms) > 0;
}

// The TLS handshake runs here and waits for the peer, so handshake_ok() is meaningful as soon as
// the object exists. The descriptor stays the caller's: the destructor does not close it.
Connection::Connection(int fd, SSL_CTX* tls) : fd_(fd) {
  if (tls == nullptr) return;
  ssl_ = SSL_new(tls);
  ok_ = ssl_ != nullptr && SSL_set_fd(ssl_, fd) == 1 && SSL_accept(ssl_) == 1;
}

Connection::~Connection() {
  if (ssl_ != nullptr) {
    if (ok_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
}

bool Connection::read_some(std::string& buffer) {
  char chunk[16384];
  if (ssl_ != nullptr) {
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool Connection::write_all(std::string_view data) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE that
      // could end the process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return true;
}

bool read_request(Connection& connection, std::string& buffer, RecordedRequest& request) {
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!connection.read_some(buffer)) return false;
  const std::string head = buffer.substr(0, head_end);
  buffer.erase(0, head_end + 4);

  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t first = request_line.find(' ');
  const std::size_t second = request_line.find(' ', first + 1);
  // Clears the headers and body of the previous request when the caller reuses the object.
  request = RecordedRequest{};
  request.method = request_line.substr(0, first);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
  request.target = request_line.substr(first + 1, second - first - 1);
  request.version = second == std::string::npos ? "" : request_line.substr(second + 1);
  // The head was cut before its last line break, so the final header finds npos and ends the loop.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos)
      request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }

  if (lower(request.header("transfer-encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t size_end;
      while ((size_end = buffer.find("\r\n")) == std::string::npos)
        if (!connection.read_some(buffer)) return false;
      // Parsing in base 16 stops at ';', so "1a;x=1" gives 26 and chunk extensions are ignored.
      const std::size_t size = std::strtoul(buffer.substr(0, size_end).c_str(), nullptr, 16);
      // Size line, data and both line breaks: "5" with "hello" needs 1 + 2 + 5 + 2 = 10 bytes. The
      // closing zero chunk takes its blank line along, which leaves the buffer at the next
      // request.
      while (buffer.size() < size_end + 2 + size + 2)
        if (!connection.read_some(buffer)) return false;
      request.body.append(buffer, size_end + 2, size);
      buffer.erase(0, size_end + 2 + size + 2);
      if (size == 0) break;  // trailers are not used by the clients under test
    }
  } else {
    // A missing length header parses as 0, so the body is empty and nothing more is read.
    const std::size_t length = std::strtoul(request.header("content-length").c_str(), nullptr, 10);
    while (buffer.size() < length)
      if (!connection.read_some(buffer)) return false;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
  }
  return true;
}

}  // namespace detail
}  // namespace kelvaris::fakes
