/*
 * Gathers an HTTP request from received pieces and decides whether it may reach a route. A
 * RequestReader takes bytes until append() stops asking for more, and is_refused_on_head can turn
 * a request away before its body has come. pass_request_gates then checks host and origin,
 * completeness, desktop token, profile version and session in that order, and the first failure
 * settles the reply. The method and path of a decision are views into the reader's bytes, so the
 * reader must outlive the decision and take no more bytes meanwhile.
 */
#include "host/server/request_gates.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "host/core/helpers.h"
#include "host/server/server.h"

namespace kelvaris {
namespace {

constexpr std::string_view header_terminator = "\r\n\r\n";
constexpr std::string_view content_length_name = "content-length:";

// The cast matters here and in lower_byte: the C character functions are undefined for negative
// values, which bytes above 127 can have as plain char.
bool is_c_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

char lower_byte(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

GateDecision reply(std::string_view status, std::string_view error_body) {
  GateDecision decision;
  decision.action = GateDecision::Action::reply;
  decision.status = status;
  decision.error_body = error_body;
  return decision;
}

// The first two white-space separated words of the request line.
void split_request_line(std::string_view line, std::string_view& method,
                        std::string_view& target) {
  // Filling both words through pointers lets one loop serve them. "GET /api/info?x=1 HTTP/1.1"
  // gives "GET" and "/api/info?x=1", and a word that is not there comes out empty.
  std::string_view* words[] = {&method, &target};
  std::size_t at = 0;
  for (std::string_view* word : words) {
    while (at < line.size() && is_c_space(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_c_space(line[at])) ++at;
    *word = line.substr(start, at - start);
  }
}

bool is_foreign(std::string_view bytes, std::size_t header_end, int port) {
  const std::string expected_host = "127.0.0.1:" + std::to_string(port);
  const std::string origin = get_request_header(bytes, header_end, "origin");
  return get_request_header(bytes, header_end, "host") != expected_host ||
         (!origin.empty() && origin != "http://" + expected_host);
}

}  // namespace

// Gives 0 when the header is absent. Otherwise it skips white space, takes an optional sign and
// stops at the first character that is not a digit, so "12abc" reads as 12.
uint64_t read_content_length(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), lower_byte);
  const std::size_t found = lower.find(content_length_name);
  if (found == std::string::npos) return 0;
  std::size_t at = found + content_length_name.size();
  while (at < lower.size() && is_c_space(lower[at])) ++at;
  bool negative = false;
  if (at < lower.size() && (lower[at] == '+' || lower[at] == '-')) {
    negative = lower[at] == '-';
    ++at;
  }
  constexpr uint64_t largest = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  bool overflow = false;
  while (at < lower.size() && lower[at] >= '0' && lower[at] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(lower[at] - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap unnoticed. With value
    // 1844674407370955161 a next digit 5 still fits and gives exactly the largest value, while a 6
    // sets the flag.
    if (value > (largest - digit) / 10) overflow = true;
    else value = value * 10 + digit;
    ++at;
  }
  // A number too big to hold becomes the largest value, so that append() sees it as over its limit
  // instead of as some small wrapped number.
  if (overflow) return largest;
  // Negation wraps around in unsigned arithmetic, so "-1" becomes the largest value.
  return negative ? 0 - value : value;
}

// Call it with each received piece until it returns something other than read_more. Done means
// that reading ends, not that the request is whole: pass_request_gates still checks that.
RequestReader::Next RequestReader::append(std::string_view received) {
  const std::size_t before = bytes_.size();
  bytes_.append(received);
  if (header_end_ == no_header_end && bytes_.size() >= header_terminator.size()) {
    // Only the new bytes and the three before them can complete the first
    // terminator; searching the whole buffer again would make a long head
    // cost quadratic time.
    const std::size_t from = before >= 3 ? before - 3 : 0;
    const std::size_t found = bytes_.find(header_terminator, from);
    if (found != std::string::npos) {
      // This is where the terminator starts, so the body begins four bytes further on.
      header_end_ = found;
      content_length_ = read_content_length(std::string_view(bytes_).substr(0, found));
      // Decided on the head alone, before the body has to be received.
      if (content_length_ > max_request_content_length) return Next::too_large;
    }
  }
  // The subtraction cannot go below zero, as the terminator was found inside the buffer. With the
  // head ending at 100 and a length of 20, reading is done at 124 bytes; with length 0 it is done
  // as soon as the head is complete.
  if (header_end_ != no_header_end &&
      bytes_.size() - header_end_ - header_terminator.size() >= content_length_)
    return Next::done;
  // Stops a request that outgrows the buffer limit. Without a complete head it is later closed
  // with no reply, and with too short a body it gets the 400.
  if (bytes_.size() > max_request_buffer) return Next::done;
  return Next::read_more;
}

// Guarded paths need a current profile version and a usable session. The sign-in and window paths
// are left out by prefix, the ones in the list only by exact match, so "/api/window/state" is open
// but "/api/info/x" is guarded.
bool is_profile_guarded_path(std::string_view path) {
  if (!path.starts_with("/api/")) return false;
  if (path.starts_with("/api/auth/site/") || path.starts_with("/api/window")) return false;
  static constexpr std::string_view open_paths[] = {
      "/api/info", "/api/agents/status", "/api/opencode/status", "/api/antigravity/status",
      "/api/plugins/status"};
  return std::find(std::begin(open_paths), std::end(open_paths), path) == std::end(open_paths);
}

// An empty token matches nothing, so no request passes before a token has been set.
bool desktop_token_matches(std::string_view header_value, std::string_view token) {
  if (token.empty() || header_value.size() != token.size()) return false;
  // Differences are collected over the full length with no early exit, so the time taken does not
  // show how many leading bytes were right.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned char>(header_value[i] ^ token[i]);
  return difference == 0;
}

// False while the head is still incomplete, so it can be asked after every piece.
bool is_refused_on_head(const RequestReader& request, int port) {
  return request.header_end() != RequestReader::no_header_end &&
         is_foreign(request.bytes(), request.header_end(), port);
}

GateDecision pass_request_gates(const RequestReader& request, std::string_view token,
                                int port) {
  const std::string_view bytes = request.bytes();
  const std::size_t header_end = request.header_end();
  if (header_end == RequestReader::no_header_end) return {};  // close without a reply

  if (is_foreign(bytes, header_end, port))
    return reply("403 Forbidden", R"({"ok":false,"error":"Foreign origin rejected"})");

  // May hold more or fewer bytes than the head announced; fewer means that the connection ended
  // early or the buffer limit was reached.
  const std::string_view after_head = bytes.substr(header_end + header_terminator.size());
  if (after_head.size() < request.content_length())
    return reply("400 Bad Request", R"({"ok":false,"error":"Incomplete request"})");

  GateDecision decision;
  // A line end exists for certain, since the header terminator itself starts with one.
  const std::size_t line_end = bytes.find("\r\n");
  split_request_line(bytes.substr(0, line_end), decision.method, decision.path);
  const std::size_t question = decision.path.find('?');
  if (question != std::string_view::npos) {
    // The query has to be taken before the path is cut, as both come from the same text.
    // "/api/info?x=1" gives the path "/api/info" and the query "x=1".
    decision.query = decision.path.substr(question + 1);
    decision.path = decision.path.substr(0, question);
  }

  // This one route is reached without the desktop token. The path has lost its query by now, so
  // parameters do not affect the match.
  const bool exempt = decision.method == "POST" && decision.path == "/api/auth/site/callback";
  if (decision.path.starts_with("/api/") && !exempt &&
      !desktop_token_matches(get_request_header(bytes, header_end, "x-kelvaris-desktop"), token))
    return reply("403 Forbidden", R"({"ok":false,"error":"desktop_authorization_required"})");

  // Taken once, so that the version check, the session check and the route all see the same
  // profile even if the active one changes meanwhile.
  decision.snapshot = get_active_profile();
  decision.guarded = is_profile_guarded_path(decision.path);
  if (decision.guarded) {
    // An absent header reads as empty, which no generation formats to.
    if (get_request_header(bytes, header_end, "x-kelvaris-profile") !=
        format_profile_version(decision.snapshot))
      return reply("409 Conflict", R"({"ok":false,"error":"profile_changed"})");
    // Comes after the version check, so a page with an outdated version is told of the profile
    // change first.
    if (!is_profile_ref_usable(decision.snapshot))
      return reply("401 Unauthorized", R"({"ok":false,"error":"session_expired"})");
  }

  decision.body = after_head;
  const uint64_t content_length = request.content_length();
  // Cuts off bytes beyond the announced length: with 10 announced and 14 received, 10 are kept. A
  // length of 0 leaves the body as it arrived.
  if (content_length != 0 && content_length < decision.body.size())
    decision.body = decision.body.substr(0, static_cast<std::size_t>(content_length));
  decision.action = GateDecision::Action::route;
  return decision;
}

// The name must be given in lower case, as only the request's side is lowered. The first matching
// line wins, and an absent header reads the same as an empty one.
std::string get_request_header(std::string_view request, std::size_t header_end,
                               std::string_view lower_name) {
  const std::string_view head = request.substr(0, std::min(header_end, request.size()));
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    // The last header has no line feed within the head, because header_end lies before its line
    // end.
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(':');
    // Comparing lengths first passes over most other headers cheaply and keeps the loop below
    // within both names.
    if (colon == std::string_view::npos || colon != lower_name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon && same; ++i) same = lower_byte(line[i]) == lower_name[i];
    if (same) return trim_whitespace(line.substr(colon + 1));
  }
  return {};
}

// Ends with the blank line, so the body can follow directly. Without a body length no
// Content-Length is written, and the closing of the connection marks the body's end.
std::string format_reply_head(std::string_view status, std::string_view content_type,
                              std::optional<std::size_t> body_length) {
  std::string head;
  head.reserve(512);
  head.append("HTTP/1.1 ").append(status).append("\r\n");
  head.append("Content-Type: ").append(content_type).append("\r\n");
  if (body_length)
    head.append("Content-Length: ").append(std::to_string(*body_length)).append("\r\n");
  head.append(
      "Cache-Control: no-store\r\n"
      "X-Frame-Options: SAMEORIGIN\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: script-src 'self' 'unsafe-inline'; object-src 'none'; "
      "base-uri 'none'; frame-ancestors 'self'\r\n"
      "Cross-Origin-Resource-Policy: same-origin\r\n"
      "Connection: close\r\n"
      "\r\n");
  return head;
}

}  // namespace kelvaris
