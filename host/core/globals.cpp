/*
 * Holds the single definition of each process-wide value; app_running starts out true.
 */
#include "host/core/globals.h"

namespace kelvaris {

std::string data_root;
std::string state_path;
std::string main_page_html;
std::string opencode_dir, opencode_root;
std::string antigravity_dir, antigravity_root;
std::atomic<bool> app_running{true};

}  // namespace kelvaris
