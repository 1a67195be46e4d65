/*
 * Judges where a path lies, opens and creates files with strict rules about links and replacement,
 * and looks up the user's well-known folders. The location check asks the file system type first
 * and then sysfs about the device. Opening and creating work on descriptors once the first open
 * has succeeded, so later steps concern the object that was opened. The functions share no state,
 * and failures come back as return values.
 */
#include "platform/local_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/random.h"
#include "platform/user.h"

namespace kelvaris::platform {
namespace {

// File systems whose files live on another machine or in a user-space daemon.
bool is_remote_file_system(long type) {
  // Some of these values have the top bit set. Where long has 32 bits they would arrive negative,
  // and the unsigned cast makes them match again.
  switch (static_cast<unsigned long>(type)) {
    case NFS_SUPER_MAGIC:   // NFS
    case SMB_SUPER_MAGIC:   // SMB
    case 0xFF534D42UL:      // CIFS
    case 0xFE534D42UL:      // SMB2
    case AFS_SUPER_MAGIC:   // kAFS
    case 0x6B414653UL:      // AFS (OpenAFS)
    case 0x00C36400UL:      // Ceph
    case V9FS_MAGIC:        // 9P
    case 0x65735546UL:      // FUSE
      return true;
    default:
      return false;
  }
}

bool read_flag_file(const std::string& path, bool& value) {
  std::ifstream in(path);
  char c = 0;
  // False means that there was no flag to read, which the caller must keep apart from a flag that
  // reads 0.
  if (!(in >> c)) return false;
  value = c == '1';
  return true;
}

// Whether the block device `dev` (or the disk it is a partition of) says it
// is removable. Devices without a sysfs entry (tmpfs, overlay) are not.
bool is_removable_device(dev_t dev) {
  const std::string link = "/sys/dev/block/" + std::to_string(major(dev)) + ":" +
                           std::to_string(minor(dev));
  bool removable = false;
  if (read_flag_file(link + "/removable", removable)) return removable;
  // The flag belongs to the whole disk, not to a partition. The link of a partition resolves to a
  // folder inside its disk's folder, such as ".../sda/sda1", so cutting the last component gives
  // ".../sda", where the flag is.
  char* real = ::realpath(link.c_str(), nullptr);
  if (real == nullptr) return false;
  std::string disk(real);
  std::free(real);
  const std::size_t slash = disk.rfind('/');
  if (slash == std::string::npos) return false;
  if (read_flag_file(disk.substr(0, slash) + "/removable", removable)) return removable;
  return false;
}

}  // namespace

bool is_local_fixed_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::string probe = path;
  struct statfs fs {};
  struct stat info {};
  for (;;) {
    if (::statfs(probe.c_str(), &fs) == 0 && ::stat(probe.c_str(), &info) == 0) break;
    // Only a missing component leads on to the parent: "/a/b/c" tries "/a/b", then "/a", then "/".
    // Another error, such as denied access, says nothing about the location and counts as not
    // local.
    if (errno != ENOENT && errno != ENOTDIR) return false;
    const std::size_t slash = probe.rfind('/');
    if (probe == "/" || slash == std::string::npos) return false;
    probe = slash == 0 ? "/" : probe.substr(0, slash);
  }
  if (is_remote_file_system(fs.f_type)) return false;
  return !is_removable_device(info.st_dev);
}

OpenNoLinksResult open_regular_file_no_links(const std::string& path, int& fd,
                                             struct stat& info) {
  // Stays -1 on every result but ok, so the caller has a descriptor to close only after ok.
  fd = -1;
  struct open_how how {};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long opened = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // Every failure except a link is reported as missing, including denied access and a kernel
  // without openat2.
  if (opened < 0) return errno == ELOOP ? OpenNoLinksResult::link : OpenNoLinksResult::missing;
  const int handle = static_cast<int>(opened);
  if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(handle);
    return OpenNoLinksResult::not_regular;
  }
  // The kernel's own name for what was opened must be the path asked for
  // (no bind mount or rename in between changed what the path means).
  char target[PATH_MAX + 1];
  const std::string proc = "/proc/self/fd/" + std::to_string(handle);
  const ssize_t size = ::readlink(proc.c_str(), target, PATH_MAX);
  // The comparison is by exact text, so "/a//b" or "/a/../b" is a mismatch even when the file
  // exists. readlink does not terminate its result, hence the explicit size.
  if (size <= 0 || std::string(target, static_cast<std::size_t>(size)) != path) {
    ::close(handle);
    return OpenNoLinksResult::mismatch;
  }
  fd = handle;
  return OpenNoLinksResult::ok;
}

// Reads from the descriptor's current offset. A read error ends the loop just as the end of the
// file does, so a short result does not tell which of them happened.
std::string read_up_to(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, bytes.data() + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

bool create_file_no_replace(const std::string& folder, const std::string& name,
                            std::string_view bytes) {
  // Every later step names its file relative to this descriptor, so renaming the folder meanwhile
  // cannot send the file elsewhere.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir < 0) return false;
  unsigned char suffix[8];
  if (!fill_system_random(suffix, sizeof suffix)) {
    ::close(dir);
    return false;
  }
  // Eight random bytes become 16 hex digits, so "a.txt" gets a name like
  // ".a.txt.0123456789abcdef.tmp". It lies in the target folder because a rename cannot cross file
  // systems.
  std::string temp = "." + name + ".";
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char b : suffix) {
    temp += hex[b >> 4];
    temp += hex[b & 15];
  }
  temp += ".tmp";
  const int fd =
      ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ::close(dir);
    return false;
  }
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, otherwise the loop might never end.
    if (put <= 0) ok = false;
    else done += static_cast<std::size_t>(put);
  }
  // The call stands before "&& ok" here and in the next line so that it also runs after a failure;
  // the other way round, a failed write would leave the descriptor open.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  // The rename comes only after a good flush and close, so the final name never shows partial
  // content. The kernel checks for an existing name and renames in one step, leaving no gap for
  // another process.
  ok = ok && ::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0;
  if (!ok) ::unlinkat(dir, temp.c_str(), 0);
  else ::fsync(dir);
  ::close(dir);
  return ok;
}

std::string user_special_folder(std::string_view key) {
  const std::string home = current_user_home();
  if (home.empty()) return {};
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
    config = xdg;
  else
    config = home + "/.config";
  // The key "DOWNLOAD" looks for lines that begin with "XDG_DOWNLOAD_DIR=". The first line with a
  // usable value wins, and unusable ones are passed over.
  const std::string wanted = "XDG_" + std::string(key) + "_DIR=";
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, wanted.size(), wanted) != 0) continue;
    std::string value = line.substr(wanted.size());
    // A lone quote would pass as both front and back, and size - 2 would then wrap around.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // Cutting 5 characters keeps the slash: "$HOME/Pics" becomes the home folder followed by
    // "/Pics".
    if (value.compare(0, 6, "$HOME/") == 0) return home + value.substr(5);
    if (value == "$HOME") return home;
    if (!value.empty() && value[0] == '/') return value;
  }
  // Reached when the file is missing or has no usable line. A key outside these four then gives an
  // empty text.
  if (key == "DOWNLOAD") return home + "/Downloads";
  if (key == "DESKTOP") return home + "/Desktop";
  if (key == "PICTURES") return home + "/Pictures";
  if (key == "DOCUMENTS") return home + "/Documents";
  return {};
}

}  // namespace kelvaris::platform
