#pragma once
// The Obsidian desktop app: its vault list, the "desktop" actions and "open".
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "integrations/vault_notes.h"

namespace kelvaris {

// The app's vaults that still exist, as vault descriptions with "desktopId";
// an unreadable or damaged list gives [].
nlohmann::json load_obsidian_vault_registry(const std::string& path);
// "desktop", "desktop-select", "desktop-open"; under obsidian_mutex.
nlohmann::json handle_obsidian_desktop_action(std::string_view action, const nlohmann::json& body);
// "open": hands the saved note to the app.
nlohmann::json handle_note_open(int root_fd, const NotePath& note);

}  // namespace kelvaris
