/*
 * Drives the HTTP client against fake servers and a fake proxy on the local machine and compares
 * its results byte for byte. The HttpClient fixture clears proxy settings, connection overrides
 * and agent folders before a test, so a test starts from nothing and adds what it needs. Most
 * requests go through send, which puts defaults around send_http_request; real provider names are
 * led to a local TLS server by route_tls. Other tests cover timeouts, the shared curl setup, the
 * unpacked variant and parallel calls.
 */
#include "host/core/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "host/core/globals.h"
#include "tests/fakes/fake_server.h"

namespace kelvaris {
namespace {

using namespace std::string_literals;
using fakes::FakeProxy;
using fakes::FakeServer;
using fakes::Reply;
using fakes::ScopedEnv;

// These texts are compared as whole strings, so the order of the fields and the lack of spaces are
// part of what is checked.
const std::string guard_refusal = R"({"status":403,"error":"legacy_bridge_disabled"})";
const std::string network_failure = R"({"status":0,"error":"Network request failed"})";
const std::string invalid_url = R"({"status":0,"error":"Invalid URL"})";

// No proxy, connect-to or extra authority from the machine running the tests,
// and no agent-server folders unless a test sets them.
class HttpClient : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  // Filled when the fixture is constructed, which is before SetUp clears the globals, so TearDown
  // puts back the real values.
  std::string old_opencode_ = opencode_dir, old_antigravity_ = antigravity_dir;

  void SetUp() override {
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
          "no_proxy", "NO_PROXY", "KELVARIS_CONNECT_TO", "KELVARIS_CA_BUNDLE"})
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    // An agent folder configured on this machine could make a fake server's port count as an agent
    // port and turn an expected answer into a refusal.
    opencode_dir.clear();
    antigravity_dir.clear();
  }
  void TearDown() override {
    opencode_dir = old_opencode_;
    antigravity_dir = old_antigravity_;
  }
  // Adds an override on top of the clearing done by SetUp; it stays in env_ until the fixture goes
  // away.
  void set_env(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  // Real provider names reach `server` over real TLS.
  void route_tls(const FakeServer& server, const std::string& host) {
    // The bundle makes the client accept the certificate of the fake server, and the connect-to
    // entry leads connections for the host on port 443 to it. The URL keeps the real name, so the
    // certificate check and the Host header work with that name.
    set_env("KELVARIS_CA_BUNDLE", fakes::test_ca_file());
    set_env("KELVARIS_CONNECT_TO", server.connect_to(host, 443));
  }
};


// Takes guard before follow, while send_http_request takes follow before guard. Both are bool, so
// a mix-up compiles without a warning.
std::string send(const std::string& url, const std::string& proxy = "", bool guard = false,
                 bool follow = false, int timeout_ms = 5000, const std::string& method = "GET",
                 const std::string& headers = "", const std::string& body = "") {
  return send_http_request(url, method, headers, body, proxy, timeout_ms, follow, guard);
}

TEST(HttpTimeoutsTest, DefaultsBelowOneElseEveryPhase) {
  // Zero and negative values choose the defaults, where receiving gets 120 seconds and the other
  // phases 15 each.
  for (int t : {0, -1, -5000}) {
    const HttpTimeouts d = make_http_timeouts(t);
    EXPECT_EQ(d.resolve_ms, 15000);
    EXPECT_EQ(d.connect_ms, 15000);
    EXPECT_EQ(d.send_ms, 15000);
    EXPECT_EQ(d.receive_ms, 120000);
  }
  const HttpTimeouts five = make_http_timeouts(5000);
  // Four phases of 5000 ms add up to 20000: the value applies to each phase and is not shared out,
  // so a whole call may last longer than the number passed in.
  EXPECT_EQ(five.resolve_ms + five.connect_ms + five.send_ms + five.receive_ms, 20000);
}

