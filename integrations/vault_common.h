#pragma once
// The common ground of the vault API: its error type, the one mutex of all
// vault requests, the per-profile settings file "obsidian.json", vault
// descriptions and ids, and the vault a note request refers to.
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvaris {

// A vault failure: `code` is a short lower-case word the page branches on,
// what() an English sentence. Thrown by the vault code, caught by handle_obsidian.
struct ObsidianError : std::runtime_error {
  ObsidianError(std::string error_code, const std::string& message)
      : std::runtime_error(message), code(std::move(error_code)) {}
  std::string code;
};

// Serialises every vault request of every profile, from the parsed body to the
// finished reply ("pick" aside, so a folder dialog never blocks the others).
extern std::mutex obsidian_mutex;

// Unicode simple lower-casing, independent of the process locale. Each code
// point keeps its UTF-16 length, so positions in the result are positions in
// the input.
std::u16string to_lower_invariant(std::u16string_view text);
// The same for UTF-8 text (invalid bytes become U+FFFD).
std::string to_lower_invariant_utf8(std::string_view text);

// 64 lower-case hex digits of the SHA-256 of `bytes`; ObsidianError "hash" when
// hashing fails. The note version, and (of a canonical path) the vault id.
std::string compute_note_version(std::string_view bytes);

// Request fields with defaults: a missing field gives `fallback`; a field of
// another JSON type, or a body that is no object, throws the JSON library's
// error (answered with code "filesystem").
std::string body_string(const nlohmann::json& body, const char* key,
                        const std::string& fallback = {});
bool body_bool(const nlohmann::json& body, const char* key);
long long body_integer(const nlohmann::json& body, const char* key, long long fallback);

// The settings document of the calling thread's profile; a missing or empty
// file is {}; anything but an object throws ObsidianError "config". Never cached.
nlohmann::json load_obsidian_settings();
// Writes the document whole (indent 2, mode 0600) through the atomic write.
bool save_obsidian_settings(const nlohmann::json& settings);

// {"id","name","path","isObsidian"} of an existing absolute folder (links
// followed, path made canonical); ObsidianError "path" otherwise.
nlohmann::json describe_vault_folder(const std::string& path);
// {"ok":true,"connected":true,"available":...,"vault":...} or {"ok":true,"connected":false}.
nlohmann::json get_obsidian_status();
// The canonical folder of the vault a note request names ("vaultId", "scope").
std::string resolve_request_vault(const nlohmann::json& body);
// The folder dialog; {"ok":true,"path"}, a cancel, or the "picker" failure.
nlohmann::json pick_vault_folder();

// "default", "connect", "project-connect", "disconnect"; under obsidian_mutex.
nlohmann::json handle_vault_connection_action(std::string_view action,
                                              const nlohmann::json& body);

}  // namespace kelvaris
