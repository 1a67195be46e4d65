#pragma once
// Start-up of everything that needs no window: data paths, the local agent
// servers' folders, the main page and the loopback server. Both programs
// (kelvaris and kelvaris-headless) start with it.
#include <functional>
#include <string>

namespace kelvaris {

void init_data_paths();
void find_agent_server_dir(const std::string& sub_folder, const std::string& script,
                           std::string& out_folder, std::string& out_root);
std::string get_exe_dir();

// Runs the start-up steps up to the running server. Returns the user-facing
// failure message (Russian, as the page and the message box show it) or an
// empty text on success.
std::string start_host_core();

// The same with the main page's bytes taken from `load_main_page` (the
// headless program's test seam; start_host_core uses resource 102).
std::string start_host_core_with(const std::function<std::string()>& load_main_page);

// The pieces above, on explicit inputs so that they can be tested.
// The data root for these XDG_CONFIG_HOME and HOME values (empty: unset).
std::string data_root_for(const std::string& xdg_config_home, const std::string& home);
// The folder part of a program path; "." when it has no "/".
std::string exe_dir_of(const std::string& program_path);
// The agent-server search starting at `base` instead of the program's folder.
void find_agent_server_dir_from(std::string base, const std::string& sub_folder,
                                const std::string& script, std::string& out_folder,
                                std::string& out_root);

}  // namespace kelvaris
