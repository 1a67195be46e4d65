#pragma once
// The program-wide HTTP client: every outgoing HTTP(S) request goes through
// send_http_request, which answers one JSON text (HttpResult).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvaris {

// url: absolute http(s) URL; method: empty means "POST"; header_block: extra
// header lines joined with CR LF; proxy: empty means the system proxy;
// timeout_ms below 1 means the defaults; guard refuses the local agent-server ports.
std::string send_http_request(std::string_view url, std::string_view method,
                              std::string_view header_block, std::string_view body,
                              std::string_view proxy, int timeout_ms, bool follow_redirects,
                              bool guard);

// The status (-1 when the result has none); out_body gets "body", or "error"
// when the body is empty and the status is 0; out_headers (when given) the
// "headers" object or {}. System proxy, redirects followed, guard off.
int send_http_request_unpacked(std::string_view url, std::string_view method,
                               std::string_view header_block, std::string_view body,
                               std::string& out_body, int timeout_ms,
                               nlohmann::json* out_headers = nullptr);

// The user's proxy from the standard proxy environment variables, or "".
std::string get_system_proxy();

// True for the local agent servers' fixed and configured ports.
bool is_agent_server_port(int port);

}  // namespace kelvaris
