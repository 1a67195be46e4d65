// The request gates of the running headless program, driven over real sockets
// with raw request bytes, each compared with the whole reply expected.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/net.h"
#include "tests/fakes/headless_process.h"

namespace kelvaris {
namespace {

using testing::HeadlessProcess;
using testing::exchange_raw;

// An empty status stands for no reply at all: the test then expects the connection to end without
// a single byte.
struct Reply {
  std::string status, content_type, body;
};

// Every reply carries these fixed lines, in this order, after its length.
std::string full_reply(const Reply& reply) {
  // The length is computed from the body in bytes, so a Reply needs only its three varying parts.
  // Everything else is literal, and a header added, dropped or moved in the server makes every
  // case with a reply fail.
  return "HTTP/1.1 " + reply.status + "\r\n" +
         "Content-Type: " + reply.content_type + "\r\n" +
         "Content-Length: " + std::to_string(reply.body.size()) + "\r\n" +
         "Cache-Control: no-store\r\n"
         "X-Frame-Options: SAMEORIGIN\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "Content-Security-Policy: script-src 'self' 'unsafe-inline'; object-src 'none'; "
         "base-uri 'none'; frame-ancestors 'self'\r\n"
         "Cross-Origin-Resource-Policy: same-origin\r\n"
         "Connection: close\r\n"
         "\r\n" +
         reply.body;
}

// One reply serves both a wrong Host and a wrong Origin. Bodies are compared as text, so the key
// order matters: "ok" comes first here, but after "error" in the sign-in callback's reply.
const Reply foreign{"403 Forbidden", "application/json",
                    R"({"ok":false,"error":"Foreign origin rejected"})"};
const Reply too_large{"413 Content Too Large", "application/json",
                      R"({"ok":false,"error":"Request exceeds 256 MB"})"};
const Reply incomplete{"400 Bad Request", "application/json",
                       R"({"ok":false,"error":"Incomplete request"})"};
const Reply no_token{"403 Forbidden", "application/json",
                     R"({"ok":false,"error":"desktop_authorization_required"})"};
// Sent both when the profile header is missing and when it names another generation than the
// current one.
const Reply profile_changed{"409 Conflict", "application/json",
                            R"({"ok":false,"error":"profile_changed"})"};
// What the router answers for a path it does not know. Rows marked "routed"
// passed every gate; paths the router does not serve keep this reply.
const Reply routed{"404 Not Found", "text/plain; charset=utf-8", "Not Found"};
// The website's sign-in callback also passes the gates and reaches its
// handler, which finds no sign-in pending.
const Reply routed_callback{"200 OK", "application/json; charset=utf-8",
                            R"({"error":"expired","ok":false})"};
// Every path that starts with "/api/window" passes the gates without the
// profile header; this one is no route, so the router answers 404.
const Reply routed_window = routed;

struct Case {
  const char* name;
  // {port}, {token} and {other-port} are filled in before sending.
  std::string request;
  // With false the sending side stays open, so the server has to answer without waiting for the
  // end of input. With true it learns that no more bytes are coming, which is how a body shorter
  // than announced is recognized.
  bool half_close;  // the client says it sends nothing more after the bytes
  Reply expected;
};

// Placeholders are needed because port and token are known only once the process runs. With port
// 4000, {port} becomes 4000 and {other-port} becomes 4001. The order of the replacements does not
// matter, since "{port}" with its brace does not occur inside "{other-port}".
std::string fill(std::string text, const HeadlessProcess& server) {
  const auto replace_all = [&text](const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a value that contained its own placeholder
    // could not loop forever.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
      text.replace(at, from.size(), to), at += to.size();
  };
  replace_all("{port}", std::to_string(server.port()));
  replace_all("{other-port}", std::to_string(server.port() + 1));
  replace_all("{token}", server.token());
  return text;
}

// A request that passes every gate on a guarded path.
const std::string good_head =
    "GET /api/no-such-route HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    "X-Kelvaris-Desktop: {token}\r\nX-Kelvaris-Profile: 1\r\n";

// Must stay below good_head and the replies: constants in one file are initialized in order of
// definition, and these rows copy them. Most rows change one thing about an acceptable request, so
// the reply shows which gate stopped it. Rows with two faults pin the order, such as a bad Host
// winning over a missing token. The size limit is tested on both sides: 268435456 passes it and,
// with no body sent, ends as incomplete, while 268435457 is refused from the head alone.
const std::vector<Case> cases = {
    // Host and Origin
    {"good request reaches the router", good_head + "\r\n", false, routed},
    {"Host localhost with the port",
     "GET / HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", false, foreign},
    {"Host without the port", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, foreign},
    {"no Host at all", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", false, foreign},
    {"Host with a trailing space is trimmed",
     "GET /page HTTP/1.1\r\nHost: 127.0.0.1:{port} \r\n\r\n", false, routed},
    {"header names ignore letter case",
     "GET /page HTTP/1.1\r\nHOST: 127.0.0.1:{port}\r\n\r\n", false, routed},
    {"Origin null", "GET /page HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: null\r\n\r\n",
     false, foreign},
    {"Origin of another port",
     "GET /page HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{other-port}\r\n\r\n",
     false, foreign},
    {"Origin over https",
     "GET /page HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: https://127.0.0.1:{port}\r\n\r\n",
     false, foreign},
    {"Origin of the server itself",
     "GET /page HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{port}\r\n\r\n",
     false, routed},
    {"empty Origin counts as none",
     "GET /page HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin:\r\n\r\n", false, routed},
    {"Host is judged before the token", "GET /api/x HTTP/1.1\r\nHost: localhost\r\n\r\n", false,
     foreign},
    {"Host is judged before completeness",
     "POST /page HTTP/1.1\r\nHost: evil\r\nContent-Length: 5\r\n\r\nab", true, foreign},
    // The client keeps the connection open and sends no more: the refusal
    // must come from the head alone, not after a body that never arrives.
    {"foreign Origin is refused before a huge body",
     "POST /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://evil.example\r\n"
     "Content-Length: 268435456\r\n\r\n",
     false, foreign},
    {"foreign Host is refused before a huge body, with its start sent",
     "POST /api/state HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 268435456\r\n\r\n"
     "{\"data\":\"",
     false, foreign},

    // Content-Length
    {"POST with a complete body", "POST /api/no-such-route HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
     "X-Kelvaris-Desktop: {token}\r\nX-Kelvaris-Profile: 1\r\nContent-Length: 3\r\n\r\nabc",
     false, routed},
    {"negative length reads as the largest value",
     "POST /page HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: -1\r\n\r\n", false,
     too_large},
    {"exactly 256 MiB is accepted, then found incomplete",
     "POST /page HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 268435456\r\n\r\n", true,
     incomplete},
    {"one byte over 256 MiB is refused as soon as the head arrives",
     "POST /page HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 268435457\r\n\r\n", false,
     too_large},
    {"length found inside another header's value",
     "POST /page HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Note: content-length: 5\r\n"
     "Content-Length: 0\r\n\r\n",
     true, incomplete},
    {"a second Content-Length is ignored",
     "POST /page HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\n"
     "Content-Length: 10\r\n\r\n",
     false, routed},
    {"announced body cut short by the client",
     "POST /page HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 10\r\n\r\nabc", true,
     incomplete},
    {"head never ends", "GET /page HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n", true,
     {"", "", ""}},

    // Desktop token
    {"no token on an API path", "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n",
     false, no_token},
    {"token of 63 characters",
     "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Kelvaris-Desktop: {token-63}\r\n\r\n",
     false, no_token},
    {"token of 65 characters",
     "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Kelvaris-Desktop: {token}0\r\n\r\n",
     false, no_token},
    {"token differing in its last character",
     "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Kelvaris-Desktop: {token-last}\r\n\r\n",
     false, no_token},
    {"pages outside the API need no token", "GET /page HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n",
     false, routed},
    {"sign-in callback POST needs no token",
     "POST /api/auth/site/callback HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 2\r\n\r\n{}",
     false, routed_callback},
    {"sign-in callback GET needs the token",
     "GET /api/auth/site/callback HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", false, no_token},
    {"method names are case-sensitive",
     "post /api/auth/site/callback HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", false, no_token},

    // Profile guard
    {"guarded path without the profile header",
     "GET /api/no-such-route HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Kelvaris-Desktop: {token}\r\n\r\n",
     false, profile_changed},
    {"guarded path with another generation",
     "GET /api/no-such-route HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Kelvaris-Desktop: {token}\r\n"
     "X-Kelvaris-Profile: 2\r\n\r\n",
     false, profile_changed},
    {"window paths are unguarded, whatever follows",
     "GET /api/window-anything HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Kelvaris-Desktop: {token}\r\n\r\n",
     false, routed_window},
    // POST: "/api/info" is a GET route, so a request that passes the gates ends in 404.
    {"info is unguarded, its query aside",
     "POST /api/info?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Kelvaris-Desktop: {token}\r\n\r\n",
     false, routed},
    {"info with a trailing slash is guarded",
     "GET /api/info/ HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Kelvaris-Desktop: {token}\r\n\r\n",
     false, profile_changed},
};

// Both tests talk to the same process and nothing resets it between them, so a test must leave it
// able to serve the next one.
class Gates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new HeadlessProcess(KELVARIS_HEADLESS_PATH); }
  static void TearDownTestSuite() {
    delete server;
    // Cleared so that no later use can reach the deleted object.
    server = nullptr;
  }
  static HeadlessProcess* server;
};
// A static member that is not inline needs this definition outside the class; without it the
// program would not link.
HeadlessProcess* Gates::server = nullptr;

// Adds the two wrong tokens that are derived from the real one, then leaves the common
// placeholders to fill. The server must be ready first, because back() on an empty token is
// undefined.
std::string fill_case(std::string text, const HeadlessProcess& server) {
  std::string short_token = server.token().substr(0, 63);
  std::string other_last = server.token();
  // The replacement always differs from the original: a token ending in 0 gets 1, and one with any
  // other ending gets 0. Length and alphabet stay right, so only a comparison that reaches the
  // last character can refuse it.
  other_last.back() = other_last.back() == '0' ? '1' : '0';
  // Only the first element spells out its type; the type of the whole list is deduced from it.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"{token-63}", short_token},
                                 {"{token-last}", other_last}}) {
    // Searching again from the same position is enough here, because a hexadecimal token cannot
    // contain the brace that starts a placeholder.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
      text.replace(at, from.size(), to);
  }
  return fill(text, server);
}

