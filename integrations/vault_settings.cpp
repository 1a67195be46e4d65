// Vault settings, ids and the vault a request refers to.
#include <locale.h>
#include <wctype.h>

#include <array>
#include <filesystem>
#include <memory>

#include "host/core/file_dialog.h"
#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "integrations/vault_common.h"
#include "platform/folders.h"

namespace kelvaris {

// Keeps the connected vaults in one JSON file of the profile folder and turns the vault id of a
// request into a canonical path. An id is the hash of the canonical path, so it changes when the
// folder moves. Connecting describes a folder, loads the settings, changes one entry and writes
// the file back; each request reads the file again, so no copy can grow stale. The lower-casing,
// hashing and request-field helpers that the note code also calls are here too.
std::mutex obsidian_mutex;

namespace {

namespace fs = std::filesystem;

// Lower-case forms of the basic plane, made once from the C.UTF-8 locale's
// tables so that the process locale never changes what a name matches.
struct LowerTable {
  // Stays null when the locale cannot be made. Then only ASCII letters are lowered and all other
  // characters map to themselves.
  locale_t locale = nullptr;
  // Indexed by the UTF-16 unit itself, 65536 entries of two bytes, hence on the heap.
  std::unique_ptr<std::array<char16_t, 0x10000>> bmp = std::make_unique<std::array<char16_t, 0x10000>>();
  LowerTable() {
    locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    for (unsigned c = 0; c < 0x10000; ++c) {
      unsigned lower = c;
      if (c < 0x80) {
        lower = c >= 'A' && c <= 'Z' ? c + 32 : c;
      } else if (locale != nullptr && (c < 0xD800 || c > 0xDFFF)) {
        const auto mapped = static_cast<unsigned>(::towlower_l(static_cast<wint_t>(c), locale));
        // A mapping that would change the UTF-16 length is not taken.
        if (mapped < 0x10000 && (mapped < 0xD800 || mapped > 0xDFFF)) lower = mapped;
      }
      (*bmp)[c] = static_cast<char16_t>(lower);
    }
  }
  // A result outside the supplementary planes is refused, because the caller writes exactly two
  // units back in place of the pair.
  char32_t lower_supplementary(char32_t c) const {
    if (locale == nullptr) return c;
    const auto mapped = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
    return mapped >= 0x10000 && mapped <= 0x10FFFF ? mapped : c;
  }
};

// Built on first use; the language makes that initialisation happen once even when several threads
// arrive together. Afterwards the table is only read.
const LowerTable& lower_table() {
  static const LowerTable table;
  return table;
}

std::string settings_path() { return get_thread_profile_dir() + "/obsidian.json"; }

// An error, such as a parent folder that may not be entered, counts as no directory instead of
// throwing.
bool is_directory(const std::string& path) {
  std::error_code ignored;
  return !path.empty() && fs::is_directory(path, ignored);
}

std::string canonical_or_throw(const std::string& path) {
  return fs::canonical(fs::path(path)).string();  // filesystem_error: code "filesystem"
}

std::string vault_id_of(const std::string& canonical_path) {
  // Paths are compared byte for byte here, so the id is of the path as it is:
  // two folders that differ only in case are two vaults.
  return compute_note_version(canonical_path);
}

void save_or_throw(const nlohmann::json& settings, const char* message) {
  if (!save_obsidian_settings(settings)) throw ObsidianError("config", message);
}

}  // namespace

// The result has as many UTF-16 units as the input, so positions found in it can be used in the
// original text.
std::u16string to_lower_invariant(std::u16string_view text) {
  const LowerTable& table = lower_table();
  std::u16string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char16_t c = out[i];
    // Only a complete surrogate pair goes this way. A lone half falls through to the table, which
    // maps it to itself.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < out.size() && out[i + 1] >= 0xDC00 &&
        out[i + 1] <= 0xDFFF) {
      // For D801 DC00 this gives 0x10000 + 0x400 + 0 = 0x10400. Its lower case 0x10428 leaves
      // 0x428 after the subtraction, split into D801 and DC28.
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                          (static_cast<char32_t>(out[i + 1]) - 0xDC00);
      const char32_t lower = table.lower_supplementary(cp);
      out[i] = static_cast<char16_t>(0xD800 + ((lower - 0x10000) >> 10));
      out[i + 1] = static_cast<char16_t>(0xDC00 + ((lower - 0x10000) & 0x3FF));
      ++i;
      continue;
    }
    out[i] = (*table.bmp)[c];
  }
  return out;
}

