#pragma once
// The workspace folder of the calling thread's profile: its information, the
// picker, and the rule that keeps paths given relative to it inside it.
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaris {

// Guards every profile's "workspace.txt".
extern std::mutex workspace_mutex;

// {"ok":true,"root":...,"exists":...}; an empty root means the profile's stored folder.
nlohmann::json get_workspace_info(std::string_view root);
// Shows the folder picker and stores the choice; failures come back inside the result.
nlohmann::json handle_ws_pick();

// The absolute path of `relative` ("\" read as "/") in the workspace `root`
// (an absolute folder, links resolved, no trailing "/"). Links in the parts
// that exist are resolved, "." and ".." collapsed. Without full access throws
// std::runtime_error "Use a relative workspace path" for a drive ("C:x") or a
// "//" start, and "Path leaves the workspace" when the result is not the root
// or beneath it (elements compared byte for byte); a single leading "/" is
// joined as an absolute path and left to that test. With full access nothing
// is checked. File-system failures throw std::filesystem::filesystem_error.
std::string resolve_workspace_path(const std::string& root, std::string_view relative,
                                   bool full_access);

// `absolute` relative to `root` ("." for the root itself, "a/b" beneath it),
// compared element by element; nullopt when it does not lie inside.
std::optional<std::string> relative_to_workspace(const std::string& root,
                                                 const std::string& absolute);

}  // namespace kelvaris
