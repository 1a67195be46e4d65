#pragma once
// Vault notes: "/api/obsidian/<action>" (vault settings, reading, search, writing).
#include <nlohmann/json.hpp>
#include <string_view>

namespace kelvaris {

// action: the path rest after "/api/obsidian/"; query: the raw query text.
// Failures come back inside the result ({"ok":false,"code":...,"error":...}).
nlohmann::json handle_obsidian(std::string_view action, std::string_view body,
                               std::string_view query);

}  // namespace kelvaris
