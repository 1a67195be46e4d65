// How much the page's relay route "/api/proxy" costs over fetching the same
// URL directly: a loopback fake serves a 1 MiB and a 16 MiB body; each is
// fetched through kelvaris-headless's relay and directly with libcurl, in the
// same run, and the medians are compared (targets: at most 1.5x for 1 MiB and
// 2x for 16 MiB).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/net.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/headless_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// A provider-like body: JSON lines with quotes and line breaks, which the
// relay has to escape, of exactly `size` bytes.
std::string make_body(std::size_t size) {
  const std::string line =
      R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"The quick brown fox jumps over the lazy dog."}}]})"
      "\n";
  std::string body;
  body.reserve(size);
  while (body.size() < size) body += line;
  body.resize(size);
  return body;
}

// Both clients receive the way a browser does: into one buffer sized from
// the announced length.
struct Received {
  CURL* curl;
  std::string body;
};

std::size_t append_bytes(char* data, std::size_t size, std::size_t count, void* out) {
  auto* received = static_cast<Received*>(out);
  if (received->body.empty()) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(received->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length > 0)
      received->body.reserve(static_cast<std::size_t>(length));
  }
  received->body.append(data, size * count);
  return size * count;
}

// Milliseconds for one direct fetch; the body is returned through `body`.
double fetch_direct(const std::string& url, std::string& body) {
  Received received{curl_easy_init(), {}};
  curl_easy_setopt(received.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(received.curl, CURLOPT_PROXY, "");
  curl_easy_setopt(received.curl, CURLOPT_WRITEFUNCTION, append_bytes);
  curl_easy_setopt(received.curl, CURLOPT_WRITEDATA, &received);
  const auto start = Clock::now();
  curl_easy_perform(received.curl);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  curl_easy_cleanup(received.curl);
  body = std::move(received.body);
  return ms;
}

// One whole exchange with the relay, read the way a browser reads (large
// buffers, no polling), so that the figure is the relay's and not the client's.
// A reply with a length is read into one buffer of that size; one that ends
// with the connection (a streamed reply) into a list of blocks, as a browser
// keeps a body of unknown length, joined only after the clock stopped.
struct Blocks {
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t last_used = 0;
};
constexpr std::size_t kBlock = 1 << 20;

std::string exchange(int port, const std::string& request, Blocks& rest) {
  rest = Blocks{};
  kelvaris::net::UniqueSocket socket(kelvaris::net::connect_loopback(port));
  if (!socket.valid()) return {};
  for (std::size_t sent = 0; sent < request.size();) {
    const long n =
        kelvaris::net::send_some(socket.get(), request.data() + sent, request.size() - sent);
    if (n <= 0) return {};
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  std::vector<char> buffer(1 << 16);
  // The head first, into a small buffer.
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const long n = kelvaris::net::receive_some(socket.get(), buffer.data(), buffer.size());
    if (n <= 0) return reply;
    reply.append(buffer.data(), static_cast<std::size_t>(n));
    head_end = reply.find("\r\n\r\n");
  }
  const std::size_t length = reply.find("Content-Length: ");
  if (length != std::string::npos && length < head_end) {
    reply.reserve(head_end + 4 + std::stoull(reply.substr(length + 16, 20)));
    std::vector<char> big(kBlock);
    for (;;) {
      const long n = kelvaris::net::receive_some(socket.get(), big.data(), big.size());
      if (n <= 0) return reply;
      reply.append(big.data(), static_cast<std::size_t>(n));
    }
  }
  for (;;) {
    if (rest.blocks.empty() || rest.last_used == kBlock) {
      rest.blocks.emplace_back(new char[kBlock]);
      rest.last_used = 0;
    }
    const long n = kelvaris::net::receive_some(socket.get(), rest.blocks.back().get() + rest.last_used,
                                               kBlock - rest.last_used);
    if (n <= 0) return reply;
    rest.last_used += static_cast<std::size_t>(n);
  }
}

void join(std::string& reply, const Blocks& rest) {
  for (std::size_t i = 0; i < rest.blocks.size(); ++i)
    reply.append(rest.blocks[i].get(), i + 1 == rest.blocks.size() ? rest.last_used : kBlock);
}

// Milliseconds for one relayed fetch, reply read whole; the relayed body is
// returned through `body`.
double fetch_relayed(const kelvaris::testing::HeadlessProcess& host, const std::string& url,
                     std::string& body) {
  const std::string payload = nlohmann::json{{"url", url}, {"method", "GET"}}.dump();
  const std::string request =
      "POST /api/proxy HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
      "\r\nX-Kelvaris-Desktop: " + host.token() +
      "\r\nX-Kelvaris-Profile: 1\r\nContent-Length: " + std::to_string(payload.size()) +
      "\r\n\r\n" + payload;
  Blocks rest;
  const auto start = Clock::now();
  std::string reply = exchange(host.port(), request, rest);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  join(reply, rest);
  const std::size_t head_end = reply.find("\r\n\r\n");
  body.clear();
  if (head_end != std::string::npos) {
    const nlohmann::json result = nlohmann::json::parse(reply.substr(head_end + 4), nullptr, false);
    if (result.is_object() && result.contains("body") && result["body"].is_string())
      body = result["body"].get<std::string>();
  }
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  kelvaris::fakes::FakeServer server(false);
  kelvaris::testing::HeadlessProcess host(
      KELVARIS_HEADLESS_PATH,
      {{"http_proxy", ""}, {"https_proxy", ""}, {"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""}});
  if (!host.ready()) {
    std::fprintf(stderr, "kelvaris-headless did not start: %s\n", host.ready_line().c_str());
    return 1;
  }

  struct Size {
    const char* name;
    std::size_t bytes;
    int runs;
    double target;
  };
  const Size sizes[] = {{"1 MiB", 1u << 20, 30, 1.5}, {"16 MiB", 16u << 20, 9, 2.0}};
  std::printf("%-7s %12s %12s %7s %7s\n", "body", "direct ms", "relay ms", "ratio", "target");
  for (const Size& size : sizes) {
    const std::string path = "/blob-" + std::to_string(size.bytes);
    const std::string expected = make_body(size.bytes);
    server.on("GET", path, kelvaris::fakes::Reply::text(200, expected, "application/json"));
    const std::string url = server.base_url() + path;

    std::vector<double> direct, relayed;
    std::string body;
    // One warm-up of each, then alternate so that both see the same machine
    // load.
    fetch_direct(url, body);
    fetch_relayed(host, url, body);
    for (int i = 0; i < size.runs; ++i) {
      direct.push_back(fetch_direct(url, body));
      if (body != expected) {
        std::fprintf(stderr, "direct fetch of %s returned the wrong body\n", size.name);
        return 1;
      }
      relayed.push_back(fetch_relayed(host, url, body));
      if (body != expected) {
        std::fprintf(stderr, "relayed fetch of %s returned the wrong body\n", size.name);
        return 1;
      }
    }
    const double direct_ms = median(direct);
    const double relayed_ms = median(relayed);
    const double ratio = relayed_ms / direct_ms;
    std::printf("%-7s %12.2f %12.2f %6.2fx %6.1fx%s\n", size.name, direct_ms, relayed_ms, ratio,
                size.target, ratio <= size.target ? "" : "  (missed)");
  }
  curl_global_cleanup();
  return 0;
}
