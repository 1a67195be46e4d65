#pragma once
// Reading one request and judging it by the server's gates, on bytes alone: no
// socket is involved, so tests and the fuzzer drive exactly what the
// connection threads run.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/core/profile.h"

namespace kelvaris {

inline constexpr std::size_t request_read_block = 8192;
inline constexpr uint64_t max_request_content_length = 268435456;  // 256 MiB
inline constexpr std::size_t max_request_buffer = 269484032;       // 257 MiB

// The first "content-length:" anywhere in the head (letter case ignored), its
// number read as strtoull reads base 10: white space skipped, a sign accepted
// ("-1" is the largest value), digits up to the first other byte, overflow
// gives the largest value, no digits give 0. Without it: 0.
uint64_t read_content_length(std::string_view head);

// Collects one request's bytes as they arrive and says when to stop reading.
class RequestReader {
 public:
  enum class Next { read_more, done, too_large };
  static constexpr std::size_t no_header_end = std::string::npos;

  // Adds received bytes. `too_large`: the announced body exceeds 256 MiB (the
  // head has just arrived); `done`: the body is complete or the buffer passed
  // 257 MiB.
  Next append(std::string_view received);

  const std::string& bytes() const { return bytes_; }
  std::size_t header_end() const { return header_end_; }
  uint64_t content_length() const { return content_length_; }

 private:
  std::string bytes_;
  std::size_t header_end_ = no_header_end;
  uint64_t content_length_ = 0;
};

// Paths under "/api/" that must carry the page's profile generation.
bool is_profile_guarded_path(std::string_view path);
// The token check, in a time that does not depend on where a difference lies.
bool desktop_token_matches(std::string_view header_value, std::string_view token);

// What the connection does with a request once it is read.
struct GateDecision {
  enum class Action { close, reply, route };
  Action action = Action::close;
  // Action::reply: the gate's status and JSON body.
  std::string_view status;
  std::string_view error_body;
  // Action::route: views into the reader's bytes, and the profile snapshot.
  std::string_view method, path, query, body;
  ProfileRef snapshot;
  bool guarded = false;
};

// True once the head has arrived with a Host or Origin other than this
// server's. That gate comes before completeness, so pass_request_gates already
// answers its refusal and reading the body would change nothing.
bool is_refused_on_head(const RequestReader& request, int port);

// Runs the gates in their fixed order (header end, Host and Origin,
// completeness, token, profile generation, account session).
GateDecision pass_request_gates(const RequestReader& request, std::string_view token,
                                int port);

// The reply head with the fixed security headers, ending in the empty line.
// Without a body length the head has no Content-Length: the body then ends
// where the connection closes.
std::string format_reply_head(std::string_view status, std::string_view content_type,
                              std::optional<std::size_t> body_length);

}  // namespace kelvaris
