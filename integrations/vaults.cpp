// "/api/obsidian/<action>": one request at a time, every failure answered.
#include "integrations/vaults.h"

#include "integrations/vault_app.h"
#include "integrations/vault_common.h"
#include "integrations/vault_notes.h"
#include "integrations/vault_writes.h"

namespace kelvaris {
namespace {

// The order of the checks decides what each action needs. Status, desktop and connection actions
// run with no vault resolved, search and resolve need only the vault root, and the rest also need
// a note path and an open root.
nlohmann::json dispatch(std::string_view action, const nlohmann::json& body) {
  if (action == "status") return get_obsidian_status();
  if (action == "desktop" || action == "desktop-select" || action == "desktop-open")
    return handle_obsidian_desktop_action(action, body);
  if (action == "default" || action == "connect" || action == "project-connect" ||
      action == "disconnect")
    return handle_vault_connection_action(action, body);
  // From here on the body has to lead to a vault. An unknown action also passes through this and
  // the note lookup before it reaches the throw at the end.
  const std::string root = resolve_request_vault(body);
  if (action == "search") return handle_note_search(root, body);
  if (action == "resolve") return handle_note_resolve(root, body);
  const NotePath note = resolve_note_path(root, body_string(body, "path"));
  const VaultFd root_fd = open_vault_root(root);
  if (action == "read") return handle_note_read(root_fd.get(), note);
  if (action == "open") return handle_note_open(root_fd.get(), note);
  // A check that returns gives ok true with its answer; a refusal is thrown and becomes a failure
  // result in handle_obsidian.
  if (action == "write-check")
    return nlohmann::json{{"ok", true}, {"needsApproval", check_note_write_access(body, note)}};
  if (action == "delete") return handle_note_delete(root_fd.get(), note, body);
  if (action == "write") return handle_note_write(root_fd.get(), note, body);
  throw ObsidianError("action", "Unknown Obsidian action");
}

nlohmann::json failure(const std::string& code, const char* message) {
  return nlohmann::json{{"ok", false}, {"code", code}, {"error", message}};
}

}  // namespace

nlohmann::json handle_obsidian(std::string_view action, std::string_view body, std::string_view) {
  // Runs before the mutex is taken, so it can overlap with other actions, and it ignores the body.
  if (action == "pick") return pick_vault_folder();
  try {
    // An empty body counts as an empty object. Malformed JSON throws before the lock is taken and
    // is answered by the std::exception handler.
    const nlohmann::json parsed =
        body.empty() ? nlohmann::json::object() : nlohmann::json::parse(body, nullptr, true, false);
    std::lock_guard lock(obsidian_mutex);
    return dispatch(action, parsed);
  } catch (const ObsidianError& error) {
    // Keeps the error's own code, such as "action" for an unknown action; the two handlers below
    // share "filesystem".
    return failure(error.code, error.what());
  } catch (const std::exception& error) {
    return failure("filesystem", error.what());
  } catch (...) {
    return failure("filesystem", "Unexpected failure");
  }
}

}  // namespace kelvaris
