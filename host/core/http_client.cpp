// The program-wide HTTP client on libcurl. Each call makes its own handles and
// frees them before it returns; nothing is shared between calls.
#include "host/core/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <vector>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/agent_ports.h"

namespace kelvaris {
namespace {

constexpr const char* user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

constexpr const char* invalid_url_result = R"({"status":0,"error":"Invalid URL"})";
constexpr const char* guard_result = R"({"status":403,"error":"legacy_bridge_disabled"})";
constexpr const char* open_failed_result = R"({"status":0,"error":"WinHttpOpen failed"})";
constexpr const char* request_failed_result = R"({"status":0,"error":"WinHttpOpenRequest failed"})";
constexpr const char* network_failed_result = R"({"status":0,"error":"Network request failed"})";

// Sizes of the host and path buffers of the URL splitter, terminator excluded.
constexpr std::size_t max_host_length = 255;
constexpr std::size_t max_path_length = 2047;
// How many redirects one request follows before it counts as failed.
constexpr int max_redirects = 10;

constexpr std::array<const char*, 30> rate_limit_header_names{
    "retry-after",
    "x-ratelimit-limit",
    "x-ratelimit-remaining",
    "x-ratelimit-reset",
    "x-ratelimit-limit-requests",
    "x-ratelimit-remaining-requests",
    "x-ratelimit-reset-requests",
    "x-ratelimit-limit-tokens",
    "x-ratelimit-remaining-tokens",
    "x-ratelimit-reset-tokens",
    "anthropic-ratelimit-requests-limit",
    "anthropic-ratelimit-requests-remaining",
    "anthropic-ratelimit-requests-reset",
    "anthropic-ratelimit-tokens-limit",
    "anthropic-ratelimit-tokens-remaining",
    "anthropic-ratelimit-tokens-reset",
    "anthropic-ratelimit-input-tokens-limit",
    "anthropic-ratelimit-input-tokens-remaining",
    "anthropic-ratelimit-input-tokens-reset",
    "anthropic-ratelimit-output-tokens-limit",
    "anthropic-ratelimit-output-tokens-remaining",
    "anthropic-ratelimit-output-tokens-reset",
    "x-codex-primary-used-percent",
    "x-codex-primary-window-minutes",
    "x-codex-primary-reset-at",
    "x-codex-primary-reset-after-seconds",
    "x-codex-secondary-used-percent",
    "x-codex-secondary-window-minutes",
    "x-codex-secondary-reset-at",
    "x-codex-secondary-reset-after-seconds",
};

// --- URL splitting ------------------------------------------------------------
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

struct Target {
  UrlHandle url;
  std::string scheme;  // "http" or "https"
  std::string host;    // as written; IPv6 addresses in brackets
  int port = 0;        // the written port, else the scheme's default
};

// Splits an absolute http(s) URL the way the request will use it: libcurl
// sends exactly what was checked here. User names and passwords in the URL
// are dropped, as the platform's URL splitter did not send them either.
std::optional<Target> split_url(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Target target;
  target.scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (target.scheme != "http" && target.scheme != "https") return std::nullopt;
  target.host = url_part(url.get(), CURLUPART_HOST);
  if (target.host.empty() || target.host.size() > max_host_length) return std::nullopt;
  const std::string port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  target.port = std::atoi(port.c_str());
  if (target.port < 0 || target.port > 65535) return std::nullopt;
  std::string path = url_part(url.get(), CURLUPART_PATH);
  const std::string query = url_part(url.get(), CURLUPART_QUERY);
  const std::string fragment = url_part(url.get(), CURLUPART_FRAGMENT);
  std::size_t path_length = path.size();
  if (!query.empty()) path_length += 1 + query.size();
  if (!fragment.empty()) path_length += 1 + fragment.size();
  if (path_length > max_path_length) return std::nullopt;
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  target.url = std::move(url);
  return target;
}

bool is_loopback_host(std::string_view host) {
  return equals_ignoring_ascii_case(host, "localhost") || host == "::1" || host == "[::1]" ||
         host.substr(0, 4) == "127.";
}

// --- Proxies -------------------------------------------------------------------
// True when the proxy text names an agent-server port: a colon and one to
// five digits that ";", a blank, a tab, "/" or the end follows.
bool proxy_names_agent_port(const std::string& proxy) {
  static const std::regex port_pattern(":([0-9]{1,5})(?=[; \t/]|$)", std::regex::ECMAScript);
  for (auto it = std::sregex_iterator(proxy.begin(), proxy.end(), port_pattern);
       it != std::sregex_iterator(); ++it) {
    const int port = std::atoi((*it)[1].str().c_str());
    if (port >= 1 && is_agent_server_port(port)) return true;
  }
  return false;
}

// The proxy for a target scheme from a proxy list ("host:port",
// "http://host:port", several separated by ";" or blanks of which the first
// counts, or "http=host:port;https=host:port" by scheme) in libcurl's form
// "http://host:port" (default port 80); "" for a direct connection; nullopt
// when the entry cannot be used.
std::optional<std::string> pick_proxy(std::string_view list, std::string_view scheme) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ';' || list[i] == ' ' || list[i] == '\t') {
      if (i > start) entries.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string_view chosen;
  bool by_scheme = false;
  for (std::string_view entry : entries) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    by_scheme = true;
    if (equals_ignoring_ascii_case(entry.substr(0, equals), scheme)) chosen = entry.substr(equals + 1);
  }
  if (!by_scheme && !entries.empty()) chosen = entries.front();
  if (chosen.empty()) return std::string();

