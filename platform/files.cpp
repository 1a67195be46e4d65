#include "platform/files.h"

#include <fcntl.h>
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

bool write_file_atomically(const std::string& path, std::string_view bytes) {
  if (path.empty() || path.back() == '/') return false;
  // A unique temporary name beside the target, created exclusively and never
  // through a link, so a planted link or a second writer cannot mix bytes in.
  const std::string suffix = random_suffix();
  if (suffix.empty()) return false;
  const std::string temp = path + "." + suffix + ".tmp";
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false; else done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd.get()) != 0) ok = false;
  if (!fd.close()) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself survives a crash only once the folder is flushed.
  FileDescriptor folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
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
