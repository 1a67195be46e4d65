#pragma once
// The loopback HTTP server: one listener on 127.0.0.1, one thread per
// connection (threads park between connections), one request per connection,
// the request gates, the reply writer.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "host/core/http_reply.h"

namespace kelvaris {

extern std::string desktop_token;  // 64 lower-case hex digits once the server runs
extern int api_server_port;

// Starts the listener and the accept thread. False when it cannot.
bool start_api_server();
void run_api_accept_loop(int listening_socket);
void serve_api_connection(int client_socket);

// The trimmed value of the first header line named `lower_name`; empty when none.
std::string get_request_header(std::string_view request, std::size_t header_end,
                               std::string_view lower_name);
// Writes one complete reply with the fixed security headers; does not close.
void send_http_reply(int socket, std::string_view status, std::string_view content_type,
                     std::string_view body);
// A reply whose body is written while it is still being made: the head goes
// out without a length and the connection's close ends the body (the
// connection serves one request and is then closed anyway).
class StreamedReply {
 public:
  StreamedReply(int socket, std::string_view status, std::string_view content_type)
      : socket_(socket), status_(status), content_type_(content_type) {}
  // Sends the head. False, with nothing sent, when the request's profile is
  // already stale: the reply is then given whole, as any other.
  bool start();
  // False when the peer is gone.
  bool write(std::string_view piece);
  // Writes the last piece, unless the request's profile went stale meanwhile:
  // the text then stays cut off, so the page never takes it for a whole
  // answer made for a profile that is no longer active.
  void finish(std::string_view piece);

 private:
  int socket_;
  std::string status_, content_type_;
  std::string head_;  // not sent yet
};

}  // namespace kelvaris
