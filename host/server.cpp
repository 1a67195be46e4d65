/*
 * Defines the desktop token and port that the headless program prints after start-up.
 */
#include "host/server.h"

namespace kelvaris {

std::string desktop_token;
int api_server_port = 0;

void send_http_reply(int, std::string_view, std::string_view, std::string_view) {}

}  // namespace kelvaris