TEST_F(HttpClient, ResultTextsByteForByte) {
  FakeServer server;
  server.on("GET", "/plain", Reply::text(200, "hello"));
  server.on("GET", "/empty", Reply::text(204, ""));
  server.on("GET", "/control", Reply::text(200, "a\0b\x01\b\t\n\f\r\"\\/\x1f\x7f\xff\xc3\xa9"s));
  Reply limited = Reply::text(429, "slow down");
  limited.headers = {{"Retry-After", "7"}};
  server.on("GET", "/retry", limited);
  Reply duplicated = Reply::text(200, "ok");
  // Header names match without regard to case, so the first two lines are the same header twice,
  // and the first value, "5", wins over "9".
  duplicated.headers = {{"x-ratelimit-remaining", "5"},
                        {"X-RateLimit-Remaining", "9"},
                        {"X-RateLimit-Reset", "12s"},
                        {"X-RateLimit-Reset-After", "30"},
                        {"anthropic-ratelimit-tokens-remaining", "100"},
                        {"x-codex-primary-used-percent", "42"},
                        {"X-Other", "not copied"}};
  server.on("GET", "/limits", duplicated);
  Reply odd = Reply::text(200, "ok");
  // The header with an empty value appears nowhere in the expected result.
  odd.headers = {{"Retry-After", "a\xff\"b"}, {"x-ratelimit-limit", ""}};
  server.on("GET", "/odd", odd);
  server.on("GET", "/missing", Reply::text(500, "boom"));

  struct Case {
    std::string path;
    std::string expected;
  };
  // The body keeps its bytes, even ff, so the result text need not be valid UTF-8. Copied headers
  // are listed under lower-case names in alphabetical order. The reset-after value shows up as a
  // named field but not in the headers object, and X-Other is left out altogether.
  const Case cases[] = {
      {"/plain", R"({"status":200,"body":"hello"})"},
      {"/empty", R"({"status":204,"body":""})"},
      {"/missing", R"({"status":500,"body":"boom"})"},
      {"/nowhere", R"({"status":404,"body":"Not Found"})"},
      {"/control", R"({"status":200,"body":"a\u0000b\u0001\b\t\n\f\r\"\\/\u001f)"
                   "\x7f\xff\xc3\xa9\"}"},
      {"/retry",
       R"({"status":429,"body":"slow down","retryAfter":"7","headers":{"retry-after":"7"}})"},
      {"/limits",
       R"({"status":200,"body":"ok","rateLimitReset":"12s","rateLimitResetAfter":"30",)"
       R"("rateLimitRemaining":"5","headers":{"anthropic-ratelimit-tokens-remaining":"100",)"
       R"("x-codex-primary-used-percent":"42","x-ratelimit-remaining":"5","x-ratelimit-reset":"12s"}})"},
      // Named values keep the bytes; the headers object replaces invalid UTF-8.
      {"/odd",
       "{\"status\":200,\"body\":\"ok\",\"retryAfter\":\"a\xff\\\"b\","
       "\"headers\":{\"retry-after\":\"a\xef\xbf\xbd\\\"b\"}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(send(server.base_url() + c.path), c.expected) << c.path;
}

TEST_F(HttpClient, RequestAsSent) {
  FakeServer server;
  server.on("*", "/echo", Reply::text(200, "ok"));
  const std::string url = server.base_url() + "/echo?q=1";
  // Header lines are split at CR, LF or both. The line without a colon is dropped, spaces around
  // the value of X-B are trimmed, and X-Empty goes out with an empty value.
  send_http_request(url, "", "X-A: 1\r\nX-Empty:\r\nno colon line\nX-B:  2 \rX-C: 3", "{\"x\":1}",
                    "", 5000, false, false);
  send_http_request(url, "", "", "", "", 5000, false, false);
  send_http_request(url, "DELETE", "Content-Type: text/plain", "gone", "", 5000, false, false);
  // The requests must have been recorded before they are read by index below.
  ASSERT_TRUE(server.wait_for_requests(3, 2000));
  const auto requests = server.requests();

  EXPECT_EQ(requests[0].method, "POST");  // an empty method sends POST
  EXPECT_EQ(requests[0].target, "/echo?q=1");
  EXPECT_EQ(requests[0].body, "{\"x\":1}");
  EXPECT_EQ(requests[0].header("X-A"), "1");
  EXPECT_EQ(requests[0].header("X-B"), "2");
  EXPECT_EQ(requests[0].header("X-C"), "3");  // a bare CR or LF ends a line too
  EXPECT_EQ(requests[0].headers.size(), 7u);  // Host, User-Agent, Content-Length and the four
  // header() gives an empty text for a name that was not sent too, so the raw list has to be
  // searched to prove that X-Empty went out.
  bool empty_sent = false;
  for (const auto& [name, value] : requests[0].headers)
    empty_sent |= name == "X-Empty" && value.empty();
  EXPECT_TRUE(empty_sent);
  EXPECT_EQ(requests[0].header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/131.0.0.0 Safari/537.36");
  // Nothing the caller did not ask for.
  EXPECT_EQ(requests[0].header("Content-Type"), "");
  // libcurl adds Accept to a request by itself, a form Content-Type to a POST, and Expect when a
  // body is large, unless it is told not to.
  EXPECT_EQ(requests[0].header("Accept"), "");
  EXPECT_EQ(requests[0].header("Expect"), "");

  EXPECT_EQ(requests[1].method, "POST");
  // A POST without a body still states its length, so the server does not wait for more.
  EXPECT_EQ(requests[1].header("Content-Length"), "0");
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].body, "gone");
  EXPECT_EQ(requests[2].header("Content-Type"), "text/plain");
}

TEST_F(HttpClient, FailuresBeforeAnyResponse) {
  FakeServer server;
  server.on("GET", "/ok", Reply::text(200, "ok"));
  const std::string base = server.base_url();
  struct Case {
    std::string url;
    std::string method;
    std::string expected;
  };
  // The path limit is 2047 characters with the slash: a slash and 2047 letters make 2048 and are
  // refused. A URL with a zero byte is refused as a whole; cut at that byte it would have fetched
  // /ok. A method holding a space or a line break fails as well, because it would change the shape
  // of the request line.
  const Case cases[] = {
      {"not a url", "GET", invalid_url},
      {"", "GET", invalid_url},
      {"ftp://127.0.0.1/file", "GET", invalid_url},
      {"file:///etc/passwd", "GET", invalid_url},
      {"http://", "GET", invalid_url},
      {"http://127.0.0.1:70000/", "GET", invalid_url},
      {"http://" + std::string(256, 'a') + "/", "GET", invalid_url},
      {base + "/" + std::string(2047, 'p'), "GET", invalid_url},
      {base + "/ok\0x"s, "GET", invalid_url},
      {"http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port()) + "/", "GET", network_failure},
      {base + "/ok",
       "GET /x HTTP/1.1\r\nX:", R"({"status":0,"error":"WinHttpOpenRequest failed"})"},
      {base + "/ok", "GE T", R"({"status":0,"error":"WinHttpOpenRequest failed"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(send(c.url, "", false, false, 3000, c.method), c.expected) << c.url;
  // The longest path that fits is sent.
  EXPECT_EQ(send(base + "/" + std::string(2046, 'p')), R"({"status":404,"body":"Not Found"})");
  // The one recorded request is the longest path; none of the refused cases reached the server,
  // not even those that pointed at /ok.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClient, AgentServerPortGuard) {
  namespace fs = std::filesystem;
  FakeServer server;
  server.on("GET", "/", Reply::text(200, "reached"));
  const fs::path folder =
      fs::temp_directory_path() / ("kelvaris-guard-" + std::to_string(::getpid()));
  fs::create_directories(folder / "data");
  // Written once the server runs, since its port is not known before. The space and line ending
  // around the number are there because the port file may hold them.
  std::ofstream(folder / "data" / "server.port") << " " << server.port() << "\r\n";
  opencode_dir = folder.string();

  const std::string local = server.base_url() + "/";
  struct Case {
    std::string url;
    std::string proxy;
    bool guard;
    std::string expected;  // empty: anything but the refusal
  };
  // The guard looks at the port and not at the host or scheme, so a remote host on 4096 is refused
  // like a local one. Proxy ports count as well: for the http target the entry on 8080 would do,
  // but the https entry in the same list, on 4096, still causes the refusal. 41960 merely begins
  // like 4196 and passes.
  const Case cases[] = {
      {"http://127.0.0.1:4096/x", "", true, guard_refusal},
      {"http://api.example.com:4196/", "", true, guard_refusal},
      {"https://api.example.com:4096/", "", true, guard_refusal},
      {local, "", true, guard_refusal},  // the port from the port file
      {local, "", false, R"({"status":200,"body":"reached"})"},
      {"http://api.example.com/", "http://10.1.2.3:4196", true, guard_refusal},
      {"http://api.example.com/", "10.1.2.3:4096;", true, guard_refusal},
      {"http://api.example.com/", "http=10.1.2.3:8080;https=10.1.2.3:4096/", true, guard_refusal},
      {"http://api.example.com/", "http://127.0.0.1:" + std::to_string(server.port()), true,
       guard_refusal},
      {"http://api.example.com/", "127.0.0.1:41960", true, ""},
      // Loopback targets never use a proxy, so its ports do not matter.
      {"http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port()) + "/", "http://10.1.2.3:4096", true,
       network_failure},
  };
  for (const Case& c : cases) {
    // The guarded cases are refused before a connection is made, so the remote names and addresses
    // in them are not contacted.
    const std::string result = send(c.url, c.proxy, c.guard, false, 2000);
    if (c.expected.empty())
      EXPECT_NE(result, guard_refusal) << c.url << " via " << c.proxy;
    else
      EXPECT_EQ(result, c.expected) << c.url << " via " << c.proxy;
  }
  EXPECT_EQ(server.requests().size(), 1u);  // only the unguarded request arrived
  fs::remove_all(folder);
}

TEST_F(HttpClient, Redirects) {
  FakeServer tls(true);
  FakeServer plain;
  FakeServer other;
  plain.on("*", "/dest", [](const fakes::RecordedRequest& r) {
    // The answer repeats method, body and Authorization, so one string shows what survived the
    // redirect. An empty body leaves two spaces in a row, as in "dest GET  Bearer k".
    return Reply::text(200, "dest " + r.method + " " + r.body + " " + r.header("Authorization"));
  });
  other.on("*", "/dest", [](const fakes::RecordedRequest& r) {
    return Reply::text(200, "other " + r.method + " auth=" + r.header("Authorization"));
  });
  plain.on("*", "/302", Reply::redirect(302, "/dest"));
  plain.on("*", "/303", Reply::redirect(303, "/dest"));
  plain.on("*", "/307", Reply::redirect(307, plain.base_url() + "/dest"));
  // The second server differs just by its port, which is enough to make it another origin.
  plain.on("*", "/away", Reply::redirect(302, other.base_url() + "/dest"));
  plain.on("*", "/loop", Reply::redirect(302, "/loop"));
  plain.on("*", "/bad", Reply::redirect(302, "ftp://127.0.0.1/x"));
  tls.on("GET", "/down", Reply::redirect(302, plain.base_url() + "/dest"));
  tls.on("GET", "/up", Reply::redirect(302, "https://api.openai.com/final"));
  tls.on("GET", "/final", Reply::text(200, "secure"));
  route_tls(tls, "api.openai.com");

  const std::string p = plain.base_url();
  struct Case {
    std::string url;
    std::string method;
    bool follow;
    bool guard;
    std::string expected;
  };
  // After 302 a POST and after 303 a PUT turn into a GET without a body, while 307 keeps both
  // method and body. With the guard on, a redirect is not followed even when asked for, and the
  // 302 itself comes back. Authorization is dropped on the way to another origin. A target that
  // may not be followed returns the redirect answer, but a loop ends as a network failure.
  const Case cases[] = {
      {p + "/302", "GET", false, false, R"({"status":302,"body":"moved"})"},
      {p + "/302", "GET", true, false, R"({"status":200,"body":"dest GET  Bearer k"})"},
      {p + "/302", "GET", true, true, R"({"status":302,"body":"moved"})"},
      {p + "/302", "POST", true, false, R"({"status":200,"body":"dest GET  Bearer k"})"},
      {p + "/303", "PUT", true, false, R"({"status":200,"body":"dest GET  Bearer k"})"},
      {p + "/307", "POST", true, false, R"({"status":200,"body":"dest POST data Bearer k"})"},
      {p + "/away", "GET", true, false, R"({"status":200,"body":"other GET auth="})"},
      {p + "/loop", "GET", true, false, network_failure},
      {p + "/bad", "GET", true, false, R"({"status":302,"body":"moved"})"},
      {"https://api.openai.com/down", "GET", true, false, R"({"status":302,"body":"moved"})"},
      {"https://api.openai.com/up", "GET", true, false, R"({"status":200,"body":"secure"})"},
  };
  for (const Case& c : cases) {
    // The credentials go along in each case, so the expected texts tell where they were passed on
    // and where not.
    EXPECT_EQ(send(c.url, "", c.guard, c.follow, 5000, c.method, "Authorization: Bearer k",
                   c.method == "GET" ? "" : "data"),
              c.expected)
        << c.method << " " << c.url << (c.follow ? " follow" : "");
  }
}

TEST_F(HttpClient, HttpsToHttpIsNeverFollowed) {
  FakeServer tls(true);
  FakeServer plain;
  plain.on("GET", "/dest", Reply::text(200, "insecure"));
  tls.on("GET", "/down", Reply::redirect(301, plain.base_url() + "/dest"));
  route_tls(tls, "api.openai.com");
  // Comparing the answer alone would not show whether the plain server had been contacted, so its
  // request list is checked as well.
  EXPECT_EQ(send("https://api.openai.com/down", "", false, true),
            R"({"status":301,"body":"moved"})");
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpClient, HttpsToAFakeProviderHost) {
  FakeServer tls(true);
  Reply models = Reply::json(200, R"({"data":[{"id":"gpt"}]})");
  models.headers.emplace_back("x-ratelimit-remaining-requests", "99");
  tls.on("GET", "/v1/models", models);
  route_tls(tls, "api.openai.com");
  // Both guard and follow are on: port 443 is no agent port, and an answer without a redirect is
  // unaffected.
  EXPECT_EQ(send("https://api.openai.com/v1/models", "", true, true, 5000, "GET",
                 "Authorization: Bearer sk-test"),
            R"({"status":200,"body":"{\"data\":[{\"id\":\"gpt\"}]}",)"
            R"("headers":{"x-ratelimit-remaining-requests":"99"}})");
  ASSERT_EQ(tls.requests().size(), 1u);
  // The Host header carries the provider's name without the port, although the connection went to
  // a local one.
  EXPECT_EQ(tls.requests()[0].header("Host"), "api.openai.com");
  EXPECT_EQ(tls.requests()[0].header("Authorization"), "Bearer sk-test");

  // Without the test authority the certificate is refused: checks stay on.
  ScopedEnv no_ca("KELVARIS_CA_BUNDLE", std::nullopt);
  EXPECT_EQ(send("https://api.openai.com/v1/models"), network_failure);
  // A name the certificate does not cover is refused too.
  set_env("KELVARIS_CA_BUNDLE", fakes::test_ca_file());
  // The new name leads to the same server, so the connection itself works and just the name in the
  // certificate can make the request fail.
  ScopedEnv other_name("KELVARIS_CONNECT_TO", tls.connect_to("evil.example", 443));
  EXPECT_EQ(send("https://evil.example/v1/models"), network_failure);
  // Still the one request from the start: both failures came during the handshake, before a
  // request was sent.
  EXPECT_EQ(tls.requests().size(), 1u);
}

TEST_F(HttpClient, Proxies) {
  FakeServer plain;
  plain.on("*", "/v1/x",
           [](const fakes::RecordedRequest& r) { return Reply::text(200, "via " + r.target); });
  FakeServer tls(true);
  tls.on("GET", "/v1/models", Reply::text(200, "models"));
  FakeProxy proxy;
  // The proxy relays by host and port, so names that do not exist outside the test still reach the
  // fake servers.
  proxy.route("api.example.test", 80, plain.port());
  proxy.route("api.openai.com", 443, tls.port());

  // An explicit proxy, with and without its scheme, and by scheme in a list.
  for (const std::string& text :
       {proxy.url(), "127.0.0.1:" + std::to_string(proxy.port()),
        "https=10.9.9.9:1;http=127.0.0.1:" + std::to_string(proxy.port())}) {
    // The list names an https proxy first, but the http URL takes the http entry; picking the
    // first one would lead to 10.9.9.9.
    EXPECT_EQ(send("http://api.example.test/v1/x?a=1", text, true),
              R"({"status":200,"body":"via /v1/x?a=1"})")
        << text;
  }
  ASSERT_EQ(proxy.requests().size(), 3u);
  EXPECT_EQ(proxy.requests()[0].method, "GET");
  // A plain http request carries the full URL to the proxy, while the server behind it sees just
  // the path, as the body above shows.
  EXPECT_EQ(proxy.requests()[0].target, "http://api.example.test/v1/x?a=1");

  // The system proxy from the environment; https goes through a tunnel.
  set_env("KELVARIS_CA_BUNDLE", fakes::test_ca_file());
  set_env("https_proxy", proxy.url());
  EXPECT_EQ(get_system_proxy(), proxy.url());
  // Passes no proxy argument, so the one from the environment is used.
  EXPECT_EQ(send("https://api.openai.com/v1/models"), R"({"status":200,"body":"models"})");
  ASSERT_EQ(proxy.requests().size(), 4u);
  // For https the proxy is asked for a tunnel to host and port; the path and headers travel inside
  // TLS and do not appear in its records.
  EXPECT_EQ(proxy.requests()[3].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[3].target, "api.openai.com:443");

  // no_proxy sends the host past the system proxy (connect-to keeps it local).
  set_env("no_proxy", "api.example.test");
  set_env("KELVARIS_CONNECT_TO", plain.connect_to("api.example.test", 80));
  EXPECT_EQ(send("http://api.example.test/v1/x"), R"({"status":200,"body":"via /v1/x"})");
  // A loopback target never goes through a proxy, even an explicit one.
  EXPECT_EQ(send(plain.base_url() + "/v1/x", proxy.url()), R"({"status":200,"body":"via /v1/x"})");
  EXPECT_EQ(send("http://localhost:" + std::to_string(plain.port()) + "/v1/x", proxy.url()),
            R"({"status":200,"body":"via /v1/x"})");
  // The count has not moved since the tunnel, which proves that the three sends above went direct:
  // one by no_proxy, two because the target is loopback.
  EXPECT_EQ(proxy.requests().size(), 4u);
  // A proxy that refuses to relay answers as itself.
  EXPECT_EQ(send("http://unrouted.test/", proxy.url()), R"({"status":502,"body":""})");
  // A proxy entry that cannot be used fails like an unreachable proxy.
  for (const std::string text : {"127.0.0.1:80x", "127.0.0.1:0", "evil#@127.0.0.1:80", "http://"})
    EXPECT_EQ(send("http://api.example.test/v1/x", text), network_failure) << text;
}

TEST_F(HttpClient, SystemProxyFromEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string expected;
  };
  // https_proxy comes before http_proxy, and all_proxy is the last resort, whatever else is set.
  // Upper-case names are read too. Blanks around a value are trimmed, but its letters and a
  // missing scheme stay as they are.
  const Case cases[] = {
      {{}, ""},
      {{{"http_proxy", "http://h:1"}}, "http://h:1"},
      {{{"http_proxy", "http://h:1"}, {"https_proxy", "http://s:2"}}, "http://s:2"},
      {{{"HTTPS_PROXY", " http://S:2 \n"}}, "http://S:2"},
      {{{"HTTP_PROXY", "h:3"}}, "h:3"},
      {{{"all_proxy", "a:4"}}, "a:4"},
      {{{"all_proxy", "a:4"}, {"http_proxy", "h:1"}}, "h:1"},
      {{{"no_proxy", "*"}}, ""},
  };
  for (const Case& c : cases) {
    // The overrides of a case end with its round of the loop, so the next case starts again from
    // the cleared environment.
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : c.env)
      scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    EXPECT_EQ(get_system_proxy(), c.expected);
  }
}

TEST_F(HttpClient, StallsAndLongStreams) {
  FakeServer server;
  Reply silent;
  silent.stall = true;
  server.on("GET", "/silent", silent);
  Reply partial = Reply::text(200, "first part|never sent");
  // Eleven bytes are "first part|", so the server falls silent right after the bar.
  partial.stall_after_bytes = 11;
  server.on("GET", "/partial", partial);
  server.on("GET", "/stream",
            Reply::stream(
                {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n", "data: 4\n\n", "data: 5\n\n"}, 300));
  server.on("GET", "/closing", Reply::stream({"a", "b", "c"}, 100, true));
  Reply slow = Reply::text(200, "late");
  slow.delay_ms = 1500;
  server.on("GET", "/slow", slow);

  struct Case {
    std::string path;
    int timeout_ms;
    std::string expected;
    // The lower bound shows that the client really waited, the upper one that the wait ended; the
    // upper bounds are wide to leave room for a slow machine.
    int min_ms, max_ms;
  };
  // The limit measures silence and not the whole transfer. Five chunks have four gaps of 300 ms,
  // about 1200 ms in all, yet no gap comes near 700. If the silence falls after part of the body,
  // that part is returned with status 200, and the result carries no sign that it was cut. Silence
  // before the first byte is a failure: /slow needs 1500 ms, so it fails at 600 and succeeds at
  // 3000.
  const Case cases[] = {
      {"/silent", 600, network_failure, 500, 3500},
      {"/partial", 600, R"({"status":200,"body":"first part|"})", 500, 3500},
      {"/slow", 600, network_failure, 500, 3500},
      {"/slow", 3000, R"({"status":200,"body":"late"})", 1400, 3000},
      // Five chunks 300 ms apart outlast the 700 ms limit without breaking it.
      {"/stream", 700,
       R"({"status":200,"body":"data: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\ndata: 5\n\n"})", 1100,
       4000},
      {"/closing", 700, R"({"status":200,"body":"abc"})", 150, 3000},
  };
  for (const Case& c : cases) {
    // The steady clock does not jump when the system time is adjusted, so the measured span stays
    // true.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(server.base_url() + c.path, "", false, false, c.timeout_ms), c.expected)
        << c.path;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    EXPECT_GE(elapsed, c.min_ms) << c.path;
    EXPECT_LE(elapsed, c.max_ms) << c.path;
  }
}

TEST_F(HttpClient, StalledTlsHandshakeEndsAtTheConnectLimit) {
  // A listener that accepts TCP but never speaks TLS.
  FakeServer mute;
  // The server was made without TLS, so the client's TLS greeting gets no usable reply and the
  // handshake hangs.
  route_tls(mute, "api.openai.com");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send("https://api.openai.com/", "", false, false, 500), network_failure);
  // Four seconds lie far above the 500 ms limit and well below the 15 s connect default, so a lost
  // limit would be noticed.
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(HttpClient, BodyThatCannotBeSentEndsAtTheSendLimit) {
  // A listener that never accepts: the kernel takes the first few megabytes,
  // then sending stops. A fixed small receive buffer (inherited by the queued
  // connection) keeps the kernel from growing it and draining the body slowly.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int receive_buffer = 64 << 10;
  // Has to be set before listen, because a queued connection takes over the buffer size of the
  // listening socket.
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in the zeroed address is 0, which lets the kernel choose a free one; getsockname
  // reads it back afterwards.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  // With a backlog the kernel completes the connection although nobody accepts it. The connect
  // phase therefore succeeds, and the stall falls in the send phase.
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);
  const auto start = std::chrono::steady_clock::now();
  // 24 MiB are meant to exceed what the socket buffers on both sides take in; a body that fitted
  // would leave nothing waiting to be sent.
  EXPECT_EQ(send("http://127.0.0.1:" + std::to_string(port) + "/", "", false, false, 500, "POST",
                 "", std::string(24 << 20, 'x')),
            network_failure);
  // Well above the 500 ms limit (a loaded machine is slow) but below the
  // client's own 15 s default, which would mean the limit was lost.
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ::close(fd);
}

TEST_F(HttpClient, SharedTransferSetupForOtherCallers) {
  FakeServer tls(true);
  tls.on("GET", "/api/v1/key", Reply::json(200, R"({"data":{}})"));
  route_tls(tls, "openrouter.ai");
  // Declared outside the inner block so that the handle outlives the setup object that works on
  // it, and is cleaned up last.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string body;
  {
    CurlTransferSetup setup(curl.get(), make_http_timeouts(2000));
    ASSERT_TRUE(setup.ok());
    curl_easy_setopt(curl.get(), CURLOPT_URL, "https://openrouter.ai/api/v1/key");
    // An empty proxy text tells libcurl to use none, not even one named in the environment.
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt takes
    // variable arguments, so the lambda object itself would not be converted.
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION,
        +[](char* data, std::size_t size, std::size_t count, void* out) {
          static_cast<std::string*>(out)->append(data, size * count);
          // libcurl treats a count that differs from what it handed over as a write error and ends
          // the transfer.
          return size * count;
        });
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    // Other schemes are off for every caller.
    curl_easy_setopt(curl.get(), CURLOPT_URL, "file:///etc/hostname");
    // The handle is the same and just the URL has changed, so the refusal comes from the options
    // that the setup placed on it.
    EXPECT_EQ(curl_easy_perform(curl.get()), CURLE_UNSUPPORTED_PROTOCOL);
  }
  EXPECT_EQ(body, R"({"data":{}})");
}

TEST_F(HttpClient, Unpacked) {
  FakeServer server;
  Reply limited = Reply::text(429, "{\"error\":\"slow\"}");
  limited.headers = {{"retry-after", "3"}, {"x-codex-primary-used-percent", "80"}};
  server.on("POST", "/limited", limited);
  server.on("GET", "/bytes", Reply::text(200, "\0\x01\"\\\xff\xfe end"s));
  Reply binary = Reply::text(200, "\xff\xfe");
  binary.headers = {{"retry-after", "9"}};
  server.on("GET", "/binary", binary);
  server.on("GET", "/empty", Reply::text(200, ""));
  server.on("GET", "/hop", Reply::redirect(302, "/empty"));

  // The same two variables serve several calls, so the checks also show that old content is
  // replaced and not added to.
  std::string body;
  nlohmann::json headers;
  // The empty method goes out as POST, which is the one method the server knows for this path.
  EXPECT_EQ(
      send_http_request_unpacked(server.base_url() + "/limited", "", "", "x", body, 5000, &headers),
      429);
  EXPECT_EQ(body, "{\"error\":\"slow\"}");
  EXPECT_EQ(headers,
            (nlohmann::json{{"retry-after", "3"}, {"x-codex-primary-used-percent", "80"}}));

  // The headers argument may be left out when a caller does not want them.
  EXPECT_EQ(send_http_request_unpacked(server.base_url() + "/bytes", "GET", "", "", body, 5000),
            200);
  // The body arrives as raw bytes: the zero byte, the quote and the invalid UTF-8 are the same as
  // the server sent, with no JSON escapes left.
  EXPECT_EQ(body, "\0\x01\"\\\xff\xfe end"s);

  // A body that is not UTF-8 does not cost the caller the headers.
  EXPECT_EQ(send_http_request_unpacked(server.base_url() + "/binary", "GET", "", "", body, 5000,
                                       &headers),
            200);
  EXPECT_EQ(headers, (nlohmann::json{{"retry-after", "9"}}));

  // Redirects are followed here without a flag to ask for it.
  EXPECT_EQ(
      send_http_request_unpacked(server.base_url() + "/hop", "GET", "", "", body, 5000, &headers),
      200);
  EXPECT_EQ(body, "");
  // The retry-after from the call before is gone; an answer without copied headers gives an empty
  // object, not null.
  EXPECT_EQ(headers, nlohmann::json::object());

  const std::string refused = "http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port()) + "/";
  // Status 0 means that no answer came, and the body then holds the error text. A caller has to
  // look at the status before reading the body as a reply.
  EXPECT_EQ(send_http_request_unpacked(refused, "GET", "", "", body, 3000, &headers), 0);
  EXPECT_EQ(body, "Network request failed");
  EXPECT_EQ(send_http_request_unpacked("ftp://x/", "GET", "", "", body, 3000), 0);
  EXPECT_EQ(body, "Invalid URL");
  // The guard is off: agent ports are reachable through this road.
  EXPECT_EQ(send_http_request_unpacked("http://127.0.0.1:4096/", "GET", "", "", body, 1000), 0);
  EXPECT_EQ(body, "Network request failed");
}

TEST_F(HttpClient, ParallelCalls) {
  FakeServer server;
  server.on("POST", "/echo",
            [](const fakes::RecordedRequest& r) { return Reply::text(200, r.body); });
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector does not move while they write. Each thread
  // writes its own element, which needs no lock.
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      results[i] =
          send(server.base_url() + "/echo", "", false, false, 5000, "POST", "", std::to_string(i));
    });
  // Joining comes before the reads below; without it a result could be read while its thread is
  // still writing.
  for (auto& t : threads) t.join();
  // The number sent by a thread must come back in its own slot, so answers swapped between
  // parallel calls would be noticed.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(results[i], R"({"status":200,"body":")" + std::to_string(i) + "\"}");
}

}  // namespace
}  // namespace kelvaris