// The length in bytes can change here, unlike the length in UTF-16 units, so offsets into the
// result do not fit the input.
std::string to_lower_invariant_utf8(std::string_view text) {
  return wide_to_utf8(to_lower_invariant(utf8_to_wide(text)));
}

// Serves as the version of a note and as the id of a vault. A digest that is not 32 bytes long
// means that hashing failed; it throws, so that a broken value is never compared as a version.
std::string compute_note_version(std::string_view bytes) {
  const std::string digest = compute_sha256(bytes);
  if (digest.size() != 32) throw ObsidianError("hash", "Could not calculate note version");
  return encode_hex(digest);
}

// The fallback stands in only for a missing key. A value of another type, null included, makes the
// library throw, and the same holds for the two helpers below.
std::string body_string(const nlohmann::json& body, const char* key, const std::string& fallback) {
  return body.value(key, fallback);
}

bool body_bool(const nlohmann::json& body, const char* key) { return body.value(key, false); }

long long body_integer(const nlohmann::json& body, const char* key, long long fallback) {
  return body.value(key, fallback);
}

nlohmann::json load_obsidian_settings() {
  const std::string text = load_file_bytes(settings_path());
  // No text means that nothing has been saved yet, so callers start from an empty object.
  if (text.empty()) return nlohmann::json::object();
  // Parsing is told not to throw; bad JSON gives a discarded value, which fails the object test
  // below. Since damage throws, a later save cannot replace the damaged file with a nearly empty
  // one.
  nlohmann::json settings = nlohmann::json::parse(text, nullptr, false, false);
  if (!settings.is_object())
    throw ObsidianError("config", "Obsidian connection settings are damaged. Reconnect the vault.");
  return settings;
}

bool save_obsidian_settings(const nlohmann::json& settings) {
  // The folder has to exist before the file can be written into it. False covers both steps, while
  // dump throws by itself for a string that is not valid UTF-8.
  if (!platform::make_private_folders(get_thread_profile_dir())) return false;
  return save_file_atomically(settings_path(), settings.dump(2));
}

nlohmann::json describe_vault_folder(const std::string& path) {
  // A zero byte would cut the path short in system calls, and a relative path would depend on the
  // working directory, so both are refused before the disk is asked.
  if (path.empty() || path.find('\0') != std::string::npos || path[0] != '/' ||
      !is_directory(path))
    throw ObsidianError("path", "Choose an existing vault folder");
  const std::string canonical = canonical_or_throw(path);
  // For "/home/u/Vault" the last slash is at 7 and the name is "Vault". For "/" the name is empty.
  // A folder without ".obsidian" is still accepted; the flag only reports it.
  const std::size_t slash = canonical.rfind('/');
  return nlohmann::json{{"id", vault_id_of(canonical)},
                        {"name", canonical.substr(slash + 1)},
                        {"path", canonical},
                        {"isObsidian", is_directory(canonical + (canonical == "/" ? "" : "/") + ".obsidian")}};
}

nlohmann::json get_obsidian_status() {
  const nlohmann::json settings = load_obsidian_settings();
  // The settings are const here, where reading a missing key with [] is not allowed, so each
  // lookup follows a contains test.
  if (!settings.contains("vault")) return nlohmann::json{{"ok", true}, {"connected", false}};
  const nlohmann::json& vault = settings["vault"];
  const nlohmann::json* path = vault.is_object() && vault.contains("path") ? &vault["path"] : nullptr;
  // "connected" tells that an entry is stored, "available" that its folder exists right now, so an
  // unplugged drive gives true and false.
  const bool available = path != nullptr && path->is_string() && is_directory(path->get<std::string>());
  return nlohmann::json{{"ok", true}, {"connected", true}, {"available", available}, {"vault", vault}};
}