TEST_F(Gates, EachRawRequestGetsItsExactReply) {
  // Port and token are used by every row, so the test stops here with the line the process printed
  // if it did not start.
  ASSERT_TRUE(server->ready()) << server->ready_line();
  for (const Case& c : cases) {
    // For the request whose head never ends, the expected text is empty: the server closes without
    // answering.
    const std::string expected = c.expected.status.empty() ? "" : full_reply(c.expected);
    // A failed row does not stop the loop, so one run reports every deviating gate by its name.
    EXPECT_EQ(exchange_raw(server->port(), fill_case(c.request, *server), c.half_close), expected)
        << c.name;
  }
}

// Each block's socket closes at the end of its scope, and that is how the client gives up. The
// ordinary request at the end is the actual check: a server that had died or hung on one of the
// three could not answer it.
TEST_F(Gates, ClientsThatGiveUpLeaveTheServerServing) {
  ASSERT_TRUE(server->ready());
  {  // connects and closes at once
    net::UniqueSocket socket(net::connect_loopback(server->port()));
    ASSERT_TRUE(socket.valid());
  }
  {  // sends half a head and closes
    net::UniqueSocket socket(net::connect_loopback(server->port()));
    // Cut in the middle of a header name, so the server has neither a full line nor the blank line
    // that ends a head.
    const std::string half = "GET /api/info HTTP/1.1\r\nHo";
    // The whole fragment has to go out, or the case would test a different cut.
    ASSERT_EQ(net::send_some(socket.get(), half.data(), half.size()),
              static_cast<long>(half.size()));
  }
  {  // sends a whole request and goes away without reading the reply
    net::UniqueSocket socket(net::connect_loopback(server->port()));
    const std::string request = fill(good_head + "\r\n", *server);
    // The result is ignored because only the server's survival matters. The socket closes right
    // after, so the reply may be written to a peer that is already gone.
    net::send_some(socket.get(), request.data(), request.size());
  }
  EXPECT_EQ(exchange_raw(server->port(), fill(good_head + "\r\n", *server), false),
            full_reply(routed));
}

