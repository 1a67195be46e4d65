// Note paths, reading and the note record.
#include "integrations/vault_notes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "host/core/helpers.h"
#include "integrations/vault_common.h"
#include "platform/beneath.h"
#include "workspace/workspace_folder.h"

namespace kelvaris {
namespace {

// Turns a requested path into a checked NotePath, then reads the note through directory
// descriptors and builds its JSON record. resolve_note_path works on text, testing each component
// and refusing links; load_note_text opens the result beneath a descriptor, and limits its type,
// size and encoding. load_note adds the title, version and line-ending style. VaultFd owns the
// descriptors along the way, so they are closed when an exception leaves a function.
constexpr std::size_t kNotePathLimit = 3000;

[[noreturn]] void refuse_path(const char* message) { throw ObsidianError("path", message); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Names Windows cannot hold, and names that hide or climb: vaults travel
// between systems, so a note must be valid on each of them.
bool is_refused_component(std::string_view part) {
  if (part.empty() || part == "." || part == ".." || part.front() == '.' || part.back() == '.' ||
      part.back() == ' ')
    return true;
  return part.find_first_of("<>:\"|?*") != std::string_view::npos;
}

// Compares the part before the first dot, ignoring case, so "Con.md" and "com1.old.md" are refused
// while "com0.md" and "console.md" pass.
bool is_reserved_name(std::string_view part) {
  const std::string stem = to_lower_invariant_utf8(part.substr(0, part.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

VaultFd::~VaultFd() {
  if (fd_ >= 0) ::close(fd_);
}

VaultFd& VaultFd::operator=(VaultFd&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before the new one is taken over, and the source is set to -1
    // so that its destructor does not close the same number again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::string NotePath::folder() const {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
std::string NotePath::name() const { return relative.substr(relative.rfind('/') + 1); }

VaultFd open_vault_root(const std::string& root) {
  const int fd = platform::open_folder_fd(root);
  if (fd < 0) throw std::runtime_error(root + ": " + std::strerror(-fd));
  return VaultFd(fd);
}

VaultFd open_vault_folder(int root_fd, const std::string& relative) {
  const int fd = platform::open_beneath(root_fd, relative, O_RDONLY | O_DIRECTORY);
  // open_beneath reports failure as a negative error number; it is moved to errno for the caller,
  // and the holder gets a plain -1.
  if (fd < 0) errno = -fd;
  return VaultFd(fd < 0 ? -1 : fd);
}

bool is_reparse_point(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

NotePath resolve_note_path(const std::string& root, std::string_view path) {
  if (path.empty() || path.size() > kNotePathLimit || path.find('\0') != std::string_view::npos)
    refuse_path("Use a relative Markdown note path");
  std::string text(path);
  // Backslashes become separators first, so "Notes\a.md" is checked as two components and cannot
  // hide a folder step inside one name.
  for (char& c : text)
    if (c == '\\') c = '/';
  // A drive ("C:") or a network or device root ("//server") is a root name;
  // a single leading separator is only refused as leaving the vault below.
  const bool drive = text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
  const bool network = text.size() > 2 && text[0] == '/' && text[1] == '/' && text[2] != '/';
  if (drive || network) refuse_path("Use a relative Markdown note path");

  const bool rooted = text[0] == '/';
  std::size_t at = text.find_first_not_of('/');
  std::string relative;
  std::string running = root;
  // Builds `relative` from the accepted components and `running` as the real path so far. Repeated
  // separators collapse: "a//b.md" becomes "a/b.md".
  while (at != std::string::npos && at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(at, end - at);
    if (is_refused_component(part))
      refuse_path("Hidden folders, traversal and invalid Windows names are not allowed");
    if (is_reserved_name(part)) refuse_path("Reserved Windows file name");
    running += "/";
    running += part;
    // Checked at each level, since a link in any parent folder would redirect the rest. A
    // component that does not exist passes, so a path for a new note can be resolved.
    if (is_reparse_point(running)) refuse_path("Linked folders and files are not followed in vaults");
    if (!relative.empty()) relative += '/';
    relative += part;
    if (end == text.size()) break;
    at = text.find_first_not_of('/', end);
    // Only separators are left after the last component, as in "a/b.md/"; this names a folder, not
    // a note.
    if (at == std::string::npos) refuse_path("Hidden folders, traversal and invalid Windows names are not allowed");
  }
  const std::size_t dot = relative.rfind('.');
  const std::size_t slash = relative.rfind('/');
  // The dot must come after the last slash: in "a.b/c" it belongs to the folder, so there is no
  // extension.
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  if (!has_extension || to_lower_invariant_utf8(relative.substr(dot)) != ".md")
    refuse_path("Only Markdown (.md) notes are supported");
  std::string full;
  try {
    full = resolve_workspace_path(root, text, false);
  } catch (const std::exception&) {
    refuse_path("Note path leaves the connected vault");
  }
  // The components above hold no "..", "." or link, so a path that stays in
  // the vault is the vault joined with them.
  if (rooted || relative.empty()) refuse_path("Note path leaves the connected vault");
  return NotePath{root, relative, full};
}

bool is_valid_note_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c == 0) return false;
      ++p;
      continue;
    }
    std::size_t length = 0;
    // Bounds for the second byte. Some lead bytes narrow them to exclude overlong forms,
    // surrogates and values above U+10FFFF: E0 80 80 fails because 80 is below A0.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;  // no UTF-16 surrogate halves
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The length test comes first, so a sequence cut off at the end, such as E2 82, is rejected
    // before any byte past the end is read.
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += length;
  }
  return true;
}

std::string load_note_text(int folder_fd, const std::string& name) {
  // Non-blocking, so that a FIFO named like a note cannot hold the vault mutex.
  const int opened = platform::open_beneath(folder_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (opened < 0) {
    const int error = -opened;
    // These errors mean the note may well exist but cannot be read now; other failures are
    // reported as a missing note.
    if (error == EACCES || error == EPERM || error == EIO || error == EMFILE || error == ENFILE)
      throw ObsidianError("read", "Could not read the note");
    throw ObsidianError("not_found", "The note no longer exists");
  }
  const VaultFd fd(opened);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw std::runtime_error(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw ObsidianError("not_found", "The note no longer exists");
  if (static_cast<unsigned long long>(info.st_size) > kNoteByteLimit)
    throw ObsidianError("too_large", "Notes larger than 1 MB cannot be opened here");
  // One byte more than the limit, so a file that grew after the size check is noticed: 1048576
  // bytes pass, 1048577 do not.
  std::string bytes(kNoteByteLimit + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ObsidianError("read", "Could not read the note");
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done > kNoteByteLimit)
    throw ObsidianError("too_large", "Notes larger than 1 MB cannot be opened here");
  bytes.resize(done);
  if (!is_valid_note_utf8(bytes))
    throw ObsidianError("encoding", "The note is not valid UTF-8 Markdown");
  return bytes;
}

nlohmann::json load_note(int root_fd, const NotePath& note) {
  const std::string raw = load_note_text(root_fd, note.relative);
  // The byte order mark is removed from the content only. Version and size cover the raw file: a
  // mark followed by "hi" gives content of 2 bytes and "bytes" 5. One CRLF anywhere makes "eol"
  // "crlf".
  const bool bom = raw.size() > 2 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const std::string name = note.name();
  return nlohmann::json{{"path", note.relative},
                        {"title", name.substr(0, name.rfind('.'))},
                        {"content", bom ? raw.substr(3) : raw},
                        {"version", compute_note_version(raw)},
                        {"bytes", raw.size()},
                        {"eol", raw.find("\r\n") != std::string::npos ? "crlf" : "lf"}};
}

nlohmann::json handle_note_read(int root_fd, const NotePath& note) {
  return nlohmann::json{{"ok", true}, {"note", load_note(root_fd, note)}};
}

}  // namespace kelvaris
