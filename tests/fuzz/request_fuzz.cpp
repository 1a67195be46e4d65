// Fuzzes reading a request in arbitrary pieces and judging it by the gates,
// the same code the connection threads run, without sockets.
//
// Input: byte 0 picks the piece size of the simulated receives, byte 1 the
// active profile's state, the rest is the request bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "host/core/profile.h"
#include "host/server/request_gates.h"
#include "host/server/server.h"

namespace {

using namespace kelvaris;

const std::string fuzz_token(64, 'a');
constexpr int fuzz_port = 5000;

// Aborts directly instead of using assert, so the checks also work in builds with NDEBUG and the
// fuzzer sees a failure as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

bool is_trimmed(const std::string& value) {
  // An empty value passes, and testing for it first keeps front() and back() from being called on
  // an empty string.
  return value.empty() || (value.front() != ' ' && value.front() != '\t' &&
                           value.back() != ' ' && value.back() != '\r');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Gives 1 to 64 and never 0, which would keep the receive loop from advancing: byte 63 gives 64
  // and byte 64 gives 1 again.
  const std::size_t piece = 1 + data[0] % 64;
  // The profile is set on every run, because it outlives the call and a result would otherwise
  // depend on the input before it.
  switch (data[1] % 3) {
    case 0: set_active_profile_for_tests({"guest", 1}, 0); break;
    case 1: set_active_profile_for_tests({"account-" + std::string(64, 'b'), 1}, 0); break;
    default:
      set_active_profile_for_tests({"account-" + std::string(64, 'b'), 1}, UINT64_MAX);
      break;
  }
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  RequestReader reader;
  // With only the two control bytes the loop never runs, and the gates below then judge an empty
  // reader.
  RequestReader::Next next = RequestReader::Next::read_more;
  // The reader as it stood when its head first arrived: a request refused
  // then must get the same reply as the whole request would.
  std::optional<RequestReader> at_head;
  // substr shortens the last piece to what is left. The loop also ends once the reader wants no
  // more, so input after that point is never appended.
  for (std::size_t at = 0; at < input.size() && next == RequestReader::Next::read_more;
       at += piece) {
    next = reader.append(input.substr(at, piece));
    if (!at_head && reader.header_end() != RequestReader::no_header_end) at_head = reader;
  }
  if (next == RequestReader::Next::too_large) {
    // An oversized declared length is the only accepted reason for this result, and such a request
    // does not go on to the gates.
    check(reader.content_length() > max_request_content_length);
    return 0;
  }
  if (at_head && is_refused_on_head(*at_head, fuzz_port)) {
    const GateDecision early = pass_request_gates(*at_head, fuzz_token, fuzz_port);
    const GateDecision whole = pass_request_gates(reader, fuzz_token, fuzz_port);
    check(early.action == GateDecision::Action::reply &&
          whole.action == GateDecision::Action::reply && early.status == whole.status &&
          early.error_body == whole.error_body);
  }

  const std::string& bytes = reader.bytes();
  if (reader.header_end() != RequestReader::no_header_end) {
    check(bytes.compare(reader.header_end(), 4, "\r\n\r\n") == 0);
    // The recorded end must be the first blank line, or body bytes could be taken for headers.
    check(bytes.find("\r\n\r\n") == reader.header_end());
    for (const char* name : {"host", "origin", "x-kelvaris-desktop", "content-length"})
      check(is_trimmed(get_request_header(bytes, reader.header_end(), name)));
  }

  const GateDecision decision = pass_request_gates(reader, fuzz_token, fuzz_port);
  // The decision's views must point into the reader's own buffer, not at a temporary. Empty views
  // are exempt, since they need not point anywhere.
  const auto inside = [&bytes](std::string_view part) {
    return part.empty() ||
           (part.data() >= bytes.data() && part.data() + part.size() <= bytes.data() + bytes.size());
  };
  switch (decision.action) {
    case GateDecision::Action::close:
      // Closing without a reply is allowed only while the head is incomplete; a full head must
      // lead to a reply or a route.
      check(reader.header_end() == RequestReader::no_header_end);
      break;
    case GateDecision::Action::reply:
      check(!decision.status.empty() && !decision.error_body.empty());
      check(format_reply_head(decision.status, "application/json", decision.error_body.size())
                .ends_with("\r\n\r\n"));
      break;
    case GateDecision::Action::route:
      // The literal repeats fuzz_port, so the two have to change together.
      check(get_request_header(bytes, reader.header_end(), "host") == "127.0.0.1:5000");
      check(inside(decision.method) && inside(decision.path) && inside(decision.query) &&
            inside(decision.body));
      check(decision.path.find('?') == std::string_view::npos);
      check(reader.content_length() == 0 || decision.body.size() <= reader.content_length());
      // A routed API request must have carried the token. The one exception is a POST to the
      // sign-in callback; another method on that path still needs it.
      if (decision.path.starts_with("/api/") &&
          !(decision.method == "POST" && decision.path == "/api/auth/site/callback"))
        check(get_request_header(bytes, reader.header_end(), "x-kelvaris-desktop") == fuzz_token);
      // The flag must agree with the path in both directions, and a guarded route must also hold a
      // usable profile snapshot.
      check(decision.guarded == is_profile_guarded_path(decision.path));
      if (decision.guarded) check(is_profile_ref_usable(decision.snapshot));
      break;
  }
  return 0;
}
