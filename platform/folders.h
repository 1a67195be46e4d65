#pragma once
// Folders private to the current user.
#include <string>

namespace kelvaris::platform {

// Creates `path` and any missing parents with mode 0700 (folders that already
// exist are left as they are). True when `path` is a folder afterwards.
bool make_private_folders(const std::string& path);

}  // namespace kelvaris::platform
