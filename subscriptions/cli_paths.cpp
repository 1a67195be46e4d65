// Where the official command-line tools live: the program's private copies,
// then the user's own installations.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "host/core/globals.h"
#include "subscriptions/subscriptions.h"

namespace kelvaris {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// PATH, then the two usual per-user install folders.
std::string find_user_installed(std::string_view name) {
  if (std::string found = find_executable_on_path(name); !found.empty()) return found;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return {};
  for (const char* folder : {"/.local/bin/", "/.npm-global/bin/"}) {
    std::string candidate = std::string(home) + folder;
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
  }
  return {};
}

}  // namespace

// Empty and relative PATH entries are skipped: they name folders relative to
// wherever the program was started, and a program lying there must not be run.
std::string find_executable_on_path(std::string_view name) {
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

std::string find_claude_code_exe() {
  try {
    return find_user_installed("claude");
  } catch (...) {
    // Out of memory while building a path: as if nothing were installed.
    return {};
  }
}

std::string get_codex_runtime_exe_path() {
#if defined(__aarch64__)
  constexpr const char* target = "aarch64-unknown-linux-musl";
#else
  constexpr const char* target = "x86_64-unknown-linux-musl";
#endif
  return data_root + "/codex-runtime/package/vendor/" + target + "/bin/codex";
}

std::string find_codex_exe() {
  try {
    // The private copy counts only once its installer finished: the marker is
    // written last, so a half-extracted package is never run.
    if (!data_root.empty()) {
      const std::string private_copy = get_codex_runtime_exe_path();
      if (is_regular_file(data_root + "/codex-runtime/installed.ok") &&
          is_executable_file(private_copy))
        return private_copy;
    }
    return find_user_installed("codex");
  } catch (...) {
    return {};
  }
}

}  // namespace kelvaris
