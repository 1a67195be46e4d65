#pragma once
// Changing notes: the approval rule for agents, "write" and "delete".
#include <nlohmann/json.hpp>
#include <string>

#include "integrations/vault_notes.h"

namespace kelvaris {

// True when an agent's change of `note` needs the user's approval; throws
// ObsidianError "read_only" or "access" for a mode or policy that may not write.
bool check_note_write_access(const nlohmann::json& body, const NotePath& note);

// The bytes a write stores over `old`: its byte-order mark and CR LF line ends kept.
std::string shape_note_bytes(const std::string& content, const std::string& old);

nlohmann::json handle_note_write(int root_fd, const NotePath& note, const nlohmann::json& body);
nlohmann::json handle_note_delete(int root_fd, const NotePath& note, const nlohmann::json& body);

}  // namespace kelvaris
