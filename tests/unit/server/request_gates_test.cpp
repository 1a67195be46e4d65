// Reading a request and its gates on bytes alone, and the reply writer's
// profile check, without the headless program.
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <string>

#include "host/core/profile.h"
#include "host/server/request_gates.h"
#include "host/server/server.h"
#include "platform/net.h"

namespace kelvaris {
namespace {

// Checks the way of an HTTP request from raw bytes to a routing decision, and the reply written at
// its end. RequestReader gathers pieces until head and body are in; the gates then hold it against
// a token, a port and the active profile, and give either the split request or an error body. The
// active profile is shared by the whole process, so tests that change it leave it at guest,
// generation 1. The reply test uses real loopback sockets to see the bytes a client receives.
constexpr uint64_t largest = std::numeric_limits<uint64_t>::max();

// The name is found in any case and anywhere in the head, even inside another header's value, as
// the X-A case shows, but the colon must follow it directly. The number is then read as an
// unsigned 64-bit one: -1 wraps to the largest value, 18446744073709551616 is one too many and
// stays at the largest, and text without digits gives 0.
TEST(ReadContentLength, ReadsTheFirstOccurrenceLikeStrtoull) {
  const struct {
    std::string head;
    uint64_t expected;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 42", 42},
      {"POST / HTTP/1.1\r\nCONTENT-LENGTH:7", 7},
      {"POST / HTTP/1.1\r\nHost: x", 0},
      {"POST / HTTP/1.1\r\nContent-Length:", 0},
      {"POST / HTTP/1.1\r\nContent-Length: abc", 0},
      {"POST / HTTP/1.1\r\nContent-Length:  \t+12x", 12},
      {"POST / HTTP/1.1\r\nContent-Length: -1", largest},
      {"POST / HTTP/1.1\r\nContent-Length: -0", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615", largest},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616", largest},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", largest},
      {"POST / HTTP/1.1\r\nContent-Length: 007", 7},
      {"POST / HTTP/1.1\r\nX-A: content-length: 5\r\nContent-Length: 9", 5},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 9", 3},
      // White space after the colon includes line ends, as strtoull's does.
      {"POST / HTTP/1.1\r\nContent-Length:\r\n12: x", 12},
      {"POST / HTTP/1.1\r\nContent-Length\r\n: 5", 0},
      {"content-length:", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(read_content_length(c.head), c.expected) << c.head;
}

// Names must be passed in lower case: "host" finds the Host line while "Host" finds nothing. A
// missing header and an empty one both give an empty string, so a caller cannot tell them apart.
TEST(GetRequestHeader, FindsTheFirstMatchingLineTrimmed) {
  const std::string request =
      "GET /x HTTP/1.1\r\nHost:  127.0.0.1:5 \r\nX-Two: a:b\r\nx-two: second\r\n"
      "Empty:\r\nSpaced Name: v\r\nNoColon\r\nTabbed:\tt\t\r\n\r\nBody-Header: no";
  // The head stops before the blank line, so the Tabbed line has no line end of its own left and
  // must still be found, while Body-Header lies beyond it and must not be.
  const std::size_t header_end = request.find("\r\n\r\n");
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"host", "127.0.0.1:5"},  {"x-two", "a:b"}, {"empty", ""},     {"spaced name", "v"},
      {"tabbed", "t"},          {"nocolon", ""},  {"body-header", ""}, {"Host", ""},
      {"get /x http/1.1", ""},  {"missing", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_request_header(request, header_end, c.name), c.expected) << c.name;
  // A header end beyond the bytes means all of them are the head.
  EXPECT_EQ(get_request_header("A: 1\nB: 2", 1000, "b"), "2");
  EXPECT_EQ(get_request_header("", 0, "a"), "");
}

// Feeds `request` in pieces of `piece` bytes, as receives would deliver it.
RequestReader::Next feed(RequestReader& reader, const std::string& request, std::size_t piece) {
  // Starting from read_more lets the loop run at all; it ends at the first other answer, so pieces
  // after done or too_large are not fed.
  RequestReader::Next next = RequestReader::Next::read_more;
  for (std::size_t at = 0; at < request.size() && next == RequestReader::Next::read_more;
       at += piece)
    next = reader.append(std::string_view(request).substr(at, piece));
  return next;
}

TEST(RequestReader, FindsTheHeadEndAcrossPiecesAndStopsAtTheBodyEnd) {
  const std::string request = "POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
  // One-byte pieces split the blank line at every possible place, and the last round delivers the
  // whole request at once.
  for (std::size_t piece = 1; piece <= request.size(); ++piece) {
    RequestReader reader;
    EXPECT_EQ(feed(reader, request, piece), RequestReader::Next::done) << piece;
    // The header end is the offset where the blank line begins, not where the body does.
    EXPECT_EQ(reader.header_end(), request.find("\r\n\r\n")) << piece;
    EXPECT_EQ(reader.content_length(), 4u);
  }
  RequestReader partial;
  EXPECT_EQ(partial.append("POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\nbo"),
            RequestReader::Next::read_more);
  RequestReader no_end;
  // One byte short of the blank line: the reader must neither finish nor report a header end yet.
  EXPECT_EQ(no_end.append("GET / HTTP/1.1\r\n\r"), RequestReader::Next::read_more);
  EXPECT_EQ(no_end.header_end(), RequestReader::no_header_end);
}

TEST(RequestReader, RefusesMoreThan256MiBAsSoonAsTheHeadArrives) {
  // 268435456 is 256 * 1024 * 1024. That very length is accepted and the reader waits for the
  // body; one byte more is refused before any of the body has come.
  RequestReader at_limit;
  EXPECT_EQ(at_limit.append("POST / HTTP/1.1\r\nContent-Length: 268435456\r\n\r\n"),
            RequestReader::Next::read_more);
  RequestReader over;
  EXPECT_EQ(over.append("POST / HTTP/1.1\r\nContent-Length: 268435457\r\n\r\n"),
            RequestReader::Next::too_large);
}

// Gates over a read request, with port 5000 and a fixed token.
const std::string token(64, 'a');
GateDecision gate(const std::string& request) {
  RequestReader reader;
  reader.append(request);
  // A deque does not move its elements when it grows at the end, so decisions from earlier calls
  // keep pointing at valid bytes; a vector could move the readers away.
  static std::deque<RequestReader> keep;  // decisions point into the bytes
  keep.push_back(reader);
  return pass_request_gates(keep.back(), token, 5000);
}

TEST(RequestGates, SplitsTheRequestAndCutsTheBodyToItsLength) {
  set_active_profile_for_tests({"guest", 1}, 0);
  // The query begins after the question mark, the words after the HTTP version are ignored, and
  // three of the six body bytes are kept. This path is not guarded, so no token is sent.
  const GateDecision cut = gate(
      "POST /api/auth/site/callback?x=1&y HTTP/1.1 extra\r\nHost: 127.0.0.1:5000\r\n"
      "Content-Length: 3\r\n\r\nabcdef");
  ASSERT_EQ(cut.action, GateDecision::Action::route);
  EXPECT_EQ(cut.method, "POST");
  EXPECT_EQ(cut.path, "/api/auth/site/callback");
  EXPECT_EQ(cut.query, "x=1&y");
  EXPECT_EQ(cut.body, "abc");
  EXPECT_FALSE(cut.guarded);

  // Repeated spaces between the parts are skipped. Without a Content-Length the body is whatever
  // followed the blank line.
  const GateDecision uncut = gate("PUT  /page   HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\nrest");
  ASSERT_EQ(uncut.action, GateDecision::Action::route);
  EXPECT_EQ(uncut.method, "PUT");
  EXPECT_EQ(uncut.path, "/page");
  EXPECT_EQ(uncut.body, "rest");
}

TEST(RequestGates, GuardedPathsNeedTheGenerationAndAnOpenSession) {
  // The profile header carries generation 7, which has to equal the generation of the active
  // profile when the gates run.
  const std::string request =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nX-Kelvaris-Desktop: " + token +
      "\r\nX-Kelvaris-Profile: 7\r\n\r\n";
  const ProfileRef account{"account-" + std::string(64, 'b'), 7};

  // With 0 as the second argument the account's session counts as expired, although token and
  // generation match; the largest value below keeps it open.
  set_active_profile_for_tests(account, 0);
  EXPECT_EQ(gate(request).error_body, R"({"ok":false,"error":"session_expired"})");

  set_active_profile_for_tests(account, std::numeric_limits<uint64_t>::max());
  const GateDecision passed = gate(request);
  ASSERT_EQ(passed.action, GateDecision::Action::route);
  EXPECT_TRUE(passed.guarded);
  EXPECT_TRUE(profile_ref_equals(passed.snapshot, account));

  // The profile is now at generation 8 while the request still says 7, so it belongs to a profile
  // that is no longer active.
  set_active_profile_for_tests({"guest", 8}, 0);
  EXPECT_EQ(gate(request).error_body, R"({"ok":false,"error":"profile_changed"})");
  set_active_profile_for_tests({"guest", 1}, 0);
}

// Some exceptions are whole paths and others are prefixes. /api/info is open but /api/info/ is
// guarded, whereas everything beginning with /api/window is open, even /api/windowx. Letter case
// counts too.
TEST(RequestGates, GuardedPathTable) {
  const struct {
    const char* path;
    bool guarded;
  } cases[] = {
      {"/api/state", true},          {"/api/info", false},
      {"/api/info/", true},          {"/api/window", false},
      {"/api/windowx", false},       {"/api/window/state", false},
      {"/api/auth/site/", false},    {"/api/auth/site", true},
      {"/api/agents/status", false}, {"/api/agents/status/", true},
      {"/api/opencode/status", false}, {"/api/antigravity/status", false},
      {"/api/plugins/status", false}, {"/api", false},
      {"/", false},                  {"/API/state", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_profile_guarded_path(c.path), c.guarded) << c.path;
}

// A difference in the first or last character, or one character too few or too many, is enough to
// refuse. Two empty strings are equal and still do not match, so an unset token admits nobody.
TEST(RequestGates, TokenMustMatchWholly) {
  std::string last = token;
  last.back() = 'b';
  std::string first = token;
  first.front() = 'b';
  EXPECT_TRUE(desktop_token_matches(token, token));
  EXPECT_FALSE(desktop_token_matches(last, token));
  EXPECT_FALSE(desktop_token_matches(first, token));
  EXPECT_FALSE(desktop_token_matches(token.substr(0, 63), token));
  EXPECT_FALSE(desktop_token_matches(token + "a", token));
  EXPECT_FALSE(desktop_token_matches("", ""));
}

// The reply a guarded request gets when the active profile moves on while its
// handler runs, and the one an unguarded request gets.
std::string reply_after_profile_change(bool guarded) {
  // Port 0 asks the system for a free port; listen_on_loopback stores the chosen one here for the
  // connect below.
  int port = 0;
  net::UniqueSocket listener(net::listen_on_loopback(port));
  // The system completes the connection from the listener's queue, so one thread can connect first
  // and accept afterwards.
  net::UniqueSocket client(net::connect_loopback(port));
  net::UniqueSocket server(net::accept_connection(listener.get()));
  set_active_profile_for_tests({"guest", 1}, 0);
  {
    // The scope ties this thread to generation 1; moving the active profile to 2 inside it plays a
    // switch while the handler runs.
    const ProfileScope scope({"guest", 1});
    thread_profile_context().guarded_request = guarded;
    set_active_profile_for_tests({"guest", 2}, 0);
    send_http_reply(server.get(), "200 OK", "text/plain", "done");
    // The flag belongs to the thread, not to the scope's arguments, and is cleared by hand so that
    // later tests on this thread do not start as guarded.
    thread_profile_context().guarded_request = false;
  }
  set_active_profile_for_tests({"guest", 1}, 0);
  // Closing the server's end gives the client an end of stream; without it the loop below would
  // wait for more bytes forever.
  server.reset();
  std::string reply;
  char buffer[4096];
  long n;
  while ((n = net::receive_some(client.get(), buffer, sizeof buffer)) > 0)
    reply.append(buffer, static_cast<std::size_t>(n));
  return reply;
}

TEST(SendHttpReply, GuardedRequestOfAnOldGenerationGetsProfileChanged) {
  const std::string guarded = reply_after_profile_change(true);
  // The handler's "200 OK" and "done" are replaced as a whole, and 38 is the length of the JSON
  // body checked below.
  EXPECT_TRUE(guarded.starts_with("HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 38\r\n"))
      << guarded;
  EXPECT_TRUE(guarded.ends_with("\r\n\r\n{\"ok\":false,\"error\":\"profile_changed\"}"));
  const std::string unguarded = reply_after_profile_change(false);
  EXPECT_TRUE(unguarded.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"))
      << unguarded;
  EXPECT_TRUE(unguarded.ends_with("\r\n\r\ndone"));
}

TEST(MakeJsonErrorReply, FillsStatusTypeAndCompactBody) {
  HttpReply reply;
  // An old body shows that the error replaces it and is not appended to it.
  reply.body = "old";
  make_json_error_reply(reply, "404 Not Found", "image_not_found");
  EXPECT_EQ(reply.status, "404 Not Found");
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body, R"({"error":"image_not_found"})");
}

}  // namespace
}  // namespace kelvaris
