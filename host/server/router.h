#pragma once
// The router: picks a request's handler by method and path and sends its one reply.
#include <cstddef>
#include <string_view>

#include "host/core/profile.h"

namespace kelvaris {

struct ApiRequest {
  std::string_view method;
  std::string_view path;   // the target up to its first "?", not decoded
  std::string_view query;  // the rest after that "?", raw
  std::string_view body;
  std::string_view raw;  // the whole request bytes, for get_request_header
  std::size_t header_end = 0;
  ProfileRef snapshot;
  int socket = -1;  // the connection, for a handler that writes its reply while making it
};

// Called on the connection thread after the gates; sends exactly one reply.
void route_api_request(int socket, const ApiRequest& request);

}  // namespace kelvaris