  if (const std::size_t sep = chosen.find("://"); sep != std::string_view::npos)
    chosen = chosen.substr(sep + 3);
  if (const std::size_t slash = chosen.find('/'); slash != std::string_view::npos)
    chosen = chosen.substr(0, slash);
  // Nothing that libcurl would read as a query, fragment or separator, so
  // the proxy used is the one whose port was checked.
  for (char c : chosen) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '?' || c == '#' || c == '\\') return std::nullopt;
  }
  const std::size_t at = chosen.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? chosen : chosen.substr(at + 1);
  if (host_port.empty()) return std::nullopt;
  const std::size_t bracket = host_port.rfind(']');
  const std::size_t colon = host_port.rfind(':');
  const bool has_port =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  std::string out = "http://" + std::string(chosen);
  if (has_port) {
    const std::string_view digits = host_port.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    for (char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    const int port = std::atoi(std::string(digits).c_str());
    if (port < 1 || port > 65535) return std::nullopt;
  } else {
    out += ":80";
  }
  return out;
}

const char* first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

// --- One exchange ----------------------------------------------------------------
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool is_followed_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The result text up to the body's escaped bytes.
std::string result_head(int status) { return "{\"status\":" + std::to_string(status) + ",\"body\":\""; }

// The escaped result goes to the stream in pieces of about this size; a
// result that stays smaller is answered whole.
constexpr std::size_t stream_piece_bytes = 128 << 10;

struct Exchange {
  CurlTransferSetup* setup = nullptr;
  int status = 0;             // of the last status line seen
  bool final_status = false;  // that status is not 1xx
  bool headers_done = false;  // a final response's header section ended
  CURL* handle = nullptr;
  std::string body;
  // Escaping as the body arrives: for a response whose result is certain to
  // be the answer (no redirect will be followed), the result text is made
  // while the body is received instead of after it, and handed on in pieces
  // when there is a stream to take them.
  HttpResultStream* stream = nullptr;
  bool follow_redirects = false;
  bool decided = false;    // the first body byte settled how the body is kept
  bool escaping = false;   // `escaped` holds the result's head and escaped body (unsent part)
  bool streaming = false;  // the stream started: part of the text is gone
  bool stream_refused = false;
  bool stream_broken = false;
  bool out_of_memory = false;
  std::string escaped;
};

