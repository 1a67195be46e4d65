#pragma once
// Small, stateless helpers that every subsystem uses. All are reentrant; none
// takes a lock. Texts are byte strings (std::string): "UTF-8 text" means bytes
// that are normally UTF-8 but not validated. UTF-16 texts are std::u16string.
// Paths are UTF-8 strings with "/" separators.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvaris {

// --- Text and files ---------------------------------------------------------
// Invalid sequences become U+FFFD; empty gives empty.
std::u16string utf8_to_wide(std::string_view text);
// Unpaired surrogates become U+FFFD; empty gives empty.
std::string wide_to_utf8(std::u16string_view text);
// True for an existing path that is not a folder (following links).
bool is_existing_file(const std::string& path);
// The whole file; empty when it cannot be opened (empty and unreadable look alike).
std::string load_file_bytes(const std::string& path);
// Replaces `path` with `bytes` so that a reader sees either the old or the new
// content, never a mix, even across a crash. False on any failure; the target
// is then untouched. `may_replace`, when given, is asked just before the
// target is replaced; false cancels the save.
bool save_file_atomically(const std::string& path, std::string_view bytes,
                          const std::function<bool()>& may_replace = {});
// Makes a file 0600 or a folder 0700. A link, another user's path or a missing
// one is refused rather than followed or half-protected. Throws
// std::runtime_error with one of the texts "Cannot protect credential
// directory", "Cannot read current user SID", "Cannot protect credentials",
// "Cannot apply private credential permissions".
void restrict_to_current_user(const std::string& path);
// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);
// True when equal with the ASCII letters compared without regard to case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
// Without leading and trailing bytes that isspace accepts.
std::string trim_whitespace(std::string_view text);
// Milliseconds since 1970-01-01 UTC.
int64_t get_time_ms();
// Milliseconds of a monotonic clock (the session windows are measured on it).
// Tests may move it with set_tick_count_offset_for_tests.
uint64_t get_tick_count_ms();
void set_tick_count_offset_for_tests(int64_t offset_ms);
// The variable's value when set and 1..32767 bytes long; otherwise the user's
// home folder joined with `default_subfolder`; empty when neither is known.
std::string resolve_env_dir(const char* variable, std::string_view default_subfolder);

// --- Random values and hashing ---------------------------------------------
// 2n lower-case hex digits from the system's cryptographic source; an empty
// text when that source fails (never a weak value).
std::string make_random_hex(std::size_t byte_count);
// 64 lower-case hex digits from 32 random bytes; empty when the source fails.
std::string make_random_token();
// Version 4 UUID, 36 lower-case characters; empty when the source fails.
std::string make_uuid_v4();
// The 32-byte SHA-256 digest; empty on failure.
std::string compute_sha256(std::string_view bytes);
// Lower-case hex of bytes, high half first.
std::string encode_hex(std::string_view bytes);

// --- Encodings ----------------------------------------------------------------
// Lower-case digits only; empty on odd length, bad digit or more than max_bytes.
std::string decode_hex(std::string_view text, std::size_t max_bytes);
std::string encode_base64(std::string_view bytes);
// Standard alphabet only; every other character is skipped; never fails.
std::string decode_base64(std::string_view text);
std::string encode_base64url(std::string_view bytes);
// The JSON payload of a JWT (no signature check); {} on any failure.
nlohmann::json decode_jwt_payload(std::string_view token);
std::string encode_url_component(std::string_view bytes);
std::string decode_url_component(std::string_view text);
// First "name=value" item of the raw query, value decoded; empty when none.
std::string get_query_param(std::string_view query, std::string_view name);
// For use between JSON quotes (no quotes added).
std::string escape_json_string(std::string_view text);
// The same escaped text appended to `out`, so that a large value is written
// once, in place.
void append_json_escaped(std::string& out, std::string_view text);
std::string escape_html(std::string_view text);
// Always quoted, so that the Windows command-line splitting gives it back.
std::u16string quote_windows_argument(std::u16string_view argument);

// --- Raw JSON field scanners (the first occurrence of the quoted key anywhere) --
// Empty when absent or not a string. A "\u" surrogate pair gives one code
// point; a lone surrogate half gives U+FFFD.
std::string parse_json_string_field(std::string_view json, std::string_view key);
// -1 when absent or not an integer.
int parse_json_int_field(std::string_view json, std::string_view key);

}  // namespace kelvaris
