#pragma once
// Notes inside a vault folder: the path rules, reading, listing, search and
// link resolution. Every file is reached relative to the vault folder's
// descriptor and never through a link, so a link swapped in after a check
// cannot lead a request out of the vault.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris {

inline constexpr std::size_t kNoteByteLimit = 1048576;

// A note path accepted by resolve_note_path.
struct NotePath {
  std::string root;      // the canonical vault folder
  std::string relative;  // "/"-separated, inside the vault, never empty
  std::string full;      // root + "/" + relative
  std::string folder() const;  // the relative folder part ("" for the vault root)
  std::string name() const;    // the file name
};

// Closes its descriptor when it goes away.
class VaultFd {
 public:
  VaultFd() = default;
  explicit VaultFd(int fd) : fd_(fd) {}
  ~VaultFd();
  VaultFd(VaultFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  VaultFd& operator=(VaultFd&& other) noexcept;
  VaultFd(const VaultFd&) = delete;
  VaultFd& operator=(const VaultFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The vault folder itself, opened for descriptor-relative work; "filesystem" on failure.
VaultFd open_vault_root(const std::string& root);
// A folder under the vault (relative; "" is the root), opened O_RDONLY|O_DIRECTORY
// without following any link; invalid with errno set on failure.
VaultFd open_vault_folder(int root_fd, const std::string& relative);

// Throws ObsidianError "path" with the message of the first rule broken.
NotePath resolve_note_path(const std::string& root, std::string_view path);
// True when `path` exists and is a symbolic link (the Linux reparse point).
bool is_reparse_point(const std::string& path);

// The raw bytes of a valid note `name` in the folder `folder_fd` (a single
// name or a relative path, resolved beneath the folder); ObsidianError
// "not_found", "too_large", "read" or "encoding".
std::string load_note_text(int folder_fd, const std::string& name);
// The VaultNote record of a note.
nlohmann::json load_note(int root_fd, const NotePath& note);

// Relative paths of all notes, sorted without regard to case; `limited` tells
// that a cap stopped the walk.
std::vector<std::string> list_vault_notes(int root_fd, bool& limited);
// The sort order of the listing (lower-cased, by UTF-16 code units).
bool compare_names_case_insensitive(std::u16string_view a, std::u16string_view b);

// Strict UTF-8 without NUL bytes.
bool is_valid_note_utf8(std::string_view bytes);

nlohmann::json handle_note_read(int root_fd, const NotePath& note);
nlohmann::json handle_note_search(const std::string& root, const nlohmann::json& body);
nlohmann::json handle_note_resolve(const std::string& root, const nlohmann::json& body);

}  // namespace kelvaris
