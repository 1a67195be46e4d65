#pragma once
// Files reached through a folder's descriptor and kept beneath it: no step of
// a path given relative to that folder may be a symbolic link or "..", so a
// link planted or swapped in after a path was checked cannot lead outside.
// Every function answers a descriptor or 0 on success and -errno on failure:
// EXDEV for a path that would leave the folder (absolute, ".."), ELOOP for a
// link on the way.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace kelvaris::platform {

// An O_PATH|O_DIRECTORY descriptor of an absolute folder (links on the way
// followed: the folder is the caller's choice); -errno on failure.
int open_folder_fd(const std::string& absolute_folder);

// Opens `relative` ("a/b", "" or "." for the folder itself) beneath `root_fd`
// with `flags` (O_CLOEXEC is always added) and, when creating, `mode`:
// openat2(RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS), or one O_NOFOLLOW step per
// component where the kernel has no openat2. A descriptor or -errno.
int open_beneath(int root_fd, const std::string& relative, int flags, mode_t mode = 0);
// The step-by-step form open_beneath falls back to (public for its tests).
int open_beneath_by_steps(int root_fd, const std::string& relative, int flags, mode_t mode = 0);

// Creates each missing folder of `relative` beneath `root_fd` (mkdirat, one
// step at a time, never through a link). 0 or -errno.
int make_folders_beneath(int root_fd, const std::string& relative, mode_t mode);

// Replaces the file `relative` beneath `root_fd` with `bytes` so that a reader
// sees the old or the new content, never a mix: a unique temporary file in the
// same folder (O_EXCL|O_NOFOLLOW, mode 0600 while written), fsync, renameat
// over the target (a link there is replaced, never followed), fsync of the
// folder. The new file keeps the permission bits of the regular file it
// replaces; a new one gets `new_file_mode` & ~umask. The folder must exist.
// 0 or -errno; on failure the target is untouched and no temporary file is
// left.
int write_file_beneath(int root_fd, const std::string& relative, std::string_view bytes,
                       mode_t new_file_mode = 0666);

// Reads at most `max_bytes` of the file `relative` beneath `root_fd` into
// `out` (opened non-blocking, so a FIFO gives what it holds instead of
// hanging). 0 or -errno; EISDIR for a folder.
int read_file_beneath(int root_fd, const std::string& relative, std::size_t max_bytes,
                      std::string& out);

// The process's file-creation mask, read without changing it.
mode_t current_umask();

}  // namespace kelvaris::platform
