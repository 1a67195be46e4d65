// Where the official command-line tools live.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "subscriptions/subscriptions.h"

namespace kelvaris {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The first absolute folder of PATH that holds an executable `name`. Empty
// and relative entries are skipped: they name folders relative to wherever
// the program was started, and a "claude" lying there must not be run.
std::string search_path(std::string_view name) {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return {};
  const std::string_view path(value);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view folder = path.substr(start, end - start);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string find_claude_code_exe() {
  try {
    if (std::string found = search_path("claude"); !found.empty()) return found;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return {};
    for (const char* suffix : {"/.local/bin/claude", "/.npm-global/bin/claude"}) {
      const std::string candidate = std::string(home) + suffix;
      if (is_executable_file(candidate)) return candidate;
    }
  } catch (...) {
    // Out of memory while building a path: as if nothing were installed.
  }
  return {};
}

}  // namespace kelvaris
