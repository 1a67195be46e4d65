// Writing notes (version checks, a temporary file, an atomic replace) and
// deleting them into the vault's ".trash".
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "host/core/helpers.h"
#include "integrations/vault_common.h"
#include "integrations/vault_notes.h"
#include "integrations/vault_writes.h"
#include "platform/beneath.h"
#include "workspace/workspace_folder.h"

namespace kelvaris {
namespace {

// Saves and deletes notes below an open vault root, and goes ahead with an existing note only if
// its bytes still hash to the version the caller last saw. A save checks permission and content,
// writes a temporary file beside the note, hashes the note once more and renames over it. A
// deletion hashes the note through a descriptor it keeps open, moves it to the trash and then
// checks that the moved file is the hashed one. Expected refusals are thrown as ObsidianError with
// a code, plain filesystem failures as runtime_error.
[[noreturn]] void fail_filesystem(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

// A write may take only part of the bytes, so the rest is offered again. A result of 0 counts as
// failure, since repeating it could loop for ever.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The note's folder, created when missing, opened beneath the vault root.
VaultFd open_note_folder(int root_fd, const NotePath& note, bool create) {
  const std::string folder = note.folder();
  if (create && !folder.empty()) {
    // The helper returns a negative error number instead of setting errno, hence the change of
    // sign.
    const int made = platform::make_folders_beneath(root_fd, folder, 0700);
    if (made < 0) fail_filesystem(folder, -made);
  }
  VaultFd fd = open_vault_folder(root_fd, folder);
  if (!fd.valid()) fail_filesystem(folder.empty() ? "." : folder, errno);
  return fd;
}

// Something (of any type) is there; a link counts too.
bool exists_at(int folder_fd, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Gives new text the habits of the old file: its byte order mark and its line ends. For a new note
// `old` is empty, so a mark is dropped and line ends stay as sent.
std::string shape_content(std::string content, const std::string& old) {
  if (content.starts_with("\xEF\xBB\xBF")) content.erase(0, 3);
  // One CRLF in the old text is enough to convert every bare line feed. "a\nb\r\nc" becomes
  // "a\r\nb\r\nc"; a feed that already follows a carriage return is left alone.
  if (old.find("\r\n") != std::string::npos) {
    std::string crlf;
    crlf.reserve(content.size() + content.size() / 16);
    for (std::size_t i = 0; i < content.size(); ++i) {
      if (content[i] == '\n' && (i == 0 || content[i - 1] != '\r')) crlf.push_back('\r');
      crlf.push_back(content[i]);
    }
    content = std::move(crlf);
  }
  if (old.starts_with("\xEF\xBB\xBF")) content.insert(0, "\xEF\xBB\xBF");
  return content;
}

// Removes the temporary file on every way out that did not move it.
struct TempFile {
  // Borrowed, not owned. The folder's VaultFd must be declared before this object, so that it is
  // still open when the destructor runs.
  int folder_fd;
  std::string name;
  bool moved = false;
  ~TempFile() {
    if (!moved) ::unlinkat(folder_fd, name.c_str(), 0);
  }
};

}  // namespace

std::string shape_note_bytes(const std::string& content, const std::string& old) {
  return shape_content(content, old);
}

// True means that the change needs the user's approval, false that it may go ahead. "full" never
// asks and "ask" always does; "auto" skips the question only for notes inside the workspace.
bool check_note_write_access(const nlohmann::json& body, const NotePath& note) {
  if (body_string(body, "mode", "Agent") != "Agent")
    throw ObsidianError("read_only", "Ask and Plan cannot modify notes");
  const std::string access = body_string(body, "access", "ask");
  if (access != "ask" && access != "auto" && access != "full")
    throw ObsidianError("access", "Invalid access policy");
  if (access == "full") return false;
  if (access == "ask") return true;
  const nlohmann::json info = get_workspace_info(body_string(body, "workspace"));
  if (info.value("exists", false) != true) return true;
  // Whatever fails in here ends in asking the user, never in silent permission.
  try {
    namespace fs = std::filesystem;
    const fs::path workspace = fs::canonical(info.value("root", std::string()));
    // This compares text only and does not look at links, which is why the workspace path is made
    // canonical first. A workspace "/w" and a note "/w/a.md" give "a.md".
    const fs::path relative = fs::path(note.full).lexically_relative(workspace);
    if (relative.empty() || relative.is_absolute()) return true;
    // Byte for byte: a folder that differs from the workspace only in case is
    // another folder here.
    resolve_workspace_path(workspace.string(), relative.string(), false);
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

nlohmann::json handle_note_write(int root_fd, const NotePath& note, const nlohmann::json& body) {
  const std::string source = body_string(body, "source", "user");
  if (source != "user" && source != "agent") throw ObsidianError("access", "Invalid note writer");
  // The access check runs before the approval flag is looked at, so an agent in a read-only mode
  // is refused even with "approved" set.
  if (source == "agent" && check_note_write_access(body, note) && !body_bool(body, "approved"))
    throw ObsidianError("approval", "This note change requires approval");
  std::string content = body_string(body, "content");
  if (content.size() > kNoteByteLimit || !is_valid_note_utf8(content))
    throw ObsidianError("encoding", "Use UTF-8 Markdown up to 1 MB");

  const bool create = body_bool(body, "create");
  const std::string version = body_string(body, "version");
  const std::string name = note.name();
  VaultFd folder = open_vault_folder(root_fd, note.folder());
  // A missing folder is fine for a new note. It is made only after all checks have passed, so a
  // refused save leaves no empty folders behind.
  if (!folder.valid() && errno != ENOENT) fail_filesystem(note.folder(), errno);
  const bool existed = folder.valid() && exists_at(folder.get(), name);
  std::string old;
  mode_t old_mode = 0;
  if (existed) {
    old = load_note_text(folder.get(), name);
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
      old_mode = info.st_mode & 07777;
    // Creating over an existing note and saving without a version are both conflicts: a note is
    // replaced only by a caller that has seen its present bytes.
    if (create || version.empty() || compute_note_version(old) != version)
      throw ObsidianError("conflict", "The note changed on disk. Reload it before saving.");
  } else if (!create) {
    throw ObsidianError("not_found", "The note was removed. Create a new note explicitly.");
  }
  content = shape_content(std::move(content), old);
  // Measured again because shaping can add bytes, one for each bare line feed and three for the
  // mark, and push text that fitted before over the limit.
  if (content.size() > kNoteByteLimit)
    throw ObsidianError("too_large", "Notes larger than 1 MB cannot be saved here");
  if (!folder.valid()) folder = open_note_folder(root_fd, note, true);

  const std::string suffix = make_random_hex(8);
  if (suffix.empty()) throw ObsidianError("write", "Could not save the note");
  // The file lies in the note's own folder, as a rename cannot cross filesystems. Its name ends in
  // ".tmp", so the vault listing does not take it for a note.
  TempFile temp{folder.get(), name + ".kelvaris-" + suffix + ".tmp"};
  {
    // A new note gets the usual 0666 less the umask; an edit keeps the note's
    // own mode, so a private note stays private.
    const int opened = ::openat(folder.get(), temp.name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                existed ? 0600 : 0666);
    if (opened < 0) {
      temp.moved = true;  // nothing was created
      throw ObsidianError("write", "Could not save the note");
    }
    VaultFd fd(opened);
    // fchmod sets the exact old mode, which the umask would otherwise trim, and does so before any
    // text is written. fsync comes before the rename, so that after a crash the note's name does
    // not lead to unwritten data.
    bool ok = (!existed || ::fchmod(fd.get(), old_mode) == 0) && write_all(fd.get(), content) &&
              ::fsync(fd.get()) == 0;
    if (!ok) throw ObsidianError("write", "Could not save the note");
  }
  if (existed) {
    // Writing and syncing take time in which another program may save the note, so it is read and
    // hashed again right before it is replaced.
    std::string now;
    try {
      now = load_note_text(folder.get(), name);
    } catch (const ObsidianError&) {
      // A note that was readable a moment ago and no longer loads has changed, so it is reported
      // as a conflict and not as a read error.
      throw ObsidianError("conflict", "The note changed on disk. Reload it before saving.");
    }
    if (compute_note_version(now) != version)
      throw ObsidianError("conflict", "The note changed on disk. Reload it before saving.");
    // The rename swaps the file in one step: a reader sees the old text or the new one, never a
    // part.
    if (::renameat(folder.get(), temp.name.c_str(), folder.get(), name.c_str()) != 0)
      throw ObsidianError("write", "Could not replace the note file");
  } else {
    if (exists_at(folder.get(), name))
      throw ObsidianError("conflict", "A note with that path already exists");
    // The note may appear between the test above and this call. RENAME_NOREPLACE makes the kernel
    // refuse then, where a plain rename would overwrite it.
    if (::renameat2(folder.get(), temp.name.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) throw ObsidianError("conflict", "A note with that path already exists");
      throw ObsidianError("write", "Could not replace the note file");
    }
  }
  temp.moved = true;
  // The rename is on the disk only once the folder is.
  ::fsync(folder.get());
  // The note is loaded from disk for the answer because shaping may have changed the bytes the
  // caller sent, and with them the version needed for the next save.
  return nlohmann::json{{"ok", true}, {"note", load_note(root_fd, note)}};
}

nlohmann::json handle_note_delete(int root_fd, const NotePath& note, const nlohmann::json& body) {
  // Only a user's confirmed request deletes; an agent is refused whatever its access policy says.
  if (body_string(body, "source", "user") != "user" || !body_bool(body, "confirmed"))
    throw ObsidianError("approval", "Confirm note deletion first");
  const std::string version = body_string(body, "version");
  if (version.empty()) throw ObsidianError("conflict", "Reload the note before deleting it.");

  struct stat trash_info {};
  // The link itself is examined, not its target. A missing folder is no error here, as the next
  // step creates it.
  if (::fstatat(root_fd, ".trash", &trash_info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(trash_info.st_mode))
    throw ObsidianError("path", "The trash folder must not be a link");
  const int made = platform::make_folders_beneath(root_fd, ".trash", 0700);
  if (made == -ELOOP) throw ObsidianError("path", "The trash folder leaves the vault");
  if (made < 0) fail_filesystem(".trash", -made);
  const VaultFd trash = open_vault_folder(root_fd, ".trash");
  if (!trash.valid()) throw ObsidianError("path", "The trash folder leaves the vault");

  const VaultFd folder = open_vault_folder(root_fd, note.folder());
  const std::string name = note.name();
  // Held from the hash to the move, so the moved file can be checked to be the
  // one that was hashed.
  const VaultFd held(folder.valid() ? ::openat(folder.get(), name.c_str(),
                                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                                    : -1);
  // A missing folder and a missing note both end here, because an invalid folder yields -1 without
  // an open.
  if (!held.valid())
    throw ObsidianError("delete", "Could not open the note for deletion. Close other editors and retry.");
  // Kept after the checks: its device and inode numbers identify the file once it has been moved.
  struct stat info {};
  if (::fstat(held.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<unsigned long long>(info.st_size) > kNoteByteLimit)
    throw ObsidianError("path", "Unsupported note file");
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  // An empty note needs no read, and 0 then equals its size. A short read means that the file
  // shrank after fstat, and it is refused.
  const ssize_t got = bytes.empty() ? 0 : ::pread(held.get(), bytes.data(), bytes.size(), 0);
  if (got != static_cast<ssize_t>(bytes.size())) throw ObsidianError("read", "Could not read the note");
  if (compute_note_version(bytes) != version)
    throw ObsidianError("conflict", "The note changed on disk. Reload it before deleting.");

  const std::string suffix = make_random_hex(8);
  if (suffix.empty()) throw ObsidianError("delete", "Could not move the note to .trash");
  // The trash is flat: "Work/Plan.md" lands there as "Plan-" plus the suffix and ".md". The suffix
  // keeps notes of equal name from different folders apart.
  const std::string target = name.substr(0, name.rfind('.')) + "-" + suffix + ".md";
  if (::renameat2(folder.get(), name.c_str(), trash.get(), target.c_str(), RENAME_NOREPLACE) != 0)
    throw ObsidianError("delete", "Could not move the note to .trash");
  // Another program may have replaced or rewritten the note after the hash:
  // the moved file must be the held one, with the bytes that were hashed.
  struct stat moved {};
  // A program that saves by renaming a new file into place leaves another inode under the name,
  // and this comparison notices it.
  bool same = ::fstatat(trash.get(), target.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
              moved.st_dev == info.st_dev && moved.st_ino == info.st_ino;
  if (same) {
    // A rewrite in place keeps the inode, so the bytes are hashed once more. The buffer is one
    // byte over the limit, so a file that grew past it cannot pass by its first bytes alone.
    std::string now(kNoteByteLimit + 1, '\0');
    const ssize_t length = ::pread(held.get(), now.data(), now.size(), 0);
    same = length >= 0 && compute_note_version(std::string_view(now).substr(0, static_cast<std::size_t>(length))) == version;
  }
  // The file goes back to its old name, but not over a note created there in the meantime; in that
  // case it stays in the trash.
  if (!same) {
    ::renameat2(trash.get(), target.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE);
    throw ObsidianError("conflict", "The note changed on disk. Reload it before deleting.");
  }
  ::fsync(trash.get());
  ::fsync(folder.get());
  // The path is returned as the request spelled it, while trashPath is relative to the vault root.
  return nlohmann::json{{"ok", true}, {"path", body_string(body, "path")}, {"trashPath", ".trash/" + target}};
}

}  // namespace kelvaris
