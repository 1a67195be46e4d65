#pragma once
// Fake outside peers for tests: an HTTP/HTTPS server with scripted replies and
// a recording forward proxy. Both listen on 127.0.0.1 only, on a free port.
//
//   kelvaris::fakes::FakeServer server(/*tls=*/true);
//   server.on("POST", "/v1/chat", Reply::json(200, R"({"ok":true})"));
//   server.on("GET", "/stream", Reply::stream({"data: 1\n\n", "data: 2\n\n"}, 50));
//   ScopedEnv ca("KELVARIS_CA_BUNDLE", test_ca_file());
//   ScopedEnv to("KELVARIS_CONNECT_TO", server.connect_to("api.openai.com", 443));
//   ... send to https://api.openai.com/v1/chat ...
//   server.requests()[0].header("authorization")
//
// TLS certificates come from a test authority made once per process
// (test_ca_file() is its PEM file). The server certificate covers
// test_tls_names() unless the server is given names of its own.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvaris::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: origin form, absolute URI, or host:port for CONNECT
  std::string version;
  HeaderList headers;  // in order, names as sent
  std::string body;    // de-chunked
  // The first header of that name (any case), or "".
  std::string header(const std::string& name) const;
  // The target up to its "?".
  std::string path() const;
};

// The requests as one JSON line of {"method","target","headers","body"}
// objects (invalid UTF-8 replaced), as the fake programs report them.
std::string recorded_requests_json(const std::vector<RecordedRequest>& requests);

struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase
  HeaderList headers;
  std::string body;
  // Streaming: when `chunks` is not empty it replaces `body`; each chunk is
  // written `chunk_delay_ms` after the previous one, as chunked transfer
  // encoding, or with neither length nor chunking and the connection closed
  // at the end (close_delimited).
  std::vector<std::string> chunks;
  int chunk_delay_ms = 0;
  bool close_delimited = false;
  int delay_ms = 0;            // before anything is written
  bool stall = false;          // after the request, write nothing until the server stops
  int stall_after_bytes = -1;  // write the head and this many body bytes, then stall
  bool close_after = false;    // "Connection: close" and close after the reply

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, std::string body);
  static Reply redirect(int status, std::string location);
  static Reply stream(std::vector<std::string> chunks, int delay_ms, bool close_delimited = false);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// Names the default server certificate covers: localhost, 127.0.0.1 and the
// public hosts of the outside services.
const std::vector<std::string>& test_tls_names();
// PEM file of the test certificate authority (made on first use).
const std::string& test_ca_file();

// A port on 127.0.0.1 that refuses connections (bound once, then closed).
int closed_loopback_port();

class FakeServer {
 public:
  explicit FakeServer(bool tls = false, std::vector<std::string> tls_names = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://..."
  std::string base_url() const;
  // The connect-to rule that sends host:port to this server.
  std::string connect_to(const std::string& host, int port) const;

  // Replies by method and path (target without query); "*" as method matches
  // any. Later rules replace earlier ones. Unmatched requests get 404.
  void on(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, Handler handler);
  void set_fallback(Handler handler);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests arrived (false after timeout_ms).
  bool wait_for_requests(std::size_t count, int timeout_ms) const;
  int connections() const { return connections_.load(); }

 private:
  struct Impl;
  void accept_loop();
  void serve(int fd);
  std::unique_ptr<Impl> impl_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool tls_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
};

struct ProxyRecord {
  std::string method;  // "CONNECT" or the forwarded method
  std::string target;  // "host:port" or the absolute URI
  HeaderList headers;
  std::string header(const std::string& name) const;
};

// A forward proxy that records what it is asked and passes requests on only
// to fake servers: route() says which 127.0.0.1 port stands for host:port.
// Requests for other hosts get 502.
class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void route(const std::string& host, int port, int local_port);
  std::vector<ProxyRecord> requests() const;

 private:
  void accept_loop();
  void serve(int fd);
  std::optional<int> local_port_for(const std::string& host, int port) const;
  mutable std::mutex mutex_;
  std::map<std::string, int> routes_;
  std::vector<ProxyRecord> records_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
};

// Sets (or with nullopt unsets) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kelvaris::fakes