std::string resolve_request_vault(const nlohmann::json& body) {
  const std::string id = body_string(body, "vaultId");
  if (body_string(body, "scope") == "project") {
    const nlohmann::json settings = load_obsidian_settings();
    const auto vaults = settings.find("projectVaults");
    if (vaults == settings.end() || !vaults->is_object() || !vaults->contains(id))
      throw ObsidianError("vault_changed", "Reconnect the project's Obsidian vault.");
    const nlohmann::json& entry = (*vaults)[id];
    const std::string path =
        entry.is_object() && entry.contains("path") && entry["path"].is_string() ? entry["path"].get<std::string>() : "";
    if (!is_directory(path))
      throw ObsidianError("unavailable", "The project vault folder is unavailable");
    const std::string canonical = canonical_or_throw(path);
    // The id is computed again from where the path leads now. If a link in it has been pointed at
    // another folder, the hash differs and the project must reconnect.
    if (vault_id_of(canonical) != id)
      throw ObsidianError("vault_changed", "The project vault path has changed. Reconnect it.");
    return canonical;
  }
  const nlohmann::json status = get_obsidian_status();
  // Must come first: a disconnected status has neither "vault" nor "available".
  if (!status["connected"].get<bool>())
    throw ObsidianError("disconnected", "Connect an Obsidian vault first");
  const nlohmann::json& vault = status["vault"];
  // An empty id never matches, so a request without one is refused even while a vault is
  // connected.
  const bool same = vault.is_object() && vault.contains("id") && vault["id"].is_string() &&
                    !id.empty() && vault["id"].get<std::string>() == id;
  if (!same)
    throw ObsidianError("vault_changed",
                        "The vault has changed or was disconnected. Reconnect it or remove its note "
                        "references.");
  if (!status["available"].get<bool>())
    throw ObsidianError("unavailable", "The connected vault folder is unavailable");
  // `available` is true only when the path is a string naming a directory, so the string can be
  // taken without another test.
  return canonical_or_throw(vault["path"].get<std::string>());
}

// Only reports the choice; nothing is connected or saved here. A cancelled dialog carries no error
// text, which keeps it apart from one that could not open.
nlohmann::json pick_vault_folder() {
  FileDialogRequest request;
  request.kind = FileDialogKind::pick_folder;
  request.title = "Kelvaris — хранилище Obsidian / Markdown";
  const FileDialogResult result = show_file_dialog(request);
  if (result.outcome == FileDialogOutcome::cannot_open)
    return nlohmann::json{{"ok", false}, {"code", "picker"}, {"error", "Could not open the vault folder picker"}};
  if (result.outcome == FileDialogOutcome::chosen)
    return nlohmann::json{{"ok", true}, {"path", result.path}};
  return nlohmann::json{{"ok", false}, {"cancelled", true}};
}

nlohmann::json handle_vault_connection_action(std::string_view action, const nlohmann::json& body) {
  if (action == "default") {
    const nlohmann::json status = get_obsidian_status();
    // An existing connection wins, even if its folder is unavailable at the moment, so this action
    // never replaces a chosen vault.
    if (status["connected"].get<bool>()) return status;
    const std::string notes = get_thread_profile_dir() + "/Notes";
    if (!platform::make_private_folders(notes))
      throw ObsidianError("write", "Could not create the local notes folder");
    nlohmann::json vault = describe_vault_folder(canonical_or_throw(notes));
    vault["name"] = "Kelvaris Notes";
    // The whole object is loaded and only some keys are set, so project vaults and other entries
    // survive the save.
    nlohmann::json settings = load_obsidian_settings();
    settings["version"] = 1;
    settings["vault"] = vault;
    save_or_throw(settings, "Could not save local notes settings");
    return get_obsidian_status();
  }
  if (action == "connect" || action == "project-connect") {
    const nlohmann::json vault = describe_vault_folder(body_string(body, "path"));
    nlohmann::json settings = load_obsidian_settings();
    settings["version"] = 1;
    if (action == "connect") {
      settings["vault"] = vault;
    } else {
      if (!settings.contains("projectVaults") || !settings["projectVaults"].is_object())
        settings["projectVaults"] = nlohmann::json::object();
      // Keyed by id, so connecting the same folder again overwrites its entry instead of adding a
      // second one.
      settings["projectVaults"][vault["id"].get<std::string>()] = vault;
    }
    save_or_throw(settings, "Could not save vault connection");
    return nlohmann::json{{"ok", true}, {"connected", true}, {"available", true}, {"vault", vault}};
  }
  // "disconnect": project vaults and the Hexaforge choice stay.
  nlohmann::json settings = load_obsidian_settings();
  // Any action not handled above ends up here, so a new one needs its branch before this point.
  // Erasing a missing key does nothing.
  settings.erase("vault");
  save_or_throw(settings, "Could not disconnect the vault");
  return get_obsidian_status();
}

}  // namespace kelvaris
