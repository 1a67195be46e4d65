#pragma once
// File operations whose safe form depends on the operating system: the
// crash-safe replacement of a file and access limited to the current user.
#include <functional>
#include <string>
#include <string_view>

namespace kelvaris::platform {

// Writes `bytes` to a new, uniquely named file beside `path` (created
// exclusively, never through a link, mode 0600), flushes it to the disk and
// renames it over `path`, then flushes the folder. False on any failure; the
// target is then untouched and no temporary file is left. Nothing is created
// when the folder does not exist.
// The temporary file is "<name>.<16 hex digits>.tmp" and stays locked (flock)
// while it exists. Before writing, such files of the same target that no live
// writer holds (left by a writer that was killed) are removed: regular files
// of this user only, never through a link.
//
// `may_replace`, when given, is asked once the bytes are on the disk and just
// before the rename: false leaves the target untouched (and no temporary
// file), so a check of the bytes can run while they are written.
bool write_file_atomically(const std::string& path, std::string_view bytes,
                           const std::function<bool()>& may_replace = {});
// The same, with the bytes made while they are written: `produce` hands them
// to the sink it is given, piece by piece (the sink answers false when a write
// failed); false from `produce` fails the whole write like a failed write.
using FileSink = std::function<bool(std::string_view)>;
bool write_file_atomically(const std::string& path,
                           const std::function<bool(const FileSink&)>& produce,
                           const std::function<bool()>& may_replace = {});

// Why limiting a path to the current user failed. The identity steps cannot
// fail on Linux (the effective user id is always known); they are kept so the
// caller can map every outcome to its own message.
enum class PrivateAccessResult {
  ok,
  no_process_identity,
  no_user_identity,
  no_user_text,
  not_applied,  // missing path, a link, another owner, or the mode change failed
};

// Gives a regular file mode 0600 and a folder mode 0700. The path's last
// component is never followed when it is a link, and the path must belong to
// the current user (otherwise the owner, not the user, would keep access).
PrivateAccessResult restrict_path_to_current_user(const std::string& path);

}  // namespace kelvaris::platform
