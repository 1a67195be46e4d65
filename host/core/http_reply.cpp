/*
 * Fills the caller's reply with a JSON error and leaves its sent and wipe_body flags unchanged.
 */
#include "host/core/http_reply.h"

#include <nlohmann/json.hpp>

namespace kelvaris {

void make_json_error_reply(HttpReply& reply, std::string_view status, std::string_view code) {
  reply.status = std::string(status);
  reply.content_type = "application/json";
  reply.body = nlohmann::json{{"error", std::string(code)}}.dump();
}

}  // namespace kelvaris
