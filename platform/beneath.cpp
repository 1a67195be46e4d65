/*
 * Opens, creates, reads and replaces files by paths relative to a folder descriptor, refusing
 * symbolic links on the way. Opening tries openat2 first; once the kernel answers ENOSYS, a
 * process-wide flag sends later calls straight to a walk that opens one component at a time.
 * Reading and replacing build on that opening, while folder creation does its own walk with the
 * same path split and error mapping. Failures travel as negative errno values, so a failed open
 * can be handed on unchanged. The root descriptor stays the caller's and is not closed here.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/random.h"

namespace kelvaris::platform {
namespace {

// Owns one descriptor. A negative value is stored as it is, so an Fd built from a failed
// open_beneath still carries the -errno, and release() returns it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The components of a relative path; "." and empty ones dropped. False for an
// absolute path or a ".." component, which could only lead out.
bool split_components(const std::string& relative, std::vector<std::string>& parts) {
  if (!relative.empty() && relative.front() == '/') return false;
  std::size_t start = 0;
  // "a//b/./c/" gives a, b, c. The <= lets an empty path or a trailing slash yield one last empty
  // part, which is dropped. On false, parts may already hold earlier components.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return true;
}

// After an O_NOFOLLOW step failed: ELOOP when the entry is a link, so callers
// see one answer for "a link on the way" whatever the flags were.
int step_error(int dir_fd, const std::string& name, int error) {
  struct stat info {};
  if ((error == ENOTDIR || error == ELOOP) &&
      ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
    return -ELOOP;
  return -error;
}

// Set once and never cleared. Relaxed order is enough because no other data depends on it; a
// thread that misses the change only makes one more failing call.
std::atomic<int> openat2_missing{0};

}  // namespace

int open_folder_fd(const std::string& absolute_folder) {
  if (absolute_folder.empty() || absolute_folder.front() != '/') return -EINVAL;
  const int fd = ::open(absolute_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

int open_beneath_by_steps(int root_fd, const std::string& relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!split_components(relative, parts)) return -EXDEV;
  flags |= O_CLOEXEC;
  // Opens the folder anew instead of returning root_fd, so the caller can close the result like
  // any other.
  if (parts.empty()) {
    const int fd = ::openat(root_fd, ".", flags, mode);
    return fd >= 0 ? fd : -errno;
  }
  // Owns the folder reached so far, while dir only borrows it or root_fd. For "a/b/c.txt", a is
  // opened from the root, b from a, and the last component from b with the caller's flags. Each
  // reset closes the previous folder only after the next one is open.
  Fd folder;
  int dir = root_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return step_error(dir, parts[i], errno);
    folder.reset(next);
    dir = next;
  }
  const int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) return step_error(dir, parts.back(), errno);
  // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
  struct stat info {};
  if ((flags & O_PATH) != 0 && ::fstat(fd, &info) == 0 && S_ISLNK(info.st_mode)) {
    ::close(fd);
    return -ELOOP;
  }
  return fd;
}

int open_beneath(int root_fd, const std::string& relative, int flags, mode_t mode) {
  if (openat2_missing.load(std::memory_order_relaxed) == 0) {
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    // openat2 refuses a mode without a flag that creates.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path = relative.empty() ? "." : relative;
    // After 16 interrupted or raced attempts errno is still EAGAIN or EINTR, and that is returned
    // below; only ENOSYS leads to the walk by steps.
    for (int attempt = 0; attempt < 16; ++attempt) {
      const long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EAGAIN || errno == EINTR) continue;  // a rename raced the walk: retry
      if (errno != ENOSYS) return -errno;
      break;
    }
    if (errno == ENOSYS) openat2_missing.store(1, std::memory_order_relaxed);
    else return -errno;
  }
  return open_beneath_by_steps(root_fd, relative, flags, mode);
}

// Folders made before a later step fails are left in place.
int make_folders_beneath(int root_fd, const std::string& relative, mode_t mode) {
  std::vector<std::string> parts;
  if (!split_components(relative, parts)) return -EXDEV;
  Fd folder;
  int dir = root_fd;
  for (const std::string& part : parts) {
    if (::mkdirat(dir, part.c_str(), mode) != 0 && errno != EEXIST) return -errno;
    // EEXIST also covers a file or a link of that name; this open rejects both, the link as ELOOP.
    const int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return step_error(dir, part, errno);
    folder.reset(next);
    dir = next;
  }
  return 0;
}

mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      // The text after the label is octal with leading white space, which stoul skips: "0022"
      // becomes 022. An unreadable value ends in the usual default below.
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    } catch (...) {
      break;
    }
  }
  return 022;
}

int write_file_beneath(int root_fd, const std::string& relative, std::string_view bytes,
                       mode_t new_file_mode) {
  std::vector<std::string> parts;
  if (!split_components(relative, parts)) return -EXDEV;
  if (parts.empty()) return -EISDIR;
  const std::string name = parts.back();
  std::string parent;
  // "a/b/c.txt" gives "a/b"; a bare "c.txt" gives "", which opens the root folder itself.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += (i ? "/" : "") + parts[i];
  Fd folder(open_beneath(root_fd, parent, O_PATH | O_DIRECTORY));
  if (!folder.valid()) return folder.release();

  struct stat existing {};
  // A new file asked for as 0666 under a umask of 022 gets 0644. A link or other non-regular entry
  // counts as new, so its bits are not copied.
  const mode_t mode = ::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISREG(existing.st_mode)
                          ? existing.st_mode & 07777
                          : new_file_mode & ~current_umask() & 07777;

  std::string temp;
  Fd file;
  // Only a name already taken leads to another try. Eight random bytes become 16 hex digits, high
  // half first: 0xa7 is written as "a7".
  for (int attempt = 0; attempt < 4 && !file.valid(); ++attempt) {
    unsigned char random[8];
    if (!fill_system_random(random, sizeof random)) return -EIO;
    static constexpr char digits[] = "0123456789abcdef";
    temp = ".kelvaris-";
    for (unsigned char c : random) {
      temp.push_back(digits[c >> 4]);
      temp.push_back(digits[c & 15]);
    }
    temp += ".tmp";
    const int fd = ::openat(folder.get(), temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) file.reset(fd);
    else if (errno != EEXIST) return -errno;
  }
  if (!file.valid()) return -EEXIST;

  // Holds the first failure; each later step but the close runs only while it is 0.
  int error = 0;
  std::size_t done = 0;
  while (error == 0 && done < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  // The final bits are set explicitly because the file was created 0600; fchmod is not reduced by
  // the umask.
  if (error == 0 && ::fchmod(file.get(), mode) != 0) error = errno;
  // Must come before the rename, or a crash could leave the new name pointing at data that never
  // reached the disk.
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  // release() keeps the destructor from closing the same number a second time.
  if (::close(file.release()) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0)
    error = errno;
  if (error != 0) {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return -error;
  }
  // The rename itself survives a crash only once the folder is flushed.
  Fd flush(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The target is already replaced by now, so the outcome of this flush does not change the
  // answer. The folder was opened again because fsync does not work on an O_PATH descriptor.
  if (flush.valid()) ::fsync(flush.get());
  return 0;
}

int read_file_beneath(int root_fd, const std::string& relative, std::size_t max_bytes,
                      std::string& out) {
  out.clear();
  Fd file(open_beneath(root_fd, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return file.release();
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return -errno;
  if (S_ISDIR(info.st_mode)) return -EISDIR;
  // Read in pieces: the size seen now is no bound on what a growing file or a
  // device gives, and `max_bytes` may be "everything".
  constexpr std::size_t piece = 1 << 16;
  while (out.size() < max_bytes) {
    // With max_bytes 100000, full reads take 65536 and then 34464 bytes.
    const std::size_t want = std::min(piece, max_bytes - out.size());
    const std::size_t old_size = out.size();
    out.resize(old_size + want);
    const ssize_t got = ::read(file.get(), out.data() + old_size, want);
    // Drops the piece just added, since nothing was read into it, before trying again.
    if (got < 0 && errno == EINTR) {
      out.resize(old_size);
      continue;
    }
    out.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
    // EAGAIN means a non-blocking source has nothing more for now; it ends the read as success
    // with the bytes so far. Other errors also leave the earlier bytes in out.
    if (got < 0 && errno != EAGAIN) return -errno;
    if (got <= 0) break;
  }
  return 0;
}

}  // namespace kelvaris::platform
