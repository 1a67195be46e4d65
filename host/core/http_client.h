#pragma once
// The program-wide HTTP client: every outgoing HTTP(S) request goes through
// send_http_request, which answers one JSON text (HttpResult).
#include <curl/curl.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <functional>
#include <string_view>

namespace kelvaris {

// url: absolute http(s) URL; method: empty means "POST"; header_block: extra
// header lines joined with CR LF; proxy: empty means the system proxy;
// timeout_ms below 1 means the defaults; guard refuses the local agent-server ports.
std::string send_http_request(std::string_view url, std::string_view method,
                              std::string_view header_block, std::string_view body,
                              std::string_view proxy, int timeout_ms, bool follow_redirects,
                              bool guard);

// Where a result text goes while the response body is still arriving.
class HttpResultStream {
 public:
  virtual ~HttpResultStream() = default;
  // Called once before the first piece. False: the result is kept and
  // returned whole instead.
  virtual bool start() = 0;
  // False when the text can no longer be delivered; the transfer then stops.
  virtual bool write(std::string_view piece) = 0;
  // The last piece, which completes the text.
  virtual void finish(std::string_view piece) = 0;
};

// As send_http_request, but once the response is known to be the final one
// and its result text outgrows a small buffer, the text goes to `stream` in
// pieces while the body is still arriving (the same bytes as the whole text).
// Returns the whole result text when none of it went to the stream, else an
// empty text (also when the stream failed part-way).
std::string send_http_request_streaming(std::string_view url, std::string_view method,
                                        std::string_view header_block, std::string_view body,
                                        std::string_view proxy, int timeout_ms,
                                        bool follow_redirects, bool guard,
                                        HttpResultStream& stream);

// The status (-1 when the result has none); out_body gets "body", or "error"
// when the body is empty and the status is 0; out_headers (when given) the
// "headers" object or {}. System proxy, redirects followed, guard off.
int send_http_request_unpacked(std::string_view url, std::string_view method,
                               std::string_view header_block, std::string_view body,
                               std::string& out_body, int timeout_ms,
                               nlohmann::json* out_headers = nullptr);

// An https URL on port 443 without user name or password, and without "\",
// white space or control bytes that two URL parsers could read apart: the URL
// as libcurl's parser writes it back (what any other program should be given)
// and its host. Nothing for anything else.
struct CheckedHttpsUrl {
  std::string url;
  std::string host;
};
std::optional<CheckedHttpsUrl> check_https_url(std::string_view text);

// The user's proxy from the standard proxy environment variables, or "".
std::string get_system_proxy();

// True for the local agent servers' fixed and configured ports.
bool is_agent_server_port(int port);

// --- Shared by every libcurl user of the program ----------------------------
// Per-phase limits in milliseconds. A timeout below 1 gives 15,000 for name
// resolution, connecting and sending and 120,000 for receiving; otherwise
// every phase gets the timeout.
struct HttpTimeouts {
  int resolve_ms = 15000;
  int connect_ms = 15000;
  int send_ms = 15000;
  int receive_ms = 120000;
};
HttpTimeouts make_http_timeouts(int timeout_ms);

// Applies to one easy handle what every transfer of the program shares: only
// http and https, the extra certificate authority of the "ca_bundle" setting
// next to the system's (TLS checks stay on), the "connect_to" rules, no
// signals, and the phase limits: resolving plus connecting (TLS handshake
// included) is bounded by CURLOPT_CONNECTTIMEOUT_MS; afterwards the transfer
// ends when no byte moves for send_ms while the body is being sent, or for
// receive_ms otherwise. There is no overall limit, so a stream that keeps
// sending is never cut. Keep the object alive until the transfer is over; it
// owns the progress callback and the lists handed to libcurl. Callers that
// need a progress callback of their own must not replace it. The proxy is not
// set here: libcurl would read the proxy variables itself, so each caller
// sets CURLOPT_PROXY ("" for a direct connection).
class CurlTransferSetup {
 public:
  CurlTransferSetup(CURL* curl, const HttpTimeouts& timeouts);
  ~CurlTransferSetup();
  CurlTransferSetup(const CurlTransferSetup&) = delete;
  CurlTransferSetup& operator=(const CurlTransferSetup&) = delete;

  // False when an option could not be set (out of memory).
  bool ok() const { return ok_; }
  // True once the transfer was ended for lack of progress.
  bool stalled() const { return stalled_; }
  // Counts as progress (header callbacks call it; body bytes count anyway).
  void note_activity() { last_activity_ = std::chrono::steady_clock::now(); }
  // Asked on every progress call; true ends the transfer.
  void set_cancel_check(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

 private:
  static int on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                         curl_off_t ulnow);
  CURL* curl_;
  HttpTimeouts timeouts_;
  curl_slist* connect_to_ = nullptr;
  std::string extra_ca_;  // the "ca_bundle" setting, read by the TLS set-up
  bool ok_ = true;
  bool stalled_ = false;
  curl_off_t last_dl_ = 0, last_ul_ = 0;
  std::chrono::steady_clock::time_point last_activity_;
  std::function<bool()> cancelled_;
};

}  // namespace kelvaris
