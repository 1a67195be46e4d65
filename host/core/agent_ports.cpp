#include "host/core/agent_ports.h"

#include <climits>
#include <fstream>
#include <iterator>

#include "host/core/helpers.h"

namespace kelvaris {
namespace {

// The leading decimal integer ("12abc" gives 12, "abc" gives 0); a number
// too large for an int saturates.
long long parse_leading_integer(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) {
      value = INT_MAX;
      break;
    }
  }
  return negative ? -value : value;
}

}  // namespace

int load_agent_server_port(const std::string& server_folder, int default_port) {
  if (server_folder.empty()) return 0;
  // The agent server writes this file itself; it may be missing, locked or
  // half-written, all of which count as "no port announced".
  std::ifstream file(server_folder + "/data/server.port", std::ios::binary);
  std::string content;
  if (file) content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  const std::string text = trim_whitespace(content);
  if (text.empty()) return default_port;
  const long long port = parse_leading_integer(text);
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : default_port;
}

}  // namespace kelvaris
