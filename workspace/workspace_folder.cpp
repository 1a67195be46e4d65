#include "workspace/workspace_folder.h"

#include <filesystem>

#include "host/core/helpers.h"
#include "host/core/not_implemented.h"
#include "host/core/profile.h"

namespace kelvaris {

std::mutex workspace_mutex;

nlohmann::json get_workspace_info(std::string_view root) {
  std::lock_guard lock(workspace_mutex);
  std::string folder(root);
  if (folder.empty())
    folder = trim_whitespace(load_file_bytes(get_thread_profile_dir() + "/workspace.txt"));
  std::error_code ignored;
  const bool exists = !folder.empty() && std::filesystem::is_directory(folder, ignored);
  return nlohmann::json{{"ok", true}, {"root", folder}, {"exists", exists}};
}

// Placeholder until the folder picker is built: the router answers 501.
nlohmann::json handle_ws_pick() { return not_implemented_result(); }

}  // namespace kelvaris
