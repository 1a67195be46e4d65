/*
 * Creates a folder path level by level, parents first, then confirms that the result is a folder.
 */
#include "platform/folders.h"

#include <sys/stat.h>

#include <cerrno>

namespace kelvaris::platform {

bool make_private_folders(const std::string& path) {
  if (path.empty()) return false;
  // For "/a/b" the prefixes are "/a" and then "/a/b".
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  // EEXIST above also covers a plain file of that name, so the type is checked here.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace kelvaris::platform