// Starts its own process, as do the other Headless tests, because they examine its start and its
// end.
TEST(Headless, PrintsOneReadyLine) {
  HeadlessProcess server(KELVARIS_HEADLESS_PATH);
  ASSERT_TRUE(server.ready()) << server.ready_line();
  // The whole line is compared, so key order, the absence of spaces and the single newline are all
  // fixed. Port 4000 would give {"port":4000,"token":"..."} and a newline.
  EXPECT_EQ(server.ready_line(), "{\"port\":" + std::to_string(server.port()) + ",\"token\":\"" +
                                     server.token() + "\"}\n");
  // The gate cases depend on this length: they cut the token to 63 characters and extend it to 65.
  EXPECT_EQ(server.token().size(), 64u);
  // npos means that no character lies outside lower-case hexadecimal.
  EXPECT_EQ(server.token().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Headless, EndsCleanlyOnStopSignalsAndOnInputEnd) {
  // Zero can mark the closed-input case because no real signal has that number.
  const struct {
    const char* name;
    int signal_number;  // 0: close its standard input instead
  } stops[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"input closed", 0}};
  for (const auto& c : stops) {
    // Every round ends its process, so each way of stopping gets a new one.
    HeadlessProcess server(KELVARIS_HEADLESS_PATH);
    // Waiting for readiness makes sure that a running server is being stopped, not one still
    // starting up.
    ASSERT_TRUE(server.ready()) << c.name;
    if (c.signal_number != 0) server.send_signal(c.signal_number);
    else server.close_stdin();
    // Exit status 0 is required for signals too, so the process has to handle them and finish by
    // itself rather than be killed by their default action.
    EXPECT_EQ(server.wait_exit(5000), 0) << c.name;
  }
}

TEST(Headless, EmptyMainPageFailsBeforeTheServerStarts) {
  // The variable is handed to this one process; the other tests start theirs without it.
  HeadlessProcess server(KELVARIS_HEADLESS_PATH, {{"KELVARIS_TEST_EMPTY_MAIN_PAGE", "1"}});
  EXPECT_FALSE(server.ready());
  // Nothing may appear on the ready line, so whoever waits for a port does not take the failed
  // start for a running server.
  EXPECT_EQ(server.ready_line(), "");
  EXPECT_EQ(server.wait_exit(5000), 1);
  // Read after the exit, when the message is complete. The text must match to the newline, with no
  // other output on the error stream.
  EXPECT_EQ(server.read_stderr(), "Не удалось загрузить встроенный ресурс интерфейса.\n");
}

}  // namespace
}  // namespace kelvaris
