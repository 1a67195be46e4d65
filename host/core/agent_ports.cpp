#include "host/core/agent_ports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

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
  // half-written, all of which count as "no port announced". Only a regular
  // file is read, and only its start: a FIFO or a device put there must not
  // hold the relay (or the main thread's tab checks) waiting.
  std::string content;
  const int fd = ::open((server_folder + "/data/server.port").c_str(),
                        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      constexpr std::size_t kMaxPortFileBytes = 64 * 1024;
      content.resize(kMaxPortFileBytes);
      std::size_t size = 0;
      while (size < content.size()) {
        const ssize_t got = ::read(fd, content.data() + size, content.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size += static_cast<std::size_t>(got);
      }
      content.resize(size);
    }
    ::close(fd);
  }
  const std::string text = trim_whitespace(content);
  if (text.empty()) return default_port;
  const long long port = parse_leading_integer(text);
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : default_port;
}

}  // namespace kelvaris