// A body of announced length is received into one buffer instead of growing
// by copies; the reservation is capped, so a false length costs little.
void reserve_announced_body(Exchange& exchange) {
  constexpr curl_off_t reserve_limit = curl_off_t{64} << 20;
  curl_off_t length = -1;
  if (curl_easy_getinfo(exchange.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length <= 0)
    return;
  try {
    exchange.body.reserve(static_cast<std::size_t>(std::min(length, reserve_limit)));
  } catch (const std::bad_alloc&) {
    // The body then grows as it arrives.
  }
}

void start_escaping(Exchange& exchange) {
  exchange.escaping = true;
  // The head goes in first: assigning a text afterwards would swap the
  // reserved buffer away.
  exchange.escaped = result_head(exchange.status);
  if (exchange.stream == nullptr) {
    // Escaped into one buffer: room for the announced length plus escapes.
    curl_off_t length = -1;
    constexpr curl_off_t reserve_limit = curl_off_t{64} << 20;
    if (curl_easy_getinfo(exchange.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length > 0) {
      const auto capped = static_cast<std::size_t>(std::min(length, reserve_limit));
      // The escaper asks for a quarter more than each piece as room; what is
      // reserved and never written is never touched.
      exchange.escaped.reserve(capped + capped / 4 + 1024);
    }
  } else {
    exchange.escaped.reserve(stream_piece_bytes + stream_piece_bytes / 2);
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view piece(data, size * count);
  try {
    if (!exchange->decided) {
      exchange->decided = true;
      if (!(exchange->follow_redirects && is_followed_status(exchange->status)))
        start_escaping(*exchange);
    }
    if (!exchange->escaping) {
      exchange->body.append(piece);
      return piece.size();
    }
    append_json_escaped(exchange->escaped, piece);
  } catch (const std::bad_alloc&) {
    exchange->out_of_memory = true;
    return 0;  // ends the transfer
  }
  if (exchange->stream == nullptr || exchange->escaped.size() < stream_piece_bytes)
    return piece.size();
  if (!exchange->streaming && !exchange->stream_refused) {
    exchange->streaming = exchange->stream->start();
    exchange->stream_refused = !exchange->streaming;
  }
  if (!exchange->streaming) return piece.size();
  if (!exchange->stream->write(exchange->escaped)) {
    exchange->stream_broken = true;
    return 0;
  }
  exchange->escaped.clear();
  return piece.size();
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  exchange->setup->note_activity();
  if (line.substr(0, 5) == "HTTP/") {
    const std::size_t space = line.find(' ');
    exchange->status = space == std::string_view::npos ? 0 : std::atoi(line.data() + space + 1);
    exchange->final_status = exchange->status >= 200;
    exchange->headers_done = false;
  } else if ((line == "\r\n" || line == "\n") && exchange->final_status) {
    exchange->headers_done = true;
    // A body that is escaped as it arrives (see on_body) needs no buffer of its own.
    if (exchange->follow_redirects && is_followed_status(exchange->status))
      reserve_announced_body(*exchange);
  }
  return size * count;
}

// The first response header of that name, cut at its first NUL; "" when
// absent. (Some libcurl versions leave the CR of an empty value in place.)
std::string response_header(CURL* curl, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
      header == nullptr || header->value == nullptr)
    return {};
  return trim_whitespace(header->value);
}

// The header block's lines, split at every CR and LF (so no line can carry a
// line break onto the wire), trimmed, empty ones left out.
std::vector<std::string> header_lines(std::string_view block) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= block.size()) {
    std::size_t end = block.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = block.size();
    std::string line = trim_whitespace(block.substr(start, end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string header_name(const std::string& line) {
  const std::size_t colon = line.find(':');
  return colon == std::string::npos ? std::string()
                                    : trim_whitespace(std::string_view(line).substr(0, colon));
}

bool header_block_sets(std::string_view block, std::string_view name) {
  for (const std::string& line : header_lines(block))
    if (equals_ignoring_ascii_case(header_name(line), name)) return true;
  return false;
}

// The request headers for libcurl: the caller's lines, then blanks for what
// libcurl would add on its own but the request must not carry.
curl_slist* build_header_list(std::string_view block, bool has_body) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  for (std::string line : header_lines(block)) {
    const std::string name = header_name(line);
    if (name.empty()) continue;
    // "Name:" would remove a header in libcurl; "Name;" sends it empty.
    if (trim_whitespace(std::string_view(line).substr(line.find(':') + 1)).empty())
      line = name + ";";
    add(line);
  }
  add("Expect:");
  if (!header_block_sets(block, "Accept")) add("Accept:");
  if (has_body && !header_block_sets(block, "Content-Type")) add("Content-Type:");
  return list;
}

bool is_http_token(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

struct Hop {
  bool transport_ok = false;  // a response's header section arrived
  int status = 0;
  std::string body;
  // Set when the body was escaped as it arrived: `escaped` then holds the
  // result's head and escaped body in place of `body` (only the part not yet
  // streamed when `streamed`).
  bool escaped_result = false;
  bool streamed = false;
  bool stream_broken = false;
  std::string escaped;
  std::string redirect_url;
  std::string retry_after, ratelimit_reset, ratelimit_reset_after, ratelimit_remaining;
  nlohmann::json headers = nlohmann::json::object();
  bool open_failed = false;
};

Hop exchange_once(const Target& target, const std::string& method, const std::string& header_block,
                  const std::string& body, const std::string& proxy_list, bool system_proxy,
                  const HttpTimeouts& timeouts, bool follow_redirects, HttpResultStream* stream) {
  Hop hop;
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) {
    hop.open_failed = true;
    return hop;
  }
  CURL* h = curl.get();
  Exchange exchange;
  exchange.handle = h;
  CurlTransferSetup setup(h, timeouts);
  exchange.setup = &setup;
  exchange.follow_redirects = follow_redirects;
  exchange.stream = stream;

  std::optional<std::string> proxy =
      is_loopback_host(target.host) ? std::string() : pick_proxy(proxy_list, target.scheme);
  if (!proxy) return hop;  // an unusable proxy fails like an unreachable one
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());  // "" also keeps libcurl off the variables
  curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  const char* no_proxy = system_proxy ? first_env({"no_proxy", "NO_PROXY"}) : nullptr;
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy != nullptr ? no_proxy : "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(h, CURLOPT_CURLU, target.url.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(build_header_list(header_block, !body.empty()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  if (!setup.ok()) {
    hop.open_failed = true;
    return hop;
  }

  curl_easy_perform(h);
  if (exchange.out_of_memory) throw std::bad_alloc();
  hop.streamed = exchange.streaming;
  hop.stream_broken = exchange.stream_broken;
  // A failure after the header section keeps the status and the body read so far.
  if (!exchange.headers_done) return hop;
  hop.transport_ok = true;
  hop.status = exchange.status;
  hop.body = std::move(exchange.body);
  hop.escaped_result = exchange.escaping;
  hop.escaped = std::move(exchange.escaped);
  char* redirect = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr)
    hop.redirect_url = redirect;
  hop.retry_after = response_header(h, "Retry-After");
  hop.ratelimit_reset = response_header(h, "X-RateLimit-Reset");
  hop.ratelimit_reset_after = response_header(h, "X-RateLimit-Reset-After");
  hop.ratelimit_remaining = response_header(h, "X-RateLimit-Remaining");
  for (const char* name : rate_limit_header_names) {
    std::string value = response_header(h, name);
    if (!value.empty()) hop.headers[name] = std::move(value);
  }
  return hop;
}

