#pragma once
// Local files read and written on the user's behalf without trusting the path:
// where a path lies (a local, non-removable disk or not), opening a file with
// no link anywhere on its way, and creating a file that never replaces another.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace kelvaris::platform {

// True when `path` is absolute and the file system holding it (or, for a path
// that does not exist yet, its nearest existing folder) is a local disk: not a
// network or user-space file system (NFS, SMB/CIFS, AFS, Ceph, 9P, FUSE) and
// not on a removable device.
bool is_local_fixed_path(const std::string& path);

enum class OpenNoLinksResult { ok, missing, link, not_regular, mismatch };

// Opens the absolute `path` for reading with no symbolic link on its way
// (openat2 RESOLVE_NO_SYMLINKS; a FIFO does not block the open). Only a
// regular file whose kernel path is `path` itself is accepted; `fd` then owns
// the descriptor (the caller closes it), `info` holds its fstat.
OpenNoLinksResult open_regular_file_no_links(const std::string& path, int& fd,
                                             struct stat& info);

// Reads up to `size` bytes from `fd`; the bytes actually read.
std::string read_up_to(int fd, std::size_t size);

// Writes `bytes` as the new file `folder`/`name` (mode 0600): first into a
// uniquely named file in `folder`, then renamed without replacing (an existing
// `name` stays as it is and the call fails). False on any failure; nothing is
// left behind.
bool create_file_no_replace(const std::string& folder, const std::string& name,
                            std::string_view bytes);

// The user's XDG folder for `key` ("DOWNLOAD", "DESKTOP", "PICTURES",
// "DOCUMENTS") as user-dirs.dirs names it (under XDG_CONFIG_HOME, else
// ~/.config), else the usual ~/Downloads, ~/Desktop, ~/Pictures, ~/Documents. Empty without a home folder.
std::string user_special_folder(std::string_view key);

}  // namespace kelvaris::platform
