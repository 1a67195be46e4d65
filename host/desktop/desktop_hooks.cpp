#include "host/desktop/desktop_hooks.h"

namespace kelvaris {

void hide_browser_tabs() {}
void close_browser_tabs() {}
void reset_browser_tabs_on_profile_change() {}
void handle_main_web_message(const std::string&, const std::string&) {}
std::string file_url_to_path(const std::string&) { return {}; }
void run_dropped_file_import(const std::string&) {}

}  // namespace kelvaris