// The caller's header lines without those that must not reach another origin.
std::string without_credentials(std::string_view block) {
  std::string out;
  for (const std::string& line : header_lines(block)) {
    const std::string name = header_name(line);
    if (equals_ignoring_ascii_case(name, "Authorization") || equals_ignoring_ascii_case(name, "Cookie"))
      continue;
    out += line + "\r\n";
  }
  return out;
}

// The result text (HttpResult); for a streamed hop only its part not yet sent.
std::string build_result(Hop& hop) {
  // The body can be many megabytes: it is escaped straight into the result.
  std::string out;
  if (hop.escaped_result) {
    out = std::move(hop.escaped);
  } else {
    out.reserve(hop.body.size() + hop.body.size() / 8 + 1024);
    out = result_head(hop.status);
    append_json_escaped(out, hop.body);
  }
  out += '"';
  auto add = [&out](const char* key, const std::string& value) {
    if (value.empty()) return;
    out += std::string(",\"") + key + "\":\"";
    append_json_escaped(out, value);
    out += '"';
  };
  add("retryAfter", hop.retry_after);
  add("rateLimitReset", hop.ratelimit_reset);
  add("rateLimitResetAfter", hop.ratelimit_reset_after);
  add("rateLimitRemaining", hop.ratelimit_remaining);
  if (!hop.headers.empty())
    out += ",\"headers\":" +
           hop.headers.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += "}";
  return out;
}

