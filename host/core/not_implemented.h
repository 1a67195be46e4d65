#pragma once
// Routes whose handler is not built yet. The handler's placeholder returns this
// marker in its own result type; the router recognises the marker and answers
// "501 Not Implemented" with {"ok":false,"error":"not_implemented"}, so nothing
// claims a success it did not have. Building a handler means replacing the
// placeholder's body; the router needs no change.
#include <nlohmann/json.hpp>
#include <string_view>

#include "host/core/http_reply.h"

namespace kelvaris {

inline constexpr std::string_view not_implemented_status = "501 Not Implemented";
inline constexpr std::string_view not_implemented_body =
    R"({"ok":false,"error":"not_implemented"})";

// For handlers that return a JSON value.
inline nlohmann::json not_implemented_result() {
  return nlohmann::json{{"ok", false}, {"error", "not_implemented"}};
}
inline bool is_not_implemented_result(const nlohmann::json& value) {
  return value == not_implemented_result();
}

// For handlers that return JSON text (and for built-in texts not written yet).
inline std::string not_implemented_text() { return std::string(not_implemented_body); }

// For handlers that return an HttpReply: the reply itself.
inline HttpReply not_implemented_reply() {
  HttpReply reply;
  reply.status = std::string(not_implemented_status);
  reply.content_type = "application/json";
  reply.body = std::string(not_implemented_body);
  return reply;
}

}  // namespace kelvaris
