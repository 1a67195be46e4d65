#pragma once
// Start-up of everything that needs no window: data paths, the local agent
// servers' folders, the main page and the loopback server. Both programs
// (kelvaris and kelvaris-headless) start with it.
#include <string>

namespace kelvaris {

void init_data_paths();
void find_agent_server_dir(const std::string& sub_folder, const std::string& script,
                           std::string& out_folder, std::string& out_root);
std::string get_exe_dir();
bool is_existing_file(const std::string& path);

// Runs the start-up steps up to the running server. Returns the user-facing
// failure message (Russian, as the page and the message box show it) or an
// empty text on success.
std::string start_host_core();

}  // namespace kelvaris