// The hop's result as the answer: completes a streamed text on its stream
// (the answer is then empty), else returns it whole.
std::string answer_with(Hop& hop, HttpResultStream* stream) {
  if (hop.stream_broken) return {};
  if (!hop.streamed) return build_result(hop);
  stream->finish(build_result(hop));
  return {};
}

std::string send_request(const std::string& url, std::string method,
                         const std::string& header_block, const std::string& body,
                         std::string proxy, int timeout_ms, bool follow_redirects, bool guard,
                         HttpResultStream* stream) {
  std::optional<Target> target = split_url(url);
  if (!target) return invalid_url_result;
  if (guard && is_agent_server_port(target->port)) return guard_result;
  if (guard) follow_redirects = false;

  bool system_proxy = false;
  if (is_loopback_host(target->host)) {
    proxy.clear();
  } else if (proxy.empty()) {
    proxy = get_system_proxy();
    system_proxy = true;
  }
  if (guard && !proxy.empty() && proxy_names_agent_port(proxy)) return guard_result;

  if (method.empty()) method = "POST";
  if (!is_http_token(method)) return request_failed_result;
  const HttpTimeouts timeouts = make_http_timeouts(timeout_ms);

  std::string headers = header_block;
  std::string payload = body;
  for (int redirects = 0;; ++redirects) {
    Hop hop = exchange_once(*target, method, headers, payload, proxy, system_proxy, timeouts,
                            follow_redirects, stream);
    if (hop.open_failed) return open_failed_result;
    if (!hop.transport_ok) return network_failed_result;
    if (!follow_redirects || !is_followed_status(hop.status) || hop.redirect_url.empty())
      return answer_with(hop, stream);
    std::optional<Target> next = split_url(hop.redirect_url);
    // Never from https down to http; a target that cannot be used is not
    // followed either, and the redirect itself is the answer.
    if (!next || (target->scheme == "https" && next->scheme == "http"))
      return answer_with(hop, stream);
    if (redirects == max_redirects) return network_failed_result;
    if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      payload.clear();
    }
    if (next->scheme != target->scheme || !equals_ignoring_ascii_case(next->host, target->host) ||
        next->port != target->port)
      headers = without_credentials(headers);
    target = std::move(next);
  }
}

}  // namespace

std::string send_http_request(std::string_view url, std::string_view method,
                              std::string_view header_block, std::string_view body,
                              std::string_view proxy, int timeout_ms, bool follow_redirects,
                              bool guard) {
  try {
    return send_request(std::string(url), std::string(method), std::string(header_block),
                        std::string(body), std::string(proxy), timeout_ms, follow_redirects, guard,
                        nullptr);
  } catch (...) {
    // Out of memory or a library failure: the caller still gets a result text.
    return network_failed_result;
  }
}

