#pragma once
// Process-wide values set on the main thread during start-up, before any
// thread that reads them starts; read-only afterwards except app_running.
#include <atomic>
#include <string>

namespace kelvaris {

inline constexpr const char* app_title = "Kelvaris 0.1";
inline constexpr const char* main_window_class = "KelvarisNativeWindowClass";
// The system the program runs on, as texts for the user and the models name it.
inline constexpr const char* platform_name = "Linux";

extern std::string data_root;   // $XDG_CONFIG_HOME/Kelvaris, else ./KelvarisData
extern std::string state_path;  // data_root + "/state.json" (legacy; only tested for existence)
extern std::string main_page_html;  // resource 102
extern std::string opencode_dir, opencode_root;
extern std::string antigravity_dir, antigravity_root;
extern std::atomic<bool> app_running;

}  // namespace kelvaris
