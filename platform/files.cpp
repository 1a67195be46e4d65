#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/random.h"

namespace kelvaris::platform {
namespace {

// Closes a descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~FileDescriptor() { close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded (it can report a
  // delayed write error).
  bool close() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::size_t kSuffixDigits = 16;
constexpr char kTempEnd[] = ".tmp";

// True for "<target name>.<16 lower-case hex digits>.tmp", the only names
// write_file_atomically gives its temporary files.
bool is_temporary_of(std::string_view name, std::string_view target) {
  const std::size_t end_size = sizeof(kTempEnd) - 1;
  if (name.size() != target.size() + 1 + kSuffixDigits + end_size) return false;
  if (!name.starts_with(target) || name[target.size()] != '.' || !name.ends_with(kTempEnd))
    return false;
  for (char c : name.substr(target.size() + 1, kSuffixDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the temporary files that earlier writes of the same target left
// when they were killed mid-write. A writer holds an exclusive lock on its
// temporary file from creation until it is renamed or removed, and a killed
// writer's lock ends with it; so a file that cannot be locked at once belongs
// to a live writer and is kept. Only regular files of this user are removed,
// and a link is never followed.
void remove_leftover_temporaries(const std::string& folder, const std::string& target) {
  FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return;
  // The listing gets its own descriptor; the one above names the entries.
  const int list_fd = ::dup(folder_fd.get());
  if (list_fd < 0) return;
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    ::close(list_fd);
    return;
  }
  const uid_t user = ::geteuid();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!is_temporary_of(name, target)) continue;
    FileDescriptor fd(::openat(folder_fd.get(), entry->d_name,
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) continue;  // a link (ELOOP), gone meanwhile, or not readable
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != user) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
    // The name must still be the file that was locked: a writer that renamed
    // it meanwhile has already moved it out of the way.
    struct stat now {};
    if (::fstatat(folder_fd.get(), entry->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != info.st_dev || now.st_ino != info.st_ino)
      continue;
    ::unlinkat(folder_fd.get(), entry->d_name, 0);
  }
  ::closedir(listing);
}

std::string random_suffix() {
  static constexpr char digits[] = "0123456789abcdef";
  unsigned char bytes[8];
  if (!fill_system_random(bytes, sizeof bytes)) return {};
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

bool write_file_atomically(const std::string& path, std::string_view bytes,
                           const std::function<bool()>& may_replace) {
  return write_file_atomically(
      path, [bytes](const FileSink& sink) { return sink(bytes); }, may_replace);
}

bool write_file_atomically(const std::string& path,
                           const std::function<bool(const FileSink&)>& produce,
                           const std::function<bool()>& may_replace) {
  if (path.empty() || path.back() == '/') return false;
  const std::string folder = folder_of(path);
  remove_leftover_temporaries(folder, name_of(path));
  // A unique temporary name beside the target, created exclusively and never
  // through a link, so a planted link or a second writer cannot mix bytes in.
  std::string temp;
  FileDescriptor fd(-1);
  for (int attempt = 0; attempt < 3 && !fd.valid(); ++attempt) {
    const std::string suffix = random_suffix();
    if (suffix.empty()) return false;
    temp = path + "." + suffix + ".tmp";
    FileDescriptor created(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created.valid()) return false;
    // Locked for as long as the name exists, so that another writer's clean-up
    // leaves it alone. That clean-up may have removed the file in the moment
    // between its creation and the lock: then it is no longer linked and a
    // fresh name is taken.
    struct stat info {};
    while (::flock(created.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    if (::fstat(created.get(), &info) != 0) return false;
    if (info.st_nlink == 0) continue;
    fd = std::move(created);
  }
  if (!fd.valid()) return false;
  // The lock belongs to the open file, so this second descriptor keeps it
  // through the rename after `fd` is closed (whose result is checked).
  FileDescriptor lock_holder(::dup(fd.get()));
  bool ok = lock_holder.valid();
  const FileSink sink = [&fd](std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  if (ok) {
    try {
      ok = produce(sink);
    } catch (...) {
      ok = false;  // the temporary file must not stay behind
    }
  }
  if (ok && ::fsync(fd.get()) != 0) ok = false;
  if (!fd.close()) ok = false;
  if (ok && may_replace && !may_replace()) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  lock_holder.close();
  // The rename itself survives a crash only once the folder is flushed.
  FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.valid()) ::fsync(folder_fd.get());
  return true;
}

PrivateAccessResult restrict_path_to_current_user(const std::string& path) {
  // O_PATH with O_NOFOLLOW opens a link itself rather than its target, so the
  // checks below see exactly the object whose mode is changed.
  FileDescriptor fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return PrivateAccessResult::not_applied;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return PrivateAccessResult::not_applied;
  mode_t mode;
  if (S_ISREG(info.st_mode)) mode = 0600;
  else if (S_ISDIR(info.st_mode)) mode = 0700;
  else return PrivateAccessResult::not_applied;  // links, devices, pipes, sockets
  if (info.st_uid != ::geteuid()) return PrivateAccessResult::not_applied;
  // fchmod does not accept an O_PATH descriptor; its /proc name reaches the
  // same object without resolving the path again.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(self.c_str(), mode) != 0) return PrivateAccessResult::not_applied;
  return PrivateAccessResult::ok;
}

}  // namespace kelvaris::platform
