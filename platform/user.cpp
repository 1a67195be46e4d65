/*
 * Looks up the effective user's login shell and home folder and returns them as copied strings,
 * empty when unknown; both lookups go through account_entry, but the one for the home folder tries
 * HOME first.
 */
#include "platform/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kelvaris::platform {

namespace {

// The account database's entry of the current user; null when there is none.
struct passwd* account_entry(struct passwd& entry, std::vector<char>& buffer) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer.assign(hint > 0 ? static_cast<std::size_t>(hint) : 16384, '\0');
  struct passwd* found = nullptr;
  // Doubles the buffer on ERANGE, the answer for one that is too small: 16,384 becomes 32,768 and
  // so on, until it reaches 1 MiB.
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  return found;
}

}  // namespace

std::string current_user_shell() {
  // Holds the text that the entry's fields point into, so it must outlive them.
  std::vector<char> buffer;
  struct passwd entry {};
  const struct passwd* found = account_entry(entry, buffer);
  if (found == nullptr || found->pw_shell == nullptr) return {};
  return found->pw_shell;
}

std::string current_user_home() {
  if (const char* home = std::getenv("HOME")) {
    const std::size_t size = std::strlen(home);
    if (size >= 1 && size <= 32767) return home;
  }
  std::vector<char> buffer;
  struct passwd entry {};
  const struct passwd* found = account_entry(entry, buffer);
  if (found == nullptr || found->pw_dir == nullptr) return {};
  const std::size_t size = std::strlen(found->pw_dir);
  if (size < 1 || size > 32767) return {};
  return found->pw_dir;
}

}  // namespace kelvaris::platform
