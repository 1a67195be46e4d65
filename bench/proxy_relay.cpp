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
// the announced length. Each side keeps its receiving memory from one fetch to
// the next (the warm-up fetch touches it first): a fresh megabyte costs about
// 250 first-touch page faults, milliseconds on a virtual machine, and only
// one side would pay them when the allocator hands the other its last buffer
// back.
struct Received {
  CURL* curl = nullptr;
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

// Milliseconds for one direct fetch; the body is left in `received.body`.
double fetch_direct(const std::string& url, Received& received) {
  received.curl = curl_easy_init();
  received.body.clear();
  curl_easy_setopt(received.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(received.curl, CURLOPT_PROXY, "");
  curl_easy_setopt(received.curl, CURLOPT_WRITEFUNCTION, append_bytes);
  curl_easy_setopt(received.curl, CURLOPT_WRITEDATA, &received);
  const auto start = Clock::now();
  curl_easy_perform(received.curl);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  curl_easy_cleanup(received.curl);
  received.curl = nullptr;
  return ms;
}

// One whole exchange with the relay, read the way a browser reads (large
// buffers, no polling), so that the figure is the relay's and not the client's.
// A reply with a length is read into one buffer of that size; one that ends
// with the connection (a streamed reply) into a list of blocks, as a browser
// keeps a body of unknown length, joined only after the clock stopped.
constexpr std::size_t kBlock = 1 << 20;
struct RelayReceiver {
  std::string reply;
  std::vector<char> head_buffer = std::vector<char>(1 << 16);
  std::vector<char> big = std::vector<char>(kBlock);
  std::vector<std::unique_ptr<char[]>> blocks;  // kept; the first `used` hold this reply
  std::size_t used = 0;
  std::size_t last_used = 0;
};

// The reply's head (and, for a reply with a length, its body) is left in
// `in.reply`, the rest of a streamed reply in `in.blocks`.
void exchange(int port, const std::string& request, RelayReceiver& in) {
  in.reply.clear();
  in.used = 0;
  in.last_used = 0;
  std::string& reply = in.reply;
  kelvaris::net::UniqueSocket socket(kelvaris::net::connect_loopback(port));
  if (!socket.valid()) return;
  for (std::size_t sent = 0; sent < request.size();) {
    const long n =
        kelvaris::net::send_some(socket.get(), request.data() + sent, request.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  // The head first, into a small buffer.
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const long n =
        kelvaris::net::receive_some(socket.get(), in.head_buffer.data(), in.head_buffer.size());
    if (n <= 0) return;
    reply.append(in.head_buffer.data(), static_cast<std::size_t>(n));
    head_end = reply.find("\r\n\r\n");
  }
  const std::size_t length = reply.find("Content-Length: ");
  if (length != std::string::npos && length < head_end) {
    reply.reserve(head_end + 4 + std::stoull(reply.substr(length + 16, 20)));
    for (;;) {
      const long n = kelvaris::net::receive_some(socket.get(), in.big.data(), in.big.size());
      if (n <= 0) return;
      reply.append(in.big.data(), static_cast<std::size_t>(n));
    }
  }
  for (;;) {
    if (in.used == 0 || in.last_used == kBlock) {
      if (in.used == in.blocks.size()) in.blocks.emplace_back(new char[kBlock]);
      ++in.used;
      in.last_used = 0;
    }
    const long n = kelvaris::net::receive_some(
        socket.get(), in.blocks[in.used - 1].get() + in.last_used, kBlock - in.last_used);
    if (n <= 0) return;
    in.last_used += static_cast<std::size_t>(n);
  }
}

void join(RelayReceiver& in) {
  for (std::size_t i = 0; i < in.used; ++i)
    in.reply.append(in.blocks[i].get(), i + 1 == in.used ? in.last_used : kBlock);
}

// Milliseconds for one relayed fetch, reply read whole; the relayed body is
// returned through `body`.
double fetch_relayed(const kelvaris::testing::HeadlessProcess& host, const std::string& url,
                     RelayReceiver& in, std::string& body) {
  const std::string payload = nlohmann::json{{"url", url}, {"method", "GET"}}.dump();
  const std::string request =
      "POST /api/proxy HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
      "\r\nX-Kelvaris-Desktop: " + host.token() +
      "\r\nX-Kelvaris-Profile: 1\r\nContent-Length: " + std::to_string(payload.size()) +
      "\r\n\r\n" + payload;
  const auto start = Clock::now();
  exchange(host.port(), request, in);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  join(in);
  const std::string& reply = in.reply;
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
    Received direct_in;
    RelayReceiver relay_in;
    std::string body;
    // One warm-up of each, then alternate so that both see the same machine
    // load.
    fetch_direct(url, direct_in);
    fetch_relayed(host, url, relay_in, body);
    for (int i = 0; i < size.runs; ++i) {
      direct.push_back(fetch_direct(url, direct_in));
      if (direct_in.body != expected) {
        std::fprintf(stderr, "direct fetch of %s returned the wrong body\n", size.name);
        return 1;
      }
      relayed.push_back(fetch_relayed(host, url, relay_in, body));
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
