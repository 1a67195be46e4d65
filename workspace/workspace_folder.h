#pragma once
// The workspace folder of the calling thread's profile: its information and the picker.
#include <nlohmann/json.hpp>
#include <mutex>
#include <string_view>

namespace kelvaris {

// Guards every profile's "workspace.txt".
extern std::mutex workspace_mutex;

// {"ok":true,"root":...,"exists":...}; an empty root means the profile's stored folder.
nlohmann::json get_workspace_info(std::string_view root);
// Shows the folder picker and stores the choice; failures come back inside the result.
nlohmann::json handle_ws_pick();

}  // namespace kelvaris
