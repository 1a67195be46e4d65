#pragma once
// Socket and TLS plumbing shared by the fake peers (not for tests themselves).
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace kelvaris::fakes::detail {

// A listening socket on 127.0.0.1 with a free port; throws on failure.
int listen_loopback(int& port);
// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);
// Waits up to timeout_ms for the socket to be readable.
bool wait_readable(int fd, int timeout_ms);

// One accepted connection, plain or TLS.
class Connection {
 public:
  Connection(int fd, SSL_CTX* tls);  // tls null: plain
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool handshake_ok() const { return ok_; }
  // Appends what arrives; false at the end of the stream or on an error.
  bool read_some(std::string& buffer);
  bool write_all(std::string_view data);

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

// Reads one request (head and body, chunked or by length) from the
// connection; `buffer` keeps bytes that belong to the next request. False when
// the stream ended first.
bool read_request(Connection& connection, std::string& buffer, RecordedRequest& request);

std::string header_value(const HeaderList& headers, const std::string& name);

// A TLS server context whose certificate, signed by the test authority,
// covers `names`.
SSL_CTX* make_server_tls_context(const std::vector<std::string>& names);

}  // namespace kelvaris::fakes::detail
