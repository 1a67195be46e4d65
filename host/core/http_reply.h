#pragma once
// What a route answers: the reply every handler in every subsystem returns to
// the router, which writes it with the server's fixed headers.
#include <string>
#include <string_view>
#include <utility>

namespace kelvaris {

// A route's reply when it is not JSON text with status "200 OK".
struct HttpReply {
  std::string status = "200 OK";
  std::string content_type = "application/json";
  std::string body;
  bool sent = false;  // the handler already wrote the reply to the connection itself
  bool wipe_body = false;  // the body holds secret bytes: wiped once it is sent
};

inline HttpReply make_http_reply(std::string_view status, std::string_view content_type,
                                 std::string body) {
  return HttpReply{std::string(status), std::string(content_type), std::move(body)};
}

// Sets `reply` to `status` with the JSON body {"error": code}.
void make_json_error_reply(HttpReply& reply, std::string_view status, std::string_view code);

}  // namespace kelvaris