std::string send_http_request_streaming(std::string_view url, std::string_view method,
                                        std::string_view header_block, std::string_view body,
                                        std::string_view proxy, int timeout_ms,
                                        bool follow_redirects, bool guard,
                                        HttpResultStream& stream) {
  // Notes whether any of the text went out, which a failure cannot take back.
  class Tracked : public HttpResultStream {
   public:
    explicit Tracked(HttpResultStream& inner) : inner_(inner) {}
    bool start() override { return started_ = inner_.start(); }
    bool write(std::string_view piece) override { return inner_.write(piece); }
    void finish(std::string_view piece) override { inner_.finish(piece); }
    bool started() const { return started_; }

   private:
    HttpResultStream& inner_;
    bool started_ = false;
  } tracked(stream);
  try {
    return send_request(std::string(url), std::string(method), std::string(header_block),
                        std::string(body), std::string(proxy), timeout_ms, follow_redirects, guard,
                        &tracked);
  } catch (...) {
    // As above, unless part of the text is already gone: it then stays cut off.
    return tracked.started() ? std::string() : std::string(network_failed_result);
  }
}

int send_http_request_unpacked(std::string_view url, std::string_view method,
                               std::string_view header_block, std::string_view body,
                               std::string& out_body, int timeout_ms, nlohmann::json* out_headers) {
  const std::string result =
      send_http_request(url, method, header_block, body, "", timeout_ms, true, false);
  const int status = parse_json_int_field(result, "status");
  out_body = parse_json_string_field(result, "body");
  if (out_body.empty() && status == 0) out_body = parse_json_string_field(result, "error");
  if (out_headers != nullptr) {
    *out_headers = nlohmann::json::object();
    nlohmann::json parsed = nlohmann::json::parse(result, nullptr, false);
    if (parsed.is_discarded()) {
      // A body that is not UTF-8 makes the whole text unparsable; the headers
      // object (always the last member, written as valid UTF-8) still is.
      const std::size_t at = result.rfind(",\"headers\":{");
      if (at != std::string::npos && result.back() == '}')
        parsed = nlohmann::json::parse(
            std::string_view(result).substr(at + 11, result.size() - at - 12), nullptr, false);
      if (parsed.is_object()) *out_headers = std::move(parsed);
    } else if (parsed.is_object() && parsed.contains("headers") && parsed["headers"].is_object()) {
      *out_headers = parsed["headers"];
    }
  }
  return status;
}

std::string get_system_proxy() {
  // The proxy serves every scheme, as one system proxy does: the https
  // setting first, then the http one, then the catch-all.
  const char* value = first_env(
      {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  return value == nullptr ? std::string() : trim_whitespace(value);
}

bool is_agent_server_port(int port) {
  if (port <= 0) return false;
  if (port == 4096 || port == 4196) return true;
  if (port == load_agent_server_port(opencode_dir, 4096)) return true;
  return port == load_agent_server_port(antigravity_dir, 4196);
}

std::optional<CheckedHttpsUrl> check_https_url(std::string_view text) {
  // Bytes that parsers disagree on ("\" is "/" to a browser, white space and
  // control bytes are dropped or kept) could make another program see another
  // host than the one checked here.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || byte <= 0x20 || byte == 0x7f) return std::nullopt;
  }
  const UrlHandle parsed(curl_url());
  if (!parsed) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(parsed.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (!equals_ignoring_ascii_case(url_part(parsed.get(), CURLUPART_SCHEME), "https") ||
      url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) != "443")
    return std::nullopt;
  char* credential = nullptr;
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    const CURLUcode code = curl_url_get(parsed.get(), part, &credential, 0);
    curl_free(credential);
    credential = nullptr;
    if (code == CURLUE_OK) return std::nullopt;
  }
  CheckedHttpsUrl checked{url_part(parsed.get(), CURLUPART_URL), url_part(parsed.get(), CURLUPART_HOST)};
  if (checked.url.empty() || checked.host.empty()) return std::nullopt;
  return checked;
}

}  // namespace kelvaris
