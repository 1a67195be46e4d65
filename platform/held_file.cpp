/*
 * Keeps one descriptor from open until destruction and does both the reading and the child start
 * through it, never going back to the path. Until open has succeeded, the other two calls answer
 * false.
 */
#include "platform/held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_processes.h"

namespace kelvaris::platform {

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool HeldFile::open(const std::string& path) {
  // A second open is refused, so the descriptor cannot change between a check and the start.
  if (fd_ >= 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool HeldFile::read_all(const std::function<bool(std::string_view)>& piece,
                        std::size_t piece_bytes) const {
  if (fd_ < 0 || piece_bytes == 0) return false;
  std::string buffer(piece_bytes, '\0');
  // An inherited descriptor shares its offset, so pread with a private one leaves a child reading
  // from the start.
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    offset += got;
    // The buffer is reused, so a piece is valid only during the call.
    if (!piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return false;
  }
}

bool HeldFile::start_detached(const std::string& program,
                              const std::vector<std::string>& arguments,
                              const std::string& working_folder) const {
  return fd_ >= 0 && start_detached_process(program, arguments, working_folder, fd_, true);
}

}  // namespace kelvaris::platform
