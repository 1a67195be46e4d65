/*
 * Answers a routed request with a plain-text 404, whatever it asks for.
 */
#include "host/router.h"

#include "host/server.h"

namespace kelvaris {

void route_api_request(int socket, const ApiRequest& /*request*/) {
  send_http_reply(socket, "404 Not Found", "text/plain; charset=utf-8", "Not Found");
}

}  // namespace kelvaris
